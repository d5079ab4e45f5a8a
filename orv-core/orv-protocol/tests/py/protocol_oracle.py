#!/usr/bin/env python3
"""Independent encoder and decoder of device protocol v1 frames.

  protocol_oracle.py emit         prints "name hex-frame" for every case
  protocol_oracle.py check FILE   reads "name hex-frame" lines, decodes each
                                  frame and prints "name ok" or "name FAIL ..."
"""
import struct
import sys


class DecodeError(Exception):
    pass


# ---- record encoding -------------------------------------------------------

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(buf, pos, bits):
    max_bytes = (bits + 6) // 7
    value = 0
    for i in range(max_bytes):
        if pos >= len(buf):
            raise DecodeError("end")
        b = buf[pos]
        pos += 1
        if i == max_bytes - 1:
            if b >= (1 << (bits - 7 * i)):
                raise DecodeError("varint")
            return value | (b << (7 * i)), pos
        value |= (b & 0x7F) << (7 * i)
        if not b & 0x80:
            return value, pos
    raise DecodeError("varint")


class Uint:
    def __init__(self, bits):
        self.bits = bits

    def enc(self, v):
        return bytes([v]) if self.bits == 8 else varint(v)

    def dec(self, buf, pos):
        if self.bits == 8:
            if pos >= len(buf):
                raise DecodeError("end")
            return buf[pos], pos + 1
        return read_varint(buf, pos, self.bits)


class Sint:
    def __init__(self, bits):
        self.bits = bits

    def enc(self, v):
        return varint(((v << 1) ^ (v >> (self.bits - 1))) & ((1 << self.bits) - 1))

    def dec(self, buf, pos):
        u, pos = read_varint(buf, pos, self.bits)
        return (u >> 1) ^ -(u & 1), pos


class Float:
    def __init__(self, fmt):
        self.fmt = fmt
        self.size = struct.calcsize(fmt)

    def enc(self, v):
        return struct.pack(self.fmt, v)

    def dec(self, buf, pos):
        if pos + self.size > len(buf):
            raise DecodeError("end")
        return struct.unpack_from(self.fmt, buf, pos)[0], pos + self.size


class Enum:
    def __init__(self, variants):
        self.variants = variants

    def enc(self, v):
        return varint(v)

    def dec(self, buf, pos):
        v, pos = read_varint(buf, pos, 32)
        if v >= self.variants:
            raise DecodeError("enum")
        return v, pos


class Str:
    def __init__(self, cap=None):
        self.cap = cap

    def enc(self, v):
        b = v.encode("utf-8")
        return varint(len(b)) + b

    def dec(self, buf, pos):
        n, pos = read_varint(buf, pos, 64)
        if pos + n > len(buf):
            raise DecodeError("end")
        try:
            s = buf[pos:pos + n].decode("utf-8")
        except UnicodeDecodeError:
            raise DecodeError("utf8")
        if self.cap is not None and n > self.cap:
            raise DecodeError("rejected")
        return s, pos + n


class Opt:
    def __init__(self, inner):
        self.inner = inner

    def enc(self, v):
        return b"\x00" if v is None else b"\x01" + self.inner.enc(v)

    def dec(self, buf, pos):
        if pos >= len(buf):
            raise DecodeError("end")
        flag = buf[pos]
        if flag == 0:
            return None, pos + 1
        if flag != 1:
            raise DecodeError("option")
        return self.inner.dec(buf, pos + 1)


class Vec:
    def __init__(self, inner):
        self.inner = inner

    def enc(self, v):
        return varint(len(v)) + b"".join(self.inner.enc(e) for e in v)

    def dec(self, buf, pos):
        n, pos = read_varint(buf, pos, 64)
        out = []
        for _ in range(n):
            e, pos = self.inner.dec(buf, pos)
            out.append(e)
        return out, pos


class Arr:
    def __init__(self, inner, n):
        self.inner, self.n = inner, n

    def enc(self, v):
        assert len(v) == self.n
        return b"".join(self.inner.enc(e) for e in v)

    def dec(self, buf, pos):
        out = []
        for _ in range(self.n):
            e, pos = self.inner.dec(buf, pos)
            out.append(e)
        return out, pos


class Rec:
    def __init__(self, *fields):
        self.fields = fields

    def enc(self, v):
        assert len(v) == len(self.fields)
        return b"".join(f.enc(x) for f, x in zip(self.fields, v))

    def dec(self, buf, pos):
        out = []
        for f in self.fields:
            x, pos = f.dec(buf, pos)
            out.append(x)
        return tuple(out), pos


U8, U16, U32 = Uint(8), Uint(16), Uint(32)
I32 = Sint(32)
F32, F64 = Float("<f"), Float("<d")
BOOL = Enum(2)  # 0 or 1, anything else rejected
TEXT32, TEXT16 = Str(32), Str(16)


