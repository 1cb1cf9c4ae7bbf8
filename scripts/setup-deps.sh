#!/usr/bin/env bash
# Installs what building, running and testing the server needs, and builds the two libraries that
# Debian 12 does not carry in a usable version (SQLCipher 4 and cpp-httplib 0.18) from the source
# packages of Debian's next release into .deps/. Idempotent and quiet when everything is there.
#
# Built libraries are also kept in a per-user cache (QUORVEL_CACHE_DIR, default
# ~/.cache/quorvel), in a folder named after the exact source version and build recipe, with a
# checksum list that is verified before every reuse: a fresh clone on a machine that built before
# copies them instead of fetching and compiling again. A cache entry that fails verification is
# rebuilt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
sqlcipher_version=4.6.1-2

say() { printf 'setup-deps: %s\n' "$*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev
  libpq-dev unixodbc-dev tdsodbc freetds-dev
  libcpp-jwt-dev libcrypt-dev uuid-dev
  libboost1.81-dev libgtest-dev libgmock-dev libbenchmark-dev postgresql openssl
  tcl dpkg-dev curl ca-certificates ccache zlib1g-dev
  # The metrics' text format (its core library).
  prometheus-cpp-dev
  # The checks of scripts/lint.sh and scripts/check-format.sh (clang 14 cannot read libstdc++ 12's
  # <expected>).
  clang-tidy-19 clang-format-19
  # The compiler, libFuzzer and sanitizer runtime of the fuzzing harnesses (scripts/fuzz.sh).
  clang-19 libclang-rt-19-dev
  # The Debian package's checks (tests/package): lintian, systemd-analyze and logrotate's syntax check.
  lintian systemd logrotate
)
# The web console's tool chain: Debian's Node.js and npm, unless the machine already has both.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
# The browser tests drive Debian's Chromium, headless, and scrape the server with Debian's
# Prometheus (its promtool checks the metrics and the README's alert rules).
packages+=(chromium prometheus)
if [ "${QUORVEL_BENCH:-}" = 1 ]; then packages+=(wrk nginx-light); fi

apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq >/dev/null || fail "apt-get update could not read the package lists"
    apt_updated=1
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null || fail "apt-get install ${missing[*]}"
fi

