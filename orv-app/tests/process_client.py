#!/usr/bin/env python3
"""Starts the server binary in a temporary folder and stops it with SIGINT.

Usage: process_client.py BINARY FOLDER
"""
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support", "python"))
import orv_harness as oh  # noqa: E402

BIN, ROOT = sys.argv[1], sys.argv[2]
check, FAILURES, free_port, ADMIN_PW = oh.check, oh.FAILURES, oh.free_port, oh.ADMIN_PW


def write_settings(folder, http, ws, tcp, root=None, python=""):
    """The settings, and an .env file that asks for the start-up log lines."""
    oh.write_settings(folder, http, ws, tcp, root=root, python=python)
    with open(os.path.join(folder, ".env"), "w") as f:
        f.write("SPDLOG_LEVEL=info\n")


def prepare(folder, port):
    """Settings with the HTTP port given; returns the WebSocket port."""
    ws = free_port()
    write_settings(folder, port, ws, free_port())
    return ws


def start(folder, reserved=True, binary=BIN, out=subprocess.PIPE, umask=None, env=None):
    return subprocess.Popen([binary], cwd=folder, env=oh.server_env(reserved, level=None, **(env or {})), stdout=out,
                            stderr=subprocess.STDOUT, preexec_fn=None if umask is None else lambda: os.umask(umask))


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def guest_hash_of_admin(db):
    """The state of an installation whose guest was made with the administrator's password."""
    con = sqlite3.connect(db)
    con.execute("UPDATE user SET password_hash = (SELECT password_hash FROM user WHERE username = 'admin') "
                "WHERE username = 'guest'")
    con.commit()
    con.close()


wait_port = oh.wait_port


def call(port, method, path, body=None, jar=None, headers=None):
    """One request with the cookies of the dict `jar`, which takes the cookies the reply sets."""
    client = oh.Client(port)
    for k, v in (jar or {}).items():
        client.jar[k] = v
    st, doc = client.call(method, path, body, headers=headers)
    if jar is not None:
        jar.update((k, m.value) for k, m in client.jar.items())
    return st, doc


def stop(proc):
    proc.send_signal(signal.SIGINT)
    return proc.communicate(timeout=10)[0].decode(errors="replace")


