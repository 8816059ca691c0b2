/*
 * Builds the main window's frame and reacts to it: header, notice banners, tiles, menu, tray,
 * debug console, download status bars and the notification popup. The setup functions create the
 * widgets and connect them; afterwards control arrives through button signals, the tray's
 * callbacks and the console's signals, and mostly passes on to the window's other slots or to a
 * helper object. Order matters: setupUI() creates the form the others draw on, setupSystemTray()
 * the tray that shutDown() hides, and setupDebugUI() needs the launcher in place. The console and
 * the debug button mirror each other, with the console's visibility deciding.
 */
#include "ui/main/tilemainwindow.h"

#include "ui/update/aboutdialog.h"
#include "update/build/buildidentity.h"

#include "core/asynclogger.h"
#include "core/releasekeyconfig.h"
#include "identity/globalidentitymanager.h"
#include "network/networkmanager.h"
#include "network/updateservice.h"
#include "overlay/overlaymanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/debug/debugwindow.h"
#include "ui/icons/uiicons.h"
#include "ui/main/downloadstatusbar.h"
#include "ui/main/lastwindowwatch.h"
#include "ui/main/networknotifications.h"
#include "ui/main/noticebanner.h"
#include "ui/main/signingkeybanner.h"
#include "ui/main/tiledashboard.h"
#include "ui/main/traycontroller.h"
#include "ui/main/windowlauncher.h"
#include "ui/main/workspacelayoutmanager.h"
#include "ui/overlay/thirdpartytoolwindow.h"
#include "ui_tilemainwindow.h"

#include <QApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>

QPushButton* TileMainWindow::adminButton() const
{
    return m_ui->zirovanetAdminButton;
}

