#pragma once

#include "identity/passwordresetadministration.h"

#include <QDialog>
#include <QFuture>
#include <QString>

class AccountPrompts;
class BlockchainStorage;
class GlobalIdentityManager;
class PermissionManager;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The administration console's window for creating an account for somebody else: a user
// name, a display name, a role and a verified flag. The identity manager registers the
// account without making it this node's user (it refuses unless the signed-in user is an
// administrator), the slow work off the GUI thread; the Administrator role is then granted
// through the permission manager as a signed ledger change. No password is set and no key is
// kept here: the dialog shows a one-time activation token (a reset token) for the
// administrator to hand to the user, who activates the account on their own computer. The e-mail address, the Moderator role and the welcome notification have no place
// in the system yet: they are only logged.
//
// Use: construct with the identity manager, the ledger store and the permission manager, run
// it; userCreated(userId, username) follows a creation just before the dialog accepts,
// creationCancelled() follows Cancel just before it rejects.
class AdminUserCreationDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MinimumUsernameLength = 3;
    static constexpr int MaximumUsernameLength = 20;

    AdminUserCreationDialog(GlobalIdentityManager* identityManager, BlockchainStorage* storage,
        PermissionManager* permissionManager, QWidget* parent = nullptr);

    void setPrompts(AccountPrompts* prompts);
    bool isCreationInProgress() const { return m_creationInProgress; }

Q_SIGNALS:
    void userCreated(const QString& userId, const QString& username);
    void creationCancelled();

private Q_SLOTS:
    void onCreateClicked();
    void onCancelClicked();
    void onUsernameChanged();
    void onCreationCompleted(const QString& userId);
    void onCreationFailed(const QString& reason);

private:
    void setupUI();
    void validateForm();
    bool isUsernameValid(const QString& username) const;
    // Issues and sends the new account's activation token; the text that shows it, or says
    // why there is none and what to do.
    QString activationText();
    void setCreationInProgress(bool inProgress);
    void showCreationStatus(const QString& text, bool isError);

    QLineEdit* m_usernameEdit = nullptr;
    QLabel* m_usernameHint = nullptr;
    QLineEdit* m_displayNameEdit = nullptr;
    QLineEdit* m_emailEdit = nullptr;
    QLabel* m_activationNote = nullptr;
    QComboBox* m_roleCombo = nullptr;
    QCheckBox* m_verifiedCheck = nullptr;
    QCheckBox* m_welcomeCheck = nullptr;
    QLabel* m_statusLabel = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_createButton = nullptr;

    GlobalIdentityManager* m_identityManager = nullptr;
    BlockchainStorage* m_storage = nullptr;
    PermissionManager* m_permissionManager = nullptr;
    AccountPrompts* m_prompts = nullptr;

    QString m_pendingUsername;
    bool m_creationInProgress = false;
    QString m_pendingRole;
    bool m_pendingVerified = false;
    QString m_pendingEmail;
    bool m_roleWarningShown = false;
    // The activation token, made on a worker thread while the account is being created.
    QFuture<PasswordResetAdministration::PreparedToken> m_activationToken;
};
