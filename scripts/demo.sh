#!/usr/bin/env bash
# Runs the main program of a built tree. When the view server exists: makes
# a sample view in a temporary directory (host-data directory temporary too,
# the built tree as the installation), runs `lensd -d` on it in the foreground, asks it a few
# questions (rpcinfo when installed, contact over UDP and TCP), then stops it
# with procedure 2 and ends by itself. Else the runtime demonstration.
set -euo pipefail
tree=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -x "$tree/bin/lensd" ]; then
  if [ -x "$tree/bin/ksdemo" ]; then
    exec "$tree/bin/ksdemo" --demo
  fi
  echo "nothing to demonstrate yet in $tree" >&2
  exit 1
fi

lensd=$(cd "$(dirname "$tree/bin/lensd")" && pwd)/lensd
work=$(mktemp -d /tmp/lensd_demo.XXXXXX)
server=
rpcb=
cleanup() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null || true
  [ -n "$rpcb" ] && kill "$rpcb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The build tree is the installation: the new view's database is made from
# the dictionary in its etc directory.
VELLUMHOME=$(cd "$tree" && pwd)
export VLM_HOSTDATA_DIR=$work/hostdata VELLUMHOME
mkdir -p "$VLM_HOSTDATA_DIR"
uuid=$("$here/mkview.sh" "$work/view" demo_view)
echo "== sample view $uuid at $work/view"

# The server, in the foreground of this script's terminal; stopped after 30 s at the latest.
echo "== lensd -d $work/view"
timeout -s TERM 30 "$lensd" -d "$work/view" &
server=$!

# The server's port record: one file per server process, <uuid>.<pid>.
record=
for _ in $(seq 100); do
  for f in "$VLM_HOSTDATA_DIR/locbroker/$uuid".*; do
    [ -s "$f" ] && grep -q ' tcp ' "$f" && record=$f
  done
  [ -n "$record" ] && break
  sleep 0.1
done
tcp=$(awk '$3 == "tcp" { print $4 }' "$record")
udp=$(awk '$3 == "udp" { print $4 }' "$record")
echo "== ports recorded for the view: udp $udp, tcp $tcp"

# Enters (set) or removes (unset) program 390513 version 4 at the local
# rpcbind, from a reserved port as rpcbind requires.
pmap() {
  python3 - "$1" "$tcp" "$udp" <<'EOF' 2>/dev/null || true
import socket, struct, sys
def call(proc, proto, port):
    args = struct.pack(">IIII", 390513, 4, proto, port)
    msg = struct.pack(">IIIIII", 7 + proc + proto, 0, 2, 100000, 2, proc) + struct.pack(">IIII", 0, 0, 0, 0) + args
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for p in range(1023, 600, -1):
        try:
            s.bind(("127.0.0.1", p))
            break
        except OSError:
            pass
    s.sendto(msg, ("127.0.0.1", 111))
    s.recv(512)
call(2, 0, 0)
if sys.argv[1] == "set":
    call(1, 6, int(sys.argv[2]))
    call(1, 17, int(sys.argv[3]))
EOF
}

# rpcinfo asks the local rpcbind even with -n: enter the ports there (starting
# a private rpcbind when none runs, and when this user may).
if [ -x /usr/sbin/rpcinfo ]; then
  if ! (exec 3<>/dev/tcp/127.0.0.1/111) 2>/dev/null && [ -x /usr/sbin/rpcbind ] && [ "$(id -u)" = 0 ]; then
    /usr/sbin/rpcbind -f & rpcb=$!
    sleep 0.5
  fi
  if (exec 3<>/dev/tcp/127.0.0.1/111) 2>/dev/null; then
    pmap set
    echo "== rpcinfo -n $tcp -t 127.0.0.1 390513 4"
    /usr/sbin/rpcinfo -n "$tcp" -t 127.0.0.1 390513 4 || true
    echo "== rpcinfo -n $udp -u 127.0.0.1 390513 4"
    /usr/sbin/rpcinfo -n "$udp" -u 127.0.0.1 390513 4 || true
    pmap unset
  fi
fi

# Contact over UDP and TCP, then procedure 2 (server exit) as this user
# (the view's owner).
python3 - "$udp" "$tcp" "$uuid" <<'EOF'
import os, socket, struct, sys, time
udp, tcp, text = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
h = text.replace(".", "").replace(":", "")
uuid = bytes.fromhex(h)
def call(proc, args, xid):
    host = b"localhost"
    cred = struct.pack(">II", 0, len(host)) + host + b"\0" * (-len(host) % 4) + struct.pack(">III", os.getuid(), os.getgid(), 0)
    return (struct.pack(">IIIIII", xid, 0, 2, 390513, 4, proc) + struct.pack(">II", 1, len(cred)) + cred +
            struct.pack(">II", 0, 0) + args)
def hdr(n):
    return struct.pack(">II", int(time.time()), n) + uuid + struct.pack(">II", 0, 0)
def reply(data):
    xid, mtype, stat, vflav, vlen = struct.unpack(">IIIII", data[:20])
    off = 20 + vlen
    accept = struct.unpack(">I", data[off:off + 4])[0]
    return accept, data[off + 4:]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(call(1, hdr(1) + struct.pack(">I", 10), 11), ("127.0.0.1", udp))
accept, res = reply(s.recv(1024))
rxid, status, version = struct.unpack(">IiI", res[:12])
print("== contact over UDP: status %d, protocol version %d, view %s" % (status, version, res[12:28].hex()), flush=True)
# Root is believed only from a reserved port (which only root can bind).
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.settimeout(3)
if os.getuid() == 0:
    for p in range(1023, 600, -1):
        try:
            t.bind(("127.0.0.1", p))
            break
        except OSError:
            pass
t.connect(("127.0.0.1", tcp))
def tcp_call(msg):
    t.sendall(struct.pack(">I", 0x80000000 | len(msg)) + msg)
    n = struct.unpack(">I", t.recv(4))[0] & 0x7fffffff
    data = b""
    while len(data) < n:
        data += t.recv(n - len(data))
    return reply(data)
accept, res = tcp_call(call(1, hdr(2) + struct.pack(">I", 7), 12))
rxid, status, version = struct.unpack(">IiI", res[:12])
print("== contact with version 7 over TCP: status %d, version %d" % (status, version), flush=True)
accept, res = tcp_call(call(2, hdr(3), 13))
print("== server exit over TCP: status %d" % struct.unpack(">Ii", res[:8])[1], flush=True)
EOF

set +e
wait "$server"
rc=$?
set -e
server=
echo "== lensd exited with status $rc"
exit "$rc"
