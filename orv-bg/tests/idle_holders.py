# A recipe that holds places of the recipe socket for its user: its own
# connection, registered first, then COUNT more that register as the same
# user and sit idle. Once the file GO exists it reports on its own
# connection, prints how many of the idle ones the server closed, and ends.
#   idle_holders.py GO COUNT
import json
import os
import socket
import sys
import time

GO, COUNT = sys.argv[1], int(sys.argv[2])
ADDRESS = (os.environ["ORV_TCP_ADDRESS"], int(os.environ["ORV_TCP_PORT"]))
USER = os.environ["ORV_USER_ID"]
decoder = json.JSONDecoder()


class Conn:
    def __init__(self):
        self.sock = socket.create_connection(ADDRESS, timeout=30)  # only catches a hang
        self.buf = ""

    def send(self, value):
        self.sock.sendall(json.dumps(value).encode())

    def reply(self):
        """The next JSON value the server writes (it writes no separators)."""
        while True:
            self.buf = self.buf.lstrip()
            if self.buf:
                try:
                    value, end = decoder.raw_decode(self.buf)
                    self.buf = self.buf[end:]
                    return value
                except ValueError:
                    pass
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("the server closed the connection")
            self.buf += chunk.decode()

    def register(self):
        self.send([0, USER])
        got = self.reply()
        if got[0] != "registered_user":
            raise SystemExit("not registered: %r" % (got,))

    def request(self, name, payload):
        self.send([2, [name, payload]])
        while True:
            got = self.reply()
            if got[0] == name:
                return got


own = Conn()
own.register()
own.request("register_process", {"pid": os.getpid()})
own.request("update_process", {"status": "running"})
holders = []
for _ in range(COUNT):
    c = Conn()
    c.register()
    holders.append(c)
print("holding", flush=True)
while not os.path.exists(GO):
    time.sleep(0.05)
own.request("update_process", {"status": "complete"})
closed = 0
for c in holders:
    c.sock.setblocking(False)
    try:
        closed += c.sock.recv(1) == b""
    except BlockingIOError:
        pass  # open, nothing to read
    except OSError:
        closed += 1
print("closed", closed, flush=True)
print("done", flush=True)
