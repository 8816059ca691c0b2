// How the peer layer takes the mesh's events: a mesh session becomes an encrypted, verified
// session under the proven id (and is dropped when it proves another one), gossip travels as
// a typed session message, update texts enter without a sender, and the public endpoint the
// mesh learns becomes the node's.
#include "fixtureaccounts.h"
#include "loopbacknode.h"
#include "network/hybridnetworkengine.h"
#include "network/p2pmanager.h"
#include "zirovatest.h"

#include <QSignalSpy>
#include <QTcpServer>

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

} // namespace

class TestMeshEvents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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
        meshOf(alice).broadcastTextUpdate("__UPDATE_MSG__:" + QJsonDocument(LoopbackNode::note("gossiped")).toJson());
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(bob.notes.at(0).peerKey.isEmpty());

        // The session ends with the mesh's link.
        QSignalSpy gone(&bob.manager(), &NetworkManager::peerDisconnected);
        pair.dialler->abort();
        QVERIFY(gone.wait(3000));
        QVERIFY(!bob.manager().getPeerInfo(alice.userId()));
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
};

ZIROVA_TEST_GUILESS_MAIN(TestMeshEvents)
#include "tst_meshevents.moc"
