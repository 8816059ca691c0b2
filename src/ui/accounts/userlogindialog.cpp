#include "ui/accounts/userlogindialog.h"

#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/resettokenkey.h"
#include "network/ledgernetwork.h"
#include "ui/accounts/accountprompts.h"
#include "ui_userlogindialog.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonObject>
#include <QLayout>

#include <algorithm>
#include <utility>

namespace {

const QString s_failureStyle = QStringLiteral("color: #e74c3c; font-weight: bold; background-color: #fadbd8; "
                                              "padding: 10px; border-radius: 5px;");

QString localTimeText(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(Qt::TextDate);
}

} // namespace

UserLoginDialog::UserLoginDialog(
    GlobalIdentityManager* identityManager, BlockchainStorage* storage, QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui::UserLoginDialog)
    , m_identityManager(identityManager)
    , m_storage(storage)
    , m_prompts(&AccountPrompts::standard())
{
    qDebug() << "[UserLoginDialog] Creating user login dialog";
    m_ui->setupUi(this);
    setupUI();
    if (m_identityManager) {
        connect(m_identityManager, &GlobalIdentityManager::authenticationFinished, this,
            &UserLoginDialog::onAuthenticationFinished);
        connect(m_identityManager, &GlobalIdentityManager::passwordResetFinished, this,
            &UserLoginDialog::onPasswordResetFinished);
    }
    if (m_storage) {
        connect(m_storage, &BlockchainStorage::passwordResetDenied, this,
            &UserLoginDialog::onPasswordResetDenied);
    }
    m_ui->loginButton->setEnabled(validateInput() && !m_loginInProgress);
    m_ui->errorLabel->setVisible(false);
}

UserLoginDialog::~UserLoginDialog()
{
    qDebug() << "[UserLoginDialog] Destroying user login dialog";
    delete m_ui;
}

void UserLoginDialog::setPrompts(AccountPrompts* prompts)
{
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

void UserLoginDialog::setupUI()
{
    connect(m_ui->usernameEdit, &QLineEdit::textChanged, this, &UserLoginDialog::validateForm);
    connect(m_ui->passwordEdit, &QLineEdit::textChanged, this, &UserLoginDialog::validateForm);
    connect(m_ui->passwordEdit, &QLineEdit::returnPressed, this, &UserLoginDialog::onLoginClicked);
    connect(m_ui->loginButton, &QPushButton::clicked, this, &UserLoginDialog::onLoginClicked);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &UserLoginDialog::onCancelClicked);
    connect(m_ui->createAccountButton, &QPushButton::clicked, this, &UserLoginDialog::onCreateAccountClicked);
    connect(
        m_ui->forgotPasswordButton, &QPushButton::clicked, this, &UserLoginDialog::onForgotPasswordClicked);
    m_ui->usernameEdit->setFocus();
}

bool UserLoginDialog::isLoginRequired(GlobalIdentityManager* identityManager)
{
    if (!identityManager) {
        qWarning() << "[UserLoginDialog] IdentityManager is null";
        return false;
    }
    const QStringList stored = identityManager->getStoredUsernames();
    const bool valid = identityManager->hasValidIdentity();
    qDebug() << "[UserLoginDialog] Checking login requirement - stored users:" << stored;
    qDebug() << "[UserLoginDialog] Has stored users:" << !stored.isEmpty() << "has valid identity:" << valid;
    return !stored.isEmpty() && !valid;
}

bool UserLoginDialog::validateInput() const
{
    return !m_ui->usernameEdit->text().trimmed().isEmpty() && !m_ui->passwordEdit->text().isEmpty();
}

void UserLoginDialog::validateForm()
{
    m_ui->loginButton->setEnabled(validateInput() && !m_loginInProgress);
    if (m_ui->errorLabel->isVisible()) {
        m_ui->errorLabel->setVisible(false);
        fitToContents();
    }
}

void UserLoginDialog::fitToContents()
{
    // The window keeps its width and grows (or shrinks back) in height with a message or the
    // busy bar, so no field is ever squeezed under another.
    QLayout* form = layout();
    form->invalidate();
    const int needed
        = form->hasHeightForWidth() ? form->totalHeightForWidth(width()) : form->totalSizeHint().height();
    resize(width(), std::max({ minimumHeight(), needed, form->totalMinimumSize().height() }));
}

