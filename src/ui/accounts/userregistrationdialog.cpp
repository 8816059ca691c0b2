/*
 * Shows the form that creates an account and runs its registration through the identity manager,
 * whose signals bring back the outcome. Edits to the user name and password fields and the terms
 * box all lead to validateForm, which alone decides whether the form may be submitted. A click on
 * the register button checks the same rules again, locks the form and starts the asynchronous
 * request; one of two result slots then unlocks it. The in-progress flag ties these steps
 * together: it blocks a second submission, makes the result slots ignore outcomes this dialog did
 * not ask for, and keeps the window open until an answer comes.
 */
#include "ui/accounts/userregistrationdialog.h"

#include "identity/globalidentitymanager.h"
#include "ui_userregistrationdialog.h"

#include <QDebug>
#include <QDesktopServices>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QUrl>

namespace {

// Shared by the input validator and isUsernameValid, so what can be typed and what is accepted
// follow one rule. Length is not part of it and is checked separately.
const QString s_usernamePattern = QStringLiteral("^[a-zA-Z0-9_-]+$");
const QString s_neutralHelp = QStringLiteral("color: #666; font-size: 10px;");
const QString s_validHelp = QStringLiteral("color: #27ae60; font-size: 10px;");
const QString s_invalidHelp = QStringLiteral("color: #e74c3c; font-size: 10px;");
const QString s_pendingHelp = QStringLiteral("color: #f39c12; font-size: 10px;");
const QString s_errorStatus = QStringLiteral("color: #e74c3c; background-color: #fadbd8; font-size: 11px; "
                                             "padding: 10px; border-radius: 3px; border: 1px solid #e74c3c;");
const QString s_successStatus
    = QStringLiteral("color: #27ae60; background-color: #d5f4e6; font-size: 11px; "
                     "padding: 10px; border-radius: 3px; border: 1px solid #27ae60;");
const QString s_noteStatus = QStringLiteral("color: #f39c12; background-color: #fff3cd; font-size: 11px; "
                                            "padding: 10px; border-radius: 3px; border: 1px solid #f39c12;");
const QString s_toggleStyle = QStringLiteral(
    "QToolButton { border: 1px solid #bdc3c7; border-radius: 4px; background: #f8f9fa; color: #2c3e50; "
    "padding: 4px 8px; font-size: 14px; } QToolButton:hover { background: #ecf0f1; } "
    "QToolButton:checked { background: #d5f4e6; }");

} // namespace

// The widgets exist only after setupUi, so setupUI, the note and the first validation must follow
// it. Without an identity manager the form still opens, and a submission then ends in
// onRegistrationFailed.
UserRegistrationDialog::UserRegistrationDialog(
    GlobalIdentityManager* identityManager, BlockchainStorage* storage, QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui::UserRegistrationDialog)
    , m_identityManager(identityManager)
    , m_storage(storage)
{
    qDebug() << "[UserRegistrationDialog] Creating user registration dialog";
    m_ui->setupUi(this);
    setupUI();
    if (m_identityManager) {
        connect(m_identityManager, &GlobalIdentityManager::identityRegistered, this,
            &UserRegistrationDialog::onRegistrationCompleted);
        connect(m_identityManager, &GlobalIdentityManager::registrationFailed, this,
            &UserRegistrationDialog::onRegistrationFailed);
    }
    enforceAdminProvisioningPolicy();
    // Sets the register button and the help texts for the form as it opens, since no change signal
    // has fired yet.
    validateForm();
}

UserRegistrationDialog::~UserRegistrationDialog()
{
    qDebug() << "[UserRegistrationDialog] Destroying user registration dialog";
    // Frees only the structure of widget pointers; the widgets themselves are children of the
    // dialog and go with it.
    delete m_ui;
}

// Registration is required exactly when no user name is stored here; one stored account is enough
// to return false. A null manager counts as no account and gives true.
bool UserRegistrationDialog::isRegistrationRequired(GlobalIdentityManager* identityManager)
{
    if (!identityManager) {
        qWarning() << "[UserRegistrationDialog] IdentityManager is null";
        return true;
    }
    const QStringList stored = identityManager->getStoredUsernames();
    qDebug() << "[UserRegistrationDialog] Checking registration requirement - stored users:" << stored;
    qDebug() << "[UserRegistrationDialog] Has stored users:" << !stored.isEmpty()
             << "- registration required:" << stored.isEmpty();
    return stored.isEmpty();
}

