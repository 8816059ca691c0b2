#pragma once

#include <QDialog>
#include <QString>

class BlockchainStorage;
class GlobalIdentityManager;
class QLineEdit;
class QToolButton;
namespace Ui {
class UserRegistrationDialog;
}

// The window in which a person creates this node's own account. It checks the input on every
// edit, asks the identity manager to register the user (the key generation and password hash
// run on a worker thread while a busy bar shows), reports the manager's own reason when it
// refuses, and closes itself two seconds after a success. Accounts made here are never marked
// verified; the dialog says so when it opens.
//
// Use: construct with the identity manager (and the ledger store, kept for callers), show it
// modally; registrationCompleted(userId, username) follows a success just before the dialog
// accepts, registrationCancelled() follows Cancel just before it rejects, and
// signInRequested() follows "Sign In Instead" (someone with an account made elsewhere, or by
// an administrator) just before it rejects. On success the new account is already this
// node's logged-in user.
class UserRegistrationDialog : public QDialog
{
    Q_OBJECT

public:
    enum Result { NothingFinished = 0, Registered = 1, Cancelled = 2 };
    static constexpr int MinimumUsernameLength = 3;
    // The identity manager's own limit, so a name the dialog accepts is never refused later.
    static constexpr int MaximumUsernameLength = 20;
    static constexpr int MinimumPasswordLength = 8;
    static constexpr int CloseDelayMs = 2000;

    UserRegistrationDialog(
        GlobalIdentityManager* identityManager, BlockchainStorage* storage, QWidget* parent = nullptr);
    ~UserRegistrationDialog() override;

    // True when no account is stored on this machine (or there is no identity manager).
    static bool isRegistrationRequired(GlobalIdentityManager* identityManager);

    // Escape and the window's close button: ignored while a registration runs (Cancel is
    // disabled then too), since the account cannot be called back once its making has begun.
    void reject() override;

    int getResult() const { return m_result; }
    QString getRegisteredUsername() const { return m_registeredUsername; }
    QString getRegisteredUserId() const { return m_registeredUserId; }

Q_SIGNALS:
    void registrationCompleted(const QString& userId, const QString& username);
    void registrationCancelled();
    void signInRequested();

private Q_SLOTS:
    void onRegisterClicked();
    void onCancelClicked();
    void onSignInClicked();
    void onUsernameChanged();
    void onPasswordChanged();
    void onConfirmPasswordChanged();
    void onRegistrationCompleted(const QString& userId);
    void onRegistrationFailed(const QString& reason);

private:
    void setupUI();
    void validateForm();
    bool isUsernameValid(const QString& username) const;
    bool isPasswordValid(const QString& password) const;
    void setRegistrationInProgress(bool inProgress);
    void showRegistrationStatus(const QString& text, bool isError);
    void enforceAdminProvisioningPolicy();
    void updatePasswordVisibility(QLineEdit* edit, QToolButton* button, bool visible);

    Ui::UserRegistrationDialog* m_ui = nullptr;
    GlobalIdentityManager* m_identityManager = nullptr;
    BlockchainStorage* m_storage = nullptr;
    int m_result = NothingFinished;
    QString m_registeredUsername;
    QString m_registeredUserId;
    bool m_registrationInProgress = false;
};
