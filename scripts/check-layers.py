#!/usr/bin/env python3
"""Fails on an include that runs against the folder order of orv_app_lib.

Folders of orv-core/orv-app-lib, bottom to top (include/orv_app_lib/X,
src/orv_app_lib/X and src/X are one folder X). A file may include headers of
its own folder and of the folders below it, never of one above:

  (files at the top)  the web error and its codes
  jobs/               the background job queue
  web/                web-layer records, request helpers, the HTTP request
                      and reply, handlers and their extractors, the
                      multipart reader
  db/                 database access and the job kinds that write to it
  setup/              a user's live setup
  system/             application status, clock, update
  state/              shared application state, recipe control, activation
  handlers/           session request handlers and their frame
  response/           stored-model replies and recipe logs
  state/app/          downloads
  server/             the HTTP server: assembly, router, session cookie,
                      listener

orv-bg and orv-ws may use the records, the cookie codec and the connection
cap, but never reach (directly or through another header of orv_app_lib) the
router, the HTTP server or the multipart reader.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIB = ROOT / "orv-core" / "orv-app-lib"
ORDER = ["", "jobs", "web", "db", "setup", "system", "state", "handlers", "response", "state/app", "server"]
SERVICE_ONLY = ["server/router.hpp", "web/multipart.hpp", "web/multipart_capped.hpp", "server/server.hpp"]
USERS = ["orv-bg", "orv-ws"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]orv_app_lib/([^">]+)[">]', re.M)
SOURCES = (".hpp", ".cpp", ".h", ".ipp")


def folder(rel):
    """The folder of ORDER that a path below orv_app_lib's folder belongs to."""
    parts = pathlib.PurePosixPath(rel).parent.parts
    best = None
    for name in ORDER:
        n = pathlib.PurePosixPath(name).parts if name else ()
        if tuple(parts[: len(n)]) == n and (best is None or len(n) > len(best[1])):
            best = (name, n)
    return best[0] if best and (best[1] or not parts) else None


def lib_path(path):
    rel = path.relative_to(LIB).as_posix()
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
        for inc in includes(path):
            there = folder(inc)
            if there is None or ORDER.index(there) > ORDER.index(here):
                where = f"{there}/ lies above" if there is not None else "is in no folder of the order, from"
                faults.append(f"{path.relative_to(ROOT)}: includes orv_app_lib/{inc} ({where} {here or '.'}/)")
    return faults


def check_users():
    faults = []
    headers = LIB / "include" / "orv_app_lib"
    reach = {}

    def reached(inc):
        """Service-only headers reached from an include, each with its chain."""
        if inc in reach:
            return reach[inc]
        reach[inc] = []
        found = [[inc]] if inc in SERVICE_ONLY else []
        header = headers / inc
        if header.is_file():
            for sub in includes(header):
                found += [[inc] + chain for chain in reached(sub)]
        reach[inc] = found
        return found

    for user in USERS:
        for path in sorted((ROOT / user).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            for inc in includes(path):
                for chain in reached(inc)[:1]:
                    faults.append(f"{path.relative_to(ROOT)}: reaches {chain[-1]} through " + " -> ".join(chain))
    return faults


def main():
    faults = check_order() + check_users()
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"check-layers: {len(faults)} include(s) against the order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
