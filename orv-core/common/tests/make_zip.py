#!/usr/bin/env python3
"""Writes a test ZIP: make_zip.py OUT SPEC.json

SPEC: {"comment": text or null, "entries": [{"name", "data" or "hex", "method":
"stored"|"deflate"|"bzip2"|"zstd", "symlink": bool, "mode": int}]}.
zstd entries hold a frame made by the zstd command-line tool.
"""
import json
import struct
import subprocess
import sys
import zipfile
import zlib

METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def main(out, spec_path):
    spec = json.load(open(spec_path))
    zstd = []
    with zipfile.ZipFile(out, "w") as zf:
        for e in spec["entries"]:
            data = bytes.fromhex(e["hex"]) if "hex" in e else e.get("data", "").encode()
            info = zipfile.ZipInfo(e["name"])
            method = e.get("method", "deflate")
            mode = e.get("mode", 0o644)
            if e.get("symlink"):
                mode = 0o120777
            elif e["name"].endswith("/"):
                mode = 0o40755
            else:
                mode |= 0o100000
            info.external_attr = mode << 16
            info.create_system = 3
            if method == "zstd":
                frame = subprocess.run(["zstd", "-q", "-c"], input=data,
                                       stdout=subprocess.PIPE, check=True).stdout
                info.compress_type = zipfile.ZIP_STORED
                zf.writestr(info, frame)
                zstd.append((e["name"], len(data), zlib.crc32(data)))
            else:
                info.compress_type = METHODS[method]
                zf.writestr(info, data)
        if spec.get("comment") is not None:
            zf.comment = spec["comment"].encode()
    if zstd:
        patch(out, {n: (size, crc) for n, size, crc in zstd})


def patch(path, targets):
    """Marks stored entries as zstd (93) with their original size and CRC."""
    buf = bytearray(open(path, "rb").read())
    eocd = buf.rfind(b"PK\x05\x06")
    count, = struct.unpack_from("<H", buf, eocd + 10)
    cd, = struct.unpack_from("<I", buf, eocd + 16)
    pos = cd
    for _ in range(count):
        nlen, xlen, clen = struct.unpack_from("<HHH", buf, pos + 28)
        name = bytes(buf[pos + 46:pos + 46 + nlen]).decode()
        local, = struct.unpack_from("<I", buf, pos + 42)
        if name in targets:
            size, crc = targets[name]
            struct.pack_into("<H", buf, pos + 10, 93)
            struct.pack_into("<I", buf, pos + 16, crc)
            struct.pack_into("<I", buf, pos + 24, size)
            struct.pack_into("<H", buf, local + 8, 93)
            struct.pack_into("<I", buf, local + 14, crc)
            struct.pack_into("<I", buf, local + 22, size)
        pos += 46 + nlen + xlen + clen
    open(path, "wb").write(bytes(buf))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
