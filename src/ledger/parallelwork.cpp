#include "ledger/parallelwork.h"

#include <QSemaphore>
#include <QThreadPool>

#include <atomic>

// Only short checks run here, so a queued helper always starts soon; the shared global
// pool may be busy with anything.
QThreadPool* ParallelWork::pool()
{
    static QThreadPool workers;
    return &workers;
}

void ParallelWork::forEachIndex(qsizetype count, const std::function<void(qsizetype)>& work)
{
    if (count <= 0) {
        return;
    }
    QThreadPool& workers = *pool();
    const qsizetype helpers = qMin<qsizetype>(count, qMax(1, workers.maxThreadCount())) - 1;
    std::atomic<qsizetype> next { 0 };
    const auto drain = [&next, count, &work] {
        for (qsizetype index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
            work(index);
        }
    };
    QSemaphore finished;
    // Only threads free now help: work queued behind other tasks (an answer's background
    // checks) would keep this call waiting after the calling thread has done it all itself.
    int started = 0;
    for (qsizetype helper = 0; helper < helpers; ++helper) {
        if (!workers.tryStart([&drain, &finished] {
                drain();
                finished.release();
            })) {
            break;
        }
        ++started;
    }
    drain();
    finished.acquire(started);
}