void UserLoginDialog::setLoginInProgress(bool inProgress)
{
    m_loginInProgress = inProgress;
    for (QWidget* widget : std::initializer_list<QWidget*> { m_ui->usernameEdit, m_ui->passwordEdit,
             m_ui->rememberMeCheck, m_ui->cancelButton, m_ui->createAccountButton }) {
        widget->setEnabled(!inProgress);
    }
    // A reset started meanwhile would race the login for the same account.
    m_ui->forgotPasswordButton->setEnabled(!inProgress);
    m_ui->loginButton->setEnabled(!inProgress && validateInput());
    m_ui->progressBar->setVisible(inProgress);
    if (inProgress) {
        m_ui->errorLabel->setVisible(false);
        m_ui->loginButton->setText(tr("Logging in..."));
    } else {
        m_ui->loginButton->setText(tr("Login"));
    }
    fitToContents();
}

void UserLoginDialog::onLoginClicked()
{
    if (m_loginInProgress) {
        return;
    }
    if (!validateInput()) {
        m_ui->errorLabel->setText(tr("Please fill in all fields"));
        m_ui->errorLabel->setVisible(true);
        fitToContents();
        return;
    }
    startLogin(m_ui->usernameEdit->text().trimmed(), m_ui->passwordEdit->text());
}

void UserLoginDialog::startLogin(const QString& username, const QString& password)
{
    qDebug() << "[UserLoginDialog] Attempting to login user:" << username;
    setLoginInProgress(true);
    m_pendingLogin = username;
    if (!m_identityManager || !m_identityManager->authenticateUserAsync(username, password)) {
        onAuthenticationFinished(username, false);
    }
}

void UserLoginDialog::onAuthenticationFinished(const QString& username, bool success)
{
    // Only the login this dialog started.
    if (!m_loginInProgress || username != m_pendingLogin) {
        return;
    }
    m_pendingLogin.clear();
    setLoginInProgress(false);
    if (!success) {
        qDebug() << "[UserLoginDialog] Login failed for:" << username;
        showLoginFailure(username);
        offerActivation(username);
        return;
    }
    m_identityManager->setRememberMe(m_ui->rememberMeCheck->isChecked());
    qDebug() << "[UserLoginDialog] Login successful for:" << username;
    Q_EMIT loginSuccessful();
    accept();
}

QString UserLoginDialog::failureText(const QString& username) const
{
    using Failure = GlobalIdentityManager::LoginFailure;
    const Failure failure = m_identityManager ? m_identityManager->lastLoginFailure() : Failure::Unavailable;
    switch (failure) {
    case Failure::UnknownAccount:
        return tr(
            "Login failed: No account named \"%1\" is known on this computer yet.\n\nIf the account "
            "was created on another computer, wait until this computer is connected to the network and "
            "has received the ledger, then try again.")
            .arg(username);
    case Failure::PasswordResetNeeded:
        return tr(
            "Login failed: The account \"%1\" has no password or signing key on this computer.\n\nIf an "
            "administrator made the account for you, activate it with the one-time token you were given: "
            "click Forgot Password and choose Enter Reset Token. Otherwise click Forgot Password to ask an "
            "administrator for a reset token.")
            .arg(username);
    case Failure::SignsOnAnotherComputer:
        return tr(
            "Login failed: The account \"%1\" signs on another computer, where its password and signing key "
            "are kept.\n\nAn account signs on one computer at a time. Sign in on that computer, or, to use the "
            "account on this one, click Forgot Password: a reset makes a new signing key here, and the other "
            "computer can no longer sign for the account. %2")
            .arg(username, m_identityManager->resetTokenAdvice(username));
    case Failure::Unavailable:
        return tr(
            "Login failed: The account services of this computer are not available, so the password "
            "could not be checked.\n\nRestart ZirovaNet and try again; the log file says what failed.");
    case Failure::None:
    case Failure::WrongPassword:
        break;
    }
    return tr(
        "Login failed: The password you entered is incorrect.\n\nPlease check your password and try "
        "again.");
}

void UserLoginDialog::showLoginFailure(const QString& username)
{
    m_ui->errorLabel->setText(failureText(username));
    m_ui->errorLabel->setStyleSheet(s_failureStyle);
    m_ui->errorLabel->setVisible(true);
    fitToContents();
    // Clearing the password runs validateForm, which would hide the message again.
    m_ui->passwordEdit->blockSignals(true);
    m_ui->passwordEdit->clear();
    m_ui->passwordEdit->blockSignals(false);
    m_ui->loginButton->setEnabled(validateInput());
    m_ui->passwordEdit->setFocus();
}

