#!/usr/bin/env python3
"""Starts of the server binary that cannot serve, a second server on one
application root, and the start after a crash.

Usage: start_client.py BINARY FOLDER SCENARIO
"""
import hashlib
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import process_client as pc

BIN, ROOT, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
check, call, free_port, lock_held, write_settings = pc.check, pc.call, pc.free_port, pc.lock_held, pc.write_settings


def finish(proc, seconds):
    """Exit status and output of a server that should end by itself."""
    try:
        out = proc.communicate(timeout=seconds)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        out = proc.communicate()[0]
        return None, out.decode(errors="replace")
    return proc.returncode, out.decode(errors="replace")


def login(port):
    jar = {}
    st, doc = call(port, "POST", "/api/auth/login", {"username": "admin", "password": pc.ADMIN_PW}, jar)
    return jar if doc.get("status") == "success" else None, doc


group_members, eventually = pc.oh.group_members, pc.oh.eventually
SKIPPED = []  # cases this machine cannot run, each with its reason


def ports_taken():
    """Each port of the three taken alone, then all three: the start logs the
    thread's error, naming the address, and exits with 1 within 5 s."""
    holders = []
    for _ in range(3):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen()
        holders.append(s)
    taken = [s.getsockname()[1] for s in holders]
    names = ["Server", "Websocket", "HAL"]
    for case, which in (("http", [0]), ("ws", [1]), ("tcp", [2]), ("all", [0, 1, 2])):
        folder = os.path.join(ROOT, "taken-" + case)
        ports = [taken[i] if i in which else free_port() for i in range(3)]
        # The thread's error names the address it could not bind.
        lines = [f"Error spawning {names[i]} thread: 127.0.0.1:{ports[i]}: Address already in use" for i in range(3)]
        write_settings(folder, *ports)
        t0 = time.monotonic()
        proc = pc.start(folder)
        status, out = finish(proc, 10)
        took = time.monotonic() - t0
        check(status == 1, f"{case}: exit status {status}: {out[-2000:]}")
        check(took < 5, f"{case}: ended after {took:.1f} s")
        named = [lines[i] for i in which if lines[i] in out]
        check(named if case == "all" else len(named) == 1, f"{case}: error line in {out[-2000:]}")
        check(not lock_held(folder), f"{case}: the lock is released")
    for s in holders:
        s.close()


def second_instance():
    """A second server on the same root, started from a sub-folder that names
    other ports: it waits 10 s for the lock, then exits with 1; the first one
    serves on. A start on a free root takes its lock."""
    folder = os.path.join(ROOT, "one")
    port = free_port()
    write_settings(folder, port, free_port(), free_port())
    first = pc.start(folder)
    try:
        check(pc.wait_port(port, first), "first server answers")
        check(lock_held(folder), "the first server holds the lock")
        lock = os.path.join(folder, "local", "server.lock")
        check(pc.mode_of(lock) == 0o600, f"lock file mode {oct(pc.mode_of(lock))}")
        cloexec = []
        for fd in os.listdir(f"/proc/{first.pid}/fd"):
            if os.path.realpath(f"/proc/{first.pid}/fd/{fd}") == os.path.realpath(lock):
                flags = [int(l.split()[1], 8) for l in open(f"/proc/{first.pid}/fdinfo/{fd}") if l.startswith("flags:")]
                cloexec.append(bool(flags[0] & os.O_CLOEXEC))
        check(cloexec == [True], f"lock descriptor close-on-exec {cloexec}")
        sub = os.path.join(folder, "sub")
        other_port = free_port()
        write_settings(sub, other_port, free_port(), free_port(), root=folder)
        t0 = time.monotonic()
        second = pc.start(sub)
        status, out = finish(second, 20)
        took = time.monotonic() - t0
        check(status == 1, f"second: exit status {status}: {out[-2000:]}")
        check(9.5 <= took < 15, f"second: ended after {took:.1f} s")
        line = "Another server is running on this application root: " + folder
        check(line in out, f"second: {line!r} in {out[-2000:]}")
        check("listening" not in out and "Relaunching" not in out and "Maybe deleting" not in out,
              f"second: nothing started {out[-2000:]}")
        jar, doc = login(port)
        check(jar is not None and first.poll() is None, f"the first server serves on {doc}")
    finally:
        out = pc.stop(first)
    check(first.returncode == 0, f"first: exit {first.returncode} {out[-2000:]}")
    check(not lock_held(folder), "released after the stop")


