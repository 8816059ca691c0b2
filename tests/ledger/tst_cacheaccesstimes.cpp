// The store trims its caches by these times: the entries it drops must be the ones used
// least recently, whatever order the cache lists its keys in.

#include "ledger/cacheaccesstimes.h"
#include "zirovatest.h"

// Checks how CacheAccessTimes ranks cache keys by age and hands over idle ones. The data rows feed
// one ordering test, which records the same touches afresh for each row before asking for the
// oldest keys. The other test takes a single object through touch, forget and repeated takes, so
// its steps depend on their order.
class TestCacheAccessTimes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void leastRecentComesFirst_data();
    void leastRecentComesFirst();
    void idleEntriesAreTakenOnce();
};

void TestCacheAccessTimes::leastRecentComesFirst_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("expected");

    // Touched: a at 30, b at 10, c at 20, d at 10, e refreshed from 5 to 40; x never.
    QTest::newRow("oldest first") << QStringList { "a", "b", "c" } << 2 << QStringList { "b", "c" };
    QTest::newRow("order of the list does not matter")
        << QStringList { "c", "a", "b" } << 2 << QStringList { "b", "c" };
    // b and d were both touched at 10; d is listed first, yet b must come out first.
    QTest::newRow("a tie goes by key") << QStringList { "d", "b", "a" } << 2 << QStringList { "b", "d" };
    // If e still counted as touched at 5, it would come out here instead of a, touched at 30.
    QTest::newRow("a refreshed key is young") << QStringList { "e", "a" } << 1 << QStringList { "a" };
    QTest::newRow("never touched is oldest") << QStringList { "a", "x" } << 1 << QStringList { "x" };
    QTest::newRow("count past the list") << QStringList { "a", "b" } << 5 << QStringList { "b", "a" };
    QTest::newRow("nothing asked") << QStringList { "a", "b" } << 0 << QStringList {};
}

void TestCacheAccessTimes::leastRecentComesFirst()
{
    QFETCH(QStringList, keys);
    QFETCH(int, count);
    QFETCH(QStringList, expected);

    CacheAccessTimes times;
    times.touch(QStringLiteral("a"), 30);
    times.touch(QStringLiteral("b"), 10);
    times.touch(QStringLiteral("c"), 20);
    times.touch(QStringLiteral("d"), 10);
    times.touch(QStringLiteral("e"), 5);
    times.touch(QStringLiteral("e"), 40);
    QCOMPARE(times.leastRecent(keys, count), expected);
}

void TestCacheAccessTimes::idleEntriesAreTakenOnce()
{
    CacheAccessTimes times;
    times.touch(QStringLiteral("old"), 100);
    times.touch(QStringLiteral("edge"), 200);
    times.touch(QStringLiteral("new"), 300);
    times.touch(QStringLiteral("gone"), 50);
    // At 50 this key is below the limit of 200, so it would show up in the first take if its time
    // survived.
    times.forget(QStringLiteral("gone"));

    // The limit itself is not idle: 100 is taken, 200 stays.
    QStringList idle = times.takeIdleSince(200);
    QCOMPARE(idle, QStringList { QStringLiteral("old") });
    // A taken key has lost its time and reads as 0.
    QCOMPARE(times.lastUse(QStringLiteral("old")), qint64(0));
    QCOMPARE(times.lastUse(QStringLiteral("edge")), qint64(200));
    QVERIFY(times.takeIdleSince(200).isEmpty());

    idle = times.takeIdleSince(1000);
    // Sorted so that the comparison does not depend on the order in which keys are taken.
    idle.sort();
    QCOMPARE(idle, (QStringList { QStringLiteral("edge"), QStringLiteral("new") }));
    QCOMPARE(times.lastUse(QStringLiteral("new")), qint64(0));
}

ZIROVA_TEST_GUILESS_MAIN(TestCacheAccessTimes)
#include "tst_cacheaccesstimes.moc"