void UserRegistrationDialog::setupUI()
{
    m_ui->usernameEdit->setMaxLength(MaximumUsernameLength);
    // The line edit refuses typed characters outside the pattern, but a name that is still too
    // short can be entered; validateForm reports that one. The edit is the validator's parent and
    // deletes it.
    m_ui->usernameEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(s_usernamePattern), m_ui->usernameEdit));
    // With this on, QLabel would open the link itself and not emit linkActivated, so the handler
    // below would not run.
    m_ui->missionLinkLabel->setOpenExternalLinks(false);
    connect(m_ui->missionLinkLabel, &QLabel::linkActivated, this,
        [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });

    for (QToolButton* toggle : { m_ui->passwordToggleButton, m_ui->confirmPasswordToggleButton }) {
        toggle->setStyleSheet(s_toggleStyle);
    }
    // The toggled signal comes only on a change, so the hidden state and its icon are set once by
    // hand.
    updatePasswordVisibility(m_ui->passwordEdit, m_ui->passwordToggleButton, false);
    updatePasswordVisibility(m_ui->confirmPasswordEdit, m_ui->confirmPasswordToggleButton, false);
    connect(m_ui->passwordToggleButton, &QToolButton::toggled, this, [this](bool visible) {
        updatePasswordVisibility(m_ui->passwordEdit, m_ui->passwordToggleButton, visible);
    });
    connect(m_ui->confirmPasswordToggleButton, &QToolButton::toggled, this, [this](bool visible) {
        updatePasswordVisibility(m_ui->confirmPasswordEdit, m_ui->confirmPasswordToggleButton, visible);
    });

    connect(m_ui->usernameEdit, &QLineEdit::textChanged, this, &UserRegistrationDialog::onUsernameChanged);
    connect(m_ui->passwordEdit, &QLineEdit::textChanged, this, &UserRegistrationDialog::onPasswordChanged);
    connect(m_ui->confirmPasswordEdit, &QLineEdit::textChanged, this,
        &UserRegistrationDialog::onConfirmPasswordChanged);
    connect(m_ui->termsCheckBox, &QCheckBox::toggled, this, &UserRegistrationDialog::validateForm);
    connect(m_ui->cancelButton, &QPushButton::clicked, this, &UserRegistrationDialog::onCancelClicked);
    connect(m_ui->signInButton, &QPushButton::clicked, this, &UserRegistrationDialog::onSignInClicked);
    connect(m_ui->registerButton, &QPushButton::clicked, this, &UserRegistrationDialog::onRegisterClicked);
}

bool UserRegistrationDialog::isUsernameValid(const QString& username) const
{
    // Static, so the expression is built once and not at each keystroke.
    static const QRegularExpression allowed(s_usernamePattern);
    return username.size() >= MinimumUsernameLength && username.size() <= MaximumUsernameLength
        && allowed.match(username).hasMatch();
}

bool UserRegistrationDialog::isPasswordValid(const QString& password) const
{
    // Length is the only rule. The text is not trimmed here or by the callers, so leading and
    // trailing spaces count as part of the password.
    return password.size() >= MinimumPasswordLength;
}

void UserRegistrationDialog::onUsernameChanged()
{
    validateForm();
}

void UserRegistrationDialog::onPasswordChanged()
{
    validateForm();
}

void UserRegistrationDialog::onConfirmPasswordChanged()
{
    validateForm();
}

