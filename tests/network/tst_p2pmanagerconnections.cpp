// The mesh manager's direct sessions and public endpoint, end to end inside a lab namespace:
// a manual peer ends in one TCP session on each side over the mesh ports, a stop leaves no
// session, dialer or listener behind, and only the configured STUN server's answer to the
// outstanding request moves the public endpoint.
#include "network/p2pmanager.h"
#include "network/stunmessage.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QNetworkDatagram>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>

#include <memory>

namespace {

// Builds a 32-byte STUN reply by hand: the 20-byte header, a 4-byte attribute header and an 8-byte
// value. The type sits at byte 0, the length at 2, the cookie at 4 and the transaction id at 8.
// The caller passes the id of the request it answers, which has to be 12 bytes long or the replace
// would change the message's size and shift the attribute.
QByteArray bindingSuccess(const QByteArray& transactionId, const char* address, quint16 port)
{
    QByteArray message(StunMessage::HeaderSize + 12, '\0');
    qToBigEndian<quint16>(StunMessage::BindingSuccess, message.data());
    // The header's length leaves out the header itself: 4 + 8 = 12.
    qToBigEndian<quint16>(12, message.data() + 2);
    qToBigEndian<quint32>(StunMessage::MagicCookie, message.data() + 4);
    message.replace(8, 12, transactionId);
    qToBigEndian<quint16>(StunMessage::XorMappedAddress, message.data() + 20);
    qToBigEndian<quint16>(8, message.data() + 22);
    // Byte 24 is reserved and stays zero; 0x01 marks the address as IPv4, four bytes long.
    message[25] = 0x01;
    // The port is XORed with the top half of the magic cookie: 40000 is 0x9C40 and goes out as
    // 0xBD52.
    qToBigEndian<quint16>(port ^ 0x2112, message.data() + 26);
    qToBigEndian<quint32>(QHostAddress(QString::fromLatin1(address)).toIPv4Address() ^ StunMessage::MagicCookie,
        message.data() + 28);
    return message;
}

} // namespace

