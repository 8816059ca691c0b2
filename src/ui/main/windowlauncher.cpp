/*
 * Creates, tracks, shows and deletes the workspace windows, each addressed by a string key. The
 * constructor fills a map with factories; open() checks the services a window needs, has create()
 * return the tracked window or run its factory, and then presents the result and captures the
 * layout. A layout restore enters through ensureWindowsExist(), which uses create() alone and so
 * shows no window and no message box. Tracked windows sit in guarded pointers, so one deleted
 * elsewhere reads as null and is built again on the next request. Sign-out and shutdown empty the
 * window map but leave the factories in place.
 */
#include "ui/main/windowlauncher.h"

#include "community/communitymanager.h"
#include "community/governancemanager.h"
#include "content/followmanager.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/localaccountstore.h"
#include "network/networkmanager.h"
#include "overlay/overlaymanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/admin/zirovanetadminwindow.h"
#include "ui/content/cachedpageswindow.h"
#include "ui/community/communitywindow.h"
#include "ui/governance/votingwindow.h"
#include "ui/main/mainservices.h"
#include "ui/main/tilemainwindow.h"
#include "ui/main/universalsettingswidget.h"
#include "ui/main/workspacelayoutmanager.h"
#include "ui/overlay/thirdpartytoolwindow.h"
#include "ui/pages/pageswindow.h"
#include "ui/peers/peerswindow.h"
#include "ui/safety/safetysettingswindow.h"
#include "ui/settings/usersettingswindow.h"
#include "ui/streaming/streamingwindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QWidget>

const QList<WindowLauncher::WindowKind>& WindowLauncher::windowKinds()
{
    // Built on the first call and kept, so the titles stay in the language installed at that
    // moment. The two flags are registeredWhenOpen and createdForRestore, in that order: "debug"
    // (true, false) is filed by registerOpenWindows() but not created by a restore, "communities"
    // (false, true) is the reverse. The order of the rows matters too, because deleteWindows()
    // walks them backwards.
    static const QList<WindowKind> kinds = {
        { QStringLiteral("settings"), tr("ZirovaNet Preferences"), true, true },
        { QStringLiteral("pages"), tr("Pages Manager"), true, true },
        { QStringLiteral("peers"), tr("Peers & Network"), true, true },
        { QStringLiteral("streaming"), tr("Streaming Hub"), true, true },
        { QStringLiteral("communities"), tr("Communities"), false, true },
        { QStringLiteral("debug"), tr("Debug Console"), true, false },
        { QStringLiteral("thirdparty"), tr("Third-Party Tool Manager"), true, true },
        { QStringLiteral("safety"), tr("Safety Settings"), false, false },
        { QStringLiteral("superadmin"), tr("Administration Console"), false, false },
        { QStringLiteral("cachedpages"), tr("Cached Pages"), false, true },
        { QStringLiteral("votes"), tr("Votes & Rules"), true, true },
    };
    return kinds;
}

QString WindowLauncher::titleOf(const QString& key)
{
    for (const WindowKind& kind : windowKinds()) {
        if (kind.key == key) {
            return kind.title;
        }
    }
    // An unknown key comes back unchanged, so the message in open() still has something to name.
    return key;
}

