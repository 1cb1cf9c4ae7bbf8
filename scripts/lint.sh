#!/usr/bin/env bash
# Runs clang-tidy 19 with the checks of .clang-tidy (every finding an error) on each tracked
# src/**/*.cpp, with the compile commands of the test build (scripts/build.sh test makes them).
# Usage: scripts/lint.sh [FILE...]   (default: every tracked source file of src/)
#
# Two files at a time (the machine has two cores; QUORVEL_LINT_JOBS changes it). A file that
# passed is remembered by a stamp in ~/.cache/quorvel/lint (QUORVEL_CACHE_DIR) named after a hash
# of its text, its compile command, the headers of src/ it includes (scripts/lint_commands.py reads
# them from the test build's dependency records), .clang-tidy and the clang-tidy version, so an
# unchanged file is skipped and a warm run costs seconds. A change to any of them checks the file
# again; a file that fails leaves no stamp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tidy=${CLANG_TIDY:-clang-tidy-19}
build="$root/build/test"
command -v "$tidy" >/dev/null 2>&1 || { echo "lint: $tidy is missing: run scripts/setup-deps.sh" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] ||
  { echo "lint: $build/compile_commands.json is missing: run scripts/build.sh test first" >&2; exit 1; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp')
fi

cache="${QUORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel}/lint"
mkdir -p "$cache"

# QUORVEL_LINT_ANALYZER=1 adds the static analyzer's checks, which .clang-tidy leaves out for
# their cost (records keep the order of their fields, so its padding check stays off).
analyzer=""
if [ "${QUORVEL_LINT_ANALYZER:-0}" = 1 ]; then
  analyzer='--checks=clang-analyzer-*,-clang-analyzer-optin.performance.Padding'
fi

# What every file's result depends on besides its own text, command and headers.
common=$({
  "$tidy" --version
  cat .clang-tidy
  echo "$analyzer"
} | sha256sum | cut -d' ' -f1)

# Each file's compile command and a hash of the headers of src/ it includes.
commands=$(mktemp "${TMPDIR:-/tmp}/quorvel-lint.XXXXXX")
trap 'rm -f "$commands" "$commands.deps"' EXIT
ninja -C "$build" -t deps >"$commands.deps" 2>/dev/null || : >"$commands.deps"
python3 scripts/lint_commands.py "$build/compile_commands.json" "$root" "$build" "$commands.deps" >"$commands"

export tidy build cache common commands analyzer
lint_one() {
  local file=$1 command key out
  command=$(awk -F'\t' -v f="$file" '$1 == f {print $2 "\t" $3; exit}' "$commands")
  if [ -z "$command" ]; then
    echo "$file: not in the test build's compile_commands.json" >&2
    return 1
  fi
  key=$(printf '%s\n%s\n%s\n' "$common" "$command" "$(sha256sum <"$file")" | sha256sum | cut -d' ' -f1)
  [ -f "$cache/$key" ] && return 0
  # g++'s own warning options are unknown to clang; they are the compiler's business, not ours.
  if out=$("$tidy" --quiet -p "$build" --extra-arg=-Wno-unknown-warning-option ${analyzer:+"$analyzer"} "$file" 2>&1); then
    : >"$cache/$key"
  else
    # Only the findings and their context; not clang-tidy's count of suppressed warnings.
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' <<<"$out" >&2 || true
    echo "lint: $file failed" >&2
    return 1
  fi
}
export -f lint_one

status=0
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "${QUORVEL_LINT_JOBS:-2}" bash -c 'lint_one "$1"' _ || status=1
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy found problems (above, as file:line:column)" >&2
fi
exit "$status"
