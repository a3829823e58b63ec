#!/usr/bin/env bash
# Runs the main program of a built tree. When the view server exists: in a
# temporary directory (host-data directory temporary too, the built tree's
# bin/ and etc/ as the installation) starts the repository test double on a
# small sample repository, makes a view whose config spec selects the latest
# version on main, runs `lensd -d` on it, and with testbin/viewwalk (found
# through the registry and the location broker; no portmapper needed) walks
# to a file and shows its attributes and its contents, lists a directory,
# creates and writes a view-private file, dumps and reloads the view's
# database, lists the file and shows its contents, removes it, then stops
# the server with procedure 2 and ends by itself; before that, where the
# tree has lensmount and the host /dev/fuse, it mounts the view and runs
# ls -l, cat, an edit with sed, make of a small file set and rm -rf in it,
# then unmounts it. Else the runtime demonstration.
#
# Whatever happens, the servers it started are stopped before it ends: on a
# failed step, on an interrupt, and (through `timeout`) within two minutes
# and a half even when the script itself is killed.
set -euo pipefail
tree=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -x "$tree/bin/lensd" ]; then
  if [ -x "$tree/testbin/ksdemo" ]; then
    exec "$tree/testbin/ksdemo" --demo
  fi
  echo "nothing to demonstrate yet in $tree" >&2
  exit 1
fi
for p in repotestd viewwalk; do
  if [ ! -x "$tree/testbin/$p" ]; then
    echo "$tree/testbin/$p is missing: build the tree first" >&2
    exit 1
  fi
done

tree=$(cd "$tree" && pwd)
bin=$tree/bin
tools=$tree/testbin
work=$(mktemp -d /tmp/lensd_demo.XXXXXX)
guard=   # the `timeout` that runs lensd: it stops lensd after 60 s at the latest
server=  # lensd itself, once its port record names it
repo=    # repotestd
mounter= # lensmount -f, while the view is mounted

