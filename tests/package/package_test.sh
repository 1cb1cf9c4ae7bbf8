#!/usr/bin/env bash
# The Debian package from end to end, on this machine: builds it (scripts/package.sh), checks it
# with lintian, checks the systemd unit with systemd-analyze, installs it, runs the installed
# server as its service user, keeps data through an upgrade to a rebuilt package, and purges it.
# Needs root (it installs a package and creates the system user); without root it says it skipped
# and exits 0. Leaves the machine as it found it: the package purged, the user removed when the
# test created it. Systemd need not run the machine: the server is started the way the unit
# would start it, under runuser.
#   bash tests/package/package_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

name=package_test
if [ "$(id -u)" -ne 0 ]; then
  echo "$name: SKIPPED: installing a Debian package needs root (run it as root, as CI does)"
  exit 0
fi

passed=0 reported=0
say() { printf '%s: %s\n' "$name" "$*" >&2; }
fail() {
  say "FAILED: $*"
  echo "$name: $passed passed, 1 failed"
  reported=1
  exit 1
}
# check DESCRIPTION COMMAND...: one check that must hold; the test stops at the first that does not.
check() {
  local description=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    fail "$description"
  fi
}
not() { ! "$@"; }
absent() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
package_status() { dpkg-query -W -f='${db:Status-Status}' quorvel 2>/dev/null || echo not-installed; }

# The test owns the package's name, user and folders for its duration: it refuses to run over an
# installation or what one left behind, rather than purge someone's data.
status=$(package_status)
if [ -n "$status" ] && [ "$status" != not-installed ]; then
  fail "the package quorvel is installed on this machine; the test installs and purges it: run it on a machine without it (dpkg --purge quorvel removes it with its data)"
fi
for dir in /etc/quorvel /var/lib/quorvel /var/log/quorvel; do
  if [ -e "$dir" ]; then
    fail "$dir exists (left by an earlier installation?); the test would delete it: move it away first"
  fi
done
user_existed=0 group_existed=0
if getent passwd quorvel >/dev/null; then user_existed=1; fi
if getent group quorvel >/dev/null; then group_existed=1; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package-test.XXXXXX")
runner_pid="" server_pid="" installed=0

# stop_server: ends the server this test started (SIGTERM, then SIGKILL after 10 s) and returns
# the exit status of the runuser that ran it.
stop_server() {
  local status=0
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
      say "the server did not stop within 10 s of SIGTERM; killing it"
      kill -KILL "$server_pid" 2>/dev/null || true
    fi
  fi
  if [ -n "$runner_pid" ]; then
    wait "$runner_pid" 2>/dev/null || status=$?
  fi
  runner_pid="" server_pid=""
  return "$status"
}