// Recomputes the button and both help texts from the current fields, so it can be called at any
// time and in any order. It leaves the status label alone, which lets a failure message stay
// readable while the user corrects the form.
void UserRegistrationDialog::validateForm()
{
    const QString username = m_ui->usernameEdit->text().trimmed();
    const QString password = m_ui->passwordEdit->text();
    const QString confirmation = m_ui->confirmPasswordEdit->text();
    const bool usernameValid = !username.isEmpty() && isUsernameValid(username);
    // The flag is part of the condition so that a validation during a running registration cannot
    // enable the button again.
    m_ui->registerButton->setEnabled(usernameValid && isPasswordValid(password) && confirmation == password
        && m_ui->termsCheckBox->isChecked() && !m_registrationInProgress);

    QLabel* usernameHelp = m_ui->usernameHelpLabel;
    if (username.isEmpty()) {
        // The limits in these texts are written out, so a change of the length constants has to be
        // repeated here and in the password messages.
        usernameHelp->setText(tr("3-20 characters, letters, numbers, _ and - only"));
        usernameHelp->setStyleSheet(s_neutralHelp);
    } else if (usernameValid) {
        usernameHelp->setText(tr("Username is valid"));
        usernameHelp->setStyleSheet(s_validHelp);
    } else {
        usernameHelp->setText(tr("Username must be 3-20 characters, letters/numbers/_ and - only"));
        usernameHelp->setStyleSheet(s_invalidHelp);
    }

    // The first matching case wins, so length is reported before the comparison. With "abcdefgh"
    // as password, an empty confirmation asks to confirm, "abcdefg" gives the mismatch text and
    // "abcdefgh" the match.
    QLabel* passwordHelp = m_ui->passwordHelpLabel;
    if (password.isEmpty()) {
        passwordHelp->setText(tr("Minimum 8 characters"));
        passwordHelp->setStyleSheet(s_neutralHelp);
    } else if (!isPasswordValid(password)) {
        passwordHelp->setText(tr("Password must be at least 8 characters"));
        passwordHelp->setStyleSheet(s_invalidHelp);
    } else if (confirmation.isEmpty()) {
        passwordHelp->setText(tr("Password is valid - please confirm"));
        passwordHelp->setStyleSheet(s_pendingHelp);
    } else if (confirmation == password) {
        passwordHelp->setText(tr("Passwords match"));
        passwordHelp->setStyleSheet(s_validHelp);
    } else {
        passwordHelp->setText(tr("Passwords do not match"));
        passwordHelp->setStyleSheet(s_invalidHelp);
    }
}

// An empty text hides the label. Anything that is not an error gets the success colours, the
// progress message included.
void UserRegistrationDialog::showRegistrationStatus(const QString& text, bool isError)
{
    m_ui->statusLabel->setText(text);
    m_ui->statusLabel->setVisible(!text.isEmpty());
    m_ui->statusLabel->setStyleSheet(isError ? s_errorStatus : s_successStatus);
}

// Only displays the note; no field or button is changed. The note stays until
// showRegistrationStatus first replaces it.
void UserRegistrationDialog::enforceAdminProvisioningPolicy()
{
    m_ui->statusLabel->setText(
        tr("Accounts created here stay unverified until an administrator approves them."));
    m_ui->statusLabel->setVisible(true);
    m_ui->statusLabel->setStyleSheet(s_noteStatus);
}

void UserRegistrationDialog::setRegistrationInProgress(bool inProgress)
{
    // Set before validateForm runs below, because that method reads the flag to decide on the
    // button.
    m_registrationInProgress = inProgress;
    m_ui->progressBar->setVisible(inProgress);
    for (QWidget* widget :
        std::initializer_list<QWidget*> { m_ui->registerButton, m_ui->cancelButton, m_ui->signInButton,
            m_ui->usernameEdit, m_ui->displayNameEdit, m_ui->passwordEdit, m_ui->confirmPasswordEdit,
            m_ui->passwordToggleButton, m_ui->confirmPasswordToggleButton, m_ui->termsCheckBox }) {
        widget->setEnabled(!inProgress);
    }
    // The loop has just enabled the register button whatever the fields hold; validating again
    // restores its proper state.
    if (!inProgress) {
        validateForm();
    }
}

void UserRegistrationDialog::updatePasswordVisibility(QLineEdit* edit, QToolButton* button, bool visible)
{
    if (!edit || !button) {
        return;
    }
    edit->setEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(QStringLiteral("#4f5b66")), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // An eye centred on the 16 by 16 pixmap: 2 + 12 / 2 = 8 across and 4 + 8 / 2 = 8 down. The
    // pupil, 6.4 + 3.2 / 2 = 8, shares that centre, and the stroke for a hidden password runs
    // through it.
    painter.drawEllipse(QRectF(2, 4, 12, 8));
    if (visible) {
        painter.drawEllipse(QRectF(6.4, 6.4, 3.2, 3.2));
    } else {
        painter.drawLine(QPointF(3, 13), QPointF(13, 3));
    }
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    button->setIcon(QIcon(pixmap));
    button->setToolTip(visible ? tr("Hide password") : tr("Show password"));
}

