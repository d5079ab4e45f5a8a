#!/usr/bin/env python3
"""The server on a database that cannot be written (a local folder that
fills up, a lock another process holds): what it acknowledged is stored once
there is room again, also after a stop or a crash, what it cannot keep it
refuses, a sign-in is not taken for a wrong password.

Each full-disk scenario mounts a tmpfs of its own on the local folder (or the
whole application root; root with the right to mount); without it the client
ends as skipped (exit status 77).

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
    """A folder whose local folder (`on="local"`), folder `on` beneath it
    (`"temp"`, where request bodies spill) or whole application root
    (`on="root"`) is a small tmpfs (`on=None`: no tmpfs), and the server on
    it, started with short retry periods and a journal of 2,000 events."""

    def __init__(self, name, size="5m", on="local", **env):
        self.folder = os.path.join(ROOT, name)
        self.local = os.path.join(self.folder, "local")
        self.db = os.path.join(self.local, "app.db")
        self.journal = os.path.join(self.local, "audit.journal")
        self.mounted = None
        if on:
            at = self.folder if on == "root" else os.path.join(self.folder, on)
            why = oh.mount_tmpfs(at, size)
            if why:
                oh.skip(f"cannot mount a tmpfs on {at} ({why}): the test needs root with the right to mount")
            self.mounted = at
        self.port = free_port()
        # Recipes run as soon as they are queued.
        oh.write_settings(self.folder, self.port, free_port(), free_port(), pause_on_queue=False,
                          python=sys.executable)
        with open(os.path.join(self.folder, ".env"), "w") as f:
            f.write("SPDLOG_LEVEL=info\n")
        self.env = oh.server_env(level=None, **{"ORV_JOB_RETRY_MS": "20", "ORV_AUDIT_BACKLOG": "2000", **env})
        self.filler = None
        check(self.start(), f"{name}: server answers")

    def start(self):
        """Starts the server; true once it answers, false once it has ended."""
        self.proc = subprocess.Popen([BIN], cwd=self.folder, env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        return pc.wait_port(self.port, self.proc)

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

    def count(self, event):
        return self.sql(f"SELECT count(*) FROM log_event WHERE event = '{event}'")[0][0]

    def stop(self, sig=signal.SIGINT, seconds=20):
        self.proc.send_signal(sig)
        return self.ended(seconds)

    def ended(self, seconds=20):
        try:
            out = self.proc.communicate(timeout=seconds)[0]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out = self.proc.communicate()[0]
        return self.proc.returncode, out.decode(errors="replace")

    def journal_waits(self):
        """True while the journal's first record is there (an empty one starts with zeros)."""
        with open(self.journal, "rb") as f:
            return f.read(4) != b"\0\0\0\0"

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.mounted:
            oh.unmount(self.mounted)


def queued(disk):
    return disk.count("queued recipe")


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
    """With a backlog of 20 events (its journal full), the requests whose
    events would not fit are refused with 503 while the disk is full; a
    refusal tries the store again (at most once a second), so once there is
    room the refusals end within about a second, long before the next retry
    of their own (10 s after the first failure, then 20 s later); what was
    acknowledged is stored."""
    disk = Disk("backlog", ORV_AUDIT_BACKLOG="20", ORV_JOB_RETRY_MS="10000")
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
        t0, taken = time.monotonic(), None
        while taken is None and time.monotonic() - t0 < 30:
            st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True})
            if doc.get("message") == "queued recipe for user: 1":
                taken = time.monotonic() - t0
            else:
                check(st == 503, f"refused while the backlog drains {st} {doc}")
                time.sleep(0.1)
        check(taken is not None and taken < 5, f"taken again {taken} s after there was room")
        print(f"taken again {taken:.2f} s after there was room")
        check(oh.eventually(lambda: queued(disk) - before == acknowledged + 1, 30),
              f"stored {queued(disk) - before} of {acknowledged + 1}")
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


def queue_for(clients, seconds):
    """The clients (signed in) queue for `seconds`; the number of
    acknowledged events (every reply is one)."""
    counts, lock = {}, threading.Lock()
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=queue_loop, args=(c, until, counts, lock)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    acknowledged = counts.pop("acknowledged", 0)
    check(acknowledged >= 50 and not counts, f"acknowledged {acknowledged}, others {counts}")
    return acknowledged


def stop_while_full():
    """A stop (SIGTERM) while the events still cannot be written: what waits
    is in the journal (0600, beside the database); the stop says so and ends
    with 0. The next start, with room, stores every acknowledged event before
    it serves and empties the journal."""
    disk = Disk("stop")
    try:
        clients = [disk.client() for _ in range(3)]
        before = queued(disk)
        disk.fill()
        acknowledged = queue_for(clients, 6)
        status, out = disk.stop(signal.SIGTERM)
        check(status == 0, f"exit status {status}: {out[-2000:]}")
        lines = [l for l in out.splitlines() if "audit events wait in " in l]
        check(len(lines) == 1 and lines[0].endswith(f" audit events wait in {disk.journal} for the next start"),
              f"one line naming the journal: {lines}")
        check("could not be stored" not in out, f"nothing lost: {out[-2000:]}")
        check(os.stat(disk.journal).st_mode & 0o777 == 0o600, "the journal is the owner's only")
        disk.free()
        check(disk.start(), "the next start serves")
        # Stored before the port answered.
        check(queued(disk) - before == acknowledged, f"stored {queued(disk) - before} of {acknowledged}")
        check(not disk.journal_waits(), "the journal is empty")
        print(f"{acknowledged} events acknowledged on a full disk, all stored by the next start")
        status, out = disk.stop()
        check(status == 0 and "audit events kept in " in out, f"exit status {status}: {out[-2000:]}")
    finally:
        disk.close()


