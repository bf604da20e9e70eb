#!/usr/bin/env bash
# The Debian package on this machine, the way hotel IT uses it: builds it (scripts/package.sh),
# checks it with lintian, installs it with apt-get, runs the installed program exactly as its
# systemd unit says (as the package's account, without a display) and as the menu entry says (an
# operator's window), taking turns on one desk; drops in a lock maker's library; upgrades to a later
# version and finds the desk's data untouched; removes the package (data kept) and purges it (data
# gone); and leaves the machine as it found it.
#
#   tests/package/package-test.sh        (as root; it installs into the machine, so it runs alone)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. tests/support/free-port.sh

package=vornixquelta-doorlock
account=vornixquelta
desk=/var/lib/$package
program_dir=/usr/lib/$package
vendor_dir=/usr/local/lib/$package
unit=/lib/systemd/system/$package.service
menu_entry=/usr/share/applications/$package.desktop
autostart_entry=/etc/xdg/autostart/$package.desktop
commands=("$package" k9rf-sim doorlock-request doorlock-import)
# What a second member of the desk's group runs as: an account every Debian system has.
operator=nobody
operator_group=nogroup

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    if [ -n "${CI:-}" ]; then
        fail "the package test installs into the machine and must run as root"
    fi
    echo "SKIPPED: the package test installs into the machine and needs root (sudo $0)"
    exit 0
fi

# Never on a machine that has the package or anything of it: purging it would delete a real desk.
status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "un " ] || fail "$package is on this machine ($status); not touched"
for path in "$desk" "$program_dir" "$vendor_dir" "$unit" "$autostart_entry"; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path exists on this machine; not touched"
done
! getent passwd "$account" >/dev/null || fail "the account $account exists on this machine; not touched"
! getent group "$account" >/dev/null || fail "the group $account exists on this machine; not touched"

work=$(mktemp -d)
chmod 0755 "$work"
program_pid=

# Everything of the package that could outlive it: accounts, diversions, overrides, and files
# named after it anywhere a package or a program could leave them.
machine_state() {
    getent passwd "$account" || true
    getent group "$account" || true
    dpkg-divert --list | grep -i -e vornixquelta -e k9rf -e doorlock || true
    dpkg-statoverride --list | grep -i -e vornixquelta -e k9rf -e doorlock || true
    find /etc /usr /var /opt /srv /home /root -xdev \( -path "$root" -o -path /var/tmp \) -prune -o \
        \( -iname '*vornixquelta*' -o -iname '*k9rf*' -o -iname '*doorlock*' -o -name 'Z9EZOVedezuzo*' \) \
        -print 2>/dev/null | sort
    # Qt's runtime directory without XDG_RUNTIME_DIR (a service has a /tmp of its own).
    ls -d "/tmp/runtime-$account" "/tmp/runtime-$operator" 2>/dev/null || true
}
machine_state >"$work/machine-before"

remove_runtime_directories() {
    for dir in "/tmp/runtime-$account" "/tmp/runtime-$operator"; do
        grep -qxF "$dir" "$work/machine-before" || rm -rf "$dir"
    done
}