// The form's widgets exist only after setupUi(), so it runs first. updateUIForCurrentUser() runs
// last because it writes to m_signedInLabel, which is created here and is not part of the form.
void TileMainWindow::setupUI()
{
    m_ui->setupUi(this);
    // Right under the header, where it is seen before the tiles.
    m_signingKeyBanner = new SigningKeyBanner(m_ui->centralwidget);
    m_signingKeyBanner->hide();
    // The three banners go in at 1, 2 and 3 in turn, so they stand below the header in the order
    // signing key, replaced key, release key. Inserting another widget among them means
    // renumbering those that follow.
    m_ui->mainLayout->insertWidget(1, m_signingKeyBanner);
    m_replacedKeyBanner = new NoticeBanner(QStringLiteral("replacedKey"), m_ui->centralwidget);
    m_ui->mainLayout->insertWidget(2, m_replacedKeyBanner);
    // Read once, as the update manager read it at its start: a key that cannot be used leaves
    // updates and tool packages untrusted until the setting is mended and the node restarts.
    m_releaseKeyBanner = new NoticeBanner(QStringLiteral("releaseKey"), m_ui->centralwidget);
    m_ui->mainLayout->insertWidget(3, m_releaseKeyBanner);
    m_releaseKeyBanner->showNotice(ReleaseKeyConfig::current().problem);
    connect(m_signingKeyBanner, &SigningKeyBanner::unlockRequested, this, &TileMainWindow::unlockSigningKey);
    m_ui->titleLabel->setText(QStringLiteral("ZirovaNet"));
    m_ui->titleLabel->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold; color: #2c3e50;"));
    // The version this executable was built as: the numbers the version manager logs and the
    // start-up banner prints.
    const BuildIdentity build = BuildIdentity::compiledIn();
    // Major 1, minor 4 and patch 2, for example, read "v1.4.2".
    m_ui->versionLabel->setText(QStringLiteral("v%1.%2.%3").arg(build.major).arg(build.minor).arg(build.patch));
    m_ui->versionLabel->setStyleSheet(QStringLiteral("color: #566573; font-size: 14px;"));

    // Fills one style template with a button's normal and hover colours. The pressed rule is added
    // only when a third colour is given; a null pointer leaves it out.
    const auto style = [](const char* normal, const char* hover, const char* pressed) {
        QString sheet = QStringLiteral(
            "QPushButton { background-color: %1; color: white; font-weight: bold; padding: 8px "
            "16px; border-radius: 6px; }QPushButton:hover { background-color: %2; }")
                            .arg(QLatin1String(normal), QLatin1String(hover));
        if (pressed) {
            sheet += QStringLiteral("QPushButton:pressed { background-color: %1; }")
                         .arg(QLatin1String(pressed));
        }
        return sheet;
    };
    m_ui->debugToggleButton->setText(tr("Debug"));
    // This button has a sheet of its own because it needs a checked colour for while the console
    // is open. The hover rule comes after the checked one, and of two equally specific rules the
    // later wins, so hovering shows the hover colour even on a checked button.
    m_ui->debugToggleButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #5d6d7e; color: white; font-weight: bold; padding: "
                       "8px 16px; border-radius: "
                       "6px; }QPushButton:checked { background-color: #c0392b; }QPushButton:hover { "
                       "background-color: #4d5d6e; }"));
    // Bound to clicked, which setChecked() does not emit: when the code sets the button to match
    // the console, toggleDebugMode() is not called again.
    connect(m_ui->debugToggleButton, &QPushButton::clicked, this, &TileMainWindow::toggleDebugMode);
    // Who is signed in, next to the button that signs them out.
    m_signedInLabel = new QLabel(m_ui->headerWidget);
    m_signedInLabel->setObjectName(QStringLiteral("signedInLabel"));
    m_signedInLabel->setStyleSheet(QStringLiteral("color: #2c3e50; font-size: 13px;"));
    // Inserting at the logout button's own index places the label directly before it, wherever the
    // form puts that button.
    m_ui->headerLayout->insertWidget(m_ui->headerLayout->indexOf(m_ui->logoutButton), m_signedInLabel);
    m_ui->logoutButton->setText(tr("Logout"));
    m_ui->logoutButton->setIcon(UiIcons::onColour(UiIcons::Logout));
    m_ui->logoutButton->setStyleSheet(style("#a04000", "#873600", "#6e2c00"));
    connect(m_ui->logoutButton, &QPushButton::clicked, this, &TileMainWindow::logoutUser);
    m_ui->saveLayoutButton->setText(tr("Save Layout"));
    m_ui->saveLayoutButton->setIcon(UiIcons::onColour(UiIcons::Save));
    m_ui->saveLayoutButton->setStyleSheet(style("#1d8348", "#196f3d", "#145a32"));
    connect(m_ui->saveLayoutButton, &QPushButton::clicked, this, &TileMainWindow::saveCurrentWorkspace);
    m_ui->loadLayoutButton->setText(tr("Load Layout"));
    m_ui->loadLayoutButton->setIcon(UiIcons::onColour(UiIcons::Open));
    m_ui->loadLayoutButton->setStyleSheet(style("#2471a3", "#1f618d", "#1a5276"));
    connect(m_ui->loadLayoutButton, &QPushButton::clicked, this, &TileMainWindow::loadWorkspace);
    m_ui->manageLayoutButton->setText(tr("Manage"));
    m_ui->manageLayoutButton->setIcon(UiIcons::onColour(UiIcons::Settings));
    m_ui->manageLayoutButton->setStyleSheet(style("#8e44ad", "#7d3c98", "#6c3483"));
    connect(m_ui->manageLayoutButton, &QPushButton::clicked, this, &TileMainWindow::manageWorkspaces);
    m_ui->workspaceCollapseButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #555; color: white; font-weight: bold; padding: 4px 6px; "
        "border-radius: 4px; }QPushButton:hover { background-color: #777; }"));
    connect(m_ui->workspaceCollapseButton, &QPushButton::clicked, this,
        &TileMainWindow::toggleWorkspaceCollapsed);
    // A starting state for the workspace controls; applyPostAuthenticationState() applies the mode
    // from the settings once a user is signed in.
    applyWorkspaceMode(QStringLiteral("auto"));
    m_ui->zirovanetAdminButton->setText(tr("Admin"));
    m_ui->zirovanetAdminButton->setIcon(UiIcons::onColour(UiIcons::Admin));
    m_ui->zirovanetAdminButton->setStyleSheet(style("#c0392b", "#a93226", "#922b21"));
    connect(
        m_ui->zirovanetAdminButton, &QPushButton::clicked, this, &TileMainWindow::openZirovaNetAdminConsole);

    setupMenuBar();
    updateUIForCurrentUser();
}

// A tile hands its key to the launcher. The lambda reads m_launcher at the moment of the click,
// not when the tiles are made. A second call would replace the dashboard object and destroy the
// earlier one.
void TileMainWindow::createTiles()
{
    m_dashboard = std::make_unique<TileDashboard>(m_ui->tilesGridLayout);
    m_dashboard->createTiles([this](const QString& key) { m_launcher->open(key); });
}

