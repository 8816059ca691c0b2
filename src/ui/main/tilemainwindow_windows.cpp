/*
 * Opens the application's windows, runs the age question, brings the main window forward and
 * applies the workspace controls on behalf of TileMainWindow. Window requests become string keys
 * handed to m_launcher, and workspace commands go on to m_workspaceCommands, so little state is
 * held here. The age question is the longest path: it checks services, identity and policy, then
 * shows a dialog whose outcome comes back through signals. The workspace buttons depend on the
 * mode string together with m_workspaceCollapsed, which the toggle flips and then has applied
 * again.
 */
#include "ui/main/tilemainwindow.h"

#include "safety/agequestionpolicy.h"
#include "safety/contentpermissionmanager.h"
#include "ui/safety/ageverificationdialog.h"
#include "core/asynclogger.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/traycontroller.h"
#include "ui/main/windowlauncher.h"
#include "ui/main/workspacecommands.h"
#include "ui/main/workspacelayoutmanager.h"
#include "ui/pages/pageswindow.h"
#include "ui_tilemainwindow.h"

#include <QApplication>
#include <QDebug>

void TileMainWindow::openUserSettings()
{
    m_launcher->open(QStringLiteral("settings"));
}

void TileMainWindow::openPagesManager()
{
    m_launcher->open(QStringLiteral("pages"));
}

void TileMainWindow::openPeersOverview()
{
    m_launcher->open(QStringLiteral("peers"));
}

void TileMainWindow::openStreamingCenter()
{
    m_launcher->open(QStringLiteral("streaming"));
}

void TileMainWindow::openCommunities()
{
    m_launcher->open(QStringLiteral("communities"));
}

void TileMainWindow::openCachedPages()
{
    m_launcher->open(QStringLiteral("cachedpages"));
}

void TileMainWindow::openVotes()
{
    m_launcher->open(QStringLiteral("votes"));
}

void TileMainWindow::openToolingCenter()
{
    m_launcher->open(QStringLiteral("thirdparty"));
}

void TileMainWindow::openSafetySettings()
{
    m_launcher->open(QStringLiteral("safety"));
}

// Opens the pages window first, so that the lookup under the same key has a window to find. The
// cast gives null when there is no window or it has another type, and the share code is then
// dropped without a message.
void TileMainWindow::openPageShareCode(const QString& shareCode)
{
    openPagesManager();
    if (auto* pages = qobject_cast<PagesWindow*>(m_launcher->window(QStringLiteral("pages")))) {
        pages->openShareCode(shareCode);
    }
}

// Does nothing when a service is missing, a dialog is already held in m_ageDialog, or nobody is
// signed in. The profile is created before the policy is consulted, so a user who is not asked
// still has one.
void TileMainWindow::showAgeVerificationDialog()
{
    GlobalIdentityManager* identities = m_services.identityManager;
    ContentPermissionManager* permissions = m_services.contentPermissionManager;
    if (!identities || !permissions || m_ageDialog) {
        return;
    }
    const GlobalIdentity identity = identities->getCurrentIdentity();
    if (identity.userId.isEmpty()) {
        return;
    }
    // Every logged-in user has a profile of their own; until an age is stated it admits
    // General content only.
    if (!permissions->userExists(identity.userId)) {
        // An empty username falls back to the user id, so the profile gets a non-empty display
        // name.
        permissions->createUserProfile(identity.userId, identity.username.isEmpty() ? identity.userId : identity.username);
    }
    const AgeQuestionPolicy policy(m_services.secureSettings, m_services.ageVerificationManager);
    if (!policy.shouldAsk(identity.userId)) {
        qInfo().noquote() << "[TileMainWindow] Age question not offered: answered or declined on this node";
        return;
    }
    qInfo().noquote() << "[TileMainWindow] Age question offered";
    auto* dialog = new AgeVerificationDialog(m_services.ageVerificationManager, identity.userId, this, m_prompts);
    // The dialog deletes itself after closing, so the code that handles its outcome runs from its
    // signals while it still exists.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &AgeVerificationDialog::verificationCompleted, this, &TileMainWindow::onAgeVerificationCompleted);
    connect(dialog, &AgeVerificationDialog::verificationSkipped, this, &TileMainWindow::onAgeVerificationSkipped);
    // Left by its user without an age: a decline, not asked again at sign-in here. A dialog the
    // application closed (shutting down) was not answered.
    connect(dialog, &QDialog::finished, this, [this, dialog, userId = identity.userId] {
        if (dialog->getResult() != AgeVerificationDialog::AgeAccepted && dialog->dismissedByUser()) {
            AgeQuestionPolicy(m_services.secureSettings, m_services.ageVerificationManager).recordDeclined(userId);
        }
    });
    m_ageDialog = dialog;
    // open() returns at once instead of waiting for an answer, so the connections above have to be
    // in place before it.
    dialog->open();
}

// The console opens only after requestAccess() returns true; a refusal ends here without opening
// anything.
void TileMainWindow::openZirovaNetAdminConsole()
{
    if (!m_adminAccess->requestAccess()) {
        return;
    }
    m_launcher->open(QStringLiteral("superadmin"));
}

