#!/usr/bin/env bash
# Measures the release build against the machine's ceiling: requests per second and latency of
# GET /api/v5/ping, next to nginx answering the same body on another loopback port. Prints both and
# their ratio, the rate of a role-checked request (GET /api/v5/auth/users with an admin token)
# against ping, and the time of one login; then the cost of loading 1,000 stored licences with an empty and with a filled
# derived-key cache. Everything runs on 127.0.0.1 and stops by itself.
# Usage: bench/run.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-10}
connections=${2:-64}

QUORVEL_BENCH=1 bash scripts/setup-deps.sh
bash scripts/build.sh bench

work=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 100); do curl -sf "$1" >/dev/null && return 0; sleep 0.1; done; echo "bench: $1 did not answer" >&2; exit 1; }

server_port=$(free_port)
printf 'database:\n  Type: sqlite\n  Path: %s/server.db\nserver:\n  Port: "%s"\n  LogDestination: %s/server.log\n  JWTSigningKey: "%s"\n' \
  "$work" "$server_port" "$work" "$(head -c 24 /dev/urandom | base64)" >"$work/server.yaml"
build/bench/src/quorvel "$work/server.yaml" 2>"$work/server.err" &
pids+=($!)
wait_http "http://127.0.0.1:$server_port/api/v5/ping"

nginx_port=$(free_port)
body=$(curl -s "http://127.0.0.1:$server_port/api/v5/ping")
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -c "$work/nginx.conf" &
pids+=($!)
wait_http "http://127.0.0.1:$nginx_port/api/v5/ping"

measure() {  # name url [header] -> prints "name rps p50 p99"
  local out
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" --latency ${3:+-H "$3"} "$2")
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-22s %12s req/s   p50 %-9s p99 %-9s\n' "$1" "$rps" "$p50" "$p99" >&2
  echo "$rps"
}

echo "bench: ${seconds}s per run, $connections keep-alive connections, wrk -t2 on the same $(nproc)-core machine" >&2
ours=$(measure "quorvel ping" "http://127.0.0.1:$server_port/api/v5/ping")
ceiling=$(measure "nginx fixed body" "http://127.0.0.1:$nginx_port/api/v5/ping")
# The role check on every guarded request: signature, dates and the account lookup.
api="http://127.0.0.1:$server_port/api/v5"
curl -sf -X POST "$api/auth/initial-password" -d '{"password":"bench secret"}' >/dev/null
token=$(curl -sf -X POST "$api/auth/login" -d '{"username":"admin","password":"bench secret"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
guarded=$(measure "role-checked (admin)" "$api/auth/users" "Authorization: Bearer $token")
python3 -c "print(f'role-checked / ping ratio: {float(\"$guarded\") / float(\"$ours\"):.2f}')"
logins=20
start=$(date +%s.%N)
for _ in $(seq $logins); do
  curl -sf -X POST "$api/auth/login" -d '{"username":"admin","password":"bench secret"}' >/dev/null
done
python3 -c "print(f'login (bcrypt cost 10): {($(date +%s.%N) - $start) * 1000 / $logins:.1f} ms each, one at a time')"
rss=$(awk '/VmHWM/ {print $2, $3}' "/proc/${pids[0]}/status")
python3 -c "print(f'ping / nginx ratio: {float(\"$ours\") / float(\"$ceiling\"):.2f}')"
echo "quorvel peak RSS: $rss"

echo "storage: loading 1,000 stored licences (cold: empty derived-key cache; warm: filled)" >&2
build/bench/bench/storage_bench --benchmark_format=console 2>&1 | grep -E '^(Load|Benchmark|-)' >&2
