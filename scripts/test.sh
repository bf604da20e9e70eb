#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (those that need PostgreSQL beside a
# throw-away server that pg_virtualenv makes). Then the sanitizer builds, each building only what it
# runs: the unit and stress tests under AddressSanitizer and UndefinedBehaviorSanitizer (the same
# build runs every fuzz target for a minute, scripts/fuzz.sh), and the concurrency tests under
# ThreadSanitizer. Any report of a sanitizer fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Line tables, not full debug information: enough for every backtrace a failing test prints, and the
# builds take a quarter less.
lines=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
scripts/build.sh "${lines[@]}"

export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j2 --timeout 300 -LE postgres
pg_virtualenv -t ctest --test-dir build --output-on-failure -j2 --timeout 300 -L postgres
# Builds the Debian package and installs it into this machine (as root), so it runs alone.
tests/package/package-test.sh

clang=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1
       -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# The descriptor-limit tests stay out: the sanitizers' own checks need descriptors too.
unit=(doorlock_host_tests doorlock_encoder_test doorlock_records_test doorlock_messages_test
      doorlock_handler_test doorlock_server_tests doorlock_shutdown_tests doorlock_stress_test
      doorlock_records_pg_test doorlock_monitoring_text_test doorlock_service_status_test
      doorlock_status_hooks_test doorlock_monitoring_server_test doorlock_recordview_test
      doorlock_recordview_pg_test doorlock_spool_test doorlock_store_outage_test doorlock_access_writer_test
      doorlock_http_limits_test)
fuzzers=(request_path_fuzzer date_time_fuzzer ini_reader_fuzzer gbk_text_fuzzer http_request_fuzzer)
concurrency=(doorlock_host_tests doorlock_server_tests doorlock_shutdown_tests doorlock_handler_test
             doorlock_stress_test doorlock_service_status_test doorlock_spool_test doorlock_store_outage_test)

cmake -S . -B build-asan "${clang[@]}" -DDOORLOCK_SANITIZE=address,undefined -DDOORLOCK_FUZZ=ON >/dev/null
cmake --build build-asan --target "${unit[@]}" "${fuzzers[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 --timeout 300 -L 'unit|concurrency' -LE postgres
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    pg_virtualenv -t sh -c 'build-asan/tests/doorlock_records_pg_test && build-asan/tests/doorlock_recordview_pg_test'
scripts/fuzz.sh build-asan 60

cmake -S . -B build-tsan "${clang[@]}" -DDOORLOCK_SANITIZE=thread >/dev/null
cmake --build build-tsan --target "${concurrency[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j2 --timeout 300 -L concurrency
