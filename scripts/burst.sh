#!/usr/bin/env bash
# Bursts of cache misses into zones whose name servers never answer, tried on
# recursor as an operator would, each under the machine's open-file limit and
# under lower ones:
#   one-silent   --misses-one misses at once under "one-silent.", whose one
#                name server is silent, while the cached name "www.healthy."
#                is asked every 5 ms;
#   all-silent   --misses-many misses at once under "all-silent.", whose 13
#                name servers are silent, while a new name of the healthy zone
#                is asked every 100 ms.
# Four more, asked for by name with --bursts:
#   slow-name    the one-silent burst while names of "slow.", whose name
#                server answers after 1.5 s (slow but healthy), are asked: a
#                new one every second, and "h3.slow." with dig 0.5 s into the
#                burst, again at once after each reply, five times;
#   mixed        the one-silent burst while "lagging.", whose name server
#                answers after 1.4 s, gets 200 new names a second (from 3 s
#                before the burst on), and a new name of the healthy zone is
#                asked every 100 ms: the healthy names must not wait behind
#                the dead zone's room (goal: each answered within 2 s);
#   mixed-flood  the mixed burst with "lagging." asked for 3,000 new names a
#                second (a random-subdomain flood against a slow zone, more
#                than the whole room holds): its names must not keep the
#                healthy ones from resolving (goal as for mixed);
#   deep-chain   1,000 then 4,000 new names under "d0.", delegated without
#                glue to a name in d1., delegated without glue to a name in
#                d2., ... 20 times, to a silent server: every resolution
#                walks the deepest chain the limits allow. Prints recursor's
#                resident memory before, after each burst and 10 s after.
# And loads of --stream-seconds each, without the burst (their servers start
# only when one of them is asked for); each prints, per name stream, the
# names answered, their reply codes and the share of NOERROR, and how soon
# the replies other than NOERROR came:
#   cdn-cname    --cdn-rate new names a second "w<n>.site.", each a CNAME to
#                "w<n>.cdn.", whose name server answers after 50 ms (a CDN
#                behind the delay forwarder): every resolution ends waiting
#                on one zone that answers (run under --limits 370, the room
#                of 38 resolutions, this is some 12% more than it resolves);
#   cdn-direct   the same load asked directly in the CDN's zone, "w<n>.cdn.";
#   spread-flood --spread-rate new names a second, each in a zone of its own
#                under "spread." whose name servers are silent, while 34 new
#                names a second of the CDN's zone are asked;
#   tld-flood    --tld-rate new names a second directly under "com.", whose
#                name server answers after 1.4 s (a flood that crowds a TLD),
#                and from 2 s on, ten times a second, a new name of
#                "healthy.com." (delegation cached, its server answering
#                after 20 ms) beside one of "example.net." (the same, under
#                a TLD nobody floods), asked at the same moment: prints how
#                much later each .com name was answered than its .net twin.
# Meanwhile the HTTP endpoint (/health) and the control socket (PING) are
# asked four times a second. Prints one line per figure: replies per datagram,
# the slowest reply after its query was sent, the probe's latencies and reply
# codes, the endpoints' answers, UDP receive buffer errors (the machine's, and
# the drops at recursor's listening sockets and at the client's), and the log
# lines recursor wrote during the burst.
#
#   burst.sh <build-dir> [options]
#
#   --server-cpus L   taskset list for recursor (default: every CPU of this
#                     shell but the last two; none pinned below 4 CPUs)
#   --client-cpus L   taskset list for the client, NSD and the silent servers
#                     (default: the last two CPUs)
#   --misses-one N    misses of the one-silent burst (default 20000)
#   --misses-many N   misses of the all-silent burst (default 2000)
#   --limits "..."    open-file limits each burst runs under: "machine" (as
#                     recursor is started from this shell, which raises its
#                     soft limit to the hard one) and numbers N, run under
#                     prlimit --nofile=N:N (default "machine 1024")
#   --bursts "..."    which bursts (default "one-silent all-silent")
#   --sockets N       client sockets a burst is spread over (default 200)
#   --address-space K recursor's address space in KiB, as `ulimit -v K`
#                     (prlimit --as; default: unlimited), so that mapping a
#                     fiber's stack can fail during a burst
#   --stream-seconds S  length of the cdn-cname, cdn-direct, spread-flood and
#                     tld-flood loads (default 10)
#   --cdn-rate R      new names a second of cdn-cname and cdn-direct
#                     (default 850)
#   --spread-rate R   new silent zones a second of spread-flood (default 500)
#   --tld-rate R      new names a second under com. of tld-flood (default 500)
#   --delay-proxy P   the UDP forwarder that delays the CDN's and the TLDs'
#                     servers (default ../shared/tools/delay_proxy.py; this
#                     repository does not hold it)
#
# The build directory must hold tests/loopback_recursor (any build with the
# tests), the recursor program taking its root hints and name-server port from
# its environment. NSD serves the root zone and "healthy." (both generated
# here) on loopback addresses of 127.54.0.0/16 at one port; burst.py's silent
# servers hold the dead zones' addresses at that port. Each run starts a fresh
# recursor, warms the cached name and the dead zone's delegation, and stops
# recursor afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh
# shellcheck source=scripts/nsd_hierarchy.sh
. scripts/nsd_hierarchy.sh

