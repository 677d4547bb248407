#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
#   install-deps.sh build   compiler toolchain and libraries
#   install-deps.sh run     the above plus dig and curl, used by the README's examples
#   install-deps.sh test    the build packages plus the test peers and sanitizer runtimes
set -euo pipefail

build_pkgs=(g++ cmake ninja-build pkg-config libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
            libboost-context-dev)
# bind9-utils signs the DNSSEC lab's zones (dnssec-keygen, dnssec-signzone);
# unbound is the peer of the validation benchmark (scripts/dnssec-lab-bench.sh)
# and the validating forwarder in front of recursor in the DNSSEC tests;
# nsd and knot are the peers of the authoritative server's tests and load test;
# unbound, pdns-recursor and knot-resolver are the peers of scripts/compare-unbound.sh.
test_pkgs=(clang libclang-rt-14-dev clang-16 libclang-rt-16-dev nsd bind9-dnsutils bind9-utils unbound dnsperf curl
           util-linux python3 python3-dnspython python3-prometheus-client iproute2 procps knot-dnsutils knot linux-perf
           pdns-recursor knot-resolver)

run_pkgs=(bind9-dnsutils curl)

wanted=("${build_pkgs[@]}")
case "${1:-build}" in
  run) wanted+=("${run_pkgs[@]}") ;;
  test) wanted+=("${test_pkgs[@]}") ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The nsd, knot, pdns-recursor and knot-resolver packages start system services
# on port 53; the tests and the load scripts run their own instances and need
# nothing from them.
for service in nsd knot pdns-recursor kresd@1; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$service" 2>/dev/null; then
    systemctl stop "$service" || true
  fi
done
exit 0