# ---- COBS and frames ---------------------------------------------------------

def cobs_encode(data):
    out = bytearray([0])
    code_at, run = 0, 1
    for b in data:
        if b == 0:
            out[code_at] = run
            code_at, run = len(out), 1
            out.append(0)
            continue
        out.append(b)
        run += 1
        if run == 0xFF:
            out[code_at] = 0xFF
            code_at, run = len(out), 1
            out.append(0)
    out[code_at] = run
    return bytes(out) + b"\x00"


def cobs_decode(data):
    out = bytearray()
    i = 0
    while i < len(data):
        code = data[i]
        i += 1
        if code == 0 or i + code - 1 > len(data):
            raise DecodeError("cobs")
        out += data[i:i + code - 1]
        i += code - 1
        if code != 0xFF and i < len(data):
            out.append(0)
    return bytes(out)


def mark(value):
    hi, lo = value >> 8, value & 0xFF
    marker = 1 | (2 if hi == 0 else 0) | (4 if lo == 0 else 0)
    return bytes([marker, max(hi, 1), max(lo, 1)])


def unmark(p):
    hi = max(p[1] - 1, 0) if p[0] & 2 else p[1]
    lo = max(p[2] - 1, 0) if p[0] & 4 else p[2]
    return hi << 8 | lo


def checksum(frame):
    total = 0
    for i, b in enumerate(frame):
        if 5 <= i <= 10:
            continue
        if b == 0:
            break
        total += b
    return total & 0xFFFF


def write_frame(device_id, command, payload, message_id=0):
    frame = bytearray([1, device_id]) + mark(command) + mark(message_id) + mark(0) + payload
    frame[8:11] = mark(checksum(frame))
    return bytes(frame)


def read_frame(frame):
    s = frame.index(1)
    z = frame.index(0, s + 11)
    body = frame[s:z + 1]
    if checksum(body) != unmark(body[8:11]):
        raise DecodeError("checksum")
    return body[1], unmark(body[2:5]), body[11:z]


# ---- the cases -----------------------------------------------------------------

START = Rec(U8, U8, U8, F32, Opt(F32), Opt(U8))
PSTAT = Rec(Opt(F32), Opt(F32), Opt(F32))
MF_SCALING = Rec(Opt(TEXT16), *[Opt(F32)] * 8)
SSTAT = Rec(Opt(F32), Opt(F32), Opt(TEXT32), Opt(F32), Opt(U8))
PUMP_STATUS = Rec(F64, F32, U8)
OPT_POINT = Rec(Opt(F32), Opt(F32), Opt(F32))
POINT = Rec(F32, F32, F32)
READING = Rec(Opt(F32), Opt(U8))


def cmds(inner):
    return Vec(Opt(inner))


def stored():
    x, sets = 0.25, []
    for _ in range(3):
        pts = []
        for _ in range(5):
            pts.append((x, x + 1, x + 2))
            x += 3
        sets.append(pts)
    return sets


START12 = [None if c % 4 == 3 else (c % 2, 1 + c % 2, c % 5, 0.5 * c,
                                     None if c % 3 else 2.25 * c, None if c % 3 else c % 7)
           for c in range(12)]