// The factories capture this and run only when create() needs them, so they read the members of
// m_services at that moment and not at construction. The MainServices object is held by reference
// and must outlive the launcher.
WindowLauncher::WindowLauncher(
    MainServices& services, QWidget* mainWindow, AccountPrompts* prompts, QObject* parent)
    : QObject(parent)
    , m_services(services)
    , m_mainWindow(mainWindow)
    , m_prompts(prompts)
{
    // One factory per window of this build; the other keys say they are not available yet.
    m_factories.insert(QStringLiteral("streaming"), [this]() -> QWidget* {
        auto* window = new StreamingWindow(m_services.streamRouter);
        window->setStreamSettingsPreloader(m_services.streamPreloader);
        // The settings button every workspace window carries, at the right of the header.
        window->setHeaderWidget(new UniversalSettingsWidget(qobject_cast<TileMainWindow*>(m_mainWindow.data()), window));
        return window;
    });
    m_factories.insert(QStringLiteral("settings"), [this]() -> QWidget* { return createSettingsWindow(); });
    m_factories.insert(QStringLiteral("safety"), [this]() -> QWidget* {
        auto* window = new SafetySettingsWindow(m_services.contentPermissionManager, m_services.ageVerificationManager,
            m_services.parentalControlManager, m_services.enhancedContentManager, nullptr, m_prompts);
        // The callbacks below hold the address of the whole service set and look up the manager on
        // each call, so they see the current identity and cope with a manager that is null at that
        // time.
        MainServices* services = &m_services;
        window->setCurrentUserIdSource([services] {
            return services->identityManager ? services->identityManager->getCurrentIdentity().userId : QString();
        });
        // A parent who supervises a child's account has an account of their own on this computer.
        window->setLocalAccountLookup([services](const QString& username) {
            // Filled by readAccount() only as an out parameter; without secure settings, or when
            // the read fails, the lookup answers with an empty id.
            GlobalIdentity identity;
            return services->secureSettings && LocalAccountStore(services->secureSettings).readAccount(username, &identity)
                ? identity.userId
                : QString();
        });
        return window;
    });
    m_factories.insert(QStringLiteral("communities"), [this]() -> QWidget* {
        auto* window = new CommunityWindow(m_services.communityManager, m_services.permissionManager,
            m_services.identityManager, m_services.contentManager, m_services.networkManager);
        window->setPageSync(m_services.communityPageSync);
        window->setPrompts(m_prompts);
        return window;
    });
    m_factories.insert(QStringLiteral("votes"), [this]() -> QWidget* {
        auto* window = new VotingWindow(m_services.governanceManager, m_services.identityManager);
        // The guarded pointer turns null when the manager is deleted; a window that is still alive
        // then gets an empty list of communities instead of following a dangling pointer.
        QPointer<GovernanceManager> governance = m_services.governanceManager;
        window->setCommunitySource([governance](const QString& userId) {
            return governance ? governance->memberCommunities(userId) : QList<QPair<QString, QString>>();
        });
        return window;
    });
    m_factories.insert(QStringLiteral("cachedpages"), [this]() -> QWidget* {
        auto* window = new CachedPagesWindow(
            m_services.contentCacheManager, m_services.ledgerStore, m_services.pageAttachmentManager);
        window->setEnhancedContentManager(m_services.enhancedContentManager);
        // Guarded for the same reason as in the votes factory: without the manager the user id is
        // empty.
        const QPointer<NetworkManager> network = m_services.networkManager;
        window->setLocalUserSource([network] { return network ? network->getUserId() : QString(); });
        return window;
    });
    m_factories.insert(QStringLiteral("thirdparty"), [this]() -> QWidget* {
        // The window finds the overlay and tool managers behind the network manager.
        return new ThirdPartyToolWindow(m_services.networkManager, nullptr, nullptr);
    });
    // The administration console; the main window lets only a ledger administrator open it.
    m_factories.insert(QStringLiteral("superadmin"), [this]() -> QWidget* {
        auto* console = new ZirovaNetAdminWindow();
        console->initialize(m_services.identityManager, m_services.ledgerStore, m_services.commandQueue,
            m_services.networkManager, m_services.permissionManager);
        return console;
    });
    m_factories.insert(QStringLiteral("pages"), [this]() -> QWidget* {
        auto* pages = new PagesWindow(m_services.contentManager);
        pages->setNetworkManager(m_services.networkManager);
        pages->setPageMessages(m_services.pageMessages, m_services.pageTransport());
        pages->setFollowManager(m_services.followManager);
        pages->setAttachmentManager(m_services.pageAttachmentManager);
        pages->setAttachmentTransferManager(m_services.attachmentTransferManager);
        pages->setEnhancedContentManager(m_services.enhancedContentManager);
        // Both signals of this kind, here and in the peers factory, end up in open(), so the
        // target window gets the same precondition checks and message boxes as one opened by a
        // tile.
        connect(pages, &PagesWindow::communityPageRequested, this,
            [this](const QString& communityId, const QString& pageId, const QString& title) {
                if (!open(QStringLiteral("communities"))) {
                    return;
                }
                // Looked up only after open() succeeded, since that call may just have created the
                // window. The cast gives null if a window of another class was adopted under this
                // key, and the request is then dropped.
                if (auto* communities = qobject_cast<CommunityWindow*>(window(QStringLiteral("communities")))) {
                    communities->openCommunityPage(communityId, pageId, title);
                }
            });
        return pages;
    });
    m_factories.insert(QStringLiteral("peers"), [this]() -> QWidget* {
        auto* peers = new PeersWindow(m_services.networkManager);
        peers->setFollowManager(m_services.followManager);
        peers->setAttachmentTransferManager(m_services.attachmentTransferManager);
        peers->setAttachmentManager(m_services.pageAttachmentManager);
        peers->setPageMessages(m_services.pageMessages);
        peers->setStreamRouter(m_services.streamRouter);
        peers->setEnhancedContentManager(m_services.enhancedContentManager);
        peers->setPrompts(m_prompts);
        // "Watch Stream" in the peer list opens the streaming hub on that peer's stream.
        connect(peers, &PeersWindow::watchStreamRequested, this,
            [this](const QString& streamerId, const QString&) {
                // The hub has to exist and be on screen before it can be told whom to watch; when
                // open() refuses, the user has already been told why and nothing more happens. The
                // second signal argument is not used.
                if (open(QStringLiteral("streaming"))) {
                    if (auto* hub = qobject_cast<StreamingWindow*>(window(QStringLiteral("streaming")))) {
                        hub->watchStreamOf(streamerId);
                    }
                }
            });
        return peers;
    });
}

