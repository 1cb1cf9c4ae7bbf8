#!/usr/bin/env bash
# Builds the server. Usage: scripts/build.sh [release|test|bench]
#   release: optimised, no tests (build/release)   test: with tests, ASan + UBSan (build/test)
#   bench: optimised, with the benchmark programs (build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}

case "$kind" in
  release) dir="$root/build/release"; flags=(-DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF) ;;
  bench)   dir="$root/build/bench"; flags=(-DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=ON) ;;
  test)    dir="$root/build/test"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON -DQUORVEL_SANITIZE=ON) ;;
  *) echo "build.sh: unknown build kind '$kind' (release, test or bench)" >&2; exit 2 ;;
esac

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
# Two jobs at most: the machine has two cores and the compiler is memory-hungry on httplib.
ninja -C "$dir" -j "${QUORVEL_JOBS:-2}" --quiet