def first_start():
    """Without the two variables: each reserved account's generated password in
    its own file; the database's folder and file owner-only whatever the umask."""
    port = free_port()
    folder = os.path.join(ROOT, "first")
    prepare(folder, port)
    local = os.path.join(folder, "local")
    db = os.path.join(local, "app.db")
    path = os.path.join(local, "reserved-password")
    guest_path = os.path.join(local, "reserved-password-guest")
    line = "Reserved accounts created with generated passwords: read them from " + path + " and " + guest_path
    proc = start(folder, reserved=False, umask=0)
    check(wait_port(port, proc), "first start answers")
    st, doc = call(port, "POST", "/api/auth/login", {"username": "admin", "password": ADMIN_PW})
    check(doc["status"] == "error", f"former default refused {doc}")
    out = stop(proc)
    check(out.count(line) == 1, f"line {line!r} once in {out}")
    check("Narrowed permissions" not in out, f"nothing to narrow on the first start: {out}")
    check(mode_of(local) == 0o700 and mode_of(db) == 0o600, f"modes {oct(mode_of(local))} {oct(mode_of(db))}")
    # SQLite gives its journal the database's mode.
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("BEGIN IMMEDIATE")
    con.execute("INSERT INTO recordable (name) VALUES ('x')")
    journal = mode_of(db + "-journal")
    con.execute("ROLLBACK")
    con.close()
    check(journal == 0o600, f"journal mode {oct(journal)}")
    texts = {}
    for p in (path, guest_path):
        text = texts[p] = open(p).read()
        check(mode_of(p) == 0o600, f"password file mode {oct(mode_of(p))}")
        check(len(text) == 17 and text.endswith("\n") and text[:16].isalnum() and text[:16].isascii(),
              f"file {text!r}")
    password, guest_pw = texts[path][:16], texts[guest_path][:16]
    check(password != guest_pw, "two passwords")
    con = sqlite3.connect(db)
    code = con.execute("SELECT registration_code FROM app_settings").fetchone()
    con.close()
    check(code is not None and len(code[0]) == 12 and code[0] != "kalendro", f"first registration code {code}")

    # A second start reuses the files and creates nothing; the reset restores
    # the file's password. A guest found with the administrator's password
    # gets a new one of its own.
    guest_hash_of_admin(db)
    proc = start(folder, reserved=False)
    check(wait_port(port, proc), "second start answers")
    jar = {}
    st, doc = call(port, "POST", "/api/auth/login", {"username": "admin", "password": password}, jar)
    check(doc["status"] == "success", f"login with the file's password {doc}")
    st, doc = call(port, "POST", "/api/system/admin/password/reset", None, jar)
    check(doc["status"] == "success", f"admin reset {doc}")
    st, doc = call(port, "POST", "/api/auth/login", {"username": "admin", "password": password})
    check(doc["status"] == "success", f"login after the reset {doc}")
    repaired = open(guest_path).read()[:16]
    check(repaired not in (guest_pw, password) and mode_of(guest_path) == 0o600, f"new guest file {repaired!r}")
    for pw, want in ((password, "error"), (repaired, "success")):
        st, doc = call(port, "POST", "/api/auth/login", {"username": "guest", "password": pw})
        check(doc["status"] == want, f"guest login: {want} expected, {doc}")
    out = stop(proc)
    check(line not in out, f"no creation line on the second start: {out}")
    warning = "Account guest had the administrator's password; its new password is in " + guest_path
    check(out.count(warning) == 1, f"warning {warning!r} in {out}")
    check(open(path).read() == texts[path], "file unchanged")
    con = sqlite3.connect(db)
    changed = [r[0] for r in con.execute("SELECT user_id FROM log_event WHERE event = 'changed password'")]
    con.close()
    check(2 in changed, f"changed password recorded for the guest: {changed}")

    # An earlier installation's folder and files open to others: only the
    # others' bits go, the group's stay; a later start changes nothing.
    port = free_port()
    opened = os.path.join(ROOT, "opened")
    prepare(opened, port)
    local = os.path.join(opened, "local")
    db = os.path.join(local, "app.db")
    os.makedirs(local)
    for p, mode in ((db, 0o644), (db + "-journal", 0o666)):
        open(p, "w").close()
        os.chmod(p, mode)
    os.chmod(local, 0o755)
    proc = start(opened)
    check(wait_port(port, proc), "opened start answers")
    out = stop(proc)
    for p, was, now in ((local, "0755", "0750"), (db, "0644", "0640"), (db + "-journal", "0666", "0660")):
        narrowed = f"Narrowed permissions of {p} from {was} to {now}"
        check(narrowed in out, f"{narrowed!r} in {out}")
    check(mode_of(local) == 0o750 and mode_of(db) == 0o640, f"modes {oct(mode_of(local))} {oct(mode_of(db))}")
    proc = start(opened)
    check(wait_port(port, proc), "opened second start answers")
    out = stop(proc)
    check("Narrowed permissions" not in out, f"nothing more to narrow: {out}")

    # An unusable file (a directory there): no reserved account, and the
    # start ends before anything serves.
    port = free_port()
    other = os.path.join(ROOT, "blocked")
    prepare(other, port)
    blocked = os.path.join(other, "local", "reserved-password")
    os.makedirs(blocked)
    proc = start(other, reserved=False)
    out = proc.communicate(timeout=20)[0].decode(errors="replace")
    check(proc.returncode == 1, f"blocked start exits with 1: {proc.returncode}")
    line = f"Error creating reserved users: Cannot use {blocked}: not a regular file"
    check(line in out, f"line {line!r} in {out}")
    check("listening" not in out, f"nothing serves: {out}")
    con = sqlite3.connect(os.path.join(other, "local", "app.db"))
    users = con.execute("SELECT count(*) FROM user").fetchone()[0]
    con.close()
    check(users == 0, f"no reserved account created: {users}")


def lock_held(folder):
    path = os.path.join(folder, "local", "server.lock")
    if not os.path.exists(path):
        return False
    try:
        f = open(path, "a")
    except OSError as e:
        if e.errno != errno.EROFS:
            raise
        f = open(path)  # a read-only root
    with f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def servers_in(folder):
    """Pids of the processes running a binary of this folder."""
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                exe = os.readlink(f"/proc/{name}/exe")
            except OSError:
                continue
            if os.path.dirname(exe) == folder:
                pids.append(int(name))
    return pids


