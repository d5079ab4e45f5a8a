#!/usr/bin/env bash
# Sets up, builds (release with assertions, -Werror) and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh" -DORV_BUILD_TESTS=ON "$@"
cd "${ORV_BUILD_DIR:-$ROOT/build}"
ctest --output-on-failure -j"$(nproc)"
