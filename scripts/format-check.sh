#!/usr/bin/env bash
# Checks that every C++ file of the tree follows .clang-format.
# Usage: format-check.sh [ROOT]   (ROOT defaults to this checkout)
# In a git checkout the tracked files are checked, elsewhere every C++ file
# under ROOT. Fails on one misformatted line anywhere.
# To fix a failure: bash scripts/format-check.sh --fix
set -euo pipefail

fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$ROOT"

binary=""
for t in clang-format-14 clang-format; do
  if command -v "$t" >/dev/null 2>&1; then binary="$t"; break; fi
done
[ -n "$binary" ] || { echo "format-check: clang-format not found (apt-get install clang-format-14)" >&2; exit 1; }
[ -f .clang-format ] || { echo "format-check: no .clang-format in $ROOT" >&2; exit 1; }

pattern='\.(c|cc|cpp|cxx|h|hh|hpp|hxx)$'
list() {
  if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
    [ "$(git -C "$ROOT" rev-parse --show-toplevel)" = "$(pwd -P)" ]; then
    git ls-files -z | grep -zE "$pattern"
  else
    find . -path ./build -prune -o -path './build-*' -prune -o -path '*/node_modules' -prune -o \
      -type f -regextype posix-extended -regex ".*$pattern" -print0
  fi
}

count=$(list | tr -cd '\0' | wc -c)
[ "$count" -gt 0 ] || { echo "format-check: no C++ files under $ROOT" >&2; exit 1; }

if [ "$fix" = 1 ]; then
  list | xargs -0 -r -P "$(nproc)" -n 16 "$binary" -i
  echo "format-check: formatted $count files"
  exit 0
fi

if ! list | xargs -0 -r -P "$(nproc)" -n 16 "$binary" --dry-run --Werror; then
  echo "format-check: files differ from .clang-format; fix them with: bash scripts/format-check.sh --fix" >&2
  exit 1
fi
echo "format-check: $count files follow .clang-format"