build=${1:?build directory}
shift
misses_one=20000
misses_many=2000
limits="machine 1024"
bursts="one-silent all-silent"
sockets=200
address_space=
stream_seconds=10
cdn_rate=850
spread_rate=500
tld_rate=500
delay_proxy=../shared/tools/delay_proxy.py
split_cpus
while [ $# -gt 0 ]; do
  case $1 in
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --misses-one) misses_one=$2; shift 2 ;;
    --misses-many) misses_many=$2; shift 2 ;;
    --limits) limits=$2; shift 2 ;;
    --bursts) bursts=$2; shift 2 ;;
    --sockets) sockets=$2; shift 2 ;;
    --address-space) address_space=$2; shift 2 ;;
    --stream-seconds) stream_seconds=$2; shift 2 ;;
    --cdn-rate) cdn_rate=$2; shift 2 ;;
    --spread-rate) spread_rate=$2; shift 2 ;;
    --tld-rate) tld_rate=$2; shift 2 ;;
    --delay-proxy) delay_proxy=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

recursor_bin=$build/tests/loopback_recursor
require_built "$recursor_bin"
require_tools nsd dig taskset prlimit python3

make_workdir burst
server_pin=()
client_pin=()
[ -n "$server_cpus" ] && server_pin=(taskset -c "$server_cpus")
[ -n "$client_cpus" ] && client_pin=(taskset -c "$client_cpus")

# ---------------------------------------------------------------------------
# Name servers: NSD for the root and the healthy zone, silent ones for the
# dead zones, all at one port.

root_address=127.54.0.1
healthy_address=127.54.1.1
one_silent_address=127.54.9.1
slow_address=127.54.8.1
lagging_address=127.54.7.1
lagging_rate=200
flood_rate=3000
chain_depth=20
all_silent_addresses=()
for i in $(seq 13); do all_silent_addresses+=("127.54.10.$i"); done
# The loads' servers: where a delay forwarder stands in front of NSD, the
# first address is the forwarder's (the one delegated to), the second NSD's.
site_address=127.54.11.1
cdn_address=127.54.12.1
cdn_nsd_address=127.54.12.2
spread_address=127.54.13.1
com_address=127.54.14.1
com_nsd_address=127.54.14.2
net_address=127.54.15.1
healthy_com_address=127.54.16.1
healthy_com_nsd_address=127.54.16.2
example_net_address=127.54.17.1
example_net_nsd_address=127.54.17.2
streams=
for burst in $bursts; do
  case $burst in cdn-cname | cdn-direct | spread-flood | tld-flood) streams=1 ;; esac
done

ns_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.54.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/zones"
{
  echo "\$TTL 86400"
  echo ".                  IN SOA ns.root-servers. hostmaster.root-servers. 1 3600 600 86400 300"
  echo ".                  IN NS  ns.root-servers."
  echo "ns.root-servers.   IN A   $root_address"
  echo "healthy.           IN NS  ns.healthy."
  echo "ns.healthy.        IN A   $healthy_address"
  echo "one-silent.        IN NS  ns.one-silent."
  echo "ns.one-silent.     IN A   $one_silent_address"
  for i in $(seq 13); do
    echo "all-silent.        IN NS  ns$i.all-silent."
    echo "ns$i.all-silent.   IN A   ${all_silent_addresses[$((i - 1))]}"
  done
  echo "slow.              IN NS  ns.slow."
  echo "ns.slow.           IN A   $slow_address"
  echo "lagging.           IN NS  ns.lagging."
  echo "ns.lagging.        IN A   $lagging_address"
  for i in $(seq 0 $((chain_depth - 1))); do echo "d$i. IN NS ns.d$((i + 1))."; done
  echo "d$chain_depth. IN NS ns.d$chain_depth."
  echo "ns.d$chain_depth. IN A $one_silent_address"
  for zone in site cdn spread com net; do echo "$zone. IN NS ns.$zone."; done
  echo "ns.site. IN A $site_address"
  echo "ns.cdn. IN A $cdn_address"
  echo "ns.spread. IN A $spread_address"
  echo "ns.com. IN A $com_address"
  echo "ns.net. IN A $net_address"
} >"$work/zones/root.zone"
cat >"$work/zones/healthy.zone" <<EOF
\$TTL 86400
healthy.          IN SOA ns.healthy. hostmaster.healthy. 1 3600 600 86400 300
healthy.          IN NS  ns.healthy.
ns.healthy.       IN A   $healthy_address
www.healthy.      IN A   192.0.2.80
*.new.healthy.    IN A   192.0.2.81
EOF
"${client_pin[@]}" python3 scripts/burst.py silent --port "$ns_port" "$one_silent_address" \
  "${all_silent_addresses[@]}" &
