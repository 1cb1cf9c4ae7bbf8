#!/usr/bin/env bash
# What a new Host header costs: starts the release build on a free loopback port and runs
# bench/console_hosts.py against it (ping, the console's script for one Host, the script for a new
# Host on every request), printing requests per second and the server's processor time per
# request. Everything runs on 127.0.0.1 and stops by itself.
# Usage: bench/console_hosts.sh [SECONDS] [CONNECTIONS]   (defaults: 5 and 4)
# Environment: QUORVEL_BENCH_BINARY=/path/to/quorvel measures that binary and skips the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-5}
connections=${2:-4}
if [ -n "${QUORVEL_BENCH_BINARY:-}" ]; then
  binary=$QUORVEL_BENCH_BINARY
else
  bash scripts/build.sh release
  binary=build/release/src/quorvel
fi
[ -x "$binary" ] || { echo "console_hosts: $binary is not an executable" >&2; exit 2; }

source bench/common.sh
bench_work console-bench
port=$(free_port)
server_config "$work/server.yaml" "$port" "$(sqlite_section "$work/server.db")"
"$binary" "$work/server.yaml" >"$work/server.out" 2>&1 &
pid=$!
pids+=("$pid")
wait_http "http://127.0.0.1:$port/api/v5/ping"
script=$(curl -sf "http://127.0.0.1:$port/" | grep -o '/assets/[^"]*\.js' | head -1)
[ -n "$script" ] || { echo "console_hosts: the index page links no script" >&2; exit 1; }
python3 bench/console_hosts.py "$port" "$pid" "$script" "$seconds" "$connections"
