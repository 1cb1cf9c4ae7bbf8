# The seat pool's part of bench/run.sh, sourced by it (it uses its free_port, wait_http, measure,
# ratio, $work, $pids, $binary, $seat_bench and $seconds).
#
# seat_runs ENGINE DATABASE_SECTION: `seat_bench --prepare` stores the licences, the 1,000 names the
# renewal runs renew (on licence 1, and over licences 101 to 200) and 10,000 live leases over
# 1,000 licences (5,000 seat and 5,000 feature leases, ending in an hour); the server starts on
# them without user tokens. seat_bench measures the raw rate of the registration statements on the
# same engine; wrk measures ping, licence read, seat registration of new users and renewals on one
# licence and over 100, feature registration and consumption addition. Prints the rates, the
# ratios the goals name, the server's RSS at start and after the runs (its lease expiry job ran
# over the live leases every 10 s meanwhile), one expiry pass timed on the server's database (its
# lease rows: the live leases, the renewal names and the new users the runs registered) and
# seat_bench's expiry benchmarks. Stops the server at the end.

raw_rate() {  # json-file benchmark-name -> registrations per second
  python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"].startswith(sys.argv[2] + "/"): print(round(b["rate"], 1)); break
else: print("nan")' "$1" "$2"
}

rss() { awk '/VmRSS|VmHWM/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$1/status"; echo; }

seat_runs() {
  local engine=$1 port conf api connections=64 tag
  # A write waits behind the 63 others: wrk's default 2 s timeout would drop the slow ones from the
  # count and report a rate above what was served.
  local wrk_timeout=30s
  port=$(free_port)
  conf="$work/seats-$engine.yaml"
  server_config "$conf" "$port" "$2" "$(printf '  DisableUserAuth: true\n  IdleTimeout: 300s')"
  "$seat_bench" --prepare "$conf" >/dev/null
  "$binary" "$conf" 2>"$work/seats-$engine.err" &
  local server=$!
  pids+=("$server")
  api="http://127.0.0.1:$port/api/v5"
  wait_http "$api/ping"
  echo "$engine server at start: $(rss "$server")"

  echo "seats on $engine: raw rate of the registration statements (seat_bench, one thread)" >&2
  "$seat_bench" --benchmark_filter="^RawRegistration/$engine/" \
    --benchmark_out="$work/raw-$engine.json" --benchmark_out_format=json 2>&1 |
    { grep -E '^(Raw|Benchmark|-)' || true; } >&2

  echo "seats on $engine: wrk -t2 -c$connections, ${seconds}s per run" >&2
  tag=$(date +%s)
  local base="http://127.0.0.1:$port" ping read new1 renew1 new100 renew100 feature consumption
  ping=$(measure "ping" $connections "$api/ping")
  read=$(measure "licence read" $connections "$api/license/1")
  new1=$(measure "register new, 1 licence" $connections "$base" "" user 1 1 new "$tag")
  renew1=$(measure "renew, 1 licence" $connections "$base" "" user 1 1 1000)
  new100=$(measure "register new, 100 licences" $connections "$base" "" user 101 100 new "$tag")
  renew100=$(measure "renew, 100 licences" $connections "$base" "" user 101 100 1000)
  feature=$(measure "feature register new" $connections "$base" "" feature 2 1 new "$tag")
  consumption=$(measure "consumption add" $connections "$base" "" consumption 3 1 new)

  local json="$work/raw-$engine.json" raw
  for run in "new 1 $new1" "renew 1 $renew1" "new 100 $new100" "renew 100 $renew100"; do
    set -- $run
    raw=$(raw_rate "$json" "RawRegistration/$engine/$1/$2licences")
    ratio "$engine registration ($1 users, $2 licences) / raw ($raw/s)" "$3" "$raw" "goal >= 0.5"
  done
  ratio "$engine licence read / ping" "$read" "$ping" "goal >= 0.3"
  ratio "$engine feature registration / registration" "$feature" "$new1" "goal >= 0.3"
  ratio "$engine consumption addition / registration" "$consumption" "$new1" "goal >= 0.3"

  echo "$engine server with 10,000 live leases over 1,000 licences, after the runs: $(rss "$server")"
  "$seat_bench" --expire "$conf" | { grep "expiry pass" || true; }
  "$seat_bench" --benchmark_filter="^Expiry[A-Za-z]*/$engine/" 2>&1 |
    { grep -E '^(Expiry|Benchmark|-)' || true; } >&2
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
