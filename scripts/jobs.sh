#!/usr/bin/env bash
# Prints the number of compile jobs: ORV_JOBS when given, otherwise one per
# core, at most one per 3 GB of available memory (a compile of the largest
# sources takes up to 3.2 GB), and at least one.
# Run, not sourced: `JOBS=$(bash scripts/jobs.sh)`.
set -euo pipefail
if [ -n "${ORV_JOBS:-}" ]; then
  echo "$ORV_JOBS"
  exit 0
fi
cores=$(nproc)
avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
jobs=$cores
if [ -n "$avail_kb" ]; then
  by_memory=$((avail_kb / (3 * 1024 * 1024)))
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
