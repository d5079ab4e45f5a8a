#!/usr/bin/env python3
"""Checks the unit file of docs/operating.md with `systemd-analyze verify`, its
application root replaced by the built server's folder: the manager must read
every line without a word about it. Skipped where systemd-analyze is not
installed.

Usage: unit_file_test.py BINARY
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DOC = os.path.join(ROOT, "docs", "operating.md")
DOC_ROOT = "/opt/orv/build/orv-app"
SKIP = 77
# What a stop and a restart under the manager rest on.
NEEDED = ["WorkingDirectory=" + DOC_ROOT, "ExecStart=" + DOC_ROOT + "/orv-app", "KillMode=mixed",
          "KillSignal=SIGTERM", "TimeoutStopSec=", "Restart=on-failure"]


def main():
    with open(DOC) as f:
        units = [b for b in re.findall(r"^```ini\n(.*?)^```$", f.read(), re.S | re.M) if "[Service]" in b]
    if len(units) != 1:
        sys.exit(f"docs/operating.md holds {len(units)} unit files, not one")
    unit = units[0]
    missing = [n for n in NEEDED if not re.search("^" + re.escape(n), unit, re.M)]
    if missing:
        sys.exit(f"the unit file lacks {missing}")
    tool = shutil.which("systemd-analyze")
    if not tool:
        print("SKIP: systemd-analyze is not installed")
        sys.exit(SKIP)
    folder = os.path.dirname(os.path.abspath(sys.argv[1]))
    with tempfile.TemporaryDirectory(prefix="orv_unit_") as work:
        path = os.path.join(work, "orv.service")
        with open(path, "w") as f:
            f.write(unit.replace(DOC_ROOT, folder))
        run = subprocess.run([tool, "verify", path], capture_output=True, text=True, timeout=60)
    said = [ln for ln in (run.stdout + run.stderr).splitlines() if "orv.service" in ln]
    print(run.stdout, run.stderr)
    if run.returncode != 0 or said:
        sys.exit(f"systemd-analyze verify exited with {run.returncode}: {said}")
    print("unit file verified")


if __name__ == "__main__":
    main()
