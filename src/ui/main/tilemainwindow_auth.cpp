/*
 * Moves the window between its signed-out and signed-in states. The dialogs themselves run in
 * m_authFlow. After a sign-in, applyPostAuthenticationState() loads a layout as the workspace mode
 * asks and shows the main window; logoutUser() goes the opposite way: record, sign out, hide, ask
 * for a login. The two share the geometry setting and the session layout, written on the way out
 * and read on the way in. updateUIForCurrentUser() works out the header line and the admin button
 * afresh from the current identity.
 */
#include "ui/main/tilemainwindow.h"

#include "content/contentmanager.h"
#include "core/asynclogger.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/accountdialogs.h"
#include "ui/main/windowgeometry.h"
#include "ui/main/windowlauncher.h"
#include "ui/main/workspacelayoutmanager.h"
#include "ui_tilemainwindow.h"

#include <QDebug>
#include <QLabel>
#include <QSettings>
#include <QTimer>

void TileMainWindow::showUserRegistrationDialog()
{
    m_authFlow->showUserRegistrationDialog();
}

void TileMainWindow::showUserLoginDialog()
{
    m_authFlow->showUserLoginDialog();
}

// The auth-dialog flag is lowered before anything is shown. The mode is applied before a layout is
// loaded, and the main window is presented after both.
void TileMainWindow::applyPostAuthenticationState()
{
    m_authFlow->setAuthDialogActive(false);
    // Without a network manager or secure settings the mode stays "auto" and the collapsed flag
    // keeps its present value.
    QString mode = QStringLiteral("auto");
    if (m_services.networkManager && m_services.secureSettings) {
        mode = workspaceMode();
        m_workspaceCollapsed
            = m_services.secureSettings->getSecureValue(QStringLiteral("workspace/advanced_collapsed"), false)
                  .toBool();
    }
    applyWorkspaceMode(mode);
    if (WorkspaceLayoutManager* layouts = m_services.layoutManager) {
        const QString session = QLatin1String(WorkspaceLayoutManager::SessionLayoutName);
        // "auto" loads the stored session layout, or nothing if there is none yet; "fresh" loads
        // nothing; whatever else the setting holds leads to the default layout.
        if (mode == QLatin1String("auto")) {
            if (layouts->hasLayout(session)) {
                layouts->loadLayout(session);
            }
        } else if (mode != QLatin1String("fresh")) {
            layouts->loadDefaultLayout();
        }
    }
    WindowLauncher::presentWindow(this);
    qInfo().noquote() << "[TileMainWindow] Main window shown for user:"
                      << (m_services.identityManager
                                 ? m_services.identityManager->getCurrentIdentity().username
                                 : QString());
    // The saved geometry is applied 200 ms after the window is presented. With this as the context
    // object, the call is dropped if the window is destroyed before then.
    QTimer::singleShot(200, this, [this] {
        const QSettings settings;
        if (settings.contains(QStringLiteral("mainWindow/geometry"))) {
            WindowGeometry::restore(
                this, settings.value(QStringLiteral("mainWindow/geometry")).toByteArray());
        }
    });
}

