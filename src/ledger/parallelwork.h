#pragma once

#include <QtGlobal>

#include <functional>

class QSemaphore;
class QThreadPool;

// Runs independent pieces of CPU-bound work (signature checks) on every core. The pool's
// threads are started once and kept, so a call for a handful of pieces costs no thread
// start; the calling thread works along and the call returns once every piece is done.
class ParallelWork
{
public:
    // Calls work(index) once for each index in [0, count), in no particular order and from
    // several threads at once: work must be safe for that.
    static void forEachIndex(qsizetype count, const std::function<void(qsizetype)>& work);
    // The same, and take(index) on the calling thread in index order, each as soon as its
    // work is done, while the other threads go on: what must follow in order (writing the
    // rows of checked transactions) runs alongside the rest of the work instead of after it.
    // The calling thread works along whenever the index it needs next is still in hand.
    // With ahead above 0 the other threads start no index that many or more past the next one
    // to take: what work makes is held only briefly, and its memory is used again for the
    // next pieces instead of fresh memory for every piece.
    static void forEachIndexInOrder(qsizetype count, const std::function<void(qsizetype)>& work,
        const std::function<void(qsizetype)>& take, qsizetype ahead = 0);
    // The kept worker threads, for work that runs beside the calling thread.
    static QThreadPool* pool();

private:
    // Starts up to count - 1 free pool threads on drain (each releases finished once when
    // done) and returns how many started. drain and finished must outlive them: the caller
    // acquires finished for each before either goes.
    static int startHelpers(qsizetype count, const std::function<void()>& drain, QSemaphore& finished);
};
