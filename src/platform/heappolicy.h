#pragma once

#include <cstddef>

class QThreadPool;

// How the process's allocator keeps memory between uses. glibc serves blocks above a moving
// threshold with mmap and trims a thread's heap as soon as its free top grows past twice that
// threshold, so a thread that handles messages of a few hundred KiB one after another gives
// their pages back after each message and faults every page in again for the next: on a
// receiving node that was about a quarter of its processor time per message. The policy keeps such
// blocks on the heap and lets a heap keep a few MiB of free pages. Larger blocks still get
// pages of their own, and a heap that frees more than KeptBytes still shrinks.
class HeapPolicy
{
public:
    // Blocks of at least this size get pages of their own, given back when freed: above the
    // largest message a connection's thread holds in its buffers (larger ones are opened on
    // the thread pool), below the framer's cap.
    static constexpr std::size_t OwnPagesBytes = 4 * 1024 * 1024;
    // Free memory at the top of a heap up to this size stays with the process.
    static constexpr std::size_t KeptBytes = 8 * 1024 * 1024;

    // Applies the policy once for the whole process (later calls do nothing); false where the
    // allocator has no such settings, or refuses them.
    static bool keepMessageBuffers();

    // Gives what the heaps hold free back to the system, after a large store of data was let
    // go: the free pages inside every heap, the free top of the process's first heap, and the
    // free top of the heap of each thread of workers that is idle now (a thread's own heap
    // shrinks only on a free in that thread, and otherwise keeps up to KeptBytes for good).
    // Blocks until those threads have done it; what runs on them meanwhile waits.
    static void releaseFreeMemory(QThreadPool* workers);
};
