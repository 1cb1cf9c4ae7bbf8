#!/usr/bin/env bash
# Installs what is missing, checks the layering, the names ARCHITECTURE.md gives and the
# formatting, builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and the tests
# that run threads with ThreadSanitizer, fuzzes every parser of outside input, runs clang-tidy (on the build's compile commands) and
# ESLint, starts a throwaway PostgreSQL server for the PostgreSQL tests, and runs every test of both
# builds through CTest (arguments go to both ctest runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Each step says how long it took, so a slow run shows where its time went.
step() {
  local started=$SECONDS
  "$@"
  echo "test.sh: $* took $((SECONDS - started)) s" >&2
}

step bash scripts/setup-deps.sh
step bash scripts/check-includes.sh
step bash scripts/check-names.sh
step bash scripts/check-format.sh
step bash scripts/build.sh test
# The tests that run threads, again under ThreadSanitizer (build/tsan: only what they need).
step bash scripts/build.sh tsan
step bash scripts/lint.sh
# Every parser of outside input under libFuzzer (clang 19, ASan + UBSan): the kept regression
# inputs, then 30 s per harness. Long runs: scripts/fuzz.sh 3600.
step bash scripts/fuzz.sh 30
step npm --prefix web run --silent lint
# The Debian package: built, checked (lintian, systemd-analyze), installed, run as its user,
# upgraded and purged (as root; skipped otherwise).
step bash tests/package/package_test.sh

# The server goes away however the run ends.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-pg.XXXXXX")
trap 'bash "$root/scripts/pg-test-server.sh" stop "$pg_dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
pg_env=$(bash scripts/pg-test-server.sh start "$pg_dir")
eval "$pg_env"

cd build/test
tests_started=$SECONDS
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --output-on-failure -j 2 "$@"
echo "test.sh: ctest took $((SECONDS - tests_started)) s" >&2

cd "$root/build/tsan"
tests_started=$SECONDS
ctest --output-on-failure -j 2 "$@"
echo "test.sh: ctest of the ThreadSanitizer build took $((SECONDS - tests_started)) s" >&2
