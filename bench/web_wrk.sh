#!/usr/bin/env bash
# Loads the full middleware route and the bare Beast reply with wrk, in the
# same run: bash bench/web_wrk.sh [build-dir] [duration] [connections]
set -euo pipefail
BUILD="${1:-build}"
DUR="${2:-10s}"
CONN="${3:-64}"
tmp=$(mktemp -d)
mkfifo "$tmp/in"
"$BUILD/bench/bench_web" --serve <"$tmp/in" >"$tmp/out" &
srv=$!
exec 3>"$tmp/in"   # the server runs until this closes
trap 'exec 3>&-; wait "$srv" 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do [ -s "$tmp/out" ] && break; sleep 0.1; done
line=$(head -n1 "$tmp/out")
full=$(sed -E 's/.*full=([0-9]+).*/\1/' <<<"$line")
bare=$(sed -E 's/.*bare=([0-9]+).*/\1/' <<<"$line")
cookie=$(sed -E 's/.*cookie=([^ ]+).*/\1/' <<<"$line")
echo "== bare Beast reply (port $bare)"
wrk -t4 -c"$CONN" -d"$DUR" "http://127.0.0.1:$bare/"
echo "== full middleware: CORS, cookie session decrypt, logger, router, envelope (port $full)"
wrk -t4 -c"$CONN" -d"$DUR" -H "Cookie: sessionid=$cookie" -H "Origin: http://localhost:5000" "http://127.0.0.1:$full/api/bench"
