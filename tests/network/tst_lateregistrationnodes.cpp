// Real nodes, each in a network namespace of its own, with real ledgers: a user who signs in and
// connects before the node they talk to holds their registration is verified on that same
// connection once the registration reaches its ledger.

#include "harnessnetwork.h"
#include "zirovatest.h"

class TestLateRegistrationNodes : public QObject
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

    void userRegisteredAfterConnectingIsVerifiedWithoutReconnecting()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(network.start({ "alice", "bob" }, &error), qPrintable(error));
        HarnessNode& laptop = network.node(0);
        HarnessNode& bob = network.node(1);
        const QString carolId = HarnessNetwork::userIdOf("carol");

        // Carol signs up and in on the laptop; Bob's ledger has not heard of her yet.
        QVERIFY(laptop.command("login", { { "account", "carol" } }).value("ok").toBool());
        QVERIFY(!bob.command("identity", { { "userId", carolId } }).value("found").toBool());
        bob.command("listen", { { "type", "test_note" } });
        laptop.command("connect",
            { { "address", bob.address() }, { "port", HarnessNetwork::DefaultPort },
                { "peerId", HarnessNetwork::userIdOf("bob") } });
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(laptop, "bob"), qPrintable(laptop.diagnostics()));

        // Her registration waits for a block in the laptop's ledger, which offers it to Bob once
        // they are linked: it reaches Bob's ledger after she came in unproven on that link.
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(bob, "carol"), qPrintable(bob.diagnostics()));
        QVERIFY(bob.command("identity", { { "userId", carolId } }).value("found").toBool());
        QJsonObject heard;
        laptop.command("send",
            { { "peer", HarnessNetwork::userIdOf("bob") }, { "message", HarnessNetwork::note("after") } });
        QVERIFY2(bob.waitForEvent(HarnessNetwork::noteWithText("after"), 10000, &heard),
            qPrintable(bob.diagnostics()));
        QCOMPARE(heard.value("verifiedUserId").toString(), carolId);

        // The link she proved herself on is the one that carries her now; it never went away.
        QCOMPARE(bob.command("peers").value("connections").toInt(), 1);
        QCOMPARE(laptop.command("peers").value("connections").toInt(), 1);
        for (const QJsonObject& event : bob.events()) {
            QVERIFY2(event.value("event").toString() != "peerDisconnected", qPrintable(bob.diagnostics()));
        }
        int announced = 0;
        for (const QJsonObject& event : bob.events()) {
            announced += event.value("event").toString() == "peerConnected"
                && event.value("peerId").toString().startsWith(carolId);
        }
        // Once unproven, once verified.
        QCOMPARE(announced, 2);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestLateRegistrationNodes)
#include "tst_lateregistrationnodes.moc"
