#include "heappolicy.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool HeapPolicy::keepMessageBuffers()
{
    static bool applied = false;
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // Both are needed: setting either one stops glibc from moving the thresholds itself,
        // and a fixed trim threshold alone would leave the mmap threshold at its 128 KiB start.
        applied = mallopt(M_MMAP_THRESHOLD, int(OwnPagesBytes)) == 1
            && mallopt(M_TRIM_THRESHOLD, int(KeptBytes)) == 1;
#endif
    });
    return applied;
}
