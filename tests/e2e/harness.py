"""The server binary in a temporary folder on free ports, and an HTTP client
with a cookie jar: what the tour and the shutdown test share."""
import http.client
import http.cookies
import json
import os
import shutil
import signal
import socket
import subprocess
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
discovery_delay_ms = 1000
rediscovery_duration_ms = 50
transmit_interval_ms = 5
[settings.ws]
live_interval_ms = 100
recordable_interval_ms = 100
[deployment]
rpi = false
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


class Server:
    def __init__(self, binary, folder, pause_on_queue=False, reserved=True):
        """`reserved`: started with RESERVED_ACCOUNT_PASSWORD and INITIAL_REGISTRATION_CODE; without them the
        server generates both, as on a newcomer's first start."""
        self.binary, self.folder, self.reserved = binary, folder, reserved
        self.http, self.ws, self.tcp = free_port(), free_port(), free_port()
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "settings.toml"), "w") as f:
            f.write(SETTINGS.format(root=folder, http=self.http, ws=self.ws, tcp=self.tcp,
                                    pause="true" if pause_on_queue else "false", python=shutil.which("python3")))
        self.proc = None
        self.runs = 0

    def env(self):
        drop = ("SPDLOG_LEVEL", "RESERVED_ACCOUNT_PASSWORD", "INITIAL_REGISTRATION_CODE")
        env = {k: v for k, v in os.environ.items() if k not in drop}
        env.update(SPDLOG_LEVEL="info")
        if self.reserved:
            env.update(RESERVED_ACCOUNT_PASSWORD=ADMIN_PW, INITIAL_REGISTRATION_CODE=REG_CODE)
        return env

    def start(self):
        self.runs += 1
        self.log_path = os.path.join(self.folder, f"server{self.runs}.log")
        self.proc = subprocess.Popen([self.binary], cwd=self.folder, env=self.env(),
                                     stdout=open(self.log_path, "wb"), stderr=subprocess.STDOUT)
        return self.wait_ports()

    def wait_ports(self, seconds=30):
        end = time.time() + seconds
        for port in (self.http, self.ws, self.tcp):
            while not port_open(port):
                if time.time() > end:
                    return False
                time.sleep(0.05)
        return True

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Client:
    """HTTP with a cookie jar."""

    def __init__(self, port):
        self.port = port
        self.jar = http.cookies.SimpleCookie()

    def call(self, method, path, body=None, timeout=10):
        """(HTTP status, parsed JSON body or the raw bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        hdrs = {"Content-Type": "application/json"} if body is not None else {}
        if self.jar:
            hdrs["Cookie"] = "; ".join(f"{k}={m.value}" for k, m in self.jar.items())
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=hdrs)
        resp = conn.getresponse()
        data = resp.read()
        for value in resp.headers.get_all("Set-Cookie") or []:
            self.jar.load(value)
        conn.close()
        try:
            return resp.status, json.loads(data) if data else None
        except ValueError:
            return resp.status, data


def ok(st, doc):
    return st == 200 and isinstance(doc, dict) and doc.get("status") == "success"