pids+=("$!")
"${client_pin[@]}" python3 scripts/burst.py slow --port "$ns_port" --delay 1.5 "$slow_address" &
pids+=("$!")
"${client_pin[@]}" python3 scripts/burst.py slow --port "$ns_port" --delay 1.4 "$lagging_address" &
pids+=("$!")
# start_nsd pins nothing itself: its NSD inherits this shell's CPUs.
if [ -n "$client_cpus" ]; then taskset -cp "$client_cpus" $$ >/dev/null; fi
start_nsd "$work" "$ns_port" root . "$work/zones/root.zone" "$root_address"
start_nsd "$work" "$ns_port" healthy healthy. "$work/zones/healthy.zone" "$healthy_address"

zone_head() {  # zone address
  echo "\$TTL 86400"
  echo "$1 IN SOA ns.$1 hostmaster.$1 1 3600 600 86400 300"
  echo "$1 IN NS  ns.$1"
  echo "ns.$1 IN A $2"
}

# The loads' zones: "site." (a CNAME for every name the cdn-cname load asks),
# "cdn." (any name), "spread." (a zone delegated to silent servers for every
# name of the spread flood), "com." and "net." (one zone delegated in each),
# "healthy.com." and "example.net." (any name).
if [ -n "$streams" ]; then
  [ -f "$delay_proxy" ] || { echo "missing: $delay_proxy (--delay-proxy)" >&2; exit 1; }
  names=$(python3 -c "print(int($cdn_rate * $stream_seconds) + 1000)")
  zones=$(python3 -c "print(int($spread_rate * $stream_seconds) + 1000)")
  { zone_head site. "$site_address"; seq 0 "$names" | awk '{ print "w" $1 ".site. IN CNAME w" $1 ".cdn." }'; } \
    >"$work/zones/site.zone"
  { zone_head cdn. "$cdn_address"; echo "*.cdn. IN A 192.0.2.90"; } >"$work/zones/cdn.zone"
  { zone_head spread. "$spread_address"
    seq 0 "$zones" | awk -v silent="${all_silent_addresses[*]}" 'BEGIN { n = split(silent, a, " ") }
      { print "z" $1 ".spread. IN NS ns.z" $1 ".spread."; print "ns.z" $1 ".spread. IN A " a[$1 % n + 1] }'
  } >"$work/zones/spread.zone"
  { zone_head com. "$com_address"; echo "healthy.com. IN NS ns.healthy.com."
    echo "ns.healthy.com. IN A $healthy_com_address"; } >"$work/zones/com.zone"
  { zone_head net. "$net_address"; echo "example.net. IN NS ns.example.net."
    echo "ns.example.net. IN A $example_net_address"; } >"$work/zones/net.zone"
  { zone_head healthy.com. "$healthy_com_address"; echo "*.healthy.com. IN A 192.0.2.91"; } \
    >"$work/zones/healthy.com.zone"
  { zone_head example.net. "$example_net_address"; echo "*.example.net. IN A 192.0.2.92"; } \
    >"$work/zones/example.net.zone"
  # The CDN answers after 50 ms, healthy.com. and example.net. after 20 ms,
  # com. after 1.4 s: the forwarder adds half of it each way.
  "${client_pin[@]}" python3 "$delay_proxy" 25 "$cdn_address:$ns_port=$cdn_nsd_address:$ns_port" &
  pids+=("$!")
  "${client_pin[@]}" python3 "$delay_proxy" 10 "$healthy_com_address:$ns_port=$healthy_com_nsd_address:$ns_port" \
    "$example_net_address:$ns_port=$example_net_nsd_address:$ns_port" &
  pids+=("$!")
  "${client_pin[@]}" python3 "$delay_proxy" 700 "$com_address:$ns_port=$com_nsd_address:$ns_port" &
  pids+=("$!")
  start_nsd "$work" "$ns_port" site site. "$work/zones/site.zone" "$site_address"
  start_nsd "$work" "$ns_port" cdn cdn. "$work/zones/cdn.zone" "$cdn_nsd_address"
  start_nsd "$work" "$ns_port" spread spread. "$work/zones/spread.zone" "$spread_address"
  start_nsd "$work" "$ns_port" com com. "$work/zones/com.zone" "$com_nsd_address"
  start_nsd "$work" "$ns_port" net net. "$work/zones/net.zone" "$net_address"
  start_nsd "$work" "$ns_port" healthy-com healthy.com. "$work/zones/healthy.com.zone" "$healthy_com_nsd_address"
  start_nsd "$work" "$ns_port" example-net example.net. "$work/zones/example.net.zone" "$example_net_nsd_address"
