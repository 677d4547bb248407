# Helpers shared by the benchmark and load scripts (sourced, not run).

# A scratch directory in `work`, removed at exit after every process whose PID
# the script appended to `pids` is killed.
make_workdir() {  # name
  work=$(mktemp -d "/tmp/vexa-$1-XXXXXX")
  pids=()
  trap cleanup_workdir EXIT
}
cleanup_workdir() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# A loopback port that is free for UDP and TCP right now.
free_port() {
  python3 - <<'PY'
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break
PY
}

# The default split of this shell's CPUs: the server on all but the last two,
# the client and its name servers on the last two; nothing is pinned below 4
# CPUs. Sets `cpus`, `server_cpus` and `client_cpus` (taskset lists).
split_cpus() {
  mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  server_cpus=
  client_cpus=
  if [ "${#cpus[@]}" -ge 4 ]; then
    server_cpus=$(IFS=,; echo "${cpus[*]:0:${#cpus[@]}-2}")
    client_cpus=$(IFS=,; echo "${cpus[*]: -2}")
  fi
}

# dnsperf's input: `count` questions (type A) for names that do not exist
# under example.test, the same ones every run.
random_names() {  # count
  python3 - "$1" <<'EOF'
import random, sys
rng = random.Random(4242)
for i in range(int(sys.argv[1])):
    print(f"r{i}-{rng.getrandbits(40):010x}.example.test A")
EOF
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Median of column `col` of a results file.
column_median() {  # file col
  awk -v c="$2" '{ print $c }' "$1" | median
}

# The fields of one dnsperf report as "qps cpu_seconds latency_ms lost
# completed", given the server's CPU ticks during the run.
dnsperf_fields() {  # cpu-ticks < report
  awk -v cpu="$1" -v tps="$(getconf CLK_TCK)" '
    /Queries completed:/ { completed = $3 }
    /Queries lost:/ { lost = $3 }
    /Queries per second:/ { qps = $4 }
    /Average Latency/ { latency = $4 * 1000 }
    END { printf "%.0f %.2f %.3f %d %d\n", qps, cpu / tps, latency, lost, completed }'
}

# Stops the script unless every command named is on the PATH.
require_tools() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

# Stops the script unless every program named was built (a build with the tests).
require_built() {  # path...
  local bin
  for bin in "$@"; do
    [ -x "$bin" ] || { echo "missing: $bin (build with the tests)" >&2; exit 1; }
  done
}
