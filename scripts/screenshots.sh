#!/usr/bin/env bash
# Renders every operator window offscreen into docs/screenshots/ (after a change to a window).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target doorlock_screenshots
QT_QPA_PLATFORM=offscreen build/tests/doorlock_screenshots docs/screenshots
ls -l docs/screenshots
