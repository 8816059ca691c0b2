#include "ledger/parallelwork.h"

#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <memory>

// Only short checks run here, so a queued helper always starts soon; the shared global
// pool may be busy with anything.
QThreadPool* ParallelWork::pool()
{
    static QThreadPool workers;
    return &workers;
}

int ParallelWork::startHelpers(qsizetype count, const std::function<void()>& drain, QSemaphore& finished)
{
    QThreadPool& workers = *pool();
    const qsizetype helpers = qMin<qsizetype>(count, qMax(1, workers.maxThreadCount())) - 1;
    // Only threads free now help: work queued behind other tasks (an answer's background
    // checks) would keep the call waiting after the calling thread has done it all itself.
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
    return started;
}

void ParallelWork::forEachIndex(qsizetype count, const std::function<void(qsizetype)>& work)
{
    if (count <= 0) {
        return;
    }
    std::atomic<qsizetype> next { 0 };
    const std::function<void()> drain = [&next, count, &work] {
        for (qsizetype index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
            work(index);
        }
    };
    QSemaphore finished;
    const int started = startHelpers(count, drain, finished);
    drain();
    finished.acquire(started);
}

void ParallelWork::forEachIndexInOrder(qsizetype count, const std::function<void(qsizetype)>& work,
    const std::function<void(qsizetype)>& take, qsizetype ahead)
{
    if (count <= 0) {
        return;
    }
    const std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[size_t(count)]());
    std::atomic<qsizetype> next { 0 };
    std::atomic<qsizetype> taken { 0 };
    // A helper waits for the calling thread to take enough pieces; the calling thread never
    // waits for that (it is the one that takes them). The piece it needs next is never held
    // back: its index is below taken + ahead.
    const auto workOne = [&next, &taken, count, ahead, &work, &done](bool helper) {
        const qsizetype index = next.fetch_add(1);
        if (index >= count) {
            return false;
        }
        if (helper && ahead > 0) {
            for (qsizetype seen = taken.load(std::memory_order_acquire); index >= seen + ahead;
                 seen = taken.load(std::memory_order_acquire)) {
                taken.wait(seen, std::memory_order_acquire);
            }
        }
        work(index);
        done[size_t(index)].store(true, std::memory_order_release);
        done[size_t(index)].notify_one();
        return true;
    };
    const std::function<void()> drain = [&workOne] {
        while (workOne(true)) { }
    };
    QSemaphore finished;
    const int started = startHelpers(count, drain, finished);
    for (qsizetype index = 0; index < count; ++index) {
        std::atomic<bool>& ready = done[size_t(index)];
        while (!ready.load(std::memory_order_acquire)) {
            // Nothing left to start: the piece needed next is in a helper's hands.
            if (!workOne(false)) {
                ready.wait(false, std::memory_order_acquire);
            }
        }
        take(index);
        if (ahead > 0) {
            taken.store(index + 1, std::memory_order_release);
            taken.notify_all();
        }
    }
    finished.acquire(started);
}
