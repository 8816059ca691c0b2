#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QProcess>
#include <QTest>

namespace {

constexpr int PeerPort = 54321;

bool addIpv6(const QString& namespaceName, const QString& address)
{
    return QProcess::execute("ip", { "-n", namespaceName, "addr", "add", address + "/64", "dev", "eth0", "nodad" }) == 0;
}

QJsonObject consider(HarnessNode& node, const QString& peerId, const QStringList& addresses, int port)
{
    return node.command("considerOverlayCandidate",
        { { "peerId", peerId }, { "addresses", QJsonArray::fromStringList(addresses) }, { "port", port } });
}

} // namespace

// Overlay addresses as dial candidates between real nodes: a stand-in overlay provider reports
// each node's real IPv6 address on the lab's link, so the dials are real TCP.
class TestOverlayCandidateNodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
    }

    void overlayAddressesBecomeDialCandidates()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(network.start({}, &error), qPrintable(error));
        const QStringList accounts { "alice", "bob" };
        QStringList overlay;
        for (int index = 0; index < accounts.size(); ++index) {
            QString host;
            QString address;
            QVERIFY2(network.lab().addHost(&host, &address), qPrintable(network.lab().error()));
            overlay.append(QStringLiteral("fd77::%1").arg(index + 2));
            QVERIFY(addIpv6(host, overlay.last()));
            QVERIFY2(network.addNode(accounts.at(index), host, address, &error,
                         { { "ZIROVA_NODE_LAB_OVERLAY", overlay.last() }, { "ZIROVA_OVERLAY_DISABLED", "" } }),
                qPrintable(error));
        }
        HarnessNode& alice = network.node(0);
        HarnessNode& bob = network.node(1);
        // Alice came up first: she learns Bob's account now.
        alice.command("register", { { "account", "bob" } });
        QTRY_VERIFY(alice.command("overlayState").value("available").toBool());
        QCOMPARE(alice.command("overlayState").value("addresses").toArray().first().toString(), overlay.at(0));
        const QString bobId = HarnessNetwork::userIdOf("bob");

        // A list holding one of the node's own overlay addresses would dial the node itself.
        QVERIFY(!consider(alice, bobId, { overlay.at(1), overlay.at(0) }, PeerPort).value("dialling").toBool());
        // The node's own id, a port of 0 and blank addresses dial nothing either.
        QVERIFY(!consider(alice, HarnessNetwork::userIdOf("alice"), { overlay.at(1) }, PeerPort).value("dialling").toBool());
        QVERIFY(!consider(alice, bobId, { overlay.at(1) }, 0).value("dialling").toBool());
        QVERIFY(!consider(alice, bobId, { " ", "" }, PeerPort).value("dialling").toBool());

        // Nobody answers at the first candidate; the dial moves on to Bob's overlay address, and
        // Bob proves who he is in the handshake.
        QVERIFY(consider(alice, bobId, { "fd77::99", overlay.at(1) }, PeerPort).value("dialling").toBool());
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(alice, "bob", 30000), qPrintable(alice.diagnostics()));
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(bob, "alice", 10000));

        // A peer that cannot be reached is dialled once a minute, not at every offer.
        const QString carolId = HarnessNetwork::userIdOf("carol");
        QVERIFY(consider(alice, carolId, { overlay.at(1) }, 1).value("dialling").toBool());
        // The refused dial ends (an offer without addresses only reports whether one runs)...
        QTRY_VERIFY_WITH_TIMEOUT(!consider(alice, carolId, {}, 0).value("dialling").toBool(), 10000);
        // ...and the next offer within the minute is not dialled.
        QVERIFY(!consider(alice, carolId, { overlay.at(1) }, 1).value("dialling").toBool());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestOverlayCandidateNodes)
#include "tst_overlaycandidatenodes.moc"