fi

# ---------------------------------------------------------------------------
# One run: a fresh recursor under an open-file limit, one burst.

answers() {  # port name
  dig +short +tries=1 +time=5 @127.0.0.1 -p "$1" "$2" A 2>/dev/null | grep -q .
}

run_burst() {  # burst limit
  local burst=$1 limit=$2 limiter=()
  [ "$limit" != machine ] && limiter=(prlimit --nofile="$limit:$limit")
  [ -n "$address_space" ] && limiter=(prlimit --as=$((address_space * 1024)) "${limiter[@]:1}")
  local port http_port dir=$work/$burst-$limit
  port=$(free_port)
  http_port=$(free_port)
  mkdir -p "$dir"
  VEXA_TEST_ROOT_HINTS=$root_address VEXA_TEST_NAMESERVER_PORT=$ns_port \
    "${limiter[@]}" "${server_pin[@]}" "$recursor_bin" --listen "127.0.0.1:$port" \
    --http-listen "127.0.0.1:$http_port" --control-socket "$dir/control.sock" 2>"$dir/err" &
  local pid=$!
  pids+=("$pid")
  local started=
  for _ in $(seq 50); do
    if answers "$port" www.healthy; then started=1; break; fi
    sleep 0.1
  done
  [ -n "$started" ] || { echo "recursor did not answer; its standard error:" >&2; cat "$dir/err" >&2; exit 1; }
  local files names probe every count
  files=$(awk '/Max open files/ { print $4 }' "/proc/$pid/limits")
  case $burst in
    one-silent) names="m%d.one-silent."; count=$misses_one; probe=www.healthy.; every=5 ;;
    all-silent) names="m%d.all-silent."; count=$misses_many; probe="p%d.new.healthy."; every=100 ;;
    slow-name) names="m%d.one-silent."; count=$misses_one; probe=p%d.slow.; every=1000 ;;
    mixed | mixed-flood) names="m%d.one-silent."; count=$misses_one; probe="p%d.new.healthy."; every=100 ;;
    deep-chain)
      deep_chain "$port" "$http_port" "$dir" "$pid" "$files"
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return ;;
    cdn-cname | cdn-direct | spread-flood | tld-flood)
      local lines_start
      lines_start=$(wc -l <"$dir/err")
      stream_load "$burst" "$port" "$files"
      echo "$burst, open files $files: log lines written during the load: $(($(wc -l <"$dir/err") - lines_start))"
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return ;;
  esac
  local label="$burst, $count misses, open files $files${address_space:+, address space $address_space KiB}"
  # The delegation of the dead zone, so that the burst goes to its servers
  # rather than to the root (the warming question ends by its deadline).
  dig +tries=1 +time=6 @127.0.0.1 -p "$port" "warm.${names#*.}" A >/dev/null 2>&1 || true
  local lines_before
  lines_before=$(wc -l <"$dir/err")
  if [ "$burst" = slow-name ]; then
    (
      sleep 0.7  # the burst starts 0.2 s after the probes
      for i in 1 2 3 4 5; do
        dig +tries=1 +time=5 @127.0.0.1 -p "$port" h3.slow. A |
          awk -v i="$i" '/status:/ { s = $6 } /Query time:/ { t = $4 } END { print "slow-name: dig h3.slow. (" i "): " s " " t " ms" }'
      done
    ) &
  fi
  local stream=
  if [ "$burst" = mixed ] || [ "$burst" = mixed-flood ]; then
    local rate=$lagging_rate
    [ "$burst" = mixed-flood ] && rate=$flood_rate
    "${client_pin[@]}" python3 scripts/burst.py stream --server "127.0.0.1:$port" --names "s%d.lagging." \
      --rate "$rate" --label "$label" &
    stream=$!
    pids+=("$stream")
    sleep 3  # the slow zone's flow runs before the burst
  fi
  "${client_pin[@]}" python3 scripts/burst.py burst --server "127.0.0.1:$port" --names "$names" --count "$count" \
    --sockets "$sockets" --probe "$probe" --probe-every "$every" --http "127.0.0.1:$http_port" \
    --control "$dir/control.sock" --label "$label"
  if [ -n "$stream" ]; then
    kill "$stream" 2>/dev/null || true
    wait "$stream" 2>/dev/null || true
  fi
  echo "$label: log lines written during the burst: $(($(wc -l <"$dir/err") - lines_before))"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# One of the loads without a burst: the delegations it needs are warmed (and
