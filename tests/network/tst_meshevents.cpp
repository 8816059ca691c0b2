// How the peer layer takes the mesh's events: a mesh session becomes an encrypted, verified
// session under the proven id (and is dropped when it proves another one), gossip travels as
// a typed session message, update texts enter without a sender and only for the kinds nodes
// gossip (a forged datagram cannot introduce a peer), and the public endpoint the mesh learns
// becomes the node's.
#include "discoverytestserver.h"
#include "fixtureaccounts.h"
#include "loglinecounter.h"
#include "loopbacknode.h"
#include "network/hybridnetworkengine.h"
#include "network/p2pmanager.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUdpSocket>
#include <QUuid>

#include <algorithm>
#include <optional>

using ZirovaTest::fixtureUserId;

namespace {

// Two connected TCP sockets on loopback: what a mesh session is once the mesh has opened it.
struct SocketPair
{
    QTcpServer server;
    QTcpSocket* dialler = nullptr;
    QTcpSocket* accepted = nullptr;

    explicit SocketPair(QObject* dialSide, QObject* acceptSide)
    {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        dialler = new QTcpSocket(dialSide);
        dialler->connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(dialler->waitForConnected(3000));
        QVERIFY(server.waitForNewConnection(3000));
        accepted = server.nextPendingConnection();
        accepted->setParent(acceptSide);
    }
};

P2PManager& meshOf(LoopbackNode& node)
{
    return *node.manager().getHybridEngine()->p2pManager();
}

// Runs the node's mesh without any discovery traffic, as tests on a shared machine must.
void startQuietMesh(LoopbackNode& node)
{
    meshOf(node).setAutoDiscoveryEnabled(false);
    meshOf(node).setUserInfo(node.userId(), QString());
    meshOf(node).startP2PNetwork();
}

// Every message of the given types that a node's dispatcher hands to its handlers.
class MessageRecorder : public QObject
{
public:
    MessageRecorder(NetworkManager& network, const QStringList& types)
    {
        for (const QString& type : types) {
            network.registerMessageHandler(
                type, this, [this](const PeerMessage& message) { messages.append(message); });
        }
    }

    int count(const QString& type) const
    {
        return int(std::count_if(messages.cbegin(), messages.cend(),
            [&type](const PeerMessage& message) { return message.type == type; }));
    }

    QList<PeerMessage> messages;
};

QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A gossip datagram as anyone who reaches the node's mesh port can write it: a text update
// that carries a message copied into the mesh.
void sendMeshCopy(QUdpSocket& forger, LoopbackNode& node, const QJsonObject& message)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject envelope { { "type", "gossip" }, { "messageType", "text_update" },
        { "sourceId", "forger" }, { "targetId", QString() },
        { "payload",
            QJsonObject { { "text", "__UPDATE_MSG__:" + compactText(message) }, { "timestamp", now } } },
        { "timestamp", now }, { "messageId", QUuid::createUuid().toString(QUuid::WithoutBraces) },
        { "hopCount", 1 }, { "path", QJsonArray { "forger" } } };
    forger.writeDatagram(
        compactText(envelope).toUtf8(), QHostAddress::LocalHost, meshOf(node).getLocalPort());
}

// Each peer a node's table holds: who, on which connection, proven or not.
QStringList peerTableOf(NetworkManager& network)
{
    QStringList rows;
    for (const PeerInfo& peer : network.getConnectedPeers()) {
        rows.append(QStringLiteral("%1 %2 socket %3 %4")
                        .arg(peer.userId, peer.deviceId, QString::number(quintptr(peer.socket.data()), 16),
                            peer.verified ? "verified" : "unverified"));
    }
    rows.sort();
    return rows;
}

} // namespace

