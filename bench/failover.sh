#!/usr/bin/env bash
# Two instances on one PostgreSQL database behind nginx (round robin): 500 clients ask for seats on
# a ten-seat licence through nginx, and one instance is killed (SIGKILL) mid-load. Prints the most
# seats held at once (never above ten), whether every holder at the kill kept its seat by renewing
# through the survivor, and the time until every client was answered by a server again
# (bench/failover.py).
# Usage: bench/failover.sh [CLIENTS]   (default 500; about 30 s after the build)
# Environment: QUORVEL_BENCH_BINARY=/path/to/quorvel measures that binary (build/bench must then
# hold seat_bench already).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
clients=${1:-500}
ulimit -n "$(ulimit -Hn)"
source bench/common.sh
bench_binary
seat_bench=build/bench/bench/seat_bench
[ -x "$seat_bench" ] || { echo "bench: $seat_bench is not built" >&2; exit 2; }
command -v nginx >/dev/null || { echo "bench: nginx is missing (QUORVEL_BENCH=1 scripts/setup-deps.sh)" >&2; exit 2; }

bench_work failover
pg_dir=$(mktemp -d /tmp/quorvel-pg.XXXXXX)
eval "$(bash scripts/pg-test-server.sh start "$pg_dir")"
trap 'bench_cleanup; bash scripts/pg-test-server.sh stop "$pg_dir" >/dev/null 2>&1 || true' EXIT
psql -h "$QUORVEL_TEST_PG_HOST" -p "$QUORVEL_TEST_PG_PORT" -U "$QUORVEL_TEST_PG_USER" \
  -d postgres -qc "CREATE DATABASE failover" >/dev/null
database=$(printf 'database:\n  Type: postgres\n  Host: %s\n  Port: %s\n  User: %s\n  Name: failover\n  SSLMode: disable' \
  "$QUORVEL_TEST_PG_HOST" "$QUORVEL_TEST_PG_PORT" "$QUORVEL_TEST_PG_USER")

# One configuration (the same keys) for both instances; only the port and the log differ.
first_port=$(free_port)
second_port=$(free_port)
server_config "$work/first.yaml" "$first_port" "$database" "  DisableUserAuth: true"
sed -e "s/Port: \"$first_port\"/Port: \"$second_port\"/" -e "s/first.yaml.log/second.yaml.log/" \
  "$work/first.yaml" >"$work/second.yaml"
"$seat_bench" --prepare "$work/first.yaml" >/dev/null 2>"$work/prepare.log" ||
  { cat "$work/prepare.log" >&2; exit 1; }
"$binary" "$work/first.yaml" >"$work/first.out" 2>"$work/first.err" &
first=$!
pids+=("$first")
"$binary" "$work/second.yaml" >"$work/second.out" 2>"$work/second.err" &
pids+=("$!")
wait_http "http://127.0.0.1:$first_port/api/v5/ping"
wait_http "http://127.0.0.1:$second_port/api/v5/ping"

# The README's front for several instances: a request whose connection fails goes to the other.
front=$(free_port)
{
  nginx_head 1
  cat <<CONF
  upstream quorvel {
    server 127.0.0.1:$first_port max_fails=1 fail_timeout=5s;
    server 127.0.0.1:$second_port max_fails=1 fail_timeout=5s;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$front;
    location / {
      proxy_pass http://quorvel;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_next_upstream error timeout;
      proxy_connect_timeout 2s;
    }
  }
}
CONF
} >"$work/nginx.conf"
nginx -c "$work/nginx.conf" &
pids+=("$!")
wait_http "http://127.0.0.1:$front/api/v5/ping"

python3 bench/failover.py --port "$front" --kill "$first" --clients "$clients"
