#include "heappolicy.h"

#include <QMutex>
#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<bool> s_applied { false };

// A block above glibc's consolidation size (64 KiB), freed on the calling thread: the free
// merges into the top of the thread's heap, which glibc then trims down to the threshold.
void freeBlockAtTop()
{
    static void* volatile block = nullptr; // volatile: the pair is not optimised away
    block = std::malloc(256 * 1024);
    std::free(block);
}

// Runs work once on each thread of workers that is free now, all at once so that no thread
// takes two; returns once all have run it.
void onEachIdleThread(QThreadPool& workers, void (*work)())
{
    QSemaphore arrived;
    QSemaphore gate;
    QSemaphore finished;
    int started = 0;
    for (int thread = 0; thread < workers.maxThreadCount(); ++thread) {
        if (!workers.tryStart([&arrived, &gate, &finished, work] {
                work();
                arrived.release();
                gate.acquire();
                finished.release();
            })) {
            break;
        }
        ++started;
    }
    arrived.acquire(started);
    gate.release(started);
    finished.acquire(started);
}

} // namespace

bool HeapPolicy::keepMessageBuffers()
{
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // Both are needed: setting either one stops glibc from moving the thresholds itself,
        // and a fixed trim threshold alone would leave the mmap threshold at its 128 KiB start.
        s_applied = mallopt(M_MMAP_THRESHOLD, int(OwnPagesBytes)) == 1
            && mallopt(M_TRIM_THRESHOLD, int(KeptBytes)) == 1;
#endif
    });
    return s_applied;
}

void HeapPolicy::releaseFreeMemory(QThreadPool* workers)
{
#if defined(__GLIBC__)
    static QMutex releasing;
    const QMutexLocker locker(&releasing);
    // Under the policy a thread's heap keeps a free top below KeptBytes: lower the bar for
    // the moment each worker frees a block at its top, then set it back.
    if (s_applied) {
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    }
    if (workers) {
        onEachIdleThread(*workers, freeBlockAtTop);
    }
    freeBlockAtTop();
    malloc_trim(0);
    if (s_applied) {
        mallopt(M_TRIM_THRESHOLD, int(KeptBytes));
    }
#else
    Q_UNUSED(workers);
#endif
}