# Sends TERM to the processes given, waits up to 30 s for them to go (a
# server stops in order, and a sanitizer build checks for leaks as it
# exits), then KILL.
stop() {
  local p alive
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 300); do
    alive=
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && return 0
    sleep 0.1
  done
  for p in "$@"; do kill -KILL "$p" 2>/dev/null || true; done
}
cleanup() {
  # The mount goes first (lensmount unmounts on TERM; a mount left behind by
  # one that could not is detached), then the servers. timeout passes TERM
  # on to lensd; lensd's own pid is told TERM as well, for a timeout that is
  # gone already. Each is waited for, so that no process of the demo
  # outlives it.
  if [ -n "$mounter" ]; then
    stop "$mounter"
    wait "$mounter" 2>/dev/null || true
  fi
  if grep -q " $work/mnt " /proc/mounts 2>/dev/null; then
    fusermount3 -u -z "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
  fi
  local pids=()
  [ -n "$server" ] && pids+=("$server")
  [ -n "$guard" ] && pids+=("$guard")
  [ -n "$repo" ] && pids+=("$repo")
  [ ${#pids[@]} -gt 0 ] && stop "${pids[@]}"
  [ -n "$guard" ] && wait "$guard" 2>/dev/null || true
  [ -n "$repo" ] && wait "$repo" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The installation: the built tree's bin/ and etc/ (the new view's database
# is made from the dictionary in etc/), and in lib/mgrs a type manager of the
# demo's own, copy_mgr, which builds a version's cleartext by copying the
# version's data as it is (exit status 102: the source is unchanged).
VELLUMHOME=$work/home
mkdir -p "$VELLUMHOME/lib/mgrs"
ln -s "$bin" "$VELLUMHOME/bin"
ln -s "$tree/etc" "$VELLUMHOME/etc"
printf '#!/bin/sh\n# copy_mgr construct_version SOURCE DESTINATION VERSION-OID\ncp "$2" "$3" || exit 1\nexit 102\n' \
  > "$VELLUMHOME/lib/mgrs/copy_mgr"
chmod 755 "$VELLUMHOME/lib/mgrs/copy_mgr"
export VLM_HOSTDATA_DIR=$work/hostdata VELLUMHOME
mkdir -p "$VLM_HOSTDATA_DIR"

step() { printf '\n== %s\n' "$*"; }

# The view first: the sample repository names it (its uuid) as a view it knows.
uuid=$("$here/mkview.sh" "$work/view" demo_view)
step "view demo_view ($uuid) at $work/view"

# The sample repository: one replica whose root holds README and src/, and
# src/ holds hello.c and util.c, each element with one version on main.
# hello.c's version keeps its data in the source pool, and its element type
# names copy_mgr, so that its cleartext can be built in the cleartext pool.
replica=d0d0d0d0.11112222.3333.44:44:44:44:44:01
family=d0d0d0d0.aaaabbbb.cccc.dd:dd:dd:dd:dd:01
oid() { printf '00000000.00000000.0000.00:00:00:%02x:%02x:%02x' $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)); }
mkdir -p "$work/repo/stg/src" "$work/repo/stg/ct"
cat > "$work/repo/stg/src/hello.c.0" <<'HELLO'
/* hello.c: the sample repository's greeting */
#include <stdio.h>

int main(void)
{
    printf("hello, world\n");
    return 0;
}
HELLO
hello_size=$(wc -c < "$work/repo/stg/src/hello.c.0")
{
  echo "replica demo uuid=$replica family=$family tag=/vobs/demo stg=stg root=100"
  echo "pool src kind=source"
  echo "pool ct kind=cleartext"
  echo "obj 3 mtype=14 oid=$(oid 3) name=main"
  echo "obj 4 mtype=13 oid=$(oid 4) name=text_file mgr=copy_mgr text=1"
  echo "view 5 uuid=$uuid"
  # elem/branch/ver triples: dbid, meta types, mode, size, mtime, then more
  # fields of the element and of the version
  element() { # DBID KIND(dir|file) MODE SIZE MTIME [ELEM-FIELDS [VER-FIELDS]]
    local e=$1 emt=5 vmt=8
    [ "$2" = dir ] && emt=2 && vmt=3
    echo "elem $e mtype=$emt oid=$(oid "$e") main=$((e + 1)) mode=$3 ${6:-}"
    echo "branch $((e + 1)) oid=$(oid $((e + 1))) elem=$e type=3"
    echo "ver $((e + 2)) oid=$(oid $((e + 2))) branch=$((e + 1)) num=0 mtype=$vmt mode=$3 size=$4 mtime=$5 ${7:-}"
  }
  element 100 dir 755 0 1765000000
  element 110 file 444 1270 1765100000
  element 120 dir 755 0 1765200000
  element 130 file 444 "$hello_size" 1765300000 eltype=4 data=src/hello.c.0
  element 140 file 444 2048 1765400000
  echo "entry 102 README 110"
  echo "entry 102 src 120"
  echo "entry 122 hello.c 130"
  echo "entry 122 util.c 140"
} > "$work/repo/fixture"
step "repository /vobs/demo (replica $replica), served by repotestd"
sed 's/^/  /' "$work/repo/fixture"
"$tools/repotestd" -f "$work/repo/fixture" -l "$work/repo/requests.log" > "$work/repo/out" &
repo=$!
for _ in $(seq 100); do
  grep -q '^tcp ' "$work/repo/out" 2>/dev/null && break
  kill -0 "$repo" 2>/dev/null || break
  sleep 0.1
done
grep -q '^tcp ' "$work/repo/out" || { echo "repotestd did not start" >&2; exit 1; }

# The config spec, compiled as the view keeps it: CHECKEDOUT, then the last
# version on main, for every element.
null_oid=00000000.00000000.0000.00:00:00:00:00:00
printf '12\n%s\n2\n' "$uuid" > "$work/view/.compiled_spec"
printf '1 1 1:* %s 0 0 0 0 0 0 0 0 0 0: 0: 0: 5 0:\n' "$null_oid" >> "$work/view/.compiled_spec"
printf '2 1 1:* %s 0 0 0 0 0 0 0 0 0 0: 0: 0: 1 16:branch:main:last\n' "$null_oid" >> "$work/view/.compiled_spec"
step "config spec of the view"
echo "  element * CHECKEDOUT"
echo "  element * /main/LATEST"

# The server, in the foreground of this script's terminal; stopped after 120 s
# at the latest, by TERM and 30 s later by KILL, even when this script is gone.
step "lensd -d $work/view"
timeout -k 30 -s TERM 120 "$bin/lensd" -d "$work/view" &
guard=$!

# Ready once its port record is there: one file per server process, <uuid>.<pid>.
record=
for _ in $(seq 200); do
  for f in "$VLM_HOSTDATA_DIR/locbroker/$uuid".*; do
    case ${f##*.} in *[!0-9]* | '') continue ;; esac # a file being written, not a record
    [ -s "$f" ] && grep -q ' tcp ' "$f" && record=$f
  done
  [ -n "$record" ] && break
  kill -0 "$guard" 2>/dev/null || break
  sleep 0.1
done
[ -n "$record" ] || { echo "lensd did not record its ports" >&2; exit 1; }
server=${record##*.}
echo "  listening on udp $(awk '$3 == "udp" { print $4 }' "$record"), tcp $(awk '$3 == "tcp" { print $4 }' "$record") (pid $server)"

walk() { "$tools/viewwalk" demo_view "$replica" "$work/repo/stg" "$@"; }

step "walk to /vobs/demo/src/hello.c and its attributes"
walk stat src/hello.c
step "contents of /vobs/demo/src/hello.c (its cleartext, procedure 12)"
walk cat src/hello.c
step "listing of /vobs/demo/src"
walk ls src
step "view-private file /vobs/demo/src/notes.txt created"
walk create src/notes.txt "notes of the demo: a view-private file, kept in the view's storage"
step "the view's database dumped (procedure 40) and loaded again (41)"
"$tools/viewwalk" demo_view dump
"$tools/viewwalk" demo_view load
step "listing of /vobs/demo/src with it"
walk ls src
step "contents of /vobs/demo/src/notes.txt"
walk cat src/notes.txt
step "view-private file removed"
walk rm src/notes.txt
step "listing of /vobs/demo/src after the removal"
walk ls src
# The view as a directory: lensmount mounts it (when this tree has it and
# the host has /dev/fuse), ordinary programs work in it, and it is
# unmounted again.
if [ -x "$bin/lensmount" ] && [ -w /dev/fuse ]; then
  mnt=$work/mnt
  mkdir -p "$mnt"
  step "lensmount demo_view $mnt"
  "$bin/lensmount" -f demo_view "$mnt" 2> "$work/lensmount.err" &
  mounter=$!
  for _ in $(seq 200); do
    [ "$(stat -c %d "$mnt" 2>/dev/null)" != "$(stat -c %d "$work")" ] && [ -d "$mnt/vobs" ] && break
    kill -0 "$mounter" 2>/dev/null || break
    sleep 0.05
  done
  [ -d "$mnt/vobs/demo" ] || { cat "$work/lensmount.err" >&2; echo "lensmount did not mount the view" >&2; exit 1; }
  step "ls -l $mnt/vobs/demo/src"
  ls -l "$mnt/vobs/demo/src" | sed 's/^/  /'
  step "cat $mnt/vobs/demo/src/hello.c"
  sed 's/^/  | /' "$mnt/vobs/demo/src/hello.c"
  step "an edit: a view-private copy of hello.c, changed with sed"
  mkdir "$mnt/vobs/demo/build"
  cp "$mnt/vobs/demo/src/hello.c" "$mnt/vobs/demo/build/hello.c"
  sed -i 's/hello, world/hello from a mounted view/' "$mnt/vobs/demo/build/hello.c"
  grep -n 'printf' "$mnt/vobs/demo/build/hello.c" | sed 's/^/  /'
  step "make in $mnt/vobs/demo/build"
  printf 'hello: hello.c\n\tcc -o hello hello.c\n' > "$mnt/vobs/demo/build/Makefile"
  make -C "$mnt/vobs/demo/build" --no-print-directory 2>&1 | sed 's/^/  /'
  "$mnt/vobs/demo/build/hello" | sed 's/^/  /'
  step "rm -rf $mnt/vobs/demo/build; unmounted"
  rm -rf "$mnt/vobs/demo/build"
  stop "$mounter"
  set +e
  wait "$mounter"
  rc=$?
  set -e
  mounter=
  echo "  lensmount exited with status $rc"
  [ "$rc" -eq 0 ] || exit 1
fi

step "server exit (procedure 2)"
walk exit

set +e
wait "$guard"
rc=$?
set -e
guard=
server=
step "lensd exited with status $rc"
[ "$rc" -eq 0 ] &&
  echo "Next: README.md, \"Setting up a view by hand\", makes a view of your own; docs/operating.md runs a host's views (and mounts them at boot)."
exit "$rc"
