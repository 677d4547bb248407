#!/usr/bin/env bash
# Side-by-side throughput of recursor and its peers (Unbound, PowerDNS
# Recursor, Knot Resolver), measured in one run on one machine: all resolve the
# same names from the same NSD, on the same CPUs, and dnsperf drives them in
# interleaved rounds, so that what the rest of a shared machine does falls on
# all alike. Read the ratios; the absolute
# numbers say more about the machine than about the servers.
#
#   compare-unbound.sh <build-dir> [options]
#
#   --peers "..."     the peers run beside recursor, any of unbound pdns kresd
#                     (default: all three)
#   --rounds N        dnsperf rounds per system and mode (default 3)
#   --seconds S       length of one round (default 15)
#   --names N         names in the zone, all warmed before the hit rounds (default 10000)
#   --modes "..."     any of hits-2cpu hits-8thr miss-2cpu miss-8thr (default: all four)
#   --server-cpus L   taskset list of the two server CPUs of the -2cpu modes (default 2,3)
#   --client-cpus L   taskset list for dnsperf and NSD in the -2cpu modes (default 4-7)
#   --clients N       dnsperf clients, each its own socket (default 64)
#   --outstanding N   queries dnsperf keeps outstanding (default 200); at
#                     Internet round trips use 2000 or more, so that no system
#                     is capped by the client
#   --delay MS        put a UDP forwarder that adds MS milliseconds each way
#                     (delay_proxy.py, pinned with dnsperf) between every
#                     system and NSD: a round trip to the name servers like
#                     the Internet's instead of loopback's (default 0: none)
#   --delay-proxy P   the forwarder (default ../shared/tools/delay_proxy.py)
#   --nofile N        run every system under prlimit --nofile=N:N (default:
#                     the limit of this shell)
#   --rate Q          dnsperf sends at most Q queries a second (default: as
#                     fast as --outstanding allows); below every system's
#                     capacity the latencies compare the resolutions, not the
#                     queues in front of a saturated server
#
# The build directory must hold tests/loopback_recursor (the recursor program
# that takes its root hints and name-server port from the environment; any
# build with the tests has it). NSD serves a root zone and the zone "bench."
# (generated here: h0 ... h<N-1>.bench and a wildcard under miss.bench) on a
# loopback port; recursor takes NSD as its only root server, and each peer is a
# plain cache without validation that asks NSD for "bench.": Unbound (iterator
# only) with a stub zone, PowerDNS Recursor with a forward zone (asked without
# recursion desired, as a stub zone), Knot Resolver with a STUB policy for the
# zone (one kresd process per thread, sharing the port and the cache). Modes:
#   hits-2cpu  cache hits, every server pinned to --server-cpus, 2 threads each
#   hits-8thr  cache hits, nothing pinned, 8 threads each
#   miss-2cpu  a new name every query (the wildcard), pinned as hits-2cpu
#   miss-8thr  a new name every query, unpinned, 8 threads
# recursor's thread count follows its CPU affinity mask; the peers' threads
# (Unbound's num-threads, PowerDNS Recursor's threads, Knot Resolver's
# processes) are set to match. dnsperf runs over UDP with --outstanding queries
# outstanding. Server CPU is read from /proc/<pid>/stat around each round, and
# the server's resident memory and threads are sampled during it (the summary
# gives the largest; for Knot Resolver, the sums over its processes).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench-lib.sh

build=${1:?build directory}
shift
peers="unbound pdns kresd"
rounds=3
seconds=15
names=10000
modes="hits-2cpu hits-8thr miss-2cpu miss-8thr"
server_cpus=2,3
client_cpus=4-7
clients=64
outstanding=200
rate=
delay_ms=0
delay_proxy=../shared/tools/delay_proxy.py
nofile=
while [ $# -gt 0 ]; do
  case $1 in
    --peers) peers=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --names) names=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --outstanding) outstanding=$2; shift 2 ;;
    --delay) delay_ms=$2; shift 2 ;;
    --delay-proxy) delay_proxy=$2; shift 2 ;;
    --nofile) nofile=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

