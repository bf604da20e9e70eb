#!/usr/bin/env bash
# Builds the Debian package for front desks into dist/ (Release, stripped, only what ships), with
# dpkg-buildpackage and the debian/ directory of packaging/debian. The version is the CMake
# project's unless given.
#
#   scripts/package.sh [--version VERSION]      (or DOORLOCK_PACKAGE_VERSION=VERSION)
#
# A given version only renames the package (a later one, to try an upgrade): the programs still
# say the project's version. The build runs in build-package/ on a copy of the sources, so the
# source tree stays clean; a second run rebuilds only what changed. dist/ keeps the newest package
# alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

version=${DOORLOCK_PACKAGE_VERSION:-}
while [ $# -gt 0 ]; do
    case $1 in
        --version) version=${2:?--version needs a value}; shift 2 ;;
        --version=*) version=${1#--version=}; shift ;;
        -h | --help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "$0: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
done

project_version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$project_version" ] || { echo "$0: no version in CMakeLists.txt's project()" >&2; exit 1; }
version=${version:-$project_version}

package=vornixquelta-doorlock
work=$root/build-package
src=$work/src
mkdir -p "$work" "$src" dist

# The sources afresh, keeping the CMake build directory (obj-*) and the files' times, so that
# nothing unchanged is compiled again. CMake takes the compiler flags only into a new build
# directory: another debian/rules or dpkg starts one.
flags_key=$( (cat packaging/debian/rules; dpkg-buildflags --version | head -1) | sha256sum)
if [ "$(cat "$work/flags-key" 2>/dev/null)" != "$flags_key" ]; then
    rm -rf "$src"/obj-*
    echo "$flags_key" >"$work/flags-key"
fi
find "$src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./dist --exclude=./run -cf - . |
    tar -C "$src" -xf -
cp -a packaging/debian "$src/debian"

# The changelog names the version built: an entry of its own for any version not at its head.
head_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
if [ "$head_version" != "$version" ]; then
    if dpkg --compare-versions "$version" le "$head_version"; then
        echo "$0: version $version is not above the changelog's $head_version" >&2
        exit 1
    fi
    maintainer=$(sed -n 's/^Maintainer: //p' "$src/debian/control")
    {
        printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$version"
        printf '  * Built from the sources of version %s.\n\n' "$project_version"
        printf ' -- %s  %s\n\n' "$maintainer" "$(date -R)"
        cat packaging/debian/changelog
    } >"$src/debian/changelog"
fi

rm -f "$work"/"$package"_*
jobs=$(nproc 2>/dev/null || echo 1)
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage --build=binary --no-sign --no-pre-clean)

deb=$(ls "$work"/"$package"_"$version"_*.deb)
rm -f dist/"$package"_*.deb
cp "$deb" dist/
echo "dist/$(basename "$deb")"
