// The identity cache's rules, with the clock passed in: an entry is fresh for exactly an
// hour, the clean-up drops older ones, and the cache never holds more than its capacity.
// And the guard against replayed signed messages.

#include "identity/peeridentitycache.h"
#include "identity/signedmessagefreshness.h"
#include "zirovatest.h"

namespace {

// The id doubles as the user name, and an empty id gives an identity the cache must refuse.
GlobalIdentity identity(const QString& userId)
{
    GlobalIdentity made;
    made.userId = userId;
    made.username = userId;
    return made;
}

} // namespace

// Each test builds its own cache and passes every time in as milliseconds, so hours go by without
// waiting and no state is shared.
class TestPeerIdentityCache : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entriesAgeByTheHour_data();
    void entriesAgeByTheHour();
    void seeingAUserRefreshesItsEntry();
    void capacityReplacesTheOldestEntry();
    void signedMessagesAreTakenOnce_data();
    void signedMessagesAreTakenOnce();
};

void TestPeerIdentityCache::entriesAgeByTheHour_data()
{
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("fresh");

    QTest::newRow("just cached") << qint64(0) << true;
    // The limit itself still counts as fresh; one millisecond more does not.
    QTest::newRow("exactly an hour") << qint64(3600000) << true;
    QTest::newRow("an hour and a millisecond") << qint64(3600001) << false;
}

void TestPeerIdentityCache::entriesAgeByTheHour()
{
    QFETCH(qint64, ageMs);
    QFETCH(bool, fresh);

    PeerIdentityCache cache;
    // Cached at 1000 rather than 0, so the age has to come from a subtraction: the last row asks
    // at 3601001, an age of 3600001.
    QVERIFY(cache.put(identity(QStringLiteral("u1")), 1000));
    QCOMPARE(cache.isFresh(QStringLiteral("u1"), 1000 + ageMs), fresh);
    // removeStale() returns what it dropped. It runs after isFresh() and before contains(), so
    // both answers are checked against the same limit.
    QCOMPARE(cache.removeStale(1000 + ageMs).isEmpty(), fresh);
    QCOMPARE(cache.contains(QStringLiteral("u1")), fresh);
}

void TestPeerIdentityCache::seeingAUserRefreshesItsEntry()
{
    PeerIdentityCache cache;
    QVERIFY(!cache.put(identity(QString()), 0));
    QVERIFY(cache.put(identity(QStringLiteral("u1")), 0));
    QVERIFY(!cache.markSeen(QStringLiteral("unknown"), 10));
    QVERIFY(cache.markSeen(QStringLiteral("u1"), 3000000));
    QCOMPARE(cache.find(QStringLiteral("u1"))->lastSeen, qint64(3000000));
    // At 6600000 the entry was cached almost two hours ago but seen exactly one hour ago, so it is
    // fresh only because markSeen() moved its time.
    QVERIFY(cache.isFresh(QStringLiteral("u1"), 3000000 + 3600000));
}

void TestPeerIdentityCache::capacityReplacesTheOldestEntry()
{
    PeerIdentityCache cache;
    for (int index = 0; index < PeerIdentityCache::Capacity; ++index) {
        // Entry 7 gets 999 while u0 gets 1000, so the oldest entry is not the first one put in.
        // Eviction must go by time, not by order of insertion.
        QVERIFY(cache.put(identity(QStringLiteral("u%1").arg(index)), 1000 + (index == 7 ? -1 : index)));
    }
    QVERIFY(cache.put(identity(QStringLiteral("newcomer")), 999999));
    QCOMPARE(cache.size(), PeerIdentityCache::Capacity);
    QVERIFY(!cache.contains(QStringLiteral("u7")));
    QVERIFY(cache.contains(QStringLiteral("u0")));
    QVERIFY(cache.contains(QStringLiteral("newcomer")));
}

void TestPeerIdentityCache::signedMessagesAreTakenOnce_data()
{
    QTest::addColumn<qint64>("firstAt");
    QTest::addColumn<qint64>("secondAt");
    QTest::addColumn<bool>("firstTaken");
    QTest::addColumn<bool>("secondTaken");

    const qint64 hour = 3600000;
    QTest::newRow("a newer one after an older one") << qint64(0) << qint64(5) << true << true;
    QTest::newRow("the same one twice") << qint64(0) << qint64(0) << true << false;
    // The second message is dated exactly now, so its age cannot be the reason; it is refused
    // because a later one was already taken.
    QTest::newRow("an older one after a newer one") << qint64(5) << qint64(0) << true << false;
    // The second message is a millisecond newer than the first, so only its distance from the
    // clock can refuse it. The same holds for the row below.
    QTest::newRow("dated three hours ahead") << 3 * hour << 3 * hour + 1 << false << false;
    QTest::newRow("dated three hours ago") << -3 * hour << -3 * hour + 1 << false << false;
}

void TestPeerIdentityCache::signedMessagesAreTakenOnce()
{
    QFETCH(qint64, firstAt);
    QFETCH(qint64, secondAt);
    QFETCH(bool, firstTaken);
    QFETCH(bool, secondTaken);

    const qint64 now = 1700000000000;
    SignedMessageFreshness freshness;
    QCOMPARE(freshness.accept(QStringLiteral("admin|user"), now + firstAt, now), firstTaken);
    QCOMPARE(freshness.accept(QStringLiteral("admin|user"), now + secondAt, now), secondTaken);
    // Each signer and subject has its own sequence.
    QVERIFY(freshness.accept(QStringLiteral("admin|other"), now, now));
}

ZIROVA_TEST_GUILESS_MAIN(TestPeerIdentityCache)
#include "tst_peeridentitycache.moc"
