#!/usr/bin/env bash
# Checks that the names ARCHITECTURE.md gives still exist: every file or folder it writes in
# backquotes (paths with a "/" or a source file's ending; "*" as a wildcard) must be in the
# checkout, and every code name (`core::Licensing`, `WithLicenseLock`, `Router::Resolve`) must stand
# as a whole word in the tracked sources. Prints each missing name with its line and exits 1 when
# there is one. Words that are not code (SQL keywords, configuration keys, claims) are found in the
# sources too, so they pass the same way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

python3 - <<'PY'
import glob, os, re, subprocess, sys

doc = "ARCHITECTURE.md"
tracked = subprocess.run(["git", "ls-files", "-z", "src", "tests", "scripts", "web/src", "web/eslint.config.js",
                          "bench", "config", "CMakeLists.txt", ".clang-tidy", ".clang-format"],
                         capture_output=True, check=True).stdout.decode().split("\0")
# This script's own comments name examples; they must not vouch for themselves.
tracked = [t for t in tracked if t and os.path.isfile(t) and t != "scripts/check-names.sh"]
words = set()
for path in tracked:
    with open(path, encoding="utf-8", errors="replace") as f:
        words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f.read()))

source_ending = re.compile(r"\.(h|cpp|sh|js|mjs|ts|tsx|json|yaml|md|\*)$")
def path_exists(name):
    name = name.rstrip("/")
    if name.startswith(("~/", "build/")):
        return True  # a folder of the user's machine or a build's output, not of the checkout
    for base in ("", "src/", "tests/", "tests/core/", "tests/support/", "web/src/"):
        if glob.glob(base + name, recursive=True):
            return True
    # A bare file name ("license_data.cpp") stands for the one file of that name below src/.
    if "/" not in name:
        return bool(glob.glob("src/**/" + name, recursive=True))
    return False

missing = []
in_block = False
for number, line in enumerate(open(doc, encoding="utf-8"), 1):
    if line.startswith("```"):
        in_block = not in_block
        continue
    spans = re.findall(r"`([^`]+)`", line)
    if in_block:
        # Diagrams name files and classes without backquotes.
        spans = re.findall(r"\b[\w/]+\.(?:h|cpp)\b|\b[A-Z]\w*::\w+|\b(?:[A-Z][a-z0-9]+){2,}\b", line)
    for span in spans:
        span = span.strip()
        if ("/" in span or source_ending.search(span)) and " " not in span:
            if not path_exists(span):
                missing.append(f"{doc}:{number}: no file or folder {span}")
            continue
        # A code name: each identifier in it must exist (`core::Services`, `config.Cloud.APIKey`,
        # `WithLicenseLock(id, body)` checks WithLicenseLock, id and body).
        for ident in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", span):
            if ident not in words:
                missing.append(f"{doc}:{number}: no code name {ident} (in `{span}`)")

for m in missing:
    print(m, file=sys.stderr)
if missing:
    print("check-names: ARCHITECTURE.md names what the sources no longer have (above)", file=sys.stderr)
sys.exit(1 if missing else 0)
PY