QWidget* WindowLauncher::createSettingsWindow()
{
    // A reference to the MainServices object, so the lambdas below that capture it by reference
    // refer to that object and not to a local of this method. They stay valid after the return for
    // as long as the services live.
    MainServices& services = m_services;
    // Null without a network manager or when the object behind it is not an OverlayManager; the
    // tool manager passed to the window is then null as well.
    auto* overlay = services.networkManager
        ? qobject_cast<OverlayManager*>(services.networkManager->overlayManager())
        : nullptr;
    auto* window = new UserSettingsWindow(services.networkManager, services.contentPermissionManager,
        services.ageVerificationManager, services.parentalControlManager, services.enhancedContentManager, overlay,
        overlay ? overlay->toolManager() : nullptr, services.identityManager, services.ledgerStore, nullptr,
        m_prompts);
    if (services.contentCacheManager) {
        window->setContentCacheManager(services.contentCacheManager);
    }
    // With a main window of another class, or none, these connections are left out and the
    // settings window is still returned. Using the main window as the receiver ends them when it
    // is destroyed.
    if (auto* main = qobject_cast<TileMainWindow*>(m_mainWindow.data())) {
        connect(window, &UserSettingsWindow::settingsChanged, main, [main, &services]() {
            if (services.secureSettings) {
                // Read back from the store because the signal handler takes no value; "auto"
                // stands in when no mode has been stored.
                main->applyWorkspaceMode(services.secureSettings
                        ->getSecureValue(QStringLiteral("workspace/mode"), QStringLiteral("auto"))
                        .toString());
            }
        });
        connect(window, &UserSettingsWindow::openToolManagerRequested, main, &TileMainWindow::openToolingCenter);
        connect(window, &UserSettingsWindow::openAdminConsoleRequested, main,
            &TileMainWindow::openZirovaNetAdminConsole);
        connect(window, &UserSettingsWindow::openSafetySettingsRequested, main,
            &TileMainWindow::openSafetySettings);
    }
    // An open peers window takes a refresh interval stored by the preferences at once, rather than
    // at its next opening.
    connect(window, &UserSettingsWindow::settingsChanged, this, [this, &services]() {
        // The explicit this-> is needed, since the local variable named window hides the method of
        // that name. The lookup happens when the signal fires, so a peers window created after the
        // preferences is found too.
        auto* peers = qobject_cast<PeersWindow*>(this->window(QStringLiteral("peers")));
        if (!peers || !services.secureSettings) {
            return;
        }
        const QVariant stored = services.secureSettings->getSecureValue(QStringLiteral("peersWindow/refreshInterval"));
        // An invalid QVariant would convert to 0, so without this test a missing setting would set
        // the interval to 0 instead of leaving it alone.
        if (stored.isValid()) {
            peers->setRefreshInterval(stored.toInt());
        }
    });
    // State derived from the ledger is read again from the fresh one.
    connect(window, &UserSettingsWindow::ledgerReset, this, [&services]() {
        // Each manager is tested on its own, so a missing one does not keep the others from
        // reloading.
        if (services.communityManager) {
            services.communityManager->loadFromBlockchain();
        }
        if (services.governanceManager) {
            services.governanceManager->reload();
        }
        if (services.followManager) {
            services.followManager->loadFromBlockchain();
        }
    });
    return window;
}

bool WindowLauncher::isAvailable(const QString& key) const
{
    // A key counts as available through a factory or through a living window. "debug" has no
    // factory here, so it becomes available only once adoptWindow() has brought its window, and
    // stops being so when that window is deleted.
    return m_factories.contains(key) || m_windows.value(key);
}