FORKING = """import os, time
if os.fork() == 0:
    time.sleep(120)
    os._exit(0)
time.sleep(120)
"""


def forking_run(folder, port):
    """A server in `folder` on `port` running the administrator's recipe that
    forks; returns the server, the run's record file and its fields."""
    write_settings(folder, port, free_port(), free_port(), python=sys.executable)
    server = pc.start(folder)
    check(pc.wait_port(port, server), "server answers")
    jar, doc = login(port)
    check(jar is not None, f"login {doc}")
    uid = doc["data"]["user_id"]
    st, doc = call(port, "POST", f"/api/app/recipe/queue/{uid}", {"force": True, "code": FORKING}, jar)
    check(doc.get("status") == "success", f"queue {doc}")
    record = os.path.join(folder, "local", "runs", f"{uid}.run")
    check(eventually(lambda: os.path.exists(record), 5), "run record written")
    return server, record, dict(l.split("=", 1) for l in open(record).read().splitlines())


def crash():
    """A recipe that forks; SIGKILL of the server; the next start ends the
    recipe's whole group within 5 s and records the run's end."""
    folder = os.path.join(ROOT, "crash")
    port = free_port()
    server = None
    group = 0
    try:
        server, record, fields = forking_run(folder, port)
        group = int(fields["group"])
        check(pc.mode_of(record) == 0o600, f"record mode {oct(pc.mode_of(record))}")
        check(fields["boot_id"] == open("/proc/sys/kernel/random/boot_id").read().strip(), f"boot id {fields}")
        slot = os.path.basename(record)[: -len(".run")]
        check(fields["owner"] == str(os.geteuid()) and fields["slot"] == slot, f"record {fields}")
        check(eventually(lambda: len(group_members(group)) == 2, 10), f"recipe and its child {group_members(group)}")
    finally:
        if server:
            server.kill()
            server.wait()
    # The recipe itself follows the server; its child is left over.
    check(eventually(lambda: len(group_members(group)) == 1, 5), f"the child is left {group_members(group)}")
    t0 = time.monotonic()
    again = pc.start(folder)
    try:
        check(eventually(lambda: not group_members(group), 5), f"group ended after the start {group_members(group)}")
        check(time.monotonic() - t0 < 5, "within 5 s")
        check(pc.wait_port(port, again), "the new start answers")
        check(not os.listdir(os.path.join(folder, "local", "runs")), "records removed")

        def ends():
            con = sqlite3.connect(os.path.join(folder, "local", "app.db"))
            try:
                return con.execute("SELECT event, detail FROM log_event "
                                   "WHERE detail = 'server ended unexpectedly'").fetchall()
            finally:
                con.close()
        # Through the audit queue, as the server starts.
        rows = eventually(lambda: ends() or None, 5) or ends()
        check(rows == [("recipe failed", "server ended unexpectedly")], f"run end in the trail {rows}")
    finally:
        pc.stop(again)
        for pid in group_members(group):
            os.kill(pid, signal.SIGKILL)


def stale_record():
    """A record of another boot names a live group: removed, nothing killed."""
    folder = os.path.join(ROOT, "stale")
    port = free_port()
    write_settings(folder, port, free_port(), free_port())
    bystander = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        runs = os.path.join(folder, "local", "runs")
        os.makedirs(runs)
        start = open(f"/proc/{bystander.pid}/stat").read().rsplit(")", 1)[1].split()[19]
        with open(os.path.join(runs, "3.run"), "w") as f:
            f.write(f"group={bystander.pid}\nowner={os.geteuid()}\nstart_time={start}\n"
                    f"boot_id=00000000-0000-0000-0000-000000000000\nslot=3\n")
        server = pc.start(folder)
        check(pc.wait_port(port, server), "server answers")
        out = pc.stop(server)
        check(not os.listdir(runs), "stale record removed")
        check(bystander.poll() is None, "the process of the other boot's group runs on")
        con = sqlite3.connect(os.path.join(folder, "local", "app.db"))
        rows = con.execute("SELECT count(*) FROM log_event WHERE event = 'recipe failed'").fetchone()[0]
        con.close()
        check(rows == 0, f"no run end recorded {rows}: {out[-1000:]}")
    finally:
        bystander.kill()
        bystander.wait()


