#pragma once

#include <QDialog>
#include <QSet>
#include <QString>

class AccountPrompts;
class BlockchainStorage;
class GlobalIdentityManager;
namespace Ui {
class UserLoginDialog;
}

// The window in which this node's user logs in to an account stored on this machine, and
// from which a user who forgot the password asks an administrator for a reset or redeems the
// reset token an administrator gave them. The password check and the key derivations run on
// a worker thread (the identity manager's authenticateUserAsync) while a busy bar shows.
//
// Use: construct once with the identity manager and the ledger store (either may be null;
// the affected routes then report it), show it; loginSuccessful() follows a login just before
// the dialog accepts (the user is then the manager's current identity and the remember-me
// choice is applied); loginCancelled() and createAccountRequested() come just before it
// rejects. The reset routes never close it.
class UserLoginDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int MinimumPasswordLength = 8;

    UserLoginDialog(
        GlobalIdentityManager* identityManager, BlockchainStorage* storage, QWidget* parent = nullptr);
    ~UserLoginDialog() override;

    // Whether the main window must show the dialog: an account is stored here and nobody is
    // signed in.
    static bool isLoginRequired(GlobalIdentityManager* identityManager);

    // Where the dialog's questions and notices go (the standard boxes unless set).
    void setPrompts(AccountPrompts* prompts);
    bool isLoginInProgress() const { return m_loginInProgress; }

Q_SIGNALS:
    void loginSuccessful();
    void loginCancelled();
    void createAccountRequested();

private Q_SLOTS:
    void onLoginClicked();
    void onCancelClicked();
    void onCreateAccountClicked();
    void onForgotPasswordClicked();
    void validateForm();
    void onAuthenticationFinished(const QString& username, bool success);
    void onPasswordResetFinished(const QString& username, bool success);
    // An administrator's denial has reached this computer: when it answers a request filed
    // here, the user waiting at the dialog is told at once.
    void onPasswordResetDenied(const QString& requestId, const QString& username);

private:
    bool validateInput() const;
    void setLoginInProgress(bool inProgress);
    // Checks the password on a worker; onAuthenticationFinished follows.
    void startLogin(const QString& username, const QString& password);
    void handlePasswordResetRequest(const QString& username);
    void handlePasswordResetWithToken(const QString& username);
    void setupUI();
    void showLoginFailure(const QString& username);
    // After a failed login of an account with nothing to check here: offers to activate it with
    // a token whose approval has reached this computer.
    void offerActivation(const QString& username);
    // The failure message for the identity manager's reason, as a complete sentence.
    QString failureText(const QString& username) const;
    void fitToContents();
    // The reset under way, between the new password and its completion.
    struct PendingReset
    {
        QString username;
        qint64 checkedAtSeconds = 0;
        // The account's first key is made: its activation, which signs the user in with the
        // password just chosen (kept only until then).
        bool activation = false;
        QString password;
    };
    // Tells the user who denied the request and why (once per request and dialog).
    void showDenial(const QString& requestId, const QString& admin, const QString& reason);
    // The completion of an accepted reset: the token is closed here and announced to peers.
    void finishPasswordReset(const PendingReset& reset, bool success);

    Ui::UserLoginDialog* m_ui = nullptr;
    GlobalIdentityManager* m_identityManager = nullptr;
    BlockchainStorage* m_storage = nullptr;
    bool m_loginInProgress = false;
    AccountPrompts* m_prompts = nullptr;
    QString m_pendingLogin; // the user name of the login under way
    QSet<QString> m_shownDenials; // the requests whose denial the user has been told of
    PendingReset m_pendingReset;
};
