#!/usr/bin/env bash
# Hostile signed answers against the recursor program, while a cached name is
# timed: a hierarchy of signature traps (tests/e2e/loopback_traps: zones of
# many keys sharing one key tag and answers under many RRSIGs naming it, RSA
# keys with 3071-bit exponents, 40 glueless name servers whose addresses are
# such answers, a DS RRset of 1,000 records for 1,000 further keys of a zone
# whose names start chains of 3 signed CNAMEs) on loopback, the real recursor trusting its root key, and
# signature_flood.py asking a new hostile name --rate times a second for
# --seconds while "www.good." (signed, cached first) is asked every 5 ms.
# Prints the probe's latencies (the worst included), the hostile replies'
# codes, and the CPU seconds recursor spent during the flood.
#
#   signature-flood.sh <build-dir> [--rate N] [--seconds S] [--threads N]
#
# --threads sets recursor's serving threads (DNS_THREADS; default: its own).
#
# The build directory must hold tests/loopback_recursor and
# tests/loopback_traps (any build with the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/bench-lib.sh
. scripts/bench-lib.sh

build=${1:?build directory}
shift
rate=20
seconds=30
threads=
while [ $# -gt 0 ]; do
  case $1 in
    --rate) rate=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
recursor_bin=$build/tests/loopback_recursor
traps_bin=$build/tests/loopback_traps
require_built "$recursor_bin" "$traps_bin"

make_workdir signature-flood
root_address=127.55.0.1
zone_address=127.55.0.2

# The traps serve until their standard input closes: a FIFO held open here.
mkfifo "$work/traps.in"
"$traps_bin" "$root_address" "$zone_address" <"$work/traps.in" >"$work/traps.out" 2>"$work/traps.err" &
pids+=("$!")
exec 3>"$work/traps.in"
for _ in $(seq 100); do
  grep -q '^anchor ' "$work/traps.out" && break
  sleep 0.1
done
grep -q '^anchor ' "$work/traps.out" || { echo "loopback_traps did not start:" >&2; cat "$work/traps.err" >&2; exit 1; }
ns_port=$(awk '/^port / { print $2 }' "$work/traps.out")
anchor=$(sed -n 's/^anchor //p' "$work/traps.out")

port=$(free_port)
[ -n "$threads" ] && export DNS_THREADS=$threads
VEXA_TEST_ROOT_HINTS=$root_address VEXA_TEST_NAMESERVER_PORT=$ns_port VEXA_TEST_ROOT_KSK=$anchor \
  "$recursor_bin" --listen "127.0.0.1:$port" 2>"$work/recursor.err" &
pid=$!
pids+=("$pid")
started=
for _ in $(seq 50); do
  if dig +short +tries=1 +time=5 @127.0.0.1 -p "$port" www.good. A 2>/dev/null | grep -q .; then started=1; break; fi
  sleep 0.1
done
[ -n "$started" ] || { echo "recursor did not answer; its standard error:" >&2; cat "$work/recursor.err" >&2; exit 1; }
ad=$(dig +dnssec +tries=1 +time=5 @127.0.0.1 -p "$port" www.good. A | awk '/flags:/ { print ($0 ~ / ad[ ;]/) ? "with AD" : "without AD"; exit }')
echo "recursor: $recursor_bin ($(git rev-parse --short HEAD 2>/dev/null || echo '?')); www.good. cached, $ad;" \
  "$rate hostile questions a second for $seconds s; $(nproc) CPUs"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(cpu_ticks)
python3 scripts/signature_flood.py --server "127.0.0.1:$port" --probe www.good. --probe-every 5 \
  --names "q%d.collide.,q%d.big.,q%d.bigexp.,q%d.fan-glue.,q%d.dsflood." --rate "$rate" --seconds "$seconds"
after=$(cpu_ticks)
echo "recursor CPU during the flood: $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }') s"
