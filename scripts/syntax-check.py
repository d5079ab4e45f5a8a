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

A header parsed after a precompiled one sees more than it would in its
source's own order, so a header that lacks an include could pass. So the
pass keeps, for every header of the tree, the check it had without
precompiled headers: what a header sees when its own text is parsed (the
files opened before it and under it) is taken over every compile, the batch
build's first sources among them; wherever a file one compile's order left
out before a header is now seen before it in every compile, the source that
left it out is compiled without a precompiled header.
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
        self.order = None
        self.pch = None

    def command(self, *extra, forced=True):
        heap = GCC_HEAP if re.search(r"(g\+\+|c\+\+)[-0-9.]*$", self.compiler) else []
        return [self.compiler, *heap, *extra, *self.flags, *self.includes, *(self.forced if forced else [])]


ids = {}  # file -> bit


def bit(f):
    return 1 << ids.setdefault(f, len(ids))


def bits(files):
    out = 0
    for f in files:
        out |= bit(f)
    return out


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


class Order:
    """The files one compile opens, in order (g++ -H), and for each file the
    end of what it sees: the files before it and under it."""

    def __init__(self, cmd, cwd):
        rc, out = run(cmd, cwd)  # -E to the null device: only -H's lines
        self.ok = rc == 0
        opened = []
        for line in out.splitlines():
            m = re.match(r"^(\.+) (.*)$", line)
            if m:
                opened.append((len(m.group(1)), os.path.realpath(os.path.join(cwd, m.group(2)))))
        self.files = []  # first openings, in order
        self.end = {}  # file -> index in self.files past what it sees
        stack = []  # (depth, file) of the files being parsed
        for depth, f in opened:
            while stack and stack[-1][0] >= depth:
                self.end[stack.pop()[1]] = len(self.files)
            if f in self.end or any(g == f for _, g in stack):
                continue  # opened again (no guard): its first opening counts
            self.files.append(f)
            stack.append((depth, f))
        for _, f in stack:
            self.end[f] = len(self.files)
        self.set = set(self.files)
        self.bits = bits(self.files)
        self.prefix = [0]
        for f in self.files:
            self.prefix.append(self.prefix[-1] | bit(f))

    def seen(self, f):
        return self.prefix[self.end[f]] & ~bit(f)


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


def own(f):
    return f.startswith(root) and not f.startswith(build)


first = first_in_batches(unity_from) if unity_from else set()
sources = []  # compiled here
firsts = []  # compiled alone by the batch build
with open(commands_file) as f:
    for e in json.load(f):
        path = os.path.realpath(e["file"])
        # The tree's own sources, not the files generated into the build tree.
        if not own(path) or not path.endswith(".cpp"):
            continue
        (firsts if path in first else sources).append(Source(e))


def find_order(s):
    s.order = Order(s.command("-E", "-H", "-o", os.devnull, s.file), s.dir)
    return True  # a source that fails here fails below, with its message


parallel(find_order, sources + firsts)
phase("include orders of %d sources" % len(sources + firsts))


def reached(s, names):
    for n in names:
        for f in s.order.set:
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
pchs = []  # [header, its Order, the sources it is for]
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
    s = members[0]
    order = Order(s.command("-x", "c++-header", "-E", "-H", "-o", os.devnull, header, forced=False), s.dir)
    if order.ok:
        pchs.append([header, order, [m for m in members if order.set <= m.order.set]])


def chosen():
    return [p for p in pchs if len(p[2]) >= MIN_SHARED]


def what_headers_see(compiles):
    """For each header of the tree: the files (bits) it sees in every compile
    given as (its order, the order of the precompiled header in front or None)."""
    every = {}
    for order, pch in compiles:
        for f in order.files:
            if own(f) and not (pch and f in pch.set):
                seen = order.seen(f) | (pch.bits if pch else 0)
                every[f] = every[f] & seen if f in every else seen
    return every


def compiles_with(pch_of):
    out = [(s.order, None) for s in firsts]
    out += [(s.order, pch_of[s.file][1] if s.file in pch_of else None) for s in sources]
    # A precompiled header's own files are checked where it is built.
    out += [(p[1], None) for p in chosen()]
    return out


before = what_headers_see(compiles_with({}))
while True:
    pch_of = {m.file: p for p in chosen() for m in p[2]}
    now = what_headers_see(compiles_with(pch_of))
    dropped = set()
    for f, seen in now.items():
        more = seen & ~before.get(f, seen)
        while more:
            # A source that did not see this file before f goes on without a
            # precompiled header.
            g = more & -more
            for s in sources:
                if s.file in pch_of and f in s.order.end and not s.order.seen(f) & g:
                    dropped.add(s.file)
                    more &= s.order.seen(f)  # what it did not see is checked again
                    break
            more &= ~g
    if not dropped:
        break
    for p in pchs:
        p[2] = [m for m in p[2] if m.file not in dropped]
phase("%d precompiled headers chosen" % len(chosen()))


failed = []


def build_pch(p):
    # Its build is the check of its own files counted above, so a fault in
    # it fails the pass.
    header, _, members = p
    s = members[0]
    rc, out = run(s.command("-x", "c++-header", header, "-o", header + ".gch", forced=False), s.dir)
    if rc != 0:
        with open(header) as f:
            failed.append((f.read().strip().replace("\n", ", "), out))
        return False
    for m in members:
        m.pch = header
    return True


if not parallel(build_pch, chosen()):
    what, out = failed[0]
    sys.stderr.write(out)
    sys.exit("syntax-check: %s does not compile alone" % what)
phase("precompiled headers built")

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
