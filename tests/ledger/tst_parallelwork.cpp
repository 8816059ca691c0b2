// The store writes a peer batch's rows in order while later signatures are still being
// checked: each row must follow its own finished check, on the store's thread, once. A replay
// that applies parsed rows in order bounds how far the other threads parse ahead of it.

#include "ledger/parallelwork.h"
#include "zirovatest.h"

#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

class TestParallelWork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void takesEachInOrderAfterItsWork_data();
    void takesEachInOrderAfterItsWork();
};

void TestParallelWork::takesEachInOrderAfterItsWork_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("ahead");
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("one") << 1 << 0;
    QTest::newRow("a batch") << 200 << 0;
    QTest::newRow("a batch, taken slower than made, two ahead") << 200 << 2;
    QTest::newRow("a batch, taken slower than made, one ahead") << 200 << 1;
}

void TestParallelWork::takesEachInOrderAfterItsWork()
{
    QFETCH(int, count);
    QFETCH(int, ahead);
    // Helpers even on a one-core machine.
    QThreadPool* const pool = ParallelWork::pool();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(qMax(threads, 4));
    const std::unique_ptr<std::atomic<int>[]> worked(new std::atomic<int>[size_t(qMax(count, 1))]());
    QThread* const caller = QThread::currentThread();
    int next = 0;
    int outOfOrder = 0;
    int takenBeforeWork = 0;
    int takenElsewhere = 0;
    std::atomic<int> taken { 0 };
    std::atomic<int> helpersTooFarAhead { 0 };
    ParallelWork::forEachIndexInOrder(
        count,
        [&](qsizetype index) {
            // Only the other threads are held back: the caller is the one that takes.
            if (ahead > 0 && QThread::currentThread() != caller && index >= taken.load() + ahead) {
                ++helpersTooFarAhead;
            }
            // Uneven pieces, so helpers finish out of order and the caller catches up on them.
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (index % 5)));
            worked[size_t(index)].fetch_add(1);
        },
        [&](qsizetype index) {
            outOfOrder += index == next ? 0 : 1;
            next = int(index) + 1;
            takenBeforeWork += worked[size_t(index)].load() == 1 ? 0 : 1;
            takenElsewhere += QThread::currentThread() == caller ? 0 : 1;
            if (ahead > 0) {
                // Taking is the slow part here: unbounded, the helpers would run far ahead.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            ++taken;
        },
        ahead);
    pool->setMaxThreadCount(threads);
    QCOMPARE(next, count);
    QCOMPARE(outOfOrder, 0);
    QCOMPARE(takenBeforeWork, 0);
    QCOMPARE(takenElsewhere, 0);
    QCOMPARE(helpersTooFarAhead.load(), 0);
    for (int index = 0; index < count; ++index) {
        QCOMPARE(worked[size_t(index)].load(), 1);
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestParallelWork)
#include "tst_parallelwork.moc"
