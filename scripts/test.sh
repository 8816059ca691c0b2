#!/usr/bin/env bash
# Builds everything and runs the whole test suite headless, test binaries in parallel.
# Arguments are passed on to ctest (for example: -L ledger, or -R tst_cryptomanager).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "${ZIROVA_BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)" "$@"
