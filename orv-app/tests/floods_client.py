#!/usr/bin/env python3
"""Runs the server binary in a folder and floods it as one user while another
user's GETs are timed:

- the guest GETs its own setup of 7,000,000 characters on new connections,
  each reset right after its request;
- the guest queues recipes on 8 connections at once, back to back.

Every GET of the other user must be answered (each within 10 s, a bound
that only catches a hang). With --figures it prints one JSON line of the
other user's latencies (milliseconds) per flood instead of failing.

Usage: floods_client.py BINARY FOLDER [--figures]
"""
import http.client
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support", "python"))
import orv_harness as oh  # noqa: E402

BIN, ROOT = sys.argv[1], sys.argv[2]
FIGURES = "--figures" in sys.argv[3:]
check = oh.check
GOOD_PW = "Bob-pass-1!x"
RESETS = 400
QUEUERS = 8


def signed_in(port, name, pw):
    c = oh.Client(port)
    st, doc = c.login(name, pw)
    check(oh.ok(st, doc), f"{name} signs in: {st} {doc}")
    return c, int(doc["data"]["user_id"]) if oh.ok(st, doc) else 0


def register(port, name):
    c = oh.Client(port)
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": oh.REG_CODE})
    check(oh.ok(st, doc), f"registration code: {doc}")
    st, doc = c.call("POST", "/api/auth/register",
                     {"username": name, "password": GOOD_PW, "password2": GOOD_PW, "token": doc["data"]["token"]})
    check(oh.ok(st, doc), f"register {name}: {doc}")
    return signed_in(port, name, GOOD_PW)


def save_setup(client, user, name, description):
    st, doc = client.call("POST", f"/api/users/{user}/setups/save",
                          {"force": False, "name": name, "description": description, "current": True, "mode": "sim"},
                          timeout=60)
    check(oh.ok(st, doc), f"setup {name} saved: {st} {str(doc)[:200]}")
    st, doc = client.call("GET", f"/api/users/{user}/setups?sort_key=name")
    rows = doc["data"]["setups"] if oh.ok(st, doc) else []
    return next((r["id"] for r in rows if r["name"] == name), None)


class Victim:
    """The other user's GETs, one after another on fresh connections, until stopped."""

    def __init__(self, port, cookie, path):
        self.port, self.cookie, self.path = port, cookie, path
        self.ms, self.failed = [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                conn.request("GET", self.path, headers={"Cookie": self.cookie})
                r = conn.getresponse()
                body = r.read()
                conn.close()
                good = r.status == 200 and json.loads(body).get("status") == "success"
            except (OSError, ValueError) as e:
                good, body = False, str(e).encode()
            self.ms.append((time.monotonic() - t0) * 1000)
            if not good:
                self.failed.append(body[:200])
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def reset_flood(port, cookie, path, count, threads=8):
    """`count` GETs of `path`, each on a new connection reset right after its request."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n\r\n".encode()
    left = [count]
    lock = threading.Lock()

    def one_thread():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(request)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            except OSError:
                pass

    workers = [threading.Thread(target=one_thread) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def queue_flood(port, cookie, user, seconds):
    """QUEUERS connections queueing the user's recipe back to back for `seconds`; the number queued."""
    body = json.dumps({"force": True, "code": "import time\ntime.sleep(60)\n"})
    end = time.monotonic() + seconds
    queued = [0]
    lock = threading.Lock()

    def one_connection():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        while time.monotonic() < end:
            try:
                conn.request("POST", f"/api/app/recipe/queue/{user}", body=body,
                             headers={"Cookie": cookie, "Content-Type": "application/json"})
                r = conn.getresponse()
                doc = json.loads(r.read())
                if doc.get("status") == "success":
                    with lock:
                        queued[0] += 1
            except (OSError, ValueError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.close()

    workers = [threading.Thread(target=one_connection) for _ in range(QUEUERS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return queued[0]


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def report(what, victim, extra):
    figures = {"flood": what, "gets": len(victim.ms), "unanswered": len(victim.failed),
               "p50_ms": round(percentile(victim.ms, 50), 1), "p99_ms": round(percentile(victim.ms, 99), 1),
               "max_ms": round(max(victim.ms, default=0), 1)}
    figures.update(extra)
    if FIGURES:
        print(json.dumps(figures), flush=True)
        return
    print(json.dumps(figures), file=sys.stderr)
    check(victim.ms and not victim.failed,
          f"{what}: the other user's GETs answered, {len(victim.failed)} of {len(victim.ms)} not: {victim.failed[:3]}")


def main():
    server = oh.Server(BIN, os.path.join(ROOT, "srv"))
    if not server.start():
        check(False, "the server answers")
        sys.exit(1)
    try:
        admin, _ = signed_in(server.http, "admin", oh.ADMIN_PW)
        guest, guest_id = signed_in(server.http, "guest", oh.ADMIN_PW)
        admin.call("POST", f"/api/users/{guest_id}/permissions", {"permissions": {"can_modify_recipes": True}})
        bob, bob_id = register(server.http, "bob")
        big = save_setup(guest, guest_id, "big", "x" * 7_000_000)
        small = save_setup(bob, bob_id, "small", "one pump")
        check(big is not None and small is not None, f"setups saved: {big} {small}")
        if oh.FAILURES:
            sys.exit(1)
        own = f"/api/users/{bob_id}/setups/{small}"
        for path in (own, "/api/users"):
            with Victim(server.http, bob.cookie(), path) as v:
                time.sleep(2)
            report(f"none, GET {path}", v, {})
            with Victim(server.http, bob.cookie(), path) as v:
                t0 = time.monotonic()
                reset_flood(server.http, guest.cookie(), f"/api/users/{guest_id}/setups/{big}", RESETS)
                flood_s = time.monotonic() - t0
                time.sleep(1)
            report(f"{RESETS} reset GETs of a 7 MB setup, GET {path}", v, {"flood_s": round(flood_s, 2)})
            with Victim(server.http, bob.cookie(), path) as v:
                queued = queue_flood(server.http, guest.cookie(), guest_id, 8)
            report(f"{QUEUERS} connections queueing recipes, GET {path}", v, {"queued": queued})
        check(server.alive(), "the server still runs")
    finally:
        server.stop()
    if oh.FAILURES:
        sys.exit(1)


if __name__ == "__main__":
    main()
