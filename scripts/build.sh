#!/usr/bin/env bash
# Builds the server. Usage: scripts/build.sh [release|test|bench|tsan|fuzz]
#   release: optimised, no tests (build/release)   test: with tests, ASan + UBSan (build/test)
#   bench: optimised, with the benchmark programs (build/bench)
#   tsan: ThreadSanitizer, only the tests that run threads and what they link (build/tsan)
#   fuzz: the libFuzzer harnesses, clang 19 with ASan + UBSan (build/fuzz; scripts/fuzz.sh runs them)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
targets=()  # what ninja builds; all when empty

case "$kind" in
  release) dir="$root/build/release"; flags=(-DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF) ;;
  bench)   dir="$root/build/bench"; flags=(-DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=ON) ;;
  # -O1 -g1: the sanitizers need little optimisation and line tables only, and a cold build of the
  # tests at -O2 -g took twice as long on two cores.
  test)    dir="$root/build/test"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON -DQUORVEL_SANITIZE=ON
                                          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                                          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  # The test kind's flags with ThreadSanitizer; the program itself is not built.
  tsan)    dir="$root/build/tsan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON -DQUORVEL_TSAN=ON
                                          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                                          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
           targets=(quorvel_tsan_tests) ;;
  # -O1 -g1 keeps the sanitizers' reports readable; assertions stay on.
  fuzz)    dir="$root/build/fuzz"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF
                                          -DQUORVEL_WERROR=OFF -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
                                          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")
           targets=(fuzzers) ;;
  *) echo "build.sh: unknown build kind '$kind' (release, test, bench, tsan or fuzz)" >&2; exit 2 ;;
esac

# The web console first: CMake embeds its built files. Its packages are installed when they are
# missing or the lock file changed, and it is rebuilt when its sources changed.
# npm_install DIR: installs DIR's locked packages when they are missing or the lock file changed.
npm_install() {
  local dir=$1 state="$1/node_modules/.quorvel" sum
  command -v npm >/dev/null 2>&1 || { echo "build.sh: npm is missing: run scripts/setup-deps.sh" >&2; exit 1; }
  sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -d "$dir/node_modules" ] || [ "$(cat "$state-lock" 2>/dev/null)" != "$sum" ]; then
    echo "build.sh: installing the packages of ${dir#"$root"/} (npm ci)" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2) ||
      { echo "build.sh: npm ci failed in ${dir#"$root"/}" >&2; exit 1; }
    echo "$sum" >"$state-lock"
  fi
}
web="$root/web"
if [ -f "$web/package.json" ]; then
  npm_install "$web"
  web_state="$web/node_modules/.quorvel"
  source_sum=$(cd "$web" && find index.html package.json package-lock.json tsconfig.json vite.config.ts src public \
                 -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
  if [ ! -f "$web/dist/index.html" ] || [ "$(cat "$web_state-dist" 2>/dev/null)" != "$source_sum" ]; then
    (cd "$web" && npm run --silent build >"$web_state-build.log" 2>&1) ||
      { cat "$web_state-build.log" >&2; echo "build.sh: the web console did not build" >&2; exit 1; }
    echo "$source_sum" >"$web_state-dist"
  fi
fi

# The browser tests and the API document's check run on Node.js packages of their own.
if [ "$kind" = test ] && [ -f "$root/tests/web/package.json" ]; then
  npm_install "$root/tests/web"
fi

# ccache, when installed, keeps compiled objects outside the checkout (its own cache folder), so a
# fresh clone on a machine that built before compiles only what changed. Paths are hashed relative
# to the checkout, so clones in other folders share the cache.
launcher=()
if command -v ccache >/dev/null 2>&1 && [ "${QUORVEL_CCACHE:-1}" != 0 ]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
fi
# Configured again when the recipe changed (the flags above are part of it).
recipe="${flags[*]} ${launcher[*]}"
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.quorvel-recipe" 2>/dev/null)" != "$recipe" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" "${launcher[@]}" >/dev/null
  echo "$recipe" >"$dir/.quorvel-recipe"
fi
# Two jobs at most: the machine has two cores and the compiler is memory-hungry on httplib.
ninja -C "$dir" -j "${QUORVEL_JOBS:-2}" --quiet "${targets[@]}"
