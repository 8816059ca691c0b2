/*
 * Builds the main window and its services in stages, then reacts to their signals. construct()
 * makes the first services and the helpers, onNetworkStarted() adds the tiles, and
 * onLedgerInitialized() creates the services that need the ledger and passes its result to the
 * sign-in flow. A ledger result that comes before the network's start waits in m_ledgerResult. The
 * stages share m_services, whose pointers may still be null, so many handlers check them first.
 * Closing the window saves geometry and session layout; the destructor takes things down in a
 * fixed order.
 */
#include "ui/main/tilemainwindow.h"

#include "community/communitypagesync.h"
#include "community/governancemanager.h"
#include "content/contentcachemanager.h"
#include "content/contentmanager.h"
#include "content/followmanager.h"
#include "core/firstadminconfig.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/signedinuser.h"
#include "identity/signingkeystatus.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"
#include "network/updateservice.h"
#include "ui/accounts/accountprompts.h"
#include "ui/debug/debugwindow.h"
#include "ui/main/accountdialogs.h"
#include "ui/main/downloadstatusbar.h"
#include "ui/main/mainwindowpointer.h"
#include "ui/main/networknotifications.h"
#include "ui/main/noticebanner.h"
#include "ui/main/signingkeybanner.h"
#include "ui/main/tiledashboard.h"
#include "ui/main/traycontroller.h"
#include "ui/main/windowlauncher.h"
#include "ui/main/workspacecommands.h"
#include "ui/main/workspacelayoutmanager.h"
#include "ui_tilemainwindow.h"

#include <QCloseEvent>
#include <QDebug>
#include <QSettings>
#include <QTimer>

#include <cstdio>

TileMainWindow* g_mainWindow = nullptr;

TileMainWindow::TileMainWindow(QWidget* parent)
    : TileMainWindow(Options(), parent)
{ }

TileMainWindow::TileMainWindow(const Options& options, QWidget* parent)
    : QMainWindow(parent)
    , m_ui(new Ui::TileMainWindow)
    , m_options(options)
{
    construct();
}

