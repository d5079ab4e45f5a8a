#!/usr/bin/env python3
"""Runs the server binary in a temporary folder and checks, from its VmRSS and
VmHWM in /proc, that large or stalled requests stay within their bounds.

Usage: memory_client.py BINARY FOLDER
"""
import http.client
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support", "python"))
import orv_harness as oh  # noqa: E402
from orv_harness import ADMIN_PW, free_port, wait_port  # noqa: E402

BIN, ROOT = sys.argv[1], sys.argv[2]
FAILURES = []
MIB = 1 << 20


def check(cond, what):
    print(("ok  " if cond else "FAIL") + " " + what, file=sys.stderr)
    if not cond:
        FAILURES.append(what)


def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def settle(pid, seconds=1.0):
    time.sleep(seconds)
    return status_kib(pid, "VmRSS")


def login(port, name="admin", password=ADMIN_PW):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/api/auth/login", body=json.dumps({"username": name, "password": password}),
                 headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie", "").split(";")[0]
    conn.close()
    return cookie


def multipart(name, content_type, payload, boundary="orvboundary"):
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            f"Content-Type: {content_type}\r\n\r\n").encode()
    return head + payload + f"\r\n--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def post(port, path, body, content_type, cookie):
    # Tables and setups of several MiB are parsed inside the request.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("POST", path, body=body, headers={"Content-Type": content_type, "Cookie": cookie})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def served_quickly(port, cookie, path="/api/system"):
    """A well-behaved client's request is answered within 5 s."""
    t0 = time.time()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", path, headers={"Cookie": cookie})
        ok = conn.getresponse().status == 200
        conn.close()
    except OSError:
        ok = False
    return ok and time.time() - t0 < 5


def push_bodies(port, requests, size, seconds, probe):
    """Sends each request's headers, then up to `size` bytes of its body on every connection at once, for
    `seconds`, never all of it; `probe()` runs once a second. Returns the sockets (still open) and the
    status lines of the replies that came."""
    chunk = b"x" * (1 << 20)
    socks = []
    for head in requests:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        s.setblocking(False)
        socks.append([s, 0, b""])
    end = time.time() + seconds
    next_probe = time.time() + 1
    while time.time() < end:
        moved = False
        for entry in socks:
            s, sent, got = entry
            try:
                data = s.recv(4096)
                entry[2] = got + data if data else got
                if not data:
                    entry[1] = size
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                entry[1] = size
            if entry[1] >= size:
                continue
            try:
                n = s.send(chunk[: min(len(chunk), size - entry[1])])
                entry[1] += n
                moved = moved or n > 0
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                entry[1] = size  # refused and closed
        if time.time() >= next_probe:
            probe()
            next_probe = time.time() + 1
        if not moved:
            time.sleep(0.02)
    return socks, [got.split(b"\r\n", 1)[0] for _, _, got in socks]


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def closed_by_server(pid, level, seconds=30):
    """Waits until the server has taken in the clients' closes: its open files back near `level`."""
    end = time.time() + seconds
    while open_files(pid) > level + 8 and time.time() < end:
        time.sleep(0.1)


def spill_files(folders):
    return [f for d in folders for f in os.listdir(d) if f.startswith(("orv-body-", "orv-upload-"))]


