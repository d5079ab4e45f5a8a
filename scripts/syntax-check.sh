#!/usr/bin/env bash
# Compiles every source of the tree alone (libraries, server, tests, fuzz
# targets), syntax only, so a file that leans on an include of another file
# in its batch fails here. Configures (does not build) a one-file-at-a-time
# tree in $ORV_SYNTAX_DIR (build-syntax).
# ORV_UNITY_FROM=<dir>: a batch build of the same tree already compiled each
# first source of a batch (and each source alone in its batch) with nothing
# before it; those are left out.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="${ORV_SYNTAX_DIR:-$ROOT/build-syntax}"
JOBS="${ORV_JOBS:-$(nproc)}"
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithAsserts -DORV_UNITY=OFF -DORV_WERROR=ON \
  -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=OFF >/dev/null
python3 - "$DIR/compile_commands.json" "$ROOT" "$DIR" "${ORV_UNITY_FROM:-}" <<'PY' > "$DIR/syntax-commands.txt"
import glob, json, os, re, shlex, sys
root = sys.argv[2].rstrip("/") + "/"
build = os.path.realpath(sys.argv[3]).rstrip("/") + "/"
compiled_first = set()
if sys.argv[4]:
    batches = glob.glob(os.path.join(sys.argv[4], "**", "Unity", "unity_*.cxx"), recursive=True)
    if not batches:
        sys.exit("syntax-check: no batches under " + sys.argv[4])
    for b in batches:
        m = re.search(r'^#include "([^"]+)"', open(b).read(), re.M)
        if m:
            compiled_first.add(os.path.realpath(m.group(1)))
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    # The tree's own sources, not the files generated into the build tree.
    if not f.startswith(root) or os.path.realpath(f).startswith(build) or not f.endswith(".cpp"):
        continue
    if os.path.realpath(f) in compiled_first:
        continue
    args = shlex.split(e["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a)
    out.insert(1, "-fsyntax-only")
    print(shlex.quote(e["directory"]) + "\t" + " ".join(shlex.quote(a) for a in out))
PY
count=$(wc -l < "$DIR/syntax-commands.txt")
# Each line: the directory, a tab, the compile command. The first failure
# stops the pass (status 255 ends xargs).
if ! tr '\n' '\0' < "$DIR/syntax-commands.txt" |
  xargs -0 -P "$JOBS" -I{} bash -c 'line="$1"; cd "${line%%	*}" && eval "${line#*	}" || exit 255' _ {}; then
  echo "syntax-check: a source does not compile alone" >&2
  exit 1
fi
echo "syntax-check: $count sources compile alone${ORV_UNITY_FROM:+ (the others come first in a batch of $ORV_UNITY_FROM)}"
