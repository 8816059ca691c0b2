/*
 * Brings the user from program start to a signed-in main window. Three events, the elapsed delay,
 * the shell and the ledger's report, may arrive in any order; each records its flag and tries the
 * decision, which is made once when all are there. The decision leads to registration, to login,
 * straight to the end, or to quitting when the ledger failed. The two dialogs can hand over to
 * each other and are hidden rather than destroyed, so they are reused. Successful paths meet in
 * one final step that updates the main window and then emits the signal.
 */
#include "ui/main/authenticationflow.h"

#include "core/asynclogger.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/accountdialogs.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDialog>
#include <QTimer>

AuthenticationFlow::AuthenticationFlow(
    AccountDialogs* dialogs, AccountPrompts* prompts, QWidget* mainWindow, Host host, QObject* parent)
    : QObject(parent)
    , m_dialogs(dialogs)
    , m_prompts(prompts)
    , m_mainWindow(mainWindow)
    , m_host(std::move(host))
{ }

// The dialogs are children of the main window. If that went first, the QPointers are already null
// and deleting null does nothing, so no dialog is deleted twice.
AuthenticationFlow::~AuthenticationFlow()
{
    delete m_registrationDialog.data();
    delete m_loginDialog.data();
}

void AuthenticationFlow::start(int delayMs, bool waitForShell)
{
    // Overwrites the flag, so with waitForShell the shell must report after this call; an earlier
    // onShellReady() would be lost and the decision would never come.
    m_shellReady = !waitForShell;
    QTimer::singleShot(delayMs, this, [this] {
        m_delayElapsed = true;
        decideIfReady();
    });
}

void AuthenticationFlow::onShellReady()
{
    m_shellReady = true;
    decideIfReady();
}

void AuthenticationFlow::onLedgerReady(
    bool success, GlobalIdentityManager* identityManager, BlockchainStorage* storage)
{
    m_ledgerReported = true;
    m_ledgerReady = success;
    m_identityManager = identityManager;
    m_storage = storage;
    decideIfReady();
}

// Visibility has to be tested as well as existence, because a dialog that handed over to the other
// one is kept hidden.
QDialog* AuthenticationFlow::activeDialog() const
{
    if (m_registrationDialog && m_registrationDialog->isVisible()) {
        return m_registrationDialog;
    }
    if (m_loginDialog && m_loginDialog->isVisible()) {
        return m_loginDialog;
    }
    return nullptr;
}

// Clearing the pointer at once matters: the old dialog lives on until the event loop deletes it,
// and a show call before then must create a new one instead of reviving it.
void AuthenticationFlow::discardDialogs()
{
    for (QPointer<QDialog>* dialog : { &m_registrationDialog, &m_loginDialog }) {
        if (QDialog* old = dialog->data()) {
            old->hide();
            // Later: the sign-out may come while one of them is still delivering a signal.
            old->deleteLater();
        }
        *dialog = nullptr;
    }
}

void AuthenticationFlow::decideIfReady()
{
    // The last condition makes the decision final: a later ledger or shell report finds it no
    // longer Pending and returns. In each branch below the decision is stored before the signal
    // goes out, so a slot that leads back here cannot start a second one.
    if (!m_delayElapsed || !m_ledgerReported || !m_shellReady || m_decision != Decision::Pending) {
        return;
    }
    if (!m_ledgerReady) {
        m_decision = Decision::LedgerUnavailable;
        Q_EMIT decided(m_decision);
        m_prompts->critical(m_mainWindow, tr("Ledger Unavailable"),
            tr("ZirovaNet could not open its ledger database, so accounts cannot be checked and nobody can "
               "sign in. The log file says why. ZirovaNet will now close."));
        QCoreApplication::quit();
        return;
    }
    if (m_dialogs->isRegistrationRequired(m_identityManager)) {
        m_decision = Decision::Registration;
        Q_EMIT decided(m_decision);
        showUserRegistrationDialog();
        return;
    }
    if (m_dialogs->isLoginRequired(m_identityManager)) {
        m_decision = Decision::Login;
        Q_EMIT decided(m_decision);
        showUserLoginDialog();
        return;
    }
    m_decision = Decision::Authenticated;
    Q_EMIT decided(m_decision);
    finishAuthentication();
}

