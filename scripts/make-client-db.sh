#!/bin/sh
# Makes the card record store's tables, never over existing ones:
#   make-client-db.sh TARGET_DIR                  an empty Client.mdb in TARGET_DIR (records/Client.sql)
#   make-client-db.sh --postgresql CONNINFO       the tables in an existing PostgreSQL database
#                                                 (records/Client.pg.sql); CONNINFO is a libpq
#                                                 connection string, as [RecordStore] PostgreSql
set -eu

usage() {
    echo "usage: $0 TARGET_DIR | $0 --postgresql CONNINFO" >&2
    exit 2
}

make_postgresql() {
    conninfo=$1
    schema=$(dirname "$0")/../records/Client.pg.sql
    if ! command -v psql >/dev/null 2>&1; then
        echo "$0: the psql shell is needed (Debian package postgresql-client)" >&2
        exit 1
    fi
    # Texts are stored as UTF-8; another database encoding would refuse or mangle guest names.
    encoding=$(psql -X -At -v ON_ERROR_STOP=1 -d "$conninfo" \
        -c "select pg_encoding_to_char(encoding) from pg_database where datname = current_database()")
    if [ "$encoding" != "UTF8" ]; then
        echo "$0: the database's encoding is $encoding; the record store needs UTF8" >&2
        exit 1
    fi
    existing=$(psql -X -At -v ON_ERROR_STOP=1 -d "$conninfo" \
        -c "select count(*) from (values (to_regclass('T_Room')), (to_regclass('T_IssueCardRecord'))) t(c) where c is not null")
    if [ "$existing" != "0" ]; then
        echo "$0: the record store's tables exist in that database; not changed" >&2
        exit 1
    fi
    # One transaction: tables that appear meanwhile make it fail whole, never half made.
    psql -X -q -v ON_ERROR_STOP=1 --single-transaction -d "$conninfo" -f "$schema"
    echo "record store tables created"
}

[ $# -ge 1 ] || usage
if [ "$1" = "--postgresql" ]; then
    [ $# -eq 2 ] || usage
    make_postgresql "$2"
    exit 0
fi
[ $# -eq 1 ] || usage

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
