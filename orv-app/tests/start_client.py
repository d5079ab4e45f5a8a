#!/usr/bin/env python3
"""Starts of the server binary that cannot serve, a second server on one
application root, and the start after a crash.

Usage: start_client.py BINARY FOLDER SCENARIO
"""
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


def ports_taken():
    """Each port of the three taken alone, then all three: the start logs the
    thread's error and exits with 1 within 5 s."""
    holders = []
    for _ in range(3):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen()
        holders.append(s)
    taken = [s.getsockname()[1] for s in holders]
    lines = ["Error spawning Server thread: ", "Error spawning Websocket thread: ", "Error spawning HAL thread: "]
    for case, which in (("http", [0]), ("ws", [1]), ("tcp", [2]), ("all", [0, 1, 2])):
        folder = os.path.join(ROOT, "taken-" + case)
        ports = [taken[i] if i in which else free_port() for i in range(3)]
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


def crash():
    """A recipe that forks; SIGKILL of the server; the next start ends the
    recipe's whole group within 5 s and records the run's end."""
    folder = os.path.join(ROOT, "crash")
    port = free_port()
    write_settings(folder, port, free_port(), free_port(), python=sys.executable)
    server = pc.start(folder)
    group = 0
    try:
        check(pc.wait_port(port, server), "server answers")
        jar, doc = login(port)
        check(jar is not None, f"login {doc}")
        uid = doc["data"]["user_id"]
        st, doc = call(port, "POST", f"/api/app/recipe/queue/{uid}", {"force": True, "code": FORKING}, jar)
        check(doc.get("status") == "success", f"queue {doc}")
        record = os.path.join(folder, "local", "runs", f"{uid}.run")
        check(eventually(lambda: os.path.exists(record), 5), "run record written")
        fields = dict(l.split("=", 1) for l in open(record).read().splitlines())
        group = int(fields["group"])
        check(pc.mode_of(record) == 0o600, f"record mode {oct(pc.mode_of(record))}")
        check(fields["boot_id"] == open("/proc/sys/kernel/random/boot_id").read().strip(), f"boot id {fields}")
        check(fields["owner"] == str(os.geteuid()) and fields["slot"] == str(uid), f"record {fields}")
        check(eventually(lambda: len(group_members(group)) == 2, 10), f"recipe and its child {group_members(group)}")
    finally:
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
        con = sqlite3.connect(os.path.join(folder, "local", "app.db"))
        rows = con.execute("SELECT event, detail FROM log_event WHERE detail = 'server ended unexpectedly'").fetchall()
        con.close()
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


{"ports": ports_taken, "second": second_instance, "crash": crash, "stale": stale_record}[SCENARIO]()
sys.exit(1 if pc.FAILURES else 0)
