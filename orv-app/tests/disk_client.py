#!/usr/bin/env python3
"""The server on a local folder that fills up: what it acknowledged is stored
once there is room again, what it cannot keep it refuses, a sign-in is not
taken for a wrong password, and a stop says what it could not store.

Each scenario mounts a tmpfs of its own on the local folder (root with the
right to mount); without it the client ends as skipped (exit status 77).

Usage: disk_client.py BINARY FOLDER SCENARIO
"""
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import process_client as pc

BIN, ROOT, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
oh, check, free_port = pc.oh, pc.check, pc.free_port
FULL = "database or disk is full"


class Disk:
    """A folder whose local folder is a small tmpfs, and the server on it,
    started with short retry periods."""

    def __init__(self, name, size="5m", **env):
        self.folder = os.path.join(ROOT, name)
        self.local = os.path.join(self.folder, "local")
        self.db = os.path.join(self.local, "app.db")
        why = oh.mount_tmpfs(self.local, size)
        if why:
            oh.skip(f"cannot mount a tmpfs on {self.local} ({why}): the test needs root with the right to mount")
        self.port = free_port()
        # Recipes run as soon as they are queued.
        oh.write_settings(self.folder, self.port, free_port(), free_port(), pause_on_queue=False,
                          python=sys.executable)
        with open(os.path.join(self.folder, ".env"), "w") as f:
            f.write("SPDLOG_LEVEL=info\n")
        self.env = oh.server_env(level=None, ORV_JOB_RETRY_MS="20", **env)
        self.proc = subprocess.Popen([BIN], cwd=self.folder, env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.filler = None
        check(pc.wait_port(self.port, self.proc), f"{name}: server answers")

    def fill(self):
        self.filler = oh.fill(self.local)

    def free(self):
        os.remove(self.filler)
        self.filler = None

    def client(self):
        c = oh.Client(self.port)
        st, doc = c.call("POST", "/api/auth/login", {"username": "admin", "password": oh.ADMIN_PW})
        check(doc.get("status") == "success", f"login {doc}")
        return c

    def sql(self, query):
        con = sqlite3.connect(self.db, timeout=10)
        try:
            return con.execute(query).fetchall()
        finally:
            con.close()

    def stop(self, sig=signal.SIGINT, seconds=20):
        self.proc.send_signal(sig)
        try:
            out = self.proc.communicate(timeout=seconds)[0]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out = self.proc.communicate()[0]
        return self.proc.returncode, out.decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        oh.unmount(self.local)


def queued(disk):
    return disk.sql("SELECT count(*) FROM log_event WHERE event = 'queued recipe'")[0][0]


def queue_loop(client, until, counts, lock):
    """Queues the administrator's recipe slot (no code: an audit event and no
    process) every 50 ms; counts the replies by kind."""
    while time.monotonic() < until:
        st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True})
        kind = "acknowledged" if doc.get("message") == "queued recipe for user: 1" else f"{st} {doc}"
        with lock:
            counts[kind] = counts.get(kind, 0) + 1
        time.sleep(0.05)


def full_disk():
    """The disk full for 8 s while three clients queue: not one acknowledged
    event is lost once there is room again. Meanwhile a sign-in with the right
    password, and one with a wrong one, are answered with the database's error
    (HTTP 500) and count no failed attempt; one warning says how many wait."""
    disk = Disk("full")
    try:
        clients = [disk.client() for _ in range(3)]
        before = queued(disk)
        disk.fill()
        counts, lock = {}, threading.Lock()
        until = time.monotonic() + 8
        threads = [threading.Thread(target=queue_loop, args=(c, until, counts, lock)) for c in clients]
        for t in threads:
            t.start()
        time.sleep(1)
        for password in (oh.ADMIN_PW, "not-the-password"):
            st, doc = oh.Client(disk.port).call("POST", "/api/auth/login", {"username": "admin", "password": password})
            check(st == 500 and doc.get("status") == "error" and FULL in doc.get("message", "") and
                  "error" not in doc, f"sign-in on a full disk: {st} {doc}")
        for t in threads:
            t.join()
        acknowledged = counts.pop("acknowledged", 0)
        check(acknowledged >= 100 and not counts, f"acknowledged {acknowledged}, others {counts}")
        disk.free()
        t0 = time.monotonic()
        check(oh.eventually(lambda: queued(disk) - before == acknowledged, 30),
              f"stored {queued(disk) - before} of {acknowledged} acknowledged events")
        print(f"{acknowledged} events acknowledged while the disk was full, all stored "
              f"{time.monotonic() - t0:.2f} s after it was freed")
        rows = disk.sql("SELECT failed_login_count FROM user WHERE username = 'admin'")
        check(rows == [(0,)] or rows == [(None,)], f"no failed attempt counted: {rows}")
        st, doc = oh.Client(disk.port).call("POST", "/api/auth/login", {"username": "admin", "password": oh.ADMIN_PW})
        check(doc.get("status") == "success", f"sign-in once there is room: {doc}")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
        check("dropped" not in out, f"no event dropped: {[l for l in out.splitlines() if 'dropped' in l][:5]}")
        warning = "audit events wait until the database can be written again: "
        check(out.count(warning) == 1, f"one warning {warning!r}: {out.count(warning)}")
        check("could not be stored" not in out, "nothing left at the stop")
    finally:
        disk.close()


