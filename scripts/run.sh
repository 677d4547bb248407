#!/usr/bin/env bash
# Builds recursor (Release) and runs it with its defaults: DNS on 127.0.0.1:5353.
# Extra arguments are passed to recursor, e.g. --http-listen 127.0.0.1:8080.
# It stays in the foreground: stop it with Ctrl+C or the control command SHUTDOWN.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDNS_BUILD_TESTS=OFF
cmake --build build/release --target recursor
exec build/release/recursor "$@"
