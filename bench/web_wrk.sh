#!/usr/bin/env bash
# Loads the full middleware route and the bare Beast reply with wrk, in the
# same run: bash bench/web_wrk.sh [build-dir] [duration] [connections]
# Each run also prints the server's CPU time per request, which a loaded
# machine disturbs less than the rate. SERVER_CPUS and WRK_CPUS (taskset
# lists, e.g. 0-3 and 4-7) pin the two apart.
set -euo pipefail
BUILD="${1:-build}"
DUR="${2:-10s}"
CONN="${3:-64}"
pin() { if [ -n "${1:-}" ]; then echo taskset -c "$1"; fi; }
tmp=$(mktemp -d)
mkfifo "$tmp/in"
$(pin "${SERVER_CPUS:-}") "$BUILD/bench/bench_web" --serve <"$tmp/in" >"$tmp/out" &
srv=$!
exec 3>"$tmp/in"   # the server runs until this closes
trap 'exec 3>&-; wait "$srv" 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do [ -s "$tmp/out" ] && break; sleep 0.1; done
line=$(head -n1 "$tmp/out")
full=$(sed -E 's/.*full=([0-9]+).*/\1/' <<<"$line")
bare=$(sed -E 's/.*bare=([0-9]+).*/\1/' <<<"$line")
cookie=$(sed -E 's/.*cookie=([^ ]+).*/\1/' <<<"$line")
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$srv/stat"; }
load() {  # wrk's report, then the server's CPU time per request
  local c0 c1 out
  c0=$(cpu)
  out=$($(pin "${WRK_CPUS:-}") wrk -t4 -c"$CONN" -d"$DUR" "$@")
  c1=$(cpu)
  echo "$out"
  awk -v a="$c0" -v b="$c1" -v t="$ticks" '/requests in/ {printf "Server CPU per request: %.2f us\n", (b - a) / t * 1e6 / $1}' <<<"$out"
}
echo "== bare Beast reply (port $bare)"
load "http://127.0.0.1:$bare/"
echo "== full middleware: CORS, cookie session decrypt, logger, router, envelope (port $full)"
load -H "Cookie: sessionid=$cookie" -H "Origin: http://localhost:5000" "http://127.0.0.1:$full/api/bench"
