#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QTest>

// Real driver processes: a peer reached with a share code through the settings window is
// remembered, and dialled again after a restart, no more than once a minute.
class TestManualPeerNodes : public QObject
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

    void rememberedPeerIsDialledAgainAfterARestart()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(network.start({ "alice", "bob" }, &error), qPrintable(error));
        HarnessNode& alice = network.node(0);
        HarnessNode& bob = network.node(1);
        const QString bobId = HarnessNetwork::userIdOf("bob");

        const QString code = bob.command("settingsRefreshShareCode").value("code").toString();
        QVERIFY2(!code.isEmpty(), qPrintable(bob.diagnostics()));
        alice.command("settingsConnectShareCode", { { "code", code } });
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(alice, "bob"), qPrintable(alice.diagnostics()));
        const QJsonArray remembered = alice.command("manualPeers").value("records").toArray();
        QCOMPARE(remembered.size(), 1);
        QCOMPARE(remembered.first().toObject().value("peerId").toString(), bobId);

        // A crash: the remembered peer survives it, and the node finds Bob without any help.
        QVERIFY2(network.restartNode(0, &error), qPrintable(error));
        QCOMPARE(alice.command("manualPeers").value("records").toArray().size(), 1);
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(alice, "bob", 20000), qPrintable(alice.diagnostics()));
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(bob, "alice", 20000));

        // With Bob gone, a restarted Alice tries him once and not again within the minute.
        bob.kill();
        QVERIFY2(network.restartNode(0, &error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(
            alice.command("manualPeers").value("attempts").toObject().contains(bobId), 15000);
        const double firstAttempt = alice.command("manualPeers").value("attempts").toObject().value(bobId).toDouble();
        QTest::qWait(3500);
        alice.command("attemptManualReconnects");
        QCOMPARE(alice.command("manualPeers").value("attempts").toObject().value(bobId).toDouble(), firstAttempt);

        // Forgetting is for good: nothing is left after the next restart either.
        alice.command("clearManualPeers");
        QVERIFY2(network.restartNode(0, &error), qPrintable(error));
        QVERIFY(alice.command("manualPeers").value("records").toArray().isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestManualPeerNodes)
#include "tst_manualpeernodes.moc"
