#!/usr/bin/env bash
# Checks that the C++ lines changed since the base follow .clang-format.
# Base: $ORV_FORMAT_BASE, else the merge base of HEAD with origin/main (or main).
# Only changed lines are checked; the rest of the tree is left as it is.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tool=""
for t in git-clang-format-14 git-clang-format; do
  if command -v "$t" >/dev/null 2>&1; then tool="$t"; break; fi
done
[ -n "$tool" ] || { echo "format-check: git-clang-format not found (apt-get install clang-format-14)" >&2; exit 1; }
binary=clang-format
command -v clang-format-14 >/dev/null 2>&1 && binary=clang-format-14

base="${ORV_FORMAT_BASE:-}"
if [ -z "$base" ]; then
  for ref in origin/main main; do
    if git rev-parse --verify -q "$ref^{commit}" >/dev/null; then
      base="$(git merge-base HEAD "$ref")"
      break
    fi
  done
fi
[ -n "$base" ] || { echo "format-check: no base (set ORV_FORMAT_BASE)" >&2; exit 1; }
base="$(git rev-parse --verify "$base^{commit}")"

if [ "$base" = "$(git rev-parse HEAD)" ]; then
  echo "format-check: HEAD is the base, nothing to check"
  exit 0
fi

# Two commits: the lines changed between them, as committed (the work tree is
# not read). Version 14 exits 0 even when it prints a diff, so the output decides.
# C++ files only: the test clients' JavaScript is not clang-format's.
if ! out="$("$tool" --binary "$binary" --extensions c,cc,cpp,cxx,h,hh,hpp,hxx --diff "$base" HEAD 2>&1)"; then
  echo "$out" >&2
  echo "format-check: $tool failed" >&2
  exit 1
fi
if grep -q '^diff --git' <<<"$out"; then
  echo "$out"
  echo "format-check: changed lines differ from .clang-format (base ${base:0:12}); fix them with: git clang-format $base" >&2
  exit 1
fi
echo "format-check: changed lines follow .clang-format (base ${base:0:12})"
