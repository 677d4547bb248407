#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the concurrent
# parts, and the fuzz targets replaying their seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc)
# No test is run twice: one that needs a second try is a fault to fix. Tests
# take their ports from the kernel, so runs from two checkouts on one machine
# do not collide.
configure() {  # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDNS_WERROR=ON "$@" >/dev/null
}

echo "== normal build"
configure build/test -DDNS_BUILD_BENCH=ON
cmake --build build/test -j "$jobs"
(cd build/test && ctest -j "$jobs" --output-on-failure)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure build/test-asan -DDNS_SANITIZE=ON
cmake --build build/test-asan -j "$jobs"
(cd build/test-asan && \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest -j "$jobs" --output-on-failure)

echo "== ThreadSanitizer build (concurrent parts)"
configure build/test-tsan -DDNS_TSAN=ON
cmake --build build/test-tsan -j "$jobs" --target thread_tests
# ThreadSanitizer cannot map its shadow memory with the kernel's widest address
# randomisation; run without it.
(cd build/test-tsan && TSAN_OPTIONS=halt_on_error=1 \
  setarch "$(uname -m)" -R ctest -j "$jobs" -L threads --output-on-failure)

echo "== fuzz targets (replaying the seed corpus)"
CXX=clang++-16 cmake -S . -B build/test-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDNS_WERROR=ON \
  -DDNS_BUILD_FUZZ=ON -DDNS_BUILD_TESTS=OFF >/dev/null
cmake --build build/test-fuzz -j "$jobs"
(cd build/test-fuzz && ctest -j "$jobs" --output-on-failure)
