# Shared set-up of the benchmark scripts, sourced by them: a work folder removed at exit with the
# processes started into `pids`, a free loopback port, waiting for an address to answer, and the
# server configuration every run starts from.
#
#   bench_binary               sets $binary: $QUORVEL_BENCH_BINARY, or else build/bench's server,
#                              after installing what is missing and building it
#   bench_work NAME            makes $work (/tmp/quorvel-NAME-XXXXXX) and the exit trap
#   free_port                  prints a free port of 127.0.0.1
#   wait_http URL              waits up to 10 s for URL to answer 2xx, or stops the script
#   server_config FILE PORT DATABASE_SECTION [SERVER_LINES]
#                              writes a server configuration: the database section as given, the
#                              port, a log in $work, random signing and document keys, no
#                              synchronisation; SERVER_LINES (already indented) join `server:`
#   measure NAME CONNECTIONS URL [HEADER] [bench/seat.lua ARGUMENTS...]
#                              runs wrk -t2 for $seconds (and $wrk_timeout when set), prints
#                              the rate and latencies, and returns the rate on standard output
#   ratio TEXT A B GOAL        prints "TEXT: A/B (GOAL)"
#   nginx_head WORKERS         prints the head of an nginx configuration (files under $work/nginx)
#                              up to inside its http block
#   nginx_config FILE PORT BODY [LISTEN_SUFFIX] [SERVER_LINES]
#                              writes an nginx configuration (files under $work/nginx) that
#                              answers BODY as JSON to every path on 127.0.0.1:PORT

pids=()
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

bench_binary() {
  if [ -z "${QUORVEL_BENCH_BINARY:-}" ]; then
    QUORVEL_BENCH=1 bash scripts/setup-deps.sh
    bash scripts/build.sh bench
    binary=build/bench/src/quorvel
  else
    binary=$QUORVEL_BENCH_BINARY
  fi
}

bench_work() {
  work=$(mktemp -d "/tmp/quorvel-$1-XXXXXX")
  trap bench_cleanup EXIT
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_http() {
  for _ in $(seq 100); do curl -sf "$1" >/dev/null && return 0; sleep 0.1; done
  echo "bench: $1 did not answer" >&2
  exit 1
}

# The server does not start without a document key (cloud: SharedKey).
server_config() {
  cat >"$1" <<CONF
$3
server:
  Port: "$2"
  LogDestination: $1.log
  JWTSigningKey: "$(head -c 24 /dev/urandom | base64)"
${4:-}
cloud:
  SharedKey: "$(head -c 18 /dev/urandom | base64)"
  DisableSync: true
CONF
}

sqlite_section() { printf 'database:\n  Type: sqlite\n  Path: %s' "$1"; }

# name connections url [header] [bench/seat.lua arguments...] -> prints "name rps p50 p99",
# returns rps
measure() {
  local out script=()
  [ $# -gt 4 ] && script=(-s bench/seat.lua "$3" -- "${@:5}")
  [ ${#script[@]} -eq 0 ] && script=("$3")
  out=$(wrk -t"$(($2 < 2 ? $2 : 2))" -c"$2" -d"${seconds}s" --latency ${wrk_timeout:+--timeout "$wrk_timeout"} \
    ${4:+-H "$4"} "${script[@]}")
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(grep -E '^ *(Socket errors|Non-2xx)' <<<"$out" | sed 's/^ *//' | paste -sd';' || true)
  printf '%-40s %10s req/s   p50 %-9s p99 %-9s %s\n' "$1 ($2)" "$rps" "$p50" "$p99" "$errors" >&2
  echo "$rps"
}
ratio() { python3 -c "print(f'$1: {float(\"$2\") / float(\"$3\"):.2f} ($4)')"; }

nginx_head() {
  mkdir -p "$work/nginx"
  cat <<CONF
worker_processes $1;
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
CONF
}

nginx_config() {
  {
    nginx_head auto
    cat <<CONF
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$2${4:+ $4};
${5:-}
    location / { default_type application/json; return 200 '$3'; }
  }
}
CONF
  } >"$1"
}
