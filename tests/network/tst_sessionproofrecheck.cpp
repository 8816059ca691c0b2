#include "fixtureaccounts.h"
#include "ledgerkeys.h"
#include "loglinecounter.h"
#include "loopbacknode.h"
#include "network/p2pmanager.h"
#include "wireproxy.h"
#include "zirovatest.h"

#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QTcpSocket>

#include <memory>
#include <optional>

using ZirovaTest::fixtureUserId;

// A peer that proves its account before this node's ledger holds the account's key: the proof
// is kept with its connection and checked once the key arrives.
class TestSessionProofRecheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void peerBecomesVerifiedOnItsConnectionWhenItsKeyArrives_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("the peer dialled") << QString("inbound");
        QTest::newRow("this node dialled") << QString("outbound");
        QTest::newRow("the mesh opened it") << QString("mesh");
    }
    void peerBecomesVerifiedOnItsConnectionWhenItsKeyArrives()
    {
        QFETCH(QString, link);
        LoopbackNode carol("carol");
        LoopbackNode bob("bob");
        LedgerKeys ledger;
        ledger.registerKey(fixtureUserId("carol"), QString());
        ledger.installOn(bob.manager());
        const QString carolId = carol.userId();
        if (link == "inbound") {
            carol.dial(bob);
        } else if (link == "outbound") {
            bob.dial(carol);
        } else {
            // Bob's mesh dialled Carol and hands the session over, naming her as its hint.
            auto* socket = new QTcpSocket(&bob);
            socket->setProperty(P2PManager::DialledProperty, true);
            socket->connectToHost(QHostAddress::LocalHost, carol.port());
            QVERIFY(socket->waitForConnected(2000));
            bob.manager().onP2PPeerConnected(carolId, socket);
        }
        QVERIFY(bob.waitForPeer(carolId, false));
        QVERIFY(carol.waitForPeer(bob.userId(), true));
        QVERIFY(bob.manager().verifiedUserId(carolId).isEmpty());
        const QPointer<QTcpSocket> proven = bob.manager().getPeerInfo(carolId)->socket;
        QVERIFY(proven);
        QVERIFY(carol.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("before")));
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(bob.notes.last().verifiedUserId.isEmpty());

        QSignalSpy connected(&bob.manager(), &LedgerNetwork::peerConnected);
        QSignalSpy lost(&bob.manager(), &LedgerNetwork::peerDisconnected);
        QSignalSpy refused(&bob.manager(), &NetworkManager::peerRefused);
        // Word of another user's registration, or of Carol's before the key is readable, changes
        // nothing and keeps her proof for later.
        bob.manager().recheckSessionProofs(fixtureUserId("alice"));
        bob.manager().recheckSessionProofs(carolId);
        QVERIFY(bob.manager().verifiedUserId(carolId).isEmpty());
        QVERIFY(connected.isEmpty());

        // Her registration lands.
        ledger.registerKey(fixtureUserId("carol"), "carol");
        bob.manager().recheckSessionProofs(carolId);
        QCOMPARE(bob.manager().verifiedUserId(carolId), carolId);
        QCOMPARE(connected.size(), 1);
        QCOMPARE(connected.first().at(0).toString(), bob.manager().resolvePeerKey(carolId));
        QVERIFY(lost.isEmpty());
        QVERIFY(refused.isEmpty());
        // Still the connection she proved herself on: nothing was dialled again.
        QCOMPARE(bob.manager().getPeerInfo(carolId)->socket, proven.data());
        QCOMPARE(bob.manager().liveConnectionCount(), 1);
        QVERIFY(carol.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("after")));
        QVERIFY(bob.waitForNotes(2));
        QCOMPARE(bob.notes.last().verifiedUserId, carolId);

        // The proof was used up: word of the same registration again announces nothing more.
        bob.manager().recheckSessionProofs(carolId);
        QCOMPARE(connected.size(), 1);
    }

    void keptProofThatDoesNotVerifyLeavesThePeerUnverifiedAndUnbanned_data()
    {
        QTest::addColumn<bool>("throughIntruder");
        QTest::addColumn<QString>("registeredKeyOf");
        QTest::addColumn<QString>("peerAddress");
        QTest::addColumn<bool>("keyBeforeTheLink");
        // The ledger holds another key for Carol's id than the one her node signed with: it is
        // behind a key replacement (or this is her other computer). It catches up later.
        QTest::newRow("signed by another key") << false << QString("alice") << QString("127.0.0.1") << false;
        QTest::newRow("signed by another key, known when she connects")
            << false << QString("alice") << QString("127.0.0.1") << true;
        // Someone on the path ran a session of its own with each side and passed Carol's proof
        // on: it was signed over the keys of the other session and never verifies.
        QTest::newRow("shown on another connection") << true << QString("carol") << QString("127.0.0.9") << false;
    }
    void keptProofThatDoesNotVerifyLeavesThePeerUnverifiedAndUnbanned()
    {
        QFETCH(bool, throughIntruder);
        QFETCH(QString, registeredKeyOf);
        QFETCH(QString, peerAddress);
        QFETCH(bool, keyBeforeTheLink);
        LoopbackNode carol("carol");
        // Bob is not logged in, so Carol has no proof of his to find wrong and keeps the link.
        LoopbackNode bob;
        LedgerKeys ledger;
        ledger.registerKey(fixtureUserId("carol"), keyBeforeTheLink ? registeredKeyOf : QString());
        ledger.installOn(bob.manager());
        QSignalSpy refused(&bob.manager(), &NetworkManager::peerRefused);
        KeySwappingIntruder intruder;
        std::unique_ptr<WireProxy> proxy;
        if (throughIntruder) {
            proxy = std::make_unique<WireProxy>(bob.port(), QHostAddress("127.0.0.9"), std::ref(intruder));
            carol.manager().connectToPeer("127.0.0.1", proxy->port(), bob.userId());
        } else {
            carol.dial(bob);
        }
        const QString carolId = carol.userId();
        QVERIFY(bob.waitForPeer(carolId, false));
        QVERIFY(carol.waitForPeer(bob.userId(), false));
        QCOMPARE(!intruder.readMessages.isEmpty(), throughIntruder);

        QSignalSpy connected(&bob.manager(), &LedgerNetwork::peerConnected);
        ledger.registerKey(fixtureUserId("carol"), registeredKeyOf);
        bob.manager().recheckSessionProofs(carolId);
        // Unverified, with public data only, but still connected and not banned: a ledger that
        // may be behind is no evidence of an attack.
        QVERIFY(bob.manager().verifiedUserId(carolId).isEmpty());
        QVERIFY(connected.isEmpty());
        QTest::qWait(300);
        QVERIFY(refused.isEmpty());
        QVERIFY(bob.manager().isPeerConnected(carolId));
        QCOMPARE(bob.manager().liveConnectionCount(), 1);
        QVERIFY(!bob.manager().isPeerBanned(carolId));
        QVERIFY(!bob.manager().isAddressRefused(QHostAddress(peerAddress)));
        QVERIFY(carol.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("unverified")));
        QVERIFY(bob.waitForNotes(1));
        QVERIFY(bob.notes.last().verifiedUserId.isEmpty());

        // The ledger learns the key her node signed with: the kept proof verifies, unless it
        // was signed for another session.
        ledger.registerKey(fixtureUserId("carol"), "carol");
        bob.manager().recheckSessionProofs(carolId);
        QCOMPARE(bob.manager().verifiedUserId(carolId), throughIntruder ? QString() : carolId);
        QCOMPARE(connected.size(), throughIntruder ? 0 : 1);
        QVERIFY(refused.isEmpty());
    }

    // One node that dialled another twice (the mesh and a peer list can both do so): both ends
    // keep the same one of the two links, and only that one.
    void twoLinksDialledByOneSideLeaveOne()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        WireProxy proxy(bob.port(), QHostAddress("127.0.0.8"));
        alice.dial(bob);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        // A second dial that does not name its peer is not recognised as a repeat.
        alice.manager().connectToPeer("127.0.0.1", proxy.port(), QString());
        QTRY_COMPARE(bob.manager().liveConnectionCount(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(alice.manager().liveConnectionCount(), 1, 8000);
        QTRY_COMPARE_WITH_TIMEOUT(bob.manager().liveConnectionCount(), 1, 8000);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        QVERIFY(LoopbackNode::exchangeNotes(alice, bob));
    }

    // Bob's ledger lacks Alice's key while her first link introduces itself and holds it when a
    // second one does: only the second proved her at Bob. Alice, to whom both proved Bob, may
    // choose either; both ends end on the same link all the same, and know each other.
    void aLinkThatProvedThePeerWhereTheOtherDidNotIsKeptAtBothEnds()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        LedgerKeys ledger;
        ledger.registerKey(alice.userId(), QString());
        ledger.installOn(bob.manager());
        alice.dial(bob);
        QVERIFY(bob.waitForPeer(alice.userId(), false));
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.manager().verifiedUserId(alice.userId()).isEmpty());
        ledger.registerKey(alice.userId(), "alice");
        alice.manager().connectToPeer("127.0.0.1", bob.port(), QString());
        QVERIFY(bob.waitForPeer(alice.userId(), true));

        QTRY_VERIFY_WITH_TIMEOUT(
            alice.manager().liveConnectionCount() == 1 && bob.manager().liveConnectionCount() == 1, 30000);
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        const QTcpSocket* atAlice = alice.manager().getPeerInfo(bob.userId())->socket;
        const QTcpSocket* atBob = bob.manager().getPeerInfo(alice.userId())->socket;
        QVERIFY(atAlice && atBob);
        QCOMPARE(atAlice->localPort(), atBob->peerPort());
        QVERIFY(bob.manager().sendMessageToPeer(alice.userId(), LoopbackNode::note("to alice")));
        QVERIFY(alice.waitForNotes(1));
        QCOMPARE(alice.notes.first().verifiedUserId, bob.userId());
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("to bob")));
        QVERIFY(bob.waitForNotes(1));
        QCOMPARE(bob.notes.first().verifiedUserId, alice.userId());
    }

    // The two ends of a doubled link chose apart, each keeping the link the other retires: when
    // the link an end kept is closed under it, the peer carries on over the other link, which
    // proved the same account, rather than being dropped while the far end keeps sending there.
    void keptLinkClosedUnderAnEndFallsBackToTheOther()
    {
        LoopbackNode alice("alice");
        LoopbackNode bob("bob");
        WireProxy first(bob.port(), QHostAddress("127.0.0.8"));
        WireProxy second(bob.port(), QHostAddress("127.0.0.9"));
        alice.manager().connectToPeer("127.0.0.1", first.port(), QString());
        QVERIFY(alice.waitForPeer(bob.userId(), true));
        QVERIFY(bob.waitForPeer(alice.userId(), true));
        std::optional<LogLineCounter> retired(std::in_place, QStringList { LogLineCounter::RetiredLink });
        alice.manager().connectToPeer("127.0.0.1", second.port(), QString());
        // Both ends have chosen: each retired one link, and both keep the same one.
        QTRY_COMPARE_WITH_TIMEOUT(retired->count(LogLineCounter::RetiredLink), 2, 5000);
        retired.reset();
        const std::optional<PeerInfo> kept = bob.manager().getPeerInfo(alice.userId());
        QVERIFY(kept && kept->socket);
        WireProxy& keptProxy = kept->socket->peerAddress() == QHostAddress("127.0.0.8") ? first : second;
        QSignalSpy dropped(&bob.manager(), &NetworkManager::peerDisconnected);
        // Within the retired link's grace period, the kept one goes at both ends.
        keptProxy.hangUp(WireProxy::Direction::ToTarget);
        keptProxy.hangUp(WireProxy::Direction::ToDialler);
        QTRY_COMPARE_WITH_TIMEOUT(bob.manager().liveConnectionCount(), 1, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(alice.manager().liveConnectionCount(), 1, 2000);
        QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("to bob")));
        QVERIFY(bob.waitForNotes(1));
        QCOMPARE(bob.notes.first().verifiedUserId, alice.userId());
        // And the other link is kept beyond the grace period.
        QTest::qWait(3500); // a retired link's grace period is 3 s
        QCOMPARE(bob.manager().liveConnectionCount(), 1);
        QVERIFY(bob.manager().sendMessageToPeer(alice.userId(), LoopbackNode::note("to alice")));
        QVERIFY(alice.waitForNotes(1));
        QCOMPARE(alice.notes.first().verifiedUserId, bob.userId());
        QCOMPARE(dropped.count(), 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSessionProofRecheck)
#include "tst_sessionproofrecheck.moc"
