#!/usr/bin/env python3
"""A second stop signal while queue requests are in flight. Each round starts
the server with a recipe running, sends 50 forced queue requests at once on
separate connections, and once some are answered sends SIGTERM twice 50 ms
apart. The server must exit with status 1, no recipe process of the round may
be alive 2 s later, and the audit events of every queue it acknowledged must
be stored.

Usage: second_signal.py BINARY [ROUNDS]
"""
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
REQUESTS = 50


def alive_with(marker):
    """Live processes whose command line holds `marker`."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if marker.encode() not in f.read():
                    continue
            with open(f"/proc/{name}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    continue
        except OSError:
            continue
        out.append(int(name))
    return out


def counts(folder):
    """Stored queued and started events."""
    db = sqlite3.connect(f"file:{os.path.join(folder, 'local', 'app.db')}?mode=ro", uri=True, timeout=10)
    try:
        q = db.execute("SELECT COUNT(*) FROM log_event WHERE detail LIKE 'queued recipe %'").fetchone()[0]
        s = db.execute("SELECT COUNT(*) FROM log_event WHERE detail LIKE 'started recipe from queued state %'"
                       ).fetchone()[0]
        return q, s
    finally:
        db.close()


eventually = harness.eventually


def one_round(server, n, failures):
    if not server.start():
        failures.append(f"round {n}: server did not start: {server.log()[-2000:]}")
        return False
    signed_in = harness.admin_with_recipes(server, failures, f"round {n}")
    if not signed_in:
        return False
    admin, admin_id = signed_in
    marker = f"second-signal-{os.getpid()}-{n}"
    body = {"force": True, "code": f"import time\ntime.sleep(600)\n# {marker}\n"}
    before = counts(server.folder)
    st, doc = admin.call("POST", f"/api/app/recipe/queue/{admin_id}", body)
    if not harness.ok(st, doc) or not eventually(lambda: alive_with(marker), 10):
        failures.append(f"round {n}: the first recipe did not start: {st} {doc}")
        return False
    # The first queue's events are stored before the measure starts.
    if not eventually(lambda: counts(server.folder)[1] > before[1], 10):
        failures.append(f"round {n}: the first queue's events were not stored")
        return False
    before = counts(server.folder)

    acked = []
    lock = threading.Lock()

    def queue():
        client = harness.Client(server.http)
        for k, m in admin.jar.items():
            client.jar[k] = m.value
        try:
            st, doc = client.call("POST", f"/api/app/recipe/queue/{admin_id}", body, timeout=15)
        except OSError:
            return
        if harness.ok(st, doc):
            with lock:
                acked.append(1)

    threads = [threading.Thread(target=queue) for _ in range(REQUESTS)]
    for t in threads:
        t.start()
    eventually(lambda: len(acked) >= 5, 5)
    server.proc.send_signal(signal.SIGTERM)
    time.sleep(0.05)
    server.proc.send_signal(signal.SIGTERM)
    try:
        code = server.proc.wait(timeout=10)
        if code != 1:
            failures.append(f"round {n}: exit status {code}, not 1")
    except subprocess.TimeoutExpired:
        failures.append(f"round {n}: the server did not exit")
        server.proc.kill()
        server.proc.wait()
    exited = time.time()
    for t in threads:
        t.join()
    time.sleep(max(0.0, exited + 2.0 - time.time()))
    left = alive_with(marker)
    if left:
        failures.append(f"round {n}: recipe processes {left} alive 2 s after the exit")
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    after = counts(server.folder)
    stored = (after[0] - before[0], after[1] - before[1])
    if stored[0] < len(acked) or stored[1] < len(acked):
        failures.append(f"round {n}: {len(acked)} queues acknowledged, queued/started events stored {stored}")
    print(f"round {n}: {len(acked)} acknowledged, stored {stored}", flush=True)
    return True


def main():
    harness.repeat_runs(sys.argv[1], "orv_second_", ROUNDS, one_round)


if __name__ == "__main__":
    main()
