#pragma once

#include "ui/debug/debugwindow.h"
#include "ui/main/adminconsoleaccess.h"
#include "ui/main/authenticationflow.h"
#include "ui/main/mainservices.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

class AccountDialogs;
class AccountPrompts;
class AdminConsoleAccess;

class DownloadStatusBar;
class GlobalIdentity;
class NetworkNotifications;
class NoticeBanner;
class QLabel;
class QPushButton;
class SigningKeyBanner;
class TileDashboard;
class TrayController;
class WindowLauncher;
class WorkspaceCommands;

namespace Ui {
class TileMainWindow;
}

// The application's main window and its composition root. The constructor creates the
// long-lived services in a fixed order (MainServices), builds the window's header, the tray and
// the download status bar, and starts the start-up authentication flow. What needs the network
// manager started (its settings key is settled on a worker thread) follows on its started():
// the tiles, the debug console, the peer server; the services that need an open ledger follow
// on the command queue's report and that start, whichever comes last. The
// destructor takes it all apart in reverse: windows, then services, then the network manager.
//
// A facade: each concern is a class of its own (MainServices, TileDashboard, WindowLauncher,
// AuthenticationFlow, NetworkNotifications, TrayController, DownloadStatusBar,
// WorkspaceCommands, WorkspaceLayoutManager); the methods are split over sources by concern:
//   tilemainwindow.cpp            composition, ledger-ready step, identity, close and teardown
//   tilemainwindow_ui.cpp         the dashboard, header, menu, tray, debug console, status bar
//   tilemainwindow_windows.cpp    opening windows, the workspace window set, administration
//   tilemainwindow_auth.cpp       start-up decision, registration, login, logout
class TileMainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // How this window runs; the application uses the defaults.
    struct Options
    {
        MainServices::ServerOptions server;
        // The account dialogs (the application's own when null); not owned.
        AccountDialogs* accountDialogs = nullptr;
        // Where message boxes go (the standard boxes when null); not owned.
        AccountPrompts* prompts = nullptr;
        int startupDecisionDelayMs = AuthenticationFlow::DefaultDecisionDelayMs;
        bool systemTray = true;
        // The decision waits for the start-up shell's readyForAuthentication as well.
        bool waitForStartupShell = false;
        // Asks for the administrator's key password (the application's dialog when empty).
        std::function<AdminConsoleAccess::Unlock(QWidget*, bool founder, const QString& username)>
            adminUnlockPrompt;
        // See MainServices::identityManagerFactory.
        std::function<GlobalIdentityManager*(QObject* owner)> identityManagerFactory;
    };

    explicit TileMainWindow(QWidget* parent = nullptr);
    explicit TileMainWindow(const Options& options, QWidget* parent = nullptr);
    ~TileMainWindow() override;

    const MainServices& services() const { return m_services; }
    NetworkManager* networkManager() const { return m_services.networkManager; }
    GlobalIdentityManager* identityManager() const { return m_services.identityManager; }
    WorkspaceLayoutManager* layoutManager() const { return m_services.layoutManager; }
    WindowLauncher* launcher() const { return m_launcher; }
    AuthenticationFlow* authenticationFlow() const { return m_authFlow; }
    TileDashboard* dashboard() const { return m_dashboard.get(); }
    TrayController* tray() const { return m_tray; }
    DownloadStatusBar* downloadStatusBar() const { return m_downloadStatusWidget; }
    DownloadStatusBar* attachmentDownloadStatusBar() const { return m_attachmentStatusWidget; }
    DebugWindow* debugWindow() const { return m_debugWindow; }
    // Shown while this node is a validator whose signing key is locked.
    SigningKeyBanner* signingKeyBanner() const { return m_signingKeyBanner; }
    // Shown while the signed-in account's key was replaced on another computer.
    NoticeBanner* replacedKeyBanner() const { return m_replacedKeyBanner; }
    // Shown while the release key setting holds no key this node can use.
    NoticeBanner* releaseKeyBanner() const { return m_releaseKeyBanner; }
    QPushButton* adminButton() const;
    // The header's "Signed in as ..." line.
    QLabel* signedInLabel() const { return m_signedInLabel; }
    bool isAuthDialogActive() const;
    bool isAdminSessionUnlocked() const;
    bool isWorkspaceCollapsed() const { return m_workspaceCollapsed; }

    // Ends the application as the tray's exit entry does: closes every window (this one last,
    // which saves its geometry and session layout) and then ends the event loop, after which
    // the owner destroys the window and with it the services.
    void shutDown();

    // ---- windows (tilemainwindow_windows.cpp) ----
    void presentWindow(QWidget* window);
    void promoteWindowToTopLevel(QWidget* window);
    void bringToFront();
    void registerOpenWindows();
    void hideAllWorkspaceWindows();

    // ---- authentication (tilemainwindow_auth.cpp) ----
    void applyPostAuthenticationState();
    void updateUIForCurrentUser();

    // ---- chrome (tilemainwindow_ui.cpp) ----
    void updateDownloadProgress(
        const QString& fileName, qint64 receivedBytes, qint64 totalBytes, int completedFiles, int totalFiles);
    void showDownloadStatus(const QString& text);
    void hideDownloadStatus();
    void showMainWindowNotification();

