#!/usr/bin/env python3
"""One lab against the server binary, all its services running: users x 254
recording temperature probes of simulation users; in the physical lab a pinch
valve on a serial link (a fake controller on a pseudo-terminal) driven by a PID
controller every 200 ms from a simulated probe; two recipes of the first user
asking "get_device_live" and "update_user_params" in turn; one WebSocket
client in every user's room; one HTTP client polling the recipe status.

Over the measured window it notes the server's CPU, the lag reports in its
log (and the lines the rate-limited log left out of a source that lagged),
the recipe requests and their latencies, the gaps between the valve commands
the link wrote to its port (from the link's debug lines) and where the
controller read them, the pushes' jitter and the HTTP polls. Prints one JSON
line. The lab's folder is in /dev/shm where there is one.

    scale_lab.py BINARY NODE_MODULES USERS SECONDS [--client-cpus LIST] [--deadline S] [--keep] [--perf FILE]

The server runs on the CPUs this process was started on; with --client-cpus
everything else (this process, the controller and the clients) moves to
those. --deadline: how long one request may stay unanswered before it counts
as lost (default 10 s). --perf: a profile of the server over the window
(perf record with DWARF call graphs).
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "python"))
import orv_harness as harness  # noqa: E402

FAKE_CONTROLLER = os.path.join(ROOT, "orv-bg", "tests", "fake_controller.py")
PER_USER = 254
PID_PERIOD_MS = 200
POLL_EVERY_S = 0.25
# The server's bounds on one sign-in's WebSocket sessions and one account's.
SESSIONS_PER_SIGN_IN, SESSIONS_PER_ACCOUNT = 32, 128
# Status frames of the serial link and its discovery: not the PID's.
LINK_COMMANDS = {6, 7, 8}


def add_probes(port, user, count, deadline):
    """Adds `count` recording probes to `user`'s setup; the number acknowledged."""
    r = harness.Recipe(port, user, deadline)
    add = json.dumps([2, ["add_device", {"device_type": "temperature_probe", "size": 1, "kind": 0, "name": None,
                                         "interface": 0}]])
    r.sock.sendall((add * count).encode())
    acks = 0
    while acks < count and r.wait(lambda v: v == ["add_device", "ack"]) is not None:
        acks += 1
    r.close()
    return acks


def device_type(r, device_id):
    v = r.ask("get_device", {"device_id": device_id}, lambda v: isinstance(v, list) and v[:1] == ["get_device"])
    if not v or v[1] == "ack":
        return None
    return json.loads(v[1]).get("device", {}).get("type")


def lab_controller(port, deadline):
    """The lab's probe and its serial valve, and a PID controller from one to the other: the valve's id, or
    None."""
    r = harness.Recipe(port, "L", deadline)
    try:
        if r.ask("add_device", {"device_type": "temperature_probe", "size": 1, "kind": 0, "name": None,
                                "interface": 0}, lambda v: v == ["add_device", "ack"]) is None:
            return None
        ids = {}
        until = time.time() + deadline
        while time.time() < until and "pinch_valve" not in ids:
            ids = {device_type(r, i): i for i in range(1, 5)}
            time.sleep(0.1)
        if "pinch_valve" not in ids or "temperature_probe" not in ids:
            return None
        valve = ids["pinch_valve"]
        made = r.ask("create_pid_controllers", {"controllers": [{
            "name": "scale",
            "input": {"kind": 3, "units": 0, "device_id": ids["temperature_probe"], "index": 0},
            "output": {"kind": 9, "units": 0, "device_id": valve, "index": 0},
            "pid": {"enabled": True, "update_interval_ms": 0, "schedule": [{}]}}]},
            lambda v: isinstance(v, list) and v[:1] == ["create_pid_controllers"])
        return valve if made is not None else None
    finally:
        r.close()


class Poller(threading.Thread):
    """One browser's polling: the recipe status every 250 ms, each after the last was answered."""

    def __init__(self, port, cookie, seconds, deadline):
        super().__init__(daemon=True)
        self.client = harness.Client(port)
        self.client.jar.load(cookie)
        self.client.TIMEOUT = deadline
        self.seconds = seconds
        self.asked = self.answered = 0
        self.max_ms = 0.0

    def run(self):
        end = time.time() + self.seconds
        while time.time() < end:
            self.asked += 1
            t0 = time.perf_counter()
            try:
                st, doc = self.client.call("GET", "/api/app/recipe/status?user_id=1")
                if harness.ok(st, doc):
                    self.answered += 1
                    self.max_ms = max(self.max_ms, (time.perf_counter() - t0) * 1000)
            except OSError:
                pass
            time.sleep(POLL_EVERY_S)