CASES = {
    "eds": (0, 0, Rec(Str(), U32, Opt(U8), U16), ("peristaltic_pump", 0xDEADBEEF, 7, 1000)),
    "eds_254_run": (9, 0, Rec(Str(), U32, Opt(U8), U16), ("x" * 248, 5, 7, 9)),
    "eds_long": (9, 0, Rec(Str(), U32, Opt(U8), U16), ("abcdefghij" * 400, 65536, None, 65535)),
    "reset": (255, 8, Rec(BOOL, U32), (1, 5000)),
    "id_assignment": (12, 7, Rec(U8, U32, U8), (12, 123456789, 1)),
    "start_12": (3, 256, cmds(START), START12),
    "stop": (3, 257, cmds(U8), [1, None, 1]),
    "change_speed": (3, 258, cmds(Rec(U8, F32)), [None, (4, 0.5)]),
    "pump_status": (3, 6, Vec(PUMP_STATUS), [(1.5, 2.0, 1), (0.0, -1.0, 0), (1e300, 3.5, 2)]),
    "orvane_set_config": (4, 1, Rec(Opt(TEXT32), cmds(PSTAT), cmds(PSTAT)),
                          ("Pump A", [(100.0, None, 20.5), None], [(None, 200.0, 1.0)])),
    "orvane_calc_frequency": (4, 259, cmds(U8), [0, None, 255]),
    "orvane_status": (4, 6, Vec(Rec(F32, I32, U8)),
                      [(60.0, -3, 1), (-1.0, -2147483648, 2), (0.0, 2147483647, 0)]),
    "masterflex_set_config": (5, 1, Rec(Opt(TEXT32), cmds(PSTAT), cmds(MF_SCALING)),
                              (None, [None], [("SN-0123456789ABC", 1000.0, 0.0, 4000.0, 150.0,
                                               986.0, 7.5, 3961.0, 150.0)])),
    "masterflex_set_calibration": (5, 260, cmds(Rec(U8, U8, Opt(F32))), [(1, 1, 148.5), (0, 0, None)]),
    "tricontinent_set_config": (6, 1, Rec(Opt(TEXT32), cmds(SSTAT), cmds(Rec(Opt(U8)))),
                                ("Syringe \u00b5", [(60.0, 14.5, "glass", 5000.0, 3), None],
                                 [(2,), (None,)])),
    "tricontinent_status": (6, 6, Vec(Rec(U16, F32, F32, U32)),
                            [(0x4145, 12.5, 100.0, 4294967295), (0, 0.0, 0.0, 0)]),
    "initialize": (6, 261, U16, 32768),
    "set_plunger": (6, 260, cmds(U8), [2, None]),
    "rotary_set_position": (6, 259, cmds(Rec(U8, Opt(U8))), [(3, None), None, (5, 1)]),
    "balance_status": (7, 6, Vec(READING), [(12.5, 0), (None, None), (3.0, None)]),
    "balance_tare": (7, 257, cmds(U8), [None, 1]),
    "pressure_status": (8, 6, Vec(READING), [(760.0, 0)]),
    "ph_status": (9, 6, Vec(Opt(F32)), [7.25, None]),
    "ph_set_calibration": (9, 256, cmds(Opt(F32)), [None, 7.0, None]),
    "od_status": (10, 6, Vec(Rec(Opt(F32), Opt(F32), Opt(F32))), [(None, 0.75, 12.0)]),
    "od_set_config": (10, 1, Rec(Opt(TEXT32), Opt(Arr(Arr(POINT, 5), 3)),
                                 Opt(Arr(Arr(Opt(OPT_POINT), 5), 3))),
                      ("OD", stored(), [[None, (1.0, None, 2.0), None, None, None],
                                        [None] * 5, [None, None, None, None, (None, None, 9.5)]])),
    "pinch_set_position": (11, 256, cmds(F32), [0.25]),
    "pinch_status": (11, 6, Vec(F32), [1.0, 0.0]),
    "common_set_config": (12, 1, Opt(TEXT32), "W\u00e4ge \u00b5 12345678901234567890123"),
    "test_set_roc": (13, 257, cmds(U16), [65535, None, 0]),
    "test_status": (13, 6, Vec(Rec(U16, U32)), [(7, 4294967295), (0, 0)]),
    "tff_set_config": (14, 1, Rec(Arr(Opt(Rec(Opt(TEXT32), Opt(PSTAT), Opt(MF_SCALING))), 3),
                                  Opt(Rec(Opt(TEXT32))), Opt(Rec(Opt(TEXT32))), Opt(Rec(Opt(TEXT32)))),
                       ([None, ("Buffer", (10.0, None, None), None), None], ("Balance",), None,
                        (None,))),
    "tff_action": (14, 256, Rec(Arr(Opt(Rec(Enum(3), Opt(START))), 3), Arr(Opt(Enum(2)), 3),
                                Arr(Opt(Enum(2)), 3), Opt(Rec(Enum(2), Opt(F32)))),
                   ([(0, (0, 1, 3, 10.0, None, None)), (1, None), None], [None, 0, 1],
                    [None, None, None], (1, 0.5))),
    "tff_status": (14, 6, Rec(Arr(Opt(PUMP_STATUS), 3), Arr(Opt(READING), 3), Arr(Opt(READING), 3),
                              Opt(F32)),
                   ([(1.5, 2.0, 1), None, None], [None, (12.5, 0), None], [(1.0, 1), None, None],
                    None)),
}

def emit():
    for name, (device_id, command, schema, value) in CASES.items():
        payload = cobs_encode(schema.enc(value))
        print(name, write_frame(device_id, command, payload).hex())


def check(path):
    seen = 0
    with open(path) as f:
        for line in f:
            name, frame_hex = line.split()
            device_id, command, schema, value = CASES[name]
            try:
                got_id, got_cmd, stuffed = read_frame(bytes.fromhex(frame_hex))
                decoded, _ = schema.dec(cobs_decode(stuffed), 0)
            except (DecodeError, ValueError) as e:
                print(name, "FAIL", repr(e))
                continue
            want = schema.dec(schema.enc(value), 0)[0]
            if (got_id, got_cmd) != (device_id, command):
                print(name, "FAIL header", got_id, got_cmd)
            elif decoded != want:
                print(name, "FAIL value", decoded, want)
            else:
                print(name, "ok")
            seen += 1
    print("checked", seen)


if __name__ == "__main__":
    if sys.argv[1] == "emit":
        emit()
    else:
        check(sys.argv[2])