void TileMainWindow::updateUIForCurrentUser()
{
    QPushButton* button = m_ui->zirovanetAdminButton;
    // Label and button start from the signed-out look, so a missing or invalid identity needs no
    // branch of its own and nothing of the previous user stays in the header.
    bool visible = false;
    GlobalIdentityManager* identities = m_services.identityManager;
    m_signedInLabel->clear();
    m_signedInLabel->setToolTip(QString());
    if (identities && identities->hasValidIdentity()) {
        const GlobalIdentity identity = identities->getCurrentIdentity();
        const QString shown = identity.displayName.isEmpty() ? identity.username : identity.displayName;
        if (!shown.isEmpty()) {
            m_signedInLabel->setText(tr("Signed in as %1").arg(shown));
            // Both values go into one arg() call, which fills the places in a single pass: a user
            // name that itself contains "%2" is shown as typed.
            m_signedInLabel->setToolTip(tr("User name: %1\nUser id: %2").arg(identity.username, identity.userId));
        }
        // An identity can be valid before its user id is known. The name is already shown by then,
        // but the admin button stays hidden.
        if (identity.userId.isEmpty()) {
            qDebug().noquote() << "[TileMainWindow] Skipping UI update - user ID not yet available";
        } else {
            qDebug().noquote() << "[TileMainWindow] Updating UI for user:" << identity.username
                               << "hasAdminPrivileges(cached):"
                               << (identity.isZirovaNetAdmin ? "true" : "false");
            // The cached flag only decides whether the button shows; the console itself checks
            // the ledger's chain of grants before it opens.
            if (identity.isZirovaNetAdmin) {
                visible = true;
            } else if (m_services.permissionManager) {
                // A cached flag of false is not final: the role check by user id can still show
                // the button.
                visible = m_services.permissionManager->isZirovaNetAdmin(identity.userId);
                qDebug().noquote() << "[TileMainWindow] PermissionManager role check for" << identity.userId
                                   << ":" << (visible ? "true" : "false");
            }
        }
    }
    button->setVisible(visible);
    qDebug().noquote() << (visible ? "[TileMainWindow] Admin button visible - user has admin privileges"
                                   : "[TileMainWindow] Admin button hidden - user lacks admin privileges");
}

void TileMainWindow::logoutUser()
{
    AsyncLogger::postIfRunning(QStringLiteral("User logout initiated"));
    // The session's windows are recorded while they still belong to the user who leaves.
    QSettings().setValue(QStringLiteral("mainWindow/geometry"), saveGeometry());
    if (m_services.layoutManager && m_services.secureSettings && workspaceMode() == QLatin1String("auto")) {
        saveSessionLayoutIfAutomatic();
        AsyncLogger::postIfRunning(QStringLiteral("Auto-saved session on logout"));
    }
    // Cleared before the sign-out, so an unlocked admin session does not pass to the next user.
    m_adminAccess->clearSession();
    // Raised before the windows are hidden below: the last-window watch from setupSystemTray()
    // holds off ending the application while isAuthDialogActive() is true.
    m_authFlow->setAuthDialogActive(true);
    // Dialogs given in the options take precedence over the window's own. Without an identity
    // manager only this step is skipped; the windows are still hidden and the login dialog still
    // follows.
    if (m_services.identityManager) {
        (m_options.accountDialogs ? m_options.accountDialogs : m_ownAccountDialogs.get())
            ->logout(m_services.identityManager);
    }
    // The identity manager's sign-out reaches every per-user service through SignedInUser
    // (the content manager, the ledger store, the account peers see).
    if (NetworkManager* network = m_services.networkManager) {
        for (const PeerInfo& peer : network->getConnectedPeers()) {
            network->disconnectFromPeer(peer.userId);
        }
    }
    hideAllWorkspaceWindows();
    hide();
    showUserLoginDialog();
    AsyncLogger::postIfRunning(QStringLiteral("User logout completed"));
}

// Logs the result and shows it to the user. The method number is an index into the labels, checked
// at both ends before use: 1 gives "Parental Email", while -1 or 3 gives "Unknown".
void TileMainWindow::onAgeVerificationCompleted(int age, int method)
{
    static const char* const labels[] = { "Self-Reporting", "Parental Email", "External Verification" };
    const QString label
        = method >= 0 && method <= 2 ? QLatin1String(labels[method]) : QStringLiteral("Unknown");
    AsyncLogger::postIfRunning(
        QStringLiteral("Age verification completed: Age=%1, Method=%2").arg(age).arg(label));
    m_prompts->information(this, tr("Age Recorded"),
        tr("Your age has been recorded.\nAge: %1 years\nMethod: %2").arg(age).arg(label));
}

void TileMainWindow::onAgeVerificationSkipped()
{
    AsyncLogger::postIfRunning(QStringLiteral("Age verification was skipped by user"));
    m_prompts->information(this, tr("Verification Skipped"),
        tr("No age was recorded, so only content rated General is shown. You can state your age later in the "
           "safety settings."));
}
