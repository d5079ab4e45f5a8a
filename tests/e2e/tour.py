#!/usr/bin/env python3
"""Runs the README's tour (scripts/tour.sh) against the server binary on free
ports, and checks that the README shows the script as it is.

Usage: tour.py BINARY
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "tour.sh")


def readme_shows_script():
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    with open(SCRIPT) as f:
        body = f.read()
    block = "".join(("    " + line if line.strip() else line) for line in body.splitlines(True))
    return block in readme


def main():
    failures = []
    if not readme_shows_script():
        failures.append("README.md does not show scripts/tour.sh as it is (indented by four spaces)")
    with tempfile.TemporaryDirectory(prefix="orv_tour_") as work:
        server = harness.Server(sys.argv[1], os.path.join(work, "app"))
        try:
            if not server.start():
                sys.exit("server did not start:\n" + server.log()[-3000:])
            env = dict(os.environ, B=f"http://127.0.0.1:{server.http}", ADMIN_PW=harness.ADMIN_PW,
                       REG_CODE=harness.REG_CODE)
            run = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True, timeout=120)
            print(run.stdout[-4000:])
            if run.returncode != 0 or "tour done" not in run.stdout:
                failures.append(f"tour failed ({run.returncode}): {run.stderr[-3000:]}")
        finally:
            server.stop()
        if failures:
            print(server.log()[-4000:], file=sys.stderr)
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
