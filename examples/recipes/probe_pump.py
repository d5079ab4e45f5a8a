# A recipe: reads the first temperature probe of its user's setup and runs the
# first peristaltic pump at a rate that follows it, 0.2 mL/min per degree
# Celsius, between 0.5 and 20 mL/min. The server starts it with
# ORV_TCP_ADDRESS, ORV_TCP_PORT and ORV_USER_ID set; the actions it sends are
# described in docs/recipes.md ("Device actions"). It prints one line of JSON
# per step, so its output shows what it read and set.
import json
import os
import socket
import time

sock = socket.create_connection((os.environ["ORV_TCP_ADDRESS"], int(os.environ["ORV_TCP_PORT"])), timeout=10)
buf = ""
decoder = json.JSONDecoder()


def next_value():
    """The next JSON value the server writes: values come back to back, with no separator."""
    global buf
    while True:
        buf = buf.lstrip()
        if buf:
            try:
                value, end = decoder.raw_decode(buf)
                buf = buf[end:]
                return value
            except ValueError:
                pass  # not complete yet
        chunk = sock.recv(65536)  # times out after 10 s
        if not chunk:
            raise SystemExit("the server closed the socket")
        buf += chunk.decode()


def reply(name):
    """The reply named `name`; pushes met meanwhile are printed and skipped."""
    while True:
        value = next_value()
        if value[0] == name:
            return value
        print("push", json.dumps(value), flush=True)


def request(name, payload):
    sock.sendall(json.dumps([2, [name, payload]]).encode())
    return reply(name)


def action(device_id, code, commands):
    """A device action, recorded; its reply "ack" says only that it was taken."""
    return request("device_action", {"device_id": device_id, "action": code, "record": True,
                                     "command": {"commands": commands}})


def live(device_id):
    """The device's live values, one object per channel."""
    return json.loads(request("get_device_live", {"device_id": device_id})[1])["live"]


sock.sendall(json.dumps([0, os.environ["ORV_USER_ID"]]).encode())
reply("registered_user")
request("register_process", {"pid": os.getpid()})
request("update_process", {"status": "running"})

devices = json.loads(request("get_setup", None)[1])["devices"]
kinds = {d["device"]["type"]: int(i) for i, d in sorted(devices.items(), key=lambda kv: -int(kv[0]))}
probe, pump = kinds["temperature_probe"], kinds["peristaltic_pump"]

# The probe's channel 0 in degrees Celsius ("c"); null until its first reading.
deadline = time.time() + 10
while (celsius := live(probe)[0].get("c")) is None and time.time() < deadline:
    time.sleep(0.1)
if celsius is None:
    raise SystemExit("the probe gave no reading")
rate = round(min(20.0, max(0.5, 0.2 * celsius)), 2)
print(json.dumps({"celsius": celsius, "rate": rate}), flush=True)

# Start channel 0 clockwise, continuous, at 1 mL/min: [mode, status, rate units, rate, finite value, finite units].
action(pump, 3, [[0, 1, 3, 1.0, None, None]])
# Change its speed to the rate: [rate units, rate], units 3 = mL/min.
action(pump, 5, [[3, rate]])
print(json.dumps({"pump": live(pump)[0]}), flush=True)
time.sleep(0.5)
action(pump, 4, [1])  # stop channel 0
request("update_process", {"status": "complete"})
print("done", flush=True)