def bodies_before_rights(port, pid, folders, admin_cookie):
    """A guest's 40 MB library uploads and 7.3 MB JSON bodies are refused before their bodies: nothing
    spilled, memory back. The administrator's 120 held 7.3 MB bodies stay within the total for bodies in
    memory, and resident size comes back within 64 MiB once they close. A second client is served
    within 5 s all along."""
    guest = login(port, "guest")
    check(guest.startswith("sessionid="), f"guest signed in: {guest}")
    probe = lambda: check(served_quickly(port, admin_cookie), "a second client is served within 5 s")
    upload = (f"POST /api/system/libraries/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {guest}\r\n"
              f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 40000000\r\n\r\n").encode()
    delete = (f"POST /api/system/libraries/delete HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {guest}\r\n"
              f"Content-Type: application/json\r\nContent-Length: 7300000\r\n\r\n").encode()
    save = (f"POST /api/users/1/setups/save HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {admin_cookie}\r\n"
            f"Content-Type: application/json\r\nContent-Length: 7300000\r\n\r\n").encode()
    for what, requests, size in [("guest uploads of 40 MB", [upload] * 10, 40_000_000),
                                 ("guest JSON bodies of 7.3 MB", [delete] * 120, 7_200_000),
                                 ("administrator JSON bodies of 7.3 MB", [save] * 120, 7_200_000)]:
        files = open_files(pid)
        before = settle(pid)
        reset_peak(pid)
        socks, replies = push_bodies(port, requests, size, 12, probe)
        peak = status_kib(pid, "VmHWM")
        refused = sum(1 for r in replies if r.startswith(b"HTTP/1.1 200"))
        too_large = sum(1 for r in replies if r.startswith(b"HTTP/1.1 413"))
        if what.startswith("guest"):
            check(refused == len(requests), f"{what}: {refused} of {len(requests)} refused before their bodies")
            check(peak - before <= 64 * MIB, f"{what}: peak rose {(peak - before) / MIB:.1f} MiB")
        else:
            # How many pass the total depends on how fast the server takes them in.
            print(f"     {what}: {too_large} answered 413 past the total", file=sys.stderr)
            # The 256 MiB the bodies may hold together, and 16 MiB for the 120
            # connections' read buffers (64 KiB each) and the rest of their state.
            check(peak - before <= (256 + 16) * MIB, f"{what}: peak rose {(peak - before) / MIB:.1f} MiB")
        check(not spill_files(folders), f"{what}: nothing spilled {spill_files(folders)}")
        for s, _, _ in socks:
            s.close()
        closed_by_server(pid, files)
        after = settle(pid, 1.5)
        check(after - before <= 64 * MIB, f"{what}: resident size {(after - before) / MIB:.1f} MiB above "
                                          f"its level before once they closed")


def stalled_bodies(port, pid, tmp):
    """60 connections send 7.9 MB of a declared 8,000,001-byte body and stall."""
    before = settle(pid)
    chunk = b"x" * (1 << 16)
    socks = []
    for i in range(60):
        s = socket.create_connection(("127.0.0.1", port))
        path = "/api/auth/login" if i % 2 == 0 else "/api/system/libraries/upload"
        ct = "application/json" if i % 2 == 0 else "multipart/form-data; boundary=b"
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {ct}\r\n"
                  f"Content-Length: 8000001\r\n\r\n".encode())
        s.setblocking(False)
        socks.append([s, 0])
    # Push what each connection takes, for a while, without ever finishing.
    end = time.time() + 6
    while time.time() < end:
        moved = False
        for entry in socks:
            s, sent = entry
            if sent >= 7_900_000:
                continue
            try:
                n = s.send(chunk[: min(len(chunk), 7_900_000 - sent)])
                entry[1] += n
                moved = moved or n > 0
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                entry[1] = 7_900_000  # refused and closed
        if not moved:
            time.sleep(0.02)
    after = status_kib(pid, "VmRSS")
    peak = status_kib(pid, "VmHWM")
    spilled = spill_files([tmp, os.path.join(os.path.dirname(tmp), "srv", "temp")])
    check(after - before <= 64 * MIB, f"60 stalled bodies: resident size rose {(after - before) / MIB:.1f} MiB")
    check(peak - before <= 64 * MIB, f"60 stalled bodies: peak rose {(peak - before) / MIB:.1f} MiB")
    check(not spilled, f"no body file written: {spilled}")
    for s, _ in socks:
        s.close()


class RecipeSocket:
    """A recipe's connection: registers as the user, then asks and reads replies."""

    def __init__(self, port, user):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = ""
        self.s.sendall(json.dumps([0, user]).encode())
        self.reply("registered_user")

    def reply(self, name):
        dec = json.JSONDecoder()
        while True:
            text = self.buf.lstrip()
            try:
                v, end = dec.raw_decode(text)
                self.buf = text[end:]
                if isinstance(v, list) and v and v[0] == name:
                    return v
                continue
            except ValueError:
                pass
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise SystemExit("recipe socket closed")
            self.buf += chunk.decode()

    def request(self, name, payload):
        self.s.sendall(json.dumps([2, [name, payload]]).encode())
        return self.reply(name)


