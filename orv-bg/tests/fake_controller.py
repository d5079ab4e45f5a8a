#!/usr/bin/env python3
"""Device controllers on the master end of a pseudo-terminal.

fake_controller.py FD LOG TYPE CONTROLLER[,CONTROLLER...] INTERVAL_MS [REQUESTED_ID]

One controller per CONTROLLER, all on the one line: a random id, optionally
followed by ":KIND" (a model code in place of TYPE) and by flags, each after
a ":" ("21", "21:PV", "21:PV:mute", "21:TEST:flood3000"). Each answers the
reset with an announcement, takes its id from the id assignment, answers
status requests (message ids counting up from 40000) with its kind's status
record (a "PV" its position, which its set_position commands move; a "TEST"
its two channels at rest; other kinds an empty record) and echoes command 300
with the same message id; other commands get no reply. A "mute" controller
answers no status request; a "floodN" controller, once it has its id, writes
N status frames a second unasked and logs their count once a second (a line
"monotonic_s its_id -1 count"). SIGUSR1 makes the last controller fall
silent for good; SIGUSR2 puts noise on the line for good: every frame written
has a corrupted byte and stray bytes follow it. Every frame read is logged to
LOG as "monotonic_s device command message_id", a "PV" controller's
set_position with the position after it.
"""
import errno
import os
import select
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "orv-core", "orv-protocol",
                                "tests", "py"))
from protocol_oracle import cobs_decode, cobs_encode, unmark, varint, write_frame  # noqa: E402


def frame(device_id, command, message_id, record):
    return write_frame(device_id, command, cobs_encode(record), message_id) + b"\r\n"


def set_position(record):
    """The first channel's position of a pinch valve's set_position record, or None."""
    if len(record) >= 6 and record[0] == 1 and record[1] == 1:
        return struct.unpack_from("<f", record, 2)[0]
    return None


def status_record(kind, position):
    """A status reply's record as a controller of `kind` writes it."""
    if kind == "PV":  # one channel: its position
        return varint(1) + struct.pack("<f", position)
    if kind == "TEST":  # two channels: rate and value
        return varint(2) + (varint(0) + varint(0)) * 2
    return b""


def main():
    fd, log_path, default_kind, interval = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[5])
    random_ids, kinds, mute, flood = [], {}, set(), {}
    for spec in sys.argv[4].split(","):
        parts = spec.split(":")
        random_id = int(parts[0])
        random_ids.append(random_id)
        kinds[random_id] = parts[1] if len(parts) > 1 and parts[1] else default_kind
        for flag in parts[2:]:
            if flag == "mute":
                mute.add(random_id)
            elif flag.startswith("flood"):
                flood[random_id] = int(flag[5:])
    requested = int(sys.argv[6]) if len(sys.argv) > 6 else None
    silent = set()
    signal.signal(signal.SIGUSR1, lambda *_: silent.add(random_ids[-1]))
    noisy = []
    signal.signal(signal.SIGUSR2, lambda *_: noisy.append(True))
    log = open(log_path, "a", buffering=1)  # once it exists, SIGUSR1 is handled
    ids = {}  # random id -> assigned device id
    positions = {}  # random id -> a "PV" controller's position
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

    flood_start, flood_sent, flood_logged = None, 0, 0.0

    def flood_due():
        """Writes the flood frames due by now; the seconds until the next one (None without a flood)."""
        nonlocal flood_start, flood_sent, flood_logged, seq
        flooding = [(r, n) for r, n in flood.items() if r in ids and r not in silent]
        if not flooding:
            return None
        now = time.monotonic()
        if flood_start is None:
            flood_start = now
        rate = sum(n for _, n in flooding)
        due = int((now - flood_start) * rate) - flood_sent
        out = b""
        for i in range(due):
            random_id = flooding[i % len(flooding)][0]
            out += frame(ids[random_id], 6, seq, status_record(kinds[random_id], positions.get(random_id, 0.0)))
            seq = 40000 if seq >= 65535 else seq + 1
        flood_sent += due
        if out:
            write(out)
        if now - flood_logged >= 1.0:
            log.write("%.6f %d -1 %d\n" % (now, ids[flooding[0][0]], flood_sent))
            flood_logged = now
        return 1.0 / rate

    while True:
        wait = flood_due()
        if wait is not None and not select.select([fd], [], [], wait)[0]:
            continue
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
            record = cobs_decode(f[11:-1])
            position = None
            if command == 256 and any(ids.get(r) == device and kinds[r] == "PV" for r in random_ids):
                position = set_position(record)
            if position is None:
                log.write("%.6f %d %d %d\n" % (now, device, command, message_id))
            else:
                log.write("%.6f %d %d %d %.6f\n" % (now, device, command, message_id, position))
            for n, random_id in enumerate(random_ids):
                if random_id in silent:
                    continue
                my_id = ids.get(random_id)
                kind = kinds[random_id]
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
                elif command == 256 and device == my_id and position is not None:
                    positions[random_id] = position
                elif command == 6 and my_id is not None and device in (my_id, 255) and random_id not in mute:
                    write(frame(my_id, 6, seq, status_record(kind, positions.get(random_id, 0.0))))
                    seq = 40000 if seq >= 65535 else seq + 1
                elif command == 300 and device == my_id:
                    write(frame(my_id, 300, message_id, b""))


if __name__ == "__main__":
    main()
