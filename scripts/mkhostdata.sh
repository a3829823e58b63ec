#!/bin/sh
# Makes the host-data directory of a host where several users make, start
# and remove views of their own, or puts an existing one right. Run once, as
# root:
#
#   lensmkhostdata <host-data dir>     (scripts/mkhostdata.sh in the tree)
#
# The directory and everything made here belong to root. Users add files of their own to
# the shared directories, which have mode 1777 as /tmp has, so that none may
# remove or replace another's: rgy/view_object and rgy/view_tag (the
# registry records of their views), locbroker (their servers' port records)
# and log (their servers' logs, named <log>.<uid>). Repositories are
# registered by root alone (rgy/vob_object, rgy/vob_tag: mode 755). Root's
# own logs (view_log, promote_log, error_log) are made now, so that no user
# takes their names, and so is log/old (mode 755), where the rotation moves
# the logs, so that no user's directory or link takes its place; a file of
# another user's found under one of those names is moved aside
# (<name>.moved.<pid>) and said.
#
# It refuses, changing nothing there, a directory it would use that is a
# symbolic link or belongs to another user (chown it to root first, once no
# server of that user runs). A shared directory found writable by everyone
# but without its sticky bit is said before it is put right: until then any
# user could remove or replace another's files there. The programs choose
# the host-data directory by their own rule (the first of
# /var/adm/kestrel/vellum and /var/adm/norvik that exists, else
# $VLM_HOSTDATA_DIR): when they would not choose this one, it says which
# they choose and what to set.
set -eu

me=$0
fail() {
    echo "$me: $*" >&2
    exit 2
}

usage="usage: $me <host-data dir>
       $me --help | --version"
case ${1:-} in
    -h | --help) echo "$usage"; exit 0 ;;
    --version) echo "lensmkhostdata 9.0.0.4"; exit 0 ;;
    '' | -*) echo "$me: ${1:+unknown option $1}${1:-no host-data directory given}" >&2; echo "$usage" >&2; exit 2 ;;
esac
[ $# -eq 1 ] || { echo "$me: one host-data directory only" >&2; echo "$usage" >&2; exit 2; }
[ "$(id -u)" = 0 ] || fail "run as root: the host-data directory of a host for several users is root's"
hd=$1
case $hd in
    /*) ;;
    *) hd=$(pwd)/$hd ;;
esac

# dir <path> <mode>: a directory of root's with that mode.
dir() {
    if [ -L "$1" ]; then
        fail "$1 is a symbolic link: not used"
    elif [ -e "$1" ] && [ ! -d "$1" ]; then
        fail "$1 is not a directory"
    elif [ -d "$1" ] && [ "$(stat -c %u -- "$1")" != 0 ]; then
        fail "$1 belongs to uid $(stat -c %u -- "$1"), not root: chown it to root first"
    fi
    if [ -d "$1" ] && [ "$2" = 1777 ]; then
        m=$(stat -c %a -- "$1")
        case $m in
            1???) ;;
            *[2367]) echo "$me: warning: $1 was writable by every user without its sticky bit (mode $m): any user could remove or replace another's files there; now 1777" >&2 ;;
        esac
    fi
    [ -d "$1" ] || mkdir -- "$1"
    chmod "$2" -- "$1"
}

# log <name>: root's log file of that name, mode 644.
log() {
    f=$hd/log/$1
    if [ -L "$f" ] || { [ -e "$f" ] && { [ ! -f "$f" ] || [ "$(stat -c %u -- "$f")" != 0 ]; }; }; then
        mv -f -- "$f" "$f.moved.$$"
        echo "$me: $f was not root's: moved aside to $f.moved.$$" >&2
    fi
    # Made without following a link that someone put there meanwhile.
    [ -e "$f" ] || (set -C && : > "$f")
    chmod 0644 -- "$f"
}

# olddir: root's log/old, mode 755; anything else found there (a user's
# directory, or a link to one) is moved aside as a log would be.
olddir() {
    f=$hd/log/old
    if [ -L "$f" ] || { [ -e "$f" ] && { [ ! -d "$f" ] || [ "$(stat -c %u -- "$f")" != 0 ]; }; }; then
        mv -f -- "$f" "$f.moved.$$"
        echo "$me: $f was not root's: moved aside to $f.moved.$$" >&2
    fi
    # mkdir makes it or fails: it follows no link put there meanwhile.
    [ -d "$f" ] && [ ! -L "$f" ] || mkdir -- "$f"
    chmod 0755 -- "$f"
}

dir "$hd" 0755
dir "$hd/rgy" 0755
dir "$hd/rgy/view_object" 1777
dir "$hd/rgy/view_tag" 1777
dir "$hd/rgy/vob_object" 0755
dir "$hd/rgy/vob_tag" 0755
dir "$hd/locbroker" 1777
dir "$hd/log" 1777
dir "$hd/cache" 0755
dir "$hd/config" 0755
for name in view_log promote_log error_log; do log "$name"; done
olddir
echo "$hd: ready for several users' views"

# Which directory the programs will take.
chosen=
for d in /var/adm/kestrel/vellum /var/adm/norvik; do
    [ -e "$d" ] && { chosen=$d; break; }
done
if [ -n "$chosen" ] && ! [ "$chosen" -ef "$hd" ]; then
    echo "$me: warning: the programs use $chosen, which exists and comes before VLM_HOSTDATA_DIR, not $hd" >&2
elif [ -z "$chosen" ] && ! [ "${VLM_HOSTDATA_DIR:-}" -ef "$hd" ]; then
    echo "$me: the programs find $hd only through VLM_HOSTDATA_DIR: set VLM_HOSTDATA_DIR=$hd${VLM_HOSTDATA_DIR:+ (it is set to \"$VLM_HOSTDATA_DIR\")}" >&2
fi