def csv_upload(port, tcp, pid, cookie):
    """A CSV upload of S bytes that answers a pending input raises resident
    size by at most 4 S + 16 MiB while it is parsed and after, when the
    table stays in the recipe slot: short fields and longer ones. A table of
    more than 1,000,000 fields is refused."""
    recipe = RecipeSocket(tcp, "1")
    ask = {"input": {"message": "table?", "start_time": 0, "pause_recipe": False, "input_type": "csv",
                     "options": [], "rows": [], "dtype": "str"}}
    row = "12.345678,sample name,2026-12-15T19:20:11Z,-0.5,\"quoted, text\",42\n"
    tables = {
        "short fields": "a,b,c,d,e,f,g,h,i,j\n" + "ab,c,de,f,gh,i,jk,l,mn,o\n" * 99_999,
        "longer fields": "a,b,c,d,e,f\n" + row * (7_800_000 // len(row)),
    }
    for what, text in tables.items():
        recipe.request("set_recipe_input", ask)
        size = len(text)
        bound = 4 * size + 16 * MIB
        body, ct = multipart("input.csv", "text/csv", text.encode())
        before = settle(pid)
        reset_peak(pid)
        st, data = post(port, "/api/app/recipe/input/1", body, ct, cookie)
        check(st == 200, f"CSV upload answered {st} {data[:200]!r}")
        peak = status_kib(pid, "VmHWM")
        del body
        after = settle(pid)
        check(peak - before <= bound, f"CSV of {size / MIB:.1f} MiB, {what}: peak rose {(peak - before) / MIB:.1f} MiB "
                                      f"(at most {bound / MIB:.1f})")
        check(after - before <= bound, f"CSV of {size / MIB:.1f} MiB, {what}: resident size rose "
                                       f"{(after - before) / MIB:.1f} MiB and stays (at most {bound / MIB:.1f})")
        got = recipe.request("get_recipe_input_value", None)
        value = json.loads(got[1])["value"]
        lines = text.splitlines()
        check(isinstance(value, list) and len(value) == len(lines) and value[0] == lines[0].split(",")
              and value[1][0] == lines[1].split(",")[0], f"the recipe reads the table back: {str(value)[:200]}")
        del value, got

    fields = "1," * 1_000_000 + "1\n"
    body, ct = multipart("many.csv", "text/csv", fields.encode())
    st, data = post(port, "/api/app/recipe/input/1", body, ct, cookie)
    check(st == 500 and b"more than 1000000 fields" in data, f"too many fields refused: {st} {data[:200]!r}")
    recipe.s.close()


def setup_upload(port, pid, cookie):
    """A setup file of S bytes of short values raises the peak resident size
    by at most 4 S + 16 MiB while it is read and stored."""
    devices = {str(d): {"device": {"base": {"type": "PP12", "name": f"p{d}"},
                                   "live": [{"v": i % 7, "s": "ab"} for i in range(200)]}} for d in range(1, 201)}
    containers = {str(c): {"container": {"type": "C", "name": f"c{c}", "x": c % 9, "y": 1}} for c in range(6000)}
    sandbox = {"nodes": {f"n{i}": {"x": i % 97, "y": 3, "t": "k"} for i in range(24000)}}
    doc = {"id": 0, "name": "big", "setup": {"devices": devices, "containers": containers, "connections": {}},
           "sandbox_data": sandbox, "description": "short values", "public": False}
    text = json.dumps(doc, separators=(",", ":"))
    del devices, containers, sandbox, doc
    size = len(text)
    bound = 4 * size + 16 * MIB
    body, ct = multipart("big.setup", "application/octet-stream", text.encode())
    before = settle(pid)
    reset_peak(pid)
    st, data = post(port, "/api/users/1/setups/upload", body, ct, cookie)
    check(st == 200 and b"successfully uploaded setup 'big'" in data, f"setup upload answered {st} {data[:200]!r}")
    peak = status_kib(pid, "VmHWM")
    check(peak - before <= bound, f"setup of {size / MIB:.1f} MiB, short values: peak rose {(peak - before) / MIB:.1f} MiB "
                                  f"(at most {bound / MIB:.1f})")


def csv_export(port, pid, cookie, db):
    """The audit CSV export of 400,000 events (about 60 MB) is sent as a chunked
    reply, a page at a time: resident size rises by less than 32 MiB while it
    is sent."""
    events = 400_000
    con = sqlite3.connect(db, timeout=30)
    con.execute("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                "INSERT INTO log_event (kind, event, detail, timestamp, user_id) "
                "SELECT 0, 'login', printf('detail %08d, ', i) || hex(randomblob(40)), "
                "'2026-01-02T03:04:05.250+00:00', 1 FROM k", (events,))
    con.commit()
    total = con.execute("SELECT count(*) FROM log_event").fetchone()[0]
    con.close()
    before = settle(pid)
    reset_peak(pid)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", "/api/users/L/logs/download", headers={"Cookie": cookie})
    r = conn.getresponse()
    size, lines, rise = 0, 0, 0
    while True:
        piece = r.read(1 << 20)
        if not piece:
            break
        size += len(piece)
        lines += piece.count(b"\n")
        rise = max(rise, status_kib(pid, "VmRSS") - before)
    conn.close()
    peak = status_kib(pid, "VmHWM") - before
    check(r.status == 200 and r.getheader("Transfer-Encoding") == "chunked",
          f"export answered {r.status}, {r.getheader('Transfer-Encoding')}")
    check(lines == total + 1, f"export of {size / MIB:.1f} MiB holds every event: {lines} lines for {total} events")
    check(rise < 32 * MIB and peak < 32 * MIB,
          f"export of {size / MIB:.1f} MiB: resident size rose {rise / MIB:.1f} MiB, peak {peak / MIB:.1f} MiB")


def unread_replies(port, pid, cookie):
    """128 connections each ask for a reply of 7 MB (a stored setup) and read nothing: the replies built
    stay within the reply budget, the others wait for room. The peak stays under the budgets of bodies
    and replies (256 MiB each) above the level before; other requests are served all along."""
    st, data = post(port, "/api/users/1/setups/save",
                    json.dumps({"force": False, "name": "unread", "description": "x" * 7_000_000, "current": True,
                                "mode": "sim"}).encode(), "application/json", cookie)
    check(st == 200, f"7 MB setup saved: {st} {data[:200]!r}")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/api/users/1/setups?sort_key=name", headers={"Cookie": cookie})
    rows = json.loads(conn.getresponse().read())["data"]["setups"]
    conn.close()
    setup = next(r["id"] for r in rows if r["name"] == "unread")
    files = open_files(pid)
    before = settle(pid)
    reset_peak(pid)
    request = f"GET /api/users/1/setups/{setup} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n\r\n".encode()
    socks = []
    for _ in range(128):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        socks.append(s)
    end = time.time() + 10
    while time.time() < end:
        # A request that needs neither a pool thread nor room for a large reply.
        check(served_quickly(port, cookie, "/api/users"), "128 unread replies: a second client is served within 5 s")
        time.sleep(1)
    peak = status_kib(pid, "VmHWM")
    check(peak - before <= (256 + 256) * MIB,
          f"128 unread replies of 7 MB: peak rose {(peak - before) / MIB:.1f} MiB (at most {256 + 256})")
    for s in socks:
        s.close()
    closed_by_server(pid, files)


def main():
    port = free_port()
    folder = os.path.join(ROOT, "srv")
    tmp = os.path.join(ROOT, "tmp")
    os.makedirs(folder)
    os.makedirs(tmp)
    tcp = free_port()
    oh.write_settings(folder, port, free_port(), tcp)
    proc = subprocess.Popen([BIN], cwd=folder, env=oh.server_env(level=None, TMPDIR=tmp), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port, proc):
            check(False, "server answers")
            sys.exit(1)
        cookie = login(port)
        check(cookie.startswith("sessionid="), f"signed in: {cookie}")
        stalled_bodies(port, proc.pid, tmp)
        bodies_before_rights(port, proc.pid, [tmp, os.path.join(folder, "temp")], cookie)
        csv_upload(port, tcp, proc.pid, cookie)
        setup_upload(port, proc.pid, cookie)
        csv_export(port, proc.pid, cookie, os.path.join(folder, "local", "app.db"))
        unread_replies(port, proc.pid, cookie)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
    if FAILURES:
        sys.exit(1)


if __name__ == "__main__":
    main()
