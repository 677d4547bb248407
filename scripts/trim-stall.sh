#!/usr/bin/env bash
# How long a cached name waits while recursor gives its heap back: recursor
# with a large cache filled with new names (dnsperf, every name under
# example.test NXDOMAIN from NSD's loopback test hierarchy), then bursts of
# new names, each followed by a quiet spell, while the cached name
# www.example.test is asked every 5 ms from 16 sockets (trim-stall.py).
# Prints the probe's latencies in each quiet spell (where the heap is given
# back) and during the bursts, recursor's resident memory after the fill and
# at the end, and, with --trace, every call of malloc_trim in recursor (its
# thread and duration, timed by uprobes on its entry and return; needs perf
# and the right to add probes).
#
#   trim-stall.sh <build-dir> [options]
#
#   --names N        names of the fill (default 8000000)
#   --cache-mb M     the caches' budget (default 1024)
#   --bursts N       bursts (default 6)
#   --misses N       new names of a burst (default 20000)
#   --quiet S        seconds of quiet after each burst (default 8)
#   --server-cpus L  taskset list for recursor (default: every CPU of this
#                    shell but the last two; none pinned below 4 CPUs)
#   --client-cpus L  taskset list for NSD, dnsperf and the client (default:
#                    the last two CPUs)
#   --trace          time malloc_trim with uprobes
#
# The build directory must hold tests/loopback_recursor (any build with the
# tests).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh
# shellcheck source=scripts/nsd_hierarchy.sh
. scripts/nsd_hierarchy.sh
build=$(cd "${1:?build directory}" && pwd)
shift
names=8000000
cache_mb=1024
bursts=6
misses=20000
quiet=8
trace=
split_cpus
while [ $# -gt 0 ]; do
  case $1 in
    --names) names=$2; shift 2 ;;
    --cache-mb) cache_mb=$2; shift 2 ;;
    --bursts) bursts=$2; shift 2 ;;
    --misses) misses=$2; shift 2 ;;
    --quiet) quiet=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --trace) trace=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
recursor=$build/tests/loopback_recursor
[ -x "$recursor" ] || { echo "no $recursor: build the tests first" >&2; exit 1; }
for tool in nsd dig dnsperf taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

make_workdir trim-stall
server_pin=()
client_pin=()
[ -n "$server_cpus" ] && server_pin=(taskset -c "$server_cpus")
[ -n "$client_cpus" ] && client_pin=(taskset -c "$client_cpus")

ns_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.53.0.1", 0)); print(s.getsockname()[1])')
port=$(free_port)
# NSD inherits this shell's CPUs.
if [ -n "$client_cpus" ]; then taskset -cp "$client_cpus" $$ >/dev/null; fi
start_test_hierarchy "$work" "$ns_port"

random_names "$names" >"$work/queries"

VEXA_TEST_ROOT_HINTS=127.53.0.1,127.53.0.2 VEXA_TEST_NAMESERVER_PORT=$ns_port VEXA_TEST_CACHE_MAX_MB=$cache_mb \
  "${server_pin[@]}" "$recursor" --listen "127.0.0.1:$port" 2>"$work/recursor.err" &
recursor_pid=$!
pids+=("$recursor_pid")
for _ in $(seq 50); do
  dig +short +tries=1 +time=1 @127.0.0.1 -p "$port" www.example.test A 2>/dev/null | grep -q . && break
  sleep 0.1
done
rss() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$recursor_pid/status"; }
echo "recursor: $recursor ($(git rev-parse --short HEAD 2>/dev/null || echo '?')); ${#cpus[@]} CPUs; recursor on" \
  "${server_cpus:-every CPU}, the rest on ${client_cpus:-every CPU}; cache $cache_mb MiB;" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

started=$(date +%s)
"${client_pin[@]}" dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -n 1 -c 8 -q 500 -t 5 >"$work/dnsperf.out" 2>&1 || true
echo "fill: $names names in $(($(date +%s) - started)) s; $(grep -E 'Queries completed' "$work/dnsperf.out" | xargs);" \
  "resident $(rss) MiB"

if [ -n "$trace" ]; then
  libc=$(awk '/libc\.so/ { print $6; exit }' "/proc/$recursor_pid/maps")
  perf probe -q -d 'probe_libc:malloc_trim*' 2>/dev/null || true
  perf probe -q -x "$libc" malloc_trim
  perf probe -q -x "$libc" 'malloc_trim%return'
  perf record -q -o "$work/trim.data" -e probe_libc:malloc_trim -e probe_libc:malloc_trim__return \
    -p "$recursor_pid" 2>"$work/perf.err" &
  perf_pid=$!
  pids+=("$perf_pid")
  sleep 1  # perf attaches
fi

"${client_pin[@]}" python3 scripts/trim-stall.py --server "127.0.0.1:$port" --names "b%d-%d.example.test." \
  --probe www.example.test. --bursts "$bursts" --misses "$misses" --quiet "$quiet"
echo "resident at the end: $(rss) MiB"

if [ -n "$trace" ]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  perf probe -q -d 'probe_libc:malloc_trim*' || true
  perf script -i "$work/trim.data" -F tid,time,event 2>/dev/null | python3 -c '
import collections, statistics, sys
began, spans, per_thread = {}, [], collections.Counter()
for line in sys.stdin:
    fields = line.split()
    tid, at, event = int(fields[0]), float(fields[1].rstrip(":")), fields[2]
    if event.endswith("__return:"):
        if tid in began:
            spans.append((at - began.pop(tid)) * 1000)
            per_thread[tid] += 1
    else:
        began[tid] = at
if spans:
    print(f"malloc_trim: {len(spans)} calls on {len(per_thread)} threads ({sorted(per_thread.values())} each);"
          f" median {statistics.median(spans):.1f} ms, longest {max(spans):.1f} ms")
else:
    print("malloc_trim: no calls")'
fi
