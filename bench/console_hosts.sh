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

work=$(mktemp -d /tmp/quorvel-console-bench-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The server does not start without a document key (cloud: SharedKey).
cat >"$work/server.yaml" <<CONF
database:
  Type: sqlite
  Path: $work/server.db
server:
  Port: "$port"
  LogDestination: $work/server.log
  JWTSigningKey: "$(head -c 24 /dev/urandom | base64)"
cloud:
  SharedKey: "$(head -c 18 /dev/urandom | base64)"
  DisableSync: true
CONF
"$binary" "$work/server.yaml" >"$work/server.out" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/v5/ping" >/dev/null && break; sleep 0.1; done
script=$(curl -sf "http://127.0.0.1:$port/" | grep -o '/assets/[^"]*\.js' | head -1)
[ -n "$script" ] || { echo "console_hosts: the index page links no script" >&2; exit 1; }
python3 bench/console_hosts.py "$port" "$pid" "$script" "$seconds" "$connections"
