# One recipe of a user on the recipe socket: for S seconds asks, in turn,
# "get_device_live" of one of its devices and "update_user_params" of its own
# parameter, each after the last was answered. Prints one JSON line: requests
# asked and answered, those answered later than 100 ms (or never), the
# slowest and the p99 in ms. A request unanswered after <deadline> seconds
# (default 10) counts as never answered.
#   python3 scale_recipe_client.py <port> <user> <seconds> <param name> <devices> [deadline]
import json, socket, sys, time

port, user, seconds, name, devices = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4], int(sys.argv[5])
deadline = float(sys.argv[6]) if len(sys.argv) > 6 else 10.0
s = socket.create_connection(("127.0.0.1", port), timeout=max(30.0, deadline))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
buf = ""
dec = json.JSONDecoder()


def next_value(deadline):
    global buf
    while True:
        buf = buf.lstrip()
        if buf:
            try:
                v, end = dec.raw_decode(buf)
                buf = buf[end:]
                return v
            except ValueError:
                pass
        left = deadline - time.time()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            chunk = s.recv(1 << 16)
        except socket.timeout:
            return None
        if not chunk:
            return None
        buf += chunk.decode()


def wait_for(want, seconds_left):
    deadline = time.time() + seconds_left
    while True:
        v = next_value(deadline)
        if v is None:
            return False
        if want(v):
            return True


s.sendall(json.dumps([0, user]).encode())
wait_for(lambda v: isinstance(v, list) and v and v[0] == "registered_user", deadline)
lat, asked, answered, i = [], 0, 0, 0
end = time.time() + seconds
while time.time() < end:
    i += 1
    for req, want in (
        (["get_device_live", {"device_id": 1 + i % devices}], lambda v: isinstance(v, list) and v and v[0] == "get_device_live"),
        (["update_user_params", {"params": [{"n": name, "d": "int", "v": i}]}], lambda v: v == ["update_user_params", "ack"]),
    ):
        t0 = time.perf_counter()
        s.sendall(json.dumps([2, req]).encode())
        asked += 1
        if wait_for(want, deadline):
            answered += 1
            lat.append((time.perf_counter() - t0) * 1000)
        else:
            lat.append(float("inf"))
lat.sort()
late = sum(1 for x in lat if x > 100)
p99 = lat[min(len(lat) - 1, len(lat) * 99 // 100)] if lat else -1
print(json.dumps({"asked": asked, "answered": answered, "late": late,
                  "max_ms": lat[-1] if lat and lat[-1] != float("inf") else -1, "p99_ms": p99 if p99 != float("inf") else -1}))