void UserLoginDialog::offerActivation(const QString& username)
{
    // An account an administrator made has no key anywhere until its user activates it; the
    // token's approval here says one is waiting.
    if (!m_identityManager || !m_storage
        || m_identityManager->lastLoginFailure() != GlobalIdentityManager::LoginFailure::PasswordResetNeeded
        || !m_identityManager->canReplaceSigningKey(username)) {
        return;
    }
    if (m_prompts->question(this, tr("Activate Account"),
            tr("The account \"%1\" has not been activated yet.\n\nIf an administrator gave you a one-time "
               "token with the account, you can activate it here now: enter the token and choose your "
               "password. Your signing key is made on this computer, and your account signs here from then "
               "on.\n\nActivate the account now?")
                .arg(username))) {
        handlePasswordResetWithToken(username);
    }
}

void UserLoginDialog::onCancelClicked()
{
    qDebug() << "[UserLoginDialog] Login cancelled";
    Q_EMIT loginCancelled();
    reject();
}

void UserLoginDialog::onCreateAccountClicked()
{
    qDebug() << "[UserLoginDialog] Create account requested";
    Q_EMIT createAccountRequested();
    reject();
}

void UserLoginDialog::onForgotPasswordClicked()
{
    qDebug() << "[UserLoginDialog] Forgot password clicked";
    const QString username = m_ui->usernameEdit->text().trimmed();
    if (username.isEmpty()) {
        m_prompts->warning(this, tr("Username Required"),
            tr("Please enter your username first, then click Forgot Password."));
        m_ui->usernameEdit->setFocus();
        return;
    }
    if (m_storage) {
        const QList<BlockchainStorage::PasswordResetRequest> requests
            = m_storage->getPasswordResetRequestsForUser(username);
        for (const BlockchainStorage::PasswordResetRequest& request : requests) {
            if (request.status == QLatin1String("pending")) {
                m_prompts->information(this, tr("Request Already Pending"),
                    tr("You already have a pending password reset request.\n\nRequest ID: %1\nRequested: "
                       "%2\n\nAn administrator will review your request soon.\nOnce approved, you'll "
                       "receive a reset token to enter below.")
                        .arg(request.requestId, localTimeText(request.requestTimestamp)));
                return;
            }
        }
        // The answer to the user's last request, when it was a refusal: who refused and why.
        const auto newest = std::max_element(requests.cbegin(), requests.cend(),
            [](const auto& left, const auto& right) { return left.requestTimestamp < right.requestTimestamp; });
        if (newest != requests.cend() && newest->status == QLatin1String("denied")) {
            showDenial(newest->requestId, newest->approvingAdmin, newest->adminNotes);
        }
    }
    const int choice = m_prompts->choose(this, tr("Password Reset Options"),
        tr("How would you like to reset your password for user: %1?").arg(username),
        { tr("Request Admin Approval"), tr("Enter Reset Token") });
    if (choice == 0) {
        handlePasswordResetRequest(username);
    } else if (choice == 1) {
        handlePasswordResetWithToken(username);
    }
}

void UserLoginDialog::showDenial(const QString& requestId, const QString& admin, const QString& reason)
{
    if (m_shownDenials.contains(requestId)) {
        return;
    }
    m_shownDenials.insert(requestId);
    m_prompts->information(this, tr("Reset Request Denied"),
        tr("Your password reset request %1 was denied by %2.\n\nReason: %3\n\nYou can ask again or "
           "contact an administrator.")
            .arg(requestId, admin.isEmpty() ? tr("an administrator") : admin,
                reason.isEmpty() ? tr("none given") : reason));
}

void UserLoginDialog::onPasswordResetDenied(const QString& requestId, const QString& username)
{
    // Only while the user is at the dialog; otherwise the next "Forgot Password" tells it.
    if (!m_storage || !isVisible()) {
        return;
    }
    for (const BlockchainStorage::PasswordResetRequest& request :
        m_storage->getPasswordResetRequestsForUser(username)) {
        // A request filed on another computer is that computer's user's to hear of.
        if (request.requestId == requestId && request.requestedFrom.isEmpty()
            && request.status == QLatin1String("denied")) {
            showDenial(request.requestId, request.approvingAdmin, request.adminNotes);
            return;
        }
    }
}