// The explicit roles let macOS move both entries into the application menu. Without them Qt would
// go by the entry's text, which is translated here.
void TileMainWindow::setupMenuBar()
{
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    QAction* about = help->addAction(tr("&About ZirovaNet"), this, &TileMainWindow::showAboutDialog);
    about->setMenuRole(QAction::AboutRole);
    QAction* aboutQt = help->addAction(tr("About &Qt"), qApp, &QApplication::aboutQt);
    aboutQt->setMenuRole(QAction::AboutQtRole);
}

// exec() returns only when the dialog is closed, so the dialog can live on the stack.
void TileMainWindow::showAboutDialog()
{
    // Built afresh each time, so it shows the version and rules of this moment.
    AboutDialog dialog(
        m_services.versionManager, m_services.governanceManager, m_services.changelogManager, this);
    dialog.exec();
}

// m_debugWindow is a guarded pointer, null before setupDebugUI() and again after the console is
// destroyed. Lines that arrive at such times are dropped, not kept for later.
void TileMainWindow::addConsoleLine(const QString& line)
{
    if (m_debugWindow) {
        m_debugWindow->addDebugMessage(line);
    }
}

// The notifications object is made even without a network manager, so its status notices are
// connected either way; starting the server and listening to the network are then left out. A
// notice stays for StatusNoticeMs, 30 seconds.
void TileMainWindow::setupNetworking()
{
    NetworkManager* network = m_services.networkManager;
    m_notifications = new NetworkNotifications(
        this, m_prompts, [this](const QString& line) { addConsoleLine(line); }, this);
    connect(m_notifications, &NetworkNotifications::statusNotice, this,
        [this](const QString& text) { statusBar()->showMessage(text, StatusNoticeMs); });
    if (!network) {
        return;
    }
    qDebug().noquote() << "[TileMainWindow] Ensuring TCP server is started for local peer discovery";
    m_services.startServer(m_options.server);
    m_notifications->connectTo(network);
}

// The tray's actions are callbacks into this window. The watch at the end takes two more: one that
// says when to hold off, and one that ends the application. m_shuttingDown belongs to the first,
// because shutDown() closes the windows itself and must not be started again by the last of them
// closing.
void TileMainWindow::setupSystemTray()
{
    m_tray = new TrayController(this);
    TrayController::Actions actions;
    actions.showMainWindow = [this] { onShowMainFromTray(); };
    actions.openToolingCenter = [this] { openToolingCenter(); };
    actions.loadDefaultLayout = [this] { onLoadDefaultLayoutFromTray(); };
    actions.saveCurrentLayout = [this] { onSaveCurrentLayoutFromTray(); };
    actions.exitApplication = [this] { onExitRequestedFromTray(); };
    m_tray->setUp(actions, m_options.systemTray);
    // Without a tray icon the windows are the only way to the node: closing the last of them
    // ends it, also when that window only hides itself. While a user signs in, the sign-in
    // dialogs lead on.
    new LastWindowWatch(
        [this] { return m_shuttingDown || (m_tray && m_tray->isVisible()) || isAuthDialogActive(); },
        [this] { shutDown(); }, this);
}

void TileMainWindow::onSystemTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    m_tray->onSystemTrayActivated(reason);
}

void TileMainWindow::onShowMainFromTray()
{
    // While the user signs in, the way back is the sign-in dialog, never the dashboard.
    if (isAuthDialogActive()) {
        // An open dialog is brought forward. If none is open, the one matching the start-up
        // decision is shown again: registration when that was decided, login in the other cases.
        if (QDialog* dialog = m_authFlow->activeDialog()) {
            WindowLauncher::presentWindow(dialog);
        } else if (m_authFlow->decision() == AuthenticationFlow::Decision::Registration) {
            showUserRegistrationDialog();
        } else {
            showUserLoginDialog();
        }
        return;
    }
    WindowLauncher::presentWindow(this);
    AsyncLogger::postIfRunning(QStringLiteral("Main window brought to front via system tray"));
}

void TileMainWindow::onExitRequestedFromTray()
{
    AsyncLogger::postIfRunning(QStringLiteral("System tray exit requested"));
    shutDown();
}

// Closes the other top-level windows first and this one last. The flag is set before the first
// close, since the last-window watch checks it and would otherwise call back in here.
void TileMainWindow::shutDown()
{
    m_shuttingDown = true;
    m_tray->hide();
    // topLevelWidgets() returns a list of its own, hidden windows included, so windows closing
    // during the loop do not disturb the iteration.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget != this) {
            widget->close();
        }
    }
    close();
    // Quitting is posted to the event loop, so the close events and the caller, often a tray or
    // window handler, finish first. The context is qApp, so the call does not depend on this
    // window.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

