#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    qt6-base-dev qt6-svg-dev qt6-translations-l10n libgl-dev libxcb1-dev fonts-wqy-zenhei xvfb xauth
    openbox
    libpugixml-dev libssl-dev libsqlite3-dev sqlite3 libcli11-dev zlib1g-dev
    mdbtools mdbtools-dev
    libpq-dev postgresql
    libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 locales libc-l10n strace
    debhelper lintian desktop-file-utils systemd
    prometheus
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

# The tests need only promtool from the prometheus package, whose maintainer script would start and
# enable the Prometheus server: forbid starting services while installing, and where systemd runs
# disable the server again if this run installed it.
had_prometheus=0
if dpkg-query -W -f='${Status}' prometheus 2>/dev/null | grep -q 'install ok installed'; then
    had_prometheus=1
fi
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=1
fi
remove_own_policy() {
    if [ "$own_policy" = 1 ]; then
        "${sudo_cmd[@]}" rm -f "$policy"
    fi
}
trap remove_own_policy EXIT

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
if [ "$had_prometheus" = 0 ] && [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi
