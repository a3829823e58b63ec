#!/bin/sh
# Makes a view: its storage directory and its registry records (for users,
# tests and the demo).
#
#   scripts/mkview.sh [--shared] <storage dir> [tag] [uuid]
#
# --shared lets every user of the host work in the view (its .view gets
# "-vmode 0777": the view's mode, which its server follows without a
# restart), while the storage directory stays 0755 and its files the
# owner's. Run again on the view's directory (its tag and uuid, or neither),
# it shares the view, or without --shared no longer; a tag or uuid that is
# not the view's own is refused, naming both.
#
# Writes <storage dir>/.view (line 1 a label, line 2 the view uuid, line 3
# this host), creates the private storage pool <storage dir>/.s, leaves an
# empty .new_db (the server's first start makes the view database), and the
# registry records {hostdata}/rgy/view_object/<uuid> (storage path, host) and
# {hostdata}/rgy/view_tag/<uuid> (tag), and the location broker's record
# directory {hostdata}/locbroker (mode 1777). The host-data directory is
# chosen as every program chooses it: the first of /var/adm/kestrel/vellum
# and /var/adm/norvik that exists, else $VLM_HOSTDATA_DIR, which must then
# exist; a variable that names another directory is warned of. On a host
# several users share, root makes it once with lensmkhostdata
# (scripts/mkhostdata.sh). Prints the view uuid.
#
# The storage directory is made new, by this run and as the user running
# it: an existing path (a directory, a file, a symbolic link, which another
# user may have put in a shared directory) is refused, except a directory
# of this user's that holds a view (its .view names the uuid given, or any
# when none is given), which is registered anew as that view (a view moved
# to another directory).
# So are directories on the way to it that another user could have put
# there: one of another user's, or a symbolic link but one of root's or
# this user's in a directory of theirs that no one else may change.
#
# Everything that could stop it is checked before anything is made, and a
# failure on the way removes what this run made: a view is made whole or
# not at all. A uuid another user registered is refused, and so is a tag
# another view has; the same uuid and tag again register the directory
# anew (a view moved to another directory).
set -eu

me=$0
fail() {
    echo "$me: $*" >&2
    exit 2
}

# A uuid's 32 hex digits, and their dotted form (8.8.4.2:2:2:2:2:2 digits).
is_hex() {
    case $1 in
        [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]) ;;
        *) return 1 ;;
    esac
}
dotted() {
    printf '%s' "$1" | sed 's/^\(........\)\(........\)\(....\)\(..\)\(..\)\(..\)\(..\)\(..\)\(..\)$/\1.\2.\3.\4:\5:\6:\7:\8:\9/'
}

usage="usage: $0 [--shared] <storage dir> [tag] [uuid]
       $0 --help | --version"
shared=
if [ "${1:-}" = --shared ]; then
    shared=1
    shift
fi
case ${1:-} in
    -h | --help) echo "$usage"; exit 0 ;;
    --version) echo "lensmkview 9.0.0.4"; exit 0 ;;
    -*) echo "$me: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
esac
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "$usage" >&2
    exit 2
fi
dir=$1
tag=sample_view
[ $# -lt 2 ] || tag=$2
hostdata=
for d in /var/adm/kestrel/vellum /var/adm/norvik; do
    [ -e "$d" ] && { hostdata=$d; break; }
done
env_hd=${VLM_HOSTDATA_DIR:-}
if [ -z "$hostdata" ]; then
    [ -n "$env_hd" ] || fail "no host-data directory: neither /var/adm/kestrel/vellum nor /var/adm/norvik exists, and VLM_HOSTDATA_DIR is not set"
    hostdata=$env_hd
    [ -d "$hostdata" ] || fail "$hostdata: not a directory (VLM_HOSTDATA_DIR)"
elif [ -n "$env_hd" ] && ! [ "$env_hd" -ef "$hostdata" ]; then
    echo "$me: warning: VLM_HOSTDATA_DIR is set to \"$env_hd\", which is not used: the host-data directory is \"$hostdata\", which exists and comes first" >&2
fi
# A tag names a mount point (/view/TAG) and is a program's argument: one
# path component that reads as no option.
case $tag in
    '' | . | .. | -* | */* | *[![:graph:]]*)
        fail "bad tag '$tag': a tag is one path component of printable characters (not empty, no '/', not '.' or '..', no leading '-')" ;;
esac

given_uuid=${3:-}
tag_given=
[ $# -lt 2 ] || tag_given=1
if [ -n "$given_uuid" ]; then
    hex=$(printf '%s' "$given_uuid" | tr -d '.:' | tr 'A-F' 'a-f')
    is_hex "$hex" || fail "bad uuid"
fi
host=$(hostname)
myuid=$(id -u)
objects=$hostdata/rgy/view_object
tags=$hostdata/rgy/view_tag

# The directories leading to the view's: each one there already is root's
# or this user's, and a symbolic link among them is followed only where no
# one else could have put it (root's or this user's, in a directory of
# theirs that others may not write to, or sticky). Sets base, the directory
# the existing ones lead to, and todo, the '/'-separated ones still to make.
owned() { [ "$1" = 0 ] || [ "$1" = "$myuid" ]; }
vet_parents() {
    given=$1
    p=$(dirname -- "$1")
    case $p in /*) ;; *) p=$(pwd -P)/$p ;; esac
    base=/ todo=
    set -f
    oldifs=$IFS
    IFS=/
    set -- $p
    IFS=$oldifs
    set +f
    for c; do
        case $c in '' | .) continue ;; esac
        if [ -n "$todo" ]; then
            [ "$c" != .. ] || fail "$given: a path with .. after a directory still to be made"
            todo=$todo/$c
            continue
        fi
        if [ "$c" = .. ]; then
            base=$(dirname -- "$base")
            continue
        fi
        next=${base%/}/$c
        if [ -L "$next" ]; then
            lu=$(stat -c %u -- "$next")
            bu=$(stat -c %u -- "$base")
            bm=0$(stat -c %a -- "$base")
            owned "$lu" && owned "$bu" && { [ $((bm & 022)) = 0 ] || [ $((bm & 01000)) != 0 ]; } ||
                fail "$next is a symbolic link of uid $lu in $base, which others may change: a view's directory is not made through it"
            base=$(cd -P -- "$next" 2>/dev/null && pwd -P) || fail "$next: not a directory"
        elif [ -e "$next" ]; then
            [ -d "$next" ] || fail "$next: not a directory"
            u=$(stat -c %u -- "$next")
            owned "$u" || fail "$next is a directory of uid $u: a view's directory is made only under directories of root or uid $myuid"
            base=$next
        else
            todo=$c
        fi
    done
}
vet_parents "$dir"

# A path that is there already is not adopted: another user may have put it
# there. Only this user's own directory of a view is taken again, as that
# view: its uuid and tag are its own (given or not), so that a mistyped tag
# or uuid is refused rather than renaming the view.
moved=
if [ -L "$dir" ]; then
    fail "$dir is a symbolic link: the view's storage directory is made new, not taken over"
elif [ -e "$dir" ]; then
    line=
    [ -d "$dir" ] && { [ -O "$dir" ] || [ "$myuid" = 0 ]; } && [ -f "$dir/.view" ] && [ ! -L "$dir/.view" ] &&
        { IFS= read -r line && IFS= read -r line; } < "$dir/.view" || line=
    own_hex=$(printf '%s' "$line" | tr -d '.:' | tr 'A-F' 'a-f')
    [ -n "$line" ] && is_hex "$own_hex" ||
        fail "$dir exists: the view's storage directory is made new (choose a path that does not exist yet)"
    own_uuid=$(dotted "$own_hex")
    own_tag=
    f=$tags/$own_uuid
    if [ -f "$f" ] && [ ! -L "$f" ] && { [ "$(stat -c %u -- "$f")" = "$myuid" ] || [ "$(stat -c %u -- "$f")" = 0 ]; }; then
        IFS= read -r own_tag < "$f" || true
    fi
    own="$dir is the storage of view $own_uuid (tag ${own_tag:-none registered})"
    [ -z "$given_uuid" ] || [ "$hex" = "$own_hex" ] ||
        fail "$own: the uuid given, $given_uuid, is not its own; give the view's own uuid, or none"
    [ -z "$tag_given" ] || [ -z "$own_tag" ] || [ "$tag" = "$own_tag" ] ||
        fail "$own: the tag given, $tag, is not its own (a view's tag is not changed here); give the view's own tag, or none"
    [ -n "$tag_given" ] || [ -n "$own_tag" ] ||
        fail "$own: give the view's tag"
    hex=$own_hex
    [ -n "$tag_given" ] || tag=$own_tag
    moved=1
fi
[ -n "${hex:-}" ] || hex=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
uuid=$(dotted "$hex")


# The shared directories (a host-data directory made by hand has none yet).
mkdir -p "$objects" "$tags" "$hostdata/log" "$hostdata/locbroker" 2>/dev/null ||
    fail "cannot make the registry's directories under $hostdata"
# Servers of every user keep their port records there, each only its own.
chmod 1777 "$hostdata/locbroker" 2>/dev/null || true

# What could stop the registration, before anything is made.
for d in "$objects" "$tags"; do
    [ -w "$d" ] && [ -x "$d" ] ||
        fail "cannot register a view: $d is not writable by uid $myuid (on a host for several users, root runs scripts/mkhostdata.sh once; see the README, \"Setting up a host for several users\")"
done
for f in "$objects/$uuid" "$tags/$uuid"; do
    if [ -L "$f" ] || { [ -e "$f" ] && [ "$(stat -c %u -- "$f")" != "$myuid" ]; }; then
        fail "view $uuid is registered by another user ($f)"
    fi
done
# A tag names one view: a tag another view's records hold is refused (a tag
# record counts with an object record of the same writer, as readers take
# it). A tag record holds its tag before another by the registry's rule: a
# record of root or of the directory's owner first, then the one made first
# (its file's change time, which no user can set back; then its inode). So
# this view's own record of the tag, kept as it is, holds the tag before a
# record another user made later naming it, which readers do not believe.
keeper() { u=$(stat -c %u -- "$1"); [ "$u" = 0 ] || [ "$u" = "$(stat -c %u -- "$tags")" ]; }
holds_before() { # holds_before <record a> <record b>
    ka=0 kb=0
    keeper "$1" && ka=1
    keeper "$2" && kb=1
    [ "$ka" = "$kb" ] || { [ "$ka" = 1 ]; return; }
    # shellcheck disable=SC2046
    set -- $(stat -c '%.9Z %i' -- "$1" "$2")
    awk -v a="$1" -v ai="$2" -v b="$3" -v bi="$4" 'BEGIN {
        split(a, x, "."); split(b, y, ".")
        exit !(x[1] + 0 < y[1] + 0 || (x[1] == y[1] && (x[2] + 0 < y[2] + 0 || (x[2] == y[2] && ai + 0 < bi + 0)))) }'
}
keep_tag=
[ -f "$tags/$uuid" ] && [ ! -L "$tags/$uuid" ] && [ "$(cat -- "$tags/$uuid")" = "$tag" ] && keep_tag=1
for f in "$tags"/*; do
    name=${f##*/}
    [ "$name" = "$uuid" ] && continue
    [ -f "$f" ] && [ ! -L "$f" ] && [ -f "$objects/$name" ] && [ ! -L "$objects/$name" ] || continue
    [ "$(stat -c %u -- "$f")" = "$(stat -c %u -- "$objects/$name")" ] || continue
    line=
    IFS= read -r line < "$f" || true
    [ "$line" = "$tag" ] || continue
    [ -n "$keep_tag" ] && holds_before "$tags/$uuid" "$f" && continue
    where=
    IFS= read -r where < "$objects/$name" || true
    fail "the tag $tag is taken by view $name (storage $where): choose another tag, or remove that view's records first"
