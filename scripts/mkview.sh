#!/bin/sh
# Makes a sample view storage directory and its registry records, for tests
# and the demo.
#
#   scripts/mkview.sh <storage dir> [tag] [uuid]
#
# Writes <storage dir>/.view (line 1 a label, line 2 the view uuid, line 3
# this host), creates the private storage pool <storage dir>/.s, leaves an
# empty .new_db (the server's first start makes the view database), and the
# registry records {hostdata}/rgy/view_object/<uuid> (storage path, host) and
# {hostdata}/rgy/view_tag/<uuid> (tag), and the location broker's record
# directory {hostdata}/locbroker (mode 1777). The host-data directory is
# $VLM_HOSTDATA_DIR, which must exist. Prints the view uuid.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 <storage dir> [tag] [uuid]" >&2
    exit 2
fi
dir=$1
tag=${2:-sample_view}
hostdata=${VLM_HOSTDATA_DIR:?VLM_HOSTDATA_DIR must name the host-data directory}

if [ $# -ge 3 ]; then
    hex=$(printf '%s' "$3" | tr -d '.:' | tr 'A-F' 'a-f')
else
    hex=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
fi
case $hex in
    [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]) ;;
    *) echo "$0: bad uuid" >&2; exit 2 ;;
esac
# Dotted form: 8.8.4.2:2:2:2:2:2 hex digits.
uuid=$(printf '%s' "$hex" | sed 's/^\(........\)\(........\)\(....\)\(..\)\(..\)\(..\)\(..\)\(..\)\(..\)$/\1.\2.\3.\4:\5:\6:\7:\8:\9/')
host=$(hostname)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
rm -f "$dir/.view"
printf 'sample view\n%s\n%s\n' "$uuid" "$host" > "$dir/.view"
chmod 0444 "$dir/.view"
mkdir -p "$dir/.s"
# Only a view without a database asks for one.
[ -e "$dir/view_db.state" ] || : > "$dir/.new_db"
chmod 0755 "$dir"

mkdir -p "$hostdata/rgy/view_object" "$hostdata/rgy/view_tag" "$hostdata/log" "$hostdata/locbroker"
# Servers of every user keep their port records there, each only its own.
chmod 1777 "$hostdata/locbroker" 2>/dev/null || true
printf '%s\n%s\n' "$dir" "$host" > "$hostdata/rgy/view_object/$uuid"
printf '%s\n' "$tag" > "$hostdata/rgy/view_tag/$uuid"
echo "$uuid"
