#!/usr/bin/env bash
# HTTPS against nginx serving the same body over TLS with the same certificate (a P-256 key),
# on 127.0.0.1: GET /api/v5/ping at 64 keep-alive connections (the TLS ping ratio), then the rate
# of new handshakes (every request on a new connection, "Connection: close") at 64 connections.
# Usage: bench/tls.sh [SECONDS]   (default 10 per run)
# Environment: QUORVEL_BENCH_BINARY=/path/to/quorvel measures that binary (no set-up or build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-10}
ulimit -n "$(ulimit -Hn)"
source bench/common.sh
bench_binary

bench_work tls

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null

port=$(free_port)
server_config "$work/server.yaml" "$port" "$(sqlite_section "$work/server.db")" \
  "$(printf '  IdleTimeout: 300s\n  TLSCertFile: %s\n  TLSKeyFile: %s' "$work/tls.crt" "$work/tls.key")"
"$binary" "$work/server.yaml" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf --cacert "$work/tls.crt" "https://localhost:$port/api/v5/ping" >/dev/null && break
  sleep 0.1
done
body=$(curl -sf --cacert "$work/tls.crt" "https://localhost:$port/api/v5/ping") ||
  { echo "bench: the HTTPS server did not answer:" >&2; tail -5 "$work/server.err" >&2; exit 1; }

nginx_port=$(free_port)
nginx_config "$work/nginx.conf" "$nginx_port" "$body" ssl "$(printf '    %s\n' \
  "ssl_certificate $work/tls.crt;" "ssl_certificate_key $work/tls.key;" \
  "ssl_protocols TLSv1.2 TLSv1.3;" "ssl_session_cache shared:bench:10m;")"
nginx -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf --cacert "$work/tls.crt" "https://localhost:$nginx_port/" >/dev/null && break
  sleep 0.1
done

echo "tls: ${seconds}s per run, wrk -t2, 64 connections, $(nproc) cores, $(openssl version)" >&2
ours=$(measure "quorvel TLS ping (keep-alive)" 64 "https://127.0.0.1:$port/api/v5/ping")
theirs=$(measure "nginx TLS fixed body (keep-alive)" 64 "https://127.0.0.1:$nginx_port/api/v5/ping")
ours_new=$(measure "quorvel TLS, new handshake each" 64 "https://127.0.0.1:$port/api/v5/ping" \
  "Connection: close")
theirs_new=$(measure "nginx TLS, new handshake each" 64 "https://127.0.0.1:$nginx_port/api/v5/ping" \
  "Connection: close")
ratio "TLS ping / nginx over TLS ($theirs/s), 64 keep-alive connections" "$ours" "$theirs" \
  "goal >= 0.6"
ratio "new TLS handshakes / those of nginx ($theirs_new/s), 64 connections" "$ours_new" "$theirs_new" \
  "quoted"
echo "quorvel peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/${pids[0]}/status")"