recursor_bin=$build/tests/loopback_recursor
systems="$peers recursor"
peer_tools=()
for peer in $peers; do
  case $peer in
    unbound) peer_tools+=(unbound) ;;
    pdns) peer_tools+=(pdns_recursor) ;;
    kresd) peer_tools+=(kresd) ;;
    *) echo "unknown peer: $peer" >&2; exit 2 ;;
  esac
done
for tool in "$recursor_bin" nsd "${peer_tools[@]}" dnsperf dig taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$recursor_bin" ] || { echo "missing: $recursor_bin" >&2; exit 1; }
if [ "$delay_ms" != 0 ]; then
  [ -f "$delay_proxy" ] || { echo "missing: $delay_proxy" >&2; exit 1; }
fi

make_workdir compare

cpu_count=$(nproc --all)

# Waits until `name` resolves through the server on `port`.
wait_for() {  # port name what
  for _ in $(seq 100); do
    dig +short +tries=1 +time=1 @127.0.0.1 -p "$1" "$2" A 2>/dev/null | grep -q . && return 0
    sleep 0.1
  done
  echo "$3 did not answer" >&2
  return 1
}

# ---------------------------------------------------------------------------
# NSD with the generated zones

nsd_port=$(free_port)
mkdir -p "$work/nsd"
cat >"$work/nsd/root.zone" <<EOF
\$TTL 86400
.         IN SOA ns.bench. hostmaster.bench. 1 3600 600 86400 300
.         IN NS  ns.bench.
bench.    IN NS  ns.bench.
ns.bench. IN A   127.0.0.1
EOF
{
  echo "\$TTL 86400"
  echo "bench.        IN SOA ns.bench. hostmaster.bench. 1 3600 600 86400 86400"
  echo "bench.        IN NS  ns.bench."
  echo "ns.bench.     IN A   127.0.0.1"
  echo "*.miss.bench. IN A   198.51.100.1"
  awk -v n="$names" 'BEGIN { for (i = 0; i < n; i++) printf "h%d.bench. IN A 192.0.%d.%d\n", i, 2 + int(i / 250) % 250, 1 + i % 250 }'
} >"$work/nsd/bench.zone"
cat >"$work/nsd/nsd.conf" <<EOF
server:
  ip-address: 127.0.0.1
  port: $nsd_port
  server-count: 2
  reuseport: yes
  # Response rate limiting would cap the wildcard's answers to loopback.
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
  username: ""
  chroot: ""
  database: ""
  zonesdir: "$work/nsd"
  pidfile: "$work/nsd/nsd.pid"
  xfrdfile: "$work/nsd/xfrd.state"
  zonelistfile: "$work/nsd/zone.list"
  logfile: "$work/nsd/nsd.log"
remote-control:
  control-enable: no
zone:
  name: "."
  zonefile: "root.zone"
zone:
  name: "bench."
  zonefile: "bench.zone"
EOF
taskset -c "$client_cpus" nsd -d -c "$work/nsd/nsd.conf" &
pids+=($!)
wait_for "$nsd_port" h0.bench NSD

# Where the systems find the name servers: NSD itself, or the forwarder that
# delays every datagram to and from it.
upstream_port=$nsd_port
if [ "$delay_ms" != 0 ]; then
  upstream_port=$(free_port)
  taskset -c "$client_cpus" python3 "$delay_proxy" "$delay_ms" "127.0.0.1:$upstream_port=127.0.0.1:$nsd_port" &
  pids+=($!)
  wait_for "$upstream_port" h0.bench "the delay forwarder"
fi

awk -v n="$names" 'BEGIN { for (i = 0; i < n; i++) printf "h%d.bench A\n", i }' >"$work/hits"

# ---------------------------------------------------------------------------
# The servers

# Starts one system for a mode; sets server_pid (the PIDs of its processes,
# space-separated) and server_port.
start_server() {  # system threads pin(cpu list or "")
  local system=$1 threads=$2 pin=$3 runner=()
  [ -n "$nofile" ] && runner=(prlimit --nofile="$nofile:$nofile")
  [ -n "$pin" ] && runner+=(taskset -c "$pin")
  server_port=$(free_port)
  local dir=$work/$system
  mkdir -p "$dir"
  case $system in
    unbound)
      cat >"$dir/unbound.conf" <<EOF
