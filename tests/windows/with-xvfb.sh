#!/bin/sh
# Runs a command on a display of its own: Xvfb picks a free display number itself (-displayfd),
# so several runs at once do not collide. With --openbox first, the openbox window manager runs on
# that display too, with its stock settings and nothing of the user's, and manages windows before
# the command starts.
set -eu

wm=
if [ "${1:-}" = "--openbox" ]; then
    wm=openbox
    shift
fi

dir=$(mktemp -d)
trap 'kill ${manager:-} "$xvfb" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
if ! read -r number <"$dir/display"; then
    cat "$dir/xvfb.log" >&2
    exit 1
fi
if [ -n "$wm" ]; then
    DISPLAY=":$number" XDG_CONFIG_HOME="$dir" XDG_CACHE_HOME="$dir" XDG_DATA_HOME="$dir" \
        openbox --sm-disable --config-file /etc/xdg/openbox/rc.xml --startup "touch $dir/ready" \
        2>"$dir/openbox.log" &
    manager=$!
    # Its start-up command runs once it manages windows: a window mapped earlier may go unmanaged.
    tries=0
    until [ -e "$dir/ready" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 400 ] || ! kill -0 "$manager" 2>/dev/null; then
            cat "$dir/openbox.log" >&2
            exit 1
        fi
        sleep 0.05
    done
fi
DISPLAY=":$number" QT_QPA_PLATFORM=xcb "$@"
