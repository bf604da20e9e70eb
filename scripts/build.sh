#!/usr/bin/env bash
# Configures and builds into build/ (program and companions in build/bin/).
set -euo pipefail
cd "$(dirname "$0")/.."

extra=()
if [ "${CI:-}" = "true" ]; then
    extra+=(-DDOORLOCK_WERROR=ON)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" "$@" >/dev/null
cmake --build build