void TileMainWindow::construct()
{
    std::fputs("===== TileMainWindow constructor ENTRY =====\n", stdout);
    // Flushed at once, so the line is out even if the process dies in the next step.
    std::fflush(stdout);
    qDebug().noquote() << "[TileMainWindow] Constructor started";
    setWindowTitle(tr("ZirovaNet - Decentralized Social Network"));
    setMinimumSize(550, 550);
    // Chosen before the helpers below are built, because several of them are handed this pointer.
    m_prompts = m_options.prompts ? m_options.prompts : &AccountPrompts::standard();

    m_services.identityManagerFactory = m_options.identityManagerFactory;
    std::fputs("===== About to create NetworkManager =====\n", stdout);
    std::fflush(stdout);
    // Has to come before the rest of the constructor: the layout manager used further down is
    // dereferenced without a check.
    m_services.createFirstGroup(this, [this](BlockchainAsyncCommandHandler* queue) {
        // Queued: the ledger-ready step runs from the event loop, never inside this constructor.
        connect(queue, &BlockchainAsyncCommandHandler::initializationComplete, this,
            &TileMainWindow::onLedgerInitialized, Qt::QueuedConnection);
    });

    // Dialogs from the options are only borrowed. The fallback set is owned here and must outlive
    // m_authFlow, which holds the pointer; the destructor body deletes the flow before the members
    // go.
    AccountDialogs* dialogs = m_options.accountDialogs;
    if (!dialogs) {
        m_ownAccountDialogs = std::make_unique<StandardAccountDialogs>();
        dialogs = m_ownAccountDialogs.get();
    }
    m_launcher = new WindowLauncher(m_services, this, m_prompts, this);
    AuthenticationFlow::Host host;
    host.hideWindows = [this] {
        hideAllWorkspaceWindows();
        hide();
    };
    host.updateUIForCurrentUser = [this] { updateUIForCurrentUser(); };
    host.applyPostAuthenticationState = [this] { applyPostAuthenticationState(); };
    // These callbacks read the members when they are called, not now. That is why this one can be
    // set before the tray is created: until then it answers false.
    host.hasTrayIcon = [this] { return m_tray && m_tray->isVisible(); };
    m_authFlow = new AuthenticationFlow(dialogs, m_prompts, this, std::move(host), this);
    // Queued, so the unlock and age dialogs open from the event loop and not inside the flow's own
    // signal.
    connect(m_authFlow, &AuthenticationFlow::authenticated, this, &TileMainWindow::onAuthenticated,
        Qt::QueuedConnection);
    m_workspaceCommands = new WorkspaceCommands(this, m_prompts, this);
    AdminConsoleAccess::Account account;
    // The identity manager is looked up on each call because it may not exist yet. The callbacks
    // after this one use the pointer unchecked, so exists has to be asked before them.
    account.exists = [this] { return m_services.identityManager != nullptr; };
    account.hasValidIdentity = [this] { return m_services.identityManager->hasValidIdentity(); };
    account.currentIdentity = [this] { return m_services.identityManager->getCurrentIdentity(); };
    account.verifyAdminPrivileges
        = [this](const QString& userId) { return m_services.identityManager->verifyAdminPrivileges(userId); };
    account.hasAdminPrivateKey = [this] { return m_services.identityManager->hasAdminPrivateKey(); };
    account.loadAdminPrivateKey = [this](const QString& password) {
        return m_services.identityManager->loadAdminPrivateKey(password);
    };
    m_adminAccess = std::make_unique<AdminConsoleAccess>(
        std::move(account), m_prompts, this, m_options.adminUnlockPrompt);

    WorkspaceLayoutManager* layouts = m_services.layoutManager;
    layouts->registerMainWindow(this);
    layouts->enableAutoSave(true, WorkspaceLayoutManager::DEFAULT_AUTO_SAVE_INTERVAL);
    connect(layouts, &WorkspaceLayoutManager::layoutChanged, this, &TileMainWindow::onLayoutChanged);
    connect(layouts, &WorkspaceLayoutManager::layoutSaved, this, &TileMainWindow::onLayoutSaved);
    connect(layouts, &WorkspaceLayoutManager::layoutLoaded, this, &TileMainWindow::onLayoutLoaded);
    connect(layouts, &WorkspaceLayoutManager::windowsNeededForRestore, this,
        &TileMainWindow::ensureWindowsExistForLayout);

    setupUI();
    setupNetworking();
    setupSystemTray();
    setupDownloadStatusBar();

    m_authFlow->start(m_options.startupDecisionDelayMs, m_options.waitForStartupShell);
    m_services.createStreamPreloader(this);
    // The rest waits for the network manager's start (its settings key is settled on a worker
    // thread), inside the start-up decision's delay; the decision waits for it in turn.
    NetworkManager* network = m_services.networkManager;
    // A manager that has already started would not signal it again, and a missing one never would,
    // so in both cases the step is put into the event loop from here.
    if (network && !network->isStarted()) {
        connect(network, &NetworkManager::started, this, &TileMainWindow::onNetworkStarted);
    } else {
        QTimer::singleShot(0, this, &TileMainWindow::onNetworkStarted);
    }
    qDebug().noquote() << "[TileMainWindow] Constructor completed";
}

void TileMainWindow::onNetworkStarted()
{
    // Keeps a repeated call from building the tiles and the debug window a second time.
    if (m_networkStarted) {
        return;
    }
    // Set before the work below, because onLedgerInitialized() puts its result aside for as long
    // as this is false.
    m_networkStarted = true;
    // Nobody sees the tiles before the start-up decision shows this window.
    createTiles();
    setupDebugUI();
    if (m_services.networkManager) {
        m_downloadStatusWidget->connectTo(m_services.networkManager->getUpdateManager());
    }
    // An empty optional means that the ledger has not reported yet. A stored false is a report
    // too, so a failure is replayed just like a success.
    if (m_ledgerResult) {
        // From the event loop, as the ledger's report itself comes: the start may have been
        // asked for in the middle of something else (a window opened early).
        const bool success = *m_ledgerResult;
        QTimer::singleShot(0, this, [this, success] { onLedgerInitialized(success); });
    }
}

