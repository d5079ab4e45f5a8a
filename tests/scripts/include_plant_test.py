#!/usr/bin/env python3
"""A source planted in a package sees only the headers of what it links.

Each case compiles (syntax only) a one-line source with the flags the build
gives a package's own sources, read from compile_commands.json, and checks
that it builds, or that it fails because the header is not on the include
path at all.

Usage: include_plant_test.py <build dir>
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

build = sys.argv[1]
# (package target, header planted in it, whether it must resolve)
CASES = [
    ("orv_ws", "orv_app_lib/server/router.hpp", False),
    ("orv_ws", "orv_app_lib/server/server.hpp", False),
    ("orv_ws", "orv_app_lib/web/multipart.hpp", False),
    ("orv_bg", "orv_app_lib/server/router.hpp", False),
    ("orv_bg", "orv_app_lib/server/server.hpp", False),
    # The kit and the model stay theirs; the server binary sees the HTTP server.
    ("orv_ws", "orv_app_lib/server/session.hpp", True),
    ("orv_ws", "orv_app_lib/server/cors.hpp", True),
    ("orv_bg", "orv_app_lib/server/accept.hpp", True),
    ("orv_bg", "orv_app_lib/state/state.hpp", True),
    ("orv_app", "orv_app_lib/server/router.hpp", True),
]

with open(os.path.join(build, "compile_commands.json")) as f:
    commands = json.load(f)


def flags_of(target):
    """The compile command of one of `target`'s own sources, without its source and output."""
    for e in commands:
        args = shlex.split(e["command"]) if "command" in e else e["arguments"]
        if any(f"/{target}.dir/" in a for a in args):
            out, skip = [], False
            for a in args:
                if skip:
                    skip = False
                elif a in ("-o", "-c"):
                    skip = True
                elif a != e["file"]:
                    out.append(a)
            return e["directory"], out
    sys.exit(f"FAIL: no compile command of {target} in {build}")


faults = []
with tempfile.TemporaryDirectory() as tmp:
    for i, (target, header, resolves) in enumerate(CASES):
        src = os.path.join(tmp, f"planted_{i}.cpp")
        with open(src, "w") as f:
            f.write(f'#include "{header}"\n')
        cwd, args = flags_of(target)
        r = subprocess.run(args + ["-fsyntax-only", src], cwd=cwd, capture_output=True, text=True)
        missing = f"{header}: No such file or directory" in r.stderr
        if resolves and r.returncode != 0:
            faults.append(f"{target}: {header} does not build:\n{r.stderr[-2000:]}")
        elif not resolves and not (r.returncode != 0 and missing):
            faults.append(f"{target}: {header} is on its include path" + (f":\n{r.stderr[-2000:]}" if r.stderr else ""))

for f in faults:
    print("FAIL:", f, file=sys.stderr)
if faults:
    sys.exit(1)
print(f"include plants: {len(CASES)} cases as expected")
