#!/usr/bin/env python3
"""Device controllers on the master end of a pseudo-terminal.

fake_controller.py FD LOG TYPE RANDOM_ID[,RANDOM_ID...] INTERVAL_MS [REQUESTED_ID]

One controller per random id, all on the one line. Each answers the reset
with an announcement, takes its id from the id assignment, answers status
requests (message ids counting up from 40000) and echoes command 300 with the
same message id; other commands get no reply. SIGUSR1 makes the last
controller fall silent for good; SIGUSR2 puts noise on the line for good:
every frame written has a corrupted byte and stray bytes follow it. Every frame read is logged to LOG as
"monotonic_s device command message_id".
"""
import errno
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "orv-core", "orv-protocol",
                                "tests", "py"))
from protocol_oracle import cobs_decode, cobs_encode, unmark, varint, write_frame  # noqa: E402


def frame(device_id, command, message_id, record):
    return write_frame(device_id, command, cobs_encode(record), message_id) + b"\r\n"


def main():
    fd, log_path, kind, interval = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[5])
    random_ids = [int(r) for r in sys.argv[4].split(",")]
    requested = int(sys.argv[6]) if len(sys.argv) > 6 else None
    silent = set()
    signal.signal(signal.SIGUSR1, lambda *_: silent.add(random_ids[-1]))
    noisy = []
    signal.signal(signal.SIGUSR2, lambda *_: noisy.append(True))
    log = open(log_path, "a", buffering=1)  # once it exists, SIGUSR1 is handled
    ids = {}  # random id -> assigned device id
    seq = 40000
    buf = b""

    def write(b):
        if noisy and b.startswith(b"\x01"):
            b = b[:3] + bytes([b[3] ^ 0x5A]) + b[4:] + b"\x01\x07\x00\xff\r\n"
        while b:
            try:
                b = b[os.write(fd, b):]
            except BlockingIOError:
                time.sleep(0.0005)

    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError as e:
            if e.errno == errno.EIO:  # no slave open yet
                time.sleep(0.005)
                continue
            raise
        buf += chunk
        while True:
            s = buf.find(b"\x01")
            if s < 0:
                buf = b""
                break
            z = buf.find(b"\x00", s + 11)
            if z < 0 or len(buf) < z + 2:
                buf = buf[s:]
                break
            f, buf = buf[s:z + 1], buf[z + 2:]  # drop the 0x0A
            device, command, message_id = f[1], unmark(f[2:5]), unmark(f[5:8])
            now = time.monotonic()
            log.write("%.6f %d %d %d\n" % (now, device, command, message_id))
            record = cobs_decode(f[11:-1])
            for n, random_id in enumerate(random_ids):
                if random_id in silent:
                    continue
                my_id = ids.get(random_id)
                if command == 8 and device == 255:
                    eds = varint(len(kind)) + kind.encode() + varint(random_id)
                    eds += (b"\x01" + bytes([requested])) if requested is not None and n == 0 else b"\x00"
                    eds += varint(interval)
                    time.sleep(0.005)
                    write(frame(255, 0, 0, eds))
                    write(b"[log] announced\x00\r\n")
                elif command == 7:
                    if len(record) >= 2:
                        rid, p, shift = 0, 1, 0
                        while True:
                            b = record[p]
                            rid |= (b & 0x7F) << shift
                            p += 1
                            shift += 7
                            if not b & 0x80:
                                break
                        if rid == random_id:
                            ids[random_id] = record[0]
                elif command == 6 and my_id is not None and device in (my_id, 255):
                    write(frame(my_id, 6, seq, b""))
                    seq += 1
                elif command == 300 and device == my_id:
                    write(frame(my_id, 300, message_id, b""))


if __name__ == "__main__":
    main()