TileMainWindow::~TileMainWindow()
{
    qDebug().noquote() << "[TileMainWindow] Destructor called";
    // Compared first, so that destroying this window does not clear a pointer to a different one.
    if (g_mainWindow == this) {
        g_mainWindow = nullptr;
    }
    // Windows first, then every service that points at the network manager, then the network
    // manager itself: nothing may outlive what it points to.
    if (m_launcher) {
        m_launcher->deleteWindows();
    }
    delete m_debugWindow.data();
    // Goes before the services because it was given the identity manager and the ledger store. The
    // null pointer then makes isAuthDialogActive() and the other checks treat the flow as absent
    // during the rest of the tear-down.
    delete m_authFlow;
    m_authFlow = nullptr;
    if (m_services.networkManager) {
        // From here on, nothing the manager emits while it shuts down can reach a window that is
        // partly destroyed.
        m_services.networkManager->disconnect(this);
        disconnect(m_services.networkManager, nullptr, this, nullptr);
    }
    m_services.tearDown();
    delete m_ui;
    m_ui = nullptr;
    qDebug().noquote() << "[TileMainWindow] Destructor completed";
}

bool TileMainWindow::isAdminSessionUnlocked() const
{
    // False while the helper does not exist yet, so this can be asked at an early stage of
    // construction.
    return m_adminAccess && m_adminAccess->isSessionUnlocked();
}

bool TileMainWindow::isAuthDialogActive() const
{
    return m_authFlow && m_authFlow->isAuthDialogActive();
}

// Ends in one of three ways: too early, the result is only stored; on failure, the flow alone is
// told; on success, the second group of services is created and connected before the flow hears of
// it.
void TileMainWindow::onLedgerInitialized(bool success)
{
    if (!m_networkStarted) {
        // The second group reads the encrypted settings (the remembered sign-in among them).
        m_ledgerResult = success;
        return;
    }
    m_ledgerResult.reset();
    if (!success) {
        qWarning().noquote() << "[TileMainWindow] Blockchain storage initialization failed";
        // The flow is told of a failure too, with no identity manager, so that its start-up
        // decision does not go on waiting for the ledger. The second group is not created on this
        // path.
        m_authFlow->onLedgerReady(false, nullptr, m_services.ledgerStore);
        return;
    }
    qDebug().noquote() << "[TileMainWindow] BlockchainStorage initialized; continuing initialization";
    m_services.createLedgerGroup(this);
    GlobalIdentityManager* identities = m_services.identityManager;
    connect(identities, &GlobalIdentityManager::identityChanged, this, &TileMainWindow::onIdentityChanged);
    connect(m_services.governanceManager, &GovernanceManager::pendingVoteCountChanged, this,
        &TileMainWindow::onPendingVoteCountChanged);
    connect(m_services.signedInUser, &SignedInUser::changed, this, &TileMainWindow::onSignedInUserChanged);
    connect(m_services.signingKeyStatus, &SigningKeyStatus::changed, this,
        &TileMainWindow::updateSigningKeyBanner);
    // Connected straight to the bar: an empty notice hides it, so no handler is needed in this
    // class.
    connect(m_services.signingKeyStatus, &SigningKeyStatus::replacedKeyNoticeChanged, m_replacedKeyBanner,
        &NoticeBanner::showNotice);
    // The remembered user was signed in while the manager started, before these connections:
    // following starts with them.
    m_services.followSignedInUser();
    // Both are refreshed by hand because changes made before the connections above did not reach
    // this window.
    updateUIForCurrentUser();
    updateSigningKeyBanner();
    // Runs after this function has returned. The cache signals connected just below are therefore
    // in place before deferredLoad() initializes the cache manager.
    QTimer::singleShot(0, this, &TileMainWindow::deferredLoad);
    // Queued because the handler opens a question box, which should not hold up the cache manager
    // in the middle of its signal.
    connect(m_services.contentCacheManager, &ContentCacheManager::askUserPermission, this,
        &TileMainWindow::onCacheConsentRequested, Qt::QueuedConnection);
    connect(m_services.contentCacheManager, &ContentCacheManager::favoritesExceedLimit, this,
        &TileMainWindow::onFavoritesExceedCacheLimit, Qt::QueuedConnection);
    // May be absent, unlike the services connected above.
    if (m_services.communityPageSync) {
        connect(m_services.communityPageSync, &CommunityPageSync::ownVersionReplaced, this,
            &TileMainWindow::onOwnCommunityVersionReplaced);
    }
    // Comes last, so that whatever the flow does with the identities finds the services created
    // and their signals connected.
    m_authFlow->onLedgerReady(true, identities, m_services.ledgerStore);
}