server:
  verbosity: 0
  interface: 127.0.0.1
  port: $server_port
  do-ip6: no
  num-threads: $threads
  so-reuseport: yes
  so-rcvbuf: 1m
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: "$dir/unbound.pid"
  use-syslog: no
  logfile: "$dir/unbound.log"
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "iterator"
  qname-minimisation: no
  prefetch: no
  msg-cache-size: 256m
  rrset-cache-size: 512m
  num-queries-per-thread: 4096
  outgoing-range: 8192
stub-zone:
  name: "bench."
  stub-addr: 127.0.0.1@$upstream_port
remote-control:
  control-enable: no
EOF
      "${runner[@]}" unbound -d -c "$dir/unbound.conf" 2>"$dir/err" &
      ;;
    pdns)
      cat >"$dir/recursor.conf" <<EOF
local-address=127.0.0.1
local-port=$server_port
threads=$threads
pdns-distributes-queries=no
reuseport=yes
daemon=no
write-pid=no
disable-syslog=yes
loglevel=3
socket-dir=$dir
allow-from=127.0.0.0/8
dont-query=
dnssec=off
qname-minimization=no
forward-zones=bench.=127.0.0.1:$upstream_port
max-mthreads=4096
max-cache-entries=4000000
max-packetcache-entries=4000000
EOF
      "${runner[@]}" pdns_recursor --config-dir="$dir" 2>"$dir/err" &
      ;;
    kresd)
      cat >"$dir/config" <<EOF
net.listen('127.0.0.1', $server_port, { kind = 'dns' })
trust_anchors.remove('.')
cache.open(512 * MB, 'lmdb://$dir/cache')
policy.add(policy.suffix(policy.STUB('127.0.0.1@$upstream_port'), { todname('bench.') }))
EOF
      local instance kresd_pids=""
      for instance in $(seq "$threads"); do
        mkdir -p "$dir/run$instance"
        "${runner[@]}" kresd -n -q -c "$dir/config" "$dir/run$instance" 2>"$dir/err$instance" </dev/null &
        kresd_pids+="$! "
        pids+=($!)
      done
      ;;
    recursor)
      VEXA_TEST_ROOT_HINTS=127.0.0.1 VEXA_TEST_NAMESERVER_PORT=$upstream_port \
        "${runner[@]}" "$recursor_bin" --listen "127.0.0.1:$server_port" --disable-dnssec 2>"$dir/err" &
      ;;
  esac
  if [ "$system" = kresd ]; then
    server_pid=${kresd_pids% }
  else
    server_pid=$!
    pids+=($server_pid)
  fi
  wait_for "$server_port" h0.bench "$system"
}

stop_server() {  # pids
  local pid
  for pid in $1; do kill "$pid" 2>/dev/null || true; done
  for pid in $1; do wait "$pid" 2>/dev/null || true; done
}

# utime + stime of processes, in clock ticks, summed.
cpu_ticks() {  # pids
  local pid files=()
  for pid in $1; do files+=("/proc/$pid/stat"); done
  awk '{ s += $14 + $15 } END { print s }' "${files[@]}"
}

# The largest resident memory (MiB) and thread count of processes (summed)
# while the file `until` is absent, sampled every 0.1 s; printed as "rss_mib
# threads".
sample_peak() {  # pids until
  local rss=0 threads=0 r t pid statuses=()
  for pid in $1; do statuses+=("/proc/$pid/status"); done
  while [ ! -e "$2" ]; do
    r=$(awk '/^VmRSS:/ { s += int($2 / 1024) } END { print s + 0 }' "${statuses[@]}" 2>/dev/null || echo 0)
    t=$(awk '/^Threads:/ { s += $2 } END { print s + 0 }' "${statuses[@]}" 2>/dev/null || echo 0)
    [ "${r:-0}" -gt "$rss" ] && rss=$r
    [ "${t:-0}" -gt "$threads" ] && threads=$t
    sleep 0.1
  done
  echo "$rss $threads"
}

