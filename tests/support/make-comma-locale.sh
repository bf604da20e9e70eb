#!/bin/sh
# Makes the locale de_DE.UTF-8, which writes decimals with a comma, into the directory given (for
# LOCPATH) unless it loads from there already, and checks that it loads. Fails loudly when it
# cannot: the tests that need it must not pass without it.
set -eu
dir=$1
name=de_DE.UTF-8

loads() {
    [ "$(LOCPATH="$dir" LC_ALL="$name" locale decimal_point 2>/dev/null)" = "," ]
}

mkdir -p "$dir"
if ! loads; then
    # Made aside and moved in whole, so that runs at the same time never see half a locale.
    work=$(mktemp -d "$dir/.making.XXXXXX")
    # -c: write it even when the sources give warnings; whether it loads is checked below.
    localedef -c -i de_DE -f UTF-8 "$work/$name" >"$work/localedef.out" 2>&1 || true
    mv -T "$work/$name" "$dir/$name" 2>/dev/null || true
    if ! loads; then
        echo "FATAL: cannot make the locale $name in $dir. It needs localedef (Debian package" \
             "libc-bin) and the locale sources (package locales). localedef said:" >&2
        cat "$work/localedef.out" >&2
        rm -rf "$work"
        exit 1
    fi
    rm -rf "$work"
fi
echo "$name loads from $dir"
