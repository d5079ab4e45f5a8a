# A one-shot time server: binds a free loopback port, writes it to a file,
# serves one connection and exits.
#   good:   sends a Datetime object and a newline, then closes
#   empty:  closes at once
#   silent: sends nothing and holds the connection until the peer closes it (at most 30 s)
#   invalid: sends a Datetime object naming no real time (month 13)
import json, os, socket, sys

mode, port_file = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
srv.settimeout(20)
conn, _ = srv.accept()
if mode == "good":
    conn.sendall((json.dumps({"datetime": "2030-01-02 03:04:05", "year": 2030, "month": 1, "day": 2,
                              "hour": 3, "minute": 4, "second": 5}) + "\n").encode())
elif mode == "invalid":
    conn.sendall(json.dumps({"datetime": "2030-13-02 03:04:05", "year": 2030, "month": 13, "day": 2,
                             "hour": 3, "minute": 4, "second": 5}).encode())
elif mode == "silent":
    conn.settimeout(30)
    try:
        conn.recv(1)
    except OSError:
        pass
conn.close()
