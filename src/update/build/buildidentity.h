#pragma once

// The identity a build is compiled with (version numbers, build hash, build date), fixed by the
// build system. Each executable gets exactly one: the library default, or its own definition
// when an executable is built as another version (its own definition then wins over the
// library's).
struct BuildIdentity
{
    int major;
    int minor;
    int patch;
    const char* buildHash;
    const char* buildDate; // ISO 8601, UTC

    static BuildIdentity compiledIn();
};
