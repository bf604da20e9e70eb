#!/usr/bin/env bash
# `cmake --install` into a temporary prefix gives a desk from which the program, started through
# its desktop entry, answers the PMS; reinstalling keeps the desk's settings, records and encoder
# library.  Usage: install-test.sh BUILD_DIR DOORLOCK_REQUEST
set -euo pipefail
. "$(dirname "$0")/../support/free-port.sh"

build=$1
request=$2
work=$(mktemp -d)
program_pid=
cleanup() {
    if [ -n "$program_pid" ]; then kill -KILL "$program_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
    exit 1
}

# A blank in the path: the entries must quote the program.
desk="$work/front desk"
cmake --install "$build" --prefix "$desk" >"$work/install.log" || fail "install"

for file in Z9EZOVedezuzo libk9rf.so Client.mdb vornixquelta-doorlock.svg \
    share/applications/vornixquelta-doorlock.desktop etc/xdg/autostart/vornixquelta-doorlock.desktop; do
    [ -f "$desk/$file" ] || fail "$file not installed"
done
[ -x "$desk/Z9EZOVedezuzo" ] || fail "the program is not executable"
tables=$(sqlite3 "$desk/Client.mdb" .tables)
[[ $tables == *T_IssueCardRecord* && $tables == *T_Room* ]] || fail "Client.mdb lacks its tables: $tables"

for entry in share/applications etc/xdg/autostart; do
    file="$desk/$entry/vornixquelta-doorlock.desktop"
    grep -qxF "Exec=\"$desk/Z9EZOVedezuzo\"" "$file" || fail "$entry: Exec does not name the installed program"
    grep -qxF "Path=$desk" "$file" || fail "$entry: Path"
    grep -qxF "Icon=$desk/vornixquelta-doorlock.svg" "$file" || fail "$entry: Icon"
    grep -qxF "Name=VornixQuelta门锁接口" "$file" || fail "$entry: Name"
done
grep -qxF "X-GNOME-Autostart-enabled=true" "$desk/etc/xdg/autostart/vornixquelta-doorlock.desktop" ||
    fail "autostart entry not enabled"
desktop-file-validate "$desk/share/applications/vornixquelta-doorlock.desktop" \
    "$desk/etc/xdg/autostart/vornixquelta-doorlock.desktop" || fail "desktop-file-validate"

# A port nothing listens on.
port=$(free_port) || fail "no free port"
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nHotelId=1001\r\n' "$port" >"$desk/Option.ini"

# Started the way the menu starts it: the program named by the entry, from another directory.
program=$(sed -n 's/^Exec="\(.*\)"$/\1/p' "$desk/share/applications/vornixquelta-doorlock.desktop")
(cd / && QT_QPA_PLATFORM=offscreen exec "$program") >"$work/program.log" 2>&1 &
program_pid=$!

answered=
for _ in $(seq 150); do
    kill -0 "$program_pid" 2>/dev/null || fail "the installed program stopped"
    status=0
    "$request" --port "$port" --timeout 5 read >"$work/read.log" 2>&1 || status=$?
    if [ "$status" -ne 2 ]; then
        answered=yes
        break
    fi
    sleep 0.2
done
[ -n "$answered" ] || fail "no answer from the installed program"
"$request" --port "$port" issue --building 00 --floor 01 --room 01 --guest Guest \
    --checkin "2026-12-15 14:00:00" --checkout "2026-12-16 12:00:00" >"$work/issue.log" 2>&1 ||
    fail "the installed program did not issue a card"
ls "$desk"/*.LOG >/dev/null 2>&1 || fail "no operation log beside the program"

kill -TERM "$program_pid"
status=0
wait "$program_pid" || status=$?
program_pid=
[ "$status" -eq 0 ] || fail "the program ended with $status"

# Reinstalling keeps what the desk holds.
echo "lock maker's library" >>"$desk/libk9rf.so"
cp "$desk/Option.ini" "$work/Option.ini.before"
cp "$desk/Client.mdb" "$work/Client.mdb.before"
cp "$desk/libk9rf.so" "$work/libk9rf.so.before"
cmake --install "$build" --prefix "$desk" >"$work/reinstall.log" || fail "reinstall"
cmp -s "$desk/Option.ini" "$work/Option.ini.before" || fail "reinstall changed Option.ini"
cmp -s "$desk/Client.mdb" "$work/Client.mdb.before" || fail "reinstall changed Client.mdb"
cmp -s "$desk/libk9rf.so" "$work/libk9rf.so.before" || fail "reinstall replaced the encoder library"
echo "install test passed"