void UserLoginDialog::handlePasswordResetRequest(const QString& username)
{
    if (!m_storage) {
        m_prompts->critical(this, tr("Error"), tr("Blockchain storage not available."));
        return;
    }
    BlockchainStorage::PasswordResetRequest request;
    request.requestId
        = QStringLiteral("RESET_REQ_%1_%2").arg(username).arg(QDateTime::currentSecsSinceEpoch());
    request.username = username;
    request.requestTimestamp = QDateTime::currentSecsSinceEpoch();
    request.status = QStringLiteral("pending");
    // Whether the account was ever kept on this computer: the administrator weighs a request
    // from a computer that never held it differently.
    const bool heldHere = m_identityManager && m_identityManager->getStoredUsernames().contains(username);
    request.accountOnRequestingNode = heldHere ? 1 : 0;
    if (!m_storage->storePasswordResetRequest(request)) {
        m_prompts->critical(
            this, tr("Request Failed"), tr("Failed to submit password reset request. Please try again."));
        return;
    }
    LedgerNetwork* network = m_identityManager ? m_identityManager->networkManager() : nullptr;
    if (network) {
        network->broadcastMessage(
            QJsonObject { { QStringLiteral("type"), QStringLiteral("password_reset_request") },
                { QStringLiteral("request_id"), request.requestId }, { QStringLiteral("username"), username },
                { QStringLiteral("timestamp"), request.requestTimestamp },
                { QStringLiteral("account_on_device"), heldHere } });
        qDebug() << "[UserLoginDialog] Broadcasted password reset request:" << request.requestId;
    }
    m_prompts->information(this, tr("Request Submitted"),
        tr("Your password reset request has been submitted.\n\nRequest ID: %1\n\nAn administrator will "
           "review your request and generate a reset token.\nWhen you receive the token, click 'Forgot "
           "Password' again and select 'Enter Reset Token'.")
            .arg(request.requestId));
}

