#!/usr/bin/env python3
"""A day in the lab, driven against the server binary through its real
interfaces: HTTP with a cookie jar, the WebSocket through Node's ws, a python3
recipe on the TCP socket, and the database file read with sqlite3.

Usage: lab_day.py BINARY NODE_MODULES [WORK_DIR]
Without WORK_DIR a fresh temporary folder is used and removed after a good day.
"""
import csv
import http.client
import io
import json
import os
import queue
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import tty

# Steps whose routes or seams the server does not offer yet: skipped, with the reason printed.
PENDING = {}

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

BIN, NODE_MODULES = sys.argv[1], sys.argv[2]
if not os.path.isdir(os.path.join(NODE_MODULES, "ws")):
    sys.exit(f"no Node clients: {NODE_MODULES} is missing (run scripts/setup.sh)")
WORK = sys.argv[3] if len(sys.argv) > 3 else None
FAKE_CONTROLLER = os.path.join(HERE, "..", "..", "orv-bg", "tests", "fake_controller.py")
ADMIN_PW, REG_CODE = harness.ADMIN_PW, harness.REG_CODE
USER_PW = "Passw0rd!x"
check, FAILURES, eventually = harness.check, harness.FAILURES, harness.eventually
Client, code_of, ok = harness.Client, harness.code_of, harness.ok


class Server(harness.Server):
    """The binary in its own folder with free ports, and the lab's serial port: a pseudo-terminal whose master
    end a fake controller takes."""

    def __init__(self, folder):
        super().__init__(BIN, folder, pause_on_queue=True, discovery_delay_ms=200)
        self.pty_master, self.pty_slave = os.openpty()
        tty.setraw(self.pty_master)
        self.pty_path = os.ttyname(self.pty_slave)

    def env(self):
        return harness.server_env(ORV_SERIAL_PORTS=self.pty_path)

    def start(self):
        return check(super().start(), f"server listens on {self.http}, {self.ws}, {self.tcp}: {self.log()[-2000:]}")


