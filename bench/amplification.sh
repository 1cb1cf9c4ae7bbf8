#!/usr/bin/env bash
# The anonymous memory amplification of the security review, replayed: 8 clients post an 8 MiB
# `[{},{},...]` body to POST /api/v5/auth/login again and again while one seat client registers new
# users on licence 1; prints the seat latencies alone and under the attack, and the server's RSS
# (bench/amplification.py). The server runs on SQLite with the licences of `seat_bench --prepare`,
# without user tokens, on a free loopback port, and stops by itself.
# Usage: bench/amplification.sh [SECONDS] [CLIENTS] [BODY_MIB]   (defaults: 20, 8 and 8)
# Environment: QUORVEL_BENCH_BINARY=/path/to/quorvel measures that binary instead of building the
# release one (build/bench/bench/seat_bench, which prepares the database, is built when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
clients=${2:-8}
body_mib=${3:-8}

if [ -n "${QUORVEL_BENCH_BINARY:-}" ]; then
  binary=$(realpath -e "$QUORVEL_BENCH_BINARY")
else
  bash scripts/build.sh release
  binary=build/release/src/quorvel
fi
seat_bench=build/bench/bench/seat_bench
[ -x "$seat_bench" ] || bash scripts/build.sh bench

source bench/common.sh
bench_work amplification
port=$(free_port)
server_config "$work/server.yaml" "$port" "$(sqlite_section "$work/server.db")" "  DisableUserAuth: true"
"$seat_bench" --prepare "$work/server.yaml" >"$work/prepare.out" 2>&1 ||
  { cat "$work/prepare.out" >&2; exit 1; }
"$binary" "$work/server.yaml" >"$work/server.out" 2>&1 &
server=$!
pids+=("$server")
wait_http "http://127.0.0.1:$port/api/v5/ping"
echo "amplification: $binary"
python3 bench/amplification.py --port "$port" --pid "$server" --clients "$clients" \
  --body-mib "$body_mib" --seconds "$seconds"