def device_priority():
    """The fake controller stands for a device, whose reading no host scheduler delays: where allowed it runs
    first-in first-out (it only waits on the port), so the times it notes are the server's."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError:
        pass


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def gaps(times):
    return [(b - a) * 1000 for a, b in zip(times, times[1:])]


def read_gaps(path, valve, t0, t1):
    """Gaps in ms between the valve's commands (not the link's own frames) the controller read in [t0, t1]
    (monotonic seconds)."""
    at = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 4:
                continue
            t, device, command = float(parts[0]), int(parts[1]), int(parts[2])
            if device == valve and command not in LINK_COMMANDS and t0 <= t <= t1:
                at.append(t)
    return gaps(at)


def send_gaps(log, valve, t0, t1):
    """Gaps in ms between the valve's commands the link wrote to its port in [t0, t1] (seconds since the epoch),
    from the link's own lines (its debug level): "... sending from external queue: device id N, command: C"."""
    at = []
    pattern = re.compile(r"^\[([\d-]+ [\d:.]+)\] .*sending from external queue: device id (\d+), command: (\d+)")
    for line in log.splitlines():
        m = pattern.match(line)
        if not m or int(m.group(2)) != valve or int(m.group(3)) in LINK_COMMANDS:
            continue
        t = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
        if t0 <= t <= t1:
            at.append(t)
    return gaps(at)


