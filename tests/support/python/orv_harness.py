"""What the Python test clients share: the settings file, free loopback ports,
the server binary in a folder of its own, an HTTP client with a cookie jar,
waits, failure checks and the processes a test looks for in /proc.

Each client puts this folder on sys.path, computed from its own file's place,
so it imports the same way under ctest, a test binary or a shell.
"""
import errno
import http.client
import http.cookies
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ADMIN_PW = "Adm1n!e2e-pw"
REG_CODE = "e2e-reg-code"

SETTINGS = """root = "{root}"
[servers.http]
ip = "127.0.0.1"
port = {http}
[servers.ws]
ip = "127.0.0.1"
port = {ws}
[servers.tcp]
ip = "127.0.0.1"
port = {tcp}
[settings.app]
[settings.can]
interface = "can0"
[settings.db]
recordable_limit = 1000000
[settings.devices]
default_record = true
round_trip_attempts = 5
round_trip = false
timeout_ms = 2000
[settings.recipe]
force_kill_on_queue = true
pause_on_queue = {pause}
python_path = "{python}"
[settings.serial.common]
baud_rate = 115200
discovery_delay_ms = {discovery}
rediscovery_duration_ms = 50
transmit_interval_ms = 5
[settings.ws]
live_interval_ms = 100
recordable_interval_ms = 100
[deployment]
rpi = false
"""

FAILURES = []

# What a program sends on the GET routes that change state (the mock setup, the password-reset request, the
# aged summary of the system log): no page of another origin can send it unasked.
WRITING_GET = {"X-Requested-With": "orv-test"}


def check(cond, what):
    """Records a failure (and prints it) unless `cond` holds; returns `cond`."""
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr, flush=True)
    return cond


def write_settings(folder, http, ws, tcp, root=None, pause_on_queue=True, python="", discovery_delay_ms=1000):
    """settings.toml in `folder` (created) for the three ports; the application root is `root` or the folder."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.toml"), "w") as f:
        f.write(SETTINGS.format(root=root or folder, http=http, ws=ws, tcp=tcp,
                                pause="true" if pause_on_queue else "false", python=python,
                                discovery=discovery_delay_ms))


def server_env(reserved=True, level="info", **extra):
    """The environment of a server under test: the caller's, with the log level given and, when `reserved`,
    the reserved account's password and the registration code; without it the server generates both."""
    drop = ("SPDLOG_LEVEL", "RESERVED_ACCOUNT_PASSWORD", "INITIAL_REGISTRATION_CODE")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    if level:
        env["SPDLOG_LEVEL"] = level
    if reserved:
        env.update(RESERVED_ACCOUNT_PASSWORD=ADMIN_PW, INITIAL_REGISTRATION_CODE=REG_CODE)
    env.update(extra)
    return env


def _draw_range():
    """The 12,000 ports below the kernel's ephemeral range, or None where
    that range starts too low to leave room below it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    first = max(1024, low - 12000)
    return (first, low) if low - first >= 1000 else None


_DRAW = _draw_range()
_GIVEN = set()


def free_port():
    """A loopback port free now that this process has not handed out before,
    so the ports of one settings file never coincide. It is drawn below the
    kernel's ephemeral range, where the port-0 listeners and outgoing
    connections of tests running beside this one never land."""
    for _ in range(1000):
        port = random.randrange(*_DRAW) if _DRAW else 0
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            port = s.getsockname()[1]
        except OSError:
            continue
        finally:
            s.close()
        if port not in _GIVEN:
            _GIVEN.add(port)
            return port
    raise RuntimeError("no free loopback port")


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def wait_port(port, proc=None, seconds=30):
    """True once `port` accepts; false after `seconds` or once `proc` has exited."""
    end = time.time() + seconds
    while time.time() < end and (proc is None or proc.poll() is None):
        if port_open(port):
            return True
        time.sleep(0.05)
    return False


def eventually(fn, seconds=8.0, every=0.05):
    """The first true value of `fn()` within `seconds`, or its last value."""
    end = time.time() + seconds
    value = fn()
    while not value and time.time() < end:
        time.sleep(every)
        value = fn()
    return value


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def gone(pid):
    fields = _stat_fields(pid)
    return fields is None or fields[0] in ("Z", "X")


def group_members(group):
    """Pids of the live (not zombie) processes of the process group `group`."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        fields = _stat_fields(name)
        if fields and int(fields[2]) == group and fields[0] not in ("Z", "X"):
            out.append(int(name))
    return out