def quit_generations(port, jar, folder):
    """The quit route; true once no server of the folder's binary runs."""
    call(port, "POST", "/api/system/application/quit", None, jar)
    end = time.time() + 10
    while time.time() < end and servers_in(folder):
        time.sleep(0.1)
    return not servers_in(folder)


def end_generations(folder, proc, log):
    """Kills what still runs of the folder's binary, the first generation included."""
    for pid in servers_in(folder):
        os.kill(pid, signal.SIGKILL)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    log.close()


def restart_with_update():
    """The restart route relaunches the executable, whose start finds a staged
    update: "-bu" makes the backup, "-up" puts the staged binary in place, and
    the main binary serves again."""
    port = free_port()
    folder = os.path.join(ROOT, "relaunch")
    prepare(folder, port)
    app = os.path.join(folder, "app.exe")
    shutil.copy2(BIN, app)
    log_path = os.path.join(folder, "out.log")
    log = open(log_path, "ab")
    proc = start(folder, binary=app, out=log)
    try:
        check(wait_port(port, proc), "relaunch: server answers")
        update = os.path.join(folder, "temp", ".update")
        os.makedirs(os.path.join(update, "extracted"))
        shutil.copy2(BIN, os.path.join(update, "extracted", "app.exe"))
        open(os.path.join(update, "ready"), "w").close()
        jar = {}
        st, doc = call(port, "POST", "/api/auth/login", {"username": "admin", "password": ADMIN_PW}, jar)
        check(doc["status"] == "success", f"relaunch: login {doc}")
        st, doc = call(port, "POST", "/api/system/application/restart", None, jar)
        check(st == 200 and doc == {"message": "successfully restarted application", "status": "success"},
              f"restart route {st} {doc}")
        check(proc.wait(timeout=15) == 0, f"the first generation exits with 0: {proc.returncode}")
        # The chain ends in the main binary serving on the same port.
        end = time.time() + 30
        served = False
        while time.time() < end and not served:
            try:
                st, doc = call(port, "POST", "/api/auth/login", {"username": "admin", "password": ADMIN_PW}, jar)
                served = doc["status"] == "success"
            except OSError:
                time.sleep(0.1)
        check(served, "relaunch: the updated server answers")
        # Each generation handed the root's lock on by exiting.
        check(lock_held(folder), "relaunch: the serving generation holds the lock")
        out = open(log_path, "rb").read().decode(errors="replace")
        steps = ["Relaunching to begin backup binary...", "Making a backup binary to perform application update...",
                 "Relaunching from backup binary...", "Applying application update...",
                 "Relaunching from main binary...", "Maybe deleting outdated backup binary..."]
        at, pos = [], out.find("Stopping all threads...")
        for line in steps:
            pos = out.find(line, pos) if pos >= 0 else -1
            at.append(pos)
        check(all(i >= 0 for i in at), f"relaunch chain in order {at}: {out[-4000:]}")
        check(out.count("Relaunching to begin backup binary...") == 1, "one pass of the chain")
        check(not os.path.exists(update), "the staged update is used up")
        check(not os.path.exists(os.path.join(folder, "app.bkup.exe")), "the backup binary is gone")
        check(os.path.exists(app), "the main binary is in place")
        check(quit_generations(port, jar, folder), "relaunch: the last generation quits")
    finally:
        end_generations(folder, proc, log)


