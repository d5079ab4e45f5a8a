#!/usr/bin/env python3
"""Compiles every source of the tree alone, syntax only.

Arguments: compile_commands.json of a one-file-at-a-time tree, the source
root, that tree's folder, the folder of a batch build of the same tree (or
""), and the number of jobs.

A source that a batch build compiled first in its batch (or alone in it) saw
nothing before it there and is left out.

Most of a source's time is its headers. A source whose own includes reach one
of the heavy headers below gets that header precompiled in front of it: only
headers it includes anyway, so nothing it lacks is supplied. A source whose
precompiled header would reach a file the source does not is compiled
without one.
"""

import collections
import concurrent.futures
import glob
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

# Heaviest first; a source takes the first one it reaches, and a test its
# test framework beside it.
HEAVY = [
    "orv_app_lib/state/state.hpp",
    "orv_types/setup/setup.hpp",
    "orv_types/device/device.hpp",
    "orv_events/events.hpp",
    "common/json/json.hpp",
    "nlohmann/json.hpp",
]
FRAMEWORK = ["gmock/gmock.h", "gtest/gtest.h"]
# A header precompiled for fewer sources than this costs more than it saves.
MIN_SHARED = 3
# g++ collects garbage from a heap of a few MB on; a parse of these headers
# needs about a GB, so collecting from 512 MB on saves a sixth of the time.
GCC_HEAP = ["--param", "ggc-min-expand=100", "--param", "ggc-min-heapsize=524288"]

commands_file, root, build, unity_from, jobs = sys.argv[1:6]
root = os.path.realpath(root) + "/"
build = os.path.realpath(build) + "/"
jobs = int(jobs)


def first_in_batches(folder):
    batches = glob.glob(os.path.join(folder, "**", "Unity", "unity_*.cxx"), recursive=True)
    if not batches:
        sys.exit("syntax-check: no batches under " + folder)
    first = set()
    for b in batches:
        with open(b) as f:
            m = re.search(r'^#include "([^"]+)"', f.read(), re.M)
        if m:
            first.add(os.path.realpath(m.group(1)))
    return first


class Source:
    def __init__(self, entry):
        self.dir = entry["directory"]
        self.file = os.path.realpath(entry["file"])
        args = shlex.split(entry["command"])
        self.compiler = args[0]
        self.includes = []  # -I, -iquote, -isystem with their values
        self.forced = []  # -include files, kept after a precompiled header
        self.flags = []  # everything else that changes a header's meaning
        it = iter(args[1:])
        for a in it:
            if a in ("-o", "-c"):
                next(it)
            elif a in ("-include", "-iquote", "-isystem", "-I"):
                (self.forced if a == "-include" else self.includes).extend([a, next(it)])
            elif a.startswith("-I"):
                self.includes.append(a)
            elif re.match(r"-(O.*|g.*)$", a):
                pass  # no code is made: optimisation and debug levels are left out
            else:
                self.flags.append(a)
        self.closure = set()
        self.pch = None

    def command(self, *extra, forced=True):
        heap = GCC_HEAP if re.search(r"(g\+\+|c\+\+)[-0-9.]*$", self.compiler) else []
        return [self.compiler, *heap, *extra, *self.flags, *self.includes, *(self.forced if forced else [])]


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def deps(text, cwd):
    text = text.replace("\\\n", " ")
    _, _, files = text.partition(":")
    return {os.path.realpath(os.path.join(cwd, f)) for f in files.split()}


def parallel(fn, items):
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(fn, i) for i in items]
        for f in concurrent.futures.as_completed(futures):
            if not f.result():
                pool.shutdown(cancel_futures=True)
                return False
    return True


started = time.monotonic()


def phase(what):
    print("syntax-check: %s (+%.0fs)" % (what, time.monotonic() - started), flush=True)


first = first_in_batches(unity_from) if unity_from else set()
sources = []
with open(commands_file) as f:
    for e in json.load(f):
        path = os.path.realpath(e["file"])
        # The tree's own sources, not the files generated into the build tree.
        if not path.startswith(root) or path.startswith(build) or not path.endswith(".cpp"):
            continue
        if path not in first:
            sources.append(Source(e))


def find_closure(s):
    rc, out = run(s.command("-M", s.file), s.dir)
    if rc == 0:
        s.closure = deps(out, s.dir)
    return True  # a source that fails here fails below, with its message


parallel(find_closure, sources)
phase("include closures of %d sources" % len(sources))


def reached(s, names):
    for n in names:
        for f in s.closure:
            if f.endswith("/" + n):
                return f
    return None


groups = collections.defaultdict(list)
for s in sources:
    heavy = reached(s, HEAVY)
    framework = reached(s, FRAMEWORK)
    if heavy or framework:
        key = (heavy, framework, tuple(s.flags), s.compiler)
        groups[key].append(s)

pch_dir = os.path.join(build, "pch")
os.makedirs(pch_dir, exist_ok=True)
to_build = []
for key, members in groups.items():
    if len(members) < MIN_SHARED:
        continue
    heavy, framework, _, _ = key
    name = hashlib.sha1(repr(key).encode()).hexdigest()[:12]
    header = os.path.join(pch_dir, name + ".hpp")
    with open(header, "w") as f:
        for h in (heavy, framework):
            if h:
                f.write('#include "%s"\n' % h)
    to_build.append((header, members))


def build_pch(item):
    header, members = item
    s = members[0]
    rc, _ = run(s.command("-x", "c++-header", "-MD", "-MF", header + ".d", header, "-o", header + ".gch",
                       forced=False), s.dir)
    if rc != 0:
        return True  # its sources are compiled without it and show why
    with open(header + ".d") as f:
        inside = deps(f.read(), s.dir) - {os.path.realpath(header)}
    for m in members:
        if inside <= m.closure:
            m.pch = header
    return True


parallel(build_pch, to_build)
phase("%d precompiled headers" % len(to_build))

failed = []


times = []


def check(s):
    extra = ["-fsyntax-only"] + (["-include", s.pch] if s.pch else [])
    t = time.monotonic()
    rc, out = run(s.command(*extra, "-c", s.file), s.dir)
    times.append((time.monotonic() - t, s.file, bool(s.pch)))
    if rc != 0:
        failed.append((s.file, out))
        return False
    return True


if not parallel(check, sources):
    path, out = failed[0]
    sys.stderr.write(out)
    sys.exit("syntax-check: %s does not compile alone" % path)
with open(os.path.join(build, "syntax-times.txt"), "w") as f:
    for t, path, pch in sorted(times, reverse=True):
        f.write("%.1f %s%s\n" % (t, path, " (precompiled)" if pch else ""))
with_pch = sum(1 for s in sources if s.pch)
print("syntax-check: %d sources compile alone (%d with a precompiled header they include anyway)%s"
      % (len(sources), with_pch,
         " (the others come first in a batch of %s)" % unity_from if unity_from else ""))
