#!/usr/bin/env python3
"""Recipe processes end with the server. Each cycle starts the server with one
queued recipe that forks a sleeping child and sleeps itself, and one process
registered over the recipe socket, checks that they are alive, ends the
server by ctrl-c, SIGTERM, SIGHUP, a second SIGTERM while it stops, the quit
route or the restart route, and checks that the server exits in time with
the right status, both processes are gone within 1 s after and no process of
the recipe's group is left 2 s after. A relaunched server is quit and its
process, not only its port, must be gone.

Usage: recipes_end.py BINARY [ROUNDS]
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 6
# How each cycle ends the server: (name, signals sent, exit status).
HOW = [("ctrl-c", [signal.SIGINT], 0), ("SIGTERM", [signal.SIGTERM], 0), ("SIGHUP", [signal.SIGHUP], 0),
       ("SIGTERM twice", [signal.SIGTERM, signal.SIGTERM], 1), ("quit", [], 0), ("restart", [], 0)]
# 500 ms after the shutdown plus the job-drain bound, and room for a loaded machine.
EXIT_LIMIT = 3.5 + 2.0

# Registers for the lab, then its own process, and waits.
REGISTERED = r'''
import json, os, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
dec, buf = json.JSONDecoder(), ""
def reply(name):
    global buf
    while True:
        buf = buf.lstrip()
        try:
            value, end = dec.raw_decode(buf)
            buf = buf[end:]
            if value[0] == name:
                return value
            continue
        except ValueError:
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("closed")
            buf += chunk.decode()
s.sendall(json.dumps([0, "L"]).encode())
reply("registered_user")
# A refused registration gets no reply: ask again once before giving up.
for attempt in range(2):
    s.sendall(json.dumps([2, ["register_process", {"pid": os.getpid()}]]).encode())
    s.settimeout(4 if attempt == 0 else 10)
    try:
        reply("register_process")
        break
    except TimeoutError:
        if attempt == 1:
            raise
print("registered", flush=True)
time.sleep(600)
'''


gone, group_members, eventually = harness.gone, harness.group_members, harness.eventually


def servers_of(binary, folder):
    """Pids of the processes running `binary` in `folder`."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if (os.path.realpath(f"/proc/{name}/exe") == os.path.realpath(binary)
                    and os.path.realpath(f"/proc/{name}/cwd") == os.path.realpath(folder)):
                pids.append(int(name))
        except OSError:
            continue
    return [p for p in pids if not gone(p)]


def cycle(server, i, failures):
    how, signals, status = HOW[i % len(HOW)]
    pid_file = os.path.join(os.path.dirname(server.folder), "recipe.pid")
    if not server.start():
        failures.append(f"{how}: server did not start: {server.log()[-2000:]}")
        return False
    signed_in = harness.admin_with_recipes(server, failures, how)
    if not signed_in:
        return False
    admin, admin_id = signed_in
    if os.path.exists(pid_file):
        os.remove(pid_file)
    # The child is in the recipe's group; the recipe's pid is written once it runs.
    code = (f"import os, time\nif os.fork() == 0:\n    time.sleep(600)\n    os._exit(0)\n"
            f"open({pid_file!r}, 'w').write(str(os.getpid()))\ntime.sleep(600)\n")
    st, doc = admin.call("POST", f"/api/app/recipe/queue/{admin_id}", {"force": True, "code": code})
    if not harness.ok(st, doc):
        failures.append(f"{how}: queue {st} {doc}")
        return False
    registered = subprocess.Popen([sys.executable, "-c", REGISTERED, str(server.tcp)], stdout=subprocess.PIPE, text=True)
    line = registered.stdout.readline()
    if not eventually(lambda: os.path.exists(pid_file) and open(pid_file).read(), 10) or "registered" not in line:
        failures.append(f"{how}: recipe or registered process did not start ({line!r})")
        registered.kill()
        registered.wait()
        return False
    recipe = int(open(pid_file).read())
    if not eventually(lambda: len(group_members(recipe)) >= 2, 5):
        failures.append(f"{how}: the recipe {recipe} and its child are not one group: {group_members(recipe)}")
    # Both are alive right before the stop, so their end below is the server's doing.
    if gone(recipe) or registered.poll() is not None:
        failures.append(f"{how}: recipe {recipe} or the registered process ended before the stop")

    t0 = time.time()
    if signals:
        for i, sig in enumerate(signals):
            if i:
                time.sleep(0.1)  # while the first one stops the server
            server.proc.send_signal(sig)
    else:
        path = "/api/system/application/quit" if how == "quit" else "/api/system/application/restart"
        st, doc = admin.call("POST", path)
        if not harness.ok(st, doc):
            failures.append(f"{how}: {path} {st} {doc}")
    try:
        code = server.proc.wait(timeout=EXIT_LIMIT + 5)
        if code != status:
            failures.append(f"{how}: exit status {code}, not {status}")
    except subprocess.TimeoutExpired:
        failures.append(f"{how}: the server did not exit")
        server.proc.kill()
        server.proc.wait()
    exited = time.time() - t0
    if exited > EXIT_LIMIT:
        failures.append(f"{how}: exit took {exited:.2f} s")
    if signals and "ctrl-c received..." not in server.log():
        failures.append(f"{how}: no \"ctrl-c received...\" line: {server.log()[-2000:]}")
    if not eventually(lambda: gone(recipe), 1.0):
        failures.append(f"{how}: the queued recipe {recipe} outlived the server")
        os.kill(recipe, signal.SIGKILL)
    if not eventually(lambda: not group_members(recipe), 2.0):
        left = group_members(recipe)
        failures.append(f"{how}: processes {left} of the recipe's group outlived the server")
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    if not eventually(lambda: registered.poll() is not None, 1.0):
        failures.append(f"{how}: the registered process outlived the server")
        registered.kill()
    registered.wait()
    print(f"{how}: exit {exited:.2f} s", flush=True)

    if how == "restart":
        # The relaunched server takes the same ports; end it by the quit route.
        if not server.wait_ports():
            failures.append(f"restart: the server did not come back: {server.log()[-2000:]}")
            return False
        relaunched = servers_of(server.binary, server.folder)
        if len(relaunched) != 1:
            failures.append(f"restart: relaunched server processes {relaunched}")
        again = harness.Client(server.http)
        again.call("POST", "/api/auth/login", {"username": "admin", "password": harness.ADMIN_PW})
        again.call("POST", "/api/system/application/quit")
        if not eventually(lambda: not servers_of(server.binary, server.folder), 10):
            failures.append(f"restart: the relaunched server {relaunched} did not end")
            for pid in servers_of(server.binary, server.folder):
                os.kill(pid, signal.SIGKILL)
            return False
    return True


def main():
    harness.repeat_runs(sys.argv[1], "orv_end_", ROUNDS * len(HOW), cycle)


if __name__ == "__main__":
    main()
