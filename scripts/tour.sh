#!/usr/bin/env bash
# A short tour of the HTTP API with curl against a running server: log in,
# register a user, build and save a simulated setup, run a recipe that drives
# the pump over the recipe socket, read its output and the audit trail.
# Fails at the first reply that is not a success, or unless the server itself
# ends the recipe "complete": its status, and its RecipeCompleted in the audit
# trail. Without REG_CODE it reads the registration code as the administrator.
# It may run again and again on one database: each run registers a user of
# its own.
#   ADMIN_PW=... bash scripts/tour.sh
#   B=http://127.0.0.1:5000 ADMIN_PW=... REG_CODE=... bash scripts/tour.sh
set -euo pipefail
B=${B:-http://127.0.0.1:5000}
ADMIN_PW=${ADMIN_PW:-${RESERVED_ACCOUNT_PASSWORD:?set ADMIN_PW to the admin password}}
J='Content-Type: application/json'
RECIPE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/examples/recipes/pump.py
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# ok CURL-ARGS...: prints the reply; stops the tour unless it is a success.
ok() {
  curl -sS "$@" > reply.json
  python3 - "$@" <<'PY'
import json, sys
text = open("reply.json").read()
print(text)
try:
    good = json.loads(text).get("status") == "success"
except (ValueError, AttributeError):
    good = False
if not good:
    sys.exit("tour step failed: curl " + " ".join(sys.argv[1:]))
PY
}
# field PATH: a value of the last reply, e.g. field data.user_id
field() {
  python3 -c 'import json, sys
v = json.load(open("reply.json"))
for k in sys.argv[1].split("."): v = v[k]
print(v)' "$1"
}
# body KEY VALUE...: a JSON object of texts, whatever characters they hold.
body() {
  python3 -c 'import json, sys; a = sys.argv[1:]; print(json.dumps(dict(zip(a[::2], a[1::2]))))' "$@"
}

# Log in as the administrator; without REG_CODE, read the current
# registration code (the row "registration_code" of "app_settings").
body username admin password "$ADMIN_PW" > login.json
ok -c admin.jar -H "$J" -d @login.json $B/api/auth/login
if [ -z "${REG_CODE:-}" ]; then
  ok -b admin.jar $B/api/system > /dev/null
  REG_CODE=$(python3 -c 'import json
rows = json.load(open("reply.json"))["data"]["app_settings"]
print(next(r["value"] for r in rows if r["column"] == "registration_code"))')
fi

# Register a user of this run with the registration code.
NAME=ada-$(date +%s)
body code "$REG_CODE" > code.json
ok -c ada.jar -b ada.jar -H "$J" -d @code.json $B/api/auth/registration/code
body username "$NAME" password 'Passw0rd!x' password2 'Passw0rd!x' token "$(field data.token)" > register.json
ok -c ada.jar -b ada.jar -H "$J" -d @register.json $B/api/auth/register
U=$(field data.user_id)           # 3 for the first user: admin is 1, guest 2
# Queuing recipe code needs the permission; the administrator grants it.
ok -b admin.jar -H "$J" -d '{"permissions":{"can_modify_recipes":true}}' $B/api/users/$U/permissions

# A simulated setup. Each reply's data is keyed by the new device's id.
ok -b ada.jar -H "$J" -d '{"type":"peristaltic_pump"}' $B/api/app/device/add/$U
for t in pinch_valve temperature_probe; do
  ok -b ada.jar -H "$J" -d "{\"type\":\"$t\"}" $B/api/app/device/add/$U
done
ok -b ada.jar -H "$J" -d '{"type":"500 mL bottle"}' $B/api/app/container/create/$U
ok -b ada.jar $B/api/app/setup/$U     # the live setup: devices, containers, connections

# Save the setup, list it and download it.
ok -b ada.jar -H "$J" -d '{"force":false,"name":"Tour","description":"one pump",
   "current":true,"mode":"sim"}' $B/api/users/$U/setups/save
ok -b ada.jar $B/api/users/$U/setups
ID=$(python3 -c 'import json; print(json.load(open("reply.json"))["data"]["setups"][0]["id"])')
ok -b ada.jar -H "$J" -d "{\"method\":\"download\",\"ids\":[$ID]}" $B/api/users/$U/setups/batch
LINK=$(field data.link)
curl -sSf -b ada.jar -o tour-setup.zip "$B/api/${LINK#*/api/}"

# The recipe (examples/recipes/pump.py) registers its user and its process,
# finds the pump in its setup, starts and stops it over the recipe socket and
# reports its own status. Queued as code, it runs as the user's recipe.
python3 -c 'import json, sys; print(json.dumps({"force": False, "code": open(sys.argv[1]).read()}))' \
  "$RECIPE" > queue.json
ok -b ada.jar -H "$J" -d @queue.json $B/api/app/recipe/queue/$U

# Its status is under "recipe" in the live setup; its output comes back from
# the given size on. The recipe says "complete" itself before it ends; the
# server's word is its RecipeCompleted for this process, once it has ended.
for i in $(seq 100); do
  ok -b ada.jar $B/api/app/setup/$U > /dev/null
  S=$(field data.recipe.status)
  case $S in complete) break ;; queued|running) sleep 0.2 ;; *) break ;; esac
done
ok -b ada.jar -H "$J" -d '{"stdout":{"size":0,"name":"","modified":0},
   "stderr":{"size":0,"name":"","modified":0}}' $B/api/app/recipe/data/$U
PID=$(python3 -c 'import json; print(json.load(open("reply.json"))["data"]["stdout"].split()[1])')
DONE="recipe with PID $PID completed in sim mode"
for i in $(seq 100); do
  ok -b admin.jar "$B/api/system/logs?per_page=100" > /dev/null
  E=$(python3 -c 'import json, sys
events = json.load(open("reply.json"))["data"]["events"]
print(sum(e["detail"] == sys.argv[1] for e in events))' "$DONE")
  [ "$E" = 1 ] && break
  sleep 0.2
done
ok -b ada.jar $B/api/app/setup/$U > /dev/null
S=$(field data.recipe.status)
[ "$S" = complete ] && [ "$E" = 1 ] || { echo "the recipe ended \"$S\", not \"complete\" ($DONE: $E)" >&2; exit 1; }

# The events older than the purge age, with a one-time link that downloads
# them. A GET that changes state (it registers the link) needs a header no
# page of another site can send; curl sends it as any program does.
ok -b admin.jar -H 'X-Requested-With: curl' "$B/api/system/logs?aged=1" > /dev/null

# The administrator exports the audit trail as CSV.
curl -sSf -L -b admin.jar $B/api/system/logs/download
echo "tour done"