# the slow servers' round trips learned), then its streams run side by side.
stream_load() {  # load port files
  local load=$1 port=$2 files=$3 label warm name
  label="$load, open files $files"
  case $load in
    cdn-cname) warm="warm.site. warm.cdn." ;;
    cdn-direct) warm="warm.cdn." ;;
    spread-flood) warm="warm.spread. warm.cdn." ;;
    tld-flood) warm="warm.com. www.healthy.com. warm.net. www.example.net." ;;
  esac
  for name in $warm; do dig +tries=1 +time=6 @127.0.0.1 -p "$port" "$name" A >/dev/null 2>&1 || true; done
  local stream=(python3 scripts/burst.py stream --server "127.0.0.1:$port" --seconds "$stream_seconds"
    --label "$label")
  case $load in
    cdn-cname) "${client_pin[@]}" "${stream[@]}" --names "w%d.site." --rate "$cdn_rate" ;;
    cdn-direct) "${client_pin[@]}" "${stream[@]}" --names "w%d.cdn." --rate "$cdn_rate" ;;
    spread-flood)
      "${client_pin[@]}" "${stream[@]}" --names "www.z%d.spread." --rate "$spread_rate" &
      "${client_pin[@]}" "${stream[@]}" --names "p%d.cdn." --rate 34
      wait "$!" ;;
    tld-flood)
      "${client_pin[@]}" "${stream[@]}" --names "x%d.com." --rate "$tld_rate" &
      local flood=$!
      sleep 2  # the flood fills the room first
      "${client_pin[@]}" python3 scripts/burst.py stream --server "127.0.0.1:$port" --label "$label" \
        --seconds "$(python3 -c "print(max(1, $stream_seconds - 2))")" --names "p%d.healthy.com.,p%d.example.net." \
        --rate 10
      wait "$flood" ;;
  esac
}

# Resident MiB of a process, and of it the fiber stacks': their mappings of
# 2 MiB each between guard pages, or, where guard pages are page-table marks
# that leave a mapping whole, mappings of whole stacks of 2 MiB and a page.
rss_mib() {  # pid
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
  awk '/^Size:/ { size = $2 } /^Rss:/ { if (size == 2048 || size % 2052 == 0) stacks += $2 }
       END { printf " (fiber stacks %.1f)", stacks / 1024 }' "/proc/$1/smaps"
}

deep_chain() {  # port http-port dir pid files
  local port=$1 http_port=$2 dir=$3 pid=$4 files=$5 first=0 count
  echo "deep-chain, open files $files: resident before: $(rss_mib "$pid") MiB"
  for count in 1000 4000; do
    "${client_pin[@]}" python3 scripts/burst.py burst --server "127.0.0.1:$port" --names "x%d.d0." \
      --count "$count" --sockets "$sockets" --http "127.0.0.1:$http_port" --control "$dir/control.sock" \
      --label "deep-chain, $count names $first..., open files $files" --first "$first" | grep -E "no reply|codes"
    first=$((first + count))
    echo "deep-chain, open files $files: resident after $count names: $(rss_mib "$pid") MiB"
  done
  sleep 10
  echo "deep-chain, open files $files: resident 10 s after: $(rss_mib "$pid") MiB"
}

echo "recursor: $recursor_bin ($(git rev-parse --short HEAD 2>/dev/null || echo '?')); ${#cpus[@]} CPUs;" \
  "recursor on ${server_cpus:-every CPU}, the client on ${client_cpus:-every CPU}; name servers on port $ns_port;" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for limit in $limits; do
  for burst in $bursts; do run_burst "$burst" "$limit"; done
done
