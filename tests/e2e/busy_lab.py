#!/usr/bin/env python3
"""A busy lab against the server binary: 16 simulation users with 254
simulated temperature probes each, all recording every tick. For 20 s two
recipes of one user ask "get_device_live" and "update_user_params" in turn, a
third recipe of that user floods requests without reading a reply, and a
WebSocket client floods "device_action". Every request of the two recipes is
answered, every parameter update acknowledged and pushed, a clear of recorded
values sent meanwhile takes effect, and no receiver that serves requests
reports a lag, beyond the flooding connection's own.

Usage: busy_lab.py BINARY NODE_MODULES
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

BIN, NODE_MODULES = sys.argv[1], sys.argv[2]
USERS, DEVICES, RUN_S = 16, 254, 20.0
FLOOD_REQUESTS = 100_000
check, FAILURES = harness.check, harness.FAILURES


def request(name, payload):
    return json.dumps([2, [name, payload]])


Recipe = harness.Recipe


def add_devices(port, user):
    r = Recipe(port, user)
    add = request("add_device", {"device_type": "temperature_probe", "size": 1, "kind": 0, "name": None,
                                 "interface": 0})
    r.sock.sendall((add * DEVICES).encode())
    acks = 0
    deadline = time.time() + 120
    while acks < DEVICES:
        v = r.next(deadline)
        if v is None:
            break
        if v == ["add_device", "ack"]:
            acks += 1
    r.close()
    return acks


class Asker(threading.Thread):
    """Asks, in turn, the live values of a device and an update of its own
    parameter, each after the last was answered; counts what stays open."""

    def __init__(self, port, user, name):
        super().__init__(daemon=True)
        self.r = Recipe(port, user)
        self.name = name
        self.asked = self.answered = self.updates = self.acked = 0
        self.pushed = set()
        self.outstanding = []

    def wait_for(self, want, deadline):
        while True:
            v = self.r.next(deadline)
            if v is None:
                return False
            if isinstance(v, list) and v and v[0] == "updated_user_params":
                for p in json.loads(v[1]) if isinstance(v[1], str) else v[1]:
                    if p.get("n") == self.name:
                        self.pushed.add(p.get("v"))
                continue
            if want(v):
                return True

    def run(self):
        end = time.time() + RUN_S
        i = 0
        while time.time() < end:
            i += 1
            self.r.send("get_device_live", {"device_id": 1 + i % DEVICES})
            self.asked += 1
            if self.wait_for(lambda v: isinstance(v, list) and v and v[0] == "get_device_live", time.time() + 10):
                self.answered += 1
            else:
                self.outstanding.append(("get_device_live", i))
            self.r.send("update_user_params", {"params": [{"n": self.name, "d": "int", "v": i}]})
            self.updates += 1
            if self.wait_for(lambda v: v == ["update_user_params", "ack"], time.time() + 10):
                self.acked += 1
            else:
                self.outstanding.append(("update_user_params", i))
        self.last = i
        # Pushes of the last updates may still be on their way.
        deadline = time.time() + 10
        while len(self.pushed) < self.updates and time.time() < deadline:
            self.wait_for(lambda v: False, min(deadline, time.time() + 0.5))


def flood_recipe(port, user):
    """Requests without reading a reply, until all are written or the server closes."""
    r = Recipe(port, user)
    one = request("get_device_live", {"device_id": 1}).encode()
    sent = 0
    try:
        r.sock.settimeout(60)
        for _ in range(FLOOD_REQUESTS // 1000):
            r.sock.sendall(one * 1000)
            sent += 1000
    except OSError:
        pass
    r.close()
    return sent


def login_cookie(srv):
    c = harness.Client(srv.http)
    st, doc = c.call("POST", "/api/auth/login", {"username": "admin", "password": harness.ADMIN_PW})
    if not check(harness.ok(st, doc), f"admin login {st} {doc}"):
        return None, None
    return "; ".join(f"{k}={m.value}" for k, m in c.jar.items()), int(doc["data"]["user_id"])


def ws_client(srv, cookie):
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    return subprocess.Popen(["node", os.path.join(HERE, "ws_session.js"), f"ws://127.0.0.1:{srv.ws}/ws/", cookie],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            text=True)


def ws_clear(srv, cookie, user):
    """Asks, on a connection of its own, to clear the recorded values of device 7; the time it was asked."""
    p = ws_client(srv, cookie)
    p.stdin.write(json.dumps({"send": json.dumps(["join", {"user_id": str(user), "app_user_id": str(user)}])}) + "\n")
    p.stdin.flush()
    for line in p.stdout:
        if '"joined' in line and str(user) in line:
            break
    at = int(time.time() * 1000)
    p.stdin.write(json.dumps({"send": json.dumps(["clear_device_recordables", {"ids": [7], "all": None}])}) + "\n")
    p.stdin.flush()
    time.sleep(0.5)
    p.communicate(timeout=20)
    return at


def ws_flood(srv, cookie, user, seconds):
    """A WebSocket client of `user` that floods device actions for `seconds`; a
    client dropped for the pushes it leaves untaken comes back at once.
    (actions written, the clients' closes)."""
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    join = json.dumps(["join", {"user_id": str(user), "app_user_id": str(user)}])
    # Recording switched on for device 3: valid, and a changed configuration each time.
    action = json.dumps(["device_action", {"device_id": 3, "action": 2, "record": True, "command": None}])
    line = json.dumps({"send": action}) + "\n"
    end = time.time() + seconds
    sent, closes = 0, []
    for n in range(1000):
        if time.time() >= end:
            break
        out_path = os.path.join(srv.folder, f"ws_flood{n}.out")
        with open(out_path, "w") as out:
            p = subprocess.Popen(["node", os.path.join(HERE, "ws_session.js"), f"ws://127.0.0.1:{srv.ws}/ws/",
                                  cookie], stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, env=env,
                                 text=True)
        try:
            p.stdin.write(json.dumps({"send": join}) + "\n")
            while time.time() < end:
                p.stdin.write(line * 200)
                p.stdin.flush()
                sent += 200
            p.stdin.close()
        except OSError:
            pass
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        with open(out_path) as f:
            closes += [ln.strip() for ln in f if '"type":"close"' in ln]
    return sent, closes


def device_rows(srv, cookie, user):
    c = harness.Client(srv.http)
    c.jar.load(cookie)
    st, doc = c.call("POST", f"/api/app/params/{user}",
                     {"params": {"device": {"limit": 10_000_000}, "user": {"limit": 1}}, "request_id": "busy"},
                     timeout=60)
    if not check(harness.ok(st, doc), f"recorded values read {st} {str(doc)[:300]}"):
        return []
    return doc["data"]["device"]["data"]


def main():
    folder = tempfile.mkdtemp(prefix="orv-busy-")
    srv = harness.Server(BIN, folder)
    good = False
    try:
        if not check(srv.start(), "server up"):
            return
        cookie, admin = login_cookie(srv)
        if cookie is None:
            return
        # The recipes and the WebSocket client act for the admin's own user; 15 more users fill the lab.
        users = [admin] + [admin + 100 + k for k in range(USERS - 1)]
        t0 = time.time()
        added = [add_devices(srv.tcp, u) for u in users]
        check(added == [DEVICES] * USERS, f"devices added {added}")
        print(f"{sum(added)} devices in {time.time() - t0:.1f} s", flush=True)
        time.sleep(2)  # every probe records, the stored series are moved once
        before = srv.log()

        askers = [Asker(srv.tcp, admin, "busy_a"), Asker(srv.tcp, admin, "busy_b")]
        flood_done = {}
        flooder = threading.Thread(target=lambda: flood_done.update(sent=flood_recipe(srv.tcp, admin)),
                                   daemon=True)
        ws_done = {}
        ws = threading.Thread(target=lambda: ws_done.update(sent=ws_flood(srv, cookie, admin, RUN_S)),
                              daemon=True)
        start = time.time()
        for t in askers + [flooder, ws]:
            t.start()
        time.sleep(RUN_S / 2)
        cleared_at = ws_clear(srv, cookie, admin)
        for t in askers:
            t.join(RUN_S + 60)
        flooder.join(60)
        ws.join(60)
        ws_sent, ws_ends = ws_done.get("sent", (0, []))
        print(f"run {time.time() - start:.1f} s; flood {flood_done.get('sent')} requests, "
              f"ws {ws_sent} actions, {len(ws_ends)} client closes {sorted(set(ws_ends))}", flush=True)

        for a in askers:
            print(f"{a.name}: asked {a.asked}, answered {a.answered}, updates {a.updates}, acked {a.acked}, "
                  f"pushed {len(a.pushed)}", flush=True)
            check(a.asked > 0 and a.answered == a.asked, f"{a.name}: every get_device_live answered {a.outstanding[:5]}")
            check(a.updates > 0 and a.acked == a.updates, f"{a.name}: every update acknowledged {a.outstanding[:5]}")
            check(a.pushed >= set(range(1, a.last + 1)),
                  f"{a.name}: every update pushed, missing {sorted(set(range(1, a.last + 1)) - a.pushed)[:10]}")
            a.r.close()

        time.sleep(3)  # the stored series reach the recorded values
        rows = device_rows(srv, cookie, admin)
        # Rows read {"dk": device, "n": name, "t": time, "v": value}.
        old = [r for r in rows if r.get("dk") == 7 and int(r.get("t") or 0) < cleared_at - 1000]
        later = [r for r in rows if r.get("dk") == 7 and int(r.get("t") or 0) > cleared_at + 1000]
        others = [r for r in rows if r.get("dk") == 8 and int(r.get("t") or 0) < cleared_at - 1000]
        check(later, f"device 7 records again after the clear ({len(rows)} rows)")
        check(others, f"device 8 keeps its values from before the clear ({len(rows)} rows: {rows[:2]})")
        check(not old, f"the clear of device 7 took effect: {old[:3]}")

        log = srv.log()[len(before):]
        lags, left_out = harness.lag_lines(log)
        print(f"lag lines {len(lags)}, left-out lines {len(left_out)}", flush=True)
        for ln in lags[:10] + left_out[:10]:
            print("  ", ln, flush=True)
        # The flooding connection is closed for the replies it leaves unread; nothing else falls behind.
        check(not lags and not left_out, f"no receiver lagged: {lags[:5]} {left_out[:5]}")
        good = not FAILURES
    finally:
        srv.stop()
        if good:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            print(f"kept {folder}", file=sys.stderr)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} failure(s)")
    print("busy lab: all good")


if __name__ == "__main__":
    main()
