/*
 * Checks when peers are banned for flooding or bad data, and when addresses are refused, to the
 * millisecond and without sleeping. Each test starts with a fresh table and a clock of its own,
 * feeds it events, moves the clock and asks again. Time stands still unless a test changes it, so
 * events in a loop that leaves the clock alone all happen at the same instant.
 */
#include "network/addressrefusals.h"
#include "network/peerbanlist.h"
#include "zirovatest.h"

namespace {

// A ban list on a clock the test moves by hand.
struct Clocked
{
    qint64 now = 1'000'000;
    // The lambda reads the clock through this, so a Clocked has to stay where it was built. The
    // clock is declared first and so has its value before the list is constructed.
    PeerBanList bans { [this] { return now; } };
};

} // namespace

class TestPeerBanList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void eleventhMessageInAMinuteBans()
    {
        Clocked clocked;
        for (int message = 1; message <= PeerBanList::MessageLimit; ++message) {
            QCOMPARE(
                clocked.bans.checkMessageRate("peer", "version_announcement"), PeerBanList::Verdict::Accept);
            // Steps of 100 ms keep the messages in one window: with a limit of 10, the one over
            // the limit comes 1000 ms after the first.
            clocked.now += 100;
        }
        // The message that breaks the limit gets DropAndBan; the next one, sent during the ban,
        // gets a plain Drop.
        QCOMPARE(
            clocked.bans.checkMessageRate("peer", "version_announcement"), PeerBanList::Verdict::DropAndBan);
        QVERIFY(clocked.bans.isBanned("peer"));
        QCOMPARE(clocked.bans.checkMessageRate("peer", "version_announcement"), PeerBanList::Verdict::Drop);
        QVERIFY(!clocked.bans.isBanned("other"));

        // The end is exclusive: at exactly FloodBanMs the ban is over, and the old count no longer
        // weighs on the peer.
        clocked.now += PeerBanList::FloodBanMs;
        QVERIFY(!clocked.bans.isBanned("peer"));
        QCOMPARE(clocked.bans.checkMessageRate("peer", "version_announcement"), PeerBanList::Verdict::Accept);
    }

    void windowIsFixed_data()
    {
        QTest::addColumn<qint64>("gap");
        QTest::addColumn<bool>("newWindow");
        QTest::newRow("59999 ms after the start") << qint64(59999) << false;
        QTest::newRow("60000 ms after the start") << qint64(60000) << true;
    }
    void windowIsFixed()
    {
        QFETCH(qint64, gap);
        QFETCH(bool, newWindow);
        Clocked clocked;
        const qint64 start = clocked.now;
        // Uses up the whole allowance at the start of the window, so the next message is accepted
        // if a new window has begun. At 59999 ms it is one too many; at 60000 ms it is the first
        // of a new count.
        for (int message = 0; message < PeerBanList::MessageLimit; ++message) {
            clocked.bans.checkMessageRate("peer", "t");
        }
        clocked.now = start + gap;
        QCOMPARE(clocked.bans.checkMessageRate("peer", "t") == PeerBanList::Verdict::Accept, newWindow);
    }

    void fifthRejectionBansUntilTheBanEnds()
    {
        Clocked clocked;
        // Rejections up to the limit return false; the one after it returns true and starts the
        // ban.
        for (int rejection = 1; rejection <= PeerBanList::RejectionLimit; ++rejection) {
            QVERIFY(!clocked.bans.recordRejection("peer"));
        }
        QVERIFY(clocked.bans.recordRejection("peer"));
        QVERIFY(clocked.bans.isBanned("peer"));
        clocked.now += PeerBanList::RejectionBanMs - 1;
        QVERIFY(clocked.bans.isBanned("peer"));
        clocked.now += 1;
        QVERIFY(!clocked.bans.isBanned("peer"));
        // Once the ban has run out, the clean-up also clears the rejections that led to it, so the
        // peer starts again from zero.
        clocked.bans.cleanupExpiredBans();
        QCOMPARE(clocked.bans.info("peer").rejectionCount, 0);
    }

    // A clean-up between rejections must not forget them, or a peer that also sends
    // rate-limited messages could never be banned for invalid data.
    void cleanupKeepsRecentRejections()
    {
        Clocked clocked;
        for (int rejection = 0; rejection < PeerBanList::RejectionLimit; ++rejection) {
            clocked.bans.recordRejection("peer");
            clocked.bans.checkMessageRate("someone else", "t");
        }
        // Exactly the limit was recorded above, so this call bans only if none of those rejections
        // was lost on the way.
        QVERIFY(clocked.bans.recordRejection("peer"));
    }

    void idleIdsAreForgotten()
    {
        Clocked clocked;
        clocked.bans.checkMessageRate("peer", "t");
        clocked.now += PeerBanList::IdleEntryLifetimeMs + 1;
        clocked.bans.cleanupExpiredBans();
        QCOMPARE(clocked.bans.size(), 0);
    }

    void directBanKeepsTheLongerEnd()
    {
        Clocked clocked;
        clocked.bans.ban("address:10.0.0.1", 1000);
        // The second ban would end at 10 ms, the first at 1000. At 999 ms the peer is still
        // banned, so a shorter ban does not cut a longer one.
        clocked.bans.ban("address:10.0.0.1", 10);
        clocked.now += 999;
        QVERIFY(clocked.bans.isBanned("address:10.0.0.1"));
    }

    // Address refusals end with their time and never outgrow their bound: a peer with many
    // addresses pushes out the refusal that ends soonest, not the table's memory.
    void addressRefusalsAreBounded()
    {
        qint64 now = 1'000'000;
        AddressRefusals refusals([&now] { return now; });
        refusals.refuse("10.0.0.1", 1000);
        // Refusals follow the same rule as bans: the later end of 1000 ms stays, and at exactly
        // that time the address is free again.
        refusals.refuse("10.0.0.1", 10);
        now += 999;
        QVERIFY(refusals.isRefused("10.0.0.1"));
        now += 1;
        QVERIFY(!refusals.isRefused("10.0.0.1"));

        // Keys are plain text, as this one shows. It is the oldest entry of the flood but is given
        // the latest end, so dropping entries by age would lose it.
        refusals.refuse("long", 10 * PeerBanList::FloodBanMs);
        for (int address = 0; address < 2 * AddressRefusals::MaximumAddresses; ++address) {
            // Each refusal ends 1 ms after the one before, so the earliest addresses are the first
            // to be pushed out.
            refusals.refuse(QString("10.1.%1").arg(address), PeerBanList::FloodBanMs + address);
        }
        QCOMPARE(refusals.size(), AddressRefusals::MaximumAddresses);
        QVERIFY(refusals.isRefused("long"));
        QVERIFY(refusals.isRefused(QString("10.1.%1").arg(2 * AddressRefusals::MaximumAddresses - 1)));
        // The clock has not moved since this refusal was made, so it was pushed out, not expired.
        QVERIFY(!refusals.isRefused("10.1.0"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerBanList)
#include "tst_peerbanlist.moc"
