#!/usr/bin/env python3
"""Signs an application-update package (a ZIP archive).

The signature is Ed25519 (made by `openssl pkeyutl -sign -rawin`) over the
SHA-256 of the manifest: one line per file entry in central-directory order,
"name<TAB>sha256-hex<LF>". It is written with the signer and the target triple
as the archive comment.

  sign_update.py PACKAGE.zip KEY.pem --triple x86_64-unknown-linux-gnu
  sign_update.py PACKAGE.zip KEY.pem --triple T --comment-only | zip -z PACKAGE.zip
  sign_update.py --public-key KEY.pem      # hex for UPDATE_PUBLIC_KEY
  openssl genpkey -algorithm ed25519 -out KEY.pem   # a new key
"""
import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

SIGNER = "orvane-update-packager"
ZSTD = 93


def raw_entry(path, info):
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        name_len, extra_len = struct.unpack("<HH", head[26:30])
        f.seek(info.header_offset + 30 + name_len + extra_len)
        return f.read(info.compress_size)


def content(path, zf, info):
    if info.compress_type == ZSTD:
        return subprocess.run(["zstd", "-d", "-c", "-q"], input=raw_entry(path, info),
                              stdout=subprocess.PIPE, check=True).stdout
    return zf.read(info)


def manifest(path):
    out = b""
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            if info.filename.endswith("/"):
                continue
            name = info.orig_filename.encode("utf-8") if info.flag_bits & 0x800 else \
                info.orig_filename.encode("cp437")
            out += name + b"\t" + hashlib.sha256(content(path, zf, info)).hexdigest().encode() + b"\n"
    return out


def sign(digest, key):
    with tempfile.TemporaryDirectory() as d:
        msg = os.path.join(d, "digest")
        with open(msg, "wb") as f:
            f.write(digest)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", msg],
                              stdout=subprocess.PIPE, check=True).stdout


def public_key_hex(key):
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         stdout=subprocess.PIPE, check=True).stdout
    return der[-32:].hex()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("package", nargs="?")
    p.add_argument("key", nargs="?")
    p.add_argument("--triple", default="x86_64-unknown-linux-gnu")
    p.add_argument("--signer", default=SIGNER)
    p.add_argument("--comment-only", action="store_true", help="print the comment instead of writing it")
    p.add_argument("--public-key", metavar="KEY", help="print the raw public key in hex and exit")
    a = p.parse_args()
    if a.public_key:
        print(public_key_hex(a.public_key))
        return 0
    if not a.package or not a.key:
        p.error("PACKAGE and KEY are required")
    signature = sign(hashlib.sha256(manifest(a.package)).digest(), a.key)
    comment = json.dumps({"signer": a.signer, "triple": a.triple, "signature": signature.hex()})
    if a.comment_only:
        sys.stdout.write(comment)
        return 0
    with zipfile.ZipFile(a.package, "a") as zf:
        zf.comment = comment.encode()
    return 0


if __name__ == "__main__":
    sys.exit(main())