QWidget* WindowLauncher::window(const QString& key) const
{
    // value() yields a null pointer for an unknown key and, unlike operator[], adds no entry to
    // the map.
    return m_windows.value(key);
}

void WindowLauncher::adoptWindow(const QString& key, QWidget* window)
{
    // A null window is ignored, so it can't displace one already tracked under the key. Unlike
    // create(), adopting emits no windowCreated and leaves the delete-on-close attribute as the
    // caller set it.
    if (!window) {
        return;
    }
    registerWindow(key, window);
}

void WindowLauncher::registerWindow(const QString& key, QWidget* window)
{
    // Replaces an earlier entry of the same key without hiding or deleting the window it pointed
    // to.
    m_windows.insert(key, window);
    if (m_services.layoutManager) {
        m_services.layoutManager->registerWindow(key, window);
    }
}

QWidget* WindowLauncher::create(const QString& key)
{
    // A window asked for before the network manager's start (a test, a restored layout) finds
    // what the start loads and builds.
    if (m_services.networkManager) {
        // Runs before the lookup, so it is reached on every call, also for a window that already
        // exists; startNow() has to bear being called repeatedly.
        m_services.networkManager->startNow();
    }
    // An entry whose window has been deleted reads as null here, falls through to the factory and
    // is overwritten by the registration below.
    if (QWidget* existing = m_windows.value(key)) {
        return existing;
    }
    const auto factory = m_factories.constFind(key);
    // Reached by keys that live only by adoption while nothing has been adopted, and by unknown
    // keys. The null result is what makes open() show its "Not Available Yet" box.
    if (factory == m_factories.constEnd()) {
        return nullptr;
    }
    QWidget* window = (*factory)();
    if (!window) {
        return nullptr;
    }
    // Closing a workspace window only hides it: the main window keeps it for the session.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // Must come before the signal, so that a slot asking window(key) already finds the new window.
    registerWindow(key, window);
    Q_EMIT windowCreated(key);
    return window;
}

// Runs before create(), so a refused key builds no window. Keys not named here pass unchecked, and
// each refusal shows exactly one box. A restore does not come through here.
bool WindowLauncher::checkPreconditions(const QString& key)
{
    if (key == QLatin1String("votes")
        && (!m_services.governanceManager || !m_services.identityManager || !m_services.communityManager)) {
        // The governance services start with the ledger; until then voting is starting.
        m_prompts->information(m_mainWindow, tr("Voting Is Starting"),
            tr("The voting system is still initializing. Please try again shortly."));
        return false;
    }
    // The identity manager can be used without a test because the check above has already returned
    // when it is null; the two checks must keep this order.
    if (key == QLatin1String("votes") && !m_services.identityManager->hasValidIdentity()) {
        m_prompts->information(m_mainWindow, tr("Sign In Required"), tr("Sign in before opening Votes."));
        return false;
    }
    if (key == QLatin1String("cachedpages") && !m_services.contentCacheManager) {
        m_prompts->information(m_mainWindow, tr("Cache Is Starting"),
            tr("The content cache is still initializing. Please try again shortly."));
        return false;
    }
    if (key == QLatin1String("communities")) {
        // Checked in this order; the first missing service is the one named.
        const struct
        {
            bool present;
            const char* diagnostic;
            QString text;
        } services[] = {
            { m_services.communityManager != nullptr, "CommunityManager",
                tr("Community system is not initialized. Please restart the application.") },
            { m_services.permissionManager != nullptr, "PermissionManager",
                tr("Permission system is not initialized. Please restart the application.") },
            { m_services.identityManager != nullptr, "GlobalIdentityManager",
                tr("Identity system is not initialized. Please restart the application.") },
        };
        // The log line gets the class name, the box gets the translated sentence. With both the
        // permission and the identity service missing, only the permission one is reported, as the
        // loop returns at the first gap.
        for (const auto& service : services) {
            if (!service.present) {
                qWarning().noquote() << "[TileMainWindow] Cannot open communities -" << service.diagnostic
                                     << "is null!";
                m_prompts->critical(m_mainWindow, tr("System Error"), service.text);
                return false;
            }
        }
    }
    return true;
}

