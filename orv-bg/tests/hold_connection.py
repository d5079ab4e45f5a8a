# Connects to the recipe socket, registers as the lab and holds the
# connection; writes "<pid> <local port> <registered|closed>" to a file.
import os, socket, sys, time

port, out = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
local = s.getsockname()[1]

def report(result):
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d %s\n" % (os.getpid(), local, result))
    os.rename(tmp, out)

report("")
s.settimeout(3)
try:
    s.sendall(b'[0,"L"]')
    data = s.recv(4096)
except OSError:
    data = None
report("registered" if data else "closed")
time.sleep(30)
