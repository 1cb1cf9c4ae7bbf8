#!/usr/bin/env bash
# Measures the release build against the machine's ceiling: requests per second and latency of
# GET /api/v5/ping at 64 and at 1,000 keep-alive connections, next to nginx answering the same body
# on another loopback port. Prints both and their ratios, the rate of a role-checked request
# (GET /api/v5/auth/users with an admin token) against ping, and the time of one login. Then it
# holds 10,000 idle keep-alive connections and, separately, 1,000 clients that send their headers
# slowly, and prints the ping latency one more client sees meanwhile and the server's RSS
# (bench/clients.py). Last, the cost of loading 1,000 stored licences with an empty and with a
# filled derived-key cache. Then the seat pool (bench/seats.sh): seat registration and renewal
# against the raw rate of the same statements, licence read, feature registration and consumption
# addition, on SQLite and, with QUORVEL_BENCH_PG=1, on PostgreSQL; the RSS and the lease expiry
# pass with 10,000 live leases. Everything runs on 127.0.0.1 and stops by itself.
# Usage: bench/run.sh [SECONDS] [CONNECTIONS,...]   (defaults: 10 and 64,1000)
# Environment: QUORVEL_BENCH_BINARY=/path/to/quorvel measures that binary and skips the dependency
# set-up and the build (the storage and seat benchmarks then run only if build/bench holds them);
# QUORVEL_BENCH_IDLE and QUORVEL_BENCH_SLOW change the 10,000 idle and 1,000 slow connections;
# QUORVEL_BENCH_PG=1 adds the seat pool's runs on a throwaway PostgreSQL server.
set -euo pipefail
if [ -n "${QUORVEL_BENCH_BINARY:-}" ]; then
  binary=$(realpath -e "$QUORVEL_BENCH_BINARY" 2>/dev/null || true)
  if [ -z "$binary" ] || [ ! -x "$binary" ]; then
    echo "bench: QUORVEL_BENCH_BINARY=$QUORVEL_BENCH_BINARY is not an executable" >&2
    exit 2
  fi
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-10}
IFS=, read -r -a counts <<<"${2:-64,1000}"
idle_connections=${QUORVEL_BENCH_IDLE:-10000}
slow_connections=${QUORVEL_BENCH_SLOW:-1000}
# wrk, nginx and the connection load each need a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

if [ -z "${QUORVEL_BENCH_BINARY:-}" ]; then
  QUORVEL_BENCH=1 bash scripts/setup-deps.sh
  bash scripts/build.sh bench
  binary=build/bench/src/quorvel
fi
storage_bench=build/bench/bench/storage_bench
seat_bench=build/bench/bench/seat_bench

source bench/common.sh
bench_work bench
cleanup() { bench_cleanup; }

server_port=$(free_port)
# IdleTimeout outlasts the run, so that the held idle connections measure the server, not its timer.
# Every connection comes from 127.0.0.1: the cap of one address must hold the 10,000 idle ones.
# The server does not start without a document key (cloud: SharedKey).
server_config "$work/server.yaml" "$server_port" "$(sqlite_section "$work/server.db")" \
  "$(printf '  IdleTimeout: 300s\n  MaxConnectionsPerAddress: 16384')"
"$binary" "$work/server.yaml" 2>"$work/server.err" &
pids+=($!)
wait_http "http://127.0.0.1:$server_port/api/v5/ping"

nginx_port=$(free_port)
body=$(curl -s "http://127.0.0.1:$server_port/api/v5/ping")
nginx_config "$work/nginx.conf" "$nginx_port" "$body"
nginx -c "$work/nginx.conf" &
pids+=($!)
wait_http "http://127.0.0.1:$nginx_port/api/v5/ping"


echo "bench: ${seconds}s per run, wrk -t2 at ${counts[*]} keep-alive connections" \
  "on the same $(nproc)-core machine" >&2
declare -A ours ceiling
for c in "${counts[@]}"; do
  ours[$c]=$(measure "quorvel ping" "$c" "http://127.0.0.1:$server_port/api/v5/ping")
  ceiling[$c]=$(measure "nginx fixed body" "$c" "http://127.0.0.1:$nginx_port/api/v5/ping")
done
# The role check on every guarded request: signature, dates and the account lookup.
api="http://127.0.0.1:$server_port/api/v5"
curl -sf -X POST "$api/auth/initial-password" -d '{"password":"bench secret"}' >/dev/null
token=$(curl -sf -X POST "$api/auth/login" -d '{"username":"admin","password":"bench secret"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
first=${counts[0]}
guarded=$(measure "role-checked (admin)" "$first" "$api/auth/users" "Authorization: Bearer $token")
ratio "role-checked / ping ratio at $first connections" "$guarded" "${ours[$first]}" "goal >= 0.6"
logins=20
start=$(date +%s.%N)
for _ in $(seq $logins); do
  curl -sf -X POST "$api/auth/login" -d '{"username":"admin","password":"bench secret"}' >/dev/null
done
python3 -c "print(f'login (bcrypt cost 10): {($(date +%s.%N) - $start) * 1000 / $logins:.1f} ms each, one at a time')"
rss=$(awk '/VmHWM/ {print $2, $3}' "/proc/${pids[0]}/status")
for c in "${counts[@]}"; do
  ratio "ping / nginx ratio at $c connections" "${ours[$c]}" "${ceiling[$c]}" "goal >= 0.7"
done
echo "quorvel peak RSS: $rss"

# Connection load: one more client's ping latency while many connections are held or trickle.
echo "connections: $idle_connections idle keep-alive, then $slow_connections slow header senders" >&2
python3 bench/clients.py --port "$server_port" --pid "${pids[0]}" idle "$idle_connections"
python3 bench/clients.py --port "$server_port" --pid "${pids[0]}" slow "$slow_connections"

if [ -x "$storage_bench" ]; then
  echo "storage: loading 1,000 stored licences (cold: empty derived-key cache; warm: filled)" >&2
  "$storage_bench" --benchmark_format=console 2>&1 | grep -E '^(Load|Save|Benchmark|-)' >&2
else
  echo "storage: skipped ($storage_bench is not built; run without QUORVEL_BENCH_BINARY)" >&2
fi
kill "${pids[0]}" 2>/dev/null || true

if [ ! -x "$seat_bench" ]; then
  echo "seats: skipped ($seat_bench is not built; run without QUORVEL_BENCH_BINARY)" >&2
  exit 0
fi
source bench/seats.sh
seat_runs sqlite "$(sqlite_section "$work/seats.db")"
if [ "${QUORVEL_BENCH_PG:-}" = 1 ]; then
  # Its own folder: the server runs as another user, who cannot enter $work.
  pg_dir=$(mktemp -d /tmp/quorvel-pg.XXXXXX)
  eval "$(bash scripts/pg-test-server.sh start "$pg_dir")"
  stop_pg() { bash scripts/pg-test-server.sh stop "$pg_dir" >/dev/null 2>&1 || true; }
  trap 'stop_pg; cleanup' EXIT
  psql -h "$QUORVEL_TEST_PG_HOST" -p "$QUORVEL_TEST_PG_PORT" -U "$QUORVEL_TEST_PG_USER" -d postgres \
    -qc 'CREATE DATABASE quorvel_seats' >/dev/null
  seat_runs postgres "$(printf 'database:\n  Type: postgres\n  Host: %s\n  Port: %s\n  User: %s\n  Name: quorvel_seats\n  SSLMode: disable' \
    "$QUORVEL_TEST_PG_HOST" "$QUORVEL_TEST_PG_PORT" "$QUORVEL_TEST_PG_USER")"
fi
