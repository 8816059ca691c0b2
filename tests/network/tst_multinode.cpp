/*
 * Runs two or three real nodes against each other and checks their sessions from the first dial
 * on: mutual verification, encrypted notes, introduction by a common peer, reconnecting, and the
 * refusal of clients that flood. Each test brings up its own network through startNetwork, takes
 * node references in the order of the account list, and makes its connections itself. Notes are
 * sent once a peer is verified and then looked for among the receiver's events. The two flooding
 * tests add raw connections, which only carry the text they are given, next to the ordinary
 * sessions that have to survive.
 */
#include "fixtureaccounts.h"
#include "harnessnetwork.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

using ZirovaTest::fixtureUserId;

namespace {

// Every node also reports the test notes that reach it.
bool startNetwork(HarnessNetwork& network, const QStringList& accounts, QString* error)
{
    if (!network.start(accounts, error)) {
        return false;
    }
    // Nodes are subscribed while they are still unconnected, so the first note after a dial is
    // already reported. No connection is made here; each test dials for itself.
    for (int i = 0; i < accounts.size(); ++i) {
        network.node(i).command("listen", { { "type", "test_note" } });
    }
    return true;
}

// The type has to be the one startNetwork subscribes to, otherwise the note would arrive without a
// message event and the waits would run out.
QJsonObject note(const QString& text)
{
    return QJsonObject { { "type", "test_note" }, { "text", text } };
}

// Matches a message event whose body holds exactly this text. Tests use a different text for each
// note they wait for, which ties a match to one particular send.
HarnessNode::EventMatch noteWithText(const QString& text)
{
    return [text](const QJsonObject& event) {
        return event.value("event").toString() == "message"
            && event.value("body").toObject().value("text").toString() == text;
    };
}

} // namespace

