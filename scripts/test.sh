#!/usr/bin/env bash
# Installs what is missing, checks the layering, the names ARCHITECTURE.md gives and the
# formatting, builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer, runs clang-tidy
# (on the build's compile commands) and ESLint, starts a throwaway PostgreSQL server for the
# PostgreSQL tests, and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup-deps.sh
bash scripts/check-includes.sh
bash scripts/check-names.sh
bash scripts/check-format.sh
bash scripts/build.sh test
bash scripts/lint.sh
(cd web && npm run --silent lint)

# The server goes away however the run ends.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-pg.XXXXXX")
trap 'bash "$root/scripts/pg-test-server.sh" stop "$pg_dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
pg_env=$(bash scripts/pg-test-server.sh start "$pg_dir")
eval "$pg_env"

cd build/test
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --output-on-failure -j 2 "$@"
