#!/usr/bin/env bash
# Configures (once) and builds incrementally into ./build. Used by run.sh and test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh
build_dir=${ZIROVA_BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${ZIROVA_BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build "$build_dir" --parallel "$(nproc)" "$@"
