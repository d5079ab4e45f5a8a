#!/usr/bin/env python3
"""Fails on an include that runs against the layers of orv_app_lib.

orv-core/orv-app-lib builds as three link targets, bottom to top, each with
an include root of its own (include/ and src/ below it); each links the ones
below it, and a file may include headers of its own target and of those
below, never of one above:

  orv_app_lib       (include/, src/)  the model
  orv_app_lib_net   (net/)            the network kit the HTTP, WebSocket and
                                      recipe socket servers share
  orv_app_lib_http  (http/)           the HTTP server

orv-ws and orv-bg link the model and the kit only: no header of the HTTP
server is on their include path, so the build keeps them off it.

Within the targets, folders bottom to top (include/orv_app_lib/X,
src/orv_app_lib/X and src/X of any of the three roots are one folder X). A
file may include headers of its own folder and of the folders below it,
never of one above:

  (files at the top)  the web error and its codes
  jobs/               the background job queue
  web/                web-layer records, request helpers, the HTTP request
                      and reply, handlers and their extractors; in http/,
                      the multipart reader and its extractor
  db/                 database access and the job kinds that write to it
  setup/              a user's live setup
  system/             application status, clock, update
  state/              shared application state, recipe control, activation
  handlers/           session request handlers and their frame
  response/           stored-model replies and recipe logs
  state/app/          downloads
  server/             in net/: the accept loop and connection cap, the
                      fair-share admission, the session cookie and sign-in
                      ledger, the browser checks, failed writes; in http/:
                      the router, connections, bodies, assembly, listener,
                      the handler and password pools, guards

A header of orv_app_lib declares in the namespace of its own folder
(orv_app_lib::web::... in web/, orv_app_lib::error at the top), except the
named exceptions below.

Every library keeps its headers private, under src/: a header sits under
include/ only when a file outside the library (another library, the top
bench/, fuzz/ and tests/) includes it, or a public header does.

Usage: check-layers.py [tree]   (the tree this script sits in by default)
"""
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent).resolve()
LIB = ROOT / "orv-core" / "orv-app-lib"
# The include roots of the three targets, bottom to top.
TARGETS = [("", "orv_app_lib"), ("net/", "orv_app_lib_net"), ("http/", "orv_app_lib_http")]
ORDER = ["", "jobs", "web", "db", "setup", "system", "state", "handlers", "response", "state/app", "server"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]orv_app_lib/([^">]+)[">]', re.M)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
NAMESPACE = re.compile(r'^\s*namespace\s+orv_app_lib((?:::\w+)*)\s*\{', re.M)
SOURCES = (".hpp", ".cpp", ".h", ".ipp")
HEADERS = (".hpp", ".h", ".ipp")
# Headers that declare in the namespace of another folder: (header below
# orv_app_lib, namespace below orv_app_lib) and why it stays there.
NAMESPACE_EXCEPTIONS = {
    ("web/setup.hpp", "session"):
        "the session handle's namespace is fixed by the session API; it guards the session record beside it",
    ("state/handler_response.hpp", "handlers"):
        "the handlers' reply keeps the handlers' namespace; recipe control in state/ builds it too",
    ("db/app_settings.hpp", "web::system"):
        "the settings payload's name is fixed by the settings API; it applies itself to the policy row of db/",
    ("db/system.hpp", "web::system"):
        "the system log reply's name is fixed by the system log API; it carries the log rows of db/",
    ("db/jobs.hpp", "jobs"):
        "the job kinds' names are fixed by the job API; their registration runs the audit-event job of db/",
    ("web/request/render.hpp", "error"):
        "the reply for an error is named on the error; it needs the HTTP reply of web/",
    ("server/session.hpp", "web"):
        "forward declarations only, so the cookie codec stays light for the WebSocket and recipe servers",
    ("server/session.hpp", "jobs"):
        "a forward declaration only: a sign-out queues its audit event, and the codec stays light",
}
# Folders that are not part of any library's build (and those starting with a dot or "build").
SKIP_DIRS = {"node_modules", "__pycache__"}


def folder(rel):
    """The folder of ORDER that a path below orv_app_lib's folder belongs to."""
    parts = pathlib.PurePosixPath(rel).parent.parts
    best = None
    for name in ORDER:
        n = pathlib.PurePosixPath(name).parts if name else ()
        if tuple(parts[: len(n)]) == n and (best is None or len(n) > len(best[1])):
            best = (name, n)
    return best[0] if best and (best[1] or not parts) else None


def target_of(path):
    """The index in TARGETS of the target a file below orv_app_lib's folder is of."""
    rel = path.relative_to(LIB).as_posix()
    return max(i for i, (root, _) in enumerate(TARGETS) if rel.startswith(root))


def header_target(inc):
    """The index in TARGETS of the target whose public header orv_app_lib/`inc` is; None: no such header."""
    return next((i for i, (root, _) in enumerate(TARGETS) if (LIB / root / "include" / "orv_app_lib" / inc).is_file()),
                None)


def lib_path(path):
    rel = path.relative_to(LIB).as_posix()
    rel = rel[len(TARGETS[target_of(path)][0]):]
    for prefix in ("include/orv_app_lib/", "src/orv_app_lib/", "src/"):
        if rel.startswith(prefix):
            return rel[len(prefix):]
    return None


def includes(path):
    return INCLUDE.findall(path.read_text(errors="replace"))


def check_order():
    faults = []
    for path in sorted(LIB.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = lib_path(path)
        if rel is None:
            continue
        here = folder(rel)
        if here is None:
            faults.append(f"{path.relative_to(ROOT)}: folder is not in the order of {__file__}")
            continue
        mine = target_of(path)
        for inc in includes(path):
            above = header_target(inc)
            if above is not None and above > mine:
                faults.append(f"{path.relative_to(ROOT)}: includes orv_app_lib/{inc} (of {TARGETS[above][1]}, "
                              f"above {TARGETS[mine][1]})")
                continue
            there = folder(inc)
            if there is None or ORDER.index(there) > ORDER.index(here):
                where = f"{there}/ lies above" if there is not None else "is in no folder of the order, from"
                faults.append(f"{path.relative_to(ROOT)}: includes orv_app_lib/{inc} ({where} {here or '.'}/)")
    return faults


def namespace_folder(ns):
    """The folder of ORDER whose namespace `ns` (below orv_app_lib) is."""
    parts = tuple(p for p in ns.split("::") if p)
    best = ""
    for name in ORDER:
        n = tuple(name.split("/")) if name else ()
        if n and parts[: len(n)] == n and len(n) > len(best.split("/") if best else ()):
            best = name
    return best


def check_namespaces():
    faults = []
    for path in sorted(LIB.rglob("*")):
        if path.suffix not in HEADERS or not path.is_file():
            continue
        rel = lib_path(path)
        here = folder(rel) if rel is not None else None
        if here is None:
            continue
        for ns in sorted(set(NAMESPACE.findall(path.read_text(errors="replace")))):
            ns = ns.lstrip(":")
            if namespace_folder(ns) != here and (rel, ns) not in NAMESPACE_EXCEPTIONS:
                faults.append(f"{path.relative_to(ROOT)}: declares orv_app_lib::{ns} (folder {namespace_folder(ns) or '.'}/) "
                              f"in {here or '.'}/")
    return faults


def tree_sources():
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith(("build", ".")))
        for name in files:
            if name.endswith(SOURCES):
                yield pathlib.Path(top) / name


def check_private():
    """A public header that no file outside its library reaches."""
    sources = {path: ANY_INCLUDE.findall(path.read_text(errors="replace")) for path in tree_sources()}
    libs = sorted({d.parent for src in sources for d in src.parents if d.name == "include" and ROOT in d.parents})

    def owner(path):
        """The library a file is of: the innermost one holding it (a library may sit inside another's folder)."""
        return next((d for d in path.parents if d in libs), None)

    owners = {p: owner(p) for p in sources}
    faults = []
    for lib in libs:
        public = {p.relative_to(lib / "include").as_posix(): p for p in sources if (lib / "include") in p.parents
                  and p.suffix in HEADERS}
        outside = {inc for p, incs in sources.items() if owners[p] != lib for inc in incs}
        kept = {h for h in public if h in outside}
        todo = list(kept)
        while todo:
            for inc in sources[public[todo.pop()]]:
                if inc in public and inc not in kept:
                    kept.add(inc)
                    todo.append(inc)
        for h in sorted(set(public) - kept):
            faults.append(f"{public[h].relative_to(ROOT)}: no file outside {lib.relative_to(ROOT)} includes it; "
                          f"it belongs under {(lib / 'src').relative_to(ROOT)}/")
    return faults


def main():
    faults = check_order() + check_namespaces() + check_private()
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"check-layers: {len(faults)} fault(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
