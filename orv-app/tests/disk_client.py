#!/usr/bin/env python3
"""The server on a local folder that fills up: what it acknowledged is stored
once there is room again, what it cannot keep it refuses, a sign-in is not
taken for a wrong password, and a stop says what it could not store.

Each scenario mounts a tmpfs of its own on the local folder (root with the
right to mount); without it the client ends as skipped (exit status 77).

Usage: disk_client.py BINARY FOLDER SCENARIO
"""
import json
import os
import re
import shutil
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

    def __init__(self, name, size="5m", mount="local", **env):
        self.folder = os.path.join(ROOT, name)
        self.local = os.path.join(self.folder, "local")
        self.db = os.path.join(self.local, "app.db")
        # The folder that fills: the local folder, or the one request bodies spill to.
        self.mounted = os.path.join(self.folder, mount)
        why = oh.mount_tmpfs(self.mounted, size)
        if why:
            oh.skip(f"cannot mount a tmpfs on {self.mounted} ({why}): the test needs root with the right to mount")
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
        self.filler = oh.fill(self.mounted)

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
        oh.unmount(self.mounted)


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


QUEUE = "/api/app/recipe/queue/1"
RECORD_FULL = 'Generic("Error writing the run record of User(1): No space left on device")'
PID = re.compile(r"PID (\d+)")


def run_events(disk):
    """The pids of the runs started, and of those whose end (a kill, a completion or a failure) is stored."""
    rows = disk.sql("SELECT event, detail FROM log_event WHERE event IN "
                    "('started recipe', 'killed recipe', 'recipe completed', 'recipe failed') ORDER BY id")
    started, ended = [], []
    for event, detail in rows:
        m = PID.search(detail or "")
        if m:
            (started if event == "started recipe" else ended).append(int(m.group(1)))
    return started, ended


def ended_once_each(disk, seconds=30):
    """Waits until every started run has its end stored once; (started, ended)."""
    def done():
        started, ended = run_events(disk)
        return sorted(started) == sorted(ended)
    oh.eventually(done, seconds)
    return run_events(disk)


def last_run_ended(disk, client):
    """Once there is room: a forced queue of a run that ends at once ends the last one."""
    st, doc = client.call("POST", QUEUE, {"force": True, "code": "pass\n"})
    check(doc.get("message") == "queued recipe for user: 1", f"the last queue {st} {doc}")


def forced_queue():
    """A forced queue refused on a full disk stops nothing: the running run
    goes on with its output, and no event is made for what did not happen.
    Once there is room its end is stored as every other."""
    disk = Disk("forced")
    try:
        client = disk.client()
        code = "import time\nprint('old output', flush=True)\ntime.sleep(60)\n"
        st, doc = client.call("POST", QUEUE, {"force": True, "code": code})
        check(doc.get("message") == "queued recipe for user: 1", f"the first run {st} {doc}")
        output = os.path.join(disk.folder, "temp", "1", "recipe.stdout")
        read = lambda: open(output).read() if os.path.exists(output) else ""
        check(oh.eventually(lambda: read() == "old output\n", 10), f"the run's output: {read()!r}")
        check(oh.eventually(lambda: run_events(disk)[0], 10), "the start is stored")
        pid = run_events(disk)[0][0]
        disk.fill()
        st, doc = client.call("POST", QUEUE, {"force": True, "code": "print('new')\n"})
        check(st == 500 and doc == {"message": RECORD_FULL, "status": "error"}, f"refusal {st} {doc}")
        time.sleep(0.5)
        check(not oh.gone(pid), "the running run still runs")
        check(read() == "old output\n", f"its output is kept: {read()!r}")
        disk.free()
        last_run_ended(disk, client)
        started, ended = ended_once_each(disk)
        check(len(started) == 2 and sorted(started) == sorted(ended) and started[0] == pid,
              f"two runs, each started and ended once: started {started}, ended {ended}")
        check(queued(disk) == 2, f"the refused queue queued nothing: {queued(disk)} queued events")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
    finally:
        disk.close()


