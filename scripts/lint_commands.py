"""Prints, for each file of the test build, its path, its compile command and a hash of the headers
of src/ it includes, tab-separated. The checkout's path is taken out of both so that clones share
scripts/lint.sh's stamps. The headers come from the build's dependency records (`ninja -t deps`);
a file the build has no record for gets a hash of every header of src/.

Usage: lint_commands.py COMPILE_COMMANDS ROOT BUILD DEPS_FILE
"""
import hashlib
import json
import os
import subprocess
import sys

commands_file, root, build, deps_file = sys.argv[1:5]
src = os.path.join(root, "src") + os.sep


def digest(paths):
    h = hashlib.sha256()
    for path in sorted(set(paths)):
        h.update(path.replace(root, "ROOT").encode() + b"\0")
        with open(path, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


# `ninja -t deps`: a line naming the object, then its inputs, one an indented line.
headers_of, current = {}, None
with open(deps_file) as f:
    for line in f:
        if not line.startswith(" "):
            current = line.split(":", 1)[0].strip() if ":" in line else None
            if current:
                headers_of[current] = []
        elif current:
            path = os.path.normpath(os.path.join(build, line.strip()))
            if path.startswith(src) and path.endswith(".h"):
                headers_of[current].append(path)

listed = subprocess.run(["git", "-C", root, "ls-files", "src/*.h"], capture_output=True, text=True,
                        check=True).stdout.split()
every_header = digest(os.path.join(root, p) for p in listed)

with open(commands_file) as f:
    entries = json.load(f)
for entry in entries:
    command = entry.get("command") or " ".join(entry["arguments"])
    output = entry.get("output")
    if output is None and " -o " in command:
        output = command.split(" -o ", 1)[1].split()[0]
    headers = headers_of.get(output)
    print("\t".join([entry["file"].replace(root + "/", "", 1), command.replace(root, "ROOT"),
                     digest(headers) if headers is not None else every_header]))
