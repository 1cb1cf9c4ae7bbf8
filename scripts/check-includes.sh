#!/usr/bin/env bash
# Checks that every folder of src/ includes only the layers it may use. The rules are read from the
# may-use table of ARCHITECTURE.md (rows "| `quorvel_x` (`src/x`) | a, b | ... |"), so the document
# and the check cannot drift apart. Also checks that Asio and Beast are included by the transport's
# header alone. Prints each offending include and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

declare -A allowed
while IFS= read -r row; do
  layer=$(sed -E 's/^\| `quorvel_[a-z]+` \(`src\/([a-z_]+)`\).*/\1/' <<<"$row")
  uses=$(awk -F'|' '{print $3}' <<<"$row")
  list=" $layer "
  for word in $(tr ',' ' ' <<<"$uses"); do list+="$word "; done
  allowed[$layer]=$list
done < <(grep -E '^\| `quorvel_[a-z]+` \(`src/[a-z_]+`\) \|' ARCHITECTURE.md)

if [ ${#allowed[@]} -eq 0 ]; then
  echo "check-includes: no may-use table found in ARCHITECTURE.md" >&2
  exit 1
fi

status=0
for dir in src/*/; do
  layer=$(basename "$dir")
  if [ -z "${allowed[$layer]+set}" ]; then
    echo "check-includes: src/$layer has no row in ARCHITECTURE.md's may-use table" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    used=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1/' <<<"$text")
    if [[ "${allowed[$layer]}" != *" $used "* ]]; then
      echo "$file:$line: includes \"$used/...\", which $layer may not use (ARCHITECTURE.md allows:${allowed[$layer]})" >&2
      status=1
    fi
  done < <(grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$dir"*.h "$dir"*.cpp 2>/dev/null || true)
done
# Asio and Beast stay inside the transport: only http/transport.h includes them (ARCHITECTURE.md).
while IFS=: read -r file line _; do
  echo "$file:$line: includes Asio or Beast, which only src/http/transport.h may (ARCHITECTURE.md, the transport)" >&2
  status=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<boost/(asio|beast)' src | grep -v '^src/http/transport.h:' || true)
exit $status