done
# From here on, what this run makes is undone if it does not end.
made_dir= made_pool= made_newdb= made_object= made_tag= tmp_files= done=
cleanup() {
    [ -n "$done" ] && return
    set +e
    for f in $tmp_files; do rm -f -- "$f"; done
    [ -n "$made_tag" ] && rm -f -- "$tags/$uuid"
    [ -n "$made_object" ] && rm -f -- "$objects/$uuid"
    if [ -n "$made_dir" ]; then
        rm -rf -- "$dir"
    else
        [ -n "$made_pool" ] && rmdir -- "$dir/.s" 2>/dev/null
        [ -n "$made_newdb" ] && rm -f -- "$dir/.new_db"
    fi
    echo "$me: nothing made" >&2
    exit 2
}
trap cleanup EXIT
trap 'exit 2' HUP INT TERM

# A file written whole under a name no one else can foresee, then renamed
# into place (the registry's directories may be shared).
put() { # put <dir> <name> <line>...
    t=$(mktemp "$1/.$2.XXXXXX")
    tmp_files="$tmp_files $t"
    to=$1/$2
    shift 2
    printf '%s\n' "$@" > "$t"
    chmod 0644 "$t"
    mv -f -- "$t" "$to"
}

if [ -z "$moved" ]; then
    # The parents still missing, each by this run; the directory itself by
    # this mkdir alone, which fails on anything put in its place meanwhile.
    set -f
    oldifs=$IFS
    IFS=/
    for c in $todo; do
        IFS=$oldifs
        base=${base%/}/$c
        mkdir -m 0755 -- "$base" || fail "cannot make $base"
    done
    IFS=$oldifs
    set +f
    dir=${base%/}/$(basename -- "$dir")
    mkdir -m 0755 -- "$dir" || fail "cannot make $dir"
    made_dir=1
fi
dir=$(cd "$dir" && pwd)
[ -d "$dir/.s" ] || { mkdir -- "$dir/.s"; made_pool=1; }
# Only a view without a database asks for one.
if [ ! -e "$dir/view_db.state" ] && [ ! -e "$dir/.new_db" ]; then
    : > "$dir/.new_db"
    made_newdb=1
fi
[ -e "$objects/$uuid" ] || made_object=1
put "$objects" "$uuid" "$dir" "$host"
# The view's own record of the tag is kept as it is: written again, it
# would count as made now.
if [ -z "$keep_tag" ]; then
    [ -e "$tags/$uuid" ] || made_tag=1
    put "$tags" "$uuid" "$tag"
fi
# The definition last: a directory with a .view is a view.
# A view registered anew keeps its settings; whether it is shared is this
# run's to say.
settings=
[ -z "$moved" ] || settings=$(tail -n +4 -- "$dir/.view" | grep -v '^[[:space:]]*-vmode\([[:space:]]\|$\)' || true)
put "$dir" .view "sample view" "$uuid" "$host" ${settings:+"$settings"} ${shared:+"-vmode 0777"}
chmod 0444 "$dir/.view"
chmod 0755 "$dir"
done=1
echo "$uuid"
