/*
 * Checks the timing rules of DiscoverySchedule without waiting: time is m_now, which the tests
 * move by hand, and the random part is a number fixed for each schedule. Every schedule comes from
 * scheduleAt, which resets it on that clock before a test sets an interval or lets time pass. One
 * table-driven test looks at single delays, the others at the interval's limits and its changes in
 * silence and after activity.
 */
#include "network/discoveryschedule.h"
#include "zirovatest.h"

#include <QTest>

// The LAN discovery timing: delays, back-off on a quiet network and its reset, on a fake clock.
class TestDiscoverySchedule : public QObject
{
    Q_OBJECT

private:
    qint64 m_now = 1'000'000;

    DiscoverySchedule scheduleAt(quint32 randomValue)
    {
        DiscoverySchedule schedule;
        // The lambda holds the test object and not the schedule, so it stays valid when the
        // schedule is returned, and a later change of m_now is seen at the next call.
        schedule.setClock([this] { return m_now; });
        schedule.setRandom([randomValue](quint32 bound) { return std::min(randomValue, bound - 1); });
        schedule.reset();
        return schedule;
    }

private Q_SLOTS:
    void delays_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("immediate");
        QTest::addColumn<quint32>("random");
        QTest::addColumn<int>("expected");
        // random 0 is the lowest offset, a huge value the highest.
        QTest::newRow("immediate low") << 15000 << true << 0u << 6000;
        QTest::newRow("immediate high") << 15000 << true << 100000u << 9000;
        // The rows fit a spread of a fifth either way, then limits of 15000 and 60000: 15000 spans
        // 12000 to 18000 and its low end is raised, 60000 could reach 72000 and is cut.
        QTest::newRow("15 s low") << 15000 << false << 0u << 15000;
        QTest::newRow("15 s high") << 15000 << false << 100000u << 18000;
        QTest::newRow("30 s low") << 30000 << false << 0u << 24000;
        QTest::newRow("30 s high") << 30000 << false << 100000u << 36000;
        QTest::newRow("60 s low") << 60000 << false << 0u << 48000;
        QTest::newRow("60 s high is capped") << 60000 << false << 100000u << 60000;
        QTest::newRow("5 s still waits 15 s") << 5000 << false << 100000u << 15000;
    }

    void delays()
    {
        QFETCH(int, interval);
        QFETCH(bool, immediate);
        QFETCH(quint32, random);
        QFETCH(int, expected);
        DiscoverySchedule schedule = scheduleAt(random);
        schedule.setInterval(interval);
        QCOMPARE(schedule.nextDelay(immediate).delayMs, expected);
    }

    void intervalIsClamped()
    {
        DiscoverySchedule schedule = scheduleAt(0);
        QVERIFY(schedule.setInterval(15));
        QCOMPARE(schedule.intervalMs(), 5000);
        QVERIFY(schedule.setInterval(120000));
        QCOMPARE(schedule.intervalMs(), 60000);
        // 90000 is cut to 60000, the interval already in force, and without a change the call
        // returns false.
        QVERIFY(!schedule.setInterval(90000));
    }

    void quietNetworkStretchesAndActivityResets()
    {
        DiscoverySchedule schedule = scheduleAt(0);
        // Exactly 45 s of silence is not yet quiet; one more second is.
        m_now += 45000;
        QVERIFY(!schedule.applyQuietPenalty());
        QCOMPARE(schedule.intervalMs(), 15000);
        m_now += 1000;
        QVERIFY(schedule.applyQuietPenalty());
        QCOMPARE(schedule.intervalMs(), 30000);
        QVERIFY(schedule.applyQuietPenalty());
        QCOMPARE(schedule.intervalMs(), 60000);
        for (int pass = 0; pass < 8; ++pass) {
            schedule.applyQuietPenalty();
        }
        QCOMPARE(schedule.intervalMs(), 60000);
        QCOMPARE(schedule.quietCount(), DiscoverySchedule::MaximumQuietCount);

        QVERIFY(schedule.registerActivity());
        QCOMPARE(schedule.intervalMs(), 15000);
        QCOMPARE(schedule.quietCount(), 0);
        // Heard just now: the next pass is not quiet.
        QVERIFY(!schedule.applyQuietPenalty());
        QCOMPARE(schedule.intervalMs(), 15000);
    }

    void penaltyNeverLowersAUserInterval()
    {
        DiscoverySchedule schedule = scheduleAt(0);
        schedule.setInterval(50000);
        m_now += 50000;
        // The silence is long enough here, but the first quiet step above reached only 30000, less
        // than the 50000 set.
        QVERIFY(!schedule.applyQuietPenalty());
        QCOMPARE(schedule.intervalMs(), 50000);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestDiscoverySchedule)
#include "tst_discoveryschedule.moc"
