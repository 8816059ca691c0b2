// Connection offers: the candidates an offer yields (ordered, without duplicates, capped), two
// nodes on loopback that offer, punch and dial each other ending in one shared session, the
// cooldown, the per-source limit, the session limit and a stop that leaves no dialer behind.
#include "network/meshconnectionoffers.h"
#include "network/meshtcpsessions.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <memory>

namespace {

// One node: its mesh socket, sessions and offers, with the peers it knows and its gossip
// delivered straight to the node it names.
struct Node
{
    QString peerId;
    QUdpSocket udp;
    MeshTcpSessions sessions;
    std::unique_ptr<MeshConnectionOffers> offers;
    QMap<QString, P2PPeerInfo> known;
    QMap<QString, Node*> gossipTargets;
    int gossipSent = 0;
    int maxConnections = 8;
    bool allowOffers = true;
    // Peers the session layer holds back for now.
    QSet<QString> heldBack;

    explicit Node(const QString& id)
        : peerId(id)
    {
        udp.bind(QHostAddress::AnyIPv4, 0);
        sessions.setLocalPeerId(id);
        sessions.listen(udp.localPort());
        MeshConnectionOffers::Host host;
        host.localOffer = [this] {
            return QJsonObject { { "type", "connection_offer" }, { "peerId", peerId }, { "username", peerId },
                { "port", udp.localPort() }, { "localPort", udp.localPort() }, { "addresses", QJsonArray { "127.0.0.1" } } };
        };
        host.gossipOffer = [this](const QJsonObject& offer, const QString& target) {
            ++gossipSent;
            if (Node* node = gossipTargets.value(target)) {
                QTimer::singleShot(1, node->offers.get(),
                    [node, offer, from = peerId] { node->offers->handleConnectionOffer(offer, from, QString(), 0); });
            }
        };
        host.sendDatagram = [this](const QByteArray& datagram, const QHostAddress& address, quint16 port) {
            return udp.writeDatagram(datagram, address, port) == datagram.size();
        };
        host.contactable = [](const QHostAddress&) { return true; };
        host.sharesPrivateSubnet = [](const QHostAddress& address) {
            return address.isInSubnet(QHostAddress("192.168.1.0"), 24);
        };
        host.targetPort = [](const P2PPeerInfo& peer, const QHostAddress&) {
            return peer.localPort != 0 ? peer.localPort : peer.port;
        };
        host.discoveredPeer = [this](const QString& id) -> std::optional<P2PPeerInfo> {
            return known.contains(id) ? std::optional<P2PPeerInfo>(known.value(id)) : std::nullopt;
        };
        host.allowOffer = [this](const QString&) { return allowOffers; };
        host.running = [] { return true; };
        host.autoDiscovery = [] { return true; };
        host.localPort = [this] { return udp.localPort(); };
        host.maxConnections = [this] { return maxConnections; };
        host.mayDial = [this](const QString& id) { return !heldBack.contains(id); };
        offers = std::make_unique<MeshConnectionOffers>(&sessions, host);
        sessions.setPeerLookup([this](const QString& address) {
            for (const P2PPeerInfo& peer : std::as_const(known)) {
                if (peer.addresses.contains(address)) {
                    return peer.peerId;
                }
            }
            return QString();
        });
    }

    P2PPeerInfo record() const
    {
        P2PPeerInfo info;
        info.peerId = peerId;
        info.addresses = { "127.0.0.1" };
        info.localPort = udp.localPort();
        info.port = udp.localPort();
        return info;
    }
};

// Each of two nodes knows the other and gossips its offers to it.
void introduce(Node& a, Node& b)
{
    a.known.insert(b.peerId, b.record());
    b.known.insert(a.peerId, a.record());
    a.gossipTargets.insert(b.peerId, &b);
    b.gossipTargets.insert(a.peerId, &a);
}

QStringList endpoints(const QList<ConnectionCandidate>& candidates)
{
    QStringList texts;
    for (const ConnectionCandidate& candidate : candidates) {
        texts << candidate.address.toString() + ":" + QString::number(candidate.port);
    }
    return texts;
}

} // namespace

