#!/usr/bin/env bash
# Builds everything and runs the whole test suite headless, test binaries in parallel.
# Arguments are passed on to ctest (for example: -L ledger, or -R tst_cryptomanager).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
# Most tests wait on timers, sockets and other processes rather than compute, so a small machine
# runs four at a time however few cores it has: on two cores the whole suite then takes a third
# less time than two at a time (6.5 against 10 minutes), and passes the same.
jobs=$(nproc)
if [ "$jobs" -lt 4 ]; then
    jobs=4
fi
ctest --test-dir "${ZIROVA_BUILD_DIR:-build}" --output-on-failure --parallel "$jobs" "$@"
