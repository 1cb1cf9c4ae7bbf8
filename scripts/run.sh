#!/usr/bin/env bash
# Installs what is missing, builds in release mode, creates config/default.yaml on the first run
# (SQLite under data/, port 8080, a freshly generated JWTSigningKey) and starts the server.
# Extra arguments are passed to the server (for example another configuration file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup-deps.sh
bash scripts/build.sh release

config=config/default.yaml
if [ ! -f "$config" ]; then
  key=$(head -c 48 /dev/urandom | base64 | tr -d '\n/+=' | head -c 48)
  (umask 077 && sed "s|__GENERATED_AT_FIRST_RUN__|$key|" config/example.yaml >"$config")
  echo "run.sh: created $config with a new random JWTSigningKey"
fi
mkdir -p data

port=$(awk '/^server:/ {s=1; next} /^[^ ]/ {s=0} s && tolower($1)=="port:" {gsub(/"/, "", $2); print $2; exit}' "$config")
echo "run.sh: open http://localhost:${port:-8080}/ (Ctrl-C stops the server)"
exec build/release/src/quorvel "$@"
