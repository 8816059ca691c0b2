#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class AccountDialogs;
class AccountPrompts;
class BlockchainStorage;
class GlobalIdentityManager;

class QWidget;

// Decides at start whether the person at the machine registers, logs in or goes straight on,
// and runs the registration and login dialogs. The decision waits for both the start-up delay
// and the ledger: before the ledger is open nobody can tell whether an account exists, so a
// user with an account is never sent to registration because the ledger was slow. While a
// dialog is up the main window and every workspace window stay hidden.
class AuthenticationFlow : public QObject
{
    Q_OBJECT

public:
    // What the flow asks of the main window.
    struct Host
    {
        std::function<void()> hideWindows; // the workspace windows and the main window
        std::function<void()> updateUIForCurrentUser;
        std::function<void()> applyPostAuthenticationState;
        // No tray icon to come back through: a cancelled registration ends the application.
        std::function<bool()> hasTrayIcon;
    };

    enum class Decision { Pending, Registration, Login, Authenticated, LedgerUnavailable };
    Q_ENUM(Decision)

    static constexpr int DefaultDecisionDelayMs = 1000;
    static constexpr int PostRegistrationDelayMs = 1000;

    AuthenticationFlow(AccountDialogs* dialogs, AccountPrompts* prompts, QWidget* mainWindow, Host host,
        QObject* parent = nullptr);
    // Takes its dialogs along: they point at services that go before the main window does.
    ~AuthenticationFlow() override;

    // Starts the start-up delay; the decision follows once the ledger has reported too (and,
    // when waitForShell, the start-up shell has finished its splash).
    void start(int delayMs = DefaultDecisionDelayMs, bool waitForShell = false);
    void onShellReady();
    // The ledger-ready step has run (success) or the ledger failed to open.
    void onLedgerReady(bool success, GlobalIdentityManager* identityManager, BlockchainStorage* storage);

    bool isAuthDialogActive() const { return m_authDialogActive; }
    void setAuthDialogActive(bool active) { m_authDialogActive = active; }
    Decision decision() const { return m_decision; }
    // The registration or login dialog now on screen, if any.
    QDialog* activeDialog() const;
    QDialog* registrationDialog() const { return m_registrationDialog; }
    QDialog* loginDialog() const { return m_loginDialog; }
    // Drops the registration and login dialogs, so the next one starts empty: what the user who
    // left typed there (name, password, a registration's details) must not greet the next one.
    void discardDialogs();

public Q_SLOTS:
    void showUserRegistrationDialog();
    void showUserLoginDialog();

Q_SIGNALS:
    void decided(AuthenticationFlow::Decision decision);
    void authenticated();

private:
    void decideIfReady();
    void onRegistrationCompleted(const QString& userId, const QString& username);
    void onRegistrationCancelled();
    void onLoginSucceeded();
    void finishAuthentication();
    void present(QDialog* dialog);
    void showUnavailable(const QString& what);

    AccountDialogs* m_dialogs = nullptr;
    AccountPrompts* m_prompts = nullptr;
    QPointer<QWidget> m_mainWindow;
    Host m_host;
    GlobalIdentityManager* m_identityManager = nullptr;
    BlockchainStorage* m_storage = nullptr;
    QPointer<QDialog> m_registrationDialog;
    QPointer<QDialog> m_loginDialog;
    Decision m_decision = Decision::Pending;
    bool m_delayElapsed = false;
    bool m_shellReady = true;
    bool m_ledgerReported = false;
    bool m_ledgerReady = false;
    bool m_authDialogActive = false;
};
