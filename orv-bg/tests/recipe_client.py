# A recipe as the server starts it: it connects to the recipe socket named
# by its environment, registers, asks, answers a prompt and ends. Every reply
# it gets is printed to standard output, one per line.
import json
import os
import socket
import time

sock = socket.create_connection((os.environ["ORV_TCP_ADDRESS"], int(os.environ["ORV_TCP_PORT"])), timeout=10)
buf = ""
decoder = json.JSONDecoder()


def replies(n):
    """The next n JSON values the server writes (it writes no separators)."""
    global buf
    out = []
    deadline = time.time() + 10
    while len(out) < n:
        buf = buf.lstrip()
        if buf:
            try:
                value, end = decoder.raw_decode(buf)
                out.append(value)
                buf = buf[end:]
                continue
            except ValueError:
                pass
        if time.time() > deadline:
            raise SystemExit("timed out waiting for replies")
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("server closed")
        buf += chunk.decode()
    for v in out:
        print(json.dumps(v))
    return out


def request(name, payload):
    return json.dumps([2, [name, payload]])


sock.sendall(json.dumps([0, os.environ["ORV_USER_ID"]]).encode())
replies(1)
# Two requests in one write.
sock.sendall((request("register_process", {"pid": os.getpid()}) +
              request("update_process", {"status": "running"})).encode())
replies(2)
# One request split over two writes.
prompt = request("set_recipe_prompt", {"prompt": {"message": "Add the buffer", "timeout_s": None,
                                                  "start_time": 0, "pause_recipe": False}})
sock.sendall(prompt[:20].encode())
time.sleep(0.1)
sock.sendall(prompt[20:].encode())
replies(1)
# Wait until the person answers: the prompt is gone and only the
# acknowledgement comes back.
while True:
    sock.sendall(request("get_recipe_prompt", None).encode())
    (reply,) = replies(1)
    if reply == ["get_recipe_prompt", "ack"]:
        break
    time.sleep(0.05)
print("done")
sock.close()
