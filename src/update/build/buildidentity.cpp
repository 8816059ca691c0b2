#include "update/build/buildidentity.h"

#if !defined(ZIROVA_VERSION_MAJOR) || !defined(ZIROVA_VERSION_MINOR) || !defined(ZIROVA_VERSION_PATCH) \
    || !defined(ZIROVA_BUILD_HASH) || !defined(ZIROVA_BUILD_DATE)
#error "the build identity is set by the build system (ZIROVA_VERSION_* and ZIROVA_BUILD_*)"
#endif

#define ZIROVA_TEXT_OF(value) #value
#define ZIROVA_TEXT(value) ZIROVA_TEXT_OF(value)

// The same identity as text in the file itself, so that the release tool can tell which
// version the files of an installation are before it signs them as a release.
extern "C" __attribute__((used, retain)) const char zirova_build_identity_record[]
    = BUILD_IDENTITY_RECORD_PREFIX ZIROVA_TEXT(ZIROVA_VERSION_MAJOR) "." ZIROVA_TEXT(ZIROVA_VERSION_MINOR) "." ZIROVA_TEXT(
        ZIROVA_VERSION_PATCH) "|" ZIROVA_BUILD_HASH "|" ZIROVA_BUILD_DATE "\n";

BuildIdentity BuildIdentity::compiledIn()
{
    return BuildIdentity { ZIROVA_VERSION_MAJOR, ZIROVA_VERSION_MINOR, ZIROVA_VERSION_PATCH, ZIROVA_BUILD_HASH,
        ZIROVA_BUILD_DATE };
}