void TileMainWindow::presentWindow(QWidget* window)
{
    WindowLauncher::presentWindow(window);
}

void TileMainWindow::promoteWindowToTopLevel(QWidget* window)
{
    WindowLauncher::promoteWindowToTopLevel(window);
}

// Restores a minimized window, then shows, raises and activates it. If the window is active right
// afterwards the work is done; otherwise the user is pointed to it by a task bar alert, a
// notification and a tray balloon.
void TileMainWindow::bringToFront()
{
    if (isMinimized()) {
        showNormal();
    }
    show();
    raise();
    activateWindow();
    if (isActiveWindow()) {
        AsyncLogger::postIfRunning(QStringLiteral("Main window is already in foreground"));
        return;
    }
    // The window manager may refuse focus; the urgency hint flashes the task bar entry.
    QApplication::alert(this, 0);
    AsyncLogger::postIfRunning(
        QStringLiteral("Main window bring-to-front requested - check taskbar or system tray"));
    showMainWindowNotification();
    // The balloon is asked to stay for 5000 ms and is dropped by the tray controller when its icon
    // is not visible.
    m_tray->showMessage(QStringLiteral("ZirovaNet"),
        tr("Main window is ready - double-click tray icon to show"), QSystemTrayIcon::Information, 5000);
}

void TileMainWindow::registerOpenWindows()
{
    m_launcher->registerOpenWindows();
}

void TileMainWindow::hideAllWorkspaceWindows()
{
    m_launcher->hideAll();
}

// Registers the open windows again after a layout change.
void TileMainWindow::onLayoutChanged()
{
    registerOpenWindows();
}

// While an authentication dialog is active the request is dropped, not queued: the keys are not
// kept here, so a later call has to pass them again.
void TileMainWindow::ensureWindowsExistForLayout(const QStringList& windowKeys)
{
    if (isAuthDialogActive()) {
        qDebug().noquote()
            << "[TileMainWindow] Skipping layout window restoration while auth dialog is active";
        return;
    }
    m_launcher->ensureWindowsExist(windowKeys);
}

// The comparison is exact and case-sensitive; any mode other than "advanced" hides all four
// buttons. In advanced mode the collapse button stays visible so that the others can be brought
// back. With m_workspaceCollapsed true, for example, save, load and manage are hidden and the
// button shows « with the tooltip for showing them.
void TileMainWindow::applyWorkspaceMode(const QString& mode)
{
    const bool advanced = mode == QLatin1String("advanced");
    m_ui->workspaceCollapseButton->setVisible(advanced);
    const bool showButtons = advanced && !m_workspaceCollapsed;
    m_ui->saveLayoutButton->setVisible(showButtons);
    m_ui->loadLayoutButton->setVisible(showButtons);
    m_ui->manageLayoutButton->setVisible(showButtons);
    if (advanced) {
        m_ui->workspaceCollapseButton->setText(
            m_workspaceCollapsed ? QStringLiteral("«") : QStringLiteral("»"));
        m_ui->workspaceCollapseButton->setToolTip(
            m_workspaceCollapsed ? tr("Show workspace buttons") : tr("Hide workspace buttons"));
    }
    qDebug().noquote() << "[TileMainWindow] Workspace mode applied:" << mode;
}

// The flag flips in memory in any case, but it is stored only when both the network manager and
// the secure settings exist. The advanced mode is applied directly because the collapse button is
// visible only in that mode.
void TileMainWindow::toggleWorkspaceCollapsed()
{
    m_workspaceCollapsed = !m_workspaceCollapsed;
    if (m_services.networkManager && m_services.secureSettings) {
        m_services.secureSettings->setSecureValue(
            QStringLiteral("workspace/advanced_collapsed"), m_workspaceCollapsed);
        m_services.secureSettings->sync();
    }
    applyWorkspaceMode(QStringLiteral("advanced"));
}

void TileMainWindow::saveCurrentWorkspace()
{
    m_workspaceCommands->saveCurrentWorkspace();
}

void TileMainWindow::loadWorkspace()
{
    m_workspaceCommands->loadWorkspace();
}

void TileMainWindow::manageWorkspaces()
{
    m_workspaceCommands->manageWorkspaces();
}

void TileMainWindow::onLoadDefaultLayoutFromTray()
{
    m_workspaceCommands->loadDefaultLayoutFromTray();
}

void TileMainWindow::onSaveCurrentLayoutFromTray()
{
    m_workspaceCommands->saveCurrentLayoutFromTray();
}

// Only logs the name; saving is not continued from here.
void TileMainWindow::onLayoutSaved(const QString& name)
{
    AsyncLogger::postIfRunning(QStringLiteral("Layout saved signal received: %1").arg(name));
}

void TileMainWindow::onLayoutLoaded(const QString& name)
{
    AsyncLogger::postIfRunning(QStringLiteral("Layout loaded signal received: %1").arg(name));
}
