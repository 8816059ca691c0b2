#!/usr/bin/env bash
# Configures (once) and builds incrementally into ./build. Used by run.sh and test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh
build_dir=${ZIROVA_BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
    options=()
    # clang (installed with the other packages) compiles this code with about a fifth less
    # processor time than GCC and reads precompiled headers lazily; CXX chooses another.
    if [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
        options+=(-DCMAKE_CXX_COMPILER=clang++)
    fi
    # A compiler cache, where the developer has one, makes rebuilds in fresh folders cheap.
    # Precompiled headers are hashed by their contents, not their time stamps.
    if command -v ccache >/dev/null; then
        options+=(-DCMAKE_CXX_COMPILER_LAUNCHER="env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;ccache")
    fi
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${ZIROVA_BUILD_TYPE:-RelWithDebInfo}" "${options[@]}"
fi
cmake --build "$build_dir" --parallel "$(nproc)" "$@"
