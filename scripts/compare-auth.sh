#!/usr/bin/env bash
# Side-by-side DNS-over-TCP throughput of zonedemo, NSD and Knot DNS, measured
# in one run on one machine: all three serve the same zone on the same CPUs,
# and dnsperf drives them in interleaved rounds, so that what the rest of a
# shared machine does falls on all alike. Read the ratios; the absolute
# numbers say more about the machine than about the servers.
#
#   compare-auth.sh <build-dir> [options]
#
#   --rounds N        dnsperf rounds per system (default 3)
#   --seconds S       length of one round (default 15)
#   --server-cpus L   taskset list of the two CPUs every server is pinned to (default 0,1)
#   --client-cpus L   taskset list for dnsperf (default 4-7)
#   --clients N       dnsperf clients, each its own TCP connection (default 32)
#   --outstanding N   queries dnsperf keeps outstanding in all (default 320)
#
# The build directory must hold tests/loopback_zonedemo (the zonedemo program
# that listens on a port of the kernel's choosing and writes its zone where
# VEXA_TEST_ZONE_PATH says; any build with the tests has it; use a Release
# build). zonedemo writes its demonstration zone, and NSD and Knot DNS load
# that same file. The query list mixes the zone's names and types with names
# that do not exist (NXDOMAIN) and types a name does not have (NODATA).
# Each server runs with two workers (NSD: two server processes; Knot DNS: two
# TCP workers; zonedemo: its thread per connection, on the two CPUs). Server
# CPU is the utime + stime of /proc/<pid>/stat, which counts every thread of a
# process, ended ones included, summed over the server and its child
# processes, read around each round. zonedemo closes a connection after 1000
# queries; dnsperf then reconnects, and the queries it had already sent on
# that connection count as lost. A round in which dnsperf fails is reported and
# run once more.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-lib.sh

build=${1:?build directory}
shift
rounds=3
seconds=15
server_cpus=0,1
client_cpus=4-7
clients=32
outstanding=320
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --outstanding) outstanding=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

zonedemo_bin=$build/tests/loopback_zonedemo
for tool in "$zonedemo_bin" nsd knotd dnsperf dig taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$zonedemo_bin" ] || { echo "missing: $zonedemo_bin" >&2; exit 1; }
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ "$build_type" = Release ] || echo "note: $build is a ${build_type:-unknown} build, not Release" >&2

make_workdir compare-auth

cpu_count=$(nproc --all)
systems="zonedemo nsd knot"

# Waits until the server on `port` answers www.example.com over TCP.
wait_for() {  # port what
  for _ in $(seq 100); do
    dig +short +tcp +tries=1 +time=1 @127.0.0.1 -p "$1" www.example.com A 2>/dev/null | grep -q . && return 0
    sleep 0.1
  done
  echo "$2 did not answer" >&2
  return 1
}

# ---------------------------------------------------------------------------
# The three servers