class TestMeshEvents : public QObject
{
    Q_OBJECT

private:
    DiscoveryTestServer m_presence;

private Q_SLOTS:
    void initTestCase()
    {
        // Every address the mesh and the presence client would reach is this process's own.
        QVERIFY(m_presence.listen());
        QSettings().setValue("mesh/stunHost", QString());
        QSettings().setValue("presence/serverUrl", m_presence.url());
        QSettings().setValue("presence/ipEchoUrls", QStringList { m_presence.url() + "/ip" });
        QSettings().setValue("presence/stunHost", QString());
    }

    void aPeerThePresenceServerListsIsDialledAndProven()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        HybridNetworkEngine& atAlice = *alice.manager().getHybridEngine();
        HybridNetworkEngine& atBob = *bob.manager().getHybridEngine();
        // The node hands the presence client its discovery-server address: here, the test's.
        for (HybridNetworkEngine* engine : { &atAlice, &atBob }) {
            engine->setDiscoveryServer(m_presence.url());
        }
        atAlice.configureInternetIdentity(alice.userId(), "alice", alice.port());
        atBob.configureInternetIdentity(bob.userId(), "bob", bob.port());
        atBob.setP2PAutoDiscoveryEnabled(false);

        // Bob runs both transports and announces himself, with the address the echo told him
        // once it has; Alice only asks for the list.
        atBob.setInternetUpdateInterval(1);
        atBob.startHybridNetwork();
        QVERIFY(atBob.isP2PNetworkActive());
        QVERIFY(atBob.internetManager()->isAnnouncing());
        QTRY_COMPARE(m_presence.presence().value(bob.userId()).value("publicIP").toString(), QString("127.0.0.1"));
        atAlice.startInternetDiscovery();
        QVERIFY(alice.waitForPeer(bob.userId(), true, 10000));
        QVERIFY(bob.waitForPeer(alice.userId(), true, 10000));

        // Listed again, or listing Alice herself, it dials nobody.
        const int links = alice.manager().liveConnectionCount();
        alice.manager().onInternetPeerDiscovered(bob.userId(), "bob", "127.0.0.1");
        alice.manager().onInternetPeerDiscovered(alice.userId(), "alice", "127.0.0.1");
        QCOMPARE(atAlice.internetManager()->pendingDirectConnections(), 0);
        QTest::qWait(200);
        QCOMPARE(alice.manager().liveConnectionCount(), links);

