#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QTest>

namespace {

QJsonArray peersOf(HarnessNode& node)
{
    return node.command("peers").value("peers").toArray();
}

} // namespace

// Real nodes in namespaces of their own, on one bridge with a broadcast address, find each
// other by LAN discovery alone; a node on another subnet behind a router is not reached.
class TestLanDiscoveryNodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        // The nodes run inside the lab, where their broadcasts stay.
        qunsetenv("ZIROVA_LAN_DISCOVERY_DISABLED");
    }

    void nodesOnABridgeEndWithOneVerifiedLinkPerPair()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(network.start({ "alice", "bob", "carol" }, &error), qPrintable(error));
        QString routed;
        QString routerAddress;
        QVERIFY2(network.lab().addHostBehindNat(NetworkLab::NatType::PortRestricted, 0, 0, &routed, &routerAddress),
            qPrintable(network.lab().error()));
        QVERIFY2(network.addNode("dave", routed, QStringLiteral("192.168.1.2"), &error), qPrintable(error));

        const QStringList accounts { "alice", "bob", "carol" };
        for (int i = 0; i < 3; ++i) {
            for (const QString& other : accounts) {
                if (other != accounts.at(i)) {
                    QVERIFY2(HarnessNetwork::waitForVerifiedPeer(network.node(i), other, 30000),
                        qPrintable(network.node(i).diagnostics()));
                }
            }
        }
        // Both ends of a pair may have dialled; only one link per pair is left.
        for (int i = 0; i < 3; ++i) {
            HarnessNode& node = network.node(i);
            QTRY_VERIFY2_WITH_TIMEOUT(node.command("status").value("connections").toInt() == 2,
                qPrintable(node.diagnostics()), 15000);
            const QJsonArray peers = peersOf(node);
            QCOMPARE(peers.size(), 2);
            for (const QJsonValue& peer : peers) {
                QVERIFY(peer.toObject().value("verified").toBool());
                QVERIFY(peer.toObject().value("encrypted").toBool());
            }
            // The node behind the router is neither heard nor dialled.
            const QJsonArray heard = node.command("lanDiscovery").value("heard").toArray();
            for (const QJsonValue& entry : heard) {
                QVERIFY(!entry.toObject().value("key").toString().startsWith(HarnessNetwork::userIdOf("dave")));
            }
        }
        HarnessNode& dave = network.node(3);
        QVERIFY(peersOf(dave).isEmpty());
        QCOMPARE(dave.command("status").value("connections").toInt(), 0);

        // The peers window's interval reschedules the pending pass.
        HarnessNode& alice = network.node(0);
        alice.command("setDiscoveryInterval", { { "milliseconds", 60000 } });
        const QJsonObject state = alice.command("lanDiscovery");
        QVERIFY(state.value("timerActive").toBool());
        QVERIFY2(state.value("timerInterval").toInt() >= 48000, qPrintable(QString::number(state.value("timerInterval").toInt())));
        alice.command("setAutoDiscovery", { { "enabled", false } });
        QVERIFY(!alice.command("lanDiscovery").value("timerActive").toBool());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestLanDiscoveryNodes)
#include "tst_landiscoverynodes.moc"