def ws_open(port, jar, receive_buffer=0):
    """A WebSocket connection on a raw socket and the status of its upgrade;
    with `receive_buffer` set before connecting, the server sees that window."""
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    cookie = "; ".join(f"{k}={v}" for k, v in jar.items())
    s.sendall((f"GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               f"Cookie: {cookie}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        byte = s.recv(1)  # nothing past the reply's head
        if not byte:
            break
        head += byte
    return s, int(head[9:12] or 0)


def ws_send(s, text):
    data = text.encode()
    n = len(data)
    size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    mask = b"\x11\x22\x33\x44"
    s.sendall(bytes([0x81]) + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def ws_read(s, seconds):
    """The names of the messages read for `seconds`, and the close code if a
    close frame came (-1 when the connection ended without one)."""
    names, buf, message, close = [], b"", b"", None
    end = time.time() + seconds
    while time.time() < end and close is None:
        while len(buf) >= 2:
            n, at = buf[1] & 0x7F, 2
            if n >= 126:
                width = 2 if n == 126 else 8
                if len(buf) < 2 + width:
                    break
                n, at = int.from_bytes(buf[2:2 + width], "big"), 2 + width
            if len(buf) < at + n:
                break
            op, fin, payload, buf = buf[0] & 0x0F, buf[0] & 0x80, buf[at:at + n], buf[at + n:]
            if op == 8:
                close = int.from_bytes(payload[:2], "big")
            elif op in (0, 1):
                message += payload
                if fin:
                    names.append(message[:40].split(b'"')[1].decode() if message.startswith(b'["') else "")
                    message = b""
        s.settimeout(max(0.01, end - time.time()))
        try:
            chunk = s.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            close = -1 if close is None else close
        buf += chunk
    return names, close


def queued_toward(server_port, client_port):
    """Bytes the kernel holds unsent on the server's connection from local port
    `client_port`. Both ends are matched: other tests' connections that are
    over (TIME_WAIT) may have had a peer of the same port number."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).read().splitlines()[1:]:
            f = line.split()
            if int(f[1].split(":")[1], 16) == server_port and int(f[2].split(":")[1], 16) == client_port:
                return int(f[4].split(":")[0], 16)
    return 0


def restart_with_stuck_websocket():
    """A WebSocket client that stopped reading in a room with 254 pumps, its
    receive buffer 2 KiB: the restart route still relaunches the server, and
    a reading client of the room keeps its pushes until the restart."""
    port = free_port()
    folder = os.path.join(ROOT, "stuck")
    ws_port = prepare(folder, port)
    app = os.path.join(folder, "app.exe")
    shutil.copy2(BIN, app)
    log = open(os.path.join(folder, "out.log"), "ab")
    proc = start(folder, binary=app, out=log)
    try:
        check(wait_port(port, proc), "stuck: server answers")
        jar = {}
        st, doc = call(port, "POST", "/api/auth/login", {"username": "admin", "password": ADMIN_PW}, jar)
        uid = doc["data"]["user_id"]
        for _ in range(254):
            call(port, "POST", f"/api/app/device/add/{uid}", {"type": "peristaltic_pump"}, jar)
        join = json.dumps(["join", {"user_id": uid, "app_user_id": uid}])
        stuck, status = ws_open(ws_port, jar, receive_buffer=2048)
        check(status == 101, f"stuck: upgrade {status}")
        ws_send(stuck, join)
        reader, status = ws_open(ws_port, jar)
        check(status == 101, f"reader: upgrade {status}")
        ws_send(reader, join)
        names, _ = ws_read(reader, 1.5)
        check(names.count("setup_refreshed") >= 5, f"reader: pushes before the restart {names}")
        # The server's send buffer toward the stuck client is full: its write waits.
        queued, end = [], time.time() + 30
        while time.time() < end and not (len(queued) > 2 and queued[-1] == queued[-3] > 0):
            queued.append(queued_toward(ws_port, stuck.getsockname()[1]))
            ws_read(reader, 0.3)
        check(len(queued) > 2 and queued[-1] == queued[-3] > 0, f"stuck: the write waits {queued}")
        st, doc = call(port, "POST", "/api/system/application/restart", None, jar)
        check(doc.get("status") == "success", f"stuck: restart route {doc}")
        names, close = ws_read(reader, 10)
        check(names.count("setup_refreshed") >= 5 and close == 1001, f"reader: pushes, then going away: {names} {close}")
        check(proc.wait(timeout=15) == 0, f"stuck: the first generation exits with 0: {proc.returncode}")
        end = time.time() + 30
        jar = {}
        while time.time() < end and not jar:
            try:
                call(port, "POST", "/api/auth/login", {"username": "admin", "password": ADMIN_PW}, jar)
            except OSError:
                time.sleep(0.1)
        check(bool(jar), "stuck: the relaunched server answers")
        check(lock_held(folder), "stuck: the relaunched server holds the lock")
        if not jar:
            return
        call(port, "POST", f"/api/app/device/add/{uid}", {"type": "peristaltic_pump"}, jar)
        reader, status = ws_open(ws_port, jar)
        ws_send(reader, join)
        names, _ = ws_read(reader, 1.5)
        check(status == 101 and names.count("setup_refreshed") >= 5, f"relaunched: pushes {status} {names}")
        quit_generations(port, jar, folder)
    finally:
        end_generations(folder, proc, log)


def listening_inodes(port):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "0A" and int(f[1].split(":")[1], 16) == port:
                inodes.add(f[9])
    return inodes


def listening_fds_cloexec(pid, port):
    inodes = listening_inodes(port)
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            flags = 0
            for line in open(f"/proc/{pid}/fdinfo/{fd}"):
                if line.startswith("flags:"):
                    flags = int(line.split()[1], 8)
            found.append(bool(flags & os.O_CLOEXEC))
    return found


def main():
    port = free_port()
    folder = os.path.join(ROOT, "a")
    prepare(folder, port)
    backup = os.path.join(folder, "app.bkup.exe")
    open(backup, "w").close()

    proc = start(folder)
    check(wait_port(port, proc), "server answers")
    check(not os.path.exists(backup), "outdated backup binary removed")

    st, doc = call(port, "POST", "/api/auth/login", {"username": "admin", "password": ADMIN_PW})
    check(st == 200 and doc["status"] == "success", f"login {doc}")
    fds = listening_fds_cloexec(proc.pid, port)
    check(fds and all(fds), f"listening sockets close-on-exec {fds}")

    # A second instance on the same address cannot serve: it ends with 1.
    other = os.path.join(ROOT, "b")
    prepare(other, port)
    second = start(other)
    try:
        out2 = second.communicate(timeout=5)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        second.kill()
        out2 = second.communicate()[0].decode(errors="replace")
    check(second.returncode == 1, f"second instance exits with 1: {second.returncode}")
    check("Error spawning Server thread: " in out2, f"bind error logged: {out2}")

    # Queued just before the interrupt: still written.
    st, doc = call(port, "GET", "/api/auth/password/reset?username=guest", headers=oh.WRITING_GET)
    check(doc["data"]["code"] == 2, f"reset request {doc}")
    t0 = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out = proc.communicate(timeout=10)[0].decode(errors="replace")
    took = time.monotonic() - t0
    check(proc.returncode == 0, f"exit status {proc.returncode}")
    # The exit is its 500 ms pause and nothing else (0.5 s here when idle); 3 s
    # leaves room for a loaded machine, well short of the 10 s after which the
    # server counts as hung.
    check(0.45 <= took < 3.0, f"exit after {took:.3f} s")
    for line in ("Maybe deleting outdated backup binary...", "ctrl-c received...", "Exiting manager thread..."):
        check(line in out, f"log line {line!r} in {out}")
    # One start hook, and the HTTP server serves only after it.
    check(re.findall(r"Deleted \d+ recordables", out) == ["Deleted 0 recordables"], f"one start hook in {out}")
    hook, listening = out.find("Found or created reserved users"), out.find("HTTP server listening on")
    check(0 <= hook < listening, f"start hook before serving in {out}")

    con = sqlite3.connect(os.path.join(folder, "local", "app.db"))
    events = [r[0] for r in con.execute("SELECT event FROM log_event ORDER BY id")]
    con.close()
    check("login" in events and "password update requested" in events, f"audit events {events}")

    # The database file cannot be created: start-up ends before any service.
    broken = os.path.join(ROOT, "c")
    prepare(broken, free_port())
    # (a link into a missing folder: the local folder itself stays usable)
    os.makedirs(os.path.join(broken, "local"))
    os.symlink(os.path.join(broken, "missing", "app.db"), os.path.join(broken, "local", "app.db"))
    env = {k: v for k, v in os.environ.items() if k != "SPDLOG_LEVEL"}
    third = subprocess.Popen([BIN], cwd=broken, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out3, err3 = (x.decode(errors="replace") for x in third.communicate(timeout=10))
    except subprocess.TimeoutExpired:
        third.kill()
        out3, err3 = (x.decode(errors="replace") for x in third.communicate())
    check(third.returncode == 1, f"exit status {third.returncode} when the database cannot be created")
    line = "Error creating database: " + os.path.join(broken, "local", "app.db") + ": Os { code: 17"
    check(line in err3, f"{line!r} in stderr {err3!r}")
    check("listening" not in out3 + err3 and "BgWorker" not in out3 + err3, f"no service started: {out3} {err3}")

    first_start()
    restart_with_update()
    restart_with_stuck_websocket()

    if FAILURES:
        sys.exit(1)


if __name__ == "__main__":
    main()