void TileMainWindow::deferredLoad()
{
    if (m_services.followManager) {
        // Follows are loaded first because the cache manager is initialized with the follow
        // manager right after.
        m_services.followManager->loadFromBlockchain();
        qDebug().noquote() << "[TileMainWindow] Deferred loading: follows loaded";
    }
    if (m_services.contentCacheManager) {
        m_services.contentCacheManager->initialize(
            m_services.ledgerStore, m_services.networkManager, m_services.followManager);
        if (m_services.attachmentTransferManager) {
            m_services.contentCacheManager->setAttachmentTransferManager(
                m_services.attachmentTransferManager);
        }
    }
}

void TileMainWindow::onIdentityChanged(const GlobalIdentity& identity)
{
    qDebug().noquote() << "[TileMainWindow] Identity changed, updating network username to:"
                       << identity.username;
    if (m_services.networkManager) {
        m_services.networkManager->setUsername(identity.username);
        m_services.networkManager->setDisplayName(identity.displayName);
    }
    // Who is signed in is followed by SignedInUser; a changed profile or key of the same user
    // is announced again here.
    if (!identity.userId.isEmpty() && identity.userId == (m_services.signedInUser ? m_services.signedInUser->userId() : QString())) {
        m_services.announceCurrentAccount();
    }
    updateUIForCurrentUser();
}

void TileMainWindow::onSignedInUserChanged(const QString& userId, const QString& previousUserId)
{
    // From no user to "a" there is nothing to clear and only the display is refreshed. From "a" to
    // "b", or from "a" to no user, the clean-up runs.
    if (!previousUserId.isEmpty()) {
        // The windows of the user who left hold that user's pages, communities, votes and
        // settings; the next user opens fresh ones. The sign-in dialogs still hold what that
        // user typed.
        if (m_launcher) {
            m_launcher->closeUserWindows();
        }
        if (m_authFlow) {
            m_authFlow->discardDialogs();
        }
        // The age question was put to the user who left: unanswered, it goes with them, and
        // the next user is asked their own.
        if (m_ageDialog) {
            m_ageDialog->close();
            m_ageDialog = nullptr;
        }
    }
    Q_UNUSED(userId)
    updateUIForCurrentUser();
}

void TileMainWindow::onAuthenticated()
{
    // The key comes first, and the age question follows whether or not it was unlocked.
    if (m_services.signingKeyStatus && m_services.signingKeyStatus->needsUnlock()) {
        unlockSigningKey();
    }
    showAgeVerificationDialog();
}

void TileMainWindow::updateSigningKeyBanner()
{
    if (!m_signingKeyBanner) {
        return;
    }
    // The identity manager is part of the condition because the sentence needs the user's name
    // from it.
    const bool locked = m_services.signingKeyStatus && m_services.signingKeyStatus->needsUnlock()
        && m_services.identityManager;
    if (locked) {
        // The text is set before the bar appears, so it does not show an earlier user's name.
        const GlobalIdentity identity = m_services.identityManager->getCurrentIdentity();
        m_signingKeyBanner->setAccount(
            identity.username, identity.userId == FirstAdminConfig::founderUserId());
    }
    m_signingKeyBanner->setVisible(locked);
}

void TileMainWindow::unlockSigningKey()
{
    if (m_adminAccess) {
        m_adminAccess->unlockSigningKey();
    }
    // The key's arrival reaches the banner through the status; asking again covers a status
    // that changed while the dialog was up.
    if (m_services.signingKeyStatus) {
        m_services.signingKeyStatus->recheck();
    }
    // Refreshed directly as well, so the bar is right even if the recheck reports no change.
    updateSigningKeyBanner();
}

// Only a rise is announced in the tray: from 1 to 3 shows a message, from 3 to 2 only relabels the
// tile.
void TileMainWindow::onPendingVoteCountChanged(int count)
{
    m_dashboard->showPendingVotes(count);
    if (count <= 0) {
        // Remembering the zero makes the next proposal count as a rise again.
        m_lastPendingVoteCount = count;
        return;
    }
    if (count > m_lastPendingVoteCount && m_tray) {
        m_tray->showMessage(tr("Voting Available"),
            count == 1 ? tr("A rules proposal is ready for your vote.")
                       : tr("%1 rules proposals are ready for your vote.").arg(count),
            QSystemTrayIcon::Information, 5000);
    }
    m_lastPendingVoteCount = count;
}