bool WindowLauncher::open(const QString& key)
{
    if (!checkPreconditions(key)) {
        return false;
    }
    QWidget* window = create(key);
    if (!window) {
        qInfo().noquote() << "[TileMainWindow] Window not available in this build:" << key;
        m_prompts->information(m_mainWindow, tr("Not Available Yet"),
            tr("The %1 window is not part of this version of ZirovaNet yet.").arg(titleOf(key)));
        return false;
    }
    // No null test is needed for the governance manager: checkPreconditions() has refused this key
    // without one.
    if (key == QLatin1String("votes")) {
        // The window shows the governance state as the ledger holds it now, on every opening.
        m_services.governanceManager->reload();
    }
    // Has to precede the presentation, because setParent() hides a widget and the window would
    // otherwise vanish right after being shown.
    promoteWindowToTopLevel(window);
    presentWindow(window);
    // Captured last, once the window is on screen, so the capture reflects the state after
    // opening.
    if (m_services.layoutManager) {
        m_services.layoutManager->captureCurrentLayout();
    }
    return true;
}

void WindowLauncher::ensureWindowsExist(const QStringList& keys)
{
    for (const QString& key : keys) {
        // Unknown keys and kinds without createdForRestore are skipped silently. For "pages",
        // "safety" and "xyz" only the pages window is created, since safety has the flag off and
        // xyz is not in the set.
        const bool mayCreate = std::any_of(windowKinds().cbegin(), windowKinds().cend(),
            [&key](const WindowKind& kind) { return kind.key == key && kind.createdForRestore; });
        if (mayCreate) {
            create(key);
        }
    }
}

void WindowLauncher::registerOpenWindows()
{
    if (!m_services.layoutManager) {
        return;
    }
    for (const WindowKind& kind : windowKinds()) {
        // The flag governs this pass only; registerWindow() files every window with the layout
        // manager when it is created or adopted, whatever its kind.
        if (!kind.registeredWhenOpen) {
            continue;
        }
        if (QWidget* window = m_windows.value(kind.key)) {
            m_services.layoutManager->registerWindow(kind.key, window);
        }
    }
}

void WindowLauncher::hideAll()
{
    for (const QPointer<QWidget>& window : std::as_const(m_windows)) {
        // Entries of windows deleted elsewhere may still be in the map. The others stay tracked
        // while hidden, so the next open() brings back the same window with its state.
        if (window) {
            window->hide();
        }
    }
}

void WindowLauncher::closeUserWindows()
{
    // The debug console and the tool manager show the node, not a user.
    static const QStringList nodeWindows = { QStringLiteral("debug"), QStringLiteral("thirdparty") };
    // The loop advances by hand only past the kept windows; for the others erase() returns the
    // next position, and incrementing as well would skip an entry.
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (nodeWindows.contains(it.key())) {
            ++it;
            continue;
        }
        if (QWidget* window = it.value().data()) {
            window->hide();
            // Later: the sign-out may have come from a button of this very window.
            window->deleteLater();
        }
        // Dropped at once although the window lives until the event loop deletes it. An open()
        // straight after the sign-out therefore builds a new window and can't pick up the dying
        // one.
        it = m_windows.erase(it);
    }
}

void WindowLauncher::deleteWindows()
{
    const QList<WindowKind>& kinds = windowKinds();
    // Starts with "votes" and ends with "settings". take() removes the entry before the delete, so
    // window(key) already answers null while the destructor runs; a key without a window yields
    // null, which delete accepts.
    for (auto it = kinds.crbegin(); it != kinds.crend(); ++it) {
        delete m_windows.take(it->key).data();
    }
    // What is left are windows adopted under keys outside the fixed set; the map is ordered by
    // key, so they go in that order.
    for (const QPointer<QWidget>& window : std::as_const(m_windows)) {
        delete window.data();
    }
    m_windows.clear();
}

void WindowLauncher::presentWindow(QWidget* window)
{
    if (!window) {
        return;
    }
    // Clears just the minimized bit, so a window that was both minimized and maximized comes back
    // maximized. show() alone would leave a minimized window in the taskbar.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void WindowLauncher::promoteWindowToTopLevel(QWidget* window)
{
    // A window without a parent is already top-level and keeps its flags, modality and visibility
    // untouched.
    if (!window || !window->parentWidget()) {
        return;
    }
    // setParent() replaces all window flags by those it is given, so the present ones are carried
    // over with Qt::Window added.
    const Qt::WindowFlags flags = window->windowFlags() | Qt::Window;
    window->setWindowModality(Qt::NonModal);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // Without a parent, Qt no longer deletes the window along with another widget; it then lives
    // until closeUserWindows() or deleteWindows() removes it. The call also hides it, so a caller
    // has to show it again.
    window->setParent(nullptr, flags);
}