public Q_SLOTS:
    void openUserSettings();
    void openPagesManager();
    void openPeersOverview();
    void openStreamingCenter();
    void openCommunities();
    void openCachedPages();
    void openVotes();
    void openToolingCenter();
    void openSafetySettings();
    void openZirovaNetAdminConsole();
    // Asks for the password that opens the signed-in validator's signing key and opens it.
    void unlockSigningKey();
    void openPageShareCode(const QString& shareCode);
    void showAgeVerificationDialog();

    void showUserRegistrationDialog();
    void showUserLoginDialog();
    void logoutUser();
    void onAgeVerificationCompleted(int age, int method);
    void onAgeVerificationSkipped();

    void saveCurrentWorkspace();
    void loadWorkspace();
    void manageWorkspaces();
    void onLoadDefaultLayoutFromTray();
    void onSaveCurrentLayoutFromTray();
    void onLayoutSaved(const QString& name);
    void onLayoutLoaded(const QString& name);
    void onLayoutChanged();
    void ensureWindowsExistForLayout(const QStringList& windowKeys);
    void applyWorkspaceMode(const QString& mode);
    void toggleWorkspaceCollapsed();

    void onShowMainFromTray();
    void onSystemTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void onExitRequestedFromTray();
    void toggleDebugMode();
    void logDebugMessage(const QString& message);
    void showAboutDialog();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void construct();
    // The network manager has started: what needed it (the tiles, the debug console and tool
    // window, the update progress) is built, and a ledger that reported meanwhile goes on to
    // its ledger-ready step.
    void onNetworkStarted();
    void onLedgerInitialized(bool success);
    void deferredLoad();
    void onIdentityChanged(const GlobalIdentity& identity);
    void onSignedInUserChanged(const QString& userId, const QString& previousUserId);
    // After every sign-in: a validator whose key did not open is asked for it at once.
    void onAuthenticated();
    void updateSigningKeyBanner();
    void onPendingVoteCountChanged(int count);
    void onCacheConsentRequested(const QString& pageId, const QString& ownerId, const QString& pageTitle);
    void onFavoritesExceedCacheLimit(qint64 favoriteBytes, qint64 limitBytes);
    void onOwnCommunityVersionReplaced(
        const QString& communityId, const QString& pageId, const QString& pageName, const QString& newEditorUserId);
    void saveSessionLayoutIfAutomatic();
    QString workspaceMode() const;

    // How long a notice stays in the status bar.
    static constexpr int StatusNoticeMs = 30000;

    // tilemainwindow_ui.cpp
    void setupUI();
    void createTiles();
    void setupMenuBar();
    void setupNetworking();
    void setupSystemTray();
    void setupDebugUI();
    void setupDownloadStatusBar();
    void addConsoleLine(const QString& line);

    Ui::TileMainWindow* m_ui = nullptr;
    Options m_options;
    MainServices m_services;
    std::unique_ptr<AccountDialogs> m_ownAccountDialogs;
    AccountPrompts* m_prompts = nullptr;
    std::unique_ptr<TileDashboard> m_dashboard;
    WindowLauncher* m_launcher = nullptr;
    AuthenticationFlow* m_authFlow = nullptr;
    QPointer<QDialog> m_ageDialog;
    NetworkNotifications* m_notifications = nullptr;
    TrayController* m_tray = nullptr;
    bool m_shuttingDown = false;
    WorkspaceCommands* m_workspaceCommands = nullptr;
    DownloadStatusBar* m_downloadStatusWidget = nullptr;
    DownloadStatusBar* m_attachmentStatusWidget = nullptr;
    SigningKeyBanner* m_signingKeyBanner = nullptr;
    NoticeBanner* m_replacedKeyBanner = nullptr;
    NoticeBanner* m_releaseKeyBanner = nullptr;
    QLabel* m_signedInLabel = nullptr;
    QPointer<DebugWindow> m_debugWindow;
    std::unique_ptr<AdminConsoleAccess> m_adminAccess;
    bool m_workspaceCollapsed = false;
    int m_lastPendingVoteCount = 0;
    bool m_networkStarted = false;
    // The ledger's report while the network manager had not started yet.
    std::optional<bool> m_ledgerResult;
};
