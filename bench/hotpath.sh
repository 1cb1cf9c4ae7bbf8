#!/usr/bin/env bash
# The hot path: what client applications and operators' tools do over and over, against ping on
# the same server and run.
#   - licence read: GET /api/v5/license/{id} over 100 licences, 64 connections, warm;
#   - role-checked request: GET /api/v5/auth/users with an administrator's token;
#   - a storm of refused registrations (100 licences whose one seat is taken), against the granted
#     ones;
#   - seat registration of new users over 100 licences at 64 connections and at 1, with group
#     commit (the default) and with `DisableGroupCommit: true` (one commit per request), against
#     the disk's own rate: a plain insert-and-commit loop on a SQLite file in the same folder, with
#     SQLite's default durability (as the server's plain `sqlite` files have it).
#   - a site: 10,000 simulated clients over 1,000 licences renewing every 10 s and reading every
#     60 s, for 60 s (bench/site.py; QUORVEL_BENCH_SITE_SECONDS changes the 60 s).
# On SQLite, and with QUORVEL_BENCH_PG=1 also on a throwaway PostgreSQL server with fsync on.
# Prints each figure and each ratio with the figure it compares against.
# Usage: bench/hotpath.sh [SECONDS]   (default 10 per run; about 4 minutes a back-end)
# Environment: QUORVEL_BENCH_BINARY=/path/to/quorvel measures that binary (build/bench must then
# hold seat_bench already).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-10}
ulimit -n "$(ulimit -Hn)"
source bench/common.sh
bench_binary
seat_bench=build/bench/bench/seat_bench
[ -x "$seat_bench" ] || { echo "bench: $seat_bench is not built" >&2; exit 2; }

bench_work hotpath
# A registration waits behind the 63 others: wrk's default 2 s timeout would drop the slow ones.
wrk_timeout=30s

# start_server NAME DATABASE_SECTION [SERVER_LINES] [DATABASE_LINES] -> sets $base, $api, $server
start_server() {
  local port conf
  port=$(free_port)
  conf="$work/$1.yaml"
  server_config "$conf" "$port" "$2${4:+$'\n'$4}" "${3:-}"
  # The licences (ids 1-3, 101-200, 1001-2000, unlimited seats), stored under this configuration's
  # document key.
  "$seat_bench" --prepare "$conf" >/dev/null 2>"$work/prepare-$1.log" ||
    { cat "$work/prepare-$1.log" >&2; exit 1; }
  "$binary" "$conf" >"$work/$1.out" 2>"$work/$1.err" &
  server=$!
  pids+=("$server")
  base="http://127.0.0.1:$port"
  api="$base/api/v5"
  for _ in $(seq 100); do curl -sf "$api/ping" >/dev/null && return 0; sleep 0.1; done
  echo "bench: the server of $1 did not start:" >&2
  tail -5 "$work/$1.err" >&2
  exit 1
}
stop_server() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }

# registrations ENGINE NAME DATABASE_SECTION [DATABASE_LINES] -> "rate64 rate1 denied64"
# denied64: new users on the 100 licences 301-400, whose one seat is taken: every one is refused
# (and recorded as a denial in the usage history).
registrations() {
  local r64 r1 denied
  start_server "$2" "$3" "  DisableUserAuth: true" "${4:-}"
  r64=$(measure "$1 register new, 100 licences, $2" 64 "$base" "" user 101 100 new "$2")
  r1=$(measure "$1 register new, 100 licences, $2" 1 "$base" "" user 101 100 new "$2-1")
  denied=$(measure "$1 refused (seat taken), 100 licences, $2" 64 "$base" "" user 301 100 new "$2-d")
  stop_server
  echo "$r64 $r1 $denied"
}

disk_rate() {  # the durable commits per second of a plain SQLite file in $work
  python3 - "$work/disk-rate.db" "$seconds" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
n, end = 0, time.monotonic() + min(float(sys.argv[2]), 5.0)
while time.monotonic() < end:
    db.execute("BEGIN")
    db.execute("INSERT INTO t (v) VALUES (?)", ("x" * 100,))
    db.execute("COMMIT")
    n += 1
print(round(n / min(float(sys.argv[2]), 5.0), 1))
PY
}