        atBob.stopHybridNetwork();
        QVERIFY(!atBob.isP2PNetworkActive());
        QVERIFY(!atBob.internetManager()->isAnnouncing());
        atAlice.stopInternetDiscovery();
    }

    void aLongPresenceListIsDialledOnlyUpToTheCap()
    {
        // One list of many peers, all at one listener: only so many dials go out at once.
        for (const QString& listed : m_presence.presence().keys()) {
            m_presence.removePresence(listed);
        }
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        int accepted = 0;
        connect(&listener, &QTcpServer::newConnection, &listener, [&] {
            while (listener.nextPendingConnection()) {
                ++accepted;
            }
        });
        for (int i = 0; i < 20; ++i) {
            const QString id = QStringLiteral("listed-%1").arg(i);
            m_presence.setPresence(id,
                { { "userId", id }, { "username", id }, { "publicIP", "127.0.0.1" },
                    { "port", int(listener.serverPort()) } });
        }
        LoopbackNode alice("alice");
        HybridNetworkEngine& engine = *alice.manager().getHybridEngine();
        engine.setDiscoveryServer(m_presence.url());
        engine.configureInternetIdentity(alice.userId(), "alice", alice.port());
        QSignalSpy listed(&engine, &HybridNetworkEngine::internetPeerDiscovered);
        engine.startInternetDiscovery();
        QTRY_COMPARE(listed.count(), 20);
        QTRY_COMPARE(accepted, int(NetworkManager::MaxPendingInternetDials));
        QTest::qWait(300);
        QCOMPARE(accepted, int(NetworkManager::MaxPendingInternetDials));
        engine.stopInternetDiscovery();
    }

    void anEngineWithoutItsTransportsAnswersTheDefaults()
    {
        HybridNetworkEngine engine;
        QSignalSpy status(&engine, &HybridNetworkEngine::networkStatusChanged);
        delete engine.internetManager();
        delete engine.p2pManager();
        engine.configureInternetIdentity("id", "name", 1);
        engine.configureMeshIdentity("id", "name");
        engine.startHybridNetwork();
        engine.startInternetDiscovery();
        engine.connectToInternetPeer("id");
        engine.startP2PNetwork();
        engine.broadcastTextUpdate("text");
        engine.setP2PAutoDiscoveryEnabled(false);
        QString error;
        QVERIFY(!engine.addManualPeer(P2PPeerInfo(), {}, &error));
        QVERIFY(!engine.isP2PNetworkActive());
        QVERIFY(engine.isP2PAutoDiscoveryEnabled());
        QCOMPARE(engine.getLocalPort(), quint16(0));
        QCOMPARE(engine.getPublicPort(), quint16(0));
        QCOMPARE(engine.getNodeHash(), QString());
        QVERIFY(engine.internetPeers().isEmpty());
        engine.stopHybridNetwork();
        QCOMPARE(status.count(), 0);
    }

    void aMeshSessionIsVerifiedAndCarriesGossip()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        startQuietMesh(alice);
        startQuietMesh(bob);
        QSignalSpy connectedAtBob(&bob.manager(), &NetworkManager::peerConnected);
        SocketPair pair(&meshOf(alice), &meshOf(bob));
        meshOf(alice).registerSession(bob.userId(), pair.dialler);
        meshOf(bob).registerSession(alice.userId(), pair.accepted);

        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QCOMPARE(alice.manager().getPeerInfo(bob.userId())->connectionType, QString("p2p"));
        QCOMPARE(connectedAtBob.size(), 1);

        QSignalSpy texts(&bob.manager(), &NetworkManager::textUpdateReceived);
        meshOf(alice).broadcastTextUpdate("away for lunch");
        QVERIFY(texts.wait(3000));
        QCOMPARE(texts.at(0).at(0).toString(), bob.manager().getPeerInfo(alice.userId())->peerId);
        QCOMPARE(texts.at(0).at(1).toString(), QString("away for lunch"));

        // An update message copied into the mesh enters without a sender.
        MessageRecorder copies(bob.manager(), { "transaction" });
        meshOf(alice).broadcastTextUpdate(
            "__UPDATE_MSG__:" + QJsonDocument(QJsonObject { { "type", "transaction" } }).toJson());
        QTRY_COMPARE_WITH_TIMEOUT(copies.messages.size(), 1, 30000);
        QVERIFY(copies.messages.at(0).peerKey.isEmpty());

        // The session ends with the mesh's link.
        QSignalSpy gone(&bob.manager(), &NetworkManager::peerDisconnected);
        pair.dialler->abort();
        QVERIFY(gone.wait(3000));
        QVERIFY(!bob.manager().getPeerInfo(alice.userId()));
    }

    void aLinkOpenedFromBothSidesAndASecondLinkEndAsOne_data()
    {
        QTest::addColumn<bool>("aliceDialsTheSecond");
        QTest::newRow("alice dials the second link") << true;
        QTest::newRow("bob dials the second link") << false;
    }

    void aLinkOpenedFromBothSidesAndASecondLinkEndAsOne()
    {
        QFETCH(bool, aliceDialsTheSecond);
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        startQuietMesh(alice);
        startQuietMesh(bob);
        // A simultaneous open: one connection that each end's dialer connected, so each end
        // counts it as its own dial.
        SocketPair both(&meshOf(alice), &meshOf(bob));
        meshOf(alice).registerSession(bob.userId(), both.dialler, true);
        meshOf(bob).registerSession(alice.userId(), both.accepted, true);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));

        // A second link, dialled by one end and accepted by the other.
        LoopbackNode& dialling = aliceDialsTheSecond ? alice : bob;
        LoopbackNode& accepting = aliceDialsTheSecond ? bob : alice;
        SocketPair second(&meshOf(dialling), &meshOf(accepting));
        meshOf(dialling).registerSession(accepting.userId(), second.dialler, true);
        meshOf(accepting).registerSession(dialling.userId(), second.accepted, false);

        // Each end's side of the two links, in the same order.
        const QList<QPointer<QTcpSocket>> atAlice { both.dialler, aliceDialsTheSecond ? second.dialler : second.accepted };
        const QList<QPointer<QTcpSocket>> atBob { both.accepted, aliceDialsTheSecond ? second.accepted : second.dialler };
        const auto open = [](const QList<QPointer<QTcpSocket>>& ends) {
            QList<int> links;
            for (int i = 0; i < ends.size(); ++i) {
                if (ends.at(i) && ends.at(i)->state() == QAbstractSocket::ConnectedState) {
                    links.append(i);
                }
            }
            return links;
        };
        // Both ends choose the same one of the two and close the other: not both, not neither.
        QTRY_VERIFY_WITH_TIMEOUT(open(atAlice).size() <= 1 && open(atBob).size() <= 1, 10000);
        QTest::qWait(300);
        QCOMPARE(open(atAlice).size(), 1);
        QCOMPARE(open(atAlice), open(atBob));
        const QTcpSocket* kept = atAlice.at(open(atAlice).first());
        QVERIFY(alice.manager().getPeerInfo(bob.userId()));
        QCOMPARE(alice.manager().getPeerInfo(bob.userId())->socket.data(), kept);
        QVERIFY(bob.manager().getPeerInfo(alice.userId()));
        // Each mesh files the kept link under the computer it proved: account and device.
        QCOMPARE(meshOf(alice).sessionPeerIds(), QStringList { alice.manager().resolvePeerKey(bob.userId()) });
        QCOMPARE(meshOf(bob).sessionPeerIds(), QStringList { bob.manager().resolvePeerKey(alice.userId()) });

        // The kept link carries the session on.
        QSignalSpy texts(&bob.manager(), &NetworkManager::textUpdateReceived);
        meshOf(alice).broadcastTextUpdate("still here");
        QVERIFY(texts.wait(3000));
        // The nodes shut down with the link still open.
    }

    // Three links between two nodes: the mesh's, and one dialled by each node. Steps are opened
    // one after another, the links of one step at once; a node sees the two dials of one step in
    // opposite orders, since each admits the link the other dialled first.
    void threeLinksEndAsTheSameOneAtBothEnds_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::newRow("mesh, then both dial at once") << "mesh|alice,bob";
        QTest::newRow("both dial at once, then mesh") << "alice,bob|mesh";
        QTest::newRow("alice dials, mesh, bob dials") << "alice|mesh|bob";
    }

    void threeLinksEndAsTheSameOneAtBothEnds()
    {
        QFETCH(QString, steps);
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        startQuietMesh(alice);
        startQuietMesh(bob);
        SocketPair mesh(&meshOf(alice), &meshOf(bob));
        const auto open = [&](const QString& link) {
            if (link == QLatin1String("mesh")) {
                // Opened from both sides at once: each end's dialer connected it.
                meshOf(alice).registerSession(bob.userId(), mesh.dialler, true);
                meshOf(bob).registerSession(alice.userId(), mesh.accepted, true);
                return;
            }
            // Unnamed, so a node that knows its peer already dials all the same.
            LoopbackNode& from = link == QLatin1String("alice") ? alice : bob;
            const LoopbackNode& to = link == QLatin1String("alice") ? bob : alice;
            from.manager().connectToPeer(QStringLiteral("127.0.0.1"), to.port(), QString());
        };

        std::optional<LogLineCounter> retired(std::in_place, QStringList { LogLineCounter::RetiredLink });
        int opened = 0;
        for (const QString& step : steps.split(u'|')) {
            for (const QString& link : step.split(u',')) {
                open(link);
                ++opened;
            }
            // Every link so far has been admitted at both ends: each end retired all but one.
            QVERIFY(alice.waitForPeer(bob.userId(), true));
            QVERIFY(bob.waitForPeer(alice.userId(), true));
            QTRY_COMPARE_WITH_TIMEOUT(retired->count(LogLineCounter::RetiredLink), 2 * (opened - 1), 30000);
        }
        retired.reset();

        // The retired links close after their grace; one link is left, the same at both ends.
        QTRY_VERIFY_WITH_TIMEOUT(
            alice.manager().liveConnectionCount() == 1 && bob.manager().liveConnectionCount() == 1, 30000);
        const std::optional<PeerInfo> atAlice = alice.manager().getPeerInfo(bob.userId());
        const std::optional<PeerInfo> atBob = bob.manager().getPeerInfo(alice.userId());
        QVERIFY(atAlice && atAlice->socket && atAlice->verified);
        QVERIFY(atBob && atBob->socket && atBob->verified);
        QCOMPARE(atAlice->socket->localPort(), atBob->socket->peerPort());
        QCOMPARE(atAlice->socket->peerPort(), atBob->socket->localPort());

        // Messages sent now arrive with their sender known.
        QVERIFY(LoopbackNode::exchangeNotes(alice, bob));
    }

    void aMeshSessionThatProvesAnotherIdIsDropped()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        SocketPair pair(&meshOf(alice), &meshOf(bob));
        QSignalSpy closed(pair.dialler, &QTcpSocket::disconnected);
        // The mesh believed the far end to be carol; it is bob, who proves it.
        alice.manager().onP2PPeerConnected(fixtureUserId("carol"), pair.dialler);
        bob.manager().onP2PPeerConnected(alice.userId(), pair.accepted);
        QVERIFY(closed.wait(5000) || pair.dialler->state() == QAbstractSocket::UnconnectedState);
        QVERIFY(!alice.manager().getPeerInfo(bob.userId()));
        QVERIFY(!alice.manager().getPeerInfo(fixtureUserId("carol")));
    }

    void meshEventsReachThePeerLayer()
    {
        LoopbackNode alice("alice");
        NetworkManager& network = alice.manager();
        QSignalSpy connected(&network, &NetworkManager::peerConnected);
        QSignalSpy texts(&network, &NetworkManager::textUpdateReceived);
        QSignalSpy publicIp(&network, &NetworkManager::publicIPDetected);
        QSignalSpy status(&network, &NetworkManager::p2pStatusChanged);
        QSignalSpy gaveUp(&network, &NetworkManager::directConnectionFailed);

        // A discovery is no connection.
        network.onP2PPeerDiscovered("someone", "Someone");
        QCOMPARE(connected.size(), 0);
        // Texts from peers without a session, in any letter case of the prefix, change nothing.
        network.onP2PTextUpdate("someone", "hello");
        network.onP2PTextUpdate("someone", "__update_msg__:{\"type\":\"test_note\"}");
        network.onP2PTextUpdate("someone", "__UPDATE_MSG__:[1,2]");
        QCOMPARE(texts.size(), 0);
        QVERIFY(alice.notes.isEmpty());
        network.onP2PPeerDisconnected("someone");
        // The mesh giving up on a peer is heard through the engine by whoever uses the node.
        Q_EMIT meshOf(alice).directConnectionFailed("someone");
        QCOMPARE(gaveUp.size(), 1);
        QCOMPARE(gaveUp.at(0).at(0).toString(), QString("someone"));

        network.onP2PPublicEndpointDiscovered("203.0.113.7", 40000);
        network.onP2PPublicEndpointDiscovered("203.0.113.7", 40001);
        QCOMPARE(publicIp.size(), 1);
        QCOMPARE(network.getPublicIP(), QString("203.0.113.7"));
        QCOMPARE(network.getPublicP2PPort(), quint16(40001));

        startQuietMesh(alice);
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.at(0).at(0).toBool(), true);
        network.stopP2PNetwork();
        QCOMPARE(status.size(), 2);
        QCOMPARE(network.getPublicP2PPort(), quint16(0));
    }

    void aForgedMeshCopyIsTakenOnlyForGossipedKinds_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<bool>("taken");
        const auto introduction = [](const QString& account) {
            return QJsonObject { { "type", "user_info" }, { "userId", fixtureUserId(account) },
                { "username", account }, { "port", 54321 } };
        };
        const QJsonObject peerList { { "type", "peer_list" },
            { "peers",
                QJsonArray { QJsonObject {
                    { "userId", fixtureUserId("carol") }, { "address", "127.0.0.1" }, { "port", 9 } } } } };
        // Introductions in the name of a connected peer that proved nothing, and of a
        // remembered peer that is away: each would file a peer with no connection behind it.
        QTest::newRow("user_info of a connected peer") << introduction("bob") << false;
        QTest::newRow("user_info of a remembered peer") << introduction("carol") << false;
        QTest::newRow("peer_list") << peerList << false;
        // What nodes gossip, and so copy into the mesh, still comes that way.
        const QJsonObject transaction { { "type", "transaction" }, { "transaction", QJsonObject() } };
        const QJsonObject identityUpdate { { "type", "identity_update" },
            { "userId", fixtureUserId("carol") } };
        QTest::newRow("transaction") << transaction << true;
        QTest::newRow("identity_update") << identityUpdate << true;
    }

    void aForgedMeshCopyIsTakenOnlyForGossipedKinds()
    {
        QFETCH(QJsonObject, message);
        QFETCH(bool, taken);
        const QString type = message.value("type").toString();
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        // Alice's ledger does not hold Bob's key yet: he stays connected, unverified.
        alice.manager().setAccountKeyLookup([bobId = bob.userId()](const QString& userId) {
            return userId == bobId ? QString() : ZirovaTest::fixtureAccountPublicKey(userId);
        });
        bob.dial(alice);
        QVERIFY(alice.waitForPeer(bob.userId(), false));
        QVERIFY(alice.manager().verifiedUserId(bob.userId()).isEmpty());
        // Carol was reached with a share code once and is not connected now.
        ManualPeerRecord carol;
        carol.peerId = fixtureUserId("carol");
        carol.username = "carol";
        carol.directAddresses = QStringList { "127.0.0.1" };
        carol.serverPort = 9;
        carol.autoConnect = false;
        alice.manager().persistManualPeerRecord(carol);
        const auto forgetCarol = qScopeGuard([&alice] { alice.manager().clearManualPeerCache(); });
        startQuietMesh(alice);

        const QStringList peersBefore = peerTableOf(alice.manager());
        const QHash<QString, ManualPeerRecord> rememberedBefore = alice.manager().manualPeerCache().records();
        const QString barrier = "identity_request";
        MessageRecorder arrived(alice.manager(), { type, barrier });
        QUdpSocket forger;
        sendMeshCopy(forger, alice, message);
        // Datagrams from one socket over loopback are handled in turn: once the second is in,
        // the first has been handled.
        sendMeshCopy(forger, alice, QJsonObject { { "type", barrier }, { "userId", carol.peerId } });
        QTRY_COMPARE_WITH_TIMEOUT(arrived.count(barrier), 1, 30000);

        QCOMPARE(peerTableOf(alice.manager()), peersBefore);
        QVERIFY(alice.manager().manualPeerCache().records() == rememberedBefore);
        QCOMPARE(arrived.count(type), taken ? 1 : 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshEvents)
#include "tst_meshevents.moc"
