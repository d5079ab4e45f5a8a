#!/usr/bin/env bash
# Compiles every source of the tree alone (libraries, server, tests, fuzz
# targets), syntax only, so a file that leans on an include of another file
# in its batch fails here. Configures (does not build) a one-file-at-a-time
# tree in $ORV_SYNTAX_DIR (build-syntax); scripts/syntax-check.py says how.
# ORV_UNITY_FROM=<dir>: a batch build of the same tree already compiled each
# first source of a batch (and each source alone in its batch) with nothing
# before it; those are left out.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="${ORV_SYNTAX_DIR:-$ROOT/build-syntax}"
JOBS="$(bash "$ROOT/scripts/jobs.sh")"
cmake -S "$ROOT" -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithAsserts -DORV_UNITY=OFF -DORV_WERROR=ON \
  -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=OFF >/dev/null
python3 "$ROOT/scripts/syntax-check.py" "$DIR/compile_commands.json" "$ROOT" "$DIR" \
  "${ORV_UNITY_FROM:-}" "$JOBS"