class TestP2PManagerConnections : public QObject
{
    Q_OBJECT

private:
    // Held by the class so that the lab outlives initTestCase and serves both tests.
    std::unique_ptr<NetworkLab> m_lab;
    QString m_address;
    QTemporaryDir m_cache;

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        m_lab = std::make_unique<NetworkLab>();
        QString host;
        // The order counts: addHost fills in the host name that enterHost takes, and the && skips
        // entering when adding failed.
        QVERIFY2(m_lab->addHost(&host, &m_address) && m_lab->enterHost(host), qPrintable(m_lab->error()));
    }

    void aManualPeerEndsInOneSessionEachSide()
    {
        P2PManager a;
        P2PManager b;
        a.setUserInfo("node-a", "a");
        b.setUserInfo("node-b", "b");
        a.setPeerCacheFile(m_cache.filePath("a.ini"));
        b.setPeerCacheFile(m_cache.filePath("b.ini"));
        for (P2PManager* manager : { &a, &b }) {
            // Both managers share the one lab address, so what tells them apart on the network is
            // their ports.
            manager->setLocalAddresses({ m_address });
            manager->startP2PNetwork();
            QVERIFY(manager->tcpPort() != 0);
            QCOMPARE(manager->getLocalPort(), manager->tcpPort()); // datagrams and sessions on one port
        }
        // The spies are attached before the dial, so no session event can slip by unseen.
        QSignalSpy connectedAtA(&a, &P2PManager::peerConnected);
        QSignalSpy connectedAtB(&b, &P2PManager::peerConnected);
        QSignalSpy endedAtB(&b, &P2PManager::peerDisconnected);

        P2PPeerInfo peer;
        peer.peerId = "node-b";
        peer.port = b.getLocalPort();
        peer.localPort = b.getLocalPort();
        QString error;
        QVERIFY2(a.addManualPeer(peer, { m_address }, &error), qPrintable(error));
        // Until no dial or punch of either side is left to add or replace a session.
        QTRY_VERIFY_WITH_TIMEOUT(a.sessionPeerIds() == QStringList { "node-b" }
                && b.sessionPeerIds() == QStringList { "node-a" }
                && a.outboundDialerCount() + b.outboundDialerCount() == 0,
            30000);
        QCOMPARE(a.sessionPeerIds(), QStringList { "node-b" });
        QCOMPARE(b.sessionPeerIds(), QStringList { "node-a" });
        // A session may be announced and then replaced by another, so the last announcement gives
        // the socket to look at.
        QTcpSocket* atA = connectedAtA.last().value(1).value<QTcpSocket*>();
        QTcpSocket* atB = connectedAtB.last().value(1).value<QTcpSocket*>();
        QCOMPARE(atA->state(), QAbstractSocket::ConnectedState);
        // Matching ports crosswise show that the two sockets are the ends of one TCP connection.
        // Two sides that had each kept a different connection would pass the id checks above but
        // not this.
        QCOMPARE(atA->localPort(), atB->peerPort());
        QCOMPARE(atA->peerPort(), atB->localPort());

        // The manager's own port and sessions must be gone as soon as the stop returns, so they
        // are checked without waiting. The other side hears of the end over the network and needs
        // the event loop to run.
        a.stopP2PNetwork();
        QCOMPARE(a.tcpPort(), quint16(0));
        QVERIFY(a.sessionPeerIds().isEmpty());
        QTRY_COMPARE(endedAtB.count(), 1);
        QVERIFY(b.sessionPeerIds().isEmpty());
        // Sessions, dialers and connections still unnamed are all released.
        QTRY_COMPARE(a.findChildren<QTcpSocket*>().size(), 0);
    }

    void onlyTheStunServersAnswerMovesThePublicEndpoint()
    {
        QUdpSocket server;
        QUdpSocket forger;
        // Both sockets use the same address, so a forged answer can be told from a real one by its
        // source port.
        QVERIFY(server.bind(QHostAddress(m_address), 0) && forger.bind(QHostAddress(m_address), 0));
        // Written before the manager exists, so the settings are in place by the time it looks for
        // its server.
        QSettings().setValue("mesh/stunHost", m_address);
        QSettings().setValue("mesh/stunPort", server.localPort());
        P2PManager mesh;
        mesh.setUserInfo("node-s", "s");
        mesh.setPeerCacheFile(m_cache.filePath("s.ini"));
        mesh.setAutoDiscoveryEnabled(false);
        QSignalSpy discovered(&mesh, &P2PManager::publicEndpointDiscovered);
        mesh.startP2PNetwork();
        // This blocks on the server's socket without running the event loop, so the request has to
        // leave the manager without help from a timer or queued call on this thread.
        QVERIFY(server.waitForReadyRead(3000));
        const QNetworkDatagram request = server.receiveDatagram();
        QCOMPARE(request.data().size(), 20);
        // Both replies carry this id, so the forged one cannot be turned down for a wrong
        // transaction.
        const QByteArray id = request.data().mid(8, 12);

        forger.writeDatagram(bindingSuccess(id, "203.0.113.66", 6666), request.senderAddress(), quint16(request.senderPort()));
        // The forgery goes first, while the request is still unanswered; after the real answer it
        // could be ignored merely for coming late. The wait runs the event loop so that the
        // manager gets to read it.
        QTest::qWait(200);
        QCOMPARE(discovered.count(), 0);
        server.writeDatagram(bindingSuccess(id, "198.51.100.20", 40000), request.senderAddress(), quint16(request.senderPort()));
        QTRY_COMPARE(discovered.count(), 1);
        QCOMPARE(discovered.first().value(0).toString(), QStringLiteral("198.51.100.20"));
        QCOMPARE(discovered.first().value(1).value<quint16>(), quint16(40000));
        QCOMPARE(mesh.getPublicPort(), quint16(40000));
        mesh.stopP2PNetwork();
        // Removes the whole group, so that a later manager does not ask a server socket that has
        // closed.
        QSettings().remove("mesh");
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestP2PManagerConnections)
#include "tst_p2pmanagerconnections.moc"