SKIP = 77  # the exit status of a client that cannot run its scenario here


def mount_tmpfs(path, size):
    """A tmpfs of `size` (say "4m") mounted at `path` (made); the error text when
    it cannot be mounted (the test needs root with the right to mount), else None."""
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", path],
                       capture_output=True, text=True)
    return None if r.returncode == 0 else (r.stderr.strip() or f"mount exited with {r.returncode}")


def mount_read_only(path):
    """`path` (a folder or a file) bound read-only onto itself; the error text when that fails, else None."""
    r = subprocess.run(["mount", "--bind", path, path], capture_output=True, text=True)
    if r.returncode != 0:
        return r.stderr.strip() or f"mount exited with {r.returncode}"
    r = subprocess.run(["mount", "-o", "remount,ro,bind", path], capture_output=True, text=True)
    if r.returncode != 0:
        unmount(path)
        return r.stderr.strip() or f"remount exited with {r.returncode}"
    return None


def unmount(path):
    subprocess.run(["umount", path], capture_output=True)


def skip(why):
    """Ends the client as skipped, saying why."""
    print("SKIP:", why, flush=True)
    sys.exit(SKIP)


def fill(folder):
    """Fills the file system of `folder` with the file "filler" until no byte more fits; returns its path."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for size in (1 << 20, 4096, 1):
            block = b"\xa5" * size
            while True:
                try:
                    if os.write(fd, block) < size:
                        break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    finally:
        os.close(fd)
    return path


def hold_lock(db, seconds):
    """Another process holding the database's exclusive lock for `seconds`."""
    code = ("import sqlite3, sys, time\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "print('held', flush=True)\n"
            "time.sleep(float(sys.argv[2]))\n"
            "c.execute('ROLLBACK')\n")
    holder = subprocess.Popen([sys.executable, "-c", code, db, str(seconds)], stdout=subprocess.PIPE)
    check(holder.stdout.readline().strip() == b"held", "the lock is held")
    return holder


def caught(pid, sig):
    """True once process `pid` has a handler for `sig` (its SigCgt mask in /proc)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
    except OSError:
        pass
    return False


class Server:
    """The binary in its own folder on free ports, its output in a log file per run."""

    def __init__(self, binary, folder, pause_on_queue=False, reserved=True, discovery_delay_ms=1000):
        """`reserved`: started with the reserved account's password and the registration code."""
        self.binary, self.folder, self.reserved = binary, folder, reserved
        self.http, self.ws, self.tcp = free_port(), free_port(), free_port()
        write_settings(folder, self.http, self.ws, self.tcp, pause_on_queue=pause_on_queue,
                       python=shutil.which("python3"), discovery_delay_ms=discovery_delay_ms)
        self.db = os.path.join(folder, "local", "app.db")
        self.proc = None
        self.runs = 0

    def env(self):
        return server_env(self.reserved)

    def start(self):
        self.runs += 1
        self.log_path = os.path.join(self.folder, f"server{self.runs}.log")
        self.proc = subprocess.Popen([self.binary], cwd=self.folder, env=self.env(),
                                     stdout=open(self.log_path, "wb"), stderr=subprocess.STDOUT)
        return self.wait_ports(proc=self.proc)

    def wait_ports(self, seconds=30, proc=None):
        """True once the three ports accept; false after `seconds` or once `proc` has exited (a relaunched
        server is waited for without it)."""
        end = time.time() + seconds
        return all(wait_port(port, proc, max(0.0, end - time.time())) for port in (self.http, self.ws, self.tcp))

    def ports_closed(self, seconds=10):
        return eventually(lambda: not any(port_open(p) for p in (self.http, self.ws, self.tcp)), seconds)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if not self.alive():
            return
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


def lag_lines(log):
    """The lag reports in a server's log, and the lines the rate-limited log left out from a source that
    reported a lag: (lags, left-out lines)."""
    lines = log.splitlines()
    lags = [ln for ln in lines if "Lagged" in ln]
    left = [(ln, m.group(1)) for ln in lines for m in [re.search(r"similar lines from (.*) left out", ln)] if m]
    sources = {src for _, src in left if any(src in ln for ln in lags)}
    return lags, [ln for ln, src in left if src in sources]