class Ws:
    """A Node ws connection; received events queue up as dicts."""

    def __init__(self, port, cookie):
        env = dict(os.environ, NODE_PATH=NODE_MODULES)
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "ws_session.js"), f"ws://127.0.0.1:{port}/ws/",
                                      cookie or "-"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.events = queue.Queue()
        self.seen = []
        # Index in `seen` of the first event received after the last request.
        self.mark = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put({"type": "gone"})

    def do(self, **action):
        # Events already received belong to earlier requests.
        self.since_now()
        try:
            self.proc.stdin.write(json.dumps(action) + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def send(self, name, payload):
        self.do(send=json.dumps([name, payload]))

    def since_now(self):
        """Later waits see only events received from now on."""
        while True:
            try:
                self.seen.append(self.events.get_nowait())
            except queue.Empty:
                break
        self.mark = len(self.seen)

    def wait(self, pred, seconds=8.0):
        """The first event received since the last request matching pred, or None."""
        for e in self.seen[self.mark:]:
            if pred(e):
                return e
        end = time.time() + seconds
        while time.time() < end:
            try:
                e = self.events.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            self.seen.append(e)
            if pred(e):
                return e
        return None

    def frame(self, name, seconds=8.0, where=lambda payload: True):
        """The payload of the first frame `name` matching `where`."""
        def match(e):
            if e["type"] != "message" or not e["data"] or not e["data"].startswith("["):
                return False
            n, p = json.loads(e["data"])
            return n == name and where(json.loads(p) if isinstance(p, str) and p[:1] in "[{" else p)
        e = self.wait(match, seconds)
        if e is None:
            return None
        p = json.loads(e["data"])[1]
        return json.loads(p) if isinstance(p, str) and p[:1] in "[{" else p

    def close(self):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Day:
    """What the steps share."""

    def __init__(self, server):
        self.server = server
        self.admin = Client(server.http)
        self.user = Client(server.http)
        self.uid = None
        self.admin_id = None
        # (event text, user id) pairs the audit trail must hold at the end.
        self.audited = []

    def sql(self, statement, args=()):
        con = sqlite3.connect(f"file:{self.server.db}?mode=ro", uri=True, timeout=10)
        try:
            return con.execute(statement, args).fetchall()
        finally:
            con.close()

    def audit_rows(self):
        return self.sql("SELECT id, event, user_id FROM log_event ORDER BY id")


STEPS = []


def step(fn):
    STEPS.append(fn)
    return fn


@step
def admin_login(day):
    st, doc = day.admin.login("admin", ADMIN_PW)
    check(ok(st, doc) and doc["data"]["is_admin"] is True, f"admin login {st} {doc}")
    day.admin_id = int(doc["data"]["user_id"])
    day.audited.append(("login", day.admin_id))


@step
def register_user(day):
    c = day.user
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": "not-the-code"})
    check(st == 200 and code_of(doc) not in (0, None), f"wrong registration code refused {doc}")
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": REG_CODE})
    if not check(ok(st, doc) and doc["data"]["token"], f"registration access {st} {doc}"):
        return
    body = {"username": "ada", "password": USER_PW, "password2": USER_PW, "token": doc["data"]["token"]}
    st, doc = c.call("POST", "/api/auth/register", body)
    check(ok(st, doc) and doc["data"]["is_admin"] is False, f"register {st} {doc}")
    day.uid = int(doc["data"]["user_id"])
    check(day.sql("SELECT role FROM user WHERE username = 'ada'") == [(1,)], "standard account stored")
    # The new account is signed in: it reaches a route that needs a session.
    st, doc = c.call("GET", "/api/users")
    check(ok(st, doc), f"registered user signed in {doc}")
    day.audited += [("create account", day.uid), ("login", day.uid)]


@step
def account_changes(day):
    u = day.uid
    st, doc = day.admin.call("POST", f"/api/users/{u}/permissions",
                             {"permissions": {"can_modify_recipes": True, "can_download_recipe_logs": True,
                                              "can_delete_recipe_logs": True}})
    check(ok(st, doc), f"admin grants permissions {st} {doc}")
    st, doc = day.user.call("POST", f"/api/users/{u}/info", {"info": {"password_update_requested": True}})
    check(ok(st, doc), f"user asks for a password update {st} {doc}")
    # A standard user may not touch another account or raise its own role.
    for path, body in [(f"/api/users/{day.admin_id}/info", {"info": {"password_update_requested": True}}),
                       (f"/api/users/{u}/info", {"info": {"role": 2}}),
                       (f"/api/users/{u}/permissions", {"permissions": {"can_update_application": True}})]:
        st, doc = day.user.call("POST", path, body)
        check(st == 200 and code_of(doc) == 1, f"standard user refused on {path} {body}: {doc}")
    # The administrator grants the update, locks and unlocks the account.
    for info in [{"password_update_granted": True}, {"locked": True}, {"locked": False}]:
        st, doc = day.admin.call("POST", f"/api/users/{u}/info", {"info": info})
        check(ok(st, doc), f"admin changes {info}: {st} {doc}")
    other = Client(day.server.http)
    st, doc = other.login("ada", USER_PW)
    check(ok(st, doc), f"second session of the user {doc}")
    st, doc = other.call("POST", "/api/auth/logout")
    check(ok(st, doc), f"logout {doc}")
    st, doc = other.call("GET", "/api/users")
    check(code_of(doc) == 1, f"logged-out session refused {doc}")
    day.audited += [("password update requested", u), ("password update granted", u), ("account locked", u),
                    ("login", u), ("logout", u)]


@step
def http_faults(day):
    c = Client(day.server.http)
    json_hdr = {"Content-Type": "application/json"}
    big = b'{"username": "' + b"x" * 9_000_000 + b'", "password": "y"}'
    for what, path, body, want, text in [
        ("malformed JSON", "/api/auth/login", b'{"username": "admin", ', 400, b"Json deserialize error"),
        ("JSON of the wrong shape", "/api/auth/login", b'["admin"]', 400, b"Json deserialize error"),
        ("not UTF-8", "/api/auth/login", b'{"username": "\xff\xfe"}', 400, b"Json deserialize error"),
        ("oversized body", "/api/auth/login", big, 413, b"larger than allowed"),
        ("malformed JSON on a signed-in route", f"/api/users/{day.uid}/info", b"{{", 400, b"Json"),
    ]:
        client = day.user if "signed-in" in what else c
        try:
            resp, data = client.raw("POST", path, body, json_hdr)
        except (ConnectionError, http.client.HTTPException) as e:
            check(False, f"{what}: connection dropped ({e})")
            continue
        check(resp.status == want and text in data, f"{what}: {resp.status} {data[:200]!r}")
    st, doc = c.login("admin", ADMIN_PW)
    check(ok(st, doc), f"server serves after bad bodies {doc}")
    day.audited.append(("login", day.admin_id))


@step
def ws_room_and_faults(day):
    refused = Ws(day.server.ws, None)
    e = refused.wait(lambda e: e["type"] in ("refused", "close", "open"))
    check(e is not None and e["type"] != "open", f"WebSocket without a session refused {e}")
    refused.close()

    ws = Ws(day.server.ws, day.user.cookie())
    check(ws.wait(lambda e: e["type"] == "open") is not None, "WebSocket opens with the session cookie")
    # Malformed requests leave the connection open and the room usable.
    for text in ["not json", "", "[]", '["no_such_request", {}]', '{"request": 5}', '["device_action", "{"]',
                 "[" * 5000 + "]" * 5000]:
        ws.do(send=text)
    ws.send("join", {"user_id": str(day.uid), "app_user_id": str(day.uid)})
    joined = ws.frame("joined", where=lambda p: p == {"user_id": str(day.uid)})
    check(joined is not None, f"joined own room after malformed frames: {ws.seen[-5:]}")
    # A known request with a payload of the wrong shape is answered with an error frame that names the fault.
    for name, payload, text in [("create_connections", {"type": 0}, "port_0_parent_id"),
                                ("update_user_params", "x", "UpdateUserParamsMessage")]:
        ws.send(name, payload)
        err = ws.frame("error", where=lambda p, t=text: t in str(p))
        check(err is not None, f"error frame for a bad {name}: {ws.seen[-3:]}")
    # Another user's room is not open to a standard user.
    ws.send("join", {"user_id": str(day.admin_id), "app_user_id": str(day.uid)})
    other = ws.frame("joined", seconds=0.5, where=lambda p: p == {"user_id": str(day.admin_id)})
    check(other is None, f"joined a foreign room {other}")
    ws.close()

    # Protocol-level faults end only the offending connection.
    for fault in [{"bad_utf8": True}, {"raw": "ff" * 16}]:
        bad = Ws(day.server.ws, day.user.cookie())
        bad.wait(lambda e: e["type"] == "open")
        bad.do(**fault)
        end = bad.wait(lambda e: e["type"] in ("close", "gone"))
        check(end is not None, f"connection closed after {fault}: {bad.seen}")
        bad.close()
    again = Ws(day.server.ws, day.user.cookie())
    again.send("join", {"user_id": str(day.uid), "app_user_id": str(day.uid)})
    check(again.frame("joined", where=lambda p: p == {"user_id": str(day.uid)}) is not None,
          "server takes new WebSocket connections after faults")
    again.close()


# --- the lab setup --------------------------------------------------------

SETUP_DEVICES = ["peristaltic_pump", "pinch_valve", "solenoid_valve", "pressure_transducer", "balance", "ph_probe"]
SETUP_CONTAINERS = ["500 mL bottle", "100 mL beaker", "T junction"]


@step
def build_setup(day):
    u = day.uid
    day.devices = {}
    for kind in SETUP_DEVICES:
        st, doc = day.user.call("POST", f"/api/app/device/add/{u}", {"type": kind})
        if check(ok(st, doc) and doc["message"] == "successfully added device", f"add {kind}: {st} {doc}"):
            (dev_id, dev), = doc["data"].items()
            day.devices[kind] = int(dev_id)
    st, doc = day.user.call("POST", f"/api/app/device/add/{u}", {"type": "mixer"})
    check(st == 400 and doc["error"] == {"code": 14, "message": "Invalid Type"}, f"unknown kind refused {doc}")
    day.containers = []
    for kind in SETUP_CONTAINERS:
        st, doc = day.user.call("POST", f"/api/app/container/create/{u}", {"type": kind})
        if check(ok(st, doc), f"create container {kind}: {st} {doc}"):
            day.containers.append(int(next(iter(doc["data"]))))
    ws = Ws(day.server.ws, day.user.cookie())
    ws.send("join", {"user_id": str(u), "app_user_id": str(u)})
    ws.frame("joined", where=lambda p: p == {"user_id": str(u)})
    a, b, c = day.containers
    for p0, i0, p1, i1 in [(c, 0, a, 0), (c, 1, b, 0)]:
        ws.send("create_connections", {"type": 0, "port_0_parent_id": p0, "port_0_parent_type": 1,
                                       "port_0_index": i0, "port_1_parent_id": p1, "port_1_parent_type": 1,
                                       "port_1_index": i1})
        check(ws.frame("created_connections") is not None, f"connection {p0}-{p1} created {ws.seen[-3:]}")
    ws.close()
    st, doc = day.user.call("GET", f"/api/app/setup/{u}")
    check(ok(st, doc), f"fetch live setup {doc}")
    data = doc["data"] if isinstance(doc, dict) else {}
    check(sorted(int(k) for k in data.get("devices", {})) == sorted(day.devices.values()), f"devices held {data}")
    check(len(data.get("containers", {})) == 3 and len(data.get("connections", {})) == 2, f"graph held {data}")


@step
def save_list_fetch_setup(day):
    u = day.uid
    body = {"force": False, "name": "Day setup", "description": "pumps, valves and sensors", "current": True,
            "mode": "sim"}
    st, doc = day.user.call("POST", f"/api/users/{u}/setups/save", body)
    check(ok(st, doc) and doc["message"] == "successfully saved user Setup: Day setup", f"save setup {st} {doc}")
    st, doc = day.user.call("POST", f"/api/users/{u}/setups/save", body)
    check(st == 400 and code_of(doc) == 3, f"second save of the name refused {doc}")
    st, doc = day.user.call("GET", f"/api/users/{u}/setups")
    rows = doc["data"]["setups"] if ok(st, doc) else []
    mine = [r for r in rows if r["name"] == "Day setup"]
    if not check(len(mine) == 1 and mine[0]["user_id"] == u, f"listed setup {doc}"):
        return
    day.setup_id = mine[0]["id"]
    st, doc = day.user.call("GET", f"/api/users/{u}/setups/{day.setup_id}")
    check(ok(st, doc), f"fetch setup {doc}")
    stored = json.dumps(doc.get("data"))
    for kind in SETUP_DEVICES:
        check(kind in stored, f"stored setup holds a {kind}")


@step
def activate_setup(day):
    u = day.uid
    st, doc = day.user.call("POST", f"/api/app/setup/clear/{u}")
    check(ok(st, doc), f"clear live setup {doc}")
    st, doc = day.user.call("POST", "/api/app/setup/activate", {"user_id": u, "model_id": day.setup_id, "mode": "sim"})
    check(ok(st, doc) and doc["message"] == f"activated setup Day setup for user: {u}", f"activate {st} {doc}")
    st, doc = day.user.call("GET", f"/api/app/setup/{u}")
    check(ok(st, doc) and len(doc["data"]["devices"]) == len(SETUP_DEVICES), f"activated devices {doc}")
    # Each entry of the live device list is {"device": {"type": ..., ...}}.
    day.devices = {d["device"]["type"]: int(k) for k, d in doc["data"]["devices"].items()}
    st, doc = day.user.call("POST", "/api/app/setup/activate", {"user_id": u, "model_id": day.setup_id, "mode": "Lab"})
    check(st == 400, f"bad mode refused {st} {doc}")


# Channel 0 at 5 mL/min; stop channel 0.
START = {"commands": [[0, 1, 3, 5.0, None, None]]}
STOP = {"commands": [1]}


def room(day):
    ws = Ws(day.server.ws, day.user.cookie())
    ws.send("join", {"user_id": str(day.uid), "app_user_id": str(day.uid)})
    check(ws.frame("joined", where=lambda p: p == {"user_id": str(day.uid)}) is not None, "joined own room")
    return ws


@step
def live_values(day):
    ws = room(day)
    live = ws.frame("setup_refreshed", where=lambda p: isinstance(p, dict) and p.get("devices"))
    check(live is not None and len(live["devices"]) == len(SETUP_DEVICES), f"live values pushed {ws.seen[-3:]}")
    ws.close()


def pump_running(p, pump):
    channels = (p or {}).get("devices", {}).get(str(pump)) or []
    return any(isinstance(ch, dict) and ch.get("s") in (1, 2) for ch in channels)


def pump_live(p, pump):
    return isinstance(p, dict) and str(pump) in ((p.get("devices") or {}))


@step
def pump_over_ws(day):
    pump = day.devices["peristaltic_pump"]
    ws = room(day)

    def running(p):
        return pump_running(p, pump)

    def live(p):
        return pump_live(p, pump)

    # Each command's effect is read from frames received after it.
    ws.send("device_action", {"device_id": pump, "action": 3, "record": True, "command": START})
    check(ws.frame("setup_refreshed", where=lambda p: live(p) and running(p)) is not None, f"pump runs {ws.seen[-2:]}")
    ws.send("device_action", {"device_id": pump, "action": 4, "record": True, "command": STOP})
    check(ws.frame("setup_refreshed", where=lambda p: live(p) and not running(p)) is not None,
          f"pump stops {ws.seen[-2:]}")
    # A stop the pump model refuses changes nothing.
    ws.send("device_action", {"device_id": pump, "action": 3, "record": True, "command": START})
    ws.frame("setup_refreshed", where=lambda p: live(p) and running(p))
    ws.send("device_action", {"device_id": pump, "action": 4, "record": True, "command": {"commands": [[1]]}})
    check(ws.frame("setup_refreshed", seconds=1.5, where=lambda p: live(p) and not running(p)) is None,
          "a malformed stop leaves the pump running")
    ws.send("device_action", {"device_id": pump, "action": 4, "record": True, "command": STOP})
    check(ws.frame("setup_refreshed", where=lambda p: live(p) and not running(p)) is not None,
          f"pump stops again {ws.seen[-2:]}")
    ws.close()


@step
def pid_controller(day):
    ws = room(day)
    # Pressure in psi drives the pump's flow rate in mL/min.
    ws.send("create_pid_controllers", {"controllers": [{
        "name": "hold pressure",
        "input": {"kind": 2, "units": 1, "device_id": day.devices["pressure_transducer"], "index": 0},
        "output": {"kind": 5, "units": 3, "device_id": day.devices["peristaltic_pump"], "index": 0},
        "pid": {"enabled": True, "setpoint": 1.5, "update_interval_ms": 200}}]})
    created = ws.frame("created_pid_controllers")
    check(created is not None, f"PID controller created {ws.seen[-3:]}")
    st, doc = day.user.call("GET", f"/api/app/setup/{day.uid}")
    check(ok(st, doc) and len(doc["data"]["pid"]) == 1, f"PID controller held {doc}")
    ws.close()


# The recipe side of the socket: requests and their replies.
RECIPE_SOCKET = r'''
import json, os, socket, time
# The timeout only catches a hang (a loaded machine takes seconds).
s = socket.create_connection((os.environ["ORV_TCP_ADDRESS"], int(os.environ["ORV_TCP_PORT"])), timeout=30)
buf = b""
pushed = []
def send(cmd, data):
    s.sendall(json.dumps([cmd, data]).encode())
def next_value():
    # Replies have no framing: the next JSON value of the stream.
    global buf
    while True:
        text = buf.decode(errors="ignore").lstrip()
        try:
            v, end = json.JSONDecoder().raw_decode(text)
            buf = text[end:].encode()
            return v
        except ValueError:
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("server closed the socket")
            buf += chunk
def reply(name):
    # The reply to `name`; pushed recipe_status texts are kept aside.
    while True:
        v = next_value()
        if isinstance(v, list) and v and v[0] == name:
            return v
        if isinstance(v, list) and v and v[0] == "recipe_status":
            pushed.append(json.loads(v[1]))
def request(name, payload):
    send(2, [name, payload])
    return reply(name)
'''

RECIPE = RECIPE_SOCKET + r'''
print("pid", os.getpid(), flush=True)
send(0, os.environ["ORV_USER_ID"])
print("registered", reply("registered_user"), flush=True)
print("process", request("register_process", {"pid": os.getpid()}), flush=True)
if os.environ.get("ORV_PAUSE_ON_QUEUE") == "1":
    # Queued: wait for "run" from the browser.
    while "run_recipe" not in pushed:
        pushed.append(json.loads(reply("recipe_status")[1]))
    print("run", flush=True)
request("update_process", {"status": "running"})
request("set_recipe_input", {"input": {"message": "How many mL?", "start_time": 0, "pause_recipe": False,
        "input_type": "text_input", "options": [], "rows": [], "dtype": "float"}})
value = None
for _ in range(200):
    r = request("get_recipe_input", None)
    if isinstance(r, list) and r and r[0] == "get_recipe_input" and r[1] != "ack":
        value = json.loads(r[1])["input"].get("value")
        if value is not None:
            break
    time.sleep(0.05)
request("get_recipe_input_value", None)
print("dose", value, flush=True)
pump = PUMP
if pump:
    print("start", request("device_action", {"device_id": PUMP, "action": 3, "record": True,
          "command": {"commands": [[0, 1, 3, 5.0, None, None]]}}), flush=True)
    time.sleep(0.3)
    print("stop", request("device_action", {"device_id": PUMP, "action": 4, "record": True,
          "command": {"commands": [1]}}), flush=True)
if os.environ.get("ORV_LOG_PATH"):
    with open(os.path.join(os.environ["ORV_LOG_PATH"], "dose.log"), "w") as f:
        f.write("dosed %s mL\n" % value)
    print("log", os.path.join(os.environ["ORV_LOG_PATH"], "dose.log"), flush=True)
request("update_process", {"status": "complete"})
print("done", flush=True)
'''


def asking_input(p):
    r = (p or {}).get("recipe") if isinstance(p, dict) else None
    return isinstance(r, dict) and bool(r.get("input"))


@step
def recipe_socket_exchange(day):
    """The recipe program started by hand: its input request reaches the browser, the answer comes back."""
    env = dict(os.environ, ORV_USER_ID=str(day.uid), ORV_TCP_ADDRESS="127.0.0.1", ORV_TCP_PORT=str(day.server.tcp))
    proc = subprocess.Popen([sys.executable, "-c", RECIPE.replace("PUMP", "None")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    ws = room(day)
    asked = ws.frame("setup_refreshed", seconds=8, where=asking_input)
    if check(asked is not None, f"input request shown to the browser {ws.seen[-2:]}"):
        check(asked["recipe"]["input"]["message"] == "How many mL?", f"input request text {asked['recipe']}")
        ws.send("do_recipe_input", {"value": 12.5})
    try:
        out = proc.communicate(timeout=15)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        out = proc.communicate()[0]
    check("registered" in out and "dose 12.5" in out and "done" in out, f"recipe got the answer: {out}")
    cleared = ws.frame("setup_refreshed", seconds=3, where=lambda p: isinstance(p, dict) and not asking_input(p))
    check(cleared is not None, "answered input request leaves the live view")
    ws.close()


SLEEPER = "import os, time\nprint(os.getpid(), flush=True)\ntime.sleep(60)\n"
# Reports "complete" over the socket and lives on.
COMPLETE_THEN_SLEEP = RECIPE_SOCKET + r'''
print(os.getpid(), flush=True)
send(0, os.environ["ORV_USER_ID"])
reply("registered_user")
request("register_process", {"pid": os.getpid()})
request("update_process", {"status": "complete"})
time.sleep(60)
'''


def queue_code(day, code, force=False):
    return day.user.call("POST", f"/api/app/recipe/queue/{day.uid}", {"force": force, "code": code})


def started_pid(day):
    out = eventually(lambda: recipe_output(day, "stdout").strip(), seconds=15)
    return int(out.split()[0]) if out and out.split()[0].isdigit() else None


def system_detail(day, tail):
    return day.sql("SELECT detail FROM log_event WHERE detail LIKE ?", ("%" + tail,))


def alive(pid):
    return not harness.gone(pid)


def proc_state(pid):
    """State letter of the process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def recipe_output(day, which):
    st, doc = day.user.call("POST", f"/api/app/recipe/data/{day.uid}", {which: {"size": 0, "name": "", "modified": 0}})
    return ((doc.get("data") or {}).get(which) or "") if ok(st, doc) else ""


def recipe_status(day):
    st, doc = day.user.call("GET", f"/api/app/setup/{day.uid}")
    return (doc.get("data") or {}).get("recipe", {}).get("status") if isinstance(doc, dict) else None


def recipe_code(day):
    return RECIPE.replace("PUMP", str(day.devices["peristaltic_pump"]))


@step
def save_activate_recipe(day):
    u = day.uid
    st, doc = day.user.call("POST", f"/api/users/{u}/recipes/save",
                            {"force": False, "name": "Dose", "code": recipe_code(day), "current": True, "mode": "sim"})
    check(ok(st, doc), f"save recipe {st} {doc}")
    st, doc = day.user.call("GET", f"/api/users/{u}/recipes")
    rows = [r for r in (doc.get("data") or {}).get("recipes", []) if r["name"] == "Dose"] if ok(st, doc) else []
    if not check(len(rows) == 1, f"listed recipe {doc}"):
        return
    st, doc = day.user.call("POST", "/api/app/recipe/activate", {"user_id": u, "model_id": rows[0]["id"], "mode": "sim"})
    check(ok(st, doc), f"activate recipe {st} {doc}")
    day.recipe_activated = True


@step
def recipe_run(day):
    u = day.uid
    pump = day.devices["peristaltic_pump"]
    body = {"force": False} if getattr(day, "recipe_activated", False) else {"force": False, "code": recipe_code(day)}
    ws = room(day)
    st, doc = day.user.call("POST", f"/api/app/recipe/queue/{u}", body)
    check(ok(st, doc) and doc["data"] == {"active_recipe": 0}, f"queue recipe {st} {doc}")
    # The server starts the recipe at once and shows it "queued"; told by
    # ORV_PAUSE_ON_QUEUE, the recipe itself waits for "run".
    check(recipe_status(day) == "queued", f"a queued recipe shows queued: {recipe_status(day)!r}")
    waiting = eventually(lambda: "process" in recipe_output(day, "stdout"), seconds=15)
    check(waiting and recipe_status(day) == "queued",
          f"the started recipe waits, still queued: {recipe_status(day)!r} {recipe_output(day, 'stdout')!r}")
    ws.send("run_recipe", {})
    check(eventually(lambda: recipe_status(day) == "running", seconds=5), f"run: running {recipe_status(day)!r}")
    check(ws.frame("setup_refreshed", seconds=15, where=asking_input) is not None, f"recipe asks for input {ws.seen[-2:]}")
    ws.send("do_recipe_input", {"value": 12.5})
    ran = ws.frame("setup_refreshed", seconds=15, where=lambda p: pump_running(p, pump))
    check(ran is not None, f"the recipe starts the pump {ws.seen[-2:]}")
    ws.since_now()
    stopped = ws.frame("setup_refreshed", seconds=15, where=lambda p: pump_live(p, pump) and not pump_running(p, pump))
    check(stopped is not None, f"the recipe stops the pump {ws.seen[-2:]}")
    out = eventually(lambda: "done" in recipe_output(day, "stdout") and recipe_output(day, "stdout"), seconds=20)
    check(out and "dose 12.5" in out, f"recipe got its dose and completed: {recipe_output(day, 'stdout')!r} {recipe_output(day, 'stderr')!r}")
    # Each command got its own reply.
    for line in ("start ['device_action', 'ack']", "stop ['device_action', 'ack']"):
        check(out and line in out, f"recipe read the reply {line!r}: {out!r}")
    ws.close()
    # The recipe reported "complete" itself; the server's own decision is its
    # RecipeCompleted for this process, once the process has ended.
    out = out or ""
    pid = next((int(line.split()[1]) for line in out.splitlines() if line.startswith("pid ")), None)
    decided = pid and eventually(lambda: system_detail(day, f"recipe with PID {pid} completed in sim mode"), seconds=20)
    check(decided and not alive(pid) and recipe_status(day) == "complete",
          f"the monitor marks the recipe complete: {recipe_status(day)!r} pid {pid} "
          f"stderr {recipe_output(day, 'stderr')!r}")
    day.recipe_log = next((line[4:] for line in out.splitlines() if line.startswith("log ")), None)
    day.audited += [("queued recipe", u)]


@step
def crashing_recipe(day):
    u = day.uid
    st, doc = day.user.call("POST", f"/api/app/recipe/queue/{u}",
                            {"force": True, "code": "import sys\nprint('boom', file=sys.stderr)\nraise SystemExit(3)\n"})
    check(ok(st, doc), f"queue crashing recipe {st} {doc}")
    err = eventually(lambda: "boom" in recipe_output(day, "stderr"), seconds=20)
    check(err, f"stderr of the crash followed: {recipe_output(day, 'stderr')!r}")
    failed = eventually(lambda: recipe_status(day) == "failed", seconds=20)
    check(failed, f"the monitor marks the crashed recipe failed: {recipe_status(day)!r}")
    st, doc = day.user.call("GET", "/api/users")
    check(ok(st, doc), "server serves after a crashing recipe")
    day.audited += [("queued recipe", u)]




@step
def recipe_statuses(day):
    """What a user sees of a run: failures without stderr, an outside kill, re-queues, an API kill."""
    # A non-zero exit with an empty stderr fails, with the exit status as the detail.
    st, doc = queue_code(day, "raise SystemExit(3)\n", force=True)
    check(ok(st, doc), f"queue {doc}")
    check(eventually(lambda: recipe_status(day) == "failed", seconds=15), f"exit 3: failed {recipe_status(day)!r}")
    check(recipe_output(day, "stderr") == "", "its stderr is empty")
    check(eventually(lambda: system_detail(day, " failed in sim mode: exit status 3")), "failure detail names the exit")

    # Killed from outside: failed, with the signal.
    st, doc = queue_code(day, SLEEPER)
    check(ok(st, doc), f"queue over a finished recipe needs no force {doc}")
    pid = started_pid(day)
    if check(pid, f"sleeper started {recipe_output(day, 'stdout')!r}"):
        check(recipe_status(day) == "queued", f"started and shown queued {recipe_status(day)!r}")
        os.kill(pid, signal.SIGTERM)
        check(eventually(lambda: recipe_status(day) == "failed", seconds=15), f"outside kill: failed {recipe_status(day)!r}")
        check(eventually(lambda: system_detail(day, f"PID {pid} failed in sim mode: signal 15")), "detail names the signal")

    # A live recipe blocks a queue without force, even once it reported "complete" itself; with force it is
    # killed and the new run shows queued.
    queue_code(day, COMPLETE_THEN_SLEEP)
    first = started_pid(day)
    check(first and eventually(lambda: recipe_status(day) == "complete", seconds=10) and alive(first),
          f"alive and reported complete: {recipe_status(day)!r} {recipe_output(day, 'stdout')!r}")
    st, doc = queue_code(day, SLEEPER)
    check(st == 200 and code_of(doc) == 12 and doc["data"] == {"active_recipe": 1}, f"live recipe blocks {doc}")
    check(first and alive(first) and recipe_status(day) == "complete", "the refused queue changed nothing")
    ws = room(day)
    st, doc = queue_code(day, SLEEPER, force=True)
    check(ok(st, doc), f"forced re-queue {doc}")
    check(eventually(lambda: first and not alive(first), seconds=5), "the old run is killed")
    second = eventually(lambda: (p := started_pid(day)) != first and p, seconds=10)
    check(second and recipe_status(day) == "queued", f"the new run shows queued {recipe_status(day)!r}")
    time.sleep(1.5)  # monitor passes: the killed run does not mark the new one
    check(recipe_status(day) == "queued", f"the new run stays queued {recipe_status(day)!r}")

    # An API kill: killed and no end event; "run" afterwards changes nothing.
    ws.send("kill_recipe", None)
    check(eventually(lambda: recipe_status(day) == "killed", seconds=5), f"API kill: killed {recipe_status(day)!r}")
    check(eventually(lambda: second and not alive(second), seconds=5), "the killed run is gone")
    ws.send("run_recipe", {})
    time.sleep(1.5)
    check(recipe_status(day) == "killed", f"run after a kill: still killed {recipe_status(day)!r}")
    check(not system_detail(day, f"PID {second} completed in sim mode") and
          not system_detail(day, f"PID {second} failed in sim mode: signal 9"), "no end event for the killed run")
    ws.close()
    killed = len(day.sql("SELECT id FROM log_event WHERE event = 'killed recipe'"))

    # Over an ended run: no kill.
    st, doc = queue_code(day, "print('again')\n")
    check(ok(st, doc), f"queue over a killed recipe {doc}")
    check(eventually(lambda: recipe_status(day) == "complete", seconds=15), f"ends complete {recipe_status(day)!r}")
    time.sleep(0.5)
    check(len(day.sql("SELECT id FROM log_event WHERE event = 'killed recipe'")) == killed, "nothing killed")
    day.audited += [("killed recipe", day.uid)]


@step
def recipe_pause_estop_resume(day):
    """Pause, emergency stop and resume over the WebSocket, and a stop and go from outside: the status and the
    process state at each step."""
    st, doc = queue_code(day, SLEEPER, force=True)
    check(ok(st, doc), f"queue {doc}")
    pid = started_pid(day)
    if not check(pid, f"sleeper started {recipe_output(day, 'stdout')!r}"):
        return
    ws = room(day)

    def holds(status, stopped):
        def now():
            state = proc_state(pid)
            return recipe_status(day) == status and state is not None and (state == "T") == stopped
        return eventually(now, seconds=5)

    for what, name, payload, status, stopped in [
        ("run", "run_recipe", {}, "running", False),
        ("pause", "pause_recipe", None, "paused", True),
        ("resume", "run_recipe", {}, "running", False),
        ("estop", "estop_recipe", None, "estopped", True),
    ]:
        ws.send(name, payload)
        check(holds(status, stopped), f"{what}: {recipe_status(day)!r}, process {proc_state(pid)!r}")
    # An emergency stop asks before it resumes; confirmed, the recipe runs on.
    ws.send("run_recipe", {})
    asked = ws.frame("recipe_status", where=lambda p: isinstance(p, dict) and p.get("action") == "confirm")
    check(asked is not None, f"resume after an estop asks to confirm {ws.seen[-3:]}")
    time.sleep(0.5)
    check(holds("estopped", True), f"unconfirmed: still estopped {recipe_status(day)!r}, process {proc_state(pid)!r}")
    ws.send("run_recipe", {"force": True})
    check(holds("running", False), f"confirmed: {recipe_status(day)!r}, process {proc_state(pid)!r}")
    # Stopped and continued from outside: the monitor's pause follows the process back.
    os.kill(pid, signal.SIGSTOP)
    check(holds("paused", True), f"outside stop: {recipe_status(day)!r}, process {proc_state(pid)!r}")
    os.kill(pid, signal.SIGCONT)
    check(holds("running", False), f"outside continue: {recipe_status(day)!r}, process {proc_state(pid)!r}")
    ws.send("kill_recipe", None)
    check(eventually(lambda: recipe_status(day) == "killed" and not alive(pid), seconds=5),
          f"kill: {recipe_status(day)!r}, process {proc_state(pid)!r}")
    ws.close()
    day.audited += [("paused recipe", day.uid), ("estopped recipe", day.uid), ("resumed recipe", day.uid)]


@step
def recipe_output_invalid_utf8(day):
    """Invalid bytes in a recipe's output: both outputs are still served, byte offsets and all."""
    # A three-byte sequence cut after two bytes, and a byte that begins nothing.
    code = ("import sys\nsys.stdout.buffer.write(b'out \\xe2\\x82 end\\n')\nsys.stdout.flush()\n"
            "sys.stderr.buffer.write(b'err \\xff x\\n')\n")
    st, doc = queue_code(day, code, force=True)
    check(ok(st, doc), f"queue {doc}")
    check(eventually(lambda: recipe_status(day) == "failed", seconds=15), f"ends failed {recipe_status(day)!r}")
    for offsets, out, err in [((0, 0), "out \ufffd end\n", "err \ufffd x\n"),
                              ((5, 4), "\ufffd end\n", "\ufffd x\n")]:
        body = {"stdout": {"size": offsets[0], "name": "", "modified": 0},
                "stderr": {"size": offsets[1], "name": "", "modified": 0}}
        st, doc = day.user.call("POST", f"/api/app/recipe/data/{day.uid}", body)
        data = (doc.get("data") or {}) if isinstance(doc, dict) else {}
        check(ok(st, doc) and data.get("stdout") == out and data.get("stderr") == err,
              f"outputs from {offsets}: {st} {doc}")
        sizes = [((data.get("data") or {}).get(k) or {}).get("size") for k in ("stdout", "stderr")]
        check(sizes == [11, 8], f"sizes are the files' byte counts: {sizes}")


def follow(client, doc):
    """GET the download link of a batch reply: (status, headers, body)."""
    link = (doc.get("data") or {}).get("link") if isinstance(doc, dict) else None
    if not check(link and "/download?uuid=" in link, f"download link {doc}"):
        return None, None, b""
    resp, data = client.raw("GET", link[link.index("/api/"):])
    return resp.status, resp, data


@step
def recipe_log_download(day):
    u = day.uid
    if not check(getattr(day, "recipe_log", None), "the recipe told where its log is"):
        return
    st, doc = day.user.call("POST", f"/api/users/{u}/recipe_logs/batch", {"method": "download", "paths": [day.recipe_log]})
    status, _, data = follow(day.user, doc)
    check(status == 200 and b"dosed 12.5 mL" in data, f"recipe log downloaded {status} {data[:200]!r}")
    st, doc = day.user.call("POST", f"/api/users/{u}/recipe_logs/batch",
                            {"method": "download", "paths": [os.path.join(day.server.folder, "settings.toml")]})
    status, _, data = follow(day.user, doc) if ok(st, doc) else (st, None, b"")
    check(b"[servers" not in data, f"a path outside the user's logs is not served {status} {data[:200]!r}")


@step
def setup_download(day):
    u = day.uid
    st, doc = day.user.call("POST", f"/api/users/{u}/setups/batch", {"method": "download", "ids": [day.setup_id]})
    status, resp, data = follow(day.user, doc)
    check(status == 200 and b"Day setup" in data, f"saved setup downloaded {data[:200]!r}")
    check(resp is not None and 'filename="' in (resp.getheader("content-disposition") or ""), "download names its file")


@step
def tcp_flood(day):
    port = day.server.tcp
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(json.dumps([0, str(day.uid)]).encode())
    first = s.recv(4096)
    check(b"registered_user" in first, f"recipe socket registers {first!r}")
    # A flood of good and bad messages, then a value over the input limit.
    junk = (b'[2,["get_setup",null]] {"x": ] [7,1] ["0","L"] ' * 2000) + b"[" + b'"a",' * 20000
    try:
        s.sendall(junk)
    except OSError:
        pass
    s.settimeout(0.5)
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    s.close()
    # Many short-lived connections.
    for _ in range(50):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=2)
            c.sendall(b"[0,")
            c.close()
        except OSError:
            pass
    fresh = socket.create_connection(("127.0.0.1", port), timeout=5)
    fresh.sendall(b'[0,"L"]')
    check(b"registered_user" in fresh.recv(4096), "recipe socket serves after the flood")
    fresh.close()
    st, doc = day.user.call("GET", "/api/users")
    check(ok(st, doc), "HTTP serves after the flood")


def controller_log(path):
    """(device, command) of every frame the fake controller read."""
    try:
        with open(path) as f:
            return [(int(d), int(c)) for _, d, c, _ in (line.split()[:4] for line in f)]
    except OSError:
        return []


@step
def lab_controller(day):
    srv = day.server
    log = os.path.join(srv.folder, "controller.log")
    ws = Ws(srv.ws, day.user.cookie())
    ws.send("join", {"user_id": "L", "app_user_id": str(day.uid)})
    check(ws.frame("joined", where=lambda p: p == {"user_id": "L"}) is not None, "joined the lab's room")
    ctl = srv.controller  # on its pty since before the server started
    try:
        assigned = eventually(lambda: [d for d, c in controller_log(log) if c == 7], seconds=10)
        if not check(assigned, f"controller discovered and given an id: {controller_log(log)[-5:]}"):
            return
        dev = assigned[0]
        st, doc = day.admin.call("GET", "/api/app/setup/L")
        held = ((doc.get("data") or {}).get("devices") or {}).get(str(dev), {}) if isinstance(doc, dict) else {}
        check(ok(st, doc) and json.dumps(held).find('"test_device"') >= 0,
              f"the controller present at start is a test device: {held}")
        live = ws.frame("setup_refreshed", seconds=5, where=lambda p: str(dev) in ((p or {}).get("devices") or {}))
        check(live is not None, f"lab device {dev} shown live")
        before = len(controller_log(log))
        ws.send("device_action", {"device_id": dev, "action": 65536, "record": None, "command": {"commands": [5]}})
        # The rate-of-change command of the test device.
        got = eventually(lambda: [c for d, c in controller_log(log)[before:] if d == dev and c == 257])
        check(got, f"device action reached the controller: {controller_log(log)[before:][-5:]}")
    finally:
        ctl.kill()
        ctl.wait()
    # Unplugged: the controller is gone and so is its port.
    os.close(srv.pty_master)
    os.close(srv.pty_slave)
    missing = ws.frame("missing_lab_device", seconds=10, where=lambda p: isinstance(p, dict) and p.get("device_id") == dev)
    check(missing is not None, f"unplugged controller reported missing {ws.seen[-3:]}")
    ws.close()


@step
def audit_in_db(day):
    def missing():
        rows = {(e, u) for _, e, u in day.audit_rows()}
        return [a for a in day.audited if a not in rows]
    eventually(lambda: not missing())
    check(not missing(), f"audit trail lacks {missing()}")


@step
def audit_csv(day):
    resp, data = day.admin.raw("GET", "/api/system/logs/download")
    if resp.status in (301, 302, 303, 307, 308):
        where = resp.getheader("Location") or ""
        resp, data = day.admin.raw("GET", where[where.index("/api/"):] if "/api/" in where else where)
    check(resp.status == 200, f"audit CSV {resp.status} {data[:200]!r}")
    rows = list(csv.reader(io.StringIO(data.decode(errors="replace"))))
    text = [" ".join(r) for r in rows]
    for event, _ in day.audited:
        check(any(event in r for r in text), f"audit CSV holds {event!r}")


@step
def kill9_restart(day):
    srv = day.server
    stop = threading.Event()

    def logins():
        c = Client(srv.http)
        while not stop.is_set():
            try:
                c.login("ada", USER_PW)
            except (OSError, http.client.HTTPException):
                return

    workers = [threading.Thread(target=logins) for _ in range(3)]
    for w in workers:
        w.start()
    eventually(lambda: len(day.audit_rows()) > 40, seconds=10)
    written = day.audit_rows()
    srv.kill9()
    stop.set()
    for w in workers:
        w.join()
    con = sqlite3.connect(srv.db, timeout=10)
    check(con.execute("PRAGMA integrity_check").fetchall() == [("ok",)], "database intact after kill -9")
    con.close()
    with open(os.path.join(srv.folder, "settings.toml"), "rb") as f:
        check(tomllib.load(f)["servers"]["http"]["port"] == srv.http, "settings.toml reads after kill -9")
    # The next start runs recipes without the pause on queueing.
    path = os.path.join(srv.folder, "settings.toml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("pause_on_queue = true", "pause_on_queue = false"))
    if not srv.start():
        return
    after = {r[0]: r for r in day.audit_rows()}
    lost = [r for r in written if after.get(r[0]) != r]
    check(not lost, f"audit events lost or changed by the kill: {lost[:5]}")
    c = Client(srv.http)
    st, doc = c.login("ada", USER_PW)
    check(ok(st, doc), f"login after restart {doc}")
    check(eventually(lambda: len(day.audit_rows()) > len(after)), "audit trail written after restart")
    resp, _ = c.raw("POST", "/api/auth/login", b"{", {"Content-Type": "application/json"})
    check(resp.status == 400, f"restarted server answers bad input {resp.status}")


@step
def recipe_without_pause(day):
    """With pause_on_queue false a queued recipe shows running at once and runs to its end."""
    st, doc = day.user.login("ada", USER_PW)
    check(ok(st, doc), f"login {doc}")
    st, doc = queue_code(day, "import time\ntime.sleep(1.5)\nprint('slept')\n", force=True)
    check(ok(st, doc), f"queue {doc}")
    check(recipe_status(day) == "running", f"running at once {recipe_status(day)!r}")
    check(eventually(lambda: recipe_status(day) == "complete", seconds=15), f"then complete {recipe_status(day)!r}")
    check("slept" in recipe_output(day, "stdout"), "it ran to its end")


def main():
    work = WORK or tempfile.mkdtemp(prefix="orv_lab_day_")
    os.makedirs(work, exist_ok=True)
    server = Server(os.path.join(work, "lab"))
    t0 = time.time()
    # A controller already attached when the server starts.
    server.controller = subprocess.Popen(
        [sys.executable, FAKE_CONTROLLER, str(server.pty_master), os.path.join(server.folder, "controller.log"), "TEST",
         str(0xA1B2C3), "200"], pass_fds=(server.pty_master,))
    if not server.start():
        sys.exit(1)
    day = Day(server)
    try:
        only = set(filter(None, os.environ.get("LAB_DAY_ONLY", "").split(",")))
        for fn in STEPS:
            if only and fn.__name__ not in only:
                continue
            if fn.__name__ in PENDING:
                print(f"SKIP {fn.__name__}: {PENDING[fn.__name__]}", flush=True)
                continue
            before = len(FAILURES)
            t = time.time()
            try:
                fn(day)
            except Exception as e:  # a broken step must not hide the ones after it
                check(False, f"{fn.__name__} raised {type(e).__name__}: {e}")
            print(f"{'FAIL' if len(FAILURES) > before else 'ok  '} {fn.__name__} ({time.time() - t:.1f} s)", flush=True)
            if not server.alive():
                check(False, f"server died during {fn.__name__}: {server.log()[-3000:]}")
                break
    finally:
        server.stop()
        server.controller.kill()
        server.controller.wait()
    print(f"day done in {time.time() - t0:.1f} s, {len(FAILURES)} failures", flush=True)
    if FAILURES:
        print(f"--- kept {work}; server log tail ---\n" + server.log()[-4000:], file=sys.stderr)
        sys.exit(1)
    if not WORK:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