def p99(values):
    if not values:
        return -1
    values = sorted(values)
    return values[min(len(values) - 1, len(values) * 99 // 100)]


class LabServer(harness.Server):
    """The binary on the CPUs given, its serial port a pseudo-terminal."""

    def __init__(self, binary, folder, cpus, pty_path):
        super().__init__(binary, folder, pause_on_queue=False, discovery_delay_ms=200)
        self.cpus, self.pty_path = cpus, pty_path
        path = os.path.join(folder, "settings.toml")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("[settings.app]\n", f"[settings.app]\npid_tick_ms = {PID_PERIOD_MS}\n"))

    def env(self):
        # Warnings and errors, as a server runs in the lab, and the serial link's lines that note its writes.
        return harness.server_env(level="warn,orv_bg::comm::serial::worker=debug", ORV_SERIAL_PORTS=self.pty_path)

    def start(self):
        self.runs += 1
        self.log_path = os.path.join(self.folder, f"server{self.runs}.log")
        cpus = set(self.cpus)
        self.proc = subprocess.Popen([self.binary], cwd=self.folder, env=self.env(),
                                     stdout=open(self.log_path, "wb"), stderr=subprocess.STDOUT,
                                     preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        return self.wait_ports(proc=self.proc)


def run_lab(binary, node_modules, users, seconds, client_cpus=None, deadline=10.0, keep=False, perf=None):
    """The lab's figures as a dict; "error" names what kept it from running."""
    out = {"users": users, "devices": users * PER_USER, "load": list(os.getloadavg())}
    if users > SESSIONS_PER_ACCOUNT:
        out["error"] = f"one account opens at most {SESSIONS_PER_ACCOUNT} rooms"
        return out
    server_cpus = os.sched_getaffinity(0)
    if client_cpus:
        os.sched_setaffinity(0, client_cpus)
    # In memory where the machine has it: the disk of a shared machine stalls writes (the server's log, the
    # controller's notes) for the other programs' sake, not the server's.
    folder = tempfile.mkdtemp(prefix="orv-scale-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    master, slave = os.openpty()
    tty.setraw(master)
    controller_log = os.path.join(folder, "controller.log")
    controller = subprocess.Popen([sys.executable, FAKE_CONTROLLER, str(master), controller_log, "PV", "4711", "1000"],
                                  pass_fds=(master,), preexec_fn=device_priority)
    srv = LabServer(os.path.abspath(binary), os.path.join(folder, "lab"), server_cpus, os.ttyname(slave))
    ws = None
    try:
        if not srv.start():
            out["error"] = "server did not start: " + srv.log()[-2000:]
            return out
        # The administrator's sign-ins: one per SESSIONS_PER_SIGN_IN rooms.
        cookies = []
        for _ in range((users + SESSIONS_PER_SIGN_IN - 1) // SESSIONS_PER_SIGN_IN):
            admin = harness.Client(srv.http)
            st, doc = admin.login("admin", harness.ADMIN_PW)
            if not harness.ok(st, doc):
                out["error"] = f"admin login {st} {doc}"
                return out
            cookies.append(admin.cookie())
        admin_id = str(doc["data"]["user_id"])

        t = time.time()
        added = [0] * users
        def fill(i):
            added[i] = add_probes(srv.tcp, i + 1, PER_USER, deadline)
        workers = [threading.Thread(target=fill, args=(i,)) for i in range(users)]
        for k in range(0, users, 8):
            batch = workers[k:k + 8]
            for w in batch:
                w.start()
            for w in batch:
                w.join()
        out["setup_s"] = round(time.time() - t, 1)
        if sum(added) != users * PER_USER:
            out["error"] = f"devices added {sum(added)} of {users * PER_USER}"
            return out
        valve = lab_controller(srv.tcp, max(deadline, 10))
        if valve is None:
            out["error"] = "the lab's valve and PID controller did not come up: " + srv.log()[-2000:]
            return out

        env = dict(os.environ, NODE_PATH=node_modules)
        window_ms = int(seconds * 1000)
        # The administrator joins every user's room as itself.
        rooms = [[cookies[(u - 1) // SESSIONS_PER_SIGN_IN], str(u), admin_id] for u in range(1, users + 1)]
        ws = subprocess.Popen(["node", os.path.join(HERE, "ws_rooms_clients.js"), f"ws://127.0.0.1:{srv.ws}/ws/",
                               str(window_ms), json.dumps(rooms)], stdout=subprocess.PIPE, env=env, text=True)
        ready = ws.stdout.readline() == "ready\n"
        # Every probe has recorded, and the stored series have been moved, before the window opens.
        time.sleep(2.5)
        log_from = len(srv.log())
        cpu0, ws_cpu0, t0, wall0 = cpu_seconds(srv.proc.pid), cpu_seconds(ws.pid), time.monotonic(), time.time()
        recipe = [sys.executable, os.path.join(HERE, "scale_recipe_client.py"), str(srv.tcp), "1", str(seconds)]
        askers = [subprocess.Popen(recipe + [name, str(PER_USER), str(deadline)], stdout=subprocess.PIPE, text=True)
                  for name in ("scale_a", "scale_b")]
        poller = Poller(srv.http, cookies[0], seconds, deadline)
        poller.start()
        profile = None
        if perf:
            profile = subprocess.Popen(["perf", "record", "-F", "199", "--call-graph", "dwarf,16384", "-p", str(srv.proc.pid), "-o", perf,
                                        "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        answers = [a.communicate()[0] for a in askers]
        poller.join()
        # The WebSocket clients' own CPU: near 100% they, not the server, set the pushes' jitter.
        ws_cpu = cpu_seconds(ws.pid) - ws_cpu0
        pushes = ws.communicate()[0]
        t1, wall1 = time.monotonic(), time.time()
        cpu = cpu_seconds(srv.proc.pid) - cpu0
        if profile:
            profile.wait()
        out["cpu_pct"] = round(100 * cpu / (t1 - t0), 1)
        out["ws_client_cpu_pct"] = round(100 * ws_cpu / (t1 - t0), 1)

        lags, left_out = harness.lag_lines(srv.log()[log_from:])
        lags += left_out
        out["lags"] = len(lags)
        out["first_lag"] = lags[0] if lags else ""
        asked = answered = late = 0
        max_ms = 0.0
        parsed = ready
        for text in answers:
            try:
                r = json.loads(text)
            except ValueError:
                parsed = False
                continue
            asked, answered, late = asked + r["asked"], answered + r["answered"], late + r["late"]
            max_ms = max(max_ms, r["max_ms"])
        out.update(recipe_asked=asked, recipe_answered=answered, recipe_late=late, recipe_max_ms=round(max_ms, 1))
        try:
            w = json.loads(pushes.strip().splitlines()[-1])
            out["ws_joined"] = w["joined"]
            out["ws_p99_jitter_ms"] = round(p99([abs(g - 100) for g in w["gaps"]]), 1)
        except (ValueError, IndexError, KeyError):
            parsed = False
        out.update(http_asked=poller.asked, http_answered=poller.answered, http_max_ms=round(poller.max_ms, 1))
        # The PID's period where the server writes its commands to the port, and where the device read them
        # (which adds the host's scheduling of the controller).
        sent = send_gaps(srv.log(), valve, wall0, wall1)
        out["pid_outputs"] = len(sent) + 1 if sent else 0
        out["pid_p99_gap_dev_ms"] = round(p99([abs(g - PID_PERIOD_MS) for g in sent]), 1)
        out["pid_max_gap_ms"] = round(max(sent, default=0), 1)
        read = read_gaps(controller_log, valve, t0, t1)
        out["device_p99_gap_dev_ms"] = round(p99([abs(g - PID_PERIOD_MS) for g in read]), 1)
        out["clients_ok"] = parsed
        out["load"] += list(os.getloadavg())
        if not srv.alive():
            out["error"] = "server died: " + srv.log()[-2000:]
        return out
    finally:
        if ws and ws.poll() is None:
            ws.kill()
        srv.stop()
        controller.kill()
        controller.wait()
        os.close(master)
        os.close(slave)
        if keep or "error" in out:
            out["folder"] = folder
        else:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("node_modules")
    p.add_argument("users", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("--client-cpus")
    p.add_argument("--deadline", type=float, default=10.0)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--perf", help="a profile of the server over the window (perf record -g) into this file")
    a = p.parse_args()
    cpus = None
    if a.client_cpus:
        cpus = set()
        for part in a.client_cpus.split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
    print(json.dumps(run_lab(a.binary, a.node_modules, a.users, a.seconds, cpus, a.deadline, a.keep,
                                   a.perf and os.path.abspath(a.perf))), flush=True)


if __name__ == "__main__":
    main()
