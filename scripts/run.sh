#!/usr/bin/env bash
# Installs what is needed, builds, and starts the program in build/run/, where its Option.ini,
# its daily log and Client.mdb live. A simulated encoder with a blank card stands in for the USB
# encoder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what is started below, not the tests and benchmarks.
cmake --build build --target Z9EZOVedezuzo k9rf k9rf-sim doorlock-request

run_dir=build/run
mkdir -p "$run_dir"
# The program loads libk9rf.so and finds its files beside its own executable.
cp -f build/bin/Z9EZOVedezuzo build/bin/libk9rf.so build/bin/k9rf-sim "$run_dir/"

if [ ! -f "$run_dir/Client.mdb" ]; then
    scripts/make-client-db.sh "$run_dir"
fi
if [ ! -f "$run_dir/Option.ini" ]; then
    # A numeric hotel identifier, so that cards can be issued at once.
    printf '[DoorlockOption]\r\nHotelId=1001\r\n' > "$run_dir/Option.ini"
fi
if [ ! -f "$run_dir/k9rf-sim.ini" ]; then
    "$run_dir/k9rf-sim" place blank >/dev/null
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: the program runs without a window (its log says so). Stop it with Ctrl+C."
fi

cat <<TEXT
Starting the door-lock interface in $run_dir (port 8886 unless Option.ini says otherwise).
From another terminal, issue a card on the simulated encoder, then read and erase it:

  build/bin/doorlock-request issue --building 00 --floor 01 --room 01 --guest Guest \\
      --checkin "$(date +%F) 14:00:00" --checkout "$(date -d tomorrow +%F) 12:00:00"
  build/bin/doorlock-request read
  build/bin/doorlock-request erase

  $run_dir/k9rf-sim show          # the simulated encoder's card
  $run_dir/k9rf-sim place blank   # put a new blank card on it
TEXT

exec "$run_dir/Z9EZOVedezuzo"
