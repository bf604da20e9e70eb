#!/usr/bin/env bash
# Builds the program and its benchmarks in Release (build-bench/) and runs every benchmark:
# requests against the floor of what TCP and threads cost (with no card on the encoder, the
# workload the goals are set for, and with a guest card, which costs the simulated encoder a second
# call), card writes, memory and threads with 1,000 idle connections, start-up, the record store
# and the card records window's searches at 1 thousand, 100 thousand and 1 million rows (on
# PostgreSQL too when the PG* variables reach a server), and four card requests while the record
# store is out of reach (Client.mdb held; the server stopped and stalled under pg_virtualenv, by
# hand). Takes several minutes; the figures depend
# on what else the machine does, so each part prints the machine's load with them.
# Everything printed is also kept in build-bench/bench-results.txt.
#
# The program's files are made under $DOORLOCK_BENCH_DIR, or else the system's temporary folder:
# put that on the disk a front desk would use (tmpfs hides the cost of waiting for the disk).
#
# To compare with another build, point $DOORLOCK_BENCH_BEFORE_BIN_DIR at its bin/ directory (built
# in Release, e.g. cmake -S <checkout> -B <checkout>/build-bench -DCMAKE_BUILD_TYPE=Release and
# cmake --build <checkout>/build-bench --target Z9EZOVedezuzo k9rf): the requests benchmark then
# measures the floor, that build and this one in the same interleaved rounds, and counts the
# system calls per ReadCard of both (with strace, when installed).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target Z9EZOVedezuzo k9rf doorlock_floor_server doorlock_stack_depth \
    doorlock_request_bench doorlock_card_write_bench doorlock_memory_bench doorlock_startup_bench \
    doorlock_records_bench doorlock_record_view_bench doorlock_store_outage_bench >/dev/null

bench=build-bench/bench
results=build-bench/bench-results.txt
bench_dir=${DOORLOCK_BENCH_DIR:-${TMPDIR:-/tmp}}

run() {
    echo
    echo "== $1"
    shift
    "$@"
}

{
    echo "Benchmarks of $(git rev-parse --short HEAD 2>/dev/null || echo 'this tree') on $(date '+%Y-%m-%d %H:%M')"
    echo "Machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
        "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); load average $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "Files under $bench_dir: $(df -PT "$bench_dir" | awk 'NR == 2 {print $2 " on " $1}')"

    run "Requests, no card on the encoder (floor server${DOORLOCK_BENCH_BEFORE_BIN_DIR:+, the build before} and program, loopback)" \
        "$bench/doorlock_request_bench" 2 3 none
    run "Requests, a guest card on the encoder (floor server${DOORLOCK_BENCH_BEFORE_BIN_DIR:+, the build before} and program, loopback)" \
        "$bench/doorlock_request_bench" 2 3 guest
    run "Card writes" "$bench/doorlock_card_write_bench" 8
    run "Memory and threads" "$bench/doorlock_memory_bench" 1000
    run "Start-up" "$bench/doorlock_startup_bench" 10

    echo
    echo "== Record store"
    if command -v pg_isready >/dev/null 2>&1 && pg_isready -q 2>/dev/null; then
        echo "PostgreSQL: a server answers through the PG* variables (${PGHOST:-local socket}," \
            "port ${PGPORT:-5432}); the BM_Pg lines are its figures."
    else
        echo "PostgreSQL: no server answers through the PG* variables; skipped, SQLite only." \
            "For both: pg_virtualenv -o fsync=on scripts/bench.sh"
    fi
    DOORLOCK_BENCH_DIR=$bench_dir "$bench/doorlock_records_bench" 2>&1

    # Client.mdb only: the PostgreSQL cases stop the server, so they are run by hand under
    # pg_virtualenv (see the head of bench/store_outage_bench.cpp).
    run "Four card requests while Client.mdb is held" "$bench/doorlock_store_outage_bench" sqlite

    echo
    echo "== Card records window"
    DOORLOCK_BENCH_DIR=$bench_dir "$bench/doorlock_record_view_bench" 2>&1

    echo
    echo "Machine at the end: load average $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$results"
