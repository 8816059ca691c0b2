// The mesh's TCP sessions: the reusable listener and the UDP socket on one port, inbound
// connections named by offers or by known peers, one session per peer with a second link held
// beside it for the session layer to choose, unrecognised and surplus connections closed.
#include "network/meshtcpsessions.h"
#include "platform/reusabletcpport.h"
#include "zirovatest.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace {

// A client connection to port from a loopback address of its own (127.0.0.x).
std::unique_ptr<QTcpSocket> connectFrom(const QString& address, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(address));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

} // namespace

class TestMeshTcpSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listenerAndDatagramSocketShareOnePort()
    {
        QUdpSocket mesh;
        QVERIFY(mesh.bind(QHostAddress::Any, 0));
        MeshTcpSessions sessions;
        QCOMPARE(sessions.listen(mesh.localPort()), mesh.localPort());
        QCOMPARE(sessions.tcpPort(), mesh.localPort());

        // The preferred port held by an unrelated program: a port of the system's choice, and
        // the UDP socket follows it.
        QTcpServer unrelated;
        QVERIFY(unrelated.listen(QHostAddress::Any));
        MeshTcpSessions second;
        const quint16 port = second.listen(unrelated.serverPort());
        QVERIFY(port != 0 && port != unrelated.serverPort());
        QUdpSocket moved;
        QVERIFY(moved.bind(QHostAddress::Any, 0));
        QString error;
        QVERIFY2(MeshTcpSessions::alignDatagramSocket(&moved, port, &error), qPrintable(error));
        QCOMPARE(moved.localPort(), port);

        // A port the UDP socket cannot take leaves it bound where it was.
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::Any, 0));
        const quint16 before = moved.localPort();
        QVERIFY(!MeshTcpSessions::alignDatagramSocket(&moved, holder.localPort(), &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(moved.state(), QAbstractSocket::BoundState);
        QCOMPARE(moved.localPort(), before);
    }

    void inboundConnectionsAreNamedByOffersAndKnownPeers()
    {
        MeshTcpSessions sessions;
        sessions.setLocalPeerId("me");
        sessions.setPeerLookup([](const QString& address) {
            return address == "127.0.0.3" ? QStringLiteral("known-peer") : QString();
        });
        QVERIFY(sessions.listen(0));
        QSignalSpy connected(&sessions, &MeshTcpSessions::peerConnected);
        QSignalSpy disconnected(&sessions, &MeshTcpSessions::peerDisconnected);
        sessions.expectInbound("127.0.0.2", "offering-peer");
        QCOMPARE(sessions.expectedPeer("::ffff:127.0.0.2"), QStringLiteral("offering-peer"));

        auto offered = connectFrom("127.0.0.2", sessions.tcpPort());
        auto known = connectFrom("127.0.0.3", sessions.tcpPort());
        QTRY_COMPARE(connected.count(), 2);
        QCOMPARE(sessions.sessionPeerIds(), QStringList({ "known-peer", "offering-peer" }));
        QCOMPARE(sessions.session("offering-peer")->property("peerId").toString(), QStringLiteral("offering-peer"));
        QCOMPARE(sessions.expectedCount(), 0); // both forms of the offered address are used up

        known->disconnectFromHost();
        QTRY_COMPARE(disconnected.count(), 1);
        QCOMPARE(disconnected.first().value(0).toString(), QStringLiteral("known-peer"));
        QVERIFY(!sessions.hasSession("known-peer"));

        // The session layer may delete a socket it was handed: the session ends with it.
        delete sessions.session("offering-peer");
        QCOMPARE(disconnected.count(), 2);
        QCOMPARE(disconnected.last().value(0).toString(), QStringLiteral("offering-peer"));
        QCOMPARE(sessions.sessionCount(), 0);
    }

    void unrecognisedConnectionsWaitBrieflyThenClose()
    {
        MeshTcpSessions sessions;
        sessions.setUnrecognisedGraceMs(500);
        QVERIFY(sessions.listen(0));
        QSignalSpy connected(&sessions, &MeshTcpSessions::peerConnected);

        // An offer that names the address after the connection came still claims it.
        auto early = connectFrom("127.0.0.4", sessions.tcpPort());
        QTRY_COMPARE(sessions.unrecognisedCount(), 1);
        sessions.expectInbound("127.0.0.4", "late-offer");
        QCOMPARE(connected.count(), 1);
        QCOMPARE(sessions.unrecognisedCount(), 0);

        auto stranger = connectFrom("127.0.0.5", sessions.tcpPort());
        QTRY_COMPARE(sessions.unrecognisedCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(stranger->state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(sessions.unrecognisedCount(), 0);
        QCOMPARE(connected.count(), 1);
        QCOMPARE(early->state(), QAbstractSocket::ConnectedState);
    }

    void inboundFloodsAreCapped()
    {
        MeshTcpSessions sessions;
        sessions.setPeerLookup([](const QString& address) {
            return address.startsWith("127.0.1.") ? QStringLiteral("peer-") + address : QString();
        });
        QVERIFY(sessions.listen(0));
        std::vector<std::unique_ptr<QTcpSocket>> strangers;
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        for (int index = 0; index < MeshTcpSessions::MaxUnrecognisedInbound + 10; ++index) {
            strangers.push_back(connectFrom(QStringLiteral("127.0.2.%1").arg(index + 1), sessions.tcpPort()));
        }
        for (int index = 0; index < MeshTcpSessions::MaxInboundSessions + 5; ++index) {
            peers.push_back(connectFrom(QStringLiteral("127.0.1.%1").arg(index + 1), sessions.tcpPort()));
            // One at a time, so the cap decides for each in order: taken, or turned away.
            const bool taken = index < MeshTcpSessions::MaxInboundSessions;
            QTRY_VERIFY_WITH_TIMEOUT(taken ? sessions.sessionCount() == index + 1
                                           : peers.back()->state() == QAbstractSocket::UnconnectedState,
                30000);
        }
        QTRY_COMPARE(sessions.sessionCount(), MeshTcpSessions::MaxInboundSessions);
        QTRY_COMPARE(sessions.unrecognisedCount(), MeshTcpSessions::MaxUnrecognisedInbound);
        int closedStrangers = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                closedStrangers = 0;
                for (const auto& socket : strangers) {
                    closedStrangers += socket->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
                }
                return closedStrangers == 10;
            }(),
            3000);
        QCOMPARE(peers.back()->state(), QAbstractSocket::UnconnectedState);
    }

    void aSecondLinkIsHeldUntilOneOfTheTwoEnds()
    {
        // Node "a" and node "b" each dial the other and each accept the other's dial: two links,
        // and a simultaneous open would even be "dialled" at both ends. Neither mesh can tell
        // which one the other end keeps, so it closes neither and hands both on.
        MeshTcpSessions a;
        MeshTcpSessions b;
        a.setLocalPeerId("a");
        b.setLocalPeerId("b");
        a.setPeerLookup([](const QString&) { return QStringLiteral("b"); });
        b.setPeerLookup([](const QString&) { return QStringLiteral("a"); });
        QVERIFY(a.listen(0) && b.listen(0));
        QSignalSpy connectedAtA(&a, &MeshTcpSessions::peerConnected);
        QSignalSpy connectedAtB(&b, &MeshTcpSessions::peerConnected);
        QSignalSpy endedAtA(&a, &MeshTcpSessions::peerDisconnected);
        QSignalSpy endedAtB(&b, &MeshTcpSessions::peerDisconnected);

        const auto dial = [](quint16 from, quint16 to) {
            auto* socket = new QTcpSocket;
            ReusableTcpPort::Failure failure;
            ReusableTcpPort::bindDialer(socket, from, &failure);
            socket->connectToHost(QHostAddress::LocalHost, to);
            return socket;
        };
        QTcpSocket* fromB = dial(b.tcpPort(), a.tcpPort());
        QVERIFY(fromB->waitForConnected(3000));
        QTRY_COMPARE(connectedAtA.count(), 1); // b's dial, inbound at a
        QVERIFY(b.registerSession("a", fromB, true));
        // Between the two mesh ports only one connection can exist (one four-tuple); a second
        // one comes from another port, as when a side dials before its listener moved.
        QTcpSocket* fromA = dial(0, b.tcpPort());
        QVERIFY(fromA->waitForConnected(3000));
        QVERIFY(a.registerSession("b", fromA, true));
        QTRY_COMPARE(connectedAtB.count(), 2); // a's dial, inbound at b
        QCOMPARE(connectedAtA.count(), 2);
        QCOMPARE(connectedAtB.at(1).at(1).value<QTcpSocket*>()->peerPort(), fromA->localPort());
        QCOMPARE(a.linkCount("b"), 2);
        QCOMPARE(b.linkCount("a"), 2);
        QCOMPARE(a.sessionCount(), 1);
        QCOMPARE(b.session("a"), fromB); // the first link stays the session meanwhile
        QCOMPARE(fromA->property(MeshTcpSessions::DialledProperty).toBool(), true);

        // A third link while the two are held is one too many.
        QTcpSocket* third = dial(0, b.tcpPort());
        QVERIFY(third->waitForConnected(3000));
        QPointer<QTcpSocket> refused(third);
        QVERIFY(!a.registerSession("b", third, true));
        QTRY_VERIFY(refused.isNull());
        QCOMPARE(a.linkCount("b"), 2);

        // The session layer closes the link it does not keep, b's dial here: at both ends the
        // other link becomes the session, and the peer is not reported gone.
        QPointer<QTcpSocket> dropped(fromB);
        fromB->abort();
        QTRY_VERIFY(dropped.isNull());
        QTRY_COMPARE(a.linkCount("b"), 1);
        QCOMPARE(a.session("b"), fromA);
        QCOMPARE(b.linkCount("a"), 1);
        QCOMPARE(b.session("a")->localPort(), fromA->peerPort());
        QCOMPARE(endedAtA.count(), 0);
        QCOMPARE(endedAtB.count(), 0);

        // With the last link the peer is gone.
        fromA->abort();
        QTRY_COMPARE(endedAtB.count(), 1);
        QCOMPARE(endedAtA.count(), 1);
        QVERIFY(!a.hasSession("b") && !b.hasSession("a"));
    }

    // A share code names a peer by its account; once proven, its session is filed under the
    // computer (account and device), and the account's id still finds it, so it is not dialled
    // again and again.
    void anAccountIdFindsTheSessionOfItsComputer()
    {
        QTcpServer far;
        QVERIFY(far.listen(QHostAddress::LocalHost));
        QObject owner;
        auto* socket = new QTcpSocket(&owner);
        socket->connectToHost(QHostAddress::LocalHost, far.serverPort());
        QVERIFY(socket->waitForConnected(3000));
        MeshTcpSessions a;
        a.setLocalPeerId("a::1");
        QVERIFY(a.registerSession("bea", socket, true));
        a.renameSession(socket, "bea::2");
        QCOMPARE(a.sessionPeerIds(), QStringList { "bea::2" });
        QVERIFY(a.hasSession("bea"));
        QVERIFY(a.hasSession("bea::2"));
        QVERIFY(!a.hasSession("bea::3"));
        QVERIFY(!a.hasSession("be"));
        QVERIFY(!a.hasSession(QString()));
    }

    void aSessionRenamedToItsProvenIdJoinsThatPeersLinks()
    {
        // Sessions opened under ids the mesh was told before the peers' users logged in.
        QTcpServer far;
        QVERIFY(far.listen(QHostAddress::LocalHost));
        QObject owner;
        const auto connection = [&] {
            auto* socket = new QTcpSocket(&owner);
            socket->connectToHost(QHostAddress::LocalHost, far.serverPort());
            return socket->waitForConnected(3000) ? socket : nullptr;
        };
        MeshTcpSessions a;
        a.setLocalPeerId("a");
        QTcpSocket* acceptedFromB = connection();
        QTcpSocket* dialledToB = connection();
        QTcpSocket* dialledToC = connection();
        QTcpSocket* acceptedFromC = connection();
        QVERIFY(acceptedFromB && dialledToB && dialledToC && acceptedFromC);
        QVERIFY(a.registerSession("b-node", acceptedFromB, false));
        QVERIFY(a.registerSession("b", dialledToB, true));
        QVERIFY(a.registerSession("c-node", dialledToC, true));
        QVERIFY(a.registerSession("c", acceptedFromC, false));
        QCOMPARE(acceptedFromB->property(MeshTcpSessions::DialledProperty).toBool(), false);
        QCOMPARE(dialledToB->property(MeshTcpSessions::DialledProperty).toBool(), true);
        QSignalSpy connected(&a, &MeshTcpSessions::peerConnected);
        QSignalSpy ended(&a, &MeshTcpSessions::peerDisconnected);

        // Each keeps its session; the link that now speaks for a peer with a session is held
        // beside it, for the session layer to choose between the two.
        a.renameSession(acceptedFromB, "b");
        QCOMPARE(a.session("b"), dialledToB);
        QCOMPARE(a.linkCount("b"), 2);
        QVERIFY(!a.hasSession("b-node"));
        QCOMPARE(ended.count(), 1);
        a.renameSession(dialledToC, "c");
        QCOMPARE(a.session("c"), acceptedFromC);
        QCOMPARE(a.linkCount("c"), 2);
        QVERIFY(!a.hasSession("c-node"));
        QCOMPARE(ended.count(), 2);
        QCOMPARE(connected.count(), 0);
        QCOMPARE(a.sessionPeerIds(), QStringList({ "b", "c" }));

        // The session layer closes the one it does not keep; the other is then the session.
        QPointer<QTcpSocket> retired(acceptedFromC);
        acceptedFromC->abort();
        QTRY_VERIFY(retired.isNull());
        QCOMPARE(a.session("c"), dialledToC);
        QCOMPARE(a.linkCount("c"), 1);
        QCOMPARE(ended.count(), 2);
        // A link renamed to a peer without a session becomes its session.
        a.renameSession(acceptedFromB, "d");
        QCOMPARE(a.session("d"), acceptedFromB);
        QCOMPARE(a.linkCount("b"), 1);
        QCOMPARE(connected.count(), 1);
        // A rename to the id it already has, or of a socket the mesh does not hold, changes nothing.
        QTcpSocket stranger;
        a.renameSession(dialledToC, "c");
        a.renameSession(&stranger, "e");
        QCOMPARE(a.sessionPeerIds(), QStringList({ "b", "c", "d" }));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshTcpSessions)
#include "tst_meshtcpsessions.moc"
