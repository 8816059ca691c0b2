#include "fixtureaccounts.h"
#include "ledgerkeys.h"
#include "loglinecounter.h"
#include "loopbacknode.h"
#include "network/redialbackoff.h"
#include "network/refusalreports.h"
#include "zirovatest.h"

#include <QDateTime>
#include <QSet>
#include <QTcpSocket>

using ZirovaTest::fixtureUserId;

Q_DECLARE_METATYPE(RedialBackoff::Evidence)

namespace {

const QString Refusal = QStringLiteral("that peer is connected and verified elsewhere");

// Carol's account signed in on two computers, and Bob's node, which meets both. Carol reset
// her password on one of them, which made a new key there (hers); the other still holds the
// key the reset replaced (Alice's pair stands in for it). Every node reads one simulated clock.
struct AccountOnTwoComputers
{
    AccountOnTwoComputers(bool sameComputer, bool ledgerHoldsKey)
        : current("carol", "carol's new computer")
        , old("carol",
              sameComputer ? QStringLiteral("carol's new computer") : QStringLiteral("carol's old computer"))
    {
        bobsLedger.registerKey(fixtureUserId("carol"), ledgerHoldsKey ? QStringLiteral("carol") : QString());
        bobsLedger.installOn(bob.manager());
        old.manager().setAccountIdentity(fixtureUserId("carol"), ZirovaTest::fixtureKeyPair("alice"));
        for (LoopbackNode* node : nodes()) {
            node->manager().setRedialClock([this] { return now; });
        }
    }

    QList<LoopbackNode*> nodes() { return { &bob, &current, &old }; }
    QString computerOf(LoopbackNode& node) const
    {
        return PeerTable::buildPeerCacheKey(node.userId(), node.manager().getDeviceId());
    }

    // Each computer is prompted to dial each other one it may know of, as its mesh, LAN
    // discovery, peer lists and remembered peers do again and again; then everything is let
    // finish.
    bool promptEveryDial()
    {
        current.dial(bob);
        old.dial(bob);
        for (LoopbackNode* computer : { &current, &old }) {
            bob.manager().connectToPeer(QStringLiteral("127.0.0.1"), computer->port(), computerOf(*computer));
        }
        return QTest::qWaitFor([this] { return isSettled(); }, 30000);
    }

    // No dial is under way or introducing itself, every link a node holds carries a peer
    // (refused and retired links have closed), and both ends know of each link.
    bool isSettled()
    {
        const QStringList targets { bob.userId(), computerOf(current), computerOf(old) };
        QSet<QPair<quint16, quint16>> ends;
        for (LoopbackNode* node : nodes()) {
            NetworkManager& manager = node->manager();
            QSet<const QTcpSocket*> links;
            for (const PeerInfo& peer : manager.getConnectedPeers()) {
                if (peer.socket) {
                    links.insert(peer.socket);
                    ends.insert({ peer.socket->localPort(), peer.socket->peerPort() });
                }
            }
            if (manager.liveConnectionCount() != links.size()
                || std::any_of(targets.cbegin(), targets.cend(), [&manager](const QString& target) {
                       return manager.hasPendingConnectionForPeer(target);
                   })) {
                return false;
            }
        }
        return std::all_of(ends.cbegin(), ends.cend(), [&ends](const QPair<quint16, quint16>& end) {
            return ends.contains({ end.second, end.first });
        });
    }

    qint64 now = QDateTime::currentMSecsSinceEpoch();
    LedgerKeys bobsLedger;
    LedgerKeys oldsLedger;
    LoopbackNode bob { "bob" };
    LoopbackNode current;
    LoopbackNode old;
};

} // namespace