def steady_forced_queues():
    """Forced queues every 50 ms while the disk is full, then full and free by
    turns: every run that started has its end stored, once."""
    disk = Disk("steady")
    try:
        client = disk.client()
        code = "import time\ntime.sleep(60)\n"
        st, doc = client.call("POST", QUEUE, {"force": True, "code": code})
        check(doc.get("message") == "queued recipe for user: 1", f"the first run {st} {doc}")
        disk.fill()
        counts = {}
        t0 = time.monotonic()
        flipped = t0
        while time.monotonic() - t0 < 6:
            st, doc = client.call("POST", QUEUE, {"force": True, "code": code})
            kind = ("queued" if doc.get("message") == "queued recipe for user: 1" else
                    "refused" if (st, doc) == (500, {"message": RECORD_FULL, "status": "error"}) else f"{st} {doc}")
            counts[kind] = counts.get(kind, 0) + 1
            # Two seconds full, then free and full by turns.
            if time.monotonic() - t0 > 2 and time.monotonic() - flipped > 0.5:
                disk.free() if disk.filler else disk.fill()
                flipped = time.monotonic()
            time.sleep(0.05)
        if disk.filler:
            disk.free()
        check(counts.get("queued", 0) >= 3 and counts.get("refused", 0) >= 10 and
              set(counts) <= {"queued", "refused"}, f"replies {counts}")
        last_run_ended(disk, client)
        started, ended = ended_once_each(disk)
        check(started and sorted(started) == sorted(ended),
              f"{len(started)} started, {len(ended)} ended; without an end: {sorted(set(started) - set(ended))}")
        print(f"replies {counts}; {len(started)} runs started, each ended once")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
    finally:
        disk.close()


def spilled_upload():
    """A setup upload of 3 MiB spills past 2 MiB to a full disk: it is answered
    with the error, and a line says so."""
    disk = Disk("upload", mount="temp")
    try:
        client = disk.client()
        disk.fill()
        boundary = "orvtestboundary"
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.json\"\r\n"
                "Content-Type: application/json\r\n\r\n")
        body = head.encode() + b"x" * (3 << 20) + f"\r\n--{boundary}--\r\n".encode()
        try:
            resp, data = client.raw("POST", "/api/users/1/setups/upload", body,
                                    {"Content-Type": f"multipart/form-data; boundary={boundary}"})
            reply = (resp.status, json.loads(data) if data else None)
        except (ConnectionError, OSError) as e:
            reply = ("no reply", repr(e))
        want = (500, {"message": 'Io(Os { code: 28, kind: StorageFull, message: "No space left on device" })',
                      "status": "error"})
        check(reply[0] == 500 and isinstance(reply[1], dict) and reply[1].get("status") == "error" and
              "No space left on device" in reply[1].get("message", "") and "error" not in reply[1],
              f"the error as the reply: {reply}, want the form of {want}")
        disk.free()
        st, doc = client.call("GET", "/api/app/recipe/status?user_id=1")
        check(st == 200, f"the server serves on: {st} {doc}")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
        lines = [l for l in out.splitlines() if "Request body not kept in" in l]
        check(len(lines) == 1 and "No space left on device" in lines[0], f"one line: {lines}")
    finally:
        disk.close()


SAVE = "/api/users/1/setups/save"
STATUS = "/api/app/recipe/status?user_id=1"


def spoil(disk, how):
    """Makes the database fail under the running server; returns what undoes it (None: only a restart)."""
    if how == "locked":
        holder = oh.hold_lock(disk.db, 8)
        return holder.wait
    if how == "garbage":
        with open(disk.db, "rb") as f:
            original = f.read()
        with open(disk.db, "r+b") as f:
            f.write(os.urandom(len(original)))
            f.flush()
            os.fsync(f.fileno())

        def restore():
            with open(disk.db, "r+b") as f:
                f.write(original)
        return restore
    if how == "removed":
        os.remove(disk.db)
        return None
    if how == "replaced":
        # A good copy put in its place by a rename: still not the server's file.
        shutil.copyfile(disk.db, disk.db + ".new")
        os.rename(disk.db + ".new", disk.db)
        return None
    disk.fill()
    return disk.free


