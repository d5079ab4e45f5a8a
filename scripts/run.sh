#!/usr/bin/env bash
# Sets up, builds and starts the server with default settings.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
ORV_BUILD_DIR="${ORV_BUILD_DIR:-$ROOT/build}" bash "$ROOT/scripts/build.sh" -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF
exec "${ORV_BUILD_DIR:-$ROOT/build}/orv-app/orv-app" "$@"
