#!/usr/bin/env bash
# Makes the packaged /etc/quorvel/quorvel.yaml from config/example.yaml: the database under
# /var/lib/quorvel, the log under /var/log/quorvel, the header comment of the package, and the
# signing key left as the placeholder that postinst replaces. Usage: make-config.sh EXAMPLE OUTPUT
# Fails, naming what it missed, when the example no longer has one of the keys it rewrites, so a
# changed example cannot slip into the package unadjusted.
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "make-config.sh: usage: make-config.sh EXAMPLE OUTPUT" >&2
  exit 2
fi
example=$1 output=$2
[ -r "$example" ] || { echo "make-config.sh: cannot read $example" >&2; exit 1; }

tmp=$(mktemp "$output.XXXXXX")
trap 'rm -f "$tmp"' EXIT

# Sections are the unindented keys; keys are matched without regard to case, as the server does.
# The example's leading comment block is replaced by the package's.
awk '
  BEGIN {
    print "# The configuration of the quorvel service (systemctl reload quorvel does not reread it:"
    print "# restart the service after a change). The package generated server.JWTSigningKey at"
    print "# installation; the file is readable by root and the group quorvel only. The settings are"
    print "# described in /usr/share/doc/quorvel/README.md.gz."
    header = 1
  }
  header && /^#/ { next }
  { header = 0 }
  /^[^[:space:]#][^:]*:/ { section = tolower($0); sub(/:.*/, "", section) }
  {
    indent = $0; sub(/[^[:space:]].*/, "", indent)
    key = tolower($1)
  }
  section == "database" && key == "path:" {
    print indent "Path: /var/lib/quorvel/quorvel.db"; database_path++; next
  }
  section == "server" && key == "logdestination:" {
    print indent "LogDestination: /var/log/quorvel/quorvel.log"; log_destination++; next
  }
  section == "server" && key == "jwtsigningkey:" && index($0, "__GENERATED_AT_FIRST_RUN__") {
    signing_key++
  }
  { print }
  END {
    if (database_path != 1) missing = missing " database.Path"
    if (log_destination != 1) missing = missing " server.LogDestination"
    if (signing_key != 1) missing = missing " server.JWTSigningKey (with the placeholder __GENERATED_AT_FIRST_RUN__)"
    if (missing != "") {
      print "make-config.sh: the example configuration should hold each of these once:" missing > "/dev/stderr"
      exit 1
    }
  }
' "$example" >"$tmp"
mv "$tmp" "$output"
trap - EXIT