# The deb-src entry for the next release uses the mirror and keyring of the machine's own Debian entry.
trixie_src=/etc/apt/sources.list.d/quorvel-trixie-src.sources
ensure_trixie_src() {
  [ -f "$trixie_src" ] && return 0
  local uri="" keyring=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    keyring=$(awk '/^Signed-By:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit} }' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || fail "no Debian mirror found in the apt configuration to fetch trixie sources from"
  [ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$keyring" | "${sudo_cmd[@]}" tee "$trixie_src" >/dev/null
  apt_updated=0
}

fetch_source() {  # name version destdir
  local name=$1 version=$2 dest=$3
  ensure_trixie_src
  apt_update
  mkdir -p "$dest"
  (cd "$dest" && apt-get -qq -o APT::Sandbox::User=root source "$name=$version" >source.log 2>&1 &&
      mv "$(find . -mindepth 1 -maxdepth 1 -type d | head -n 1)" src) ||
    fail "could not fetch the source package $name=$version (see $dest/source.log)"
}

cache_root=${QUORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel}

# Copies a verified cache entry to dest; fails when there is none or it does not verify.
restore_cached() {  # entry dest
  local entry=$1 dest=$2
  [ -f "$entry/SHA256SUMS" ] || return 1
  (cd "$entry" && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1) || {
    say "cache entry $entry failed verification; rebuilding it"
    rm -rf "$entry"
    return 1
  }
  rm -rf "$dest.tmp" && mkdir -p "$dest.tmp"
  (cd "$entry" && tar cf - --exclude=SHA256SUMS .) | (cd "$dest.tmp" && tar xf -) || return 1
  rm -rf "$dest" && mv "$dest.tmp" "$dest"
}

# Stores a finished build in the cache with its checksum list (best effort: a read-only cache only
# costs the next clone a rebuild).
store_cached() {  # src entry
  local src=$1 entry=$2
  mkdir -p "$(dirname "$entry")" 2>/dev/null || return 0
  rm -rf "$entry.tmp" && cp -a "$src" "$entry.tmp" 2>/dev/null || return 0
  (cd "$entry.tmp" && find . -type f ! -name SHA256SUMS -print0 | sort -z | xargs -0 sha256sum >SHA256SUMS) &&
    rm -rf "$entry" && mv "$entry.tmp" "$entry" || rm -rf "$entry.tmp"
}

# cpp-httplib header
httplib_series=0.18
httplib_dir="$deps/httplib"
if [ ! -f "$httplib_dir/include/httplib.h" ]; then
  cached=$(ls -d "$cache_root"/httplib-"$httplib_series".* 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$cached" ] || ! restore_cached "$cached" "$httplib_dir"; then
    ensure_trixie_src
    apt_update
    httplib_version=$(apt-cache showsrc cpp-httplib | awk '/^Version: 0\.18\./ {print $2; exit}')
    [ -n "$httplib_version" ] || fail "no cpp-httplib $httplib_series source package found in trixie"
    say "fetching cpp-httplib $httplib_version"
    rm -rf "$httplib_dir.tmp" && mkdir -p "$httplib_dir.tmp"
    fetch_source cpp-httplib "$httplib_version" "$httplib_dir.tmp"
    mkdir -p "$httplib_dir/include"
    cp "$httplib_dir.tmp/src/httplib.h" "$httplib_dir/include/httplib.h" || fail "httplib.h missing in the source package"
    rm -rf "$httplib_dir.tmp"
    store_cached "$httplib_dir" "$cache_root/httplib-$httplib_version"
  fi
fi

# SQLCipher 4 static library. The cache key names the source version and a digest of the recipe
# below, so a change of either builds afresh.
sqlcipher_flags="-O2 -fPIC -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -DSQLITE_DEFAULT_FOREIGN_KEYS=0"
sqlcipher_recipe=$(printf '%s|%s|%s' "$sqlcipher_version" "$sqlcipher_flags" "$(gcc -dumpfullversion)" | sha256sum | cut -c1-12)
sqlcipher_cache="$cache_root/sqlcipher-$sqlcipher_version-$sqlcipher_recipe"
sqlcipher_dir="$deps/sqlcipher"
if [ ! -f "$sqlcipher_dir/lib/libsqlcipher4.a" ] && ! restore_cached "$sqlcipher_cache" "$sqlcipher_dir"; then
  say "building SQLCipher $sqlcipher_version (about a minute)"
  rm -rf "$sqlcipher_dir.tmp" && mkdir -p "$sqlcipher_dir.tmp"
  fetch_source sqlcipher "$sqlcipher_version" "$sqlcipher_dir.tmp"
  (
    cd "$sqlcipher_dir.tmp/src"
    ./configure --enable-tempstore=yes --disable-tcl CFLAGS=-DSQLITE_HAS_CODEC LDFLAGS=-lcrypto >configure.log 2>&1
    make -j"$(nproc)" sqlite3.c >make.log 2>&1
    read -r -a flags <<<"$sqlcipher_flags"
    gcc "${flags[@]}" -c sqlite3.c -o sqlite3.o
    gcc "${flags[@]}" -DSQLITE_ENABLE_EXPLAIN_COMMENTS shell.c sqlite3.o -o sqlcipher4 -lcrypto -lpthread -ldl -lm
    ar rcs libsqlcipher4.a sqlite3.o
  ) || fail "building SQLCipher (see $sqlcipher_dir.tmp/src/*.log)"
  rm -rf "$sqlcipher_dir"
  mkdir -p "$sqlcipher_dir/lib" "$sqlcipher_dir/include" "$sqlcipher_dir/bin"
  cp "$sqlcipher_dir.tmp/src/sqlite3.h" "$sqlcipher_dir.tmp/src/sqlite3ext.h" "$sqlcipher_dir/include/"
  cp "$sqlcipher_dir.tmp/src/sqlcipher4" "$sqlcipher_dir/bin/"
  cp "$sqlcipher_dir.tmp/src/libsqlcipher4.a" "$sqlcipher_dir/lib/"
  rm -rf "$sqlcipher_dir.tmp"
  store_cached "$sqlcipher_dir" "$sqlcipher_cache"
fi
