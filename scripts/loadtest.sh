#!/usr/bin/env bash
# Load test of recursor with dnsperf: NSD serves the loopback test hierarchy of
# tests/data/daemon (root on 127.53.0.1 and 127.53.0.2, port 10053), the
# tests' build of recursor (tests/loopback_recursor, the real program resolving
# from that hierarchy) runs on 127.0.0.1, the cache is warmed, then dnsperf
# asks the hierarchy's names for a while.
#
#   loadtest.sh <build-dir> [seconds] [queries-per-second] [cpus]
#
# Any build with the tests (e.g. build/test of scripts/test.sh). No rate: as fast as dnsperf can. cpus: a
# taskset list for recursor (its worker count follows it). Prints dnsperf's
# report and recursor's own statistics; recursor is stopped with SHUTDOWN and
# its exit status and standard error are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-30}
rate=${3:-}
cpus=${4:-}
port=25999

work=$(mktemp -d /tmp/vexa-load-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_nsd() {  # name, zone, zone file, addresses...
  local name=$1 zone=$2 file=$3; shift 3
  local dir=$work/nsd-$name
  mkdir -p "$dir"
  {
    echo "server:"
    for address in "$@"; do echo "  ip-address: $address"; done
    echo "  port: 10053"
    echo "  username: \"\""
    echo "  chroot: \"\""
    echo "  database: \"\""
    echo "  zonesdir: \"$PWD/tests/data/daemon\""
    echo "  pidfile: \"$dir/nsd.pid\""
    echo "  xfrdfile: \"$dir/xfrd.state\""
    echo "  zonelistfile: \"$dir/zone.list\""
    echo "  logfile: \"$dir/nsd.log\""
    echo "  server-count: 1"
    echo "remote-control:"
    echo "  control-enable: no"
    echo "zone:"
    echo "  name: \"$zone\""
    echo "  zonefile: \"$file\""
  } >"$dir/nsd.conf"
  nsd -d -c "$dir/nsd.conf" &
  pids+=($!)
  for _ in $(seq 50); do
    dig +short +tries=1 +time=1 @"$1" -p 10053 "$zone" SOA >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "NSD for $zone did not start" >&2
  return 1
}

start_nsd root . root.zone 127.53.0.1 127.53.0.2
start_nsd test test. test.zone 127.53.1.1
start_nsd example example.test. example.test.zone 127.53.2.1

cat >"$work/queries" <<'EOF'
www.example.test A
www.example.test AAAA
example.test MX
mail.example.test A
alias.example.test A
alias2.example.test A
nothing.example.test A
text-only.example.test A
www.example.test MX
ns.example.test A
EOF

runner=()
[ -n "$cpus" ] && runner=(taskset -c "$cpus")
VEXA_TEST_ROOT_HINTS=127.53.0.1,127.53.0.2 VEXA_TEST_NAMESERVER_PORT=10053 \
  "${runner[@]}" "$build/tests/loopback_recursor" --listen "127.0.0.1:$port" --control-socket "$work/control.sock" \
  2>"$work/recursor.err" &
recursor_pid=$!
pids+=($recursor_pid)
for _ in $(seq 100); do [ -S "$work/control.sock" ] && break; sleep 0.05; done

# Warm the cache: every name once.
while read -r name type; do
  dig +tries=1 +time=5 @127.0.0.1 -p "$port" "$name" "$type" >/dev/null
done <"$work/queries"

rate_args=()
[ -n "$rate" ] && rate_args=(-Q "$rate")
dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$seconds" -c 8 -q 200 -t 2 "${rate_args[@]}"

stats() {
  /usr/bin/python3 - "$work/control.sock" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
print(s.recv(4096).decode().strip())
EOF
}
echo "recursor statistics: $(stats STATS | tail -1)"
echo "SHUTDOWN: $(stats SHUTDOWN)"
status=0
wait "$recursor_pid" || status=$?
pids=("${pids[@]/$recursor_pid}")
echo "recursor exit status: $status"
echo "recursor standard error:"
cat "$work/recursor.err"
