#!/usr/bin/env bash
# Configures and builds into build/ (or $ORV_BUILD_DIR). Extra args go to cmake;
# ORV_TARGET builds one target only.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORV_BUILD_DIR:-$ROOT/build}"
JOBS="${ORV_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
GEN=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$BUILD/Makefile" ]; then GEN=(-G Ninja); fi
cmake -S "$ROOT" -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithAsserts "$@"
TARGET=()
if [ -n "${ORV_TARGET:-}" ]; then TARGET=(--target "$ORV_TARGET"); fi
cmake --build "$BUILD" -j "$JOBS" "${TARGET[@]}"
