# Round trips of one recipe-socket client: registers as the lab, then sends
# N requests one after another, each waiting for its whole reply. With
# "echo" it sends the same bytes to a plain echo server instead. Prints the
# seconds taken.
import socket, sys, time

port, n, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
request = b'[2,["join",null]]'
reply = b'["join","ack"]'
if mode == "socket":
    s.sendall(b'[0,"L"]')
    s.recv(4096)
else:
    reply = request

def read_exact(k):
    got = b""
    while len(got) < k:
        chunk = s.recv(k - len(got))
        if not chunk:
            sys.exit("closed")
        got += chunk
    return got

t0 = time.perf_counter()
for _ in range(n):
    s.sendall(request)
    read_exact(len(reply))
print(time.perf_counter() - t0)
