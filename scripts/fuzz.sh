#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build (cmake -DDOORLOCK_FUZZ=ON with clang, as scripts/test.sh
# makes build-asan) for a bounded time, two at a time, starting from its corpus in fuzz/corpus/.
#   scripts/fuzz.sh [BUILD_DIR [SECONDS_EACH]]      defaults: build-asan 60
# A crash, a leak, undefined behaviour or a hang fails the run and leaves the input in
# BUILD_DIR/fuzz/findings/; put it into fuzz/corpus/<target>/ beside the fix, and the normal test
# build replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-asan}
seconds=${2:-60}
targets=(request_path_fuzzer date_time_fuzzer ini_reader_fuzzer gbk_text_fuzzer http_request_fuzzer)
findings="$build/fuzz/findings"
mkdir -p "$findings"

fuzz() {
    local target=$1
    local work="$build/fuzz/work/$target"
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                   -artifact_prefix="$findings/$target-")
    # Requests run up to 16384 bytes and beyond: room to step over the limit.
    [ "$target" = request_path_fuzzer ] && options+=(-max_len=20000)
    mkdir -p "$work"
    # New inputs go to the scratch directory first named; the corpus in the tree stays as it is.
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/fuzz/$target" "${options[@]}" "$work" "fuzz/corpus/$target" >"$build/fuzz/$target.log" 2>&1
}

failed=()
report() {
    local target=$1 status=$2
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz/$target.log" | grep -o '[0-9]*$' || true)
    if [ "$status" -eq 0 ]; then
        echo "fuzz $target: ${runs:-?} inputs in ${seconds}s, nothing found"
    else
        echo "fuzz $target: FAILED (status $status), see $build/fuzz/$target.log and $findings/"
        tail -n 40 "$build/fuzz/$target.log"
        failed+=("$target")
    fi
}

for ((i = 0; i < ${#targets[@]}; i += 2)); do
    pair=("${targets[@]:i:2}")
    pids=()
    for target in "${pair[@]}"; do
        fuzz "$target" &
        pids+=($!)
    done
    for j in "${!pair[@]}"; do
        status=0
        wait "${pids[j]}" || status=$?
        report "${pair[j]}" "$status"
    done
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzzing found faults in: ${failed[*]}" >&2
    exit 1
fi
