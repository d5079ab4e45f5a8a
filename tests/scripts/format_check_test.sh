#!/usr/bin/env bash
# The format check passes on a copy of the tree and fails once one
# misformatted line is planted in it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
(cd "$ROOT" && git ls-files -z | grep -zE '\.(c|cc|cpp|cxx|h|hh|hpp|hxx)$|^\.clang-format$' |
  xargs -0 cp --parents -t "$scratch")

bash "$ROOT/scripts/format-check.sh" "$scratch" >/dev/null ||
  { echo "FAIL: the clean copy does not pass" >&2; exit 1; }

target="$scratch/orv-core/orv-util/src/unescape.cpp"
[ -f "$target" ] || target="$(find "$scratch" -name '*.cpp' | sort | head -1)"
printf 'int   planted_line (  ) {return 0 ;}\n' >>"$target"
if bash "$ROOT/scripts/format-check.sh" "$scratch" >/dev/null 2>&1; then
  echo "FAIL: a planted misformatted line passes" >&2
  exit 1
fi
echo "format check: clean copy passes, planted line fails"
