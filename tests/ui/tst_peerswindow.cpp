// The peers window against real network managers on loopback: its settings and what reaches the
// network manager, the peer list and details, page-list replies and time-outs, and floods.
#include "content/followmanager.h"
#include "content/networkpagetransport.h"
#include "content/pagemessages.h"
#include "core/securesettingsmanager.h"
#include "core/cryptomanager.h"
#include "fixtureaccounts.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "loopbacknode.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "scriptedprompts.h"
#include "ui/peers/peerlistwidget.h"
#include "ui/peers/peerswindow.h"
#include "ui/peers/peerswindowform.h"
#include "zirovatest.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextEdit>

namespace {

const QString s_refreshKey = QStringLiteral("peersWindow/refreshInterval");

QStringList itemTexts(const QListWidget* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) {
        texts.append(list->item(row)->text());
    }
    return texts;
}

// A peers window on a node, with its boxes answered by a script and the node's page messages.
struct PeersWindowOf
{
    explicit PeersWindowOf(LoopbackNode& node)
        : window(&node.manager())
        , transport(&node.manager())
        , messages(&transport, nullptr, nullptr, nullptr)
    {
        window.setPrompts(&prompts);
        window.setPageMessages(&messages);
    }

    PeersWindow window;
    ScriptedPrompts prompts;
    NetworkPageTransport transport;
    PageMessages messages;
};

} // namespace

class TestPeersWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storedSettingsReachTheNetworkManager_data()
    {
        QTest::addColumn<QVariant>("refresh");
        QTest::addColumn<QVariant>("discovery");
        QTest::addColumn<QVariant>("autoDiscovery");
        QTest::addColumn<int>("windowRefresh");
        QTest::addColumn<QVariant>("storedRefreshAfter");
        QTest::addColumn<int>("spinBox");
        QTest::addColumn<int>("networkIntervalMs");
        QTest::addColumn<bool>("networkAutoDiscovery");

        QTest::newRow("nothing stored") << QVariant() << QVariant() << QVariant() << 15 << QVariant() << 15 << 15000 << true;
        QTest::newRow("too short") << QVariant(3) << QVariant(20) << QVariant(true) << 5 << QVariant(5) << 20 << 20000 << true;
        QTest::newRow("too long") << QVariant(301) << QVariant(60) << QVariant(false) << 300 << QVariant(300) << 60 << 60000 << false;
        QTest::newRow("not a number") << QVariant("soon") << QVariant(2) << QVariant(true) << 5 << QVariant(5) << 5 << 5000 << true;
        QTest::newRow("in range, left alone") << QVariant(60) << QVariant(100) << QVariant(true) << 60 << QVariant(60) << 60 << 60000 << true;
    }

    void storedSettingsReachTheNetworkManager()
    {
        QFETCH(QVariant, refresh);
        QFETCH(QVariant, discovery);
        QFETCH(QVariant, autoDiscovery);
        QFETCH(int, windowRefresh);
        QFETCH(QVariant, storedRefreshAfter);
        QFETCH(int, spinBox);
        QFETCH(int, networkIntervalMs);
        QFETCH(bool, networkAutoDiscovery);

        LoopbackNode node("alice");
        SecureSettingsManager* store = node.manager().secureSettings();
        store->removeSecureKey(s_refreshKey);
        store->removeSecureKey("network/discoveryInterval");
        store->removeSecureKey("network/autoDiscoveryEnabled");
        if (refresh.isValid()) {
            store->setSecureValue(s_refreshKey, refresh);
        }
        if (discovery.isValid()) {
            store->setSecureValue("network/discoveryInterval", discovery);
        }
        if (autoDiscovery.isValid()) {
            store->setSecureValue("network/autoDiscoveryEnabled", autoDiscovery);
        }
        PeersWindow window(&node.manager());
        QCOMPARE(window.refreshInterval(), windowRefresh);
        QCOMPARE(store->getSecureValue(s_refreshKey).isValid(), storedRefreshAfter.isValid());
        if (storedRefreshAfter.isValid()) {
            QCOMPARE(store->getSecureValue(s_refreshKey).toInt(), storedRefreshAfter.toInt());
        }
        QCOMPARE(window.form()->discoveryIntervalSpinBox->value(), spinBox);
        QCOMPARE(window.form()->discoveryIntervalSpinBox->suffix(), QStringLiteral(" sec"));
        QCOMPARE(node.manager().discoveryInterval(), networkIntervalMs);
        QCOMPARE(node.manager().isAutoDiscoveryEnabled(), networkAutoDiscovery);
        QCOMPARE(window.form()->autoDiscoveryCheckBox->isChecked(), networkAutoDiscovery);
    }

    void changesAreStoredAndApplied()
    {
        LoopbackNode node("alice");
        SecureSettingsManager* store = node.manager().secureSettings();
        PeersWindow window(&node.manager());
        window.form()->discoveryIntervalSpinBox->setValue(45);
        QCOMPARE(store->getSecureValue("network/discoveryInterval").toInt(), 45);
        QCOMPARE(node.manager().discoveryInterval(), 45000);
        window.form()->autoDiscoveryCheckBox->setChecked(false);
        QCOMPARE(store->getSecureValue("network/autoDiscoveryEnabled").toBool(), false);
        QVERIFY(!node.manager().isAutoDiscoveryEnabled());

        // Relay hosting belongs to the network manager, which stores it.
        QSignalSpy relay(&node.manager(), &NetworkManager::relayHostingEnabledChanged);
        window.form()->relayHostingCheckBox->setChecked(true);
        QVERIFY(node.manager().isRelayHostingEnabled());
        QCOMPARE(store->getSecureValue("network/relayHostingEnabled").toBool(), true);
        QCOMPARE(relay.size(), 1);
        PeersWindow second(&node.manager());
        QVERIFY(second.form()->relayHostingCheckBox->isChecked());
        window.form()->relayHostingCheckBox->setChecked(false);
        QCOMPARE(store->getSecureValue("network/relayHostingEnabled").toBool(), false);
    }

    // What the preferences page stores outlives the window: closing never writes an old value back.
    void preferencesSurviveTheWindow()
    {
        LoopbackNode node("alice");
        SecureSettingsManager* store = node.manager().secureSettings();
        store->setSecureValue(s_refreshKey, 20);
        {
            PeersWindow window(&node.manager());
            QCOMPARE(window.refreshInterval(), 20);
            // The preferences page stores a value and hands it to the open window.
            store->setSecureValue(s_refreshKey, 90);
            window.setRefreshInterval(90);
            QCOMPARE(window.refreshInterval(), 90);
            QCOMPARE(window.findChildren<QTimer*>().size() >= 1, true);
            // And once more without telling the window.
            store->setSecureValue(s_refreshKey, 120);
        }
        QCOMPARE(store->getSecureValue(s_refreshKey).toInt(), 120);

        PeersWindow window(&node.manager());
        window.setRefreshInterval(1000);
        QCOMPARE(window.refreshInterval(), 300);
        QCOMPARE(store->getSecureValue(s_refreshKey).toInt(), 300);
    }

    void withoutANetworkManagerOnlyDefaults()
    {
        PeersWindow window(nullptr);
        QCOMPARE(window.peerList()->count(), 0);
        QVERIFY(window.form()->autoDiscoveryCheckBox->isChecked());
        QVERIFY(!window.form()->relayHostingCheckBox->isChecked());
        QCOMPARE(window.form()->discoveryIntervalSpinBox->value(), 15);
        window.form()->scanForPeersButton->click();
        QVERIFY(window.form()->scanForPeersButton->isEnabled());
        QVERIFY(!window.form()->followButton->isEnabled());
        QCOMPARE(window.form()->followButton->text(), QStringLiteral("Follow"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Peers & Network"));
    }

    void peersDetailsAndSelection()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        LoopbackNode carol("carol");
        PeersWindowOf pages(alice);
        PeersWindow& window = pages.window;
        PageMessages& messages = pages.messages;
        window.setRequestTimeoutMs(300);
        // Every page may be seen here; the safety gate has a test of its own.
        window.setSafetyCheck([](const QString&, const QString&, const QString&) { return true; });

        alice.dial(bob);
        alice.dial(carol);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(alice.waitForPeer(carol.userId(), true));
        QTRY_COMPARE(window.peerList()->count(), 2);
        window.refreshPeerList();
        QCOMPARE(window.peerList()->count(), 2);

        const std::optional<PeerInfo> record = alice.manager().getPeerInfo(bob.userId());
        QVERIFY(record);
        const QString bobKey = record->peerId.isEmpty() ? record->userId : record->peerId;
        window.peerList()->selectPeer(bobKey);
        QCOMPARE(window.currentPeerId(), bobKey);
        const QString details = window.form()->peerDetailsText->toPlainText();
        // Bob is on loopback: this node reaches him on the LAN.
        QVERIFY2(details.contains(QStringLiteral("Connection: LAN\n")), qPrintable(details));
        QCOMPARE(window.form()->networkStatusText->toPlainText(),
            QStringLiteral("Connected to %1 via LAN").arg(record->username));
        // Bob never answers page requests: the list asks, then gives the button back.
        QCOMPARE(itemTexts(window.form()->peerPagesListWidget), QStringList({ PeersWindow::LoadingPagesText }));
        QVERIFY(!window.form()->viewPagesButton->isEnabled());
        QTRY_VERIFY(window.form()->viewPagesButton->isEnabled());
        QVERIFY(window.form()->networkStatusText->toPlainText().contains("did not send its page list"));
        QVERIFY(itemTexts(window.form()->peerPagesListWidget).isEmpty());

        // A list from another peer than the selected one is ignored; the selected one's is shown
        // and kept by its user id, so a refresh and a reselection ask no more.
        window.onPeerPageListReceived(carol.userId(), { "carol page" });
        QVERIFY(itemTexts(window.form()->peerPagesListWidget).isEmpty());
        window.onPeerPageListReceived(bob.userId(), { "First", "<b>Second</b>" });
        QCOMPARE(itemTexts(window.form()->peerPagesListWidget), QStringList({ "First", "<b>Second</b>" }));
        const int outstanding = messages.receiver().outstandingRequestCount();
        window.refreshPeerList();
        QCOMPARE(window.currentPeerId(), bobKey);
        QCOMPARE(itemTexts(window.form()->peerPagesListWidget), QStringList({ "First", "<b>Second</b>" }));
        window.peerList()->selectPeer(alice.manager().resolvePeerKey(carol.userId()));
        QCOMPARE(window.currentPeerId(), alice.manager().resolvePeerKey(carol.userId()));
        window.peerList()->selectPeer(bobKey);
        QCOMPARE(itemTexts(window.form()->peerPagesListWidget), QStringList({ "First", "<b>Second</b>" }));
        QCOMPARE(messages.receiver().outstandingRequestCount(), outstanding + 1); // carol's list only

        // A page that never comes gives the button back and says so.
        window.form()->peerPagesListWidget->setCurrentRow(0);
        QVERIFY(window.form()->viewSelectedPageButton->isEnabled());
        window.form()->viewSelectedPageButton->click();
        QVERIFY(window.form()->networkStatusText->toPlainText().contains("Loading page 'First'"));
        QVERIFY(!window.form()->viewSelectedPageButton->isEnabled());
        QTRY_VERIFY(window.form()->viewSelectedPageButton->isEnabled());
        QVERIFY(window.form()->networkStatusText->toPlainText().contains("did not arrive"));
        // A late answer opens nothing.
        window.onPeerPageContentReceived(bob.userId(), "First", "<p>late</p>");
        QVERIFY(window.pageDialogs().isEmpty());

        // Asking for A and then B opens only B; the page name is shown literally.
        window.form()->peerPagesListWidget->setCurrentRow(0);
        window.viewSelectedPage();
        window.form()->peerPagesListWidget->setCurrentRow(1);
        window.viewSelectedPage();
        window.onPeerPageContentReceived(bob.userId(), "First", "<p>A</p>");
        QVERIFY(window.pageDialogs().isEmpty());
        window.onPeerPageContentReceived(carol.userId(), "<b>Second</b>", "<p>B</p>");
        QVERIFY(window.pageDialogs().isEmpty());
        window.onPeerPageContentReceived(bob.userId(), "<b>Second</b>", "<p>B</p>");
        QCOMPARE(window.pageDialogs().size(), 1);
        QDialog* dialog = window.pageDialogs().first();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Page: <b>Second</b> (from %1)").arg(record->username));
        QVERIFY(dialog->findChild<QLabel*>("pageHeaderLabel")->text().contains("&lt;b&gt;Second&lt;/b&gt;"));
        QCOMPARE(window.form()->networkStatusText->toPlainText(), QStringLiteral("Loaded page '<b>Second</b>'"));
        dialog->close();
        QTRY_VERIFY(window.pageDialogs().isEmpty());

        // The selected peer leaves: both windows' lists lose it.
        QSignalSpy gone(&alice.manager(), &LedgerNetwork::peerDisconnected);
        bob.manager().disconnectFromPeer(alice.userId());
        QTRY_VERIFY(!gone.isEmpty());
        QTRY_COMPARE(window.peerList()->count(), 1);
        QVERIFY(window.currentPeerId() != bobKey);
    }

    // A follow the ledger's side refuses (here nothing can sign for the user, as on a computer
    // whose key was replaced elsewhere) is told with its reason, not left to the log, and the
    // button still offers to follow.
    void aRefusedFollowIsTold()
    {
        LedgerTestFixture::installFixtureFounder();
        LedgerTestFixture ledgers;
        ZirovaCrypto::CryptoManager crypto;
        BlockchainStorage* store = ledgers.createInitializedStore(QStringLiteral("follows"), nullptr, &crypto);
        QVERIFY(store);
        FollowManager follows;
        follows.initialize(store, nullptr, nullptr);
        follows.setCurrentUserIdSource([] { return QStringLiteral("me"); });
        follows.setTransactionSigner([](const QString&) { return QString(); });

        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        PeersWindowOf peers(alice);
        peers.window.setFollowManager(&follows);
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QTRY_COMPARE(peers.window.peerList()->count(), 1);
        peers.window.peerList()->selectPeer(alice.manager().resolvePeerKey(bob.userId()));
        QPushButton* follow = peers.window.form()->followButton;
        QVERIFY(follow->isEnabled());

        follow->click();

        QCOMPARE(peers.prompts.titles(), QStringList { QStringLiteral("Follow Not Recorded") });
        QVERIFY(!follows.lastError().isEmpty());
        QCOMPARE(peers.prompts.last().text, follows.lastError());
        QVERIFY(!follows.isFollowing(bob.userId()));
        QCOMPARE(follow->text(), QStringLiteral("Follow"));
    }

    // One row per peer, named the same way whichever event or refresh made it (the display
    // name it introduced itself with), and none for this computer's own account.
    void eachPeerOnceUnderOneName()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        bob.manager().setUsername(QStringLiteral("bob"));
        bob.manager().setDisplayName(QStringLiteral("Bob Builder"));
        PeersWindow window(&alice.manager());
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        const auto rows = [&window] {
            QStringList names;
            for (int row = 0; row < window.peerList()->count(); ++row) {
                names.append(window.peerList()->item(row)->text());
            }
            return names;
        };
        QTRY_COMPARE(rows(), QStringList { QStringLiteral("Bob Builder") });
        // The same peer named by its user id and its user name, and this node's own account.
        Q_EMIT alice.manager().peerConnected(bob.userId(), QStringLiteral("bob"));
        Q_EMIT alice.manager().peerConnected(alice.userId(), QStringLiteral("alice"));
        QCOMPARE(rows(), QStringList { QStringLiteral("Bob Builder") });
        window.refreshPeerList();
        QCOMPARE(rows(), QStringList { QStringLiteral("Bob Builder") });
    }

    // A peer's page is shown only when the local user's safety profile admits it, as in the
    // pages window: no profile, or a page rated above the profile, opens nothing and says so.
    void pagesPassTheUsersSafetyProfile()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        PeersWindowOf pages(alice);
        PeersWindow& window = pages.window;
        ScriptedPrompts& prompts = pages.prompts;
        ContentPermissionManager permissions;
        EnhancedContentManager safety;
        safety.setSafetyManagers(&permissions, nullptr, nullptr);
        window.setEnhancedContentManager(&safety);

        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QTRY_COMPARE(window.peerList()->count(), 1);
        window.peerList()->selectPeer(window.peerList()->item(0)->data(PeerListWidget::PeerIdRole).toString());
        window.onPeerPageListReceived(bob.userId(), { "Garden", "War" });
        const QString garden = QStringLiteral("<p>Tomatoes like sun and water.</p>");
        const QString violent = QStringLiteral("<p>The killer stabbed and murdered them; blood, gore and torture "
                                               "everywhere, a brutal massacre with guns and bombs.</p>");
        QVERIFY(safety.analyzeContentRating(violent) > General);
        const auto open = [&](int row, const QString& content) {
            window.form()->peerPagesListWidget->setCurrentRow(row);
            window.viewSelectedPage();
            const QString name = window.form()->peerPagesListWidget->item(row)->text();
            window.onPeerPageContentReceived(bob.userId(), name, content);
        };

        // No profile for Alice yet: nothing is shown.
        open(0, garden);
        QVERIFY(window.pageDialogs().isEmpty());
        QCOMPARE(prompts.last().title, QStringLiteral("Content Blocked"));
        QCOMPARE(window.form()->networkStatusText->toPlainText(),
            QStringLiteral("The page 'Garden' was blocked by your safety profile."));

        QVERIFY(permissions.createUserProfile(alice.userId(), QStringLiteral("alice")));
        open(0, garden);
        QCOMPARE(window.pageDialogs().size(), 1);
        const int shown = int(prompts.shown.size());
        open(1, violent);
        QCOMPARE(window.pageDialogs().size(), 1);
        QCOMPARE(prompts.shown.size(), shown + 1);
        QCOMPARE(prompts.last().title, QStringLiteral("Content Blocked"));
        QVERIFY(prompts.last().text.contains(QLatin1String("\"War\"")));
    }

    // Peers arriving and leaving in bursts, and a list of 10,000 names, leave the window
    // consistent. (How fast it copes is no business of a test: on a loaded machine any time
    // bound either fails or says nothing.)
    void floods()
    {
        LoopbackNode alice("alice");
        PeersWindow window(&alice.manager());
        NetworkManager& network = alice.manager();
        for (int burst = 0; burst < 5; ++burst) {
            for (int i = 0; i < 200; ++i) {
                Q_EMIT network.peerConnected(QStringLiteral("peer-%1-%2").arg(burst).arg(i), QStringLiteral("P%1").arg(i));
            }
            QCoreApplication::processEvents();
            for (int i = 0; i < 200; i += 2) {
                Q_EMIT network.peerDisconnected(QStringLiteral("peer-%1-%2").arg(burst).arg(i));
            }
            QCoreApplication::processEvents();
        }
        QCOMPARE(window.peerList()->count(), 500);
        // The periodic refresh trusts the network manager, which knows none of these.
        window.refreshPeerList();
        QCOMPARE(window.peerList()->count(), 0);

        LoopbackNode bob("bob");
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        window.refreshPeerList();
        window.peerList()->selectPeer(window.peerList()->item(0)->data(PeerListWidget::PeerIdRole).toString());
        QList<QString> names;
        for (int i = 0; i < 10000; ++i) {
            names.append(QStringLiteral("Page %1").arg(i));
        }
        window.onPeerPageListReceived(bob.userId(), names);
        QCOMPARE(window.form()->peerPagesListWidget->count(), 10000);
        QCOMPARE(window.form()->peerPagesListWidget->item(9999)->text(), QStringLiteral("Page 9999"));
    }
};

ZIROVA_TEST_GUI_MAIN(TestPeersWindow)
#include "tst_peerswindow.moc"
