#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang 19 (ASan + UBSan) in build/fuzz and runs
# each one. Usage:
#   scripts/fuzz.sh [SECONDS]      replays the regressions, then runs every harness SECONDS (60)
#   scripts/fuzz.sh --regressions  replays every file of tests/fuzz/regressions/<name>/ once
#   scripts/fuzz.sh --build-only   builds the harnesses and stops
# QUORVEL_FUZZ_AT_ONCE (2, one per core) sets how many harnesses run at the same time.
# Each run starts from a scratch copy of tests/fuzz/corpus/<name> and the working corpus
# build/fuzz/corpus/<name>, which keeps what the runs find (the checkout never changes). Crash,
# leak and timeout inputs go to build/fuzz/artifacts/<name>/, each run's output to
# build/fuzz/logs/<name>.log. Exits 1 when any harness finds a fault. Installs nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/fuzz"
fuzz="$root/tests/fuzz"

say() { printf 'fuzz.sh: %s\n' "$*" >&2; }
usage() { say "usage: scripts/fuzz.sh [SECONDS | --regressions | --build-only]"; exit 2; }

mode=run
seconds=60
case "${1:-}" in
  --regressions) mode=regressions ;;
  --build-only) mode=build ;;
  "") ;;
  *[!0-9]* | 0) usage ;;
  *) seconds=$1 ;;
esac
[ $# -le 1 ] || usage
at_once=${QUORVEL_FUZZ_AT_ONCE:-2}
case "$at_once" in
  *[!0-9]* | "" | 0) say "QUORVEL_FUZZ_AT_ONCE must be a positive number"; exit 2 ;;
esac

# Each harness and the largest input it is given: what its parser meets in practice, with room to
# spare (headers are capped at 16 KiB, offline files hold a bundle's answers).
harnesses=(http_request json_body form_data offline_upload token config cron service_answer)
declare -A max_len=(
  [http_request]=16384 [json_body]=4096 [form_data]=8192 [offline_upload]=32768
  [token]=2048 [config]=8192 [cron]=256 [service_answer]=16384
)

# The tool chain: clang 19 and its libFuzzer and sanitizer runtime (Debian's libclang-rt-19-dev).
missing=()
for tool in clang-19 clang++-19 cmake ninja; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "${#missing[@]}" -eq 0 ]; then
  probe=$(mktemp -d)
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {' \
    '  return 0;' '}' >"$probe/probe.cpp"
  clang++-19 -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1 || missing+=("the libFuzzer runtime (libclang-rt-19-dev)")
  rm -rf "$probe"
fi
if [ "${#missing[@]}" -gt 0 ]; then
  say "missing: ${missing[*]}"
  say "install what the build needs with: bash scripts/setup-deps.sh"
  exit 1
fi

bash "$root/scripts/build.sh" fuzz
[ "$mode" = build ] && exit 0

binary() { echo "$dir/tests/fuzz/$1_fuzz"; }
# UBSan's reports end the run like ASan's; leaks are reported at the end of each input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
common=(-timeout=10 -rss_limit_mb=2048)

# Every committed regression input through its harness once.
regressions() {
  local failed=0 name files
  for name in "${harnesses[@]}"; do
    [ -d "$fuzz/regressions/$name" ] || continue
    mapfile -t files < <(find "$fuzz/regressions/$name" -type f | sort)
    [ "${#files[@]}" -gt 0 ] || continue
    mkdir -p "$dir/logs"
    # No RSS thread for a replay of a few inputs (its state is reported as a leak when the
    # process ends before the thread starts); the malloc limit still holds.
    if (cd "$dir" && "$(binary "$name")" -timeout=10 -rss_limit_mb=0 -malloc_limit_mb=2048 \
      "${files[@]}") \
      >"$dir/logs/$name.regressions.log" 2>&1; then
      printf 'regressions %-15s %3d inputs  PASS\n' "$name" "${#files[@]}"
    else
      printf 'regressions %-15s %3d inputs  FAIL (see %s)\n' "$name" "${#files[@]}" \
        "${dir#"$root"/}/logs/$name.regressions.log"
      failed=1
    fi
  done
  return "$failed"
}

status=0
regressions || status=1
[ "$mode" = regressions ] && exit "$status"

# One harness for SECONDS; writes its summary line to $dir/logs/NAME.summary.
run_one() {
  local name=$1 work="$dir/corpus/$1" artifacts="$dir/artifacts/$1" log="$dir/logs/$1.log"
  local scratch before after dict=() rc=0
  scratch=$(mktemp -d "$dir/scratch.XXXXXX")
  mkdir -p "$work" "$artifacts"
  [ -d "$fuzz/corpus/$name" ] && cp -R "$fuzz/corpus/$name/." "$scratch/"
  [ -f "$fuzz/dict/$name.dict" ] && dict=(-dict="$fuzz/dict/$name.dict")
  before=$(find "$work" -type f | wc -l)
  local started
  started=$(date +%s)
  (cd "$scratch" && "$(binary "$name")" "${common[@]}" -max_len="${max_len[$name]}" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$work" "$scratch") >"$log" 2>&1 || rc=$?
  rm -rf "$scratch"
  after=$(find "$work" -type f | wc -l)
  local execs rate stat cov ft verdict crash
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  stat=$(grep -E '^#[0-9]+[[:space:]]+(INITED|NEW|REDUCE|pulse|DONE|RELOAD)' "$log" |
    tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$stat")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$stat")
  crash=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  local reports='ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)'
  if [ "$rc" -eq 0 ] && [ -z "$crash" ] && ! grep -qE "$reports|runtime error:" "$log"; then
    verdict=PASS
  else
    verdict="FAIL ${crash:-(rc $rc, see ${log#"$root"/})}"
  fi
  printf '%-15s %9s execs %6s/s  cov %-5s ft %-6s corpus %5d (+%d)  %3ds  %s\n' "$name" \
    "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$after" "$((after - before))" \
    "$(($(date +%s) - started))" "$verdict" >"$dir/logs/$name.summary"
  [ "$verdict" = PASS ]
}

# Two harnesses at a time on the two cores, unless told otherwise.
mkdir -p "$dir/logs"
say "running ${#harnesses[@]} harnesses for ${seconds}s each, $at_once at a time"
running=0
for name in "${harnesses[@]}"; do
  rm -f "$dir/logs/$name.summary"
  if [ "$running" -ge "$at_once" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait || true
for name in "${harnesses[@]}"; do
  if [ -f "$dir/logs/$name.summary" ]; then
    line=$(cat "$dir/logs/$name.summary")
  else
    line="$name: no summary (see ${dir#"$root"/}/logs/$name.log) FAIL"
  fi
  echo "$line"
  [[ "$line" == *PASS ]] || status=1
done
exit "$status"
