#!/usr/bin/env python3
"""Sends every example action of docs/devices.md, in the page's order, over the
recipe socket to the setup the page names (one device of each kind, added with
the add route), against the server binary on free ports. Each must be
answered "ack" (a refused action gets no reply), and the live values must
then show what the page says it does.

Usage: device_action_examples.py BINARY
"""
import json
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DOC = os.path.join(ROOT, "docs", "devices.md")
KINDS = ["peristaltic_pump", "syringe_pump", "pinch_valve", "solenoid_valve", "temperature_probe", "ph_probe",
         "optical_density", "mass_flow_meter", "pressure_transducer", "balance", "test_device"]

# What the page says each example does, by (device id, action code): a check of channel 0's live values.
EFFECTS = {
    (1, 3): ("runs clockwise at 5 mL/min", lambda l: l["s"] == 1 and l["m"] == 0 and l["mm"] == 5.0),
    (1, 5): ("runs at 2.5 mL/min", lambda l: l["s"] == 1 and l["mm"] == 2.5),
    (2, 3): ("withdraws 0.5 mL at 1 mL/min", lambda l: l["s"] == 2 and l["m"] == 1 and l["um"] == 1000.0
             and abs(l["pt"] - 0.1) < 1e-6),
    (3, 6): ("a quarter open", lambda l: l["p"] == 0.25),
    (4, 6): ("at position 3", lambda l: l["p"] == 3),
    (5, 1): ("at 30 °C or more", lambda l: l["c"] >= 29.9),
    (10, 7): ("tared", lambda l: abs(l["g"]) < 1.0),
}


def examples():
    """The example actions of the page, in order."""
    with open(DOC) as f:
        blocks = re.findall(r"^```json\n(.*?)^```$", f.read(), re.S | re.M)
    out = []
    for b in blocks:
        for line in b.splitlines():
            value = json.loads(line) if line.startswith('{"device_id"') else None
            if value is not None:
                out.append(value)
    return out


def main():
    found = examples()
    harness.check(len(found) >= 8, f"only {len(found)} examples on the page")
    harness.check({(a["device_id"], a["action"]) for a in found} >= set(EFFECTS),
                  "an example the test checks is gone from the page")
    with tempfile.TemporaryDirectory(prefix="orv_device_examples_") as work:
        server = harness.Server(sys.argv[1], os.path.join(work, "app"))
        try:
            if not server.start():
                sys.exit("server did not start:\n" + server.log()[-3000:])
            admin = harness.Client(server.http)
            st, doc = admin.login("admin", harness.ADMIN_PW)
            uid = int(doc["data"]["user_id"])
            for i, kind in enumerate(KINDS, 1):
                st, doc = admin.call("POST", f"/api/app/device/add/{uid}", {"type": kind})
                harness.check(harness.ok(st, doc) and str(i) in doc["data"], f"add {kind} as {i}: {st} {doc}")
            recipe = harness.Recipe(server.tcp, uid, timeout=5)
            for a in found:
                reply = recipe.ask("device_action", a, lambda v: v[0] == "device_action")
                if not harness.check(reply == ["device_action", "ack"], f"{json.dumps(a)}: {reply}"):
                    continue
                effect = EFFECTS.get((a["device_id"], a["action"]))
                if effect:
                    what, holds = effect

                    def live():
                        r = recipe.ask("get_device_live", {"device_id": a["device_id"]},
                                       lambda v: v[0] == "get_device_live")
                        return json.loads(r[1])["live"][0] if r else None

                    got = harness.eventually(lambda: (lambda l: l if l and holds(l) else None)(live()), seconds=5)
                    harness.check(got is not None, f"{json.dumps(a)}: not {what}: {live()}")
                time.sleep(0.05)
            recipe.close()
        finally:
            server.stop()
        if harness.FAILURES:
            print(server.log()[-4000:], file=sys.stderr)
    sys.exit(1 if harness.FAILURES else 0)


if __name__ == "__main__":
    main()
