#!/usr/bin/env python3
"""Runs the README's tour (scripts/tour.sh) against the server binary on free
ports, and checks that the README names the script. Once with both
variables given, and once on the newcomer's path: a server started without
them, the password read from local/reserved-password and the registration
code read by the tour, which runs twice on the one database and leaves no
temporary folder behind.

Usage: tour.py BINARY
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "tour.sh")


def readme_names_script():
    with open(os.path.join(ROOT, "README.md")) as f:
        return "scripts/tour.sh" in f.read()


def tour(server, failures, what, **env):
    """Runs the tour with only B and `env` set beside the caller's environment; its own temporary folder goes
    into a folder of this run, which must be empty afterwards."""
    tmp = os.path.join(server.folder, f"tmp-{what}")
    os.makedirs(tmp)
    base = {k: v for k, v in os.environ.items()
            if k not in ("ADMIN_PW", "REG_CODE", "RESERVED_ACCOUNT_PASSWORD", "INITIAL_REGISTRATION_CODE")}
    run = subprocess.run(["bash", SCRIPT], env=dict(base, B=f"http://127.0.0.1:{server.http}", TMPDIR=tmp, **env),
                         capture_output=True, text=True, timeout=120)
    print(f"--- {what}\n" + run.stdout[-3000:])
    if run.returncode != 0 or "tour done" not in run.stdout:
        failures.append(f"{what}: tour failed ({run.returncode}): {run.stderr[-3000:]}")
    if os.listdir(tmp):
        failures.append(f"{what}: the tour left {os.listdir(tmp)} behind")


def main():
    failures = []
    if not readme_names_script():
        failures.append("README.md does not name scripts/tour.sh")
    with tempfile.TemporaryDirectory(prefix="orv_tour_") as work:
        for reserved in (True, False):
            server = harness.Server(sys.argv[1], os.path.join(work, "given" if reserved else "newcomer"),
                                    reserved=reserved)
            try:
                if not server.start():
                    sys.exit("server did not start:\n" + server.log()[-3000:])
                if reserved:
                    tour(server, failures, "given", ADMIN_PW=harness.ADMIN_PW, REG_CODE=harness.REG_CODE)
                else:
                    with open(os.path.join(server.folder, "local", "reserved-password")) as f:
                        password = f.read().strip()
                    for n in (1, 2):
                        tour(server, failures, f"newcomer {n}", ADMIN_PW=password)
            finally:
                server.stop()
            if failures:
                print(server.log()[-4000:], file=sys.stderr)
                break
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
