#!/usr/bin/env bash
# Configures and builds into build/ (or $ORV_BUILD_DIR). Extra args go to cmake;
# ORV_TARGET builds one target only; ORV_BENCH_LATER=1 leaves out the benchmarks;
# ORV_JOBS sets the number of jobs, otherwise scripts/jobs.sh caps them by memory.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORV_BUILD_DIR:-$ROOT/build}"
JOBS="$(bash "$ROOT/scripts/jobs.sh")"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
GEN=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$BUILD/Makefile" ]; then GEN=(-G Ninja); fi
cmake -S "$ROOT" -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithAsserts "$@"
TARGET=()
if [ -n "${ORV_TARGET:-}" ]; then
  TARGET=(--target "$ORV_TARGET")
elif [ "${ORV_BENCH_LATER:-0}" = 1 ] && [ -f "$BUILD/build.ninja" ]; then
  # Everything but the benchmarks (each folder's `all`): they are built later.
  mapfile -t FIRST < <(cd "$BUILD" && ninja -t targets all | sed -n 's#^\([^ ]*/all\): phony$#\1#p' | grep -v '^bench/')
  TARGET=(--target "${FIRST[@]}")
fi
cmake --build "$BUILD" -j "$JOBS" "${TARGET[@]}"
