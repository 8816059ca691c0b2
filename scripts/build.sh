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
    # No compiler cache unless the developer asks for one (CMAKE_CXX_COMPILER_LAUNCHER=ccache in
    # the environment when the folder is first configured): the precompiled headers change with
    # most edits, so it seldom finds an object, and on a miss it costs about 1.3 s of processor
    # time per source, a fifth of a clean build.
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${ZIROVA_BUILD_TYPE:-RelWithDebInfo}" "${options[@]}"
fi
# ZIROVA_BUILD_JOBS bounds the compile jobs where several builds share the machine.
cmake --build "$build_dir" --parallel "${ZIROVA_BUILD_JOBS:-$(nproc)}" "$@"