def digest(path):
    """The bytes of the file at `path` (a folder: its name; none: None), to compare before and after."""
    if not os.path.exists(path):
        return None
    if os.path.isdir(path):
        return "folder"
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def populate(folder, env=None):
    """A start and a stop, so that the folder holds a database with the
    reserved accounts; returns the ports of its settings."""
    ports = (free_port(), free_port(), free_port())
    write_settings(folder, *ports)
    proc = pc.start(folder, env=env)
    check(pc.wait_port(ports[0], proc), f"{folder}: the first start answers")
    out = pc.stop(proc)
    check(proc.returncode == 0, f"{folder}: first stop {proc.returncode} {out[-1000:]}")
    return ports


def refused(folder, db, want, seconds=20, ports=None):
    """A start that cannot serve: exit status 1, the line `want` once, no port
    opened, the database unchanged; returns the output and the seconds it
    took. Settings are written unless their `ports` are given."""
    if ports is None:
        ports = (free_port(), free_port(), free_port())
        write_settings(folder, *ports)
    before = digest(db)
    t0 = time.monotonic()
    proc = pc.start(folder)
    opened = False
    while proc.poll() is None and time.monotonic() - t0 < seconds:
        opened = opened or any(pc.oh.port_open(p) for p in ports)
        time.sleep(0.05)
    status, out = finish(proc, 5)
    took = time.monotonic() - t0
    check(status == 1, f"{folder}: exit status {status}: {out[-2000:]}")
    check(out.count(want) == 1, f"{folder}: {want!r} once in {out[-2000:]}")
    check(not opened and "listening" not in out, f"{folder}: no port opened: {out[-2000:]}")
    check(digest(db) == before, f"{folder}: the database is unchanged")
    check(not lock_held(folder), f"{folder}: the lock is released")
    return out, took


