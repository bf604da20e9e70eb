#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (those that need PostgreSQL beside a
# throw-away server that pg_virtualenv makes); then builds the server and its shutdown tests, the
# host's and the record store's again under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# those.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh

export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j2 --timeout 300 -LE postgres
pg_virtualenv -t ctest --test-dir build --output-on-failure -j2 --timeout 300 -L postgres

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDOORLOCK_SANITIZE=address,undefined \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# The descriptor-limit tests stay out: the sanitizers' own checks need descriptors too.
cmake --build build-asan --target doorlock_server_tests doorlock_shutdown_tests doorlock_host_tests \
    doorlock_records_test doorlock_records_pg_test
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure --timeout 300 \
    -R '^(RequestServer|RefusalLog|RefusedPeerServer|PmsNameResolution|ShutdownWhileBusy)'
# The date-time and record-store code takes values from hand-edited files: no undefined behaviour there.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build-asan/tests/doorlock_host_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build-asan/tests/doorlock_records_test
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    pg_virtualenv -t build-asan/tests/doorlock_records_pg_test
