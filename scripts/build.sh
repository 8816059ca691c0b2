#!/usr/bin/env bash
# Configures (once) and builds incrementally into ./build. Used by run.sh and test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh
build_dir=${ZIROVA_BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
    launcher=()
    # A compiler cache, where the developer has one, makes rebuilds in fresh folders cheap.
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${ZIROVA_BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}"
fi
cmake --build "$build_dir" --parallel "$(nproc)" "$@"
