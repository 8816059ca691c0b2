// The mesh manager in one process: records, address rules, the datagram protocol, gossip and the
// peer cache. Tests that start a mesh first move the process into a lab namespace of its own,
// so its broadcasts and LAN ports stay inside the test.
#include "network/meshaddressrules.h"
#include "network/meshgossip.h"
#include "network/meshlanlistener.h"
#include "network/meshpeertable.h"
#include "network/meshratelimiter.h"
#include "network/p2pmanager.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

namespace {

// The type and peerId are inserted last, so they replace any same-named entries a caller passes in
// members. The object is taken by value, which leaves the caller's copy alone.
QJsonObject announcement(const QString& peerId, QJsonObject members = QJsonObject())
{
    members.insert(QStringLiteral("type"), QStringLiteral("peer_announcement"));
    members.insert(QStringLiteral("peerId"), peerId);
    return members;
}

// Gives the bytes a peer would put on the wire, so a test can either pass them straight to
// handleDatagram or send them through a RawPeer socket.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A raw UDP endpoint on loopback that plays a peer sending datagrams by hand.
class RawPeer
{
public:
    // Port 0 lets the system pick a free port, which the tests read back from socket.localPort().
    // The bound address is also the sender address the manager sees, so two peers on different
    // addresses count as different sources.
    explicit RawPeer(const QHostAddress& address = QHostAddress::LocalHost) : address(address)
    {
        QVERIFY(socket.bind(address, 0));
    }
    // The manager under test runs in the same network namespace, so the peer's own address also
    // serves as the destination and only the port has to be given.
    void send(const QByteArray& bytes, quint16 port) { socket.writeDatagram(bytes, address, port); }
    // Every JSON datagram that arrives within waitMs.
    QList<QJsonObject> receive(int waitMs)
    {
        // Waits out the whole of waitMs even when datagrams come early, so an empty list means
        // silence for that long and a count includes late extras. A datagram that is not JSON
        // would still be counted, as an empty object.
        QList<QJsonObject> received;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < waitMs) {
            // The manager lives in this same thread, so it can only read its sockets and answer
            // while events are processed here. A plain sleep would leave the queries unread.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            while (socket.hasPendingDatagrams()) {
                received.append(QJsonDocument::fromJson(socket.receiveDatagram().data()).object());
            }
        }
        return received;
    }
    QHostAddress address;
    QUdpSocket socket;
};

// Three managers whose sessions are joined like a chain A - B - C: gossip for a session is
// handed straight to the manager at its other end, as the encrypted session would.
struct GossipChain
{
    P2PManager a, b, c;
    QMap<QString, P2PManager*> byId;

    // The user info comes first because peerId() is the key in byId, and the ids given here must
    // match the session names registered below. A session name missing from byId would make the
    // handler call through a null pointer.
    GossipChain()
    {
        a.setUserInfo(QStringLiteral("node-a"), QStringLiteral("a"));
        b.setUserInfo(QStringLiteral("node-b"), QStringLiteral("b"));
        c.setUserInfo(QStringLiteral("node-c"), QStringLiteral("c"));
        for (P2PManager* manager : { &a, &b, &c }) {
            manager->setAutoDiscoveryEnabled(false);
            byId.insert(manager->peerId(), manager);
            // Emitter and receiver share one thread, so the handler runs as a direct call inside
            // the emit. A broadcast from A has therefore passed through B and reached C before it
            // returns, and tests can check counts without waiting. The handler captures this, so
            // it relies on the chain staying at its address.
            QObject::connect(manager, &P2PManager::sessionGossipReady, manager,
                [this, manager](const QString& peerId, QTcpSocket*, const QJsonObject& envelope) {
                    byId.value(peerId)->processSessionGossip(manager->peerId(), envelope);
                });
        }
        // Stand-ins for the session sockets: the mesh only passes them along (and owns them).
        a.registerSession(QStringLiteral("node-b"), new QTcpSocket(&a));
        // Each link is registered at both of its ends. A and C get no session with each other, so
        // gossip between them has to be relayed by B.
        b.registerSession(QStringLiteral("node-a"), new QTcpSocket(&b));
        b.registerSession(QStringLiteral("node-c"), new QTcpSocket(&b));
        c.registerSession(QStringLiteral("node-b"), new QTcpSocket(&c));
    }
};