// Repeats the rules of validateForm one at a time, so that the first one broken can be named in
// the status label. Nothing is locked or sent until all of them hold.
void UserRegistrationDialog::onRegisterClicked()
{
    const QString username = m_ui->usernameEdit->text().trimmed();
    const QString displayName = m_ui->displayNameEdit->text().trimmed();
    const QString password = m_ui->passwordEdit->text();
    qDebug() << "[UserRegistrationDialog] Registration attempt - Username:" << username;
    if (m_registrationInProgress) {
        return;
    }
    if (!isUsernameValid(username)) {
        showRegistrationStatus(tr("Please enter a valid username"), true);
        return;
    }
    if (!isPasswordValid(password)) {
        showRegistrationStatus(tr("Password must be at least 8 characters"), true);
        return;
    }
    if (m_ui->confirmPasswordEdit->text() != password) {
        showRegistrationStatus(tr("Passwords do not match"), true);
        return;
    }
    if (!m_ui->termsCheckBox->isChecked()) {
        showRegistrationStatus(tr("Please accept the Terms of Service"), true);
        return;
    }
    // Must come before the manager check: onRegistrationFailed returns at once unless the flag is
    // set, so a null manager would otherwise go unreported.
    setRegistrationInProgress(true);
    showRegistrationStatus(tr("Creating your ZirovaNet identity..."), false);
    if (!m_identityManager) {
        onRegistrationFailed(tr("Identity manager not available"));
        return;
    }
    // A refusal arrives through registrationFailed with the manager's own reason, which is
    // what the user needs to read; nothing else is shown over it.
    m_identityManager->registerUserAsync(username, password, displayName, -1, true, false);
}

void UserRegistrationDialog::onRegistrationCompleted(const QString& userId)
{
    // The manager also reports accounts an administrator provisions elsewhere; only the
    // registration this dialog started counts here.
    if (!m_registrationInProgress) {
        return;
    }
    qDebug() << "[UserRegistrationDialog] Registration completed successfully - UserId:" << userId;
    m_result = Registered;
    m_registeredUserId = userId;
    // The field was disabled while the registration ran, so it still holds the name that was
    // submitted.
    m_registeredUsername = m_ui->usernameEdit->text().trimmed();
    setRegistrationInProgress(false);
    // Nothing is left to submit: the same account cannot be registered twice.
    m_ui->registerButton->setEnabled(false);
    showRegistrationStatus(tr("Account created successfully! Welcome to ZirovaNet."), false);
    // Leaves the success message on screen for a moment. With the dialog as context object, the
    // callback is dropped if the dialog is destroyed first. The signal goes out before accept, so
    // listeners get the id and name ahead of the dialog's own finish.
    QTimer::singleShot(CloseDelayMs, Qt::CoarseTimer, this, [this] {
        Q_EMIT registrationCompleted(m_registeredUserId, m_registeredUsername);
        accept();
    });
}

// Reached from the manager's signal and directly from onRegisterClicked. The fields keep their
// contents, so the user can correct them and submit again.
void UserRegistrationDialog::onRegistrationFailed(const QString& reason)
{
    if (!m_registrationInProgress) {
        return;
    }
    qWarning() << "[UserRegistrationDialog] Registration failed:" << reason;
    setRegistrationInProgress(false);
    showRegistrationStatus(tr("Registration failed: ") + reason, true);
}

void UserRegistrationDialog::onCancelClicked()
{
    qDebug() << "[UserRegistrationDialog] Registration cancelled by user";
    m_result = Cancelled;
    // Emitted ahead of reject, which could still refuse to close; the cancel button is disabled
    // while a registration runs, so a click does not meet that case.
    Q_EMIT registrationCancelled();
    reject();
}

void UserRegistrationDialog::onSignInClicked()
{
    qDebug() << "[UserRegistrationDialog] Sign-in with an existing account requested";
    Q_EMIT signInRequested();
    reject();
}

// Escape and the window's close button also end up here through QDialog, so this one check covers
// them together with the cancel and sign-in buttons.
void UserRegistrationDialog::reject()
{
    // A window closed now would hide an account that is made all the same and becomes this
    // node's user: it stays until the registration is made or refused.
    if (m_registrationInProgress) {
        qDebug() << "[UserRegistrationDialog] Close ignored while the registration runs";
        return;
    }
    QDialog::reject();
}
