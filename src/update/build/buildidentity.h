#pragma once

// The identity a build is compiled with (version numbers, build hash, build date), fixed by the
// build system. Each executable gets exactly one: the library default, or its own definition
// when an executable is built as another version (its own definition then wins over the
// library's).
// The record of the identity that every file carrying one holds: this prefix, then
// "<major>.<minor>.<patch>|<build hash>|<build date>" and a line feed.
#define BUILD_IDENTITY_RECORD_PREFIX "ZIROVA-BUILD-IDENTITY-RECORD:"

struct BuildIdentity
{
    int major;
    int minor;
    int patch;
    const char* buildHash;
    const char* buildDate; // ISO 8601, UTC

    static BuildIdentity compiledIn();
};
