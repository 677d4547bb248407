#!/usr/bin/env bash
# How long a cached name waits while recursor gives its heap back: recursor
# with a large cache filled with new names (dnsperf, every name under
# example.test NXDOMAIN from NSD's loopback test hierarchy), then bursts of
# new names, each followed by a quiet spell, while the cached name
# www.example.test is asked every 5 ms from 16 sockets (trim-stall.py).
# Prints the probe's latencies in each quiet spell (where the heap is given
# back) and during the bursts, recursor's resident memory after the fill and
# at the end, and, with --trace, how recursor gave memory back: its calls of
# malloc_trim (timed by uprobes on their entry and return) and of madvise
# (the fiber stacks' release, and the trim's own), with the threads that made
# them, and the probes of the quiet spells that waited while one ran (needs
# perf and the right to add probes).
#
#   trim-stall.sh <build-dir> [options]
#
#   --names N        names of the fill (default 2000000: enough to fill the
#                    default budget and show the stall in a few minutes)
#   --cache-mb M     the caches' budget (default 1024)
#   --bursts N       bursts (default 6)
#   --misses N       new names of a burst (default 20000)
#   --quiet S        seconds of quiet after each burst (default 8)
#   --server-cpus L  taskset list for recursor (default: every CPU of this
#                    shell but the last two; none pinned below 4 CPUs)
#   --client-cpus L  taskset list for NSD, dnsperf and the client (default:
#                    the last two CPUs)
#   --trace          time malloc_trim and madvise in recursor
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
names=2000000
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
require_built "$recursor"
require_tools nsd dig dnsperf taskset python3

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
  perf record -q -k CLOCK_MONOTONIC -o "$work/trace.data" -e probe_libc:malloc_trim \
    -e probe_libc:malloc_trim__return -e syscalls:sys_enter_madvise -e syscalls:sys_exit_madvise \
    -p "$recursor_pid" 2>"$work/perf.err" &
  perf_pid=$!
  pids+=("$perf_pid")
  # The serving threads' waits: every switch of one of recursor's threads off
  # or onto a CPU, with the kernel stack it left from (what it waited on).
  comm=$(cat "/proc/$recursor_pid/comm")
  cpu_list=()
  [ -n "$server_cpus" ] && cpu_list=(-C "$server_cpus")
  perf record -q -k CLOCK_MONOTONIC -o "$work/sched.data" -a "${cpu_list[@]}" -g -e sched:sched_switch \
    --filter "prev_comm == \"$comm\" || next_comm == \"$comm\"" 2>"$work/perf-sched.err" &
  sched_pid=$!
  pids+=("$sched_pid")
  sleep 1  # perf attaches
fi

"${client_pin[@]}" python3 scripts/trim-stall.py --server "127.0.0.1:$port" --names "b%d-%d.example.test." \
  --probe www.example.test. --bursts "$bursts" --misses "$misses" --quiet "$quiet" --samples "$work/samples"
echo "resident at the end: $(rss) MiB"

if [ -n "$trace" ]; then
  kill -INT "$perf_pid" "$sched_pid"
  wait "$perf_pid" "$sched_pid" 2>/dev/null || true
  perf probe -q -d 'probe_libc:malloc_trim*' || true
  perf script -i "$work/trace.data" -F tid,time,event 2>/dev/null >"$work/trace.txt"
  perf script -i "$work/sched.data" -F time,trace,ip,sym 2>/dev/null >"$work/sched.txt"
  # Each thread's releases: malloc_trim calls, and runs of madvise calls
  # (fiber stacks, or the trim's own) less than 2 ms apart. A probe sent in a
  # quiet spell counts as held up by a release when one ran while it waited.
  python3 - "$recursor_pid" "$work/trace.txt" "$work/samples" "$work/sched.txt" <<'EOF'
import collections, re, statistics, sys
main_tid, trace, samples, sched = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
began, trims, runs = {}, collections.defaultdict(list), collections.defaultdict(list)
calls = collections.defaultdict(list)
for line in open(trace):
    fields = line.split()
    tid, at, event = int(fields[0]), float(fields[1].rstrip(":")), fields[2].rstrip(":")
    if event in ("probe_libc:malloc_trim", "syscalls:sys_enter_madvise"):
        began[(event[:9], tid)] = at
    elif event == "probe_libc:malloc_trim__return" and ("probe_lib", tid) in began:
        trims[tid].append((began.pop(("probe_lib", tid)), at))
    elif event == "syscalls:sys_exit_madvise" and ("syscalls:", tid) in began:
        start = began.pop(("syscalls:", tid))
        calls[tid].append((start, at))
        if runs[tid] and start - runs[tid][-1][1] < 0.002:
            runs[tid][-1] = (runs[tid][-1][0], at)
        else:
            runs[tid].append((start, at))
def who(tid):
    return "the main thread" if tid == main_tid else f"thread {tid}"
spans = [(b - a) * 1000 for calls in trims.values() for a, b in calls]
if spans:
    print(f"malloc_trim: {len(spans)} calls, median {statistics.median(spans):.1f} ms, longest {max(spans):.1f} ms;"
          f" by {', '.join(f'{who(t)} {len(c)}' for t, c in sorted(trims.items()))}")