# One dnsperf run; appends "qps cpu_seconds latency_ms lost completed rss_mib
# threads noerror_per_second" to `out`.
# passes: how often to go through the file at most ("" for as often as the
# round lasts).
measure() {  # port pid queries-file passes runner-cpus out
  local port=$1 pid=$2 file=$3 passes=$4 pin=$5 out=$6 runner=() limit=()
  [ -n "$pin" ] && runner=(taskset -c "$pin")
  [ -n "$passes" ] && limit=(-n "$passes")
  [ -n "$rate" ] && limit+=(-Q "$rate")
  local before after report
  local done_flag=$work/sampled-$RANDOM
  sample_peak "$pid" "$done_flag" >"$done_flag.peak" &
  local sampler=$!
  before=$(cpu_ticks "$pid")
  report=$("${runner[@]}" dnsperf -s 127.0.0.1 -p "$port" -d "$file" "${limit[@]}" -l "$seconds" \
    -q "$outstanding" -c "$clients" -T 4 -t 2 2>&1)
  after=$(cpu_ticks "$pid")
  touch "$done_flag"
  wait "$sampler"
  echo "$report" >>"$out.log"
  local noerror
  noerror=$(echo "$report" | sed -n 's/.*NOERROR \([0-9]*\).*/\1/p' | head -1)
  echo "$(echo "$report" | dnsperf_fields $((after - before))) $(cat "$done_flag.peak") $(( ${noerror:-0} / seconds ))" >>"$out"
}

# A fresh file of names that nobody has asked yet (the wildcard answers them).
miss_queries() {  # tag file
  awk -v tag="$1" -v n=$((150000 * seconds)) \
    'BEGIN { for (i = 0; i < n; i++) printf "%s-%d.miss.bench A\n", tag, i }' >"$2"
}

summarise() {  # mode
  local mode=$1
  echo
  echo "== $mode: $rounds rounds of ${seconds}s per system, $cpu_count CPUs on the machine, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf "%-9s %10s %10s %12s %12s %8s %10s %8s %8s   %s\n" system "QPS" "NOERROR/s" "QPS/CPU-s" "latency ms" "lost" \
    "CPU cores" "RSS MiB" "threads" "rounds (QPS)"
  local system
  local best_qps=0 best_per_cpu=0 best_qps_peer="" best_per_cpu_peer=""
  for system in $systems; do
    local file=$work/$mode-$system
    local qps noerror per_cpu latency lost cores rss threads
    qps=$(column_median "$file" 1)
    noerror=$(column_median "$file" 8)
    per_cpu=$(awk '{ print ($2 > 0 ? $1 * '"$seconds"' / $2 : 0) }' "$file" | median)
    latency=$(column_median "$file" 3)
    lost=$(awk '{ s += $4 } END { print s }' "$file")
    cores=$(awk '{ print $2 / '"$seconds"' }' "$file" | median)
    rss=$(awk '$6 > m { m = $6 } END { print m + 0 }' "$file")
    threads=$(awk '$7 > m { m = $7 } END { print m + 0 }' "$file")
    printf "%-9s %10.0f %10.0f %12.0f %12.3f %8d %10.2f %8d %8d   %s\n" "$system" "$qps" "$noerror" "$per_cpu" \
      "$latency" "$lost" "$cores" "$rss" "$threads" "$(awk '{ printf "%s ", $1 }' "$file")"
    eval "${system}_qps=$qps ${system}_noerror=$noerror ${system}_per_cpu=$per_cpu ${system}_latency=$latency"
    if [ "$system" != recursor ]; then
      if awk -v a="$qps" -v b="$best_qps" 'BEGIN { exit !(a > b) }'; then
        best_qps=$qps best_qps_peer=$system
      fi
      if awk -v a="$per_cpu" -v b="$best_per_cpu" 'BEGIN { exit !(a > b) }'; then
        best_per_cpu=$per_cpu best_per_cpu_peer=$system
      fi
    fi
  done
  local peer
  for peer in $peers; do
    eval "local peer_qps=\$${peer}_qps peer_noerror=\$${peer}_noerror peer_per_cpu=\$${peer}_per_cpu peer_latency=\$${peer}_latency"
    awk -v p="$peer" -v a="$recursor_qps" -v b="$peer_qps" -v c="$recursor_per_cpu" -v d="$peer_per_cpu" \
      -v e="$recursor_latency" -v f="$peer_latency" -v g="$recursor_noerror" -v h="$peer_noerror" 'BEGIN {
        printf "recursor / %s: QPS %.2f, NOERROR/s %.2f, QPS per CPU-second %.2f, latency %.2f\n",
          p, (b > 0 ? a / b : 0), (h > 0 ? g / h : 0), (d > 0 ? c / d : 0), (f > 0 ? e / f : 0) }'
  done
  awk -v a="$recursor_qps" -v b="$best_qps" -v p="$best_qps_peer" -v c="$recursor_per_cpu" -v d="$best_per_cpu" \
    -v q="$best_per_cpu_peer" 'BEGIN {
      printf "recursor / best peer: QPS %.2f (%s), QPS per CPU-second %.2f (%s)\n",
        (b > 0 ? a / b : 0), p, (d > 0 ? c / d : 0), q }'
}

