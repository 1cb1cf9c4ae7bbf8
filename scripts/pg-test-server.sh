#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: a fresh cluster in a temporary folder, reached over
# 127.0.0.1 on a free port (never 5432); the superuser logs in without a password.
#
#   eval "$(scripts/pg-test-server.sh start [DIR])"   starts one; prints the export lines of its
#                                                      settings
#   scripts/pg-test-server.sh env [DIR]                prints them again
#   scripts/pg-test-server.sh stop [DIR]               stops it and removes its folder
#
# DIR is the server's folder: for `start` a new one by default, or an empty folder named
# quorvel-pg.* made beforehand (so that a caller can stop it whatever happens during the start);
# for `env` and `stop` $QUORVEL_PG_DIR, which `start` exports. Tests read QUORVEL_TEST_PG_HOST,
# QUORVEL_TEST_PG_PORT and QUORVEL_TEST_PG_USER (the superuser; the password is empty).
# The server runs with fsync off (the tests need no durability); QUORVEL_PG_FSYNC=on keeps it,
# for the benchmarks that measure commits.
set -euo pipefail

say() { printf 'pg-test-server: %s\n' "$*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

find_bindir() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$dir" ] && [ -x "$dir/initdb" ]; then
    printf '%s\n' "$dir"
    return
  fi
  if command -v initdb >/dev/null 2>&1; then
    dirname "$(command -v initdb)"
    return
  fi
  fail "no PostgreSQL server binaries (initdb) found; install the postgresql package (scripts/setup-deps.sh)"
}

# The cluster's files belong to the user that runs the server: initdb refuses to run as root.
if [ "$(id -u)" -eq 0 ]; then
  server_user=postgres
  getent passwd "$server_user" >/dev/null || fail "running as root, but there is no user $server_user"
  as_server() { runuser -u "$server_user" -- "$@"; }
else
  server_user=$(id -un)
  as_server() { "$@"; }
fi

free_port() {
  # The kernel picks a free port when asked to bind port 0; the server then claims it.
  if command -v python3 >/dev/null 2>&1 &&
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null; then
    return
  fi
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    # Nothing answers a connection there.
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      printf '%s\n' "$port"
      return
    fi
  done
}

print_env() {  # dir
  local dir=$1
  [ -f "$dir/port" ] || fail "no test server in ${dir:-(no folder given)}"
  printf 'export QUORVEL_PG_DIR=%q\n' "$dir"
  printf 'export QUORVEL_TEST_PG_HOST=127.0.0.1\n'
  printf 'export QUORVEL_TEST_PG_PORT=%s\n' "$(cat "$dir/port")"
  printf 'export QUORVEL_TEST_PG_USER=%q\n' "$(cat "$dir/user")"
}

start() {  # [dir]
  local bindir dir=${1:-} port attempt
  bindir=$(find_bindir)
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-pg.XXXXXX")
  else
    check_dir "$dir"
    [ -d "$dir" ] && [ -z "$(ls -A "$dir")" ] || fail "start: $dir is not an empty folder"
  fi
  chmod 0755 "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown "$server_user:" "$dir"; fi
  # The server user must be able to read the working folder.
  cd "$dir"
  if ! as_server "$bindir/initdb" -D "$dir/data" -U "$server_user" -A trust --no-sync -E UTF8 \
    --locale=C >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    rm -rf "$dir"
    fail "initdb"
  fi
  # The superuser logs in without a password; other roles need theirs, so that tests can check a
  # password end to end.
  printf '%s\n' 'local all all trust' "host all $server_user 127.0.0.1/32 trust" \
    'host all all 127.0.0.1/32 scram-sha-256' >"$dir/data/pg_hba.conf"
  printf '%s\n' "$server_user" >"$dir/user"
  # Another process may take the chosen port before the server binds it: try a few.
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    [ "$port" != 5432 ] || continue
    if as_server "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=${QUORVEL_PG_FSYNC:-off}" start >/dev/null 2>&1; then
      printf '%s\n' "$port" >"$dir/port"
      print_env "$dir"
      say "started on 127.0.0.1:$port in $dir"
      return
    fi
    say "could not start on port $port (attempt $attempt)"
  done
  tail -n 20 "$dir/server.log" >&2 || true
  rm -rf "$dir"
  fail "pg_ctl start"
}

check_dir() {  # dir
  case "$(basename "$1")" in quorvel-pg.*) ;; *) fail "$1 is not a test server folder (quorvel-pg.*)" ;; esac
}

stop() {  # dir
  local dir=$1 bindir
  [ -n "$dir" ] || fail "stop: no folder given and QUORVEL_PG_DIR is not set"
  [ -d "$dir" ] || return 0
  check_dir "$dir"
  bindir=$(find_bindir)
  cd "$dir"
  if [ -f "$dir/data/postmaster.pid" ]; then
    if ! as_server "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 &&
      ! as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1; then
      tail -n 20 "$dir/server.log" >&2 || true
      fail "pg_ctl stop; the server's folder $dir is kept"
    fi
  fi
  cd /
  rm -rf "$dir"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-${QUORVEL_PG_DIR:-}}" ;;
  env) print_env "${2:-${QUORVEL_PG_DIR:-}}" ;;
  *)
    say "usage: $0 start|stop|env [DIR]"
    exit 2
    ;;
esac