def kill_while_full():
    """A crash (SIGKILL) while the events cannot be written: a start on the
    disk still nearly full (room for its check of the database, not for the
    events) keeps the journal and ends with 1 and one line naming it;
    the start after it, with room, stores every acknowledged event (at most
    the events of the write in flight at the kill may be lost; here none)."""
    disk = Disk("kill")
    try:
        clients = [disk.client() for _ in range(3)]
        before = queued(disk)
        disk.fill()
        acknowledged = queue_for(clients, 4)
        disk.proc.kill()
        disk.ended()
        check(disk.journal_waits(), "the journal holds what waits")
        # Room for the start's check of the database, not for the events.
        os.truncate(disk.filler, os.path.getsize(disk.filler) - 16384)
        check(not disk.start(), "no start while the journal cannot be stored")
        status, out = disk.ended()
        lines = out.strip().splitlines()
        check(status == 1 and lines and lines[-1].startswith(f"Cannot store the audit events kept in {disk.journal}: ")
              and FULL in lines[-1], f"exit status {status}, last line {lines[-1:]}")
        check(disk.journal_waits(), "the journal is kept")
        disk.free()
        check(disk.start(), "the next start with room serves")
        lost = acknowledged - (queued(disk) - before)
        print(f"{acknowledged} events acknowledged on a full disk, {lost} lost at the kill")
        check(lost == 0, f"stored {queued(disk) - before} of {acknowledged}")
        check(not disk.journal_waits(), "the journal is empty")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
    finally:
        disk.close()


def setup_status(client, slot):
    st, doc = client.call("GET", f"/api/app/setup/{slot}")
    return ((doc.get("data") or {}).get("recipe") or {}).get("status") if isinstance(doc, dict) else None


def locked():
    """Another process holds the database's write lock for 12 s (past the
    server's 5 s wait) while four runs end: once the lock is gone every run
    has its queue, start and end events."""
    disk = Disk("lock", on=None)
    try:
        client = disk.client()
        counts = {e: disk.count(e) for e in ("queued recipe", "started recipe", "recipe completed")}
        con = sqlite3.connect(disk.db, timeout=10, isolation_level=None)
        con.execute("BEGIN IMMEDIATE")
        t0 = time.monotonic()
        for n in range(4):
            st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True, "code": "pass\n"})
            check(doc.get("status") == "success", f"run {n} queued: {st} {doc}")
            check(oh.eventually(lambda: setup_status(client, 1) == "complete", 10), f"run {n} ends")
        check(time.monotonic() - t0 < 12, "the runs ended while the lock was held")
        time.sleep(max(0.0, 12 - (time.monotonic() - t0)))
        con.execute("ROLLBACK")
        con.close()
        for event, n in counts.items():
            check(oh.eventually(lambda: disk.count(event) - n == 4, 30), f"{event}: {disk.count(event) - n} of 4")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
        check("audit events wait until the database can be written again: " in out and "database is locked" in out,
              "the events waited for the lock")
        check("dropped" not in out and "lost" not in out, f"nothing dropped: {out[-2000:]}")
    finally:
        disk.close()


FILL = "import os\ntry:\n    while True:\n        os.write(1, b'x' * 65536)\nexcept OSError:\n    pass\n"
FAIL_LATER = "import os, time\nwhile not os.path.exists({marker!r}):\n    time.sleep(0.05)\nraise SystemExit(3)\n"


def own_output():
    """A recipe fills the disk with its own output and completes; another
    run fails meanwhile: once there is room (the output truncated) both ends
    are in the audit trail, as the status route shows them."""
    disk = Disk("output", size="16m", on="root")
    marker = os.path.join(ROOT, "output-full")
    try:
        client = disk.client()
        ends = {e: disk.count(e) for e in ("recipe completed", "recipe failed")}
        st, doc = client.call("POST", "/api/app/recipe/queue/L", {"force": True,
                                                                  "code": FAIL_LATER.format(marker=marker)})
        check(doc.get("status") == "success", f"lab run queued: {st} {doc}")
        check(oh.eventually(lambda: setup_status(client, "L") == "running", 10), "the lab run runs")
        st, doc = client.call("POST", "/api/app/recipe/queue/1", {"force": True, "code": FILL})
        check(doc.get("status") == "success", f"filling run queued: {st} {doc}")
        check(oh.eventually(lambda: setup_status(client, 1) == "complete", 30), "the filling run completes")
        open(marker, "w").close()
        check(oh.eventually(lambda: setup_status(client, "L") == "failed", 10), "the lab run fails")
        time.sleep(1)
        for folder, _, files in os.walk(os.path.join(disk.folder, "temp")):
            for f in files:
                path = os.path.join(folder, f)
                if os.path.getsize(path) > 1 << 20:
                    os.truncate(path, 0)
        for event, n in ends.items():
            check(oh.eventually(lambda: disk.count(event) - n == 1, 30), f"{event}: {disk.count(event) - n} of 1")
        status, out = disk.stop()
        check(status == 0, f"exit status {status}: {out[-2000:]}")
        check("audit events wait until the database can be written again: " in out and FULL in out,
              "the ends waited for room")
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
    disk = Disk("upload", on="temp")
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


{"full": full_disk, "backlog": backlog_full, "record": run_record, "stop": stop_while_full, "kill": kill_while_full,
 "lock": locked, "output": own_output, "forced": forced_queue, "steady": steady_forced_queues, "upload": spilled_upload,
 **{f"db-{how}": (lambda how=how: failing_database(how))
    for how in ("locked", "garbage", "removed", "replaced", "full")}}[SCENARIO]()
sys.exit(1 if pc.FAILURES else 0)
