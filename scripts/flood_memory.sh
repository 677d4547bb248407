#!/usr/bin/env bash
# Resident memory of recursor under a flood of random names: NSD serves the
# loopback test hierarchy of tests/data/daemon (every random name under
# example.test is NXDOMAIN, and cached as such), recursor resolves through it,
# dnsperf asks each of N names that do not exist once, and recursor's VmRSS
# is printed every few seconds and at the end.
#
#   flood_memory.sh <build-dir> [names] [cache-MiB]
#
# The build must hold the tests (its tests/loopback_recursor is the recursor
# program taking the hierarchy's root hints and port from its environment).
# names: 1000000 by default. cache-MiB: the caches' budget; by default the
# build's own DNS_CACHE_MAX_MB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?build directory}" && pwd)
names=${2:-1000000}
cache_mb=${3:-}
recursor=$build/tests/loopback_recursor
[ -x "$recursor" ] || { echo "no $recursor: build the tests first" >&2; exit 1; }

. scripts/bench-lib.sh
make_workdir flood

# A port that is free on the hierarchy's addresses, and one for recursor.
free_port() {  # address
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}
ns_port=$(free_port 127.53.0.1)
port=$(free_port 127.0.0.1)

# shellcheck source=scripts/nsd_hierarchy.sh
source scripts/nsd_hierarchy.sh
start_test_hierarchy "$work" "$ns_port"

random_names "$names" >"$work/queries"

env=(VEXA_TEST_ROOT_HINTS=127.53.0.1,127.53.0.2 VEXA_TEST_NAMESERVER_PORT="$ns_port")
[ -n "$cache_mb" ] && env+=(VEXA_TEST_CACHE_MAX_MB="$cache_mb")
env "${env[@]}" "$recursor" --listen "127.0.0.1:$port" --control-socket "$work/control.sock" \
  2>"$work/recursor.err" &
recursor_pid=$!
pids+=($recursor_pid)
for _ in $(seq 100); do [ -S "$work/control.sock" ] && break; sleep 0.05; done
dig +tries=1 +time=5 @127.0.0.1 -p "$port" www.example.test A >/dev/null

rss() { awk '/^VmRSS/ {print $2}' "/proc/$recursor_pid/status"; }
echo "names asked   resident KiB"
echo "0             $(rss)"
dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -n 1 -c 8 -q 200 -t 5 >"$work/dnsperf.out" 2>&1 &
perf_pid=$!
pids+=($perf_pid)
start=$(date +%s)
while kill -0 "$perf_pid" 2>/dev/null; do
  sleep 5
  stats=$(python3 - "$work/control.sock" <<'EOF'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"STATS\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print(json.loads(data.decode().split("\n", 1)[1])["queries_total"])
EOF
)
  printf '%-13s %s   (%ss)\n' "$stats" "$(rss)" "$(( $(date +%s) - start ))"
done
wait "$perf_pid" || true
echo "after all $names names: $(rss) KiB resident"
grep -E "Queries (sent|completed|lost)|Queries per second" "$work/dnsperf.out" || cat "$work/dnsperf.out"