// Builds a gossip message as it looks on arrival. The first path entry is taken as the source, so
// { "origin", "relay" } means origin wrote it and relay passed it on. The timestamp is fixed at 1
// so that a test can tell whether a relay keeps it.
GossipMessage received(const QString& id, int hopCount, const QStringList& path, const QString& type = "text_update")
{
    GossipMessage message;
    message.messageType = type;
    message.sourceId = path.value(0);
    message.payload = QJsonObject { { "text", "hello" } };
    message.timestamp = 1;
    message.messageId = id;
    message.hopCount = hopCount;
    message.path = path;
    return message;
}

// A manager named "me" that runs no periodic discovery and keeps its peer cache in cache.
void quietManager(P2PManager& manager, const QTemporaryDir& cache)
{
    // The cache file goes into the test's temporary directory, so peers saved by one test do not
    // turn up in another.
    manager.setUserInfo("me", "Me");
    manager.setAutoDiscoveryEnabled(false);
    manager.setPeerCacheFile(cache.filePath("cache.ini"));
}

} // namespace

// Tests of the records and rules feed the manager or its helper classes directly and run without
// special rights. Those that start a mesh call enterLab() before they create a manager and skip
// themselves when it returns false.
class TestP2PManager : public QObject
{
    Q_OBJECT

private:
    // Owned for the rest of the run, because the lab tests share one namespace. m_labAddress is
    // the address of the host in it, which tests use as a sender other than loopback and as an
    // example of the local subnet.
    std::unique_ptr<NetworkLab> m_lab;
    QString m_labAddress;

    // Moves the process into a lab namespace once; false (the test is skipped) without root.
    bool enterLab()
    {
        if (m_lab) {
            return true;
        }
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            return false;
        }
        m_lab = std::make_unique<NetworkLab>();
        QString host;
        // addHost fills in the host name that enterHost needs, so the order matters, and a failure
        // of either is reported as false.
        return m_lab->addHost(&host, &m_labAddress) && m_lab->enterHost(host);
    }