void UserLoginDialog::handlePasswordResetWithToken(const QString& username)
{
    if (!m_storage || !m_identityManager) {
        m_prompts->critical(this, tr("Error"), tr("Required services not available."));
        return;
    }
    bool accepted = false;
    // Which token was typed is found only by a slow derivation, on a worker during the reset;
    // here it is enough that a token of the account has reached this computer.
    if (m_storage->getPasswordResetTokensForUser(username, 1).isEmpty()) {
        m_prompts->warning(this, tr("No Token Here Yet"),
            tr("No reset or activation token for %1 has reached this computer yet.\n\nConnect to the "
               "network, wait a moment and try again; if it still does not arrive, ask the administrator "
               "who gave you the token.")
                .arg(username));
        return;
    }
    // A new key made here retires the one the account signs with elsewhere: the user hears so
    // before anything is typed.
    const bool activation = m_identityManager->awaitsActivation(username);
    if (!activation && m_identityManager->canReplaceSigningKey(username)
        && m_identityManager->signsOnAnotherComputer(username)
        && !m_prompts->question(this, tr("Signing Moves to This Computer"),
            tr("The account \"%1\" signs on another computer now, where its signing key is kept. An account "
               "signs on one computer at a time: this reset makes a new signing key on this computer, and from "
               "then on the other computer can no longer sign anything for \"%1\" (it can still read).\n\n"
               "Reset the password on this computer?")
                .arg(username))) {
        return;
    }
    const QString token = m_prompts->text(this, tr("Enter Reset Token"),
        tr("Enter the reset or activation token\nfor user: %1\n\nToken format: RESET-XXXX-XXXX-XXXX")
            .arg(username),
        QLineEdit::Normal, &accepted);
    if (!accepted || token.isEmpty()) {
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString newPassword = m_prompts->text(this, tr("New Password"),
        tr("Enter your new password (min 8 characters):"), QLineEdit::Password, &accepted);
    if (!accepted || newPassword.isEmpty()) {
        return;
    }
    if (newPassword.size() < MinimumPasswordLength) {
        m_prompts->warning(
            this, tr("Password Too Short"), tr("Password must be at least 8 characters long."));
        return;
    }
    const QString confirmation = m_prompts->text(
        this, tr("Confirm Password"), tr("Confirm your new password:"), QLineEdit::Password, &accepted);
    if (!accepted || confirmation != newPassword) {
        m_prompts->warning(this, tr("Password Mismatch"), tr("Passwords do not match. Please try again."));
        return;
    }
    // The signing key on this machine is sealed under the old password. Without an open copy to
    // seal anew, the token gives the account a new key; when even that cannot be done here
    // the reset leaves the account unable to sign, and the user decides knowing that.
    if (!m_identityManager->canPreserveSigningKey(username)
        && !m_identityManager->canReplaceSigningKey(username)
        && !m_prompts->question(this, tr("Signing Key Will Be Lost"),
            tr("Your signing key on this computer is sealed with your old password, no open copy of it "
               "is available here, and the administrator's approval of this token has not reached this "
               "computer, so no new key can be made for you.\n\nAfter the reset you can log in, but you "
               "will not be able to sign anything until you reset your password again once the approval "
               "has arrived (connect to the network and wait a moment).\n\nReset the password anyway?"))) {
        return;
    }
    m_pendingReset = PendingReset { username, now, activation, activation ? newPassword : QString() };
    setLoginInProgress(true);
    if (!m_identityManager->resetUserPasswordAsync(username, newPassword, token)) {
        onPasswordResetFinished(username, false);
    }
}

void UserLoginDialog::onPasswordResetFinished(const QString& username, bool success)
{
    if (m_pendingReset.username.isEmpty() || username != m_pendingReset.username) {
        return;
    }
    const PendingReset reset = std::exchange(m_pendingReset, PendingReset());
    setLoginInProgress(false);
    finishPasswordReset(reset, success);
}

void UserLoginDialog::finishPasswordReset(const PendingReset& reset, bool success)
{
    const QString& username = reset.username;
    if (!success) {
        const QString reason = m_identityManager->lastPasswordResetError();
        m_prompts->critical(this, tr("Password Reset Failed"),
            reason.isEmpty() ? tr("Failed to reset password. Please try again or contact support.") : reason);
        return;
    }
    // The token the reset took, found by its key.
    const ResetTokenMatch& used = m_identityManager->lastResetToken();
    const QString tokenHash = used.record.tokenHash;
    const QString requestId = used.record.requestId;
    const bool closed = m_storage->markTokenAsUsed(tokenHash);
    if (!requestId.isEmpty()) {
        m_storage->updatePasswordResetRequestStatus(requestId, QStringLiteral("completed"), QString(), QString());
    }
    LedgerNetwork* network = m_identityManager->networkManager();
    if (network) {
        // The token key's signature proves the completion to the peers, who hold only the
        // token's key; the user may no longer hold an account key to sign it with. The token
        // itself never travels.
        QJsonObject message { { QStringLiteral("type"), QStringLiteral("password_reset_completed") },
            { QStringLiteral("username"), username },
            { QStringLiteral("timestamp"), reset.checkedAtSeconds },
            { QStringLiteral("token_hash"), tokenHash },
            { QStringLiteral("reset_proof"),
                ResetTokenKey::sign(used.secret, BlockchainStorage::passwordResetCompletionText(username, tokenHash)) } };
        if (!requestId.isEmpty()) {
            message.insert(QStringLiteral("request_id"), requestId);
        }
        network->broadcastMessage(message);
    }
    QString text = reset.activation
        ? tr("The account %1 is activated. Its signing key was made on this computer, and the account signs "
             "here: an account signs on one computer at a time.\n\nZirovaNet signs you in now with the password "
             "you chose.")
              .arg(username)
        : tr("Password has been reset for user: %1\n\nYou can now login with your new password.").arg(username);
    if (!closed) {
        qWarning() << "[UserLoginDialog] The reset token could not be marked as used for" << username;
        text += tr("\n\nThe reset token could not be marked as used on this computer. Ask an administrator "
                   "to revoke it.");
    }
    m_prompts->information(this, reset.activation ? tr("Account Activated") : tr("Password Reset Successful"), text);
    m_ui->passwordEdit->clear();
    m_ui->passwordEdit->setFocus();
    if (reset.activation) {
        // The password was just chosen and confirmed: asking for it a third time proves nothing.
        m_ui->usernameEdit->setText(username);
        startLogin(username, reset.password);
    }
}
