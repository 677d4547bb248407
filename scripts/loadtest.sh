#!/usr/bin/env bash
# Load test of recursor with dnsperf: NSD serves the loopback test hierarchy of
# tests/data/daemon (root on 127.53.0.1 and 127.53.0.2, name-server port
# 10053), recursor runs on 127.0.0.1, the cache is warmed, then dnsperf asks
# the hierarchy's names for a while.
#
#   loadtest.sh <build-dir> [seconds] [queries-per-second] [cpus]
#
# The build must have the tests (the default): recursor runs as
# tests/loopback_recursor, the program built to take the hierarchy's root hints
# and port. No rate: as fast as dnsperf can. cpus: a taskset list for recursor
# (its worker count follows it). Prints dnsperf's
# report and recursor's own statistics; recursor is stopped with SHUTDOWN and
# its exit status and standard error are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-30}
rate=${3:-}
cpus=${4:-}
port=25999

. scripts/bench-lib.sh
make_workdir load

# shellcheck source=scripts/nsd_hierarchy.sh
source scripts/nsd_hierarchy.sh
start_test_hierarchy "$work" 10053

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