private Q_SLOTS:
    // Qt Test runs this before the first test function, so the setting is stored before any
    // manager starts.
    void initTestCase()
    {
        // A started mesh asks its STUN server for its public endpoint: none outside this machine.
        QSettings().setValue("mesh/stunHost", QString());
    }

    void newManagerHasItsRecords()
    {
        P2PManager manager;
        P2PManager other;
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(manager.getNodeHash()).hasMatch());
        QVERIFY(manager.getNodeHash() != other.getNodeHash());
        QVERIFY(!manager.isRunning());
        QVERIFY(manager.isAutoDiscoveryEnabled());
        QCOMPARE(manager.getLocalPort(), quint16(0));
        const QList<BootstrapNode> nodes = manager.bootstrapNodes();
        QCOMPARE(nodes.size(), 3);
        for (int i = 0; i < nodes.size(); ++i) {
            QCOMPARE(nodes.at(i).port, quint16(7777));
            const QString entry = P2PManager::DEFAULT_BOOTSTRAP_NODES.at(i);
            // A bootstrap node's id is derived from its entry text, as the first 16 hex digits of
            // the entry's MD5, so it comes out the same for every manager.
            QCOMPARE(nodes.at(i).nodeId,
                QString(QCryptographicHash::hash(entry.toUtf8(), QCryptographicHash::Md5).toHex().left(16)));
        }
        QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(manager.generateMessageId()).hasMatch());

        // Blank entries and repeats are dropped and the first occurrence keeps its place, so four
        // entries become two in their original order.
        manager.setLocalAddresses({ "192.168.1.5", "", "10.0.0.2", "192.168.1.5" });
        QCOMPARE(manager.localAddresses(), QStringList({ "192.168.1.5", "10.0.0.2" }));
    }

    void addressRules_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QStringList>("local");
        QTest::addColumn<bool>("isPrivate");
        QTest::addColumn<bool>("shares");
        QTest::newRow("172.31 edge") << "172.31.255.255" << QStringList { "172.20.0.1" } << true << true;
        QTest::newRow("172.32 outside") << "172.32.0.1" << QStringList { "172.20.0.1" } << false << false;
        QTest::newRow("link-local") << "169.254.1.1" << QStringList { "169.254.3.4" } << true << false;
        QTest::newRow("carrier NAT") << "100.64.0.1" << QStringList { "100.64.0.2" } << false << false;
        QTest::newRow("IPv6") << "fd00::1" << QStringList { "fd00::2" } << false << false;
        QTest::newRow("same /16 other /24") << "192.168.77.3" << QStringList { "192.168.1.5" } << true << true;
        QTest::newRow("other block") << "10.1.2.3" << QStringList { "192.168.1.5" } << true << false;
        QTest::newRow("no local addresses") << "10.1.2.3" << QStringList() << true << false;
        // QHostAddress does not resolve names, so this text becomes a null address, and both rules
        // must answer false for it.
        QTest::newRow("not an address") << "peer.example" << QStringList { "10.0.0.1" } << false << false;
    }

    void addressRules()
    {
        QFETCH(QString, address);
        QFETCH(QStringList, local);
        QFETCH(bool, isPrivate);
        QFETCH(bool, shares);
        P2PManager manager;
        manager.setLocalAddresses(local);
        QCOMPARE(manager.isPrivateIPv4(QHostAddress(address)), isPrivate);
        QCOMPARE(manager.sharesPrivateSubnet(QHostAddress(address)), shares);
    }

    void targetPortFollowsTheAddressKind()
    {
        P2PPeerInfo peer;
        peer.publicPort = 40000;
        peer.port = 5000;
        peer.localPort = 6000;
        QCOMPARE(MeshAddressRules::selectTargetPort(peer, "192.168.1.9"), quint16(6000));
        QCOMPARE(MeshAddressRules::selectTargetPort(peer, "203.0.113.7"), quint16(40000));
        QCOMPARE(MeshAddressRules::selectTargetPort(peer, "peer.example"), quint16(40000));
        peer.localPort = 0;
        QCOMPARE(MeshAddressRules::selectTargetPort(peer, "192.168.1.9"), quint16(40000));
        peer.publicPort = 0;
        QCOMPARE(MeshAddressRules::selectTargetPort(peer, "203.0.113.7"), quint16(5000));
        peer.port = 0;
        // With every port cleared the result is 0, which callers have to read as no port to
        // contact.
        QCOMPARE(MeshAddressRules::selectTargetPort(peer, "203.0.113.7"), quint16(0));
    }

    void descriptorLeavesOutWhatIsUnknown()
    {
        P2PManager manager;
        manager.setUserInfo("me", "Me");
        // An argument of 0 makes the manager fill in a time itself, which is why the timestamp
        // must come out above 0. The 1234 passed further down is kept as given.
        QJsonObject descriptor = manager.buildLocalPeerDescriptor(0);
        QVERIFY(!descriptor.contains("publicPort"));
        QVERIFY(!descriptor.contains("publicIP"));
        QVERIFY(!descriptor.contains("addresses"));
        // While no public port is known, port carries the same value as localPort.
        QCOMPARE(descriptor.value("port"), descriptor.value("localPort"));
        QVERIFY(descriptor.value("timestamp").toInteger() > 0);
        manager.setPublicAddress("203.0.113.7");
        manager.setLocalAddresses({ "10.0.0.2" });
        descriptor = manager.buildLocalPeerDescriptor(1234);
        QCOMPARE(descriptor.value("publicIP").toString(), QString("203.0.113.7"));
        QCOMPARE(descriptor.value("addresses").toArray().size(), 1);
        QCOMPARE(descriptor.value("timestamp").toInteger(), 1234);
    }

    void announcementsMergeIntoThePeerTable()
    {
        P2PManager manager;
        manager.setUserInfo("me", "Me");
        QSignalSpy discovered(&manager, &P2PManager::peerDiscovered);
        const quint16 noPort = 0;

        // An announcement with the manager's own id must be ignored, or a node hearing its own
        // broadcast would list itself as a peer.
        manager.handleDatagram(compact(announcement("me", { { "username", "Me" } })), QHostAddress("10.0.0.9"), 1);
        QCOMPARE(manager.getDiscoveredPeers().size(), 0);

        // Both publicPort and port are given here, and the stored port must be the public one,
        // 40000.
        manager.handleDatagram(compact(announcement("p1",
                                   { { "username", "Ann" }, { "publicPort", 40000 }, { "port", 5000 },
                                       { "localPort", 5000 }, { "timestamp", 1 } })),
            QHostAddress("203.0.113.7"), 5000);
        // The same peer again, now without a name or ports. What is already known stays, and the
        // new address joins the list behind the datagram's source address.
        manager.handleDatagram(compact(announcement("p1", { { "addresses", QJsonArray { "10.0.0.3" } } })),
            QHostAddress("203.0.113.7"), 5000);
        // There is no source address or port to fall back on, so the stored port has to come from
        // localPort.
        manager.handleDatagram(compact(announcement("p2", { { "localPort", 6000 } })), QHostAddress(), noPort);
        // Three announcements were merged but only two peers are new: the signal is emitted when a
        // peer is first learnt, not when it is updated.
        QCOMPARE(discovered.size(), 2);
        QCOMPARE(discovered.at(0).at(0).toString(), QString("p1"));

        const QList<P2PPeerInfo> peers = manager.getDiscoveredPeers();
        QCOMPARE(peers.size(), 2);
        const P2PPeerInfo p1 = peers.at(0);
        QCOMPARE(p1.port, quint16(40000));
        QCOMPARE(p1.username, QString("Ann")); // kept when a later announcement has none
        QCOMPARE(p1.addresses, QStringList({ "203.0.113.7", "10.0.0.3" }));
        // The announcer claimed a time in 1970; the table keeps when it was heard.
        QVERIFY(p1.lastSeen > QDateTime::currentMSecsSinceEpoch() - 60000);
        QCOMPARE(peers.at(1).port, quint16(6000));
    }

    void announcedAddressesAreCappedAndKeepTheRealSource()
    {
        MeshPeerTable table;
        QJsonArray many;
        for (int i = 0; i < 100; ++i) {
            many.append(QStringLiteral("198.51.100.%1").arg(i));
        }
        // The announcer claims 100 addresses, while the datagram itself came from 203.0.113.50.
        // The cap must cut the claimed ones and keep the observed source, since that is the
        // address known to have sent something.
        const auto merge = table.merge(announcement("spoof", { { "addresses", many }, { "port", 9 } }), QString(),
            "me", "203.0.113.50", 1000);
        QVERIFY(merge.accepted);
        QCOMPARE(merge.record.addresses.size(), MeshPeerTable::MaxAddressesPerPeer);
        QVERIFY(merge.record.addresses.contains("203.0.113.50"));

        // Starts at the current size, so the loop adds just enough new ids to bring the table to
        // MaxPeers.
        for (int i = table.size(); i < MeshPeerTable::MaxPeers; ++i) {
            QVERIFY(table.merge(announcement(QString::number(i)), QString(), "me", QString(), 1000).accepted);
        }
        // A full table turns away an unknown id, but still takes an update for a peer it holds.
        // The update moves that peer's last-seen time from 1000 to 2000.
        QVERIFY(!table.merge(announcement("one-too-many"), QString(), "me", QString(), 1000).accepted);
        QVERIFY(table.merge(announcement("spoof"), QString(), "me", QString(), 2000).accepted); // known: updated
        // At 301000 the entries heard at 1000 are exactly 300000 old and stay, because the limit
        // is inclusive. One millisecond later they go. The peer updated at 2000 is then 299001 old
        // and survives, hence MaxPeers - 1.
        QCOMPARE(table.removeStale(1000 + 300000, 300000), 0);
        QCOMPARE(table.removeStale(1001 + 300000, 300000), MeshPeerTable::MaxPeers - 1);
    }

    void gossipHandlesOnceAndRelaysOneHopFurther()
    {
        P2PManager manager;
        manager.setUserInfo("me", "Me");
        // The names play the parts found in the message paths: whoever is on the path has had the
        // message already, and the remaining sessions are candidates for the relay.
        for (const char* peer : { "origin", "relay", "other" }) {
            manager.registerSession(peer, new QTcpSocket(&manager));
        }
        QSignalSpy texts(&manager, &P2PManager::textUpdateReceived);
        QSignalSpy relayed(&manager, &P2PManager::sessionGossipReady);

        // Both origin and relay are on the path, which leaves other as the one session to pass it
        // to. The hop count goes from 3 to 4 and "me" is added to the end of the path, while id,
        // source and timestamp stay as the origin set them.
        manager.processGossipMessage(received("m1", 3, { "origin", "relay" }));
        QCOMPARE(texts.size(), 1);
        QCOMPARE(texts.at(0).at(0).toString(), QString("origin"));
        // Only the node off the path gets it, one hop further on.
        QCOMPARE(relayed.size(), 1);
        QCOMPARE(relayed.at(0).at(0).toString(), QString("other"));
        const QJsonObject envelope = relayed.at(0).at(2).toJsonObject();
        QCOMPARE(envelope.value("hopCount").toInt(), 4);
        QCOMPARE(envelope.value("messageId").toString(), QString("m1"));
        QCOMPARE(envelope.value("sourceId").toString(), QString("origin"));
        QCOMPARE(envelope.value("timestamp").toInteger(), 1);
        QCOMPARE(envelope.value("path").toArray().last().toString(), QString("me"));

        // The id alone marks a duplicate, so arriving by a different path does not make the
        // message new.
        manager.processGossipMessage(received("m1", 3, { "origin", "other" }));
        QCOMPARE(texts.size(), 1); // duplicate

        // The path already contains this node, so the message is dropped before its id is
        // recorded. Recording it would make the next copy, which has a clean path, look like a
        // duplicate.
        manager.processGossipMessage(received("m2", 2, { "origin", "me" }));
        QCOMPARE(texts.size(), 1); // passed here already, and not remembered:
        manager.processGossipMessage(received("m2", 2, { "origin", "relay" }));
        QCOMPARE(texts.size(), 2);

        // The accepted copy of m2 was relayed as well, so the spy is emptied before relays of m3
        // are counted.
        relayed.clear();
        manager.processGossipMessage(received("m3", MeshGossip::DefaultMaxHops, { "origin" }));
        QCOMPARE(texts.size(), 3); // handled at the limit, not passed on
        QCOMPARE(relayed.size(), 0);
        // One hop beyond the limit, the message is not even handled locally.
        manager.processGossipMessage(received("m4", MeshGossip::DefaultMaxHops + 1, { "origin" }));
        QCOMPARE(texts.size(), 3);
    }

    void gossipIntakeIsBoundedPerSource()
    {
        P2PManager manager;
        manager.setUserInfo("me", "Me");
        QSignalSpy texts(&manager, &P2PManager::textUpdateReceived);
        // Every envelope gets its own id, so any message that fails to come through was held back
        // by the rate limit and not by the duplicate check.
        const auto envelope = [](int index) {
            return MeshGossip::toEnvelope(received(QStringLiteral("flood-%1").arg(index), 0, { "flooder" }));
        };
        for (int i = 0; i < 200; ++i) {
            manager.processSessionGossip("flooder", envelope(i));
        }
        // 200 messages arrive in one burst. At least one and at most 50 may get through, so the
        // test leaves the exact limit open.
        const int taken = int(texts.size());
        QVERIFY2(taken > 0 && taken <= 50, qPrintable(QString::number(taken)));
        // Another session is still heard.
        manager.processSessionGossip("neighbour", envelope(1000));
        QCOMPARE(int(texts.size()), taken + 1);
    }

    void seenIdsAreBoundedOldestFirst()
    {
        MeshGossip gossip;
        // The bound is inclusive, so one id more than MaxSeenIds goes in. The first, "0", must be
        // the one pushed out, and the newest must still be known.
        for (int i = 0; i <= MeshGossip::MaxSeenIds; ++i) {
            QVERIFY(gossip.accept(received(QString::number(i), 1, { "x" }), "me"));
        }
        QCOMPARE(gossip.seenCount(), MeshGossip::MaxSeenIds);
        QVERIFY(!gossip.hasSeen("0"));
        QVERIFY(gossip.hasSeen(QString::number(MeshGossip::MaxSeenIds)));
    }

    void rateLimiterBoundsPerSourceAndInAll()
    {
        // Two calls per source and three in all within 1000 ms. The refused call at 20 does not
        // use up the total: a has spent two, so b at 30 can take the third. Then c is refused at
        // 40 although it has made no call before.
        MeshRateLimiter limiter(2, 3, 1000, 4);
        QVERIFY(limiter.allow("a", 0));
        QVERIFY(limiter.allow("a", 10));
        QVERIFY(!limiter.allow("a", 20));
        QVERIFY(limiter.allow("b", 30));
        QVERIFY(!limiter.allow("c", 40)); // total spent
        QVERIFY(limiter.allow("a", 1000)); // a new window
    }

    void aTextReachesTwoHopsAwayExactlyOnce()
    {
        if (!enterLab()) {
            QSKIP("needs root and ip netns");
        }
        GossipChain chain;
        chain.a.startP2PNetwork();
        chain.b.startP2PNetwork();
        chain.c.startP2PNetwork();
        QSignalSpy atB(&chain.b, &P2PManager::textUpdateReceived);
        QSignalSpy atC(&chain.c, &P2PManager::textUpdateReceived);
        QSignalSpy atA(&chain.a, &P2PManager::textUpdateReceived);

        chain.a.broadcastTextUpdate("__UPDATE_MSG__:{\"type\":\"x\"}");
        QCOMPARE(atB.size(), 1);
        QCOMPARE(atC.size(), 1);
        QCOMPARE(atC.at(0).at(0).toString(), QString("node-a"));
        QCOMPARE(atC.at(0).at(1).toString(), QString("__UPDATE_MSG__:{\"type\":\"x\"}"));
        QCOMPARE(atA.size(), 0); // its own text never comes back to it

        // Stopping drops the sessions, and a broadcast from a stopped manager reaches nobody, so
        // the count at B stays at 1.
        chain.c.stopP2PNetwork();
        QVERIFY(chain.c.sessionPeerIds().isEmpty());
        chain.c.broadcastTextUpdate("stopped");
        QCOMPARE(atB.size(), 1);
    }

    void queriesAreAnsweredTwiceAndBounded()
    {
        if (!enterLab()) {
            QSKIP("needs root and ip netns");
        }
        P2PManager manager;
        QTemporaryDir cache;
        quietManager(manager, cache);
        RawPeer peer;
        const QJsonObject discovery { { "type", "peer_discovery" }, { "peerId", "asker" }, { "localPort", 1 } };

        // Not running: merged, not answered.
        manager.handleDatagram(compact(discovery), QHostAddress::LocalHost, peer.socket.localPort());
        QCOMPARE(manager.getDiscoveredPeers().size(), 1);
        manager.startP2PNetwork();
        QVERIFY(manager.getLocalPort() != 0);
        // Starting the mesh must not send a late answer to the query that came in before the
        // start.
        QVERIFY(peer.receive(100).isEmpty());

        // One query brings two datagrams in a fixed order, built with the same timestamp.
        peer.send(compact(discovery), manager.getLocalPort());
        QList<QJsonObject> answers = peer.receive(300);
        QCOMPARE(answers.size(), 2);
        QCOMPARE(answers.at(0).value("type").toString(), QString("bootstrap_response"));
        QCOMPARE(answers.at(1).value("type").toString(), QString("peer_announcement"));
        QCOMPARE(answers.at(0).value("timestamp"), answers.at(1).value("timestamp"));

        // Forged queries, malformed datagrams and oversized ones: a bounded reply, nothing more.
        for (int i = 0; i < 50; ++i) {
            peer.send(compact(discovery), manager.getLocalPort());
            QCoreApplication::processEvents();
        }
        for (int i = 0; i < 1000; ++i) {
            // The closing brace is left out, so none of these parse as JSON and no peer may come
            // from them.
            peer.send(QByteArray("{\"type\":\"peer_announcement\",\"peerId\":") + QByteArray::number(i), manager.getLocalPort());
            QCoreApplication::processEvents();
        }
        peer.send(QByteArray(P2PManager::MaxDatagramBytes + 10, ' '), manager.getLocalPort());
        answers = peer.receive(500);
        // Two answers per query and at most four answered queries give the limit of 8. The peer
        // table still holds only the asker.
        QVERIFY2(answers.size() <= 2 * 4, qPrintable(QString::number(answers.size())));
        QCOMPARE(manager.getDiscoveredPeers().size(), 1);

        // An honest node at another address is still served.
        RawPeer honest { QHostAddress(m_labAddress) };
        honest.send(compact(QJsonObject { { "type", "bootstrap_query" }, { "peerId", "honest" } }), manager.getLocalPort());
        QCOMPARE(honest.receive(300).size(), 2);
        manager.stopP2PNetwork();
        honest.send(compact(QJsonObject { { "type", "bootstrap_query" }, { "peerId", "honest" } }), manager.getLocalPort());
        QVERIFY(honest.receive(200).isEmpty());
    }

    void manualPeersAreCheckedQueriedAndRemembered()
    {
        if (!enterLab()) {
            QSKIP("needs root and ip netns");
        }
        P2PManager manager;
        QTemporaryDir cache;
        quietManager(manager, cache);
        QString error;
        P2PPeerInfo peer;
        // The checks run in a fixed order: the network must be active, then the id must be
        // present, then there must be a port. The same peer record is filled in step by step to
        // reach each message in turn.
        QVERIFY(!manager.addManualPeer(peer, {}, &error));
        QCOMPARE(error, QString("P2P network is not active. Enable P2P mode first."));

        manager.startP2PNetwork();
        QVERIFY(!manager.addManualPeer(peer, {}, &error));
        QCOMPARE(error, QString("Peer ID is missing from the shared code."));
        peer.peerId = "friend";
        QVERIFY(!manager.addManualPeer(peer, {}, &error));
        QCOMPARE(error, QString("Shared peer information did not include a valid port."));

        RawPeer target;
        // A localPort alone is enough to pass the port check, and it is then copied to port and
        // publicPort in the stored record.
        peer.localPort = target.socket.localPort();
        // The blank and the repeated address must be dropped. Left in, the repeat could bring a
        // second bootstrap query to the target, where exactly one is expected. A host name given
        // by hand is kept.
        QVERIFY(manager.addManualPeer(peer, { "127.0.0.1", "", "127.0.0.1", "friend.example" }, &error));
        const P2PPeerInfo stored = manager.getDiscoveredPeers().value(0);
        QCOMPARE(stored.port, peer.localPort);
        QCOMPARE(stored.publicPort, peer.localPort);
        QCOMPARE(stored.addresses, QStringList({ "127.0.0.1", "friend.example" }));
        // One bootstrap query; the direct attempt adds its connection offers (punches).
        QList<QJsonObject> queries;
        int offers = 0;
        for (const QJsonObject& datagram : target.receive(300)) {
            if (datagram.value("type").toString() == QLatin1String("connection_offer")) {
                ++offers;
            } else {
                queries.append(datagram);
            }
        }
        QCOMPARE(queries.size(), 1);
        QCOMPARE(queries.at(0).value("type").toString(), QString("bootstrap_query"));
        QVERIFY(offers >= 1);

        // Saved at once, and a peer merely announced is not.
        manager.handleDatagram(compact(announcement("stranger", { { "port", 9 } })), QHostAddress("10.9.9.9"), 9);
        manager.stopP2PNetwork();
        // A separate cache object reads the file, so what it finds was really written and is not
        // just held in the manager's memory.
        MeshPeerCache reader;
        reader.setFileName(cache.filePath("cache.ini"));
        const QList<P2PPeerInfo> loaded = reader.load(QDateTime::currentMSecsSinceEpoch());
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.at(0).peerId, QString("friend"));
    }

    void webBootstrapAnswersMergeEveryPeer()
    {
        P2PManager manager;
        manager.setUserInfo("me", "Me");
        QSignalSpy connected(&manager, &P2PManager::bootstrapNodeConnected);
        // One answer carries two peers but counts as one connected node. Neither peer lists an
        // address, so each gets the address the answer came from.
        manager.processBootstrapResponse(
            QJsonObject { { "peers", QJsonArray { announcement("w1", { { "port", 1 } }), announcement("w2") } } },
            "203.0.113.7");
        QCOMPARE(connected.size(), 1);
        const QList<P2PPeerInfo> peers = manager.getDiscoveredPeers();
        QCOMPARE(peers.size(), 2);
        QCOMPARE(peers.at(0).addresses, QStringList({ "203.0.113.7" }));
        // A host name is no address to contact.
        manager.processBootstrapResponse(announcement("w3"), "bootstrap.example");
        QCOMPARE(manager.getDiscoveredPeers().value(2).addresses, QStringList());
    }

    void stopAndRestartLeaveNothingRunning()
    {
        if (!enterLab()) {
            QSKIP("needs root and ip netns");
        }
        P2PManager manager;
        QTemporaryDir cache;
        quietManager(manager, cache);
        // Only timers that are direct children of the manager are counted, so timers inside its
        // helper objects stay out of the total.
        const auto activeTimers = [&manager] {
            int active = 0;
            for (const QTimer* timer : manager.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
                active += timer->isActive() ? 1 : 0;
            }
            return active;
        };
        QSignalSpy status(&manager, &P2PManager::networkStatusChanged);
        manager.startP2PNetwork();
        // A second start must change nothing, so there is still one status signal. The same holds
        // for the second stop below, which leaves the total at 2.
        manager.startP2PNetwork();
        QCOMPARE(status.size(), 1);
        QCOMPARE(activeTimers(), 1); // maintenance only, without auto-discovery
        // Switching discovery on while the mesh runs takes effect at once and adds two timers to
        // the maintenance one. Switching it off again brings the count back to 1.
        manager.setAutoDiscoveryEnabled(true);
        QCOMPARE(activeTimers(), 3);
        const quint16 port = manager.getLocalPort();

        manager.stopP2PNetwork();
        manager.stopP2PNetwork();
        QCOMPARE(status.size(), 2);
        QCOMPARE(activeTimers(), 0);
        manager.startP2PNetwork();
        QCOMPARE(manager.getLocalPort(), port); // the port peers learnt stays valid
        manager.setAutoDiscoveryEnabled(false);
        QCOMPARE(activeTimers(), 1);
        manager.stopP2PNetwork();
    }

    void lanPortsListenToLocalSubnetsOnly()
    {
        if (!enterLab()) {
            QSKIP("needs root and ip netns");
        }
        MeshLanListener listener;
        listener.start();
        QVERIFY(listener.isListening());
        QVERIFY(listener.isFromLocalSubnet(QHostAddress(m_labAddress)));
        // A dual-stack socket reports an IPv4 sender in this mapped IPv6 form, so it has to be
        // recognised as the same local host.
        QVERIFY(listener.isFromLocalSubnet(QHostAddress("::ffff:" + m_labAddress)));
        QVERIFY(!listener.isFromLocalSubnet(QHostAddress("203.0.113.9")));
        // Being private is not enough: this address lies outside the lab's subnet and must be
        // refused.
        QVERIFY(!listener.isFromLocalSubnet(QHostAddress("192.168.1.9")));
        // LAN discovery goes to the lab's own subnet, not to subnets the machine is not on.
        const QList<QHostAddress> broadcasts = MeshLanListener::localBroadcastAddresses();
        QCOMPARE(broadcasts.size(), 1);
        QVERIFY(broadcasts.at(0).isInSubnet(QHostAddress(m_labAddress), 24));
    }

    void peerCacheLoadsRecentEntriesWithDefaults()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("cache.ini");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        {
            // The inner scope destroys the QSettings object, which writes its values to the file
            // before the cache reads it.
            QSettings store(file, QSettings::IniFormat);
            store.beginWriteArray("cachedPeers");
            // Three cases around the age limit: exactly MaxAgeMs old is dropped, one millisecond
            // younger is kept, and 0 means no lastSeen is written, which also drops the entry.
            // Only p1 remains.
            const QList<qint64> seen { now - MeshPeerCache::MaxAgeMs, now - MeshPeerCache::MaxAgeMs + 1, 0 };
            for (int i = 0; i < seen.size(); ++i) {
                store.setArrayIndex(i);
                store.setValue("peerId", QStringLiteral("p%1").arg(i));
                store.setValue("port", 7000);
                store.setValue("publicIP", "203.0.113.9");
                if (seen.at(i) != 0) {
                    store.setValue("lastSeen", seen.at(i));
                }
            }
            store.endArray();
        }
        MeshPeerCache cache;
        cache.setFileName(file);
        const QList<P2PPeerInfo> loaded = cache.load(now);
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.at(0).peerId, QString("p1"));
        // The file held only port and publicIP, so loading fills publicPort from the first and the
        // address list from the second.
        QCOMPARE(loaded.at(0).publicPort, quint16(7000));
        QCOMPARE(loaded.at(0).addresses, QStringList({ "203.0.113.9" }));

        // Capped, newest kept; an empty save leaves nothing to load.
        QList<P2PPeerInfo> many;
        // Each peer is one millisecond older than the one before, so q0 is the newest and the last
        // ten are the ones the cap must cut.
        for (int i = 0; i < MeshPeerCache::MaxEntries + 10; ++i) {
            P2PPeerInfo peer;
            peer.peerId = QStringLiteral("q%1").arg(i);
            peer.lastSeen = now - i;
            cache.markTrusted(peer.peerId);
            many.append(peer);
        }
        QCOMPARE(cache.save(many), MeshPeerCache::MaxEntries);
        const QList<P2PPeerInfo> capped = cache.load(now);
        QCOMPARE(capped.size(), MeshPeerCache::MaxEntries);
        QCOMPARE(capped.first().peerId, QString("q0"));
        // Saving an empty list replaces the earlier entries instead of leaving them in the file.
        QCOMPARE(cache.save({}), 0);
        QVERIFY(cache.load(now).isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestP2PManager)
#include "tst_p2pmanager.moc"
