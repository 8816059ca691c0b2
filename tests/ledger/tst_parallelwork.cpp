// The store writes a peer batch's rows in order while later signatures are still being
// checked: each row must follow its own finished check, on the store's thread, once.

#include "ledger/parallelwork.h"
#include "zirovatest.h"

#include <QThread>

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
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("a batch") << 200;
}

void TestParallelWork::takesEachInOrderAfterItsWork()
{
    QFETCH(int, count);
    const std::unique_ptr<std::atomic<int>[]> worked(new std::atomic<int>[size_t(qMax(count, 1))]());
    QThread* const caller = QThread::currentThread();
    int next = 0;
    int outOfOrder = 0;
    int takenBeforeWork = 0;
    int takenElsewhere = 0;
    ParallelWork::forEachIndexInOrder(
        count,
        [&worked](qsizetype index) {
            // Uneven pieces, so helpers finish out of order and the caller catches up on them.
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (index % 5)));
            worked[size_t(index)].fetch_add(1);
        },
        [&](qsizetype index) {
            outOfOrder += index == next ? 0 : 1;
            next = int(index) + 1;
            takenBeforeWork += worked[size_t(index)].load() == 1 ? 0 : 1;
            takenElsewhere += QThread::currentThread() == caller ? 0 : 1;
        });
    QCOMPARE(next, count);
    QCOMPARE(outOfOrder, 0);
    QCOMPARE(takenBeforeWork, 0);
    QCOMPARE(takenElsewhere, 0);
    for (int index = 0; index < count; ++index) {
        QCOMPARE(worked[size_t(index)].load(), 1);
    }
}

ZIROVA_TEST_GUILESS_MAIN(TestParallelWork)
#include "tst_parallelwork.moc"