else:
    print("malloc_trim: no calls")
for tid, r in sorted(runs.items()):
    lengths = [(b - a) * 1000 for a, b in r]
    in_trim = sum(1 for at, _ in calls[tid] if any(a <= at <= b for a, b in trims[tid]))
    print(f"madvise runs of {who(tid)}: {len(r)}, longest {max(lengths):.1f} ms, {sum(lengths):.0f} ms in all;"
          f" {len(calls[tid])} calls, {len(calls[tid]) - in_trim} of them outside malloc_trim (the stacks')")
windows = [(a, b) for r in list(runs.values()) + list(trims.values()) for a, b in r]
held, other = [], []
for line in open(samples):
    at, latency, spell = line.split()
    at, latency = float(at), float(latency)
    if spell != "quiet":
        continue
    (held if any(a <= at + latency / 1000 and at <= b for a, b in windows) else other).append(latency)
def summary(values):
    if not values:
        return "no probes"
    values.sort()
    late = sum(1 for v in values if v > 10)
    return (f"{len(values)} probes, {late} over 10 ms, 99.9th percentile"
            f" {values[min(len(values) - 1, int(len(values) * 0.999))]:.2f} ms, worst {values[-1]:.2f} ms")
print(f"quiet spells, probes waiting while a release ran: {summary(held)}")
print(f"quiet spells, the other probes (what the machine's other load adds): {summary(other)}")

# Off-CPU time of the serving threads in the quiet spells: each time one left
# its CPU for 1 ms or more other than to wait for datagrams (epoll), by what it
# waited on (its state, R for a thread taken off a runnable, and the kernel
# functions it left from), apart for the waits that overlapped a release.
quiet = []
for line in open(samples):
    at, latency, spell = line.split()
    if spell == "quiet":
        quiet.append(float(at))
quiet.sort()
spells = []  # the quiet spells, as the probes sent in them show (5 ms apart)
for at in quiet:
    if spells and at - spells[-1][1] < 0.1:
        spells[-1][1] = at
    else:
        spells.append([at, at])
def in_quiet(a, b):
    return any(x <= b and a <= y + 0.05 for x, y in spells)
PASSED = ("__schedule", "schedule", "preempt_schedule", "__cond_resched", "__traceiter", "__perf", "perf_",
          "trace_", "_raw_spin", "__sched_text", "__schedule_loop", "io_schedule")
def wait_kind(state, stack):
    if state.startswith("R"):
        return "R (runnable, no CPU)"
    frames = [f for f in stack if not f.startswith(PASSED) and f != "[unknown]"]
    return f"{state} " + " < ".join(frames[:5])
switch = re.compile(r"prev_pid=(\d+) .*prev_state=(\S+) ==> .*next_pid=(\d+)")
out, waits = {}, []  # tid -> (left at, state, stack); (tid, from, to, kind)
event = None
def flush():
    if event is None:
        return
    at, prev, state, nxt, stack = event
    if prev != main_tid and prev in threads:
        out[prev] = (at, state, stack)
    if nxt in out:
        left, st, stk = out.pop(nxt)
        waits.append((nxt, left, at, wait_kind(st, stk)))
threads = set()
for line in open(trace):
    threads.add(int(line.split()[0]))
try:
    import os
    threads |= {int(t) for t in os.listdir(f"/proc/{main_tid}/task")}
except OSError:
    pass
for line in open(sched):
    found = switch.search(line)
    if found:
        flush()
        event = (float(line.split()[0].rstrip(":")), int(found[1]), found[2], int(found[3]), [])
    elif event is not None and line.strip():
        parts = line.split()
        if len(parts) >= 2:
            event[4].append(parts[1].split("+")[0])
flush()
trim_spans = [span for t in trims.values() for span in t]
stack_calls = [(a, b) for t, c in calls.items() for a, b in c if not any(x <= a <= y for x, y in trims[t])]
if stack_calls:
    lengths = sorted((b - a) * 1000 for a, b in stack_calls)
    print(f"stacks' madvise calls: {len(lengths)}, median {statistics.median(lengths):.2f} ms,"
          f" longest {lengths[-1]:.2f} ms")
kinds = collections.defaultdict(lambda: [[], [], []])  # kind -> [during a stacks' call, a trim, neither]
for tid, a, b, kind in waits:
    if b - a < 0.001 or not in_quiet(a, b) or "ep_poll" in kind or "do_epoll_wait" in kind:
        continue
    where = 0 if any(x <= b and a <= y for x, y in stack_calls) else 1 if any(
        x <= b and a <= y for x, y in trim_spans) else 2
    kinds[kind][where].append((b - a) * 1000)
print("quiet spells, serving threads off their CPU for 1 ms or more, not waiting for datagrams"
      " (count and longest ms: during a stacks' madvise / during malloc_trim / otherwise):")
for kind, spans in sorted(kinds.items(), key=lambda kv: -sum(map(sum, kv[1])))[:12]:
    print("  " + " / ".join(f"{len(v)}, {max(v, default=0):.1f}" for v in spans) + f": {kind}")
EOF
fi