// Real nodes as separate processes, each in a network namespace of its own.
class TestMultiNode : public QObject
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

    // Proves the basic session between Alice and Bob first and adds Carol afterwards, so a failure
    // of the introduction is not confused with a failure of dialling.
    void threeNodesTalkVerifiedAndEncrypted()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(startNetwork(network, { "alice", "bob", "carol" }, &error), qPrintable(error));
        HarnessNode& alice = network.node(0);
        HarnessNode& bob = network.node(1);
        HarnessNode& carol = network.node(2);
        // Three machines, three device ids.
        QSet<QString> deviceIds;
        for (HarnessNode* node : { &alice, &bob, &carol }) {
            // The list is kept in a local variable because ready is an iterator into it. Two
            // separate calls to events() could yield different containers, whose iterators must
            // not be compared.
            const QList<QJsonObject> events = node->events();
            const auto ready = std::find_if(events.cbegin(), events.cend(),
                [](const QJsonObject& event) { return event.value("event").toString() == QLatin1String("ready"); });
            QVERIFY(ready != events.cend());
            deviceIds.insert(ready->value("deviceId").toString());
        }
        QCOMPARE(deviceIds.size(), 3);
        // A size of three would also hold for { "a", "b", "" }, so a missing device id has to be
        // ruled out separately.
        QVERIFY(!deviceIds.contains(QString()));

        alice.command("connect",
            { { "address", bob.address() }, { "port", 54321 }, { "peerId", fixtureUserId("bob") } });
        // Only Alice dialled, yet both sides must end up with a verified record, since each checks
        // the other for itself.
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(alice, "bob"), qPrintable(alice.diagnostics()));
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(bob, "alice"), qPrintable(bob.diagnostics()));

        QVERIFY(alice.command("send", { { "peer", fixtureUserId("bob") }, { "message", note("to bob") } })
                    .value("sent")
                    .toBool());
        // Bob answers over the session that Alice opened; he never dials her.
        QVERIFY(bob.command("send", { { "peer", fixtureUserId("alice") }, { "message", note("to alice") } })
                    .value("sent")
                    .toBool());
        QJsonObject atBob;
        QVERIFY2(bob.waitForEvent(noteWithText("to bob"), 10000, &atBob), qPrintable(bob.diagnostics()));
        QVERIFY(atBob.value("encrypted").toBool());
        // The identity that Bob's node reports as verified is compared, not a name taken from the
        // note, which holds none.
        QCOMPARE(atBob.value("verifiedUserId").toString(), fixtureUserId("alice"));
        QVERIFY(alice.waitForEvent(noteWithText("to alice")));

        // Carol dials Bob only; Bob introduces her to Alice.
        carol.command("connect",
            { { "address", bob.address() }, { "port", 54321 }, { "peerId", fixtureUserId("bob") } });
        // Carol was given Bob's address and nothing about Alice, so a verified record for Alice
        // can only stem from the introduction.
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(carol, "alice"), qPrintable(carol.diagnostics()));
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(alice, "carol"));

        alice.command("broadcast", { { "message", note("to everyone") } });
        QVERIFY(bob.waitForEvent(noteWithText("to everyone")));
        QVERIFY(carol.waitForEvent(noteWithText("to everyone")));
    }

    // Closes a verified session and opens it again with the same dial, to show that nothing left
    // over from the first session stands in the way of the second.
    void disconnectAndReconnect()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(startNetwork(network, { "alice", "bob" }, &error), qPrintable(error));
        HarnessNode& alice = network.node(0);
        HarnessNode& bob = network.node(1);
        const QJsonObject dial { { "address", bob.address() }, { "port", 54321 },
            { "peerId", fixtureUserId("bob") } };
        alice.command("connect", dial);
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(alice, "bob"));
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(bob, "alice"));

        alice.command("disconnect", { { "peer", fixtureUserId("bob") } });
        QVERIFY(alice.waitForEvent(HarnessNode::eventOfType("peerDisconnected")));
        QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("peerDisconnected")));
        // Besides checking the clean-up, this keeps the later wait honest: a leftover record of
        // Alice would satisfy it at once without a new session.
        QVERIFY(HarnessNetwork::peerRecord(bob, "alice").isEmpty());

        alice.command("connect", dial);
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(alice, "bob"));
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(bob, "alice"));
        alice.command("send", { { "peer", fixtureUserId("bob") }, { "message", note("back again") } });
        QVERIFY(bob.waitForEvent(noteWithText("back again")));
    }

    // The node called mallory runs under Carol's account and opens raw connections from its own
    // host. Bob must limit them, ban the host once it sends rubbish, and still accept Alice, whose
    // host has another address.
    void floodingHostIsRefusedWhileHonestPeersAreServed()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(startNetwork(network, { "bob", "alice", "carol" }, &error), qPrintable(error));
        HarnessNode& bob = network.node(0);
        HarnessNode& alice = network.node(1);
        HarnessNode& mallory = network.node(2);

        mallory.command("rawConnect", { { "address", bob.address() }, { "port", 54321 }, { "count", 200 } });
        // Gives Bob up to ten seconds to shed connections and leaves early once 150 of the 200 are
        // closed. Running out of time is no failure in itself, because the limit is judged by
        // Bob's own count after the loop.
        QDeadlineTimer settle(10000);
        int connected = 0;
        while (!settle.hasExpired()) {
            const QJsonObject count = mallory.command("rawCount");
            connected = count.value("connected").toInt();
            if (count.value("closed").toInt() >= 150) {
                break;
            }
            QTest::qWait(100);
        }
        // Bob's own count is what matters here, because the client's view may lag behind what he
        // has already closed.
        QVERIFY2(bob.command("status").value("connections").toInt() <= 8, qPrintable(bob.diagnostics()));

        // What got through now floods Bob with malformed messages, and is banned for it.
        mallory.command("rawWrite", { { "text", "{\"type\":\"user_info\",,}" }, { "repeat", 1000 } });
        QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("peerRefused")));
        // After the refusal every raw connection has to go, not just the one whose message went
        // over the limit.
        QTRY_COMPARE_WITH_TIMEOUT(mallory.command("rawCount").value("connected").toInt(), 0, 10000);
        Q_UNUSED(connected)

        alice.command("connect",
            { { "address", bob.address() }, { "port", 54321 }, { "peerId", fixtureUserId("bob") } });
        // Alice dials only now, with the ban in force, so this shows that the refusal is tied to
        // the flooding host and does not close Bob to newcomers.
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(bob, "alice"), qPrintable(bob.diagnostics()));
        alice.command("send", { { "peer", fixtureUserId("bob") }, { "message", note("served") } });
        QVERIFY(bob.waitForEvent(noteWithText("served")));
    }

    // Carol's host also runs a misbehaving client. Its ban costs Carol, a verified peer at the
    // same address, nothing: her session keeps being served, and she can come back after a
    // disconnection; only the misbehaving client's new connections are refused.
    void aBanAtASharedAddressSparesItsVerifiedPeer()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(startNetwork(network, { "bob", "carol" }, &error), qPrintable(error));
        HarnessNode& bob = network.node(0);
        HarnessNode& carol = network.node(1);
        const QJsonObject dial { { "address", bob.address() }, { "port", 54321 },
            { "peerId", fixtureUserId("bob") } };
        carol.command("connect", dial);
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(carol, "bob"));
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(bob, "carol"));

        // The raw connection is opened by Carol's own node, so to Bob it comes from the same
        // address as her verified session.
        carol.command("rawConnect", { { "address", bob.address() }, { "port", 54321 }, { "count", 1 } });
        // The connection has to be open before anything is written, or the malformed text might go
        // nowhere and no ban would follow.
        QTRY_COMPARE_WITH_TIMEOUT(carol.command("rawCount").value("connected").toInt(), 1, 5000);
        carol.command("rawWrite", { { "text", "{\"type\":\"user_info\",,}" }, { "repeat", 1000 } });
        QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("peerRefused")));
        QTRY_COMPARE_WITH_TIMEOUT(carol.command("rawCount").value("connected").toInt(), 0, 10000);

        // No new dial comes before this note, so it travels over the session that existed before
        // the ban.
        carol.command("send", { { "peer", fixtureUserId("bob") }, { "message", note("still served") } });
        QVERIFY2(bob.waitForEvent(noteWithText("still served")), qPrintable(bob.diagnostics()));

        carol.command("disconnect", { { "peer", fixtureUserId("bob") } });
        QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("peerDisconnected")));
        // The harder half of the test: the address is banned by now, and at the start of this dial
        // Bob cannot yet know that Carol is behind it. Her connection must nevertheless get far
        // enough to be verified.
        carol.command("connect", dial);
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(bob, "carol"), qPrintable(bob.diagnostics()));
        QVERIFY(HarnessNetwork::waitForVerifiedPeer(carol, "bob"));
        carol.command("send", { { "peer", fixtureUserId("bob") }, { "message", note("back again") } });
        QVERIFY2(bob.waitForEvent(noteWithText("back again")), qPrintable(bob.diagnostics()));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestMultiNode)
#include "tst_multinode.moc"