def failing_database(how):
    """The database fails under the server ({how}): a sign-in with the right
    password, a signed-in save, a queue and a logout are each answered as
    served or with the database's error (HTTP 500), never as a wrong password
    or a refused session; the logged-out cookie is refused; what was
    acknowledged is stored once the database can be written again."""
    disk = Disk(f"db-{how}")
    try:
        admin, leaving = disk.client(), disk.client()
        old_cookie = leaving.cookie()
        logouts = lambda: disk.sql("SELECT count(*) FROM log_event WHERE event = 'logout'")[0][0]
        before_queued, before_logouts = queued(disk), logouts()
        undo = spoil(disk, how)
        replies = {}

        def ask(name, client, *call):
            try:
                replies[name] = client.call(*call, timeout=30)
            except Exception as e:  # noqa: BLE001: a reset or no reply is what the test looks for
                replies[name] = ("no reply", repr(e))
        calls = [("login", oh.Client(disk.port), "POST", "/api/auth/login",
                  {"username": "admin", "password": oh.ADMIN_PW}),
                 ("save", admin, "POST", SAVE, {"force": True, "name": "A", "description": "d", "setup": {"k": 1}}),
                 ("queue", admin, "POST", QUEUE, {"force": True}),
                 ("logout", leaving, "POST", "/api/auth/logout")]
        threads = [threading.Thread(target=ask, args=c) for c in calls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"{how}: " + "; ".join(f"{name} {st} {str(doc)[:120]}" for name, (st, doc) in replies.items()))
        for name, (st, doc) in replies.items():
            served = st == 200 and isinstance(doc, dict) and doc.get("status") == "success"
            failed = st == 500 and isinstance(doc, dict) and doc.get("status") == "error" and "error" not in doc
            check(served or failed, f"{how}: {name} served or the database's error: {st} {doc}")
            check("invalid login" not in str(doc) and "unauthorized" not in str(doc) and
                  "session not found" not in str(doc), f"{how}: {name} is no wrong password or refused session: {doc}")
        check(oh.ok(*replies["logout"]) and replies["logout"][1].get("message") == "logged out user",
              f"{how}: the logout {replies['logout']}")
        stale = oh.Client(disk.port)
        stale.jar.load(old_cookie)
        st, doc = stale.call("GET", STATUS)
        check(oh.code_of(doc) == 1, f"{how}: the logged-out cookie is refused: {st} {doc}")
        queue_acked = oh.ok(*replies["queue"])
        if undo:
            undo()
            check(oh.eventually(lambda: queued(disk) - before_queued == int(queue_acked) and
                                logouts() - before_logouts == 1, 30),
                  f"{how}: stored {queued(disk) - before_queued} of {int(queue_acked)} queues, "
                  f"{logouts() - before_logouts} of 1 logouts")
            st, doc = stale.call("GET", STATUS)
            check(oh.code_of(doc) == 1, f"{how}: the logged-out cookie is refused after: {st} {doc}")
            st, doc = oh.Client(disk.port).call("POST", "/api/auth/login",
                                                {"username": "admin", "password": oh.ADMIN_PW})
            check(oh.ok(st, doc), f"{how}: a sign-in once the database is back {st} {doc}")
        status, out = disk.stop()
        if undo:
            check(status == 0, f"{how}: exit status {status}: {out[-2000:]}")
        else:
            # The file is not the server's any more: one line names it, and
            # nothing acknowledged was dropped while the server ran.
            line = f"The database file {disk.db} was removed or replaced"
            check(out.count(line) == 1, f"{how}: {line!r} once in {out[-3000:]}")
            check("dropped" not in out and "lost" not in out, f"{how}: nothing dropped: {out[-2000:]}")
        check("failed login" not in out, f"{how}: no failed login logged")
    finally:
        disk.close()


{"forced": forced_queue, "steady": steady_forced_queues, "upload": spilled_upload, "full": full_disk,
 "backlog": backlog_full, "record": run_record, "stop": stop_while_full,
 **{f"db-{how}": (lambda how=how: failing_database(how))
    for how in ("locked", "garbage", "removed", "replaced", "full")}}[SCENARIO]()
sys.exit(1 if pc.FAILURES else 0)
