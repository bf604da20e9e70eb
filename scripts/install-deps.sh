#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    qt6-base-dev qt6-svg-dev libgl-dev libxcb1-dev fonts-wqy-zenhei xvfb xauth
    libpugixml-dev libssl-dev libsqlite3-dev sqlite3 zlib1g-dev
    libpq-dev postgresql
    libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 locales libc-l10n
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
