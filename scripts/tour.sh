#!/usr/bin/env bash
# A short tour of the HTTP API with curl against a running server: log in,
# register a user, build and save a simulated setup, run a recipe that drives
# the pump over the recipe socket, read its output and the audit trail.
# Fails at the first reply that is not a success, or when the recipe does not
# end "complete".
#   B=http://127.0.0.1:5000 ADMIN_PW=... REG_CODE=... bash scripts/tour.sh
set -euo pipefail
B=${B:-http://127.0.0.1:5000}
ADMIN_PW=${ADMIN_PW:-${RESERVED_ACCOUNT_PASSWORD:?set ADMIN_PW to the admin password}}
REG_CODE=${REG_CODE:-${INITIAL_REGISTRATION_CODE:?set REG_CODE to the registration code}}
J='Content-Type: application/json'
cd "$(mktemp -d)"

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

# Log in as the administrator; register a user with the registration code.
ok -c admin.jar -H "$J" -d "{\"username\":\"admin\",\"password\":\"$ADMIN_PW\"}" $B/api/auth/login
ok -c ada.jar -b ada.jar -H "$J" -d "{\"code\":\"$REG_CODE\"}" $B/api/auth/registration/code
T=$(field data.token)
ok -c ada.jar -b ada.jar -H "$J" -d "{\"username\":\"ada\",\"password\":\"Passw0rd!x\",
   \"password2\":\"Passw0rd!x\",\"token\":\"$T\"}" $B/api/auth/register
U=$(field data.user_id)           # 3 for the first user: admin is 1, guest 2
# Queuing recipe code needs the permission; the administrator grants it.
ok -b admin.jar -H "$J" -d '{"permissions":{"can_modify_recipes":true}}' $B/api/users/$U/permissions

# A simulated setup. Each reply's data is keyed by the new device's id.
ok -b ada.jar -H "$J" -d '{"type":"peristaltic_pump"}' $B/api/app/device/add/$U
P=$(python3 -c 'import json; print(next(iter(json.load(open("reply.json"))["data"])))')
for t in pinch_valve temperature_probe; do
  ok -b ada.jar -H "$J" -d "{\"type\":\"$t\"}" $B/api/app/device/add/$U
done
ok -b ada.jar -H "$J" -d '{"type":"500 mL bottle"}' $B/api/app/container/create/$U
ok -b ada.jar $B/api/app/setup/$U     # the live setup: devices, containers, connections

# Save the setup, list it and download it.
ok -b ada.jar -H "$J" -d '{"force":false,"name":"Tour","description":"one pump",
   "current":true,"mode":"sim"}' $B/api/users/$U/setups/save
ok -b ada.jar $B/api/users/$U/setups
ok -b ada.jar -H "$J" -d '{"method":"download","ids":[1]}' $B/api/users/$U/setups/batch
LINK=$(field data.link)
curl -sSf -b ada.jar -o tour-setup.zip "$B/api/${LINK#*/api/}"

# The recipe registers its user and its process, starts and stops the pump
# (PUMP becomes its id) and reports its own status. Replies have no framing: they are read as a
# stream of JSON values, matched by name; pushed "recipe_status" texts are
# skipped.
cat > recipe.py <<'PY'
import json, os, socket, time
s = socket.create_connection((os.environ["ORV_TCP_ADDRESS"], int(os.environ["ORV_TCP_PORT"])), timeout=10)
buf = b""
def reply(name):
    global buf
    while True:
        text = buf.decode(errors="ignore").lstrip()
        try:
            value, end = json.JSONDecoder().raw_decode(text)
        except ValueError:
            chunk = s.recv(65536)   # times out after 10 s
            if not chunk:
                raise SystemExit("the server closed the socket")
            buf += chunk
            continue
        buf = text[end:].encode()
        if value[0] == name:
            return value
def request(name, payload):
    s.sendall(json.dumps([2, [name, payload]]).encode())
    return reply(name)
s.sendall(json.dumps([0, os.environ["ORV_USER_ID"]]).encode())
print(reply("registered_user"))
print(request("register_process", {"pid": os.getpid()}))
print(request("update_process", {"status": "running"}))
print(request("device_action", {"device_id": PUMP, "action": 3, "record": True,
                                "command": {"commands": [[0, 1, 3, 5.0, None, None]]}}))
time.sleep(1)
print(request("device_action", {"device_id": PUMP, "action": 4, "record": True, "command": {"commands": [1]}}))
print(request("update_process", {"status": "complete"}))
print("done")
PY
python3 -c 'import json, sys; code = open("recipe.py").read().replace("PUMP", sys.argv[1])
print(json.dumps({"force": False, "code": code}))' "$P" > queue.json
ok -b ada.jar -H "$J" -d @queue.json $B/api/app/recipe/queue/$U

# Its status is under "recipe" in the live setup; its output comes back from
# the given size on.
for i in $(seq 100); do
  ok -b ada.jar $B/api/app/setup/$U > /dev/null
  S=$(field data.recipe.status)
  case $S in complete) break ;; queued|running) sleep 0.2 ;; *) break ;; esac
done
ok -b ada.jar -H "$J" -d '{"stdout":{"size":0,"name":"","modified":0},
   "stderr":{"size":0,"name":"","modified":0}}' $B/api/app/recipe/data/$U
[ "$S" = complete ] || { echo "the recipe ended \"$S\", not \"complete\"" >&2; exit 1; }

# The administrator exports the audit trail as CSV.
curl -sSf -L -b admin.jar $B/api/system/logs/download
echo "tour done"
