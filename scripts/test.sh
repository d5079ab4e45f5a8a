#!/usr/bin/env bash
# Sets up, builds (release with assertions, -Werror) and runs every test.
# Benchmarks are built only with ORV_BUILD_BENCH=ON in the environment.
# ORV_BESIDE_TESTS: a command run beside the tests at the lowest priority (the
# tests mostly wait), with the benchmarks built first within it; its failure
# fails the run too. Compile jobs: ORV_JOBS, or as many as the memory holds
# (scripts/jobs.sh); the tests run one per core.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORV_BUILD_DIR:-$ROOT/build}"
BESIDE="${ORV_BESIDE_TESTS:-}"
LATER=0
if [ -n "$BESIDE" ] && [ "${ORV_BUILD_BENCH:-OFF}" = ON ]; then LATER=1; fi
bash "$ROOT/scripts/setup.sh"
ORV_BENCH_LATER=$LATER bash "$ROOT/scripts/build.sh" -DORV_BUILD_TESTS=ON -DORV_WERROR=ON \
  -DORV_BUILD_BENCH="${ORV_BUILD_BENCH:-OFF}" "$@"
cd "$BUILD"
beside=""
if [ -n "$BESIDE" ]; then
  (
    if [ "$LATER" = 1 ]; then nice -n 19 cmake --build . -j "$(bash "$ROOT/scripts/jobs.sh")"; fi
    cd "$ROOT" && nice -n 19 bash -c "$BESIDE"
  ) > "$BUILD/beside.log" 2>&1 &
  beside=$!
fi
tests=0
ctest --output-on-failure -j"$(nproc)" || tests=$?
if [ -n "$beside" ]; then
  beside_rc=0
  wait "$beside" || beside_rc=$?
  cat "$BUILD/beside.log"
  if [ "$beside_rc" != 0 ]; then
    echo "test: the command beside the tests failed (exit $beside_rc)" >&2
    exit 1
  fi
fi
exit "$tests"