cleanup() {
  local status=$?
  set +e
  if [ "$status" -ne 0 ] && [ "$reported" = 0 ]; then
    if [ "$status" -ge 129 ]; then
      say "INTERRUPTED by a signal; cleaning up"
    else
      say "FAILED: stopped by an unexpected error (exit status $status); the output above shows where"
    fi
    echo "$name: $passed passed, 1 failed"
  fi
  stop_server
  local package
  package=$(package_status)
  if [ "$installed" = 1 ] && [ -n "$package" ] && [ "$package" != not-installed ]; then
    DEBIAN_FRONTEND=noninteractive dpkg --purge quorvel </dev/null >"$work/cleanup-purge.log" 2>&1 ||
      { cat "$work/cleanup-purge.log" >&2; say "could not purge quorvel: run dpkg --purge quorvel"; }
  fi
  if [ "$user_existed" = 0 ] && getent passwd quorvel >/dev/null; then
    userdel quorvel || say "could not remove the user quorvel the test created: run userdel quorvel"
  fi
  if [ "$group_existed" = 0 ] && getent group quorvel >/dev/null; then
    groupdel quorvel || say "could not remove the group quorvel the test created: run groupdel quorvel"
  fi
  # They did not exist when the test began (checked above): whatever a faulty package left goes.
  rm -rf /etc/quorvel /var/lib/quorvel /var/log/quorvel
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'say "unexpected failure at line $LINENO: $BASH_COMMAND"' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

started=$SECONDS
config=/etc/quorvel/quorvel.yaml
unit=/lib/systemd/system/quorvel.service
log=/var/log/quorvel/quorvel.log

# --- Build: the package to test and a rebuilt one with a higher version to upgrade to. The
# upgrade is built first so that the release build is left configured with the default version.
version=$(sed -n 's/^project(quorvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "could not read the project's version from CMakeLists.txt"
upgrade_version="$version+pkgtest1"
say "building the packages $upgrade_version and $version (scripts/package.sh)"
deb_upgrade=$(QUORVEL_PACKAGE_DIR="$work/upgrade" QUORVEL_PACKAGE_VERSION="$upgrade_version" \
                bash scripts/package.sh) || fail "scripts/package.sh did not build the upgrade package"
deb=$(QUORVEL_PACKAGE_DIR="$work/first" bash scripts/package.sh) ||
  fail "scripts/package.sh did not build the package"
say "packages built after $((SECONDS - started)) s"

arch=$(dpkg --print-architecture)
check "the package is named quorvel_${version}_$arch.deb, not $(basename "$deb")" \
  [ "$(basename "$deb")" = "quorvel_${version}_$arch.deb" ]
check "the upgrade package has version $upgrade_version" \
  [ "$(dpkg-deb -f "$deb_upgrade" Version)" = "$upgrade_version" ]
depends=$(dpkg-deb -f "$deb" Depends)
# The libraries come from dpkg-shlibdeps; adduser (postinst) and procps (the unit's reload runs
# its /bin/kill) are written by hand.
for dependency in adduser procps 'libc6 (>=' 'libssl3' 'libcurl4' 'libpq5'; do
  check "Depends ($depends) names $dependency" grep -qF "$dependency" <<<"$depends"
done
conffiles=$(dpkg-deb -I "$deb" conffiles)
for file in "$config" /etc/logrotate.d/quorvel; do
  check "$file is a conffile (conffiles: $conffiles)" grep -qxF "$file" <<<"$conffiles"
done

# --- lintian: errors fail the test, warnings are shown.
lintian_passes() {
  lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 && return 0
  cat "$work/lintian.log" >&2
  return 1
}
check "lintian reports no error on $(basename "$deb") (its report is above)" lintian_passes
if grep -q '^W: ' "$work/lintian.log"; then
  say "lintian warnings:"
  grep '^W: ' "$work/lintian.log" >&2
fi

# --- Installation.
say "installing $(basename "$deb")"
installed=1
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" </dev/null >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "dpkg -i $(basename "$deb") failed"; }
check "quorvel $version is installed" \
  [ "$(dpkg-query -W -f='${db:Status-Status} ${Version}' quorvel)" = "installed $version" ]
for file in /usr/bin/quorvel "$config" "$unit" /etc/logrotate.d/quorvel /usr/share/man/man1/quorvel.1.gz \
            /usr/share/doc/quorvel/copyright /usr/share/doc/quorvel/README.md.gz \
            /usr/share/doc/quorvel/changelog.gz; do
  check "$file is installed" [ -f "$file" ]
done
check "/usr/bin/quorvel is executable" [ -x /usr/bin/quorvel ]
check "the installed unit is packaging/quorvel.service" cmp -s "$unit" packaging/quorvel.service

# The service's system user and group.
IFS=: read -r _ _ uid gid _ home shell <<<"$(getent passwd quorvel)"
check "postinst created the user quorvel" [ -n "$uid" ]
sys_uid_max=$(awk '$1 == "SYS_UID_MAX" {print $2}' /etc/login.defs 2>/dev/null)
check "quorvel is a system user (uid $uid <= ${sys_uid_max:-999})" [ "$uid" -le "${sys_uid_max:-999}" ]
check "quorvel's primary group is quorvel" [ "$(getent group "$gid" | cut -d: -f1)" = quorvel ]
check "quorvel's home is /var/lib/quorvel, not $home" [ "$home" = /var/lib/quorvel ]
check "quorvel cannot log in (shell $shell)" [ "$shell" = /usr/sbin/nologin ]

# The configuration: private to the service's group, with a generated signing key.
check "$config is 0640 root:quorvel, not $(stat -c '%a %U:%G' "$config")" \
  [ "$(stat -c '%a %U:%G' "$config")" = "640 root:quorvel" ]
check "/etc/quorvel holds only quorvel.yaml (no leftover temporary file): $(ls -A /etc/quorvel)" \
  [ "$(ls -A /etc/quorvel)" = quorvel.yaml ]
signing_key() { sed -n 's/^[[:space:]]*JWTSigningKey:[[:space:]]*"\([^"]*\)"[[:space:]]*$/\1/p' "$config"; }
key=$(signing_key)
check "the placeholder signing key was replaced" not grep -q __GENERATED_AT_FIRST_RUN__ "$config"
check "the generated signing key is at least 32 characters (${#key})" [ "${#key}" -ge 32 ]
check "the database is under /var/lib/quorvel" grep -qx '  Path: /var/lib/quorvel/quorvel.db' "$config"
check "the log is under /var/log/quorvel" grep -qx "  LogDestination: $log" "$config"
for dir in /var/lib/quorvel /var/log/quorvel; do
  check "$dir is 0750 quorvel:quorvel, not $(stat -c '%a %U:%G' "$dir" 2>/dev/null)" \
    [ "$(stat -c '%a %U:%G' "$dir" 2>/dev/null)" = "750 quorvel:quorvel" ]
done
check "the unit is enabled" \
  [ "$(readlink /etc/systemd/system/multi-user.target.wants/quorvel.service)" = "$unit" ]

# --- The unit: systemd's own checks, on the installed file (verify needs its program installed).
man_check=(--man=no)
if command -v man >/dev/null 2>&1; then man_check=(--man=yes); fi
# Its warnings name the unit (warnings about other units it refers to do not count).
verify_passes() {
  (cd "$work" && systemd-analyze verify "${man_check[@]}" "$unit") >"$work/verify.log" 2>&1 &&
    ! grep -q quorvel "$work/verify.log" && return 0
  cat "$work/verify.log" >&2
  return 1
}
check "systemd-analyze verify accepts $unit (its report is above)" verify_passes
# --threshold is ten times the printed figure: 20 is 2.0.
security_passes() {
  (cd "$work" && systemd-analyze security --offline=yes --threshold=20 "$unit") >"$work/security.log" 2>&1 &&
    return 0
  grep -e '✗' -e 'Overall' "$work/security.log" >&2
  return 1
}
check "systemd-analyze security rates the unit 2.0 or lower (its findings are above)" security_passes
exposure=$(sed -n 's/.*Overall exposure level for quorvel.service: \([0-9.]*\).*/\1/p' "$work/security.log")
say "systemd-analyze security: exposure level ${exposure:-unknown}"

# --- logrotate accepts its file (debug mode: nothing is rotated, no state written).
logrotate -d -s "$work/logrotate.state" /etc/logrotate.d/quorvel >"$work/logrotate-check.log" 2>&1 ||
  { cat "$work/logrotate-check.log" >&2; fail "logrotate rejects /etc/logrotate.d/quorvel"; }
check "logrotate reads its file without an error" not grep -qi '^error' "$work/logrotate-check.log"

# --- The installed server, started as the unit starts it. An edit of the conffile (the port,
# left to the system to choose so that nothing else on the machine is disturbed) must survive
# the upgrade below.
sed -i 's/^\(  Port:\).*/\1 ""/' "$config"
check "the port was edited in $config" grep -qx '  Port: ""' "$config"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
working_directory=$(sed -n 's/^WorkingDirectory=//p' "$unit")
check "ExecStart runs the installed program on the installed configuration ($exec_start)" \
  [ "$exec_start" = "/usr/bin/quorvel $config" ]
read -r -a command <<<"$exec_start"

port=""
# start_server RUN: starts ExecStart as quorvel and waits until it answers its ping; sets port.
start_server() {
  local run=$1 offset
  offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
  (cd "$working_directory" && exec runuser -u quorvel -- "${command[@]}") >"$work/server-$run.out" 2>&1 &
  runner_pid=$!
  port=""
  for _ in $(seq 1 300); do
    if ! kill -0 "$runner_pid" 2>/dev/null; then
      cat "$work/server-$run.out" >&2
      tail -n 20 "$log" >&2 2>/dev/null || true
      fail "the installed server exited at start-up ($run; its output and log are above)"
    fi
    [ -n "$server_pid" ] || server_pid=$(pgrep -P "$runner_pid" || true)
    # The port the system chose, from the application log's lines of this start.
    # (The server may not have created its log yet.)
    port=$(tail -c +"$((offset + 1))" "$log" 2>/dev/null |
             sed -n 's/.*Listening on :\([0-9][0-9]*\).*/\1/p' | tail -n 1) || port=""
    if [ -n "$port" ] && curl -fsS -o /dev/null "http://127.0.0.1:$port/api/v5/ping" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  cat "$work/server-$run.out" >&2
  fail "the installed server did not answer its ping within 30 s ($run)"
}

# request METHOD PATH [JSON]: prints the status, then the body, of a request to the server.
request() {
  local method=$1 path=$2 body=${3:-}
  local args=(-sS -o "$work/body" -w '%{http_code}' -X "$method")
  if [ -n "$body" ]; then args+=(-H 'Content-Type: application/json' --data-binary "$body"); fi
  local status
  status=$(curl "${args[@]}" "http://127.0.0.1:$port$path") || status=000
  printf '%s\n' "$status"
  cat "$work/body"
}

say "starting the installed server as quorvel"
start_server first
check "the server runs as quorvel" [ "$(ps -o user= -p "$server_pid" | tr -d ' ')" = quorvel ]
answer=$(request GET /api/v5/ping)
check "GET /api/v5/ping answers 200 (got: $answer)" [ "$(head -n 1 <<<"$answer")" = 200 ]
check "the database is in /var/lib/quorvel, owned by quorvel" \
  [ "$(stat -c %U /var/lib/quorvel/quorvel.db 2>/dev/null)" = quorvel ]
check "the application log is $log" [ -s "$log" ]

# Data that must survive the upgrade: the administrator's password.
password="Pkg-$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
answer=$(request POST /api/v5/auth/initial-password "{\"password\":\"$password\"}")
check "POST /api/v5/auth/initial-password answers 200 (got: $answer)" [ "$(head -n 1 <<<"$answer")" = 200 ]
answer=$(request POST /api/v5/auth/login "{\"username\":\"admin\",\"password\":\"$password\"}")
check "the administrator can log in (got: $(head -c 80 <<<"$answer"))" \
  grep -q '"token":"ey' <<<"$answer"

# Log rotation: logrotate moves the log aside and signals the service. Systemd does not run this
# machine, so its postrotate reaches nobody: the unit's reload command (what `systemctl reload`
# runs) signals the server instead. The server must live on and write to the new file.
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/quorvel >"$work/logrotate.log" 2>&1 ||
  { cat "$work/logrotate.log" >&2; fail "logrotate could not rotate the log"; }
check "logrotate moved the log to quorvel.log.1" [ -s /var/log/quorvel/quorvel.log.1 ]
exec_reload=$(sed -n 's/^ExecReload=//p' "$unit")
read -r -a reload <<<"${exec_reload//\$MAINPID/$server_pid}"
check "the unit's reload command (${reload[*]}) runs" "${reload[@]}"
for _ in $(seq 1 50); do
  [ -s "$log" ] && break
  sleep 0.1
done
check "after SIGHUP the server writes to a new $log" [ -s "$log" ]
answer=$(request GET /api/v5/ping)
check "the server answers after SIGHUP (got: $answer)" [ "$(head -n 1 <<<"$answer")" = 200 ]

stopped=0
stop_server || stopped=$?
check "the server stops on SIGTERM with status 0 (got $stopped)" [ "$stopped" = 0 ]

# --- Upgrade: the configuration (the generated key, the edit) and the data stay.
say "upgrading to $(basename "$deb_upgrade")"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb_upgrade" </dev/null >"$work/upgrade.log" 2>&1 ||
  { cat "$work/upgrade.log" >&2; fail "dpkg -i $(basename "$deb_upgrade") (the upgrade) failed"; }
check "quorvel $upgrade_version is installed" \
  [ "$(dpkg-query -W -f='${db:Status-Status} ${Version}' quorvel)" = "installed $upgrade_version" ]
check "the upgrade kept the signing key" [ "$(signing_key)" = "$key" ]
check "the upgrade kept the edited port" grep -qx '  Port: ""' "$config"
check "the upgrade left no copy of the configuration beside it: $(ls -A /etc/quorvel)" \
  [ "$(ls -A /etc/quorvel)" = quorvel.yaml ]
check "$config is still 0640 root:quorvel" [ "$(stat -c '%a %U:%G' "$config")" = "640 root:quorvel" ]
start_server upgraded
answer=$(request POST /api/v5/auth/login "{\"username\":\"admin\",\"password\":\"$password\"}")
check "after the upgrade the administrator logs in with the same password (got: $(head -c 80 <<<"$answer"))" \
  [ "$(head -n 1 <<<"$answer")" = 200 ]
check "after the upgrade the login answer holds a token" grep -q '"token":"ey' <<<"$answer"
stop_server || fail "the upgraded server did not stop cleanly"

# --- Removal keeps the configuration and data; purge removes them.
DEBIAN_FRONTEND=noninteractive dpkg -r quorvel </dev/null >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "dpkg -r quorvel failed"; }
check "removal deletes the program" [ ! -e /usr/bin/quorvel ]
check "removal keeps the configuration with its key" [ "$(signing_key)" = "$key" ]
check "removal keeps the database" [ -f /var/lib/quorvel/quorvel.db ]
DEBIAN_FRONTEND=noninteractive dpkg --purge quorvel </dev/null >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "dpkg --purge quorvel failed"; }
installed=0
check "quorvel is no longer installed" [ "$(package_status)" = not-installed ]
for path in /etc/quorvel /var/lib/quorvel /var/log/quorvel "$unit" /etc/logrotate.d/quorvel \
            /etc/systemd/system/multi-user.target.wants/quorvel.service /etc/systemd/system/quorvel.service; do
  check "purge removed $path" absent "$path"
done
left=$(find /etc /var /usr /run /tmp -xdev -uid "$uid" -print -quit 2>/dev/null || true)
check "no file of the user quorvel is left in /etc, /var, /usr, /run or /tmp${left:+ (found $left)}" [ -z "$left" ]

say "took $((SECONDS - started)) s"
echo "$name: $passed passed, 0 failed"
