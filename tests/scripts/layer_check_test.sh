#!/usr/bin/env bash
# The layer check passes on a copy of the tree and fails, naming the file,
# once one fault is planted in it: an include against the folder order or
# of a header of a target above (the HTTP server from the model or the kit), a
# declaration in another folder's namespace, a public header no other
# library includes.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
(cd "$ROOT" && git ls-files -z | grep -zE '\.(cpp|h|hpp|ipp)$' | xargs -0 cp --parents -t "$scratch")
check() { python3 "$ROOT/scripts/check-layers.py" "$scratch"; }

check >/dev/null 2>&1 || { check || true; echo "FAIL: the clean copy does not pass" >&2; exit 1; }

lib="$scratch/orv-core/orv-app-lib"
# Each case: the planted file, its text.
cases=(
  "$lib/src/jobs/planted.cpp|#include \"orv_app_lib/server/router.hpp\""
  "$lib/src/web/planted.cpp|#include \"orv_app_lib/web/multipart.hpp\""
  "$lib/net/src/server/planted.cpp|#include \"orv_app_lib/server/router.hpp\""
  "$lib/src/orv_app_lib/web/planted.hpp|namespace orv_app_lib::state {}"
  "$scratch/orv-core/orv-util/include/orv_util/planted.hpp|#pragma once"
)
for c in "${cases[@]}"; do
  file="${c%%|*}"
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "${c#*|}" >"$file"
  if out="$(check 2>&1)"; then
    echo "FAIL: planted ${file#"$scratch"/} passes" >&2
    exit 1
  fi
  grep -q "${file#"$scratch"/}" <<<"$out" || { echo "FAIL: the fault does not name ${file#"$scratch"/}: $out" >&2; exit 1; }
  rm "$file"
done
check >/dev/null 2>&1 || { echo "FAIL: the copy does not pass once the plants are gone" >&2; exit 1; }
echo "layer check: clean copy passes, each planted fault fails"