def cannot_serve():
    """Each database a start cannot serve on ends the start: exit status 1
    and one line naming the file and the reason, before any port opens; the
    file stays as it was. A lock another process holds is waited for 10 s."""
    def case(name):
        folder = os.path.join(ROOT, "db-" + name)
        return folder, os.path.join(folder, "local", "app.db")

    folder, db = case("cut")
    populate(folder)
    size = os.path.getsize(db)
    os.truncate(db, size // 2)
    out, _ = refused(folder, db, f"Unable to use the database {db}: ")
    print("cut:", [l for l in out.splitlines() if db in l])

    folder, db = case("random")
    populate(folder)
    with open(db, "wb") as f:
        f.write(os.urandom(size))
    refused(folder, db, f"Unable to use the database {db}: file is not a database")

    folder, db = case("folder")
    os.makedirs(db)
    refused(folder, db, f"Unable to connect to database! {db}: ")

    folder, db = case("locked-long")
    populate(folder)
    holder = pc.oh.hold_lock(db, 15)
    try:
        out, took = refused(folder, db, f"Unable to use the database {db}: database is locked by another process")
        waiting = f"Waiting for the database {db}: locked by another process"
        check(out.count(waiting) == 1, f"locked-long: {waiting!r} once in {out[-2000:]}")
        check(9.5 <= took < 14, f"locked-long: ended after {took:.1f} s")
    finally:
        holder.kill()
        holder.wait()

    # Released within the wait: the start serves.
    folder, db = case("locked-short")
    populate(folder)
    holder = pc.oh.hold_lock(db, 3)
    try:
        ports = (free_port(), free_port(), free_port())
        write_settings(folder, *ports)
        proc = pc.start(folder)
        check(pc.wait_port(ports[0], proc), "locked-short: served once the lock went")
        out = pc.stop(proc)
        waiting = f"Waiting for the database {db}: locked by another process"
        check(out.count(waiting) == 1 and proc.returncode == 0, f"locked-short: {out[-2000:]}")
    finally:
        holder.kill()
        holder.wait()

    # A full disk, at the first start and with a database of an earlier one.
    folder, db = case("full-fresh")
    local = os.path.join(folder, "local")
    why = pc.oh.mount_tmpfs(local, "1m")
    if why:
        SKIPPED.append(f"the full-disk cases: cannot mount a tmpfs ({why}); they need root with the right to mount")
    else:
        try:
            pc.oh.fill(local)
            refused(folder, db, f"Unable to use the database {db}: database or disk is full")
        finally:
            pc.oh.unmount(local)
        folder, db = case("full-existing")
        local = os.path.join(folder, "local")
        check(pc.oh.mount_tmpfs(local, "4m") is None, "second tmpfs")
        try:
            # A journal that fits the small disk (2,000 events, 1 MB).
            populate(folder, env={"ORV_AUDIT_BACKLOG": "2000"})
            pc.oh.fill(local)
            refused(folder, db, f"Unable to use the database {db}: database or disk is full")
        finally:
            pc.oh.unmount(local)

    # A read-only root (root ignores permission bits: a read-only bind mount).
    folder, db = case("read-only")
    ports = populate(folder)
    why = pc.oh.mount_read_only(folder)
    if why:
        SKIPPED.append(f"the read-only case: cannot bind-mount read-only ({why}); it needs root with the right to mount")
    else:
        try:
            refused(folder, db, f"Unable to use the database {db}: attempt to write a readonly database", ports=ports)
        finally:
            pc.oh.unmount(folder)


def early_signals():
    """A stop signal at 0, 30, 100 and 150 ms of a start (at the earliest
    once the process has its handlers: before that no program can have
    any) ends it as a stop of a running server does: exit status 0, the
    lock released, nothing left listening."""
    folder = os.path.join(ROOT, "early")
    ports = (free_port(), free_port(), free_port())
    write_settings(folder, *ports)
    for sig in (signal.SIGTERM, signal.SIGINT):
        for delay in (0, 0.03, 0.1, 0.15):
            what = f"{signal.Signals(sig).name} at {int(delay * 1000)} ms"
            t0 = time.monotonic()
            proc = pc.start(folder)
            while proc.poll() is None and not pc.oh.caught(proc.pid, sig) and time.monotonic() - t0 < 5:
                time.sleep(0.001)
            left = delay - (time.monotonic() - t0)
            if left > 0:
                time.sleep(left)
            proc.send_signal(sig)
            status, out = finish(proc, 15)
            check(status == 0, f"{what}: exit status {status}: {out[-2000:]}")
            check("ctrl-c received..." in out, f"{what}: stop line in {out[-2000:]}")
            check(not lock_held(folder), f"{what}: the lock is released")
            check(not any(pc.oh.port_open(p) for p in ports), f"{what}: no port left open")


def quit_signal():
    """SIGQUIT stops as SIGTERM does: the queued audit events are stored and
    the recipe's processes end; exit status 0."""
    folder = os.path.join(ROOT, "quit")
    port = free_port()
    server = None
    group = 0
    try:
        server, _, fields = forking_run(folder, port)
        group = int(fields["group"])
        check(eventually(lambda: len(group_members(group)) == 2, 10), f"recipe and its child {group_members(group)}")
        st, doc = call(port, "GET", "/api/auth/password/reset?username=guest", headers=pc.oh.WRITING_GET)
        check(doc.get("status") == "success", f"reset ask {doc}")
        t0 = time.monotonic()
        server.send_signal(signal.SIGQUIT)
        status, out = finish(server, 10)
        took = time.monotonic() - t0
        check(status == 0, f"exit status {status}: {out[-2000:]}")
        check(0.45 <= took < 3.0, f"exit after {took:.3f} s")
        check("ctrl-c received..." in out and "Exiting manager thread..." in out, f"stop lines in {out[-2000:]}")
        check(eventually(lambda: not group_members(group), 5), f"the recipe's group ended {group_members(group)}")
        con = sqlite3.connect(os.path.join(folder, "local", "app.db"))
        events = [r[0] for r in con.execute("SELECT event FROM log_event ORDER BY id")]
        con.close()
        check("password update requested" in events, f"the queued event is stored: {events}")
    finally:
        if server and server.poll() is None:
            server.kill()
            server.wait()
        for pid in group_members(group) if group else []:
            os.kill(pid, signal.SIGKILL)


{"ports": ports_taken, "second": second_instance, "crash": crash, "stale": stale_record, "unserved": cannot_serve,
 "early": early_signals, "quit": quit_signal}[SCENARIO]()
if pc.FAILURES:
    sys.exit(1)
if SKIPPED:
    pc.oh.skip("; ".join(SKIPPED))
