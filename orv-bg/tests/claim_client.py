# Claims the users given as arguments on the recipe socket named by its
# environment, one after another, and prints "registered <id>" or "refused
# <id>" (no reply within 1 s) for each. With TAKE_SLOT=1 it then sends
# register_process with its own pid and prints "acknowledged" once answered.
import json
import os
import socket
import sys
import time

sock = socket.create_connection((os.environ["ORV_TCP_ADDRESS"], int(os.environ["ORV_TCP_PORT"])), timeout=10)
buf = ""
decoder = json.JSONDecoder()


def reply(seconds):
    """The next JSON value the server writes, or None after `seconds`."""
    global buf
    deadline = time.time() + seconds
    while True:
        buf = buf.lstrip()
        if buf:
            try:
                value, end = decoder.raw_decode(buf)
                buf = buf[end:]
                return value
            except ValueError:
                pass
        left = deadline - time.time()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return None
        if not chunk:
            raise SystemExit("server closed")
        buf += chunk.decode()


for user in sys.argv[1:]:
    sock.sendall(json.dumps([0, user]).encode())
    got = reply(1.0)
    print(("registered " if got and got[0] == "registered_user" else "refused ") + user, flush=True)
if os.environ.get("TAKE_SLOT") == "1":
    sock.sendall(json.dumps([2, ["register_process", {"pid": os.getpid()}]]).encode())
    got = reply(10)
    print("acknowledged" if got and got[0] == "register_process" else "no answer", flush=True)
