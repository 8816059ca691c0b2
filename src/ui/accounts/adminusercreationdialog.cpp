/*
 * Lets an administrator create an account for someone else and hands over what that person needs
 * to activate it. A confirmed click stores the entries in the m_pending members, locks the form
 * and starts the registration, whose result comes back through signals of the identity manager.
 * Success leads to the role grant, then to a box with the activation text, and last to userCreated
 * and the closing of the dialog; failure unlocks the form for another try. m_creationInProgress
 * ties these steps together: the result handlers do nothing unless it is set. The activation token
 * is prepared on another thread meanwhile, and the final box waits for it.
 */
#include "ui/accounts/adminusercreationdialog.h"

#include "core/firstadminconfig.h"
#include "identity/globalidentitymanager.h"
#include "identity/passwordresetadministration.h"
#include "network/ledgernetwork.h"
#include "identity/permissionmanager.h"
#include "ui/accounts/accountprompts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString s_hintStyle = QStringLiteral("color: #595959; font-size: 10pt;");
const QString s_validHint = QStringLiteral("color: #080; font-size: 10pt;");
const QString s_invalidHint = QStringLiteral("color: #c00; font-size: 10pt;");

} // namespace

// The three services are kept as plain pointers and not owned here. Prompts start out as the real
// boxes, until setPrompts replaces them.
AdminUserCreationDialog::AdminUserCreationDialog(GlobalIdentityManager* identityManager,
    BlockchainStorage* storage, PermissionManager* permissionManager, QWidget* parent)
    : QDialog(parent)
    , m_identityManager(identityManager)
    , m_storage(storage)
    , m_permissionManager(permissionManager)
    , m_prompts(&AccountPrompts::standard())
{
    // Has to come first, because it creates the widgets that the connections below use.
    setupUI();
    connect(m_createButton, &QPushButton::clicked, this, &AdminUserCreationDialog::onCreateClicked);
    connect(m_cancelButton, &QPushButton::clicked, this, &AdminUserCreationDialog::onCancelClicked);
    connect(m_usernameEdit, &QLineEdit::textChanged, this, &AdminUserCreationDialog::onUsernameChanged);
    // Without a manager the dialog still opens, and the click on Create then reports what is
    // missing.
    if (m_identityManager) {
        connect(m_identityManager, &GlobalIdentityManager::identityRegistered, this,
            &AdminUserCreationDialog::onCreationCompleted);
        connect(m_identityManager, &GlobalIdentityManager::registrationFailed, this,
            &AdminUserCreationDialog::onCreationFailed);
    }
    // Brings the hint and the Create button in line with the empty form.
    validateForm();
}