def backlog_full():
    """With a backlog of 20 events (the setting the tests use), the requests
    whose events would not fit are refused with 503 while the disk is full;
    what was acknowledged is stored once there is room, and the requests are
    taken again."""
    disk = Disk("backlog", ORV_AUDIT_BACKLOG="20")
    try:
        client = disk.client()
        before = queued(disk)
        disk.fill()
        acknowledged, refusal = 0, None
        for _ in range(200):
            st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True})
            if st == 503:
                refusal = (st, doc)
                break
            check(doc.get("message") == "queued recipe for user: 1", f"acknowledged {st} {doc}")
            acknowledged += 1
            time.sleep(0.02)
        check(refusal == (503, {"message": 'Generic("audit trail full: storage unavailable")', "status": "error"}),
              f"refusal {refusal} after {acknowledged}")
        check(20 <= acknowledged <= 21, f"acknowledged before the refusal: {acknowledged}")
        disk.free()
        check(oh.eventually(lambda: queued(disk) - before == acknowledged, 30),
              f"stored {queued(disk) - before} of {acknowledged}")
        st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True})
        check(doc.get("message") == "queued recipe for user: 1", f"taken again {st} {doc}")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
    finally:
        disk.close()


def run_record():
    """A run whose record cannot be written is refused with that error, and
    its program never runs."""
    disk = Disk("record")
    marker = os.path.join(ROOT, "recipe-ran")
    try:
        client = disk.client()
        disk.fill()
        code = f"open({marker!r}, 'w').close()\n"
        st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True, "code": code})
        want = 'Generic("Error writing the run record of User(1): No space left on device")'
        check(st == 500 and doc == {"message": want, "status": "error"}, f"refusal {st} {doc}")
        time.sleep(1)
        check(not os.path.exists(marker), "the recipe never ran")
        disk.free()
        st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True, "code": code})
        check(doc.get("status") == "success", f"queued once there is room {doc}")
        check(oh.eventually(lambda: os.path.exists(marker), 10), "the recipe runs once there is room")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
        line = "Error writing the run record of User(1): No space left on device"
        check(out.count(line) == 1, f"{line!r} once in {out[-2000:]}")
    finally:
        disk.close()


def stop_while_full():
    """A stop while the events still cannot be written: it tries until its
    drain deadline, says how many it could not store and exits with 1."""
    disk = Disk("stop")
    try:
        client = disk.client()
        disk.fill()
        for _ in range(5):
            st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True})
            check(doc.get("message") == "queued recipe for user: 1", f"acknowledged {st} {doc}")
        time.sleep(0.5)
        t0 = time.monotonic()
        status, out = disk.stop()
        took = time.monotonic() - t0
        check(status == 1, f"exit status {status}: {out[-2000:]}")
        check(took >= 3.0, f"the drain deadline was waited: {took:.1f} s")
        lines = [l for l in out.splitlines() if "audit events could not be stored before the stop" in l]
        check(len(lines) == 1 and " 5 audit events" in lines[0], f"one line with the count: {lines}")
    finally:
        disk.close()


{"full": full_disk, "backlog": backlog_full, "record": run_record, "stop": stop_while_full}[SCENARIO]()
sys.exit(1 if pc.FAILURES else 0)