// Creates the console and the tool window and registers both with the launcher under their keys,
// "debug" and "thirdparty", so m_launcher must exist by now. Neither is shown here.
void TileMainWindow::setupDebugUI()
{
    m_debugWindow = new DebugWindow(m_services.networkManager);
    m_launcher->adoptWindow(QStringLiteral("debug"), m_debugWindow);
    if (AsyncLogger* logger = AsyncLogger::instance()) {
        // With a queued connection processBatch() runs later from the console's event loop, not
        // inside the logger's emit, whichever thread that happens on.
        connect(logger, &AsyncLogger::batchReady, m_debugWindow, &DebugWindow::processBatch,
            Qt::QueuedConnection);
        // The logger's file path is changed only if the console names one; an empty path leaves
        // the logger as it was.
        if (!m_debugWindow->logFilePath().isEmpty()) {
            logger->setLogFilePath(m_debugWindow->logFilePath());
        }
    }
    connect(m_debugWindow, &DebugWindow::visibilityChanged, this, [this](bool visible) {
        // The button follows the console here, also when the console is closed by its own frame.
        // Its signals are blocked meanwhile, so this update sets off nothing that listens to the
        // button.
        const QSignalBlocker blocker(m_ui->debugToggleButton);
        m_ui->debugToggleButton->setChecked(visible);
    });
    // The signal above reports later changes only, so the present state is copied once by hand.
    m_ui->debugToggleButton->setChecked(m_debugWindow->isVisible());
    qDebug().noquote()
        << "[TileMainWindow] Connecting DebugWindow::requestIdentityTest to GlobalIdentityManager";
    connect(m_debugWindow, &DebugWindow::requestIdentityTest, this, [this](const QString& userId) {
        qDebug().noquote() << "[TileMainWindow] requestIdentityTest signal received for userId:" << userId;
        // Checked at each request and not once at connection time: the console can ask while there
        // is no identity manager, and the request is then logged and dropped.
        if (!m_services.identityManager) {
            qDebug().noquote() << "[TileMainWindow] ERROR: m_identityManager is null!";
            return;
        }
        qDebug().noquote() << "[TileMainWindow] Calling requestIdentityFromNetwork(" << userId << ")";
        m_services.identityManager->requestIdentityFromNetwork(userId, QString());
    });
    qDebug().noquote() << "[TileMainWindow] Debug window identity test signal connected successfully";
    // The tool window exists from start-up, so the overlay's activity reaches the console before
    // the user first opens it; opening it later shows this window.
    NetworkManager* network = m_services.networkManager;
    // The overlay is optional. Without a network manager, or when the cast fails, both overlay and
    // tool manager are passed as null and the tool window is still created.
    auto* overlay = network ? qobject_cast<OverlayManager*>(network->overlayManager()) : nullptr;
    auto* tools = new ThirdPartyToolWindow(network, overlay, overlay ? overlay->toolManager() : nullptr, this);
    // Closing the window then merely hides it, so it goes on passing its log lines to the console.
    tools->setAttribute(Qt::WA_DeleteOnClose, false);
    m_launcher->adoptWindow(QStringLiteral("thirdparty"), tools);
    connect(tools, &ThirdPartyToolWindow::logMessageRequested, this, &TileMainWindow::addConsoleLine);
    // A tool window made later (this one was closed for good) sends its lines there too.
    connect(m_launcher, &WindowLauncher::windowCreated, this, [this](const QString& key) {
        // The launcher announces windows of other kinds too; the cast picks out the tool windows,
        // and for the rest it gives null and nothing is connected.
        if (auto* tools = qobject_cast<ThirdPartyToolWindow*>(m_launcher->window(key))) {
            connect(tools, &ThirdPartyToolWindow::logMessageRequested, this, &TileMainWindow::addConsoleLine);
        }
    });
    qDebug().noquote() << "[TileMainWindow] setupDebugUI called";
}

// Goes by whether the console is visible, not by the button's checked state, so the next click
// does the right thing even if the console was opened or closed some other way. Without a console
// nothing happens.
void TileMainWindow::toggleDebugMode()
{
    if (!m_debugWindow) {
        return;
    }
    if (m_debugWindow->isVisible()) {
        m_debugWindow->hide();
        m_ui->debugToggleButton->setChecked(false);
    } else {
        WindowLauncher::presentWindow(m_debugWindow);
        m_ui->debugToggleButton->setChecked(true);
    }
    // Taken after the switch, so the captured layout holds the console's new state.
    m_services.layoutManager->captureCurrentLayout();
}