// The given object is not owned and has to outlive its use here. Null brings back the standard
// boxes, so m_prompts is never null.
void AdminUserCreationDialog::setPrompts(AccountPrompts* prompts)
{
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

// Builds the form once, from the constructor. The widgets get this dialog as parent and are
// deleted with it. Object names are set on the widgets so that they can be found from outside.
void AdminUserCreationDialog::setupUI()
{
    setWindowTitle(tr("Create New User Account"));
    setModal(true);
    resize(500, 650);

    auto* mainLayout = new QVBoxLayout(this);
    mainLayout->setSpacing(12);
    mainLayout->setContentsMargins(20, 20, 20, 20);

    auto* title = new QLabel(tr("Create New User"), this);
    QFont titleFont = title->font();
    titleFont.setPointSize(14);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    mainLayout->addWidget(title);
    auto* description
        = new QLabel(tr("Create a new user account with the given name and role. The account is "
                        "registered on the blockchain immediately and activated by its user."),
            this);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: #666;"));
    mainLayout->addWidget(description);
    mainLayout->addSpacing(10);

    auto* form = new QFormLayout();
    form->setSpacing(10);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);

    m_usernameEdit = new QLineEdit(this);
    m_usernameEdit->setObjectName(QStringLiteral("usernameEdit"));
    // The field itself stops at the maximum, so the hint turns invalid mainly for names that are
    // too short or hold other characters.
    m_usernameEdit->setMaxLength(MaximumUsernameLength);
    m_usernameEdit->setPlaceholderText(tr("Enter username (3-20 characters)"));
    form->addRow(tr("Username*:"), m_usernameEdit);
    m_usernameHint = new QLabel(tr("Letters, numbers, underscore only"), this);
    m_usernameHint->setObjectName(QStringLiteral("usernameHint"));
    m_usernameHint->setWordWrap(true);
    m_usernameHint->setStyleSheet(s_hintStyle);
    form->addRow(QString(), m_usernameHint);

    m_displayNameEdit = new QLineEdit(this);
    m_displayNameEdit->setObjectName(QStringLiteral("displayNameEdit"));
    m_displayNameEdit->setMaxLength(50);
    m_displayNameEdit->setPlaceholderText(tr("Enter display name (optional)"));
    form->addRow(tr("Display Name:"), m_displayNameEdit);

    m_emailEdit = new QLineEdit(this);
    m_emailEdit->setObjectName(QStringLiteral("emailEdit"));
    m_emailEdit->setPlaceholderText(tr("user@example.org (optional)"));
    form->addRow(tr("Email:"), m_emailEdit);

    m_activationNote = new QLabel(tr("No password is set here. When the account is created you get a one-time "
                                     "activation token: hand it to the user, who signs in with it on their own "
                                     "computer and chooses a password there. The account's signing key is made "
                                     "on that computer and never leaves it."),
        this);
    m_activationNote->setObjectName(QStringLiteral("activationNote"));
    m_activationNote->setWordWrap(true);
    m_activationNote->setStyleSheet(s_hintStyle);
    form->addRow(QString(), m_activationNote);

    m_roleCombo = new QComboBox(this);
    m_roleCombo->setObjectName(QStringLiteral("roleCombo"));
    // The second argument is the role's fixed key. Code compares that key and not the label, which
    // changes with the translation.
    m_roleCombo->addItem(tr("Standard User"), QStringLiteral("user"));
    m_roleCombo->addItem(tr("Moderator"), QStringLiteral("moderator"));
    m_roleCombo->addItem(tr("Administrator"), QStringLiteral("admin"));
    form->addRow(tr("Role:"), m_roleCombo);
    m_verifiedCheck = new QCheckBox(tr("Mark as verified user"), this);
    m_verifiedCheck->setObjectName(QStringLiteral("verifiedCheck"));
    m_verifiedCheck->setToolTip(tr("Verified users get a verification badge"));
    form->addRow(QString(), m_verifiedCheck);
    m_welcomeCheck = new QCheckBox(tr("Generate welcome notification"), this);
    m_welcomeCheck->setChecked(true);
    m_welcomeCheck->setToolTip(tr("Create a system notification welcoming the user"));
    form->addRow(QString(), m_welcomeCheck);
    mainLayout->addLayout(form);

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setWordWrap(true);
    m_statusLabel->hide();
    mainLayout->addWidget(m_statusLabel);
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    // An empty range makes the bar show activity without a percentage, as the registration reports
    // no steps.
    m_progressBar->setRange(0, 0);
    m_progressBar->hide();
    mainLayout->addWidget(m_progressBar);
    mainLayout->addStretch();

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    m_cancelButton = new QPushButton(tr("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_createButton = new QPushButton(tr("Create User"), this);
    m_createButton->setObjectName(QStringLiteral("createButton"));
    m_createButton->setDefault(true);
    m_createButton->setEnabled(false);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_createButton);
    mainLayout->addLayout(buttons);
}

// Checks the form of the name only, not whether it is taken. A refusal for such a reason comes
// back from the registration.
bool AdminUserCreationDialog::isUsernameValid(const QString& username) const
{
    static const QRegularExpression allowed(QStringLiteral("^[a-zA-Z0-9_]+$"));
    return username.size() >= MinimumUsernameLength && username.size() <= MaximumUsernameLength
        && allowed.match(username).hasMatch();
}

void AdminUserCreationDialog::onUsernameChanged()
{
    validateForm();
}

// Sets the hint to one of three states and decides whether Create can be pressed. An empty field
// gets the neutral hint rather than the error, so a fresh form doesn't open with a complaint.
void AdminUserCreationDialog::validateForm()
{
    const QString username = m_usernameEdit->text();
    const bool usernameValid = isUsernameValid(username);
    if (usernameValid) {
        m_usernameHint->setText(tr("Username format valid"));
        m_usernameHint->setStyleSheet(s_validHint);
    } else if (!username.isEmpty()) {
        m_usernameHint->setText(tr("Invalid username format"));
        m_usernameHint->setStyleSheet(s_invalidHint);
    } else {
        m_usernameHint->setText(tr("Letters, numbers, underscore only"));
        m_usernameHint->setStyleSheet(s_hintStyle);
    }

    // The second condition keeps the button off while a registration is running, even if the name
    // changes meanwhile.
    m_createButton->setEnabled(usernameValid && !m_creationInProgress);
}

void AdminUserCreationDialog::showCreationStatus(const QString& text, bool isError)
{
    m_statusLabel->setText(text);
    m_statusLabel->setStyleSheet(isError ? QStringLiteral("color: #c00; font-weight: bold;")
                                         : QStringLiteral("color: #080; font-weight: bold;"));
    m_statusLabel->show();
}

// Locks or unlocks the whole form, Cancel included, and shows the progress bar while locked.
void AdminUserCreationDialog::setCreationInProgress(bool inProgress)
{
    m_creationInProgress = inProgress;
    for (QWidget* widget : std::initializer_list<QWidget*> { m_usernameEdit, m_displayNameEdit, m_emailEdit,
             m_roleCombo, m_verifiedCheck, m_welcomeCheck, m_createButton, m_cancelButton }) {
        widget->setEnabled(!inProgress);
    }
    m_progressBar->setVisible(inProgress);
    // The loop has just enabled Create along with everything else. validateForm takes that back if
    // the name isn't valid.
    if (!inProgress) {
        validateForm();
    }
}

// Checks, asks for confirmation, then locks the form and starts the registration. It returns
// without waiting; onCreationCompleted or onCreationFailed carries on from there.
void AdminUserCreationDialog::onCreateClicked()
{
    if (m_creationInProgress) {
        return;
    }
    // Both are used without a further check when the activation token is issued, so nothing may
    // start without them.
    if (!m_identityManager || !m_storage) {
        m_prompts->critical(this, tr("Error"), tr("Identity manager or blockchain storage not available."));
        return;
    }
    const QString username = m_usernameEdit->text().trimmed();
    const QString displayName = m_displayNameEdit->text().trimmed();
    const QString email = m_emailEdit->text().trimmed();
    const QString role = m_roleCombo->currentData().toString();
    const bool verified = m_verifiedCheck->isChecked();

    // All four values go into one arg call, so a "%1" typed into the display name stays as typed.
    // The email is appended afterwards for the same effect.
    QString question
        = tr("Create user account?\n\nUsername: %1\nDisplay Name: %2\nRole: %3\nVerified: %4")
              .arg(username, displayName, m_roleCombo->currentText(), verified ? tr("Yes") : tr("No"));
    if (!email.isEmpty()) {
        question += tr("\nEmail: ") + email;
    }
    if (!m_prompts->question(this, tr("Confirm User Creation"), question)) {
        return;
    }
    // Set before the registration starts, because the result handlers ignore signals that arrive
    // while it is false.
    setCreationInProgress(true);
    // Its slow derivation runs beside the creation, not on this thread after it.
    m_activationToken = QtConcurrent::run(&PasswordResetAdministration::prepareToken);
    showCreationStatus(tr("Creating user account on blockchain..."), false);
    qDebug() << "[AdminUserCreationDialog] Creating user:" << username << "with role:" << role;
    // The handlers work from these copies, so the result is reported for the values that were
    // confirmed. They have to be stored before registerUserAsync, as its answer relies on them.
    m_pendingUsername = username;
    m_pendingRole = role;
    m_pendingVerified = verified;
    m_pendingEmail = email;
    // Cleared for each attempt, so an earlier failed grant doesn't colour this result.
    m_roleWarningShown = false;
    // A refusal comes through registrationFailed with the manager's own reason.
    // No password: the user chooses one on activation.
    if (m_identityManager->registerUserAsync(username, QString(), displayName, -1, false, verified)) {
        qDebug() << "[AdminUserCreationDialog] User creation started for:" << username;
    }
}

// Runs the steps that need an existing account: the admin grant, the status line, and the box with
// the activation text. The account is registered by this point, so a failed grant is shown as a
// warning and does not turn the result into a failure.
void AdminUserCreationDialog::onCreationCompleted(const QString& userId)
{
    // The manager's signal is not tied to this dialog, so it is ignored while nothing is being
    // created here.
    if (!m_creationInProgress) {
        return;
    }
    qDebug() << "[AdminUserCreationDialog] Identity registered:" << userId;
    if (m_pendingVerified) {
        qDebug() << "[AdminUserCreationDialog] User created with verified status:" << userId;
    }
    if (m_pendingRole == QLatin1String("admin") && m_permissionManager && m_identityManager) {
        // The grant is made in the name of whoever is signed in, and is not attempted when nobody
        // is.
        const QString currentUserId = m_identityManager->getCurrentIdentity().userId;
        if (!currentUserId.isEmpty()) {
            if (m_permissionManager->grantZirovaNetAdmin(
                    currentUserId, userId, QStringLiteral("Assigned admin role during user creation"))) {
                qDebug() << "[AdminUserCreationDialog] Promoted user to ZirovaNet Admin:" << userId;
            } else {
                qWarning() << "[AdminUserCreationDialog] Failed to promote user to ZirovaNet Admin:"
                           << userId;
                // Only remembered here. The status line is chosen further down, once the form is
                // unlocked.
                m_roleWarningShown = true;
            }
        }
    } else if (m_pendingRole != QLatin1String("user")) {
        qDebug() << "[AdminUserCreationDialog] Role" << m_pendingRole << "not yet implemented for user"
                 << userId;
    }
    if (!m_pendingEmail.isEmpty()) {
        qDebug() << "[AdminUserCreationDialog] Email for user" << userId << ":" << m_pendingEmail;
    }
    // Unlocking runs validateForm, which enables Create again because the name is still valid.
    // That is why the button is switched off after this call and not before.
    setCreationInProgress(false);
    // Nothing more to submit for this account.
    m_createButton->setEnabled(false);
    if (m_roleWarningShown) {
        showCreationStatus(tr("Warning: User created but admin role assignment failed"), true);
    } else {
        showCreationStatus(tr("User account created successfully!"), false);
    }
    QString text = tr("User account '%1' has been created successfully.\n\nUser ID: %2")
                       .arg(m_pendingUsername, userId);
    if (m_pendingVerified) {
        text += tr("\nThe user has been marked as verified.");
    }
    // Kept as a function object because it runs either at once or when the token is ready. It
    // takes copies of the id and text, since this method may have returned by then. The order
    // matters: the box is modal, so userCreated is emitted and the dialog closed only after the
    // user has dismissed it.
    const auto present = [this, userId, text] {
        m_prompts->information(this, tr("User Created"), text + activationText());
        Q_EMIT userCreated(userId, m_pendingUsername);
        accept();
    };
    // The activation token may still be in the making: the window goes on meanwhile.
    if (m_activationToken.isValid() && !m_activationToken.isFinished()) {
        auto* watcher = new QFutureWatcher<PasswordResetAdministration::PreparedToken>(this);
        // Connected before setFuture, so that the finished signal can't be missed if the token is
        // done in between. With the dialog as context, the call is dropped if the dialog is
        // destroyed first.
        connect(watcher, &QFutureWatcherBase::finished, this, [watcher, present] {
            // Deletion is deferred because the watcher is still emitting its signal at this
            // moment.
            watcher->deleteLater();
            present();
        });
        watcher->setFuture(m_activationToken);
        return;
    }
    // The token is ready, or there is none, so the box can come up right away.
    present();
}

// Returns the paragraph that is appended to the success box: the token itself, a pointer to the
// founder, or the reason why no token could be made. It also issues the token and sends its
// messages out, so it has to be called once per account. It relies on the manager and storage that
// onCreateClicked checked.
QString AdminUserCreationDialog::activationText()
{
    // An account is activated the way a password is reset: with a one-time token whose signed
    // approval goes to every node, and which its user types on their own computer.
    const bool founder = m_identityManager->getCurrentIdentity().userId == FirstAdminConfig::founderUserId();
    // Returns before anything is issued, so no token is made that this user may not approve. When
    // the founder creates an administrator, the normal path below is taken.
    if (m_pendingRole == QLatin1String("admin") && !founder) {
        return tr("\n\nThis account is an administrator's, so only the founder can approve its activation: ask "
                  "the founder to generate a reset token for '%1' in the Password Resets tab and hand it to the "
                  "user.")
            .arg(m_pendingUsername);
    }
    PasswordResetAdministration administration(m_identityManager, m_storage);
    // result() would block the window until the token is done, which is why the caller waits for
    // it first. Without a prepared token, one is made here on this thread.
    const PasswordResetAdministration::PreparedToken prepared = m_activationToken.isValid()
        ? m_activationToken.result()
        : PasswordResetAdministration::prepareToken();
    // Drops the future, so a prepared token cannot be used for a second account.
    m_activationToken = {};
    const PasswordResetAdministration::Outcome outcome = administration.issueToken(m_pendingUsername, prepared);
    // The account itself exists by now, so the text names another way to get a token instead of
    // asking for the account to be created again.
    if (!outcome.ok) {
        return tr("\n\nNo activation token could be made: %1 Generate a reset token for '%2' in the Password "
                  "Resets tab and hand it to the user.")
            .arg(outcome.error, m_pendingUsername);
    }
    // The signed messages have to reach the other nodes for them to accept the token. Without a
    // network manager nothing is sent, and the token is still shown.
    if (LedgerNetwork* network = m_identityManager->networkManager()) {
        for (const QJsonObject& message : outcome.messages) {
            network->broadcastMessage(message);
        }
    }
    // No member keeps the token, so this text is the one chance to pass it on.
    return tr("\n\nOne-time activation token:\n\n%1\n\nHand this token to the user yourself, in person or "
              "by a channel you trust; it is shown only this once and is valid for 24 hours. The user "
              "activates the account by signing in with it on their own computer and choosing a password "
              "there.")
        .arg(outcome.token);
}

// The entries stay in the form and it is unlocked, so the administrator can correct them and press
// Create again. That click prepares a new token, which replaces the one from this attempt.
void AdminUserCreationDialog::onCreationFailed(const QString& reason)
{
    if (!m_creationInProgress) {
        return;
    }
    // Unlocks before the modal box opens, so the form behind it already shows the final state and
    // the progress bar is gone.
    setCreationInProgress(false);
    showCreationStatus(tr("User creation failed: ") + reason, true);
    m_prompts->critical(this, tr("Creation Failed"), tr("Failed to create user account:\n\n") + reason);
}

// Announces the cancellation first and then closes, so directly connected listeners hear of it
// before the dialog reports its result. The button is disabled while a registration is running.
void AdminUserCreationDialog::onCancelClicked()
{
    Q_EMIT creationCancelled();
    reject();
}
