// The allocator policy keeps the pages of message-sized buffers: a thread that fills and frees
// a few such buffers at a time, as a connection's thread does for every large message, faults
// their pages in once rather than once per round.
#include "platform/heappolicy.h"

#include <QTest>
#include <QFile>
#include <QSemaphore>
#include <QThreadPool>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Resident memory of the process (the second figure of statm, in pages), in KiB.
qint64 residentKilobytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    return statm.readAll().split(' ').value(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
}

long minorFaultsOfThisThread()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Minor page faults per round of a thread that, each round, allocates and fills `buffers`
// blocks of `bytes` at once and frees them again: what receiving one message does with its
// read, plaintext and parsed copies. The first rounds, which grow the heap, are not counted.
double faultsPerRound(std::size_t bytes, int buffers)
{
    constexpr int WarmRounds = 4;
    constexpr int Rounds = 32;
    double perRound = 0;
    std::thread worker([&] {
        long start = 0;
        for (int round = 0; round < WarmRounds + Rounds; ++round) {
            if (round == WarmRounds) {
                start = minorFaultsOfThisThread();
            }
            std::vector<char*> held;
            for (int index = 0; index < buffers; ++index) {
                auto* block = static_cast<char*>(std::malloc(bytes));
                std::memset(block, round, bytes);
                held.push_back(block);
            }
            for (char* block : held) {
                std::free(block);
            }
        }
        perRound = double(minorFaultsOfThisThread() - start) / Rounds;
    });
    worker.join();
    return perRound;
}

} // namespace

class TestHeapPolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void messageBuffersKeepTheirPages()
    {
        QVERIFY(HeapPolicy::keepMessageBuffers());
        // Applying it again changes nothing and still reports it in force.
        QVERIFY(HeapPolicy::keepMessageBuffers());
        // Without the policy every round faults in all its pages (five 512 KiB blocks: 640
        // pages); with it, none after the heap has grown.
        const double faults = faultsPerRound(512 * 1024, 5);
        QVERIFY2(faults < 16, qPrintable(QStringLiteral("%1 page faults per round").arg(faults)));
    }

    void blocksAboveTheLimitStillGoBack()
    {
        QVERIFY(HeapPolicy::keepMessageBuffers());
        // A block too large to keep is given back when freed, so the next one faults its pages
        // in again: the policy does not make the process hold on to every peak.
        const std::size_t bytes = HeapPolicy::OwnPagesBytes + 1024 * 1024;
        const double faults = faultsPerRound(bytes, 1);
        QVERIFY2(faults > double(bytes / 4096) / 2,
            qPrintable(QStringLiteral("%1 page faults per round").arg(faults)));
    }

    void releaseGivesBackWhatAWorkersHeapKept()
    {
        QVERIFY(HeapPolicy::keepMessageBuffers());
        QThreadPool workers;
        workers.setMaxThreadCount(1);
        QSemaphore done;
        const auto runOnWorker = [&workers, &done](const std::function<void()>& work) {
            workers.start([&done, work] {
                work();
                done.release();
            });
            done.acquire();
        };
        // The worker's own set-up allocations first, then a burst: 6 MiB of message-sized
        // blocks filled and freed, whose pages its heap keeps, as the policy wants while
        // messages keep coming.
        runOnWorker([] { });
        const qint64 before = residentKilobytes();
        runOnWorker([] {
            std::vector<char*> held;
            held.reserve(24);
            for (int index = 0; index < 24; ++index) {
                held.push_back(static_cast<char*>(std::malloc(256 * 1024)));
                std::memset(held.back(), index + 1, 256 * 1024);
            }
            for (char* block : held) {
                std::free(block);
            }
        });
        QTRY_COMPARE(workers.activeThreadCount(), 0); // idle, as a release finds the workers
        const qint64 kept = residentKilobytes();
        QVERIFY2(kept > before + 2 * 1024, qPrintable(QStringLiteral("%1 KiB kept").arg(kept - before)));
        HeapPolicy::releaseFreeMemory(&workers);
        const qint64 left = residentKilobytes();
        QVERIFY2(left < before + 512, qPrintable(QStringLiteral("%1 KiB left").arg(left - before)));
    }
};

QTEST_GUILESS_MAIN(TestHeapPolicy)
#include "tst_heappolicy.moc"