engine_runs() {  # ENGINE DATABASE_SECTION_OF(NAME)
  local engine=$1 section=$2 db ping reads guarded token grouped single
  echo "== $engine: ${seconds}s per run, wrk -t2" >&2
  db=$($section reads)
  start_server reads "$db" "  DisableUserAuth: true"
  ping=$(measure "$engine ping" 64 "$api/ping")
  measure "$engine licence read (warming)" 64 "$base" "" read 101 100 x >/dev/null
  reads=$(measure "$engine licence read, 100 licences" 64 "$base" "" read 101 100 x)
  stop_server
  ratio "$engine licence read / ping ($ping/s)" "$reads" "$ping" \
    "goal >= $([ "$engine" = sqlite ] && echo 0.5 || echo 0.3)"

  db=$($section guarded)
  start_server guarded "$db"
  curl -sf -X POST "$api/auth/initial-password" -d '{"password":"bench secret"}' >/dev/null
  token=$(curl -sf -X POST "$api/auth/login" -d '{"username":"admin","password":"bench secret"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  ping=$(measure "$engine ping" 64 "$api/ping")
  guarded=$(measure "$engine role-checked (admin)" 64 "$api/auth/users" "Authorization: Bearer $token")
  stop_server
  ratio "$engine role-checked / ping ($ping/s)" "$guarded" "$ping" "goal >= 0.6"

  db=$($section grouped)
  read -r -a grouped <<<"$(registrations "$engine" grouped "$db")"
  db=$($section single)
  read -r -a single <<<"$(registrations "$engine" single "$db" "  DisableGroupCommit: true")"
  ratio "$engine registration, group commit / one commit per request (${single[0]}/s), 64 clients" \
    "${grouped[0]}" "${single[0]}" "goal >= 2 on PostgreSQL"
  ratio "$engine registration at 1 client, group commit / one commit per request (${single[1]}/s)" \
    "${grouped[1]}" "${single[1]}" "about 1; compare the p99 above"
  ratio "$engine refused registration / granted registration (${grouped[0]}/s), 64 clients" \
    "${grouped[2]}" "${grouped[0]}" "goal >= 1: a denial costs no more than a grant"
  if [ "$engine" = sqlite ]; then
    local disk
    disk=$(disk_rate)
    echo "disk: $disk durable single-row commits per second (plain SQLite file, default durability)" >&2
    ratio "sqlite registration with group commit / the disk commit rate ($disk/s)" \
      "${grouped[0]}" "$disk" "goal >= 5"
  fi
}

# A site: 10,000 clients over the 1,000 licences 1001-2000, each renewing every 10 s and reading
# its licence every 60 s, for 60 s (bench/site.py). Every client comes from 127.0.0.1: the cap of
# one address must hold them all.
site_run() {  # ENGINE DATABASE_SECTION_OF(NAME)
  local db
  db=$($2 site)
  start_server site "$db" "$(printf '  DisableUserAuth: true\n  IdleTimeout: 300s\n  MaxConnectionsPerAddress: 16384')"
  echo "== $1: a site of 10,000 clients for ${QUORVEL_BENCH_SITE_SECONDS:-60} s" >&2
  python3 bench/site.py --port "${base##*:}" --pid "$server" --seconds "${QUORVEL_BENCH_SITE_SECONDS:-60}"
  stop_server
}

sqlite_db() { sqlite_section "$work/$1.db"; }
engine_runs sqlite sqlite_db
site_run sqlite sqlite_db

if [ "${QUORVEL_BENCH_PG:-}" = 1 ]; then
  pg_dir=$(mktemp -d /tmp/quorvel-pg.XXXXXX)
  eval "$(QUORVEL_PG_FSYNC=on bash scripts/pg-test-server.sh start "$pg_dir")"
  trap 'bash scripts/pg-test-server.sh stop "$pg_dir" >/dev/null 2>&1 || true; bench_cleanup' EXIT
  pg_db() {
    psql -h "$QUORVEL_TEST_PG_HOST" -p "$QUORVEL_TEST_PG_PORT" -U "$QUORVEL_TEST_PG_USER" \
      -d postgres -qc "CREATE DATABASE hot_$1" >/dev/null
    printf 'database:\n  Type: postgres\n  Host: %s\n  Port: %s\n  User: %s\n  Name: hot_%s\n  SSLMode: disable' \
      "$QUORVEL_TEST_PG_HOST" "$QUORVEL_TEST_PG_PORT" "$QUORVEL_TEST_PG_USER" "$1"
  }
  engine_runs postgres pg_db
  site_run postgres pg_db
fi
