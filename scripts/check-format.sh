#!/usr/bin/env bash
# Checks that every tracked C++ file of src/ and tests/ is formatted as .clang-format says, with
# clang-format 19 (the version of the clang tools the project uses). Prints the places that differ
# as file:line and exits 1. To fix them: clang-format-19 -i FILE...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

format=${CLANG_FORMAT:-clang-format-19}
command -v "$format" >/dev/null 2>&1 ||
  { echo "check-format: $format is missing: run scripts/setup-deps.sh" >&2; exit 1; }

mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h')
# One clang-format per 50 files, two at a time: the whole tree takes a second or two.
if printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P 2 "$format" --dry-run --Werror; then
  exit 0
fi
echo "check-format: the files above are not formatted (clang-format-19 -i FILE fixes them)" >&2
exit 1
