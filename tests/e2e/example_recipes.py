#!/usr/bin/env python3
"""Queues examples/recipes/probe_pump.py as docs/recipes.md says, on a setup built
with the add route, against the server binary on free ports: it must end
"complete", and the pump must have run at the rate the recipe worked out from
the probe's reading (what get_device_live showed after its speed change).

Usage: example_recipes.py BINARY
"""
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
RECIPE = os.path.join(ROOT, "examples", "recipes", "probe_pump.py")


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="orv_examples_") as work:
        server = harness.Server(sys.argv[1], os.path.join(work, "app"))
        try:
            if not server.start():
                sys.exit("server did not start:\n" + server.log()[-3000:])
            got = harness.admin_with_recipes(server, failures, "admin")
            if not got:
                raise SystemExit("\n".join(failures))
            admin, uid = got
            for kind in ("peristaltic_pump", "temperature_probe"):
                st, doc = admin.call("POST", f"/api/app/device/add/{uid}", {"type": kind})
                harness.check(harness.ok(st, doc), f"add {kind}: {st} {doc}")
            with open(RECIPE) as f:
                code = f.read()
            st, doc = admin.call("POST", f"/api/app/recipe/queue/{uid}", {"force": False, "code": code})
            harness.check(harness.ok(st, doc), f"queue: {st} {doc}")

            def ended():
                st, doc = admin.call("GET", f"/api/app/setup/{uid}")
                status = doc["data"]["recipe"]["status"] if harness.ok(st, doc) else None
                return status if status not in ("queued", "running") else None

            status = harness.eventually(ended, seconds=30, every=0.1)
            empty = {"size": 0, "name": "", "modified": 0}
            st, doc = admin.call("POST", f"/api/app/recipe/data/{uid}", {"stdout": empty, "stderr": empty})
            out = (doc["data"]["stdout"] or "") if harness.ok(st, doc) else ""
            harness.check(status == "complete",
                          f"the recipe ended {status!r}:\n{out}\n{doc['data'].get('stderr') if doc else ''}")
            print(out, flush=True)
            lines = [json.loads(ln) for ln in out.splitlines() if ln.startswith("{")]
            read = next((ln for ln in lines if "rate" in ln), None)
            pump = next((ln["pump"] for ln in lines if "pump" in ln), None)
            if harness.check(read is not None and pump is not None, f"the recipe printed no reading or pump:\n{out}"):
                want = round(min(20.0, max(0.5, 0.2 * read["celsius"])), 2)
                harness.check(read["rate"] == want, f"rate {read['rate']} for {read['celsius']} °C, not {want}")
                harness.check(abs(pump["mm"] - want) < 1e-4 and pump["s"] == 1 and pump["m"] == 0,
                              f"the pump ran as {pump}, not clockwise and continuous at {want} mL/min")
        finally:
            server.stop()
        if harness.FAILURES:
            print(server.log()[-4000:], file=sys.stderr)
    failures += harness.FAILURES
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