void AuthenticationFlow::present(QDialog* dialog)
{
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void AuthenticationFlow::showUnavailable(const QString& what)
{
    m_prompts->critical(m_mainWindow, tr("Accounts Unavailable"),
        tr("This version of ZirovaNet cannot show the %1 dialog, so nobody can sign in.").arg(what));
}

// The outcome callbacks are wired only when the dialog is created; later calls show the same
// dialog again with whatever was typed in it. The host's hideWindows is called without a check and
// must be set.
void AuthenticationFlow::showUserRegistrationDialog()
{
    qDebug().noquote() << "[TileMainWindow] Showing user registration dialog";
    m_authDialogActive = true;
    m_host.hideWindows();
    if (!m_registrationDialog) {
        AccountDialogs::RegistrationOutcome outcome;
        outcome.completed = [this](const QString& userId, const QString& username) {
            onRegistrationCompleted(userId, username);
        };
        outcome.cancelled = [this] { onRegistrationCancelled(); };
        // Runs while the registration dialog may still be delivering its own signal, so it is
        // hidden and not deleted.
        outcome.signInRequested = [this] {
            AsyncLogger::postIfRunning(
                QStringLiteral("Sign-in with an existing account requested from registration"));
            if (m_registrationDialog) {
                m_registrationDialog->hide();
            }
            showUserLoginDialog();
        };
        m_registrationDialog
            = m_dialogs->createRegistrationDialog(m_identityManager, m_storage, m_mainWindow, outcome);
    }
    if (!m_registrationDialog) {
        showUnavailable(tr("registration"));
        return;
    }
    AsyncLogger::postIfRunning(QStringLiteral("Showing user registration dialog"));
    present(m_registrationDialog);
}

void AuthenticationFlow::showUserLoginDialog()
{
    qDebug().noquote() << "[TileMainWindow] Showing user login dialog";
    m_authDialogActive = true;
    m_host.hideWindows();
    if (!m_loginDialog) {
        AccountDialogs::LoginOutcome outcome;
        outcome.succeeded = [this] { onLoginSucceeded(); };
        // Cancelling the login always ends the application, whereas a cancelled registration does
        // so only when there is no tray icon.
        outcome.cancelled = [] {
            AsyncLogger::postIfRunning(QStringLiteral("User login cancelled - exiting application"));
            QCoreApplication::quit();
        };
        outcome.createAccountRequested = [this] {
            AsyncLogger::postIfRunning(QStringLiteral("Create account requested from login dialog"));
            if (m_loginDialog) {
                m_loginDialog->hide();
            }
            showUserRegistrationDialog();
        };
        m_loginDialog = m_dialogs->createLoginDialog(m_identityManager, m_storage, m_mainWindow, outcome);
    }
    if (!m_loginDialog) {
        showUnavailable(tr("login"));
        return;
    }
    AsyncLogger::postIfRunning(QStringLiteral("Showing user login dialog"));
    present(m_loginDialog);
}

void AuthenticationFlow::onRegistrationCompleted(const QString& userId, const QString& username)
{
    AsyncLogger::postIfRunning(
        QStringLiteral("User registration completed - UserId: %1, Username: %2").arg(userId, username));
    // A login dialog exists here if the user passed through it on the way to registration.
    if (m_loginDialog) {
        m_loginDialog->hide();
    }
    // The authentication flag stays set during this second, so the main window still counts as
    // waiting for a sign-in. With this object as context, the call is dropped if the flow is
    // destroyed first.
    QTimer::singleShot(PostRegistrationDelayMs, this, [this] {
        m_host.updateUIForCurrentUser();
        finishAuthentication();
    });
}

// A host that supplies no hasTrayIcon function is treated as having one: the application keeps
// running.
void AuthenticationFlow::onRegistrationCancelled()
{
    AsyncLogger::postIfRunning(QStringLiteral("User registration cancelled"));
    // Without a tray icon nothing of the application would stay on screen to come back to.
    if (m_host.hasTrayIcon && !m_host.hasTrayIcon()) {
        qInfo().noquote() << "[TileMainWindow] Registration cancelled without a tray icon; exiting";
        QCoreApplication::quit();
    }
}

void AuthenticationFlow::onLoginSucceeded()
{
    AsyncLogger::postIfRunning(QStringLiteral("User login successful"));
    m_host.updateUIForCurrentUser();
    finishAuthentication();
}

// The order counts: the flag is cleared first, so the host already sees no active dialog while it
// applies its state, and the signal comes last, so listeners find that state in place.
void AuthenticationFlow::finishAuthentication()
{
    m_authDialogActive = false;
    m_host.applyPostAuthenticationState();
    Q_EMIT authenticated();
}
