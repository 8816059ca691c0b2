#include "ui/main/tilemainwindow.h"

#include "community/communitymanager.h"
#include "community/governancemanager.h"
#include "content/contentmanager.h"
#include "content/pagesharehelper.h"
#include "core/asynclogger.h"
#include "core/datapathmanager.h"
#include "core/founderkeystore.h"
#include "core/releasekeyconfig.h"
#include "fixtureaccounts.h"
#include "identity/globalidentitymanager.h"
#include "keystorehold.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "network/networkmanager.h"
#include "network/updateservice.h"
#include "scriptedprompts.h"
#include "shownwidgets.h"
#include "streaming/streamrouter.h"
#include "streaming/streamsession.h"
#include "ui/debug/debugwindow.h"
#include "ui/governance/representativemanagerwindow.h"
#include "ui/main/accountdialogs.h"
#include "ui/main/adminconsoleaccess.h"
#include "ui/main/adminkeyunlockdialog.h"
#include "ui/main/downloadstatusbar.h"
#include "ui/main/networknotifications.h"
#include "ui/main/noticebanner.h"
#include "ui/main/signingkeybanner.h"
#include "ui/main/tiledashboard.h"
#include "ui/main/traycontroller.h"
#include "ui/main/universalsettingswidget.h"
#include "ui/main/windowlauncher.h"
#include "ui/main/workspacelayoutmanager.h"
#include "ui/overlay/thirdpartytoolwindow.h"
#include "ui/pages/pageswindow.h"
#include "ui/peers/peerlistwidget.h"
#include "ui/peers/peerswindow.h"
#include "ui/settings/adminpreferencespage.h"
#include "ui/settings/usersettingswindow.h"
#include "ui/streaming/streamingwindow.h"
#include "update/build/buildidentity.h"
#include "xvfbserver.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSpinBox>
#include <QToolButton>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

namespace {

// Account dialogs that answer as the test says: whether an account exists and whether
// someone is signed in, and plain dialogs whose outcome the test triggers.
class FakeAccountDialogs : public AccountDialogs
{
public:
    bool registrationRequired = true;
    bool loginRequired = false;
    int logouts = 0;
    // What the requirement checks were asked with: the identity manager, once the ledger is open.
    QList<GlobalIdentityManager*> askedWith;
    RegistrationOutcome registration;
    LoginOutcome login;

    bool isRegistrationRequired(GlobalIdentityManager* identityManager) override
    {
        askedWith.append(identityManager);
        return registrationRequired;
    }
    bool isLoginRequired(GlobalIdentityManager*) override { return loginRequired; }
    QDialog* createRegistrationDialog(GlobalIdentityManager*, BlockchainStorage*, QWidget* parent,
        const RegistrationOutcome& outcome) override
    {
        registration = outcome;
        auto* dialog = new QDialog(parent);
        dialog->setObjectName(QStringLiteral("registration"));
        return dialog;
    }
    QDialog* createLoginDialog(
        GlobalIdentityManager*, BlockchainStorage*, QWidget* parent, const LoginOutcome& outcome) override
    {
        login = outcome;
        auto* dialog = new QDialog(parent);
        dialog->setObjectName(QStringLiteral("login"));
        return dialog;
    }
    // Signs out as the application's dialogs do.
    void logout(GlobalIdentityManager* identityManager) override
    {
        ++logouts;
        if (identityManager) {
            identityManager->logout();
        }
    }
};

// Registrations take a fixture key instead of making an RSA-4096 key.
class FixtureKeyIdentityManager : public GlobalIdentityManager
{
public:
    using GlobalIdentityManager::GlobalIdentityManager;

protected:
    ZirovaCrypto::KeyPair newRegistrationKeyPair() override
    {
        return ZirovaTest::fixtureKeyPair(QStringLiteral("alice"));
    }
};

QStringList listedPages(PagesWindow* window)
{
    QStringList ids;
    auto* list = window->findChild<QListWidget*>(QStringLiteral("pageList"));
    for (int row = 0; list && row < list->count(); ++row) {
        ids.append(list->item(row)->data(Qt::UserRole).toString());
    }
    return ids;
}

} // namespace

// The main window as the application builds it, on the offscreen platform: the composition,
// the tiles, the window launcher, the start-up authentication flow, notifications, the tray's
// way back and the download status bar.
class TestTileMainWindow : public QObject
{
    Q_OBJECT

private:
    FakeAccountDialogs m_dialogs;
    ScriptedPrompts m_prompts;

    std::unique_ptr<TileMainWindow> makeWindow(int decisionDelayMs = 0)
    {
        TileMainWindow::Options options;
        // A port of its own on loopback: tests run side by side.
        options.server.address = QHostAddress::LocalHost;
        options.accountDialogs = &m_dialogs;
        options.prompts = &m_prompts;
        options.startupDecisionDelayMs = decisionDelayMs;
        options.systemTray = false;
        return std::make_unique<TileMainWindow>(options);
    }

    // unlockPrompt answers the signing-key unlock dialog (the real dialog when empty).
    std::unique_ptr<TileMainWindow> makeWindowWithRealAccounts(
        std::function<AdminConsoleAccess::Unlock(QWidget*, bool, const QString&)> unlockPrompt = {})
    {
        TileMainWindow::Options options;
        options.adminUnlockPrompt = std::move(unlockPrompt);
        options.server.address = QHostAddress::LocalHost;
        options.accountDialogs = &m_dialogs;
        options.prompts = &m_prompts;
        options.startupDecisionDelayMs = 60000;
        options.systemTray = false;
        options.identityManagerFactory = [](QObject* owner) { return new FixtureKeyIdentityManager(owner); };
        return std::make_unique<TileMainWindow>(options);
    }

    // The tiles, the debug console and the peer server come once the settings key is settled.
    static void waitForStart(TileMainWindow& window)
    {
        QTRY_VERIFY_WITH_TIMEOUT(window.networkManager()->isStarted(), 20000);
    }

    static void waitForLedger(TileMainWindow& window)
    {
        QTRY_VERIFY_WITH_TIMEOUT(window.services().ledgerGroupCreated(), 20000);
    }

    static QPushButton* tileTitled(TileMainWindow& window, const QString& title)
    {
        for (QPushButton* tile : window.findChildren<QPushButton*>()) {
            auto* label = tile->findChild<QLabel*>(QStringLiteral("tileTitleLabel"));
            if (label && label->text() == title) {
                return tile;
            }
        }
        return nullptr;
    }

    static QStringList tileTitles(TileMainWindow& window)
    {
        QStringList titles;
        for (QPushButton* tile : window.findChildren<QPushButton*>()) {
            if (auto* label = tile->findChild<QLabel*>(QStringLiteral("tileTitleLabel"))) {
                titles.append(label->text());
            }
        }
        return titles;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // This network's founder is a fixture account, so a peer can prove to be it.
        LedgerTestFixture::installFixtureFounder();
    }

    void init()
    {
        m_dialogs = FakeAccountDialogs();
        m_prompts.shown.clear();
        m_prompts.answers.clear();
    }

    void composesInOrderAndOpensTheLedgerLater()
    {
        auto window = makeWindow(60000);
        const MainServices& services = window->services();
        // The ledger opens after the constructor, while the start-up decision waits, and the
        // ledger-ready step never runs inside the constructor.
        QVERIFY(services.ledgerStore && !services.ledgerStore->isInitialized());
        QVERIFY(!services.identityManager);
        QVERIFY(!services.permissionManager);
        QVERIFY(!services.followManager);
        QVERIFY(!services.contentCacheManager);
        QCOMPARE(services.creationOrder(),
            (QStringList { "DataPathManager", "NetworkManager", "ContentManager", "VersionManager",
                "ChangelogManager", "WorkspaceLayoutManager",
                "CryptoManager", "BlockchainStorage", "BlockchainAsyncCommandHandler",
                "PageAttachmentManager", "AttachmentTransferManager", "ContentPermissionManager",
                "AgeVerificationManager", "ParentalControlManager", "EnhancedContentManager", "PageMessages",
                "NetworkStreamTransport", "StreamRouter", "StreamConfigPreloader" }));
        // The peer server listens once the settings key is there, as the ledger opens.
        waitForLedger(*window);
        QVERIFY(services.networkManager->isStarted());
        QVERIFY(services.networkManager->serverPort() != 0);
        QCOMPARE(services.creationOrder().mid(19),
            (QStringList { "GlobalIdentityManager", "PermissionManager", "CommunityManager", "CommunityPageSync",
                "GovernanceManager", "FollowManager", "ContentCacheManager" }));
    }