void TileMainWindow::onCacheConsentRequested(
    const QString& pageId, const QString& ownerId, const QString& pageTitle)
{
    const bool accepted = m_prompts->question(this, tr("Cache Page?"),
        tr("A page \"%1\" was received from the network.\nWould you like to cache it locally for re-hosting?")
            .arg(pageTitle));
    // Checked after the question, since the event loop may have run while the box was open and the
    // service may be gone by the time of the answer.
    if (!m_services.contentCacheManager) {
        return;
    }
    if (accepted) {
        m_services.contentCacheManager->acceptPendingCache(pageId, ownerId);
    } else {
        // A refusal is passed on too, so the pending page gets an answer either way.
        m_services.contentCacheManager->refusePendingCache(pageId, ownerId);
    }
}

void TileMainWindow::onFavoritesExceedCacheLimit(qint64 favoriteBytes, qint64 limitBytes)
{
    // Counts 1024 * 1024 bytes as one MB and keeps one decimal: 1572864 bytes read "1.5".
    const auto megabytes = [](qint64 bytes) { return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1); };
    m_prompts->information(this, tr("Favourite Pages Exceed the Cache Limit"),
        tr("Your favourite pages and their files take %1 MB, more than the cache limit of %2 MB. They are "
           "all kept for re-hosting. Raise the cache limit in Settings, or unfavourite pages you no longer "
           "need to keep.")
            .arg(megabytes(favoriteBytes), megabytes(limitBytes)));
}

void TileMainWindow::onOwnCommunityVersionReplaced(
    const QString&, const QString&, const QString& pageName, const QString& newEditorUserId)
{
    // Told without a box in the way: the page's editor, when open, asks whether to reload.
    const std::optional<GlobalIdentity> editor = m_services.identityManager
        ? m_services.identityManager->resolveUserIdentity(newEditorUserId)
        : std::nullopt;
    // Falls back to the bare user ID when the editor cannot be resolved or has no username.
    const QString who = editor && !editor->username.isEmpty() ? editor->username : newEditorUserId;
    const QString text = tr("Your version of the community page '%1' was replaced by a newer version by %2. "
                            "Yours is kept: open the page and click History to read it and copy what you need.")
                             .arg(pageName, who);
    // Without a timeout, the sentence stays until another message replaces or clears it. The tray
    // copy asks for ten seconds.
    statusBar()->showMessage(text);
    if (m_tray && m_tray->isVisible()) {
        m_tray->showMessage(tr("Community Page Replaced"), text, QSystemTrayIcon::Information, 10000);
    }
}

// Answers "auto" both when the settings cannot be read yet and when no mode was stored.
QString TileMainWindow::workspaceMode() const
{
    if (!m_services.networkManager || !m_services.secureSettings) {
        return QStringLiteral("auto");
    }
    return m_services.secureSettings->getSecureValue(QStringLiteral("workspace/mode"), QStringLiteral("auto"))
        .toString();
}

void TileMainWindow::saveSessionLayoutIfAutomatic()
{
    // The settings are tested separately because workspaceMode() answers "auto" without them,
    // which would otherwise let the save go ahead.
    if (!m_services.layoutManager || !m_services.secureSettings || workspaceMode() != QLatin1String("auto")) {
        return;
    }
    // Dialog-like windows are recorded hidden, so they do not reopen by themselves.
    for (const char* key : { "settings", "safety", "superadmin" }) {
        // A window that was not opened yields null and is passed over.
        if (QWidget* window = m_launcher->window(QLatin1String(key))) {
            window->hide();
        }
    }
    // Hiding, registering and saving must stay in this order: the layout is taken from the
    // registered windows as they are at that moment.
    registerOpenWindows();
    m_services.layoutManager->saveCurrentLayout(
        QLatin1String(WorkspaceLayoutManager::SessionLayoutName), QStringLiteral("Auto-saved session"));
}

// Both saves come before the base class handles the event, while the window and its companions are
// still in place. The geometry is stored on every close, whatever the workspace mode; the layout
// only in automatic mode.
void TileMainWindow::closeEvent(QCloseEvent* event)
{
    QSettings().setValue(QStringLiteral("mainWindow/geometry"), saveGeometry());
    saveSessionLayoutIfAutomatic();
    QMainWindow::closeEvent(event);
}
