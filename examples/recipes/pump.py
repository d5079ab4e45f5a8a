# A recipe: runs the first peristaltic pump of its user's setup for a second.
# The server starts it with ORV_TCP_ADDRESS, ORV_TCP_PORT and ORV_USER_ID set;
# it talks to the server over that socket (see docs/recipes.md) and prints
# each reply, so its output shows the exchange.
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
    """The reply named `name`; pushes met meanwhile (["recipe_status", ...]) are printed and skipped."""
    while True:
        value = next_value()
        if value[0] == name:
            return value
        print("push", json.dumps(value), flush=True)


def request(name, payload):
    sock.sendall(json.dumps([2, [name, payload]]).encode())
    return reply(name)


print("pid", os.getpid(), flush=True)
sock.sendall(json.dumps([0, os.environ["ORV_USER_ID"]]).encode())
print(json.dumps(reply("registered_user")), flush=True)
print(json.dumps(request("register_process", {"pid": os.getpid()})), flush=True)
print(json.dumps(request("update_process", {"status": "running"})), flush=True)

# The setup's devices, keyed by id; the reply's payload is JSON text.
setup = json.loads(request("get_setup", None)[1])
pump = next(int(i) for i, d in setup["devices"].items() if d["device"]["type"] == "peristaltic_pump")

# Start channel 0 of the pump, then stop it, both recorded.
print(json.dumps(request("device_action", {"device_id": pump, "action": 3, "record": True,
                                           "command": {"commands": [[0, 1, 3, 5.0, None, None]]}})), flush=True)
time.sleep(1)
print(json.dumps(request("device_action", {"device_id": pump, "action": 4, "record": True,
                                           "command": {"commands": [1]}})), flush=True)
print(json.dumps(request("update_process", {"status": "complete"})), flush=True)
print("done", flush=True)