class TestMeshConnectionOffers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void offersYieldOrderedCappedCandidates_data()
    {
        QTest::addColumn<QJsonObject>("offer");
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("sourcePort");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("source and public address the same endpoint")
            << QJsonObject { { "publicIP", "203.0.113.5" }, { "port", 5000 } } << "203.0.113.5" << 5000
            << QStringList { "203.0.113.5:5000" };
        QTest::newRow("same address, other port")
            << QJsonObject { { "publicIP", "203.0.113.5" }, { "publicPort", 6000 }, { "port", 5000 } } << "203.0.113.5"
            << 5000 << QStringList { "203.0.113.5:5000", "203.0.113.5:6000" };
        QTest::newRow("private address of another network dropped, own network uses the local port")
            << QJsonObject { { "addresses", QJsonArray { "192.168.7.5", "192.168.1.20" } }, { "port", 5000 },
                   { "localPort", 5001 } }
            << "" << 0 << QStringList { "192.168.1.20:5001" };
        QTest::newRow("IPv4-mapped read as IPv4, IPv6 skipped")
            << QJsonObject { { "addresses", QJsonArray { "::ffff:198.51.100.1", "2001:db8::1" } }, { "port", 5000 } }
            << "" << 0 << QStringList { "198.51.100.1:5000" };
        QJsonArray many;
        QStringList firstEight;
        for (int index = 1; index <= 40; ++index) {
            many.append(QStringLiteral("198.51.100.%1").arg(index));
            if (index <= 8) {
                firstEight << QStringLiteral("198.51.100.%1:5000").arg(index);
            }
        }
        QTest::newRow("forty addresses, eight candidates")
            << QJsonObject { { "addresses", many }, { "port", 5000 } } << "" << 0 << firstEight;
        QTest::newRow("no port, nothing") << QJsonObject { { "publicIP", "203.0.113.5" } } << "" << 0 << QStringList();
    }

    void offersYieldOrderedCappedCandidates()
    {
        QFETCH(QJsonObject, offer);
        QFETCH(QString, source);
        QFETCH(int, sourcePort);
        QFETCH(QStringList, expected);
        Node node("n");
        QCOMPARE(endpoints(node.offers->candidatesOf(offer, source, quint16(sourcePort))), expected);
    }

    void twoNodesOfferPunchAndShareOneSession()
    {
        Node a("a");
        Node b("b");
        introduce(a, b);
        QSignalSpy connectedAtA(&a.sessions, &MeshTcpSessions::peerConnected);
        QSignalSpy connectedAtB(&b.sessions, &MeshTcpSessions::peerConnected);

        a.offers->attemptDirectConnection(b.record());
        QCOMPARE(a.gossipSent, 1);
        QVERIFY(a.offers->hasPendingRetry("b"));
        // Punches: the offer four times at b's mesh socket.
        int punches = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                while (b.udp.hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = b.udp.receiveDatagram();
                    punches += QJsonDocument::fromJson(datagram.data()).object().value("type") == "connection_offer";
                }
                return punches == MeshConnectionOffers::PunchesPerAddress;
            }(),
            3000);

        QTRY_VERIFY(a.sessions.hasSession("b") && b.sessions.hasSession("a"));
        QTRY_COMPARE(a.offers->dialerCount() + b.offers->dialerCount(), 0);
        QTest::qWait(300);
        QTcpSocket* atA = a.sessions.session("b");
        QTcpSocket* atB = b.sessions.session("a");
        QVERIFY(atA && atB);
        QCOMPARE(atA->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(atA->localPort(), atB->peerPort());
        QCOMPARE(atA->peerPort(), atB->localPort());
        // Every session leaves from the mesh port: the one the listener and the datagrams use.
        QVERIFY(atA->localPort() == a.udp.localPort() || atA->peerPort() == b.udp.localPort());
        QVERIFY(!a.offers->hasPendingRetry("b")); // a session ends the follow-ups
        QVERIFY(connectedAtA.count() >= 1 && connectedAtB.count() >= 1);

        // With a session up, attempts and offers for the peer do nothing.
        const int gossip = a.gossipSent;
        a.offers->attemptDirectConnection(b.record());
        QCOMPARE(a.gossipSent, gossip);
    }

    // A peer the session layer holds back (its links ended as soon as they were introduced) is
    // neither offered nor dialled, for this side's attempts or the peer's offer, until the
    // hold ends.
    void aPeerHeldBackIsNeitherOfferedNorDialled()
    {
        Node a("a");
        Node b("b");
        introduce(a, b);
        a.heldBack.insert("b");

        a.offers->attemptDirectConnection(b.record());
        const QJsonObject offer { { "addresses", QJsonArray { "127.0.0.1" } }, { "port", b.udp.localPort() },
            { "localPort", b.udp.localPort() } };
        a.offers->handleConnectionOffer(offer, "b", "127.0.0.1", b.udp.localPort());
        QCOMPARE(a.gossipSent, 0);
        QVERIFY(!a.offers->hasPendingRetry("b"));
        QCOMPARE(a.offers->dialerCount(), 0);
        QVERIFY(!b.udp.hasPendingDatagrams());

        a.heldBack.clear();
        a.offers->attemptDirectConnection(b.record());
        QCOMPARE(a.gossipSent, 1);
        QTRY_VERIFY(a.sessions.hasSession("b") && b.sessions.hasSession("a"));
    }

    void cooldownLimitsAndStop()
    {
        Node a("a");
        QTcpServer silent; // accepts, so a dial to it stays up; never registered as b's session
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        P2PPeerInfo b;
        b.peerId = "b";
        b.addresses = { "127.0.0.1" };
        b.localPort = 1; // refused at once
        b.port = 1;
        a.known.insert("b", b);

        a.offers->attemptDirectConnection(b);
        a.offers->attemptDirectConnection(b);
        QCOMPARE(a.gossipSent, 1); // the second within the cooldown sends nothing

        // A refused candidate moves on; after the last one the dialer is gone.
        QTRY_COMPARE(a.offers->dialerCount(), 0);

        // Offers over the source's budget, or beyond the session limit, start no dial.
        const QJsonObject offer { { "addresses", QJsonArray { "127.0.0.1" } }, { "port", silent.serverPort() } };
        a.allowOffers = false;
        a.offers->handleConnectionOffer(offer, "c", "127.0.0.1", silent.serverPort());
        QCOMPARE(a.offers->dialerCount(), 0);
        a.allowOffers = true;
        a.maxConnections = 0;
        a.offers->handleConnectionOffer(offer, "c", "127.0.0.1", silent.serverPort());
        QCOMPARE(a.offers->dialerCount(), 0);
        a.maxConnections = 8;

        // A dial in flight survives a duplicate offer; stop deletes it.
        a.offers->handleConnectionOffer(offer, "c", QString(), 0);
        QPointer<MeshTcpDialer> dialer = a.offers->dialer("c");
        QVERIFY(dialer && dialer->isDialling());
        QCOMPARE(dialer->boundTcpPort(), a.udp.localPort());
        a.offers->handleConnectionOffer(offer, "c", QString(), 0);
        QCOMPARE(a.offers->dialer("c"), dialer.data());
        a.offers->stop();
        QTRY_COMPARE(a.offers->dialerCount(), 0);
        QVERIFY(!dialer);
        QVERIFY(!a.offers->hasPendingRetry("b"));
        QTest::qWait(50);
        QVERIFY(!a.sessions.hasSession("c"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshConnectionOffers)
#include "tst_meshconnectionoffers.moc"