start_zonedemo() {  # dir; sets server_pid, server_port
  local dir=$1
  VEXA_TEST_ZONE_PATH=$dir/example.com.zone VEXA_TEST_ZONEDEMO_PORT=0 \
    taskset -c "$server_cpus" "$zonedemo_bin" 2>"$dir/err" &
  server_pid=$!
  pids+=($server_pid)
  # The port of the kernel's choosing, from the listening line of the log.
  server_port=""
  for _ in $(seq 100); do
    server_port=$(sed -n 's/^info: TCP DNS server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/err")
    [ -n "$server_port" ] && break
    sleep 0.1
  done
  [ -n "$server_port" ] || { echo "zonedemo did not start:" >&2; cat "$dir/err" >&2; return 1; }
}

start_nsd() {  # dir
  local dir=$1
  server_port=$(free_port)
  cat >"$dir/nsd.conf" <<EOF
server:
  ip-address: 127.0.0.1
  port: $server_port
  server-count: 2
  reuseport: yes
  tcp-count: 1000
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
  username: ""
  chroot: ""
  database: ""
  zonesdir: "$dir"
  pidfile: "$dir/nsd.pid"
  xfrdfile: "$dir/xfrd.state"
  zonelistfile: "$dir/zone.list"
  logfile: "$dir/nsd.log"
remote-control:
  control-enable: no
zone:
  name: "example.com."
  zonefile: "$work/example.com.zone"
EOF
  taskset -c "$server_cpus" nsd -d -c "$dir/nsd.conf" 2>"$dir/err" &
  server_pid=$!
  pids+=($server_pid)
}

start_knot() {  # dir
  local dir=$1
  server_port=$(free_port)
  cat >"$dir/knot.conf" <<EOF
server:
    rundir: "$dir"
    listen: 127.0.0.1@$server_port
    tcp-workers: 2
    udp-workers: 1
    background-workers: 1
    tcp-max-clients: 1000
control:
    listen: "$dir/knot.sock"
database:
    storage: "$dir"
template:
  - id: default
    storage: "$dir"
    file: "$work/example.com.zone"
    journal-content: none
    zonefile-sync: -1
zone:
  - domain: example.com
log:
  - target: stderr
    any: error
EOF
  taskset -c "$server_cpus" knotd -c "$dir/knot.conf" 2>"$dir/err" &
  server_pid=$!
  pids+=($server_pid)
}

start_server() {  # system; sets server_pid and server_port
  local system=$1 dir=$work/$1
  mkdir -p "$dir"
  "start_$system" "$dir"
  wait_for "$server_port" "$system"
}

# The process and its descendants (NSD forks its server processes).
process_tree() {  # pid
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do process_tree "$child"; done
}

# utime + stime of a process tree, in clock ticks.
cpu_ticks() {  # pid
  local pid total=0
  for pid in $(process_tree "$1"); do
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# One dnsperf round; appends "qps cpu_seconds latency_ms lost completed" to `out`.
measure() {  # port pid out
  local port=$1 pid=$2 out=$3 before after report
  before=$(cpu_ticks "$pid")
  local status=0
  report=$(taskset -c "$client_cpus" dnsperf -m tcp -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$seconds" \
    -c "$clients" -q "$outstanding" -T 4 -t 2 2>&1) || status=$?
  after=$(cpu_ticks "$pid")
  echo "$report" >>"$out.log"
  if [ "$status" -ne 0 ]; then
    echo "dnsperf failed (status $status); server $(kill -0 "$pid" 2>/dev/null && echo running || echo gone):" >&2
    echo "$report" | grep -v '^\[Timeout\]' | tail -5 >&2
    return 1
  fi
  echo "$report" | dnsperf_fields $((after - before)) >>"$out"
}

declare -A qps_of per_cpu_of latency_of
summarise() {
  echo
  echo "== DNS over TCP: $rounds rounds of ${seconds}s per system, servers on CPUs $server_cpus, dnsperf on $client_cpus" \
    "($clients connections, $outstanding outstanding), $cpu_count CPUs on the machine, load before: $load_before"
  printf "%-9s %10s %12s %12s %8s %10s   %s\n" system "QPS" "QPS/CPU-s" "latency ms" "lost" "CPU cores" "rounds (QPS)"
  local system
  for system in $systems; do
    local file=$work/result-$system
    local qps per_cpu latency lost cores
    qps=$(column_median "$file" 1)
    per_cpu=$(awk '{ print ($2 > 0 ? $5 / $2 : 0) }' "$file" | median)
    latency=$(column_median "$file" 3)
    lost=$(awk '{ s += $4 } END { print s }' "$file")
    cores=$(awk '{ print $2 / '"$seconds"' }' "$file" | median)
    printf "%-9s %10.0f %12.0f %12.3f %8d %10.2f   %s\n" "$system" "$qps" "$per_cpu" "$latency" "$lost" "$cores" \
      "$(awk '{ printf "%s ", $1 }' "$file")"
    qps_of[$system]=$qps per_cpu_of[$system]=$per_cpu latency_of[$system]=$latency
  done
  for system in zonedemo nsd; do
    awk -v name="$system" -v a="${qps_of[$system]}" -v b="${qps_of[knot]}" -v c="${per_cpu_of[$system]}" \
      -v d="${per_cpu_of[knot]}" -v e="${latency_of[$system]}" -v f="${latency_of[knot]}" 'BEGIN {
        printf "%s / knot: QPS %.2f, QPS per CPU-second %.2f, latency %.2f\n", name,
          (b > 0 ? a / b : 0), (d > 0 ? c / d : 0), (f > 0 ? e / f : 0) }'
  done
}

# ---------------------------------------------------------------------------

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A port pid
# zonedemo first: it writes the zone file the other two load.
for system in $systems; do
  start_server "$system"
  port[$system]=$server_port
  pid[$system]=$server_pid
  [ "$system" = zonedemo ] && cp "$work/zonedemo/example.com.zone" "$work/example.com.zone"
  : >"$work/result-$system"
done

# The queries: every name and type of the zone, names that do not exist and
# types that a name does not have, shuffled.
python3 - "$work/queries" <<'EOF'
import random, sys
random.seed(1)
present = ["example.com SOA", "example.com NS", "example.com A", "example.com MX",
           "www.example.com A", "mail.example.com A"]
nodata = ["www.example.com AAAA", "example.com TXT", "mail.example.com MX"]
lines = []
for i in range(20000):
    r = random.random()
    if r < 0.7:
        lines.append(random.choice(present))
    elif r < 0.85:
        lines.append(random.choice(nodata))
    else:
        lines.append(f"nx{i}.example.com A")
with open(sys.argv[1], "w") as out:
    out.write("\n".join(lines) + "\n")
EOF

# The three must give the same answers for the list to measure the same work.
for system in $systems; do
  dig +tcp +noall +answer +norec @127.0.0.1 -p "${port[$system]}" example.com MX >"$work/check-$system"
done
for system in nsd knot; do
  cmp -s "$work/check-zonedemo" "$work/check-$system" || echo "note: $system answers example.com MX differently" >&2
done

echo "zonedemo: $zonedemo_bin ($(git rev-parse --short HEAD 2>/dev/null || echo '?'), ${build_type:-unknown}); NSD $(nsd -v 2>&1 | sed -n 's/^NSD version //p' | head -1); Knot DNS $(knotd -V 2>&1 | awk '{ print $NF; exit }'); $cpu_count CPUs"
for round in $(seq "$rounds"); do
  # Rotate who goes first, so that none always follows the same one.
  order=$(echo $systems $systems | cut -d' ' -f$(((round - 1) % 3 + 1))-$(((round - 1) % 3 + 3)))
  for system in $order; do
    # dnsperf itself sometimes fails over TCP when a server closes a
    # connection ("failed to receive packet: Bad file descriptor"): the round
    # is run once more.
    measure "${port[$system]}" "${pid[$system]}" "$work/result-$system" ||
      { echo "round $round $system: once more" >&2 && measure "${port[$system]}" "${pid[$system]}" "$work/result-$system"; } ||
      continue
    echo "round $round $system: $(tail -1 "$work/result-$system")" >&2
  done
done
summarise
