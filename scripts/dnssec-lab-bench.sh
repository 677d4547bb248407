#!/usr/bin/env bash
# Validated resolutions per second of new names under a signed wildcard, the
# engine's caches warm: our recursor and Unbound, each validating the signed
# lab (scripts/make-signed-lab.sh) from the lab's root key, asked by dnsperf
# in the same run.
#
#   dnssec-lab-bench.sh BUILD_DIR [SECONDS] [CLIENTS]
#
# BUILD_DIR is a build with the tests (for tests/loopback_recursor, the program
# with the lab's root hints and anchor). The lab's NSD servers listen on port
# 53 of 127.53.0.1, 127.53.60.1 and 127.53.60.2 (Unbound asks name servers on
# port 53 only); the two resolvers on ports the kernel picks. Needs nsd,
# unbound, dnsperf and bind9-utils. Prints both rates and their ratio.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-15}
clients=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench-lib.sh"
make_workdir dnssec-bench

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

bash "$here/make-signed-lab.sh" "$work/lab" 127.53.0.1 127.53.60.1 127.53.60.2 >/dev/null

nsd_serve() {  # name address zone=file...
  local name=$1 address=$2
  shift 2
  mkdir -p "$work/$name"
  { echo "server:"
    echo "  ip-address: $address"
    echo "  port: 53"
    echo "  zonesdir: $work/lab"
    echo "  pidfile: $work/$name/nsd.pid"
    echo "  xfrdfile: $work/$name/xfrd.state"
    echo "  zonelistfile: $work/$name/zone.list"
    echo "  database: \"\""
    echo "  username: \"\""
    echo "  logfile: $work/$name/log"
    echo "  chroot: \"\""
    echo "  server-count: 2"
    echo "remote-control:"
    echo "  control-enable: no"
    for zone in "$@"; do echo "zone:"; echo "  name: ${zone%%=*}"; echo "  zonefile: ${zone#*=}"; done
  } > "$work/$name/nsd.conf"
  nsd -c "$work/$name/nsd.conf" || { cat "$work/$name/log" >&2; exit 1; }
  sleep 0.5
  pids+=("$(cat "$work/$name/nsd.pid")")
}
nsd_serve root 127.53.0.1 .=root.zone
nsd_serve tld 127.53.60.1 test.=test.zone
nsd_serve children 127.53.60.2 wild.test.=wild.test.zone

ours=$(free_port)
VEXA_TEST_ROOT_HINTS=127.53.0.1 VEXA_TEST_NAMESERVER_PORT=53 VEXA_TEST_ROOT_KSK="$(cat "$work/lab/root.key")" \
  "$build/tests/loopback_recursor" --listen "127.0.0.1:$ours" 2>"$work/ours.log" &
pids+=($!)

theirs=$(free_port)
cat > "$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@$theirs
  num-threads: 2
  do-not-query-localhost: no
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: ""
  use-syslog: no
  logfile: "$work/unbound.log"
  root-hints: "$work/root.hints"
  trust-anchor-file: "$work/lab/root.anchor"
  module-config: "validator iterator"
  # test. is a special-use name (RFC 6761) that Unbound answers itself by default.
  local-zone: "test." nodefault
  # Each new name goes upstream, as it does for our recursor.
  aggressive-nsec: no
  qname-minimisation: no
  val-log-level: 1
CONF
printf '. 3600 IN NS a.root-servers.lab.\na.root-servers.lab. 3600 IN A 127.53.0.1\n' > "$work/root.hints"
unbound -c "$work/unbound.conf" &
pids+=($!)
sleep 1

# Warm both: the delegations and (for Unbound) the keys of ., test. and wild.test.
for port in "$ours" "$theirs"; do
  flags=$(dig +dnssec +tries=3 +time=3 @127.0.0.1 -p "$port" warm.wild.test A | grep -o 'flags:[^;]*')
  echo "warm-up on port $port: $flags"
done

names=$((seconds * 60000))
python3 - "$names" > "$work/queries" <<'PY'
import random, string, sys
rng = random.Random(1)
for i in range(int(sys.argv[1])):
    print("n%d-%s.wild.test A" % (i, "".join(rng.choice(string.ascii_lowercase) for _ in range(8))))
PY
rate() {  # port: queries per second over new names
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -n 1 -l "$seconds" -c "$clients" -t 10 -q 200 -D \
    > "$work/dnsperf-$1.txt" 2>&1
  grep -E "Queries (sent|completed|lost)" "$work/dnsperf-$1.txt" | sed "s/^/    port $1: /" >&2
  awk '/Queries per second/ { print $4 }' "$work/dnsperf-$1.txt"
}
ours_rate=$(rate "$ours")
# Fresh names for Unbound too: the same list was consumed by ours only.
theirs_rate=$(rate "$theirs")
echo "validated resolutions per second, new names under *.wild.test, warm caches:"
echo "  vexa recursor: $ours_rate"
echo "  unbound:       $theirs_rate"
python3 -c "print('  ratio vexa/unbound: %.3f' % ($ours_rate / $theirs_rate))"
[ -n "${KEEP:-}" ] && { echo "ours on $ours, unbound on $theirs; Ctrl+C ends"; sleep "$KEEP"; }
echo "AD on a new name: ours $(dig +dnssec @127.0.0.1 -p "$ours" z1.wild.test A | grep -o 'flags:[^;]*'), unbound $(dig +dnssec @127.0.0.1 -p "$theirs" z1.wild.test A | grep -o 'flags:[^;]*')"
