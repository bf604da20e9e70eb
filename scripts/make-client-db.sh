#!/bin/sh
# Makes an empty Client.mdb in TARGET_DIR from records/Client.sql. Never overwrites a database.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 TARGET_DIR" >&2
    exit 2
fi
dir=$1
schema=$(dirname "$0")/../records/Client.sql
target=$dir/Client.mdb

if ! command -v sqlite3 >/dev/null 2>&1; then
    echo "$0: the sqlite3 shell is needed (Debian package sqlite3)" >&2
    exit 1
fi
if [ ! -d "$dir" ]; then
    echo "$0: $dir is not a directory" >&2
    exit 1
fi
if [ -e "$target" ]; then
    echo "$0: $target exists; not overwritten" >&2
    exit 1
fi

# Built beside the target and linked into place, so a half-made file never carries the name and
# a file that appears meanwhile is not replaced.
tmp=$(mktemp "$dir/.Client.mdb.XXXXXX")
trap 'rm -f "$tmp" "$tmp-journal"' EXIT
sqlite3 -bail "$tmp" <"$schema"
# mktemp makes the file private; give it the mode a new file normally gets.
chmod "$(printf '%o' $((0666 & ~$(umask))))" "$tmp"
if ! ln "$tmp" "$target" 2>/dev/null; then
    echo "$0: cannot create $target" >&2
    exit 1
fi
echo "$target created"