run_mode() {  # mode
  local mode=$1 threads pin client_pin
  case $mode in
    *-2cpu) threads=2; pin=$server_cpus; client_pin=$client_cpus ;;
    *-8thr) threads=8; pin=""; client_pin="" ;;
    *) echo "unknown mode: $mode" >&2; return 1 ;;
  esac
  # recursor's workers follow its affinity mask: unpinned it takes every CPU.
  [ -z "$pin" ] && [ "$cpu_count" -ne 8 ] && echo "note: recursor uses $cpu_count threads unpinned" >&2
  local system
  declare -A port pid
  for system in $systems; do
    start_server "$system" "$threads" "$pin"
    port[$system]=$server_port
    pid[$system]=$server_pid
    # Warm: every name once (hits), or the delegation (misses).
    if [[ $mode == hits-* ]]; then
      measure "$server_port" "$server_pid" "$work/hits" 1 "$client_pin" "$work/warm-$mode-$system"
    else
      dig +short @127.0.0.1 -p "$server_port" warm.miss.bench A >/dev/null
    fi
  done
  for system in $systems; do : >"$work/$mode-$system"; done
  local round order
  for round in $(seq "$rounds"); do
    # Rotate who goes first, so that none always follows the same one.
    order=$(echo $systems | awk -v r="$round" '{ for (i = 0; i < NF; i++) printf "%s ", $((i + r - 1) % NF + 1) }')
    for system in $order; do
      # Hits go through the names as often as the round lasts; misses
      # through a fresh list once.
      local file=$work/hits passes=""
      if [[ $mode == miss-* ]]; then
        file=$work/miss-queries
        passes=1
        miss_queries "$mode-$round-$system" "$file"
      fi
      measure "${port[$system]}" "${pid[$system]}" "$file" "$passes" "$client_pin" "$work/$mode-$system"
      echo "$mode round $round $system: $(tail -1 "$work/$mode-$system")" >&2
    done
  done
  for system in $systems; do stop_server "${pid[$system]}"; done
  summarise "$mode"
}

peer_versions=""
for peer in $peers; do
  case $peer in
    unbound) peer_versions+="$(unbound -V 2>/dev/null | head -1); " ;;
    pdns) peer_versions+="$(pdns_recursor --version 2>&1 | grep -o 'PowerDNS Recursor [0-9.]*' | head -1); " ;;
    kresd) peer_versions+="$(kresd --version 2>&1 | head -1); " ;;
  esac
done
echo "recursor: $recursor_bin ($(git rev-parse --short HEAD 2>/dev/null || echo '?')); ${peer_versions}NSD on port $nsd_port; $cpu_count CPUs; ${delay_ms} ms added each way; $outstanding outstanding${rate:+, at most $rate a second}${nofile:+, open-file limit $nofile}"
for mode in $modes; do run_mode "$mode"; done
