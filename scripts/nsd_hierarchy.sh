# Sourced by the scripts that run recursor against NSD: serves the loopback
# test hierarchy of tests/data/daemon (the root on the test root hints
# 127.53.0.1 and 127.53.0.2, "test" on 127.53.1.1, "example.test" on
# 127.53.2.1), all on one port.
#
#   start_test_hierarchy <work-dir> <port>
#
# Run from the repository's top directory; appends the NSD process IDs to the
# caller's array `pids`.

start_nsd() {  # work-dir, port, name, zone, zone file, addresses...
  local work=$1 port=$2 name=$3 zone=$4 file=$5; shift 5
  local dir=$work/nsd-$name
  mkdir -p "$dir"
  {
    echo "server:"
    for address in "$@"; do echo "  ip-address: $address"; done
    echo "  port: $port"
    echo "  username: \"\""
    echo "  chroot: \"\""
    echo "  database: \"\""
    echo "  zonesdir: \"$PWD/tests/data/daemon\""
    echo "  pidfile: \"$dir/nsd.pid\""
    echo "  xfrdfile: \"$dir/xfrd.state\""
    echo "  zonelistfile: \"$dir/zone.list\""
    echo "  logfile: \"$dir/nsd.log\""
    echo "  server-count: 1"
    # Response rate limiting would drop most answers of a load run (all of
    # one client, many of the same kind, such as NXDOMAIN for random names).
    echo "  rrl-ratelimit: 0"
    echo "remote-control:"
    echo "  control-enable: no"
    echo "zone:"
    echo "  name: \"$zone\""
    echo "  zonefile: \"$file\""
  } >"$dir/nsd.conf"
  nsd -d -c "$dir/nsd.conf" &
  pids+=($!)
  for _ in $(seq 50); do
    dig +short +tries=1 +time=1 @"$1" -p "$port" "$zone" SOA >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "NSD for $zone did not start" >&2
  return 1
}

start_test_hierarchy() {  # work-dir, port
  start_nsd "$1" "$2" root . root.zone 127.53.0.1 127.53.0.2
  start_nsd "$1" "$2" test test. test.zone 127.53.1.1
  start_nsd "$1" "$2" example example.test. example.test.zone 127.53.2.1
}
