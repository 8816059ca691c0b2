#include "update/build/buildidentity.h"

#if !defined(ZIROVA_VERSION_MAJOR) || !defined(ZIROVA_VERSION_MINOR) || !defined(ZIROVA_VERSION_PATCH) \
    || !defined(ZIROVA_BUILD_HASH) || !defined(ZIROVA_BUILD_DATE)
#error "the build identity is set by the build system (ZIROVA_VERSION_* and ZIROVA_BUILD_*)"
#endif

BuildIdentity BuildIdentity::compiledIn()
{
    return BuildIdentity { ZIROVA_VERSION_MAJOR, ZIROVA_VERSION_MINOR, ZIROVA_VERSION_PATCH, ZIROVA_BUILD_HASH,
        ZIROVA_BUILD_DATE };
}
