#!/usr/bin/env bash
# Sets up, builds (release with assertions, -Werror) and runs every test.
# Benchmarks are built only with ORV_BUILD_BENCH=ON in the environment.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh" -DORV_BUILD_TESTS=ON -DORV_WERROR=ON \
  -DORV_BUILD_BENCH="${ORV_BUILD_BENCH:-OFF}" "$@"
cd "${ORV_BUILD_DIR:-$ROOT/build}"
ctest --output-on-failure -j"$(nproc)"
