// The allocator policy keeps the pages of message-sized buffers: a thread that fills and frees
// a few such buffers at a time, as a connection's thread does for every large message, faults
// their pages in once rather than once per round.
#include "platform/heappolicy.h"

#include <QTest>

#include <sys/resource.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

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
};

QTEST_GUILESS_MAIN(TestHeapPolicy)
#include "tst_heappolicy.moc"