// Takes the way through the logger, whose batches setupDebugUI() connects to the console;
// addConsoleLine() writes to the console directly.
void TileMainWindow::logDebugMessage(const QString& message)
{
    AsyncLogger::postIfRunning(message);
}

void TileMainWindow::setupDownloadStatusBar()
{
    m_downloadStatusWidget = new DownloadStatusBar(this);
    // Permanent widgets are not covered by temporary messages, so progress stays readable while a
    // notice from setupNetworking() is showing.
    statusBar()->addPermanentWidget(m_downloadStatusWidget, 0);
    m_downloadStatusWidget->hide();
    // The update manager's progress is followed once the network manager has started.
    // Attachments of pages come and go beside the update, each in a section of its own.
    m_attachmentStatusWidget = new DownloadStatusBar(this);
    // Both bars are of the same class; the object name tells this one apart when widgets are
    // looked up or styled.
    m_attachmentStatusWidget->setObjectName(QStringLiteral("attachmentDownloadStatus"));
    statusBar()->addPermanentWidget(m_attachmentStatusWidget, 0);
    m_attachmentStatusWidget->followAttachmentTransfers(m_services.attachmentTransferManager);
    AsyncLogger::postIfRunning(QStringLiteral("Download status bar initialized"));
}

// This function and the two after it drive the update's bar only; the attachment bar follows its
// transfer manager by itself. All three need setupDownloadStatusBar() to have run.
void TileMainWindow::updateDownloadProgress(
    const QString& fileName, qint64 receivedBytes, qint64 totalBytes, int completedFiles, int totalFiles)
{
    m_downloadStatusWidget->updateDownloadProgress(
        fileName, receivedBytes, totalBytes, completedFiles, totalFiles);
}

void TileMainWindow::showDownloadStatus(const QString& text)
{
    m_downloadStatusWidget->showDownloadStatus(text);
}

void TileMainWindow::hideDownloadStatus()
{
    m_downloadStatusWidget->hideDownloadStatus();
}

namespace {

// Brings the main window up when the popup is clicked.
class NotificationEventFilter : public QObject
{
public:
    explicit NotificationEventFilter(QWidget* mainWindow, QObject* parent)
        : QObject(parent)
        , m_mainWindow(mainWindow)
    { }

    // Acts on a mouse press and lets other events through. The press is consumed by returning
    // true, so the label does not handle it as well.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::MouseButtonPress) {
            return QObject::eventFilter(watched, event);
        }
        if (m_mainWindow) {
            WindowLauncher::presentWindow(m_mainWindow);
        }
        if (auto* label = qobject_cast<QWidget*>(watched)) {
            // The popup is set to delete itself on close. Qt defers that deletion to the event
            // loop, so this filter, a child of the popup, is not destroyed in the middle of its
            // own call.
            label->close();
        }
        return true;
    }

private:
    // Becomes null when the main window is destroyed: the popup has no parent and can outlast it,
    // and a click then just closes the popup.
    QPointer<QWidget> m_mainWindow;
};

} // namespace

// Shows a small window that belongs to no parent and frees itself on closing, by a click or after
// five seconds. It appears without taking the keyboard focus from what the user is doing.
void TileMainWindow::showMainWindowNotification()
{
    auto* popup = new QLabel(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setAttribute(Qt::WA_ShowWithoutActivating);
    popup->setText(tr("ZirovaNet Main Window\nClick here or check the taskbar"));
    popup->setAlignment(Qt::AlignCenter);
    popup->setStyleSheet(
        QStringLiteral("QLabel {    background-color: rgba(50, 50, 50, 220);    border: 2px solid #3498db;   "
                       " border-radius: 8px;    "
                       "padding: 15px;    color: white;    font-size: 14px;    font-weight: bold;}"));
    const QRect screen
        = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
    // Places the popup near the lower right corner. On a 1920 by 1080 screen it starts at 1650,
    // 930 and, being 250 by 100, leaves 20 pixels to the right and 50 below.
    popup->setGeometry(screen.width() - 270, screen.height() - 150, 250, 100);
    // The popup is the filter's parent, so the two are destroyed together.
    popup->installEventFilter(new NotificationEventFilter(this, popup));
    // The popup is the timer's context: if a click has already closed and deleted it, the timeout
    // does nothing.
    QTimer::singleShot(5000, Qt::CoarseTimer, popup, &QWidget::close);
    popup->show();
    AsyncLogger::postIfRunning(QStringLiteral("Notification popup displayed to help user find main window"));
}
