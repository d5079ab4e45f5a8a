#!/usr/bin/env python3
"""The whole server, every service running, at 16 users x 254 recording
probes: the benchmark's lab (bench/scale_lab.py: a serial valve driven by a
PID controller, two recipes asking in turn, a WebSocket client in every
user's room, an HTTP client polling) for 20 s. Nothing is lost: no receiver
lags, every recipe request and every poll is answered, every room is joined
and the valve's commands reach its controller. Deadlines catch a hang only.

Usage: whole_lab.py BINARY NODE_MODULES
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import scale_lab  # noqa: E402

BIN, NODE_MODULES = sys.argv[1], sys.argv[2]
USERS, SECONDS = 16, 20


def main():
    lab = scale_lab.run_lab(BIN, NODE_MODULES, USERS, SECONDS, deadline=60)
    print(lab, flush=True)
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    check("error" not in lab, f"the lab ran: {lab.get('error', '')[-2000:]}")
    if "error" not in lab:
        check(lab["clients_ok"], "every client reported")
        check(lab["lags"] == 0, f"no receiver lagged: {lab['first_lag']}")
        check(0 < lab["recipe_asked"] == lab["recipe_answered"],
              f"every recipe request answered: {lab['recipe_answered']} of {lab['recipe_asked']}")
        check(0 < lab["http_asked"] == lab["http_answered"],
              f"every poll answered: {lab['http_answered']} of {lab['http_asked']}")
        check(lab.get("ws_joined") == USERS, f"every room joined: {lab.get('ws_joined')} of {USERS}")
        check(lab["pid_outputs"] > 1, f"the valve's commands reached its controller: {lab['pid_outputs']}")
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    if failures:
        sys.exit(f"{len(failures)} failure(s); kept {lab.get('folder')}")
    print("whole lab: nothing lost")


if __name__ == "__main__":
    main()
