#!/usr/bin/env bash
# Measures what a fresh clone costs: clones this repository's last commit into a temporary
# folder, runs .ci/run there (build and whole test suite) and prints its wall time, processor
# time, the test suite's own time and the build folder's size; once on all cores and once
# pinned to two (taskset -c 0,1, or the cores ZIROVA_MEASURE_PINNED_CORES names), as small
# machines and CI see it.
#
#   scripts/measure-build.sh            # both
#   scripts/measure-build.sh all        # all cores only
#   scripts/measure-build.sh pinned     # two cores only
#
# Only committed work is measured. Packages are installed first, outside the measurement.
set -euo pipefail
cd "$(dirname "$0")/.."
repository=$(pwd)

modes=("$@")
if [ ${#modes[@]} -eq 0 ]; then
    modes=(all pinned)
fi
for mode in "${modes[@]}"; do
    if [ "$mode" != all ] && [ "$mode" != pinned ]; then
        echo "Unknown mode '$mode': use all, pinned or nothing for both." >&2
        exit 2
    fi
done

scripts/ensure-deps.sh

measured=$(git log -1 --format='%h %s')
results=()
for mode in "${modes[@]}"; do
    work=$(mktemp -d "${TMPDIR:-/tmp}/zirova-measure.XXXXXX")
    git clone --quiet --no-hardlinks "$repository" "$work/clone"
    git -C "$work/clone" checkout --quiet "${measured%% *}"
    # As on a fresh machine: no compiler cache, whatever this one is set up with.
    unset CMAKE_CXX_COMPILER_LAUNCHER
    pin=()
    label="all $(nproc) cores"
    if [ "$mode" = pinned ]; then
        pin=(taskset -c "${ZIROVA_MEASURE_PINNED_CORES:-0,1}")
        label="pinned to two cores"
    fi
    echo "== $label: $work/clone"
    log="$work/ci.log"
    times="$work/times"
    status=0
    # Processor time of everything .ci/run starts (compilers, linkers, tests), from the
    # kernel's accounting of waited-for children.
    ( cd "$work/clone" && "${pin[@]}" bash -c 'start=$(date +%s.%N); .ci/run; status=$?; end=$(date +%s.%N); times > "$0"; echo "$start $end" >> "$0"; exit $status' "$times" ) \
        > "$log" 2>&1 || status=$?
    read -r start end < <(tail -n 1 "$times")
    # The children's line of `times`: user and system time, as 12m3.456s.
    cpu=$(sed -n 2p "$times" | awk '{
        total = 0
        for (i = 1; i <= 2; ++i) { split($i, p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
        printf "%.0f", total }')
    wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", e - s }')
    tests=$(grep -oE 'Total Test time \(real\) = +[0-9.]+ sec' "$log" | grep -oE '[0-9.]+' | tail -n 1)
    size=$(du -sb "$work/clone/build" | cut -f1)
    summary=$(printf '%-22s wall %4dm%02ds  processor %5dm%02ds  tests %6ss  build folder %5.2f GB  %s' \
        "$label" $((wall / 60)) $((wall % 60)) $((cpu / 60)) $((cpu % 60)) "${tests:-?}" \
        "$(awk -v b="$size" 'BEGIN { print b / 1e9 }')" \
        "$([ $status -eq 0 ] && echo passed || echo "FAILED (exit $status, log kept in $log)")")
    echo "$summary"
    results+=("$summary")
    if [ $status -eq 0 ]; then
        rm -rf "$work"
    else
        tail -n 30 "$log"
        rm -rf "$work/clone"
    fi
done

echo
echo "== $measured"
printf '%s\n' "${results[@]}"