// A peer whose links end as soon as they are introduced (refused, or taken for a second link of
// a peer already connected) is dialled again only after a wait that grows with each such link.
class TestRedialBackoff : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waitsDoubleUpToTheirCapAndStartAfreshLater_data()
    {
        QTest::addColumn<RedialBackoff::Evidence>("evidence");
        QTest::addColumn<qint64>("firstWait");
        QTest::newRow("this node refused the peer")
            << RedialBackoff::Evidence::Known << RedialBackoff::FirstDelayMs;
        // Once is what a peer that just went away looks like too.
        QTest::newRow("the peer closed the link without a word")
            << RedialBackoff::Evidence::Inferred << qint64(0);
    }
    void waitsDoubleUpToTheirCapAndStartAfreshLater()
    {
        QFETCH(RedialBackoff::Evidence, evidence);
        QFETCH(qint64, firstWait);
        qint64 now = 1000000;
        RedialBackoff backoff([&now] { return now; });
        QCOMPARE(backoff.remainingWaitMs("carol::laptop"), 0);
        QCOMPARE(backoff.holdBack("carol::laptop", "carol", "key", evidence), firstWait);
        QCOMPARE(backoff.remainingWaitMs("carol::laptop"), firstWait);
        now += firstWait;
        qint64 previous = 0;
        for (int refusal = 0; refusal < 12; ++refusal) {
            const qint64 wait = backoff.holdBack("carol::laptop", "carol", "key", evidence);
            const qint64 expected = previous == 0 && firstWait == 0
                ? RedialBackoff::FirstDelayMs
                : qMin(qMax(previous, firstWait) * 2, RedialBackoff::MaximumDelayMs);
            QCOMPARE(wait, expected);
            QCOMPARE(backoff.remainingWaitMs("carol::laptop"), wait);
            now += wait - 1;
            QCOMPARE(backoff.remainingWaitMs("carol::laptop"), 1);
            now += 1;
            QCOMPARE(backoff.remainingWaitMs("carol::laptop"), 0);
            previous = wait;
        }
        QCOMPARE(previous, RedialBackoff::MaximumDelayMs);
        // Refused again long after its last wait ended, the peer waits as little as at first.
        now += RedialBackoff::ForgetAfterMs;
        QCOMPARE(backoff.holdBack("carol::laptop", "carol", "key", evidence), firstWait);
    }

    void waitEndsWhenWhatTheVerdictRestedOnChanges_data()
    {
        QTest::addColumn<QString>("ledgerAccount");
        QTest::addColumn<QString>("ledgerKey");
        QTest::addColumn<QString>("closedLink");
        QTest::addColumn<bool>("waitEnds");
        QTest::newRow("the ledger's key for the account changes") << "carol"
                                                                  << "new key"
                                                                  << "" << true;
        QTest::newRow("the account's key is stored again unchanged") << "carol"
                                                                     << "key"
                                                                     << "" << false;
        QTest::newRow("another account's key changes") << "dave"
                                                       << "new key"
                                                       << "" << false;
        QTest::newRow("the other link of the computer closes") << ""
                                                               << ""
                                                               << "carol::laptop" << true;
        QTest::newRow("a link of the account, named by user id, closes") << ""
                                                                         << ""
                                                                         << "carol" << true;
        QTest::newRow("a link of the account's other computer closes") << ""
                                                                       << ""
                                                                       << "carol::desk" << false;
    }
    void waitEndsWhenWhatTheVerdictRestedOnChanges()
    {
        QFETCH(QString, ledgerAccount);
        QFETCH(QString, ledgerKey);
        QFETCH(QString, closedLink);
        QFETCH(bool, waitEnds);
        qint64 now = 1000000;
        RedialBackoff backoff([&now] { return now; });
        for (int refusal = 0; refusal < 3; ++refusal) {
            backoff.holdBack("carol::laptop", "carol", "key");
        }
        // Dials name a computer by its key or its account alone; the account's other computer is
        // another peer.
        QVERIFY(backoff.remainingWaitMs("carol") > 0);
        QCOMPARE(backoff.remainingWaitMs("carol::desk"), 0);

        if (!ledgerAccount.isEmpty()) {
            backoff.ledgerKeyChanged(ledgerAccount, ledgerKey);
        } else {
            backoff.forgetPeer(closedLink);
        }
        QCOMPARE(backoff.remainingWaitMs("carol::laptop") == 0, waitEnds);
        // After the change the peer starts afresh.
        if (waitEnds) {
            QCOMPARE(backoff.holdBack("carol::laptop", "carol", ledgerKey), RedialBackoff::FirstDelayMs);
        }
    }

    void peersHeldBackAreBoundedInNumber()
    {
        qint64 now = 1000000;
        RedialBackoff backoff([&now] { return now; });
        for (int peer = 0; peer < RedialBackoff::MaximumPeers + 50; ++peer) {
            backoff.holdBack(QStringLiteral("peer%1::device").arg(peer), QString(), QString());
            now += 1;
        }
        QCOMPARE(backoff.size(), RedialBackoff::MaximumPeers);
        // Room was made from the waits that end first; the latest refusals still hold.
        QCOMPARE(backoff.remainingWaitMs("peer0::device"), 0);
        QVERIFY(
            backoff.remainingWaitMs(QStringLiteral("peer%1::device").arg(RedialBackoff::MaximumPeers + 49))
            > 0);
    }

    void aRefusalThatKeepsComingIsReportedOncePerIntervalWithItsCount()
    {
        RefusalReports reports;
        QCOMPARE(reports.take("claim", 0), 1);
        for (qint64 at = 1000; at < RefusalReports::IntervalMs; at += 1000) {
            QCOMPARE(reports.take("claim", at), 0);
        }
        // Another claim has a line of its own.
        QCOMPARE(reports.take("other claim", 5000), 1);
        // The interval is over: the line counts the 59 held back and this one.
        QCOMPARE(reports.take("claim", RefusalReports::IntervalMs), 60);
        QCOMPARE(reports.take("claim", RefusalReports::IntervalMs + 1), 0);
    }

    // Carol's two computers and Bob's node prompt each other to dial every simulated second for a
    // minute. The account's other computer stays connected as what it can prove; a claim Bob
    // must refuse is dialled again only after a growing wait, and written once with its count.
    void dialsOverAMinuteStayFew_data()
    {
        QTest::addColumn<bool>("sameComputer");
        QTest::addColumn<bool>("ledgerHoldsKey");
        QTest::addColumn<bool>("oldConnected");
        QTest::addColumn<int>("maximumDials");
        QTest::addColumn<int>("refusalLines");
        // Dialled at every prompt, each would be dialled some sixty times. Bob and the old
        // computer may dial each other at once when the first prompt comes; after that a
        // computer that is connected is not dialled again.
        //
        // Bob's ledger holds the new key: the computer with the replaced one is an unverified
        // peer beside the verified one, and no fresh session would prove it.
        QTest::newRow("a replaced key on the account's other computer") << false << true << true << 2 << 0;
        // Bob's ledger holds no key of the account yet: neither proves it, and they are two
        // peers, not two links to one.
        QTest::newRow("a duplicate link: two computers no key tells apart")
            << false << false << true << 2 << 0;
        // The replaced key claims the very computer that proved the new one: refused. The
        // refused computer dials again at the next prompt, then after 5, 10, 20 and 40 s.
        QTest::newRow("a replaced key claiming the verified computer") << true << true << false << 5 << 1;
    }
    void dialsOverAMinuteStayFew()
    {
        QFETCH(bool, sameComputer);
        QFETCH(bool, ledgerHoldsKey);
        QFETCH(bool, oldConnected);
        QFETCH(int, maximumDials);
        QFETCH(int, refusalLines);
        AccountOnTwoComputers bed(sameComputer, ledgerHoldsKey);
        const QString carolId = fixtureUserId("carol");
        bed.current.dial(bed.bob);
        QVERIFY(bed.bob.waitForPeer(carolId, ledgerHoldsKey));
        QVERIFY(bed.current.waitForPeer(bed.bob.userId(), true));

        LogLineCounter lines({ LogLineCounter::DialStarted, Refusal });
        const qint64 start = bed.now;
        for (int second = 0; second < 60; ++second) {
            bed.now = start + second * 1000;
            QVERIFY(bed.promptEveryDial());
        }
        const int dials = lines.count(LogLineCounter::DialStarted);
        qInfo() << "Dials in the simulated minute:" << dials;
        QVERIFY2(dials <= maximumDials, qPrintable(QString::number(dials)));
        QCOMPARE(lines.count(Refusal), refusalLines);

        // Bob holds each computer once, the one with the account's key verified; the refused
        // claim never displaced it.
        int carolRecords = 0;
        for (const PeerInfo& peer : bed.bob.manager().getConnectedPeers()) {
            carolRecords += peer.userId == carolId ? 1 : 0;
        }
        QCOMPARE(carolRecords, oldConnected ? 2 : 1);
        if (ledgerHoldsKey) {
            QCOMPARE(bed.bob.manager().resolvePeerKey(carolId), bed.computerOf(bed.current));
            QCOMPARE(bed.bob.manager().verifiedUserId(carolId), carolId);
        }
        if (oldConnected) {
            const std::optional<PeerInfo> old = bed.bob.manager().getPeerInfo(bed.computerOf(bed.old));
            QVERIFY(old && old->socket && old->deviceId == bed.old.manager().getDeviceId());
            QVERIFY(!old->verified);
            QVERIFY(bed.old.waitForPeer(bed.bob.userId(), true));
            return;
        }

        // The refused computer waits for its next dial, until the ledger's key for its account
        // changes (say, to the one it holds).
        QVERIFY(bed.old.manager().redialWaitMs(bed.bob.userId()) > 0);
        bed.oldsLedger.installOn(bed.old.manager());
        bed.oldsLedger.registerKey(carolId, "alice");
        bed.old.manager().recheckSessionProofs(carolId);
        QCOMPARE(bed.old.manager().redialWaitMs(bed.bob.userId()), 0);
        // Bob's own dials to the claimed computer wait until the link that holds it closes.
        QVERIFY(bed.bob.manager().redialWaitMs(bed.computerOf(bed.current)) > 0);
        bed.current.manager().disconnectFromPeer(bed.bob.userId());
        QVERIFY(QTest::qWaitFor([&] { return !bed.bob.manager().isPeerConnected(carolId); }, 10000));
        QCOMPARE(bed.bob.manager().redialWaitMs(bed.computerOf(bed.current)), 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestRedialBackoff)
#include "tst_redialbackoff.moc"
