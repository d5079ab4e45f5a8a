#!/usr/bin/env bash
# CI's compile checks, after the main build: every source that a unity batch
# may hide compiled alone, syntax only (a missing include fails in a library,
# the server or a test), then the libraries and the server in Release with
# -Werror, in batches like the main build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
step() { echo "ci: $(date -u +%T) (+${SECONDS}s) $*"; }
ORV_UNITY_FROM="$ROOT/build" bash "$ROOT/scripts/syntax-check.sh"
step syntax pass done
ORV_BUILD_DIR="$ROOT/build-release" bash "$ROOT/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DORV_WERROR=ON \
  -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF
step Release build done