class Recipe:
    """A recipe connection on the TCP socket, registered as `user`; the values the server writes are read as they
    come. `timeout` bounds every wait that names no deadline of its own."""

    def __init__(self, port, user, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.buf = ""
        self.decoder = json.JSONDecoder()
        self.sock.sendall(json.dumps([0, str(user)]).encode())
        first = self.next(time.time() + timeout)
        if not (isinstance(first, list) and first[:1] == ["registered_user"]):
            raise RuntimeError(f"recipe of user {user} not registered: {first}")

    def next(self, deadline=None):
        """The next JSON value the server writes, or None at the deadline (or once the server closes)."""
        while True:
            self.buf = self.buf.lstrip()
            if self.buf:
                try:
                    value, end = self.decoder.raw_decode(self.buf)
                    self.buf = self.buf[end:]
                    return value
                except ValueError:
                    pass
            left = self.timeout if deadline is None else deadline - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk.decode()

    def wait(self, want, deadline=None):
        """The first value for which `want` holds, or None at the deadline (`timeout` from now without one)."""
        deadline = time.time() + self.timeout if deadline is None else deadline
        while True:
            value = self.next(deadline)
            if value is None or want(value):
                return value

    def send(self, name, payload):
        self.sock.sendall(json.dumps([2, [name, payload]]).encode())

    def ask(self, name, payload, want):
        self.send(name, payload)
        return self.wait(want)

    def close(self):
        self.sock.close()


class Client:
    """HTTP with a cookie jar; a cookie the server removes leaves the jar."""

    # A server that does not answer fails the test (TimeoutError) instead of hanging.
    TIMEOUT = 10

    def __init__(self, port):
        self.port = port
        self.jar = http.cookies.SimpleCookie()

    def cookie(self):
        return "; ".join(f"{k}={m.value}" for k, m in self.jar.items())

    def raw(self, method, path, body=None, headers=None, cookies=True, timeout=None):
        """(response, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout or self.TIMEOUT)
        hdrs = dict(headers or {})
        if cookies and self.jar:
            hdrs["Cookie"] = self.cookie()
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        for value in resp.headers.get_all("Set-Cookie") or []:
            self.jar.load(value)
            for k, m in list(self.jar.items()):
                if m["max-age"] == "0" or m.value == "":
                    del self.jar[k]
        conn.close()
        return resp, data

    def call(self, method, path, body=None, timeout=None, headers=None):
        """(HTTP status, parsed JSON body or the raw bytes); `body` is sent as JSON."""
        payload = None if body is None else json.dumps(body).encode()
        hdrs = {"Content-Type": "application/json"} if body is not None else {}
        hdrs.update(headers or {})
        resp, data = self.raw(method, path, payload, hdrs, timeout=timeout)
        try:
            doc = json.loads(data) if data else None
        except ValueError:
            doc = data
        return resp.status, doc

    def login(self, name, pw):
        return self.call("POST", "/api/auth/login", {"username": name, "password": pw})


def code_of(doc):
    """The error code of a reply, 0 for a success, None for anything else."""
    if isinstance(doc, dict) and isinstance(doc.get("error"), dict):
        return doc["error"]["code"]
    return 0 if isinstance(doc, dict) and doc.get("status") == "success" else None


def ok(st, doc):
    return st == 200 and code_of(doc) == 0


def admin_with_recipes(server, failures, what):
    """The administrator signed in, allowed to change recipes: (client, user id), or None with a failure noted."""
    admin = Client(server.http)
    st, doc = admin.login("admin", ADMIN_PW)
    if not ok(st, doc):
        failures.append(f"{what}: admin login {st} {doc}")
        return None
    admin_id = int(doc["data"]["user_id"])
    admin.call("POST", f"/api/users/{admin_id}/permissions", {"permissions": {"can_modify_recipes": True}})
    return admin, admin_id


def repeat_runs(binary, prefix, runs, one):
    """`one(server, i, failures)` for i in range(runs) on one server in a temporary folder, each run after the
    last one's ports are free, until one returns false; exits with the failures."""
    failures = []
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        server = Server(binary, os.path.join(work, "app"))
        try:
            for i in range(runs):
                if not one(server, i, failures):
                    # Later runs would only meet this server on their ports.
                    break
                server.ports_closed()
        finally:
            server.stop()
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    sys.exit(1 if failures else 0)