    void compositionTable_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("built");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("ownedByWindow");
        auto window = makeWindow(60000);
        waitForLedger(*window);
        for (const MainServices::Entry& entry : window->services().entries()) {
            QTest::newRow(qPrintable(entry.name))
                << entry.name << entry.built << bool(entry.instance)
                << bool(entry.instance && entry.instance->parent() == window.get());
        }
    }

    void compositionTable()
    {
        QFETCH(QString, service);
        QFETCH(bool, built);
        QFETCH(bool, exists);
        QFETCH(bool, ownedByWindow);
        if (!built) {
            QSKIP(qPrintable(service + QStringLiteral(": its subsystem is not part of this build yet")));
        }
        QVERIFY2(exists, qPrintable(service));
        // Every service belongs to the main window; the data-path registry may be the
        // application's already.
        QVERIFY(ownedByWindow || service == QLatin1String("DataPathManager"));
    }

    void administratorCommandsAreJudgedByTheLedger()
    {
        auto window = makeWindow(60000);
        NetworkManager* network = window->networkManager();
        const QString founder = LedgerTestFixture::fixtureFounderUserId();
        // Until the permission manager exists nobody's commands are obeyed.
        QVERIFY(!network->isVerifiedAdministrator(founder));
        waitForLedger(*window);
        QVERIFY(network->isVerifiedAdministrator(founder));
        QVERIFY(!network->isVerifiedAdministrator(ZirovaTest::fixtureUserId(QStringLiteral("alice"))));
        QVERIFY(!network->isVerifiedAdministrator(QString()));
    }

    void composedNodeAnswersPageRequests_data()
    {
        QTest::addColumn<bool>("asFounder"); // the peer proves to be the founder, else unverified
        QTest::addColumn<bool>("community"); // it asks for a community's pages
        QTest::addColumn<bool>("answered");
        QTest::newRow("own pages, unverified peer") << false << false << true;
        QTest::newRow("community pages, unverified peer") << false << true << false;
        QTest::newRow("community pages, administrator") << true << true << true;
    }

    void composedNodeAnswersPageRequests()
    {
        QFETCH(bool, asFounder);
        QFETCH(bool, community);
        QFETCH(bool, answered);
        auto window = makeWindow(60000);
        waitForLedger(*window);
        NetworkManager* network = window->networkManager();

        LoopbackNode peer;
        const QString founder = LedgerTestFixture::fixtureFounderUserId();
        if (asFounder) {
            QVERIFY(peer.manager().setAccountIdentity(
                founder, LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"))));
        }
        QList<QJsonObject> answers;
        peer.manager().registerMessageHandler(QStringLiteral("page_list_response"), this,
            [&answers](const PeerMessage& message) { answers.append(message.body); });
        peer.manager().connectToPeer(
            QStringLiteral("127.0.0.1"), network->serverPort(), network->getUserId());
        QVERIFY(peer.waitForPeer(network->getUserId(), false, 10000));
        if (asFounder) {
            // The window checked the proof against the key its ledger holds for the founder.
            QTRY_COMPARE_WITH_TIMEOUT(network->verifiedUserId(founder), founder, 10000);
        }

        QJsonObject request { { QStringLiteral("type"), QStringLiteral("page_list_request") },
            { QStringLiteral("peerId"), peer.manager().getUserId() } };
        if (community) {
            request.insert(QStringLiteral("communityId"), QStringLiteral("c0ffee"));
        }
        QVERIFY(peer.manager().sendMessageToPeer(network->getUserId(), request));
        if (answered) {
            QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 10000);
            QCOMPARE(answers.first().value(QStringLiteral("peerId")).toString(), network->getUserId());
            QCOMPARE(answers.first().value(QStringLiteral("communityId")).toString(),
                community ? QStringLiteral("c0ffee") : QString());
        } else {
            // A plain request afterwards is answered: the refusal above was the access check.
            request.remove(QStringLiteral("communityId"));
            QVERIFY(peer.manager().sendMessageToPeer(network->getUserId(), request));
            QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 10000);
            QVERIFY(!answers.first().contains(QStringLiteral("communityId")));
        }
    }

    void signedInAccountIsAnnouncedToPeers()
    {
        m_dialogs.registrationRequired = false;
        m_dialogs.loginRequired = false;
        TileMainWindow::Options options;
        options.server.address = QHostAddress::LocalHost;
        options.accountDialogs = &m_dialogs;
        options.prompts = &m_prompts;
        options.startupDecisionDelayMs = 60000;
        options.systemTray = false;
        auto window = std::make_unique<TileMainWindow>(options);
        waitForLedger(*window);
        NetworkManager* network = window->networkManager();
        const QString nodeId = network->getNodeUserId();
        QCOMPARE(network->getUserId(), nodeId);

        // The founder signs in with the key the ledger holds for it: peers hear the account.
        GlobalIdentityManager* identities = window->identityManager();
        GlobalIdentity founder
            = window->services().ledgerStore->getIdentity(LedgerTestFixture::fixtureFounderUserId());
        QVERIFY(!founder.userId.isEmpty());
        QVERIFY(identities->activateIdentity(
            founder, LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"))));
        Q_EMIT identities->identityChanged(identities->getCurrentIdentity());
        QCOMPARE(network->getUserId(), founder.userId);

        // Logging out announces the node again.
        window->logoutUser();
        QCOMPARE(network->getUserId(), nodeId);
    }

    void tearsDownWindowsBeforeTheNetworkManager()
    {
        auto window = makeWindow(60000);
        waitForLedger(*window);
        QVERIFY(window->launcher()->open(QStringLiteral("streaming")));
        QPointer<QWidget> streaming = window->launcher()->window(QStringLiteral("streaming"));
        QPointer<StreamRouter> router = window->services().streamRouter;
        bool networkGoneFirst = false;
        connect(streaming, &QObject::destroyed, this,
            [&networkGoneFirst] { networkGoneFirst = NetworkManager::instance() == nullptr; });
        window.reset();
        QVERIFY(!streaming);
        QVERIFY(!router);
        QVERIFY(!networkGoneFirst);
        QVERIFY(!NetworkManager::instance());
    }

    void showsTheTilesWithTheirTitles()
    {
        auto window = makeWindow(60000);
        waitForStart(*window);
        QCOMPARE(tileTitles(*window).size(), 7);
        QStringList expected;
        for (const TileDashboard::Tile& tile : TileDashboard::tiles()) {
            expected.append(tile.title);
        }
        QStringList shown = tileTitles(*window);
        shown.sort();
        expected.sort();
        QCOMPARE(shown, expected);
        QCOMPARE(window->windowTitle(), QStringLiteral("ZirovaNet - Decentralized Social Network"));
        QVERIFY(window->dashboard()->votesTile());
        QCOMPARE(TileDashboard::bulletText("a\nb"), QStringLiteral("• a\n• b"));
        QCOMPARE(TileDashboard::bulletText("a"), QStringLiteral("• a"));
        // Flat tiles have one colour in every state; the others run to their darker shade.
        QCOMPARE(TileDashboard::darkerShade("#c0392b"), QStringLiteral("#c0392b"));
        QCOMPARE(TileDashboard::darkerShade("#2471a3"), QStringLiteral("#1a5276"));
        QCOMPARE(TileDashboard::lighterShade("2471a3"), QStringLiteral("2874a6"));
    }

    void relabelsTheVotesTile()
    {
        auto window = makeWindow(60000);
        waitForStart(*window);
        auto* label = window->dashboard()->votesTile()->findChild<QLabel*>("tileTitleLabel");
        window->dashboard()->showPendingVotes(2);
        QCOMPARE(label->text(), QStringLiteral("Votes (2)"));
        QCOMPARE(window->dashboard()->votesTile()->toolTip(),
            QStringLiteral("2 open votes need your attention"));
        window->dashboard()->showPendingVotes(1);
        QCOMPARE(window->dashboard()->votesTile()->toolTip(), QStringLiteral("1 open vote needs your attention"));
        window->dashboard()->showPendingVotes(0);
        QCOMPARE(label->text(), QStringLiteral("Votes"));
    }

    void launcherTable_data()
    {
        QTest::addColumn<QString>("key");
        for (const WindowLauncher::WindowKind& kind : WindowLauncher::windowKinds()) {
            QTest::newRow(qPrintable(kind.key)) << kind.key;
        }
    }

    void launcherTable()
    {
        QFETCH(QString, key);
        // Votes open only to a signed-in user.
        const bool signIn = key == QLatin1String("votes");
        if (signIn) {
            m_dialogs.registrationRequired = false;
            m_dialogs.loginRequired = false;
        }
        auto window = signIn ? makeWindowWithRealAccounts() : makeWindow(60000);
        waitForLedger(*window);
        if (signIn) {
            QVERIFY(window->identityManager()->registerUser(
                QStringLiteral("opener"), QStringLiteral("correct-horse-9"), QString(), -1, true, false));
        }
        const auto signOut = qScopeGuard([&window, signIn] {
            // The next tests start on a machine that remembers nobody.
            if (signIn) {
                window->identityManager()->logout();
            }
        });
        WindowLauncher* launcher = window->launcher();
        if (!launcher->isAvailable(key)) {
            // The box says so plainly, and nothing half-made is left behind.
            launcher->open(key);
            QVERIFY(!m_prompts.shown.isEmpty());
            QVERIFY(!launcher->window(key));
            QSKIP(qPrintable(key + QStringLiteral(": its window is not part of this build yet")));
        }
        if (key == QLatin1String("debug")) {
            QVERIFY(launcher->window(key));
            QVERIFY(window->layoutManager()->isRegistered(key));
            return;
        }
        QVERIFY(launcher->open(key));
        QWidget* opened = launcher->window(key);
        QVERIFY(opened);
        QVERIFY(opened->isVisible());
        QVERIFY(window->layoutManager()->isRegistered(key));
        opened->showMinimized();
        // Opening again shows the same window, un-minimised.
        QVERIFY(launcher->open(key));
        QCOMPARE(launcher->window(key), opened);
        QVERIFY(!opened->isMinimized());
    }

    // Votes wait for a signed-in user, and every opening shows the governance state as the
    // ledger holds it then.
    void votesReloadOnEveryOpening()
    {
        m_dialogs.registrationRequired = false;
        m_dialogs.loginRequired = false;
        auto window = makeWindowWithRealAccounts();
        waitForLedger(*window);
        WindowLauncher* launcher = window->launcher();
        QVERIFY(!launcher->open(QStringLiteral("votes")));
        QCOMPARE(m_prompts.last().title, QStringLiteral("Sign In Required"));
        QCOMPARE(m_prompts.last().text, QStringLiteral("Sign in before opening Votes."));
        QVERIFY(!launcher->window(QStringLiteral("votes")));

        GlobalIdentityManager* identities = window->identityManager();
        QVERIFY(identities->registerUser(
            QStringLiteral("voter"), QStringLiteral("correct-horse-9"), QString(), -1, true, false));
        const auto signOut = qScopeGuard([identities] { identities->logout(); });
        QSignalSpy reloaded(window->services().governanceManager, &GovernanceManager::stateChanged);
        for (int opening = 0; opening < 2; ++opening) {
            QTest::qWait(200);
            reloaded.clear();
            QVERIFY(launcher->open(QStringLiteral("votes")));
            QVERIFY(launcher->window(QStringLiteral("votes"))->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(!reloaded.isEmpty(), 10000);
            launcher->window(QStringLiteral("votes"))->close();
        }
    }

    // A followed share code of a community page opens the communities window, which takes the
    // page there (here a community this node does not hold, so it says so).
    void communityShareCodesOpenTheCommunitiesWindow()
    {
        auto window = makeWindow(60000);
        waitForLedger(*window);
        window->openPageShareCode(PageShareHelper::generateCommunityPageShareCode(QStringLiteral("garden_rules"),
            QStringLiteral("Rules"), QStringLiteral("owner"), QStringLiteral("Owner"), QStringLiteral("garden")));
        QWidget* communities = window->launcher()->window(QStringLiteral("communities"));
        QVERIFY(communities);
        QVERIFY(communities->isVisible());
        QCOMPARE(m_prompts.last().title, QStringLiteral("Community Page"));
        QVERIFY(m_prompts.last().text.startsWith(QStringLiteral("'Rules' is a page of a community")));
    }

    void unavailableWindowsSaySo()
    {
        auto window = makeWindow(60000);
        window->openPeersOverview();
        QVERIFY(window->launcher()->window(QStringLiteral("peers")));
        QVERIFY(window->launcher()->window(QStringLiteral("peers"))->isVisible());
        // Any window this build does not contain yet says so by its name.
        for (const WindowLauncher::WindowKind& kind : WindowLauncher::windowKinds()) {
            if (!window->launcher()->isAvailable(kind.key)) {
                window->launcher()->open(kind.key);
                QCOMPARE(m_prompts.last().title, QStringLiteral("Not Available Yet"));
                QVERIFY(m_prompts.last().text.contains(kind.title));
                break;
            }
        }
        window->openVotes();
        QCOMPARE(m_prompts.last().title, QStringLiteral("Voting Is Starting"));
        window->openCommunities();
        QCOMPARE(m_prompts.last().kind, QStringLiteral("critical"));
        QCOMPARE(m_prompts.last().text,
            QStringLiteral("Community system is not initialized. Please restart the application."));
    }

    void preferencesReachTheOpenPeersWindow()
    {
        auto window = makeWindow(60000);
        window->openPeersOverview();
        auto* peers = qobject_cast<PeersWindow*>(window->launcher()->window(QStringLiteral("peers")));
        QVERIFY(peers);
        QVERIFY(window->launcher()->open(QStringLiteral("settings")));
        QWidget* settings = window->launcher()->window(QStringLiteral("settings"));
        QVERIFY(settings);
        auto* interval = settings->findChild<QSpinBox*>(QStringLiteral("refreshIntervalSpinBox"));
        QVERIFY(interval);
        const int chosen = peers->refreshInterval() == 42 ? 43 : 42;
        interval->setValue(chosen);
        QCOMPARE(peers->refreshInterval(), chosen);
    }

    void firstRunShowsRegistrationAfterTheLedger()
    {
        m_dialogs.registrationRequired = true;
        auto window = makeWindow(0);
        QSignalSpy decided(window->authenticationFlow(), &AuthenticationFlow::decided);
        // Nothing is decided before the ledger has been opened.
        QCOMPARE(window->authenticationFlow()->decision(), AuthenticationFlow::Decision::Pending);
        QTRY_COMPARE_WITH_TIMEOUT(decided.count(), 1, 20000);
        QCOMPARE(window->authenticationFlow()->decision(), AuthenticationFlow::Decision::Registration);
        // Asked once, when the identities could be looked at.
        QCOMPARE(m_dialogs.askedWith.size(), 1);
        QVERIFY(m_dialogs.askedWith.first());
        QCOMPARE(m_dialogs.askedWith.first(), window->identityManager());
        QDialog* dialog = window->authenticationFlow()->registrationDialog();
        QVERIFY(dialog && dialog->isVisible());
        QVERIFY(!window->isVisible());
        QVERIFY(window->isAuthDialogActive());

        // The tray's way back leads to the dialog, never past it.
        dialog->hide();
        window->onShowMainFromTray();
        QVERIFY(!window->isVisible());
        QVERIFY(dialog->isVisible());

        m_dialogs.registration.completed(QStringLiteral("0123456789abcdef"), QStringLiteral("newcomer"));
        // The dashboard follows a second later, not at once.
        QVERIFY(!window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 10000);
        QVERIFY(!window->isAuthDialogActive());
    }

    // The settings key is settled on a worker thread (held back here, as a slow desktop key
    // store would). The ledger opens meanwhile, but the services that read the encrypted
    // settings, the sign-in among them, and the decision wait for it instead of failing or
    // blocking the window; the tiles and the peer server come with the key.
    void startUpWaitsForTheSettingsKeyWithoutBlocking()
    {
        m_dialogs.registrationRequired = true;
        KeyStoreHold hold;
        auto window = makeWindow(0);
        const MainServices& services = window->services();
        QSignalSpy ledgerOpened(services.commandQueue, &BlockchainAsyncCommandHandler::initializationComplete);
        QTRY_COMPARE_WITH_TIMEOUT(ledgerOpened.count(), 1, 20000);
        QVERIFY(ledgerOpened.first().first().toBool());
        // The ledger's report reaches the window on the next pass: it must not go on from there.
        QCoreApplication::processEvents();
        QVERIFY(!window->networkManager()->isStarted());
        QVERIFY(!services.identityManager);
        QVERIFY(!window->dashboard());
        QCOMPARE(window->networkManager()->serverPort(), quint16(0));
        QCOMPARE(window->authenticationFlow()->decision(), AuthenticationFlow::Decision::Pending);

        hold.release();
        QTRY_COMPARE_WITH_TIMEOUT(
            window->authenticationFlow()->decision(), AuthenticationFlow::Decision::Registration, 20000);
        QVERIFY(hold.releasedByTest());
        QCOMPARE(m_dialogs.askedWith, QList<GlobalIdentityManager*> { services.identityManager });
        QVERIFY(services.identityManager);
        QVERIFY(window->dashboard() && window->dashboard()->votesTile());
        QVERIFY(window->networkManager()->serverPort() != 0);
        QVERIFY(window->authenticationFlow()->registrationDialog()->isVisible());
    }

    void firstRunOffersSigningInWithAnExistingAccount()
    {
        m_dialogs.registrationRequired = true;
        auto window = makeWindow(0);
        QTRY_COMPARE_WITH_TIMEOUT(
            window->authenticationFlow()->decision(), AuthenticationFlow::Decision::Registration, 20000);
        QDialog* registration = window->authenticationFlow()->registrationDialog();
        QVERIFY(registration && registration->isVisible());
        QVERIFY(m_dialogs.registration.signInRequested);

        // Someone whose account was made elsewhere (or by an administrator) signs in instead.
        m_dialogs.registration.signInRequested();
        QVERIFY(!registration->isVisible());
        QDialog* login = window->authenticationFlow()->loginDialog();
        QVERIFY(login && login->isVisible());
        QVERIFY(window->isAuthDialogActive());
        QVERIFY(!window->isVisible());

        m_dialogs.login.succeeded();
        QVERIFY(window->isVisible());
        QVERIFY(!window->isAuthDialogActive());
    }

    // The founder signs out and in again with the password on a machine whose founder key
    // lives in the founder keystore. While the key does not open, the node cannot sign blocks:
    // the main window says so and asks for the passphrase, and once it is given the ledger
    // store signs again, the banner goes and peers hear the account again.
    void lockedValidatorIsToldAndUnlocks()
    {
        const QString passphrase = QStringLiteral("founder passphrase");
        QStringList answers; // what the unlock dialog is answered with, in turn; empty: cancelled
        int asked = 0;
        auto window = makeWindowWithRealAccounts([&](QWidget*, bool founder, const QString&) {
            ++asked;
            [&] { QVERIFY(founder); }();
            const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
            return AdminConsoleAccess::Unlock { !answer.isEmpty(), answer, false };
        });
        waitForLedger(*window);
        GlobalIdentityManager* identities = window->identityManager();
        BlockchainStorage* ledger = window->services().ledgerStore;
        NetworkManager* network = window->networkManager();
        SigningKeyBanner* banner = window->signingKeyBanner();
        const QString founderId = LedgerTestFixture::fixtureFounderUserId();
        const QString founderName = ledger->getIdentity(founderId).username;
        QVERIFY(!founderName.isEmpty());
        const QString keystorePath = FounderKeystore::defaultPath(
            DataPathManager::instance()->path(DataPathManager::BlockchainData));
        QVERIFY(FounderKeystore::seal(
            founderId, LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")), passphrase)
                    .save(keystorePath));

        // First sign-in on this machine, with the keystore: the founder signs.
        QVERIFY(identities->authenticateUser(founderName, passphrase));
        QVERIFY(ledger->hasLocalValidatorKeyPair());
        QVERIFY(banner->isHidden());
        QCOMPARE(network->getUserId(), founderId);

        // Signed out and in again while the keystore is away: signed in, but the key is locked.
        window->logoutUser();
        QVERIFY(!ledger->hasLocalValidatorKeyPair());
        const QString awayPath = keystorePath + QStringLiteral(".away");
        QVERIFY(QFile::rename(keystorePath, awayPath));
        QVERIFY(identities->authenticateUser(founderName, passphrase));
        m_dialogs.login.succeeded();
        // Asked at once after the sign-in; cancelled, it stays locked and says so.
        QTRY_COMPARE_WITH_TIMEOUT(asked, 1, 5000);
        QVERIFY(!ledger->hasLocalValidatorKeyPair());
        QVERIFY(!banner->isHidden());
        QVERIFY(banner->messageLabel()->text().contains(founderName));
        QVERIFY(banner->messageLabel()->text().endsWith(QLatin1Char('.')));
        QVERIFY(m_prompts.shown.isEmpty());
        // Peers are not told an account the node cannot prove.
        QCOMPARE(network->getUserId(), network->getNodeUserId());

        // The banner's button asks again: a wrong passphrase is reported and changes nothing.
        QVERIFY(QFile::rename(awayPath, keystorePath));
        answers = QStringList { QStringLiteral("not the passphrase") };
        banner->unlockButton()->click();
        QCOMPARE(asked, 2);
        QCOMPARE(m_prompts.titles(), QStringList { QStringLiteral("Authentication Failed") });
        QVERIFY(!ledger->hasLocalValidatorKeyPair());
        QVERIFY(!banner->isHidden());

        // The passphrase opens the key: the store signs again and peers hear the account.
        answers = QStringList { passphrase };
        banner->unlockButton()->click();
        QCOMPARE(asked, 3);
        QVERIFY(ledger->hasLocalValidatorKeyPair());
        QVERIFY(identities->hasAdminPrivateKey());
        QVERIFY(banner->isHidden());
        QCOMPARE(network->getUserId(), founderId);

        // The next tests start on a machine that remembers nobody and has no keystore.
        identities->logout();
        QVERIFY(QFile::remove(keystorePath));
    }

    void trayMenuLeadsToTheSignInFirst()
    {
        m_dialogs.registrationRequired = true;
        auto window = makeWindow(0);
        TrayController* tray = window->tray();
        // No tray host here: the menu and the activation handling work all the same.
        QVERIFY(!tray->trayIcon());
        const QList<QAction*> entries = tray->menuActions();
        QStringList texts;
        for (const QAction* entry : entries) {
            texts.append(entry->text());
        }
        QCOMPARE(texts,
            (QStringList { "Show Main Window", "Tooling Center", "Load Default Layout", "Save Current Layout",
                "Exit ZirovaNet" }));
        for (const QAction* entry : entries) {
            QVERIFY2(!entry->icon().isNull(), qPrintable(entry->text()));
        }

        QTRY_COMPARE_WITH_TIMEOUT(
            window->authenticationFlow()->decision(), AuthenticationFlow::Decision::Registration, 20000);
        QDialog* dialog = window->authenticationFlow()->registrationDialog();
        dialog->hide();
        entries.first()->trigger();
        QVERIFY(!window->isVisible());
        QVERIFY(dialog->isVisible());
        dialog->hide();
        tray->onSystemTrayActivated(QSystemTrayIcon::DoubleClick);
        QVERIFY(!window->isVisible());
        QVERIFY(dialog->isVisible());

        m_dialogs.registration.completed(QStringLiteral("0123456789abcdef"), QStringLiteral("newcomer"));
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 10000);
        window->showMinimized();
        // A single click leaves the window as it is; a double click or the menu restores it.
        tray->onSystemTrayActivated(QSystemTrayIcon::Trigger);
        QVERIFY(window->isMinimized());
        tray->onSystemTrayActivated(QSystemTrayIcon::DoubleClick);
        QVERIFY(!window->isMinimized());
        window->hide();
        entries.first()->trigger();
        QVERIFY(window->isVisible());

        // The tooling centre's entry opens through the launcher (which says when it cannot).
        const int shown = m_prompts.shown.size();
        entries.at(1)->trigger();
        QVERIFY(
            window->launcher()->window(QStringLiteral("thirdparty")) || m_prompts.shown.size() == shown + 1);
    }

    void adminConsoleAccess_data()
    {
        QTest::addColumn<QString>("account"); // "none", "signed out", "flag only", "administrator"
        QTest::addColumn<bool>("keyOpen");
        QTest::addColumn<QString>("typed"); // null: the dialog is cancelled
        QTest::addColumn<bool>("keyOpens"); // whether the typed password opens the key
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QStringList>("boxes");

        const QStringList none;
        QTest::newRow("no identity manager")
            << "none" << false << QString() << false << false << QStringList { "Access Denied" };
        QTest::newRow("nobody signed in")
            << "signed out" << false << QString() << false << false << QStringList { "Access Denied" };
        QTest::newRow("administrator flag without a grant")
            << "flag only" << true << QString() << false << false << QStringList { "Access Denied" };
        QTest::newRow("key already open") << "administrator" << true << QString() << false << true << none;
        QTest::newRow("key unlocked")
            << "administrator" << false << " secret " << true << true << QStringList { "Private Key Loaded" };
        QTest::newRow("wrong password") << "administrator" << false << "wrong" << false << true
                                        << QStringList { "Authentication Failed" };
        QTest::newRow("empty password")
            << "administrator" << false << "" << true << true << QStringList { "Access Cancelled" };
        QTest::newRow("cancelled") << "administrator" << false << QString() << true << true
                                   << QStringList { "Access Cancelled" };
    }

    void adminConsoleAccess()
    {
        QFETCH(QString, account);
        QFETCH(bool, keyOpen);
        QFETCH(QString, typed);
        QFETCH(bool, keyOpens);
        QFETCH(bool, opened);
        QFETCH(QStringList, boxes);

        GlobalIdentity identity;
        identity.userId = QStringLiteral("00aa00aa00aa00aa");
        identity.username = QStringLiteral("moderator");
        identity.isZirovaNetAdmin = true; // what the record claims; the ledger decides
        QStringList passwordsTried;
        int asked = 0;
        AdminConsoleAccess::Account fake;
        fake.exists = [&account] { return account != QLatin1String("none"); };
        fake.hasValidIdentity = [&account] { return account != QLatin1String("signed out"); };
        fake.currentIdentity = [&identity] { return identity; };
        fake.verifyAdminPrivileges = [&account, &identity](const QString& userId) {
            return account == QLatin1String("administrator") && userId == identity.userId;
        };
        fake.hasAdminPrivateKey = [&keyOpen] { return keyOpen; };
        fake.loadAdminPrivateKey = [&](const QString& password) {
            passwordsTried.append(password);
            keyOpen = keyOpens && password == typed;
            return keyOpen;
        };
        QWidget parent;
        AdminConsoleAccess access(
            fake, &m_prompts, &parent, [&](QWidget*, bool founder, const QString& username) {
                ++asked;
                [&] {
                    QVERIFY(!founder);
                    QCOMPARE(username, QStringLiteral("moderator"));
                }();
                AdminConsoleAccess::Unlock answer;
                answer.accepted = !typed.isNull();
                answer.password = typed;
                answer.staysUnlocked = true;
                return answer;
            });

        QCOMPARE(access.requestAccess(), opened);
        QCOMPARE(m_prompts.titles(), boxes);
        // Asked only when an administrator's key was not open yet.
        QCOMPARE(asked, opened && !boxes.isEmpty() ? 1 : 0);
        // A password is passed on exactly as typed, and an empty one not at all.
        QCOMPARE(passwordsTried, typed.isEmpty() ? QStringList() : QStringList { typed });
        QCOMPARE(access.isSessionUnlocked(), boxes == QStringList { "Private Key Loaded" });
    }

    void adminUnlockLastsUntilLogout()
    {
        bool keyOpen = false;
        bool stay = false;
        int asked = 0;
        AdminConsoleAccess::Account fake;
        fake.exists = [] { return true; };
        fake.hasValidIdentity = [] { return true; };
        fake.currentIdentity = [] {
            GlobalIdentity identity;
            identity.userId = LedgerTestFixture::fixtureFounderUserId();
            identity.username = QStringLiteral("testfounder");
            return identity;
        };
        fake.verifyAdminPrivileges = [](const QString&) { return true; };
        fake.hasAdminPrivateKey = [&keyOpen] { return keyOpen; };
        fake.loadAdminPrivateKey = [](const QString&) { return true; }; // opens it, but elsewhere
        QWidget parent;
        AdminConsoleAccess access(fake, &m_prompts, &parent, [&](QWidget*, bool founder, const QString&) {
            ++asked;
            [&] { QVERIFY(founder); }();
            return AdminConsoleAccess::Unlock { true, QStringLiteral("passphrase"), stay };
        });
        // Without the tick every opening asks again.
        QVERIFY(access.requestAccess());
        QVERIFY(access.requestAccess());
        QCOMPARE(asked, 2);
        stay = true;
        QVERIFY(access.requestAccess());
        QVERIFY(access.requestAccess());
        QCOMPARE(asked, 3);
        access.clearSession();
        QVERIFY(access.requestAccess());
        QCOMPARE(asked, 4);
    }

    void adminUnlockDialogTakesThePasswordAsTyped()
    {
        AdminKeyUnlockDialog founderDialog(true, QStringLiteral("testfounder"));
        QCOMPARE(founderDialog.windowTitle(), QStringLiteral("Administrative Access"));
        QCOMPARE(founderDialog.passwordEdit()->placeholderText(),
            QStringLiteral("Enter founder keystore passphrase"));
        QCOMPARE(founderDialog.passwordEdit()->echoMode(), QLineEdit::Password);
        QVERIFY(founderDialog.explanationLabel()->text().contains(QStringLiteral("Admin: testfounder")));
        QVERIFY(!founderDialog.stayUnlockedCheck()->isChecked());
        AdminKeyUnlockDialog ordinary(false, QStringLiteral("moderator"));
        QCOMPARE(ordinary.passwordEdit()->placeholderText(), QStringLiteral("Enter your password"));

        // The real dialog, answered by typing and pressing Return.
        QTimer::singleShot(0, this, [] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* dialog = qobject_cast<AdminKeyUnlockDialog*>(widget);
                    dialog && dialog->isVisible()) {
                    dialog->stayUnlockedCheck()->setChecked(true);
                    QTest::keyClicks(dialog->passwordEdit(), QStringLiteral(" pass phrase "));
                    QTest::keyClick(dialog->passwordEdit(), Qt::Key_Return);
                }
            }
        });
        const AdminConsoleAccess::Unlock answer
            = AdminConsoleAccess::askWithDialog(nullptr, false, QStringLiteral("moderator"));
        QVERIFY(answer.accepted);
        QCOMPARE(answer.password, QStringLiteral(" pass phrase "));
        QVERIFY(answer.staysUnlocked);
    }

    void adminConsoleOpensOnlyForTheLedgersAdministrators()
    {
        auto window = makeWindow(60000);
        window->openZirovaNetAdminConsole();
        QCOMPARE(m_prompts.last().text,
            QStringLiteral("Admin access requires a valid user identity. No identity manager available."));
        waitForLedger(*window);
        // The preferences' Admin page asks every user's request of the main window, which checks.
        QVERIFY(window->launcher()->open(QStringLiteral("settings")));
        auto* preferences = qobject_cast<UserSettingsWindow*>(window->launcher()->window(QStringLiteral("settings")));
        QVERIFY(preferences);
        QVERIFY(preferences->adminPage()->openAdminButton()->isEnabled());
        preferences->adminPage()->openAdminButton()->click();
        QCOMPARE(m_prompts.last().text,
            QStringLiteral("Admin access requires a valid user identity. Please log in first."));
        QVERIFY(!window->launcher()->window(QStringLiteral("superadmin")));

        // The founder, signed in with its key: no password is asked, and the console (not in
        // this build) says so plainly.
        GlobalIdentityManager* identities = window->identityManager();
        const GlobalIdentity founder
            = window->services().ledgerStore->getIdentity(LedgerTestFixture::fixtureFounderUserId());
        QVERIFY(identities->activateIdentity(
            founder, LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"))));
        m_prompts.shown.clear();
        preferences->adminPage()->openAdminButton()->click();
        QVERIFY(!m_prompts.titles().contains(QStringLiteral("Access Denied")));
        QVERIFY(window->launcher()->window(QStringLiteral("superadmin"))
            || m_prompts.last().title == QStringLiteral("Not Available Yet"));
    }

    void decisionWaitsForTheLedger()
    {
        m_dialogs.registrationRequired = false;
        m_dialogs.loginRequired = false;
        int applied = 0;
        AuthenticationFlow::Host host;
        host.hideWindows = [] {};
        host.updateUIForCurrentUser = [] {};
        host.applyPostAuthenticationState = [&applied] { ++applied; };
        AuthenticationFlow flow(&m_dialogs, &m_prompts, nullptr, host);
        flow.start(0);
        QTest::qWait(100);
        // The delay alone decides nothing: a slow ledger must not send an existing user to
        // registration.
        QCOMPARE(flow.decision(), AuthenticationFlow::Decision::Pending);
        QVERIFY(m_dialogs.askedWith.isEmpty());
        flow.onLedgerReady(true, nullptr, nullptr);
        QCOMPARE(flow.decision(), AuthenticationFlow::Decision::Authenticated);
        QCOMPARE(applied, 1);
    }

    void releaseKeyThatCannotBeUsedIsShown()
    {
        // The markers of a key around something that is none: updates would be checked against
        // nothing this node can use, which the user must see, not only the log.
        QSettings().setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey),
            QStringLiteral("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----"));
        const auto restore = qScopeGuard([] { QSettings().remove(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey)); });
        auto window = makeWindow(60000);
        QVERIFY(window->releaseKeyBanner()->isVisibleTo(window.get()));
        QCOMPARE(window->releaseKeyBanner()->messageLabel()->text(), ReleaseKeyConfig::current().problem);

        QSettings().remove(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey));
        window.reset();
        window = makeWindow(60000);
        QVERIFY(!window->releaseKeyBanner()->isVisibleTo(window.get()));
    }

    void aLedgerThatCannotOpenIsReported()
    {
        AuthenticationFlow::Host host;
        host.hideWindows = [] {};
        AuthenticationFlow flow(&m_dialogs, &m_prompts, nullptr, host);
        flow.start(0);
        flow.onLedgerReady(false, nullptr, nullptr);
        QTRY_COMPARE(flow.decision(), AuthenticationFlow::Decision::LedgerUnavailable);
        QCOMPARE(m_prompts.last().kind, QStringLiteral("critical"));
        QVERIFY(!flow.registrationDialog());
        QVERIFY(m_dialogs.askedWith.isEmpty());
    }

    void rememberedUserGoesStraightOn()
    {
        m_dialogs.registrationRequired = false;
        m_dialogs.loginRequired = false;
        auto window = makeWindow(0);
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 20000);
        QCOMPARE(window->authenticationFlow()->decision(), AuthenticationFlow::Decision::Authenticated);
        QVERIFY(!window->authenticationFlow()->registrationDialog());
        QVERIFY(!window->authenticationFlow()->loginDialog());
    }

    // The user remembered from the last run is signed in while the identity manager starts,
    // before the main window listens to it: the pages, and whatever else is per user, must
    // still be that user's.
    void rememberedUserFindsTheirPagesAfterARestart()
    {
        m_dialogs.registrationRequired = false;
        m_dialogs.loginRequired = false;
        const QString pageId = QStringLiteral("remembered-page");
        QString userId;
        {
            auto window = makeWindowWithRealAccounts();
            waitForLedger(*window);
            GlobalIdentityManager* identities = window->identityManager();
            identities->setRememberMe(true);
            QVERIFY(identities->registerUser(
                QStringLiteral("rememberme"), QStringLiteral("correct-horse-9"), QString(), -1, true, false));
            userId = identities->getCurrentIdentity().userId;
            QVERIFY(!userId.isEmpty());
            ContentManager* pages = window->services().contentManager;
            QCOMPARE(pages->currentUserId(), userId);
            QVERIFY(pages->saveUserPage(
                pageId, QStringLiteral("Kept"), QStringLiteral("<p>kept</p>"), QStringLiteral("html"), {}));
        }

        auto window = makeWindowWithRealAccounts();
        waitForLedger(*window);
        QCOMPARE(window->identityManager()->getCurrentIdentity().userId, userId);
        QCOMPARE(window->services().contentManager->currentUserId(), userId);
        QVERIFY(window->launcher()->open(QStringLiteral("pages")));
        auto* pagesWindow = qobject_cast<PagesWindow*>(window->launcher()->window(QStringLiteral("pages")));
        QVERIFY(pagesWindow);
        QCOMPARE(listedPages(pagesWindow), QStringList { pageId });
        // The next tests start on a machine that remembers nobody.
        window->identityManager()->logout();
    }

    // A sign-out takes the user's windows along, and a window made while nobody was signed in
    // lists the pages of whoever signs in next.
    void windowsFollowTheSignedInUser()
    {
        m_dialogs.registrationRequired = false;
        m_dialogs.loginRequired = false;
        auto window = makeWindowWithRealAccounts();
        waitForLedger(*window);
        GlobalIdentityManager* identities = window->identityManager();
        QVERIFY(identities->registerUser(
            QStringLiteral("switcher"), QStringLiteral("correct-horse-9"), QString(), -1, true, false));
        ContentManager* pages = window->services().contentManager;
        QVERIFY(pages->saveUserPage(
            QStringLiteral("switcher-page"), QStringLiteral("Mine"), QStringLiteral("<p>mine</p>"), QStringLiteral("html"), {}));
        QVERIFY(window->launcher()->open(QStringLiteral("pages")));
        QPointer<QWidget> before = window->launcher()->window(QStringLiteral("pages"));

        window->logoutUser();
        QCOMPARE(pages->currentUserId(), QString());
        QTRY_VERIFY(!before);
        QVERIFY(window->launcher()->open(QStringLiteral("pages")));
        auto* pagesWindow = qobject_cast<PagesWindow*>(window->launcher()->window(QStringLiteral("pages")));
        QVERIFY(pagesWindow);
        QVERIFY(!listedPages(pagesWindow).contains(QStringLiteral("switcher-page")));

        QVERIFY(identities->authenticateUser(QStringLiteral("switcher"), QStringLiteral("correct-horse-9")));
        QCOMPARE(pages->currentUserId(), identities->getCurrentIdentity().userId);
        QCOMPARE(listedPages(pagesWindow), QStringList { QStringLiteral("switcher-page") });
        // The next tests start on a machine that remembers nobody.
        identities->logout();
    }

    // Nothing typed into the sign-in or registration dialogs survives a sign-out: the next
    // person finds both empty (and so no Login to press with the last user's password).
    void signOutEmptiesTheSignInDialogs()
    {
        TileMainWindow::Options options;
        options.server.address = QHostAddress::LocalHost;
        options.prompts = &m_prompts;
        options.startupDecisionDelayMs = 60000;
        options.systemTray = false;
        options.identityManagerFactory = [](QObject* owner) { return new FixtureKeyIdentityManager(owner); };
        auto window = std::make_unique<TileMainWindow>(options);
        waitForLedger(*window);
        GlobalIdentityManager* identities = window->identityManager();
        AuthenticationFlow* flow = window->authenticationFlow();
        const QStringList credentialFields = { QStringLiteral("usernameEdit"), QStringLiteral("displayNameEdit"),
            QStringLiteral("passwordEdit"), QStringLiteral("confirmPasswordEdit") };
        const auto typeInto = [&credentialFields](QDialog* dialog) {
            int typed = 0;
            for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
                if (credentialFields.contains(edit->objectName())) {
                    edit->setText(QStringLiteral("typed-secret-9"));
                    ++typed;
                }
            }
            return typed;
        };
        const auto typedLeft = [&credentialFields](QDialog* dialog) {
            QStringList left;
            for (const QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
                if (credentialFields.contains(edit->objectName()) && !edit->text().isEmpty()) {
                    left.append(edit->objectName());
                }
            }
            return left;
        };

        // What the leaving user typed while signing up and in.
        flow->showUserRegistrationDialog();
        QCOMPARE(typeInto(flow->registrationDialog()), 4);
        flow->registrationDialog()->hide();
        flow->showUserLoginDialog();
        QCOMPARE(typeInto(flow->loginDialog()), 2);
        flow->loginDialog()->hide();
        QVERIFY(identities->registerUser(
            QStringLiteral("leaver"), QStringLiteral("correct-horse-9"), QString(), -1, true, false));

        window->logoutUser();
        QDialog* login = flow->loginDialog();
        QVERIFY(login && login->isVisible());
        QCOMPARE(typedLeft(login), QStringList());
        flow->showUserRegistrationDialog();
        QCOMPARE(typedLeft(flow->registrationDialog()), QStringList());
        flow->registrationDialog()->hide();
        flow->loginDialog()->hide();
    }

    void logoutLeadsBackToLoginAndIn()
    {
        m_dialogs.registrationRequired = false;
        m_dialogs.loginRequired = true;
        auto window = makeWindow(0);
        QTRY_COMPARE_WITH_TIMEOUT(
            window->authenticationFlow()->decision(), AuthenticationFlow::Decision::Login, 20000);
        QDialog* login = window->authenticationFlow()->loginDialog();
        QVERIFY(login && login->isVisible());
        m_dialogs.login.succeeded();
        login->hide();
        QVERIFY(window->isVisible());

        // A workspace window open at logout is hidden with the main window (or closed, when
        // the identity manager had someone signed in whose windows they were).
        QVERIFY(window->launcher()->open(QStringLiteral("streaming")));
        window->logoutUser();
        QCOMPARE(m_dialogs.logouts, 1);
        QVERIFY(!window->isVisible());
        const QPointer<QWidget> streaming = window->launcher()->window(QStringLiteral("streaming"));
        QVERIFY(!streaming || !streaming->isVisible());
        QVERIFY(window->isAuthDialogActive());
        QCOMPARE(window->authenticationFlow()->loginDialog(), login);
        QVERIFY(login->isVisible());
        QVERIFY(QSettings().contains(QStringLiteral("mainWindow/geometry")));
        // The automatic mode keeps the session for the next login.
        QVERIFY(window->layoutManager()->hasLayout(QLatin1String(WorkspaceLayoutManager::SessionLayoutName)));

        // Asking for an account leads to registration.
        m_dialogs.login.createAccountRequested();
        QVERIFY(!login->isVisible());
        QVERIFY(window->authenticationFlow()->registrationDialog()->isVisible());
        window->authenticationFlow()->registrationDialog()->hide();

        m_dialogs.login.succeeded();
        QVERIFY(window->isVisible());
        QVERIFY(!window->isAuthDialogActive());
        // The session layout reopened the streaming window.
        QVERIFY(window->launcher()->window(QStringLiteral("streaming"))->isVisible());
    }

    void layoutsCreateNoWindowsWhileSigningIn()
    {
        m_dialogs.registrationRequired = true;
        auto window = makeWindow(0);
        QTRY_VERIFY_WITH_TIMEOUT(window->isAuthDialogActive(), 20000);
        window->ensureWindowsExistForLayout({ QStringLiteral("streaming") });
        QVERIFY(!window->launcher()->window(QStringLiteral("streaming")));
        // The tray's default-layout entry is refused as well.
        const QStringList before = window->layoutManager()->getLayoutNames();
        window->onLoadDefaultLayoutFromTray();
        QTest::qWait(50);
        QCOMPARE(window->layoutManager()->getLayoutNames(), before);
    }

    void workspaceModeDecidesTheLayoutButtons()
    {
        auto window = makeWindow(60000);
        auto* save = window->findChild<QPushButton*>(QStringLiteral("saveLayoutButton"));
        auto* collapse = window->findChild<QPushButton*>(QStringLiteral("workspaceCollapseButton"));
        window->applyWorkspaceMode(QStringLiteral("auto"));
        QVERIFY(save->isHidden());
        QVERIFY(collapse->isHidden());
        window->applyWorkspaceMode(QStringLiteral("advanced"));
        QVERIFY(!save->isHidden());
        QCOMPARE(collapse->text(), QStringLiteral("»"));
        window->toggleWorkspaceCollapsed();
        QVERIFY(save->isHidden());
        QCOMPARE(collapse->text(), QStringLiteral("«"));
        QVERIFY(window->services().secureSettings->getSecureValue("workspace/advanced_collapsed").toBool());
    }

    void notificationsWaitForTheEventLoop()
    {
        QStringList console;
        ScriptedPrompts prompts;
        QWidget main;
        NetworkNotifications notifications(
            &main, &prompts, [&console](const QString& line) { console.append(line); });
        notifications.onAdminAnnouncement(QStringLiteral("Maintenance at noon"), QString(), QString(), 0);
        notifications.onAdminKick(QString(), 0);
        notifications.onAdminKick(QStringLiteral("spam"), 0);
        // Nothing is shown inside the handler that reported it.
        QVERIFY(prompts.shown.isEmpty());
        QTRY_COMPARE(prompts.shown.size(), 2);
        QCOMPARE(prompts.shown.at(0).title, QStringLiteral("Admin Announcement"));
        QVERIFY(prompts.shown.at(0).text.contains(
            QStringLiteral("(normal priority)\nFrom: System Admin\n\nMaintenance")));
        // The two kicks became one box, the later one.
        QCOMPARE(prompts.shown.at(1).kind, QStringLiteral("warning"));
        QCOMPARE(prompts.shown.at(1).title, QStringLiteral("Network Disconnection"));
        QVERIFY(prompts.shown.at(1).text.endsWith(QStringLiteral("Reason: spam")));
        QCOMPARE(console,
            (QStringList {
                "Admin announcement received: Maintenance at noon", "Kicked from network: spam" }));
        QVERIFY(NetworkNotifications::kickText(QString(), 0)
                    .endsWith(QStringLiteral("Reason: No reason provided")));
    }

    // A peer the node drops and refuses is named, with the reason, where the user looks.
    void aRefusedPeerIsNamedInTheMainWindow()
    {
        auto window = makeWindow(60000);
        Q_EMIT window->networkManager()->peerRefused(
            QStringLiteral("10.0.0.5"), QStringLiteral("repeatedly a malformed message"));
        const QString shown = window->statusBar()->currentMessage();
        QVERIFY2(shown.contains(QStringLiteral("10.0.0.5")) && shown.contains(QStringLiteral("repeatedly a malformed message")),
            qPrintable(shown));
    }

    void downloadBar_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1 MiB") << qint64(1048576) << "1.00 MB";
        QTest::newRow("1 GiB") << qint64(1073741824) << "1.00 GB";
    }

    void downloadBar()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(DownloadStatusBar::formatSize(bytes), text);
    }

    void downloadBarFollowsAnUpdate()
    {
        DownloadStatusBar bar;
        QVERIFY(bar.isHidden());
        bar.onFileDownloadProgress(QStringLiteral("/tmp/x/ZirovaNet"), 512, 0, 0, 0);
        QVERIFY(!bar.isHidden());
        QCOMPARE(bar.statusText(), QStringLiteral("Downloading: ZirovaNet (512 B / 0 B)"));
        QCOMPARE(bar.progressValue(), 0);

        bar.onDownloadStarted(3, 3000);
        QCOMPARE(bar.statusText(), QStringLiteral("Starting download of 3 files..."));
        bar.onFileDownloadComplete(QStringLiteral("a"), true);
        bar.onFileDownloadComplete(QStringLiteral("b"), false);
        bar.onFileDownloadProgress(QStringLiteral("dir/c.bin"), 250, 1000, 10.0, 3);
        QCOMPARE(bar.statusText(), QStringLiteral("Downloading file 2 of 3: c.bin (25%)"));
        QCOMPARE(bar.progressValue(), 25);

        bar.onUpdateError(QStringLiteral("bad signature"));
        QCOMPARE(bar.statusText(), QStringLiteral("Download error: bad signature"));
        QCOMPARE(bar.progressValue(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(bar.isHidden(), DownloadStatusBar::ResultVisibleMs + 2000);
    }

    // An update found is told in the main window, not only inside Settings.
    void mainWindowTellsOfAnAvailableUpdate()
    {
        auto window = makeWindow(60000);
        waitForLedger(*window);
        UpdateService* updates = window->services().networkManager->getUpdateManager();
        QVERIFY(updates);
        Q_EMIT updates->updateAvailable(QStringLiteral("9.8.7"), QStringLiteral("Faster"));
        auto* bar = window->findChild<DownloadStatusBar*>();
        QVERIFY(bar);
        QVERIFY(!bar->isHidden());
        QVERIFY2(bar->statusText().contains(QStringLiteral("Version 9.8.7 is available")), qPrintable(bar->statusText()));
    }

    void debugConsoleShowsTheLog()
    {
        auto window = makeWindow(60000);
        waitForStart(*window);
        DebugWindow* console = window->debugWindow();
        QVERIFY(console);
        QVERIFY(console->logFilePath().contains(QStringLiteral("debug_log_")));
        console->processBatch(
            { QStringLiteral("[10:00:00.000] first"), QStringLiteral("[10:00:00.001] second") });
        QCOMPARE(console->messageCount(), 2);
        auto* toggle = window->findChild<QPushButton*>(QStringLiteral("debugToggleButton"));
        window->toggleDebugMode();
        QVERIFY(console->isVisible());
        QVERIFY(toggle->isChecked());
        // Closed by its own controls, the button follows.
        console->close();
        QVERIFY(!toggle->isChecked());
    }

    void toolWindowExistsFromStartUp()
    {
        AsyncLogger::create();
        auto window = makeWindow(60000);
        waitForStart(*window);
        auto* tools = qobject_cast<ThirdPartyToolWindow*>(window->launcher()->window(QStringLiteral("thirdparty")));
        QVERIFY(tools);
        QCOMPARE(tools->parentWidget(), window.get());
        QVERIFY(tools->isWindow());
        QVERIFY(!tools->isVisible());
        // It reports the node's own overlay, and its lines reach the console before it is opened.
        QVERIFY(tools->findChild<QTreeWidget*>(QStringLiteral("toolStatusTree"))->topLevelItemCount() > 0);
        Q_EMIT tools->logMessageRequested(QStringLiteral("[Overlay] start-up probe"));
        QTRY_VERIFY_WITH_TIMEOUT(
            window->debugWindow()->lines().join('\n').contains(QStringLiteral("[Overlay] start-up probe")), 5000);
        // Opening the tooling centre shows this window rather than making a second one.
        window->openToolingCenter();
        QCOMPARE(window->launcher()->window(QStringLiteral("thirdparty")), tools);
        QVERIFY(tools->isVisible());
        window.reset();
        AsyncLogger::destroy();
    }

    // Each window a user opens from the main window, at the size it opens with, read as the
    // user sees it: nothing cut off, no button without words or explanation, no symbol that
    // needs an emoji font, no raw id of a person whose name is known. A picture of each is
    // kept with the build's test artefacts.
    void windowsReadWellAtTheirDefaultSize()
    {
        auto window = makeWindowWithRealAccounts();
        waitForLedger(*window);
        GlobalIdentityManager* identities = window->identityManager();
        BlockchainStorage* ledger = window->services().ledgerStore;
        const GlobalIdentity founder = ledger->getIdentity(LedgerTestFixture::fixtureFounderUserId());
        QVERIFY(identities->activateIdentity(founder, LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"))));
        window->updateUIForCurrentUser();
        QSet<QString> named;
        for (const GlobalIdentity& identity : ledger->searchIdentities(QString())) {
            if (!identity.username.isEmpty() || !identity.displayName.isEmpty()) {
                named.insert(identity.userId);
            }
        }
        QVERIFY(named.contains(founder.userId));
        // A community of the founder's, so the communities window names a person.
        QString garden;
        window->services().communityManager->createCommunity(QStringLiteral("Garden"), QStringLiteral("Flowers"),
            CommunityType::Public, founder.userId, QString(), false, true,
            [&garden](bool ok, const QString& communityId, const QString&) { garden = ok ? communityId : QString(); });
        QVERIFY(!garden.isEmpty());

        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QString shownName = founder.displayName.isEmpty() ? founder.username : founder.displayName;
        QCOMPARE(window->signedInLabel()->text(), QStringLiteral("Signed in as %1").arg(shownName));
        QVERIFY(window->signedInLabel()->toolTip().contains(founder.userId));
        // The header shows the version the build gave this executable, as the log does.
        const BuildIdentity build = BuildIdentity::compiledIn();
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("versionLabel"))->text(),
            QStringLiteral("v%1.%2.%3").arg(build.major).arg(build.minor).arg(build.patch));

        const auto check = [&named](QWidget* shown, const QString& name) {
            QCoreApplication::processEvents();
            // Every tab and page, each read as it is shown; the colours as they are painted.
            const QStringList findings = ShownWidgets::onEveryPage(shown, [&named, &name](QWidget* window) {
                QStringList found = ShownWidgets::clippedTexts(window)
                    + ShownWidgets::unexplainedIconButtons(window) + ShownWidgets::lowContrastTexts(window);
                // The debug console shows the log as it was written, ids and all; the
                // administration console, and the administrator's page of the preferences, name
                // an account with its id beside the name.
                if (name != QLatin1String("debug") && name != QLatin1String("superadmin")) {
                    found += ShownWidgets::emojiTexts(window);
                    for (const QString& shown : ShownWidgets::rawIds(window, named)) {
                        if (!shown.contains(QLatin1String("identityStatusLabel"))) {
                            found.append(shown);
                        }
                    }
                }
                return found;
            });
            for (const QString& finding : findings) {
                qWarning().noquote() << name + QStringLiteral(": ") + finding;
            }
            QVERIFY2(findings.isEmpty(),
                qPrintable(
                    name + QStringLiteral(": %1 texts read badly, listed above").arg(findings.size())));
            QVERIFY2(!ShownWidgets::keepScreenshot(shown, name).isEmpty(), qPrintable(name));
        };
        check(window.get(), QStringLiteral("main-window"));
        if (QTest::currentTestFailed()) {
            return;
        }
        const auto open = [&window](const QString& windowKey) {
            if (windowKey == QLatin1String("superadmin")) {
                window->openZirovaNetAdminConsole();
                return true;
            }
            return window->launcher()->open(windowKey);
        };
        for (const char* key : { "pages", "communities", "votes", "settings", "safety", "streaming", "peers",
                 "cachedpages", "superadmin", "debug", "thirdparty" }) {
            const QString windowKey = QLatin1String(key);
            QVERIFY2(open(windowKey), key);
            QWidget* opened = window->launcher()->window(windowKey);
            QVERIFY2(opened && opened->isVisible(), key);
            QVERIFY(QTest::qWaitForWindowExposed(opened));
            if (auto* list = opened->findChild<QListWidget*>(QStringLiteral("communityList")); list && list->count() > 0) {
                list->setCurrentRow(0);
            }
            if (windowKey == QLatin1String("pages")) {
                // Every editor tool is on screen, none folded behind the toolbar's "more" button.
                for (const char* tool : { "Insert Image", "Insert Video", "Insert Table", "Toggle Spell Check" }) {
                    const auto buttons = opened->findChildren<QToolButton*>();
                    const bool onScreen = std::any_of(buttons.begin(), buttons.end(), [tool, opened](QToolButton* button) {
                        return button->defaultAction() && button->defaultAction()->toolTip() == QLatin1String(tool)
                            && button->isVisibleTo(opened);
                    });
                    QVERIFY2(onScreen, tool);
                }
            }
            check(opened, windowKey);
            if (QTest::currentTestFailed()) {
                return;
            }
            if (windowKey == QLatin1String("votes")) {
                const auto buttons = opened->findChildren<QPushButton*>();
                const auto representatives = std::find_if(buttons.begin(), buttons.end(),
                    [](QPushButton* button) { return button->text() == QLatin1String("Representatives"); });
                QVERIFY(representatives != buttons.end());
                (*representatives)->click();
                auto* manager = opened->findChild<RepresentativeManagerWindow*>();
                QVERIFY(manager && manager->isWindow() && manager->isVisible());
                QVERIFY(QTest::qWaitForWindowExposed(manager));
                check(manager, QStringLiteral("representatives"));
                manager->close();
            }
            // Closed and opened again, a window comes back as large as it was, and where it came
            // back the first time: it does not creep across the screen with every opening.
            QCoreApplication::processEvents();
            const QRect first = opened->geometry();
            QRect settled;
            for (int time = 0; time < 3; ++time) {
                opened->close();
                QVERIFY2(open(windowKey), key);
                opened = window->launcher()->window(windowKey);
                QVERIFY(QTest::qWaitForWindowExposed(opened));
                const QRect again = opened->geometry();
                settled = time == 0 ? again : settled;
                QVERIFY2(again.size() == first.size() && again == settled,
                    qPrintable(QStringLiteral("%1 opened at %2,%3 %4x%5, first at %6,%7 %8x%9")
                                   .arg(windowKey)
                                   .arg(again.x()).arg(again.y()).arg(again.width()).arg(again.height())
                                   .arg(first.x()).arg(first.y()).arg(first.width()).arg(first.height())));
            }
        }
    }

    // The same windows on a real X server (Xvfb), in a child run of this test, so the
    // pictures kept are what an X display shows.
    void windowsReadWellOnAnXServer()
    {
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            QSKIP("Already on an X server");
        }
        if (!XvfbServer::isInstalled()) {
            QSKIP("Needs Xvfb (package xvfb)");
        }
        XvfbServer xvfb;
        QString error;
        QVERIFY2(xvfb.start(QSize(1600, 1000), &error), qPrintable(error));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), xvfb.displayName());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const QString picture = QStringLiteral(ZIROVA_BINARY_DIR "/test-artefacts/main-window-xcb.png");
        QFile::remove(picture);
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("windowsReadWellAtTheirDefaultSize") });
        QVERIFY(child.waitForFinished(240000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.right(4000).constData());
        QVERIFY2(output.contains("PASS   : TestTileMainWindow::windowsReadWellAtTheirDefaultSize()"),
            output.right(2000).constData());
        QVERIFY(QFileInfo::exists(picture));
    }

    // The safety settings window is reached from the Safety page of the preferences, which
    // the Settings tile opens: one click each, and the same window again on a second request.
    void safetyPageOpensTheSafetySettingsWindow()
    {
        auto window = makeWindow(60000);
        waitForStart(*window);
        window->show();
        QPushButton* settingsTile = tileTitled(*window, QStringLiteral("Settings"));
        QVERIFY(settingsTile);
        settingsTile->click();
        auto* preferences
            = qobject_cast<UserSettingsWindow*>(window->launcher()->window(QStringLiteral("settings")));
        QVERIFY(preferences);
        QVERIFY(preferences->isVisible());
        preferences->categoryList()->setCurrentRow(int(UserSettingsWindow::Safety));
        QPushButton* open = preferences->findChild<QPushButton*>(QStringLiteral("openSafetySettingsButton"));
        QVERIFY(open);
        QVERIFY(!window->launcher()->window(QStringLiteral("safety")));
        open->click();
        QWidget* safety = window->launcher()->window(QStringLiteral("safety"));
        QVERIFY(safety);
        QVERIFY(safety->isVisible());
        QCOMPARE(safety->windowTitle(), QStringLiteral("Safety Settings - ZirovaNet"));
        QVERIFY(window->layoutManager()->isRegistered(QStringLiteral("safety")));
        safety->close();
        open->click();
        QCOMPARE(window->launcher()->window(QStringLiteral("safety")), safety);
        QVERIFY(safety->isVisible());
    }

    // "Watch Stream" on a streaming peer in the peers window opens the streaming hub, which
    // joins that peer's stream.
    void watchStreamInThePeerListJoinsTheStream()
    {
        auto window = makeWindow(60000);
        window->openPeersOverview();
        auto* peers = qobject_cast<PeersWindow*>(window->launcher()->window(QStringLiteral("peers")));
        QVERIFY(peers);
        QVERIFY(QTest::qWaitForWindowExposed(peers));
        // The streamer's announcement, as the network hands it to the node's stream router.
        window->services().streamRouter->routeMessage(QStringLiteral("stella-id"),
            QJsonObject { { "type", "stream_announce" }, { "streamId", "concert-1" },
                { "streamerId", "stella-id" }, { "streamerName", "Stella" }, { "title", "Concert" } });
        PeerListWidget* list = peers->peerList();
        list->addPeer(QStringLiteral("stella-id"), QStringLiteral("Stella"));
        list->updatePeerStreamStatus(QStringLiteral("stella-id"), true, QStringLiteral("Concert"));
        QListWidgetItem* row = list->item(list->count() - 1);
        const QPoint position = list->visualItemRect(row).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, position, list->viewport()->mapToGlobal(position));
        QCoreApplication::sendEvent(list->viewport(), &event);
        QVERIFY(list->watchStreamAction()->isEnabled());
        QVERIFY(!window->launcher()->window(QStringLiteral("streaming")));
        list->watchStreamAction()->trigger();
        list->contextMenu()->hide();

        auto* hub = qobject_cast<StreamingWindow*>(window->launcher()->window(QStringLiteral("streaming")));
        QVERIFY(hub);
        QVERIFY(hub->isVisible());
        QVERIFY(hub->isViewing());
        QCOMPARE(hub->statusLabel()->text(), QStringLiteral("Watching: Concert"));
        QCOMPARE(hub->session()->streamInfo().streamerId, QStringLiteral("stella-id"));
    }

    // Help, "About ZirovaNet": the About dialog shows the built-in release history, which the
    // main window filled when it made its changelog.
    void aboutDialogShowsTheReleaseNotes()
    {
        auto window = makeWindow(60000);
        window->show();
        QAction* about = nullptr;
        for (QAction* action : window->menuBar()->actions()) {
            if (QMenu* menu = action->menu()) {
                for (QAction* entry : menu->actions()) {
                    if (entry->text() == QStringLiteral("&About ZirovaNet")) {
                        about = entry;
                    }
                }
            }
        }
        QVERIFY(about);
        QString shown;
        QStringList findings;
        QString kept;
        bool seen = false;
        QTimer::singleShot(0, this, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (!dialog) {
                return;
            }
            seen = true;
            if (auto* notes = dialog->findChild<QTextBrowser*>(QStringLiteral("releaseNotesView"))) {
                shown = notes->toPlainText();
            }
            findings = ShownWidgets::emojiTexts(dialog) + ShownWidgets::unexplainedIconButtons(dialog)
                + ShownWidgets::lowContrastTexts(dialog);
            kept = ShownWidgets::keepScreenshot(dialog, QStringLiteral("about"));
            dialog->close();
        });
        about->trigger();
        QVERIFY(seen);
        QVERIFY2(findings.isEmpty(), qPrintable(findings.join(QLatin1Char('\n'))));
        QVERIFY(!kept.isEmpty());
        QVERIFY2(shown.contains(QStringLiteral("Initial Release - Core P2P Text Editor")),
            qPrintable(shown.left(200)));
        QVERIFY(shown.contains(QStringLiteral("Major Update System & Streaming Features")));
    }

    void universalSettingsButtonForwardsToTheMainWindow()
    {
        UniversalSettingsWidget orphan(nullptr);
        QVERIFY(orphan.menu()->actions().isEmpty());

        auto window = makeWindow(60000);
        UniversalSettingsWidget widget(window.get());
        widget.updateMenu();
        const QList<QAction*> actions = widget.menu()->actions();
        QCOMPARE(actions.size(), 7); // five entries and two separators, once
        QCOMPARE(actions.last()->text(), QStringLiteral("Show Main Window"));

        window->showMinimized();
        actions.last()->trigger();
        QVERIFY(window->isVisible());
        QVERIFY(!window->isMinimized());
        actions.at(4)->trigger(); // user settings: the preferences window opens
        QWidget* preferences = window->launcher()->window(QStringLiteral("settings"));
        QVERIFY(preferences);
        QVERIFY(preferences->isVisible());
        QCOMPARE(preferences->windowTitle(), QStringLiteral("ZirovaNet Preferences"));

        // The streaming hub carries the button too, leading to this main window.
        QVERIFY(window->launcher()->open(QStringLiteral("streaming")));
        const auto buttons
            = window->launcher()->window(QStringLiteral("streaming"))->findChildren<UniversalSettingsWidget*>();
        QCOMPARE(buttons.size(), 1);
        buttons.first()->updateMenu();
        QCOMPARE(buttons.first()->menu()->actions().size(), 7);
    }

    void closingInAutomaticModeSavesTheSession()
    {
        auto window = makeWindow(60000);
        window->show();
        QVERIFY(window->launcher()->open(QStringLiteral("streaming")));
        window->close();
        const auto session
            = window->layoutManager()->getLayout(QLatin1String(WorkspaceLayoutManager::SessionLayoutName));
        QVERIFY(session.windows.contains(QStringLiteral("streaming")));
        QVERIFY(session.windows.value(QStringLiteral("streaming")).isVisible);
    }
};

ZIROVA_TEST_GUI_MAIN(TestTileMainWindow)
#include "tst_tilemainwindow.moc"