cleanup() {
    local status=$?
    if [ -n "$program_pid" ]; then kill -KILL "$program_pid" 2>/dev/null || true; fi
    if [ $status -ne 0 ]; then
        for log in "$work"/*.out "$work"/*.log; do
            [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
        done
        for log in "$desk"/*.LOG; do
            [ -f "$log" ] && { echo "--- $log" >&2; iconv -f GBK -t UTF-8 "$log" | tail -n 20 >&2; }
        done
        # Whatever the test got to, it leaves nothing behind.
        apt-get purge -y -qq "$package" >/dev/null 2>&1 || true
        rm -f "$vendor_dir/libk9rf.so"
        rmdir "$vendor_dir" 2>/dev/null || true
        remove_runtime_directories
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y "$@"
}

# One line of the desk's log (GBK) found as UTF-8 text.
log_has() {
    cat "$desk"/*.LOG | iconv -f GBK -t UTF-8 | grep -qF -- "$1"
}
last_start_has() {
    cat "$desk"/*.LOG | iconv -f GBK -t UTF-8 | grep -F "门锁接口程序启动" | tail -n 1 | grep -qF -- "$1"
}

# Card requests answered by the installed client.
request() {
    /usr/bin/doorlock-request --port "$port" --timeout 30 "$@"
}
issue_card() {
    request issue --building 00 --floor 01 --room "$1" --guest "Guest $1" \
        --checkin "2026-12-15 14:00:00" --checkout "2026-12-16 12:00:00"
}
wait_for_answer() {
    for _ in $(seq 150); do
        kill -0 "$program_pid" 2>/dev/null || fail "the program ended before answering"
        local status=0
        request --timeout 5 read >/dev/null 2>&1 || status=$?
        [ "$status" -ne 2 ] && return 0
        sleep 0.2
    done
    fail "the program does not answer on port $port"
}
stop_program() {
    kill -TERM "$program_pid"
    local status=0
    wait "$program_pid" || status=$?
    program_pid=
    [ "$status" -eq 0 ] || fail "$1 ended with status $status after SIGTERM"
    cat "$desk"/*.LOG | iconv -f GBK -t UTF-8 | tail -n 1 | grep -qF "门锁接口程序停止, 退出代码 0" ||
        fail "$1: the log does not end with the orderly stop"
}

# The unit's own lines: the command, its environment, account, group and umask.
unit_value() {
    sed -n "s/^$1=//p" "$unit"
}
start_as_unit() {
    local -a exec_start environment
    read -r -a exec_start <<<"$(unit_value ExecStart)"
    mapfile -t environment < <(unit_value Environment)
    local user group umask home
    user=$(unit_value User)
    group=$(unit_value Group)
    umask=$(unit_value UMask)
    home=$(getent passwd "$user" | cut -d: -f6)
    # What systemd gives a service: a clean environment, no display, the root directory.
    (cd / && exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME="$home" USER="$user" LOGNAME="$user" SHELL=/usr/sbin/nologin "${environment[@]}" \
        setpriv --reuid="$user" --regid="$group" --init-groups -- \
        /bin/sh -c 'umask "$1"; shift; exec "$@"' sh "$umask" "${exec_start[@]}") \
        </dev/null >"$work/$1.out" 2>&1 &
    program_pid=$!
}
# As the menu entry starts the window, for an operator in the desk's group with the usual umask;
# offscreen: a window that nobody sees.
start_as_operator() {
    local exec_line path
    exec_line=$(sed -n 's/^Exec=//p' "$menu_entry")
    path=$(sed -n 's/^Path=//p' "$menu_entry")
    (cd "$path" 2>/dev/null || cd /
     exec env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/operator" USER="$operator" \
        LOGNAME="$operator" QT_QPA_PLATFORM=offscreen \
        setpriv --reuid="$operator" --regid="$operator_group" --groups="$account" -- \
        /bin/sh -c 'umask 022; exec "$@"' sh $exec_line) </dev/null >"$work/$1.out" 2>&1 &
    program_pid=$!
}

# Every file of the desk belongs to its group, readable and writable by it.
check_desk_shared() {
    local bad
    bad=$(find "$desk" -mindepth 1 \( ! -group "$account" -o ! -perm -g=rw \
        -o \( -type d ! -perm -g=x \) \) -printf '%M %u:%g %p\n')
    [ -z "$bad" ] || fail "$1: not shared with the desk's group:"$'\n'"$bad"
}

# The desk's files: contents, owners and modes.
desk_state() {
    (cd "$desk" && find . -type f -exec sha256sum {} + | sort -k2 && find . -printf '%M %u:%g %p\n' | sort -k3)
}

echo "== building the package"
start=$SECONDS
scripts/package.sh >"$work/package.log" 2>&1 || fail "scripts/package.sh (see $work/package.log)"
deb=$(ls dist/"$package"_*.deb)
echo "built $deb in $((SECONDS - start)) s"

echo "== lintian"
status=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian reports errors"

echo "== installing"
apt_get install "./$deb" >"$work/install.log" 2>&1 || fail "apt-get install ./$deb"
installed=$(dpkg-query -W -f='${Version}' "$package")

passwd_line=$(getent passwd "$account") || fail "no account $account"
[ "$(cut -d: -f3 <<<"$passwd_line")" -lt 1000 ] || fail "$account is no system account"
[ "$(cut -d: -f6 <<<"$passwd_line")" = "$desk" ] || fail "$account's home is not the desk"
[ "$(stat -c '%A %U:%G' "$desk")" = "drwxrws--- $account:$account" ] ||
    fail "desk directory: $(stat -c '%A %U:%G' "$desk")"
[ "$(stat -c '%a %U:%G' "$desk/Client.mdb")" = "660 $account:$account" ] ||
    fail "Client.mdb: $(stat -c '%a %U:%G' "$desk/Client.mdb")"
cmp -s "$desk/Client.mdb" "/usr/share/$package/Client.mdb" || fail "Client.mdb is not the empty store"
tables=$(sqlite3 "$desk/Client.mdb" .tables)
[[ $tables == *T_IssueCardRecord* && $tables == *T_Room* ]] || fail "Client.mdb lacks its tables: $tables"
[ ! -e "$desk/Option.ini" ] || fail "Option.ini made by the installation"
[ "$(stat -c '%a %U:%G' "$vendor_dir")" = "755 root:root" ] || fail "$vendor_dir: $(stat -c '%a %U:%G' "$vendor_dir")"
[ -z "$(ls -A "$vendor_dir")" ] || fail "$vendor_dir is not empty"
! ls /etc/systemd/system/*.wants/"$package".service >/dev/null 2>&1 || fail "the service is enabled"
dpkg-deb -c "$deb" >"$work/contents"
for command in "${commands[@]}"; do
    [ -x "/usr/bin/$command" ] || fail "no /usr/bin/$command"
    "/usr/bin/$command" --version | grep -q " ${installed}\$" || fail "$command --version"
    # From the package itself: a machine may keep man pages out (dpkg's path-exclude).
    grep -q " \./usr/share/man/man1/$command\.1\.gz\$" "$work/contents" || fail "no man page for $command"
done
# dh_compress compresses it; a machine may keep documentation out, so the package is asked.
grep -q " \./usr/share/doc/$package/pms-interface\.md\.gz\$" "$work/contents" ||
    fail "no PMS guide in /usr/share/doc/$package"
/usr/bin/"$package" --help | grep -qF "$vendor_dir" || fail "--help does not name $vendor_dir"

echo "== the unit and the desktop entries"
grep -qx "ExecStart=$program_dir/Z9EZOVedezuzo --desk-dir $desk" "$unit" || fail "the unit's ExecStart"
grep -qx "Restart=on-failure" "$unit" || fail "Restart=on-failure"
stop_timeout=$(unit_value TimeoutStopSec)
[ "$stop_timeout" -gt 30 ] || fail "TimeoutStopSec=$stop_timeout is not above the program's own stop"
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
desktop-file-validate "$menu_entry" "$autostart_entry" || fail "desktop-file-validate"
grep -qx "Exec=/usr/bin/$package" "$menu_entry" || fail "the menu entry's Exec"
cmp -s <(grep -v '^X-GNOME-Autostart-enabled=' "$autostart_entry") "$menu_entry" ||
    fail "the autostart entry runs another command than the menu"

echo "== maintainer scripts: every argument, twice, changes nothing of the desk"
desk_state >"$work/desk-installed"
for script_args in "postinst configure $installed" "postinst configure $installed" \
    "postinst abort-upgrade $installed" "postinst abort-remove" "postinst abort-deconfigure in-favour x 1" \
    "prerm upgrade $installed" "prerm deconfigure in-favour x 1" "prerm failed-upgrade $installed" \
    "postrm upgrade $installed" "postrm failed-upgrade $installed" "postrm abort-upgrade $installed" \
    "postrm abort-install"; do
    read -r -a argv <<<"$script_args"
    "/var/lib/dpkg/info/$package.${argv[0]}" "${argv[@]:1}" >"$work/script.log" 2>&1 ||
        fail "$package.$script_args: $(cat "$work/script.log")"
done
cmp -s "$work/desk-installed" <(desk_state) || fail "a maintainer script changed the desk"
[ -d "$vendor_dir" ] || fail "a maintainer script removed $vendor_dir"

# The port the test's programs listen on: one nothing listens on.
port=$(free_port) || fail "no free port"
# As hotel IT would before the first start: the port, the hotel, the records, an administrator
# password (frontdesk) already hashed.
password='pbkdf2-sha256$1000$6b3f0a9d2c4e81f7a05b19d3e8c27f40$796df2dd575f796b19414b0eebd646ec177d1e8865f333440071115740330b93'
printf '[SysOption]\r\nDoorlockPortNo=%s\r\nPassword=%s\r\n[DoorlockOption]\r\nHotelId=1001\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n' \
    "$port" "$password" >"$work/Option.ini"
install -o "$account" -g "$account" -m 0660 "$work/Option.ini" "$desk/Option.ini"
install -d -o "$operator" -g "$operator_group" "$work/operator"

echo "== the service's turn: as the unit starts it, without a display"
start_as_unit service1
wait_for_answer
issue_card 01 >"$work/issue1.out" || fail "the service did not issue a card: $(cat "$work/issue1.out")"
request read >"$work/read1.out" || fail "the service did not read the card: $(cat "$work/read1.out")"
card=$(sed -n 's:.*<CardNo>\(.*\)</CardNo>.*:\1:p' "$work/issue1.out")
grep -qF "<CardNo>$card</CardNo>" "$work/read1.out" || fail "read another card than card $card"
# The second program on the desk ends at once; without a display it shows no box.
status=0
(cd / && env -i PATH=/usr/bin:/bin setpriv --reuid="$operator" --regid="$operator_group" --groups="$account" \
    -- timeout 60 "/usr/bin/$package") >"$work/second.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a second program on the desk ended with $status"
grep -qF "another program already runs on the desk directory" "$work/second.out" || fail "second start: $(cat "$work/second.out")"
stop_program "the service"
last_start_has "端口 $port, 记录库 SQLite $desk/Client.mdb, 发卡器库 $program_dir/libk9rf.so" ||
    fail "the start line does not name the simulated library"
log_has "没有可用的显示" || fail "no line for the start without a window"
check_desk_shared "after the service"

echo "== an operator's turn: the window from the menu entry, on a new day's log"
for log in "$desk"/*.LOG; do mv "$log" "$log.service1"; done
start_as_operator operator
wait_for_answer
issue_card 02 >"$work/issue2.out" || fail "the operator's window did not issue a card: $(cat "$work/issue2.out")"
stop_program "the operator's window"
last_start_has "目录 $desk/," || fail "the operator's window ran on another desk directory"
[ "$(stat -c %U "$desk/Option.ini")" = "$operator" ] || fail "Option.ini was not replaced by the operator's window"
check_desk_shared "after the operator's window"
# SQLite's journal, as the operator's write leaves it for the next writer.
journal=$(setpriv --reuid="$operator" --regid="$operator_group" --groups="$account" -- \
    sqlite3 "$desk/Client.mdb" "BEGIN; INSERT INTO T_Room (RoomNo) VALUES ('journal');" \
    ".shell stat -c '%a %G' $desk/Client.mdb-journal" "ROLLBACK;")
[ "$journal" = "660 $account" ] || fail "SQLite's journal: $journal"
# A member outside the group is told what to do, and nothing starts.
status=0
(cd / && env -i PATH=/usr/bin:/bin setpriv --reuid="$operator" --regid="$operator_group" --clear-groups \
    -- "/usr/bin/$package") >"$work/stranger.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -qF "join the group $account" "$work/stranger.out" ||
    fail "a user outside the group: status $status, $(cat "$work/stranger.out")"

echo "== a Windows desk's Access Client.mdb, read by the installed import"
# The test-only writer makes the Access file; the installed tool reads it with the package's libmdb.
cmake -S "$root" -B "$work/writer" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/writer" --target make-access-file >/dev/null
"$work/writer/tests/make-access-file" "$work/windows.mdb" --records 3 --rooms 2 >/dev/null
cp "$desk/Client.mdb" "$work/store-before-import"
/usr/bin/doorlock-import --dry-run "$work/windows.mdb" >"$work/import.out" 2>&1 ||
    fail "doorlock-import --dry-run: $(cat "$work/import.out")"
grep -qF "records: 3 read, 3 added, 0 already present" "$work/import.out" ||
    fail "doorlock-import --dry-run on the package's desk: $(cat "$work/import.out")"
cmp -s "$desk/Client.mdb" "$work/store-before-import" || fail "a dry run changed Client.mdb"

echo "== the lock maker's library, dropped in"
# One that cannot be loaded stops the start: the simulated encoder never answers in its place.
ln -s /nonexistent/libk9rf.so "$vendor_dir/libk9rf.so"
start_as_unit broken-library
status=0
wait "$program_pid" || status=$?
program_pid=
[ "$status" -eq 1 ] || fail "a start with a broken lock maker's library ended with $status"
grep -qF "Cannot load the encoder library $vendor_dir/libk9rf.so" "$work/broken-library.out" ||
    fail "a broken lock maker's library: $(cat "$work/broken-library.out")"
rm "$vendor_dir/libk9rf.so"
cp "$program_dir/libk9rf.so" "$work/libk9rf.so"
echo "the lock maker's build" >>"$work/libk9rf.so"
install -D -m 0644 "$work/libk9rf.so" "$vendor_dir/libk9rf.so"
start_as_unit service2
wait_for_answer
issue_card 03 >"$work/issue3.out" || fail "the service did not issue a card after the operator: $(cat "$work/issue3.out")"
stop_program "the service after the operator"
last_start_has "发卡器库 $vendor_dir/libk9rf.so" || fail "the start line does not name the lock maker's library"
check_desk_shared "after the service's second turn"

echo "== upgrade"
card_no=$(tr -d '\r' <"$desk/Option.ini" | sed -n 's/^CurrentCardNo=//p')
[ "$(tr -d '\r' <"$desk/Option.ini" | sed -n 's/^Password=//p')" = "$password" ] || fail "the password hash changed"
rows=$(sqlite3 "$desk/Client.mdb" "select count(*) from T_IssueCardRecord; select count(*) from T_Room;" | paste -sd' ')
[ "$rows" = "3 3" ] || fail "Client.mdb holds $rows card records and rooms, not 3 3"
desk_state >"$work/desk-before-upgrade"
sqlite3 "$desk/Client.mdb" .dump >"$work/rows-before-upgrade"
sha256sum "$vendor_dir/libk9rf.so" >"$work/vendor-before"
later="${installed}+upgradetest1"
start=$SECONDS
scripts/package.sh --version "$later" >"$work/package2.log" 2>&1 || fail "scripts/package.sh --version $later"
deb=$(ls dist/"$package"_*.deb)
echo "built $deb in $((SECONDS - start)) s"
[[ $deb == *"_${later}_"* ]] || fail "dist/ holds $deb, not version $later"
apt_get install "./$deb" >"$work/upgrade.log" 2>&1 || fail "apt-get install ./$deb (upgrade)"
[ "$(dpkg-query -W -f='${Version}' "$package")" = "$later" ] || fail "not upgraded to $later"
cmp -s "$work/desk-before-upgrade" <(desk_state) || {
    diff "$work/desk-before-upgrade" <(desk_state) >&2 || true
    fail "the upgrade changed the desk"
}
[ "$(tr -d '\r' <"$desk/Option.ini" | sed -n 's/^CurrentCardNo=//p')" = "$card_no" ] || fail "CurrentCardNo changed"
cmp -s "$work/rows-before-upgrade" <(sqlite3 "$desk/Client.mdb" .dump) || fail "Client.mdb's rows changed"
sha256sum -c --quiet "$work/vendor-before" || fail "the upgrade replaced the lock maker's library"
# The upgraded program goes on counting from the kept counter.
start_as_unit service3
wait_for_answer
issue_card 04 >"$work/issue4.out" || fail "the upgraded program did not issue a card"
stop_program "the upgraded program"
# (A reset counter would start again from 1.)
[ "$(tr -d '\r' <"$desk/Option.ini" | sed -n 's/^CurrentCardNo=//p')" -gt "$card_no" ] ||
    fail "the upgraded program did not count on from CurrentCardNo $card_no"
last_start_has "发卡器库 $vendor_dir/libk9rf.so" || fail "after the upgrade another library is loaded"

echo "== remove: the desk is kept"
desk_state >"$work/desk-before-remove"
apt_get remove "$package" >"$work/remove.log" 2>&1 || fail "apt-get remove"
grep -qF "kept the desk directory $desk" "$work/remove.log" || fail "removal does not say the desk is kept"
cmp -s "$work/desk-before-remove" <(desk_state) || fail "removal changed the desk"
for path in "$program_dir" "/usr/bin/$package" "$unit"; do
    [ ! -e "$path" ] || fail "$path outlived the removal"
done
getent passwd "$account" >/dev/null || fail "removal took the account"
sha256sum -c --quiet "$work/vendor-before" || fail "removal touched the lock maker's library"

echo "== purge: the desk is gone"
apt_get purge "$package" >"$work/purge.log" 2>&1 || fail "apt-get purge"
grep -qF "deleted the desk directory $desk" "$work/purge.log" || fail "purging does not say the desk is deleted"
[ ! -e "$desk" ] || fail "the desk directory outlived the purge"
[ ! -e "$autostart_entry" ] || fail "the autostart entry outlived the purge"
! getent passwd "$account" >/dev/null || fail "the account outlived the purge"
! getent group "$account" >/dev/null || fail "the group outlived the purge"
sha256sum -c --quiet "$work/vendor-before" || fail "purging touched the lock maker's library"

# What the test itself put there: the library, and what Qt made in /tmp without XDG_RUNTIME_DIR
# (a service has a /tmp of its own).
rm -f "$vendor_dir/libk9rf.so"
rmdir "$vendor_dir"
remove_runtime_directories
for command in "${commands[@]}"; do
    grep -qxF "/var/cache/man/cat1/$command.1.gz" "$work/machine-before" || rm -f "/var/cache/man/cat1/$command.1.gz"
done

machine_state >"$work/machine-after"
if ! cmp -s "$work/machine-before" "$work/machine-after"; then
    diff "$work/machine-before" "$work/machine-after" >&2 || true
    fail "the machine is not as the test found it"
fi
echo "package test passed"
