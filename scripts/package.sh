#!/usr/bin/env bash
# Builds the Debian package of the server from the release build and prints its path.
#   scripts/package.sh
# Environment: QUORVEL_PACKAGE_VERSION, the package's version (default: the project's, e.g.
# 2.5.1; a higher one such as 2.5.1+site1 makes an upgrade of an installed package);
# QUORVEL_PACKAGE_DIR, where the .deb is written (default: build/package).
# Install it with `apt install ./build/package/quorvel_<version>_amd64.deb`; packaging/README.md
# says what the package holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

say() { printf 'package.sh: %s\n' "$*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

out=${QUORVEL_PACKAGE_DIR:-$root/build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Standard output carries only the package's path: what the steps print goes to standard error.
bash scripts/setup-deps.sh >&2
bash scripts/build.sh release >&2
# A package without the console would serve a stand-in page in its place.
[ -f web/dist/index.html ] || fail "the web console is not built (web/dist/index.html is missing)"

# The version is passed every time (empty: the project's), so that one given to an earlier run
# does not stay in the release build's cache. Reconfiguring compiles nothing again.
cmake -S "$root" -B build/release -DQUORVEL_PACKAGE_VERSION="${QUORVEL_PACKAGE_VERSION:-}" >/dev/null ||
  fail "CMake did not accept QUORVEL_PACKAGE_VERSION='${QUORVEL_PACKAGE_VERSION:-}' (see above)"

log="$out/cpack.log"
if ! (cd build/release && cpack -G DEB -B "$out") >"$log" 2>&1; then
  cat "$log" >&2
  fail "cpack did not build the package (its output is above and in $log)"
fi
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log" | tail -n 1)
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  cat "$log" >&2
  fail "cpack named no package (see $log)"
fi
say "built $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version) ($(du -h "$deb" | cut -f1))"
echo "$deb"
