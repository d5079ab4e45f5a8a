#!/usr/bin/env bash
# Sets up, builds and starts the server with default settings.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
# Only the server is built; the build folder keeps its tests for scripts/test.sh.
ORV_TARGET=orv-app bash "$ROOT/scripts/build.sh"
# Started from its own folder, the application root, so that it reads the
# settings.toml it wrote there on its first start.
cd "${ORV_BUILD_DIR:-$ROOT/build}/orv-app"
exec ./orv-app "$@"
