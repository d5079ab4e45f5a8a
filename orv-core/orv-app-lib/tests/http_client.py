#!/usr/bin/env python3
"""Drives the web server under test with http.client and a cookie jar."""
import hashlib
import json
import os
import sys
from email import policy
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support",
                                "python"))
import orv_harness as oh  # noqa: E402

PORT = int(sys.argv[1])
check, FAILURES = oh.check, oh.FAILURES


def main():
    c = oh.Client(PORT)
    origin_ok = f"http://localhost:{PORT}"

    # Envelope and status mapping.
    r, body = c.raw("GET", "/api/ping")
    check(r.status == 200 and body == b'{"message":"pong","status":"success"}', f"ping {r.status} {body!r}")
    check(r.getheader("Content-Type") == "application/json", "envelope content type")
    r, body = c.raw("POST", "/api/ping", body=b"")
    check(r.status == 200, f"201 becomes 200, got {r.status}")

    # Error replies.
    r, body = c.raw("GET", "/api/fail/code")
    check(r.status == 200 and json.loads(body) == {"error": {"code": 12, "message": "recipe is active"}, "status": "error"},
          f"code error {r.status} {body!r}")
    r, body = c.raw("GET", "/api/fail/io")
    doc = json.loads(body)
    check(r.status == 500 and doc["message"].startswith("Io(") and set(doc) == {"message", "status"},
          f"io error {r.status} {body!r}")

    # 404 with an empty body, 405 with Allow.
    for path in ("/api/nothing", "/no-such-file.js", "/../secret.txt", "/%2e%2e/secret.txt", "/.hidden"):
        r, body = c.raw("GET", path)
        check(r.status == 404 and body == b"", f"404 for {path}: {r.status} {body!r}")
    r, body = c.raw("DELETE", "/api/ping")
    check(r.status == 405 and r.getheader("Allow") == "GET, POST", f"405 {r.status} {r.getheader('Allow')}")

    # Static front end with its index file.
    r, body = c.raw("GET", "/")
    check(r.status == 200 and body == b"<html>index</html>", f"index {r.status} {body!r}")
    r, body = c.raw("GET", "/sub/")
    check(r.status == 200 and body == b"<html>sub</html>", f"sub index {r.status} {body!r}")
    check((r.getheader("Content-Type") or "").startswith("text/html"), "html content type")

    # Body limits: 8,000,000 bytes of JSON pass, one more is refused.
    big = b'"' + b"a" * (8_000_000 - 2) + b'"'
    r, body = c.raw("POST", "/api/echo", body=big, headers={"Content-Type": "application/json"})
    check(r.status == 200 and json.loads(body)["message"] == str(len(big)), f"8000000 bytes {r.status}")
    big = b'"' + b"a" * (8_000_001 - 2) + b'"'
    r, body = c.raw("POST", "/api/echo", body=big, headers={"Content-Type": "application/json"})
    check(r.status == 413, f"8000001 bytes: {r.status}")
    r, body = c.raw("POST", "/api/echo", body=b"{}", headers={"Content-Type": "text/plain"})
    check(r.status == 400, f"json without json type: {r.status}")

    # Cookie session: attributes, round trip, tampering, purge.
    r, body = c.raw("POST", "/api/login/42", body=b"")
    cookie = r.getheader("Set-Cookie") or ""
    attrs = [a.strip().lower() for a in cookie.split(";")]
    check(cookie.startswith("sessionid=") and "httponly" in attrs and "samesite=lax" in attrs and "path=/" in attrs,
          f"cookie attributes {cookie!r}")
    check(not any(a.startswith(("secure", "domain", "max-age", "expires")) for a in attrs), f"cookie extras {cookie!r}")
    r, body = c.raw("GET", "/api/whoami")
    check(json.loads(json.loads(body)["message"])["id"] == 42, f"session read {body!r}")
    check(r.getheader("Set-Cookie") is None, "unchanged session writes no cookie")
    good = c.jar["sessionid"].value
    mid = len(good) // 2
    c.jar["sessionid"] = good[:mid] + ("A" if good[mid] != "A" else "B") + good[mid + 1:]
    r, body = c.raw("GET", "/api/whoami")
    check(json.loads(body)["message"] == "anonymous", f"tampered cookie accepted: {body!r}")
    c.jar["sessionid"] = good
    r, body = c.raw("POST", "/api/logout", body=b"")
    check("max-age=0" in (r.getheader("Set-Cookie") or "").lower(), "purge removes the cookie")
    r, body = c.raw("GET", "/api/whoami")
    check(json.loads(body)["message"] == "anonymous", "signed out")

    # Cross-origin allow-list.
    for origin, allowed in ((origin_ok, True), (f"http://127.0.0.1:{PORT}", True), ("http://extra.example:9000", True),
                            ("https://other.example", True), ("http://evil.example", False),
                            (f"http://localhost:{PORT + 1}", False)):
        r, body = c.raw("GET", "/api/ping", headers={"Origin": origin})
        acao = r.getheader("Access-Control-Allow-Origin")
        acac = r.getheader("Access-Control-Allow-Credentials")
        if allowed:
            check(r.status == 200 and acao == origin and acac == "true", f"cors {origin}: {acao} {acac}")
        else:
            check(r.status == 200 and acao is None and acac is None, f"cors refused {origin}: {acao} {acac}")
        r, body = c.raw("OPTIONS", "/api/ping", headers={
            "Origin": origin, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type"})
        if allowed:
            check(r.status == 200 and r.getheader("Access-Control-Allow-Origin") == origin
                  and r.getheader("Access-Control-Max-Age") == "3600"
                  and r.getheader("Access-Control-Allow-Headers") == "content-type", f"preflight {origin}")
        else:
            check(r.status >= 400 and r.getheader("Access-Control-Allow-Origin") is None, f"preflight refused {origin}")
    r, body = c.raw("GET", "/api/ping")
    check(r.getheader("Access-Control-Allow-Origin") is None, "no Origin: no cors headers")

    # Multipart upload built with the email package; the file spills to disk.
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n"
    content = line * (3 * 1024 * 1024 // len(line))
    msg = MIMEMultipart("form-data")
    note = MIMEBase("text", "plain")
    note.set_payload("hello world")
    note.add_header("Content-Disposition", "form-data", name="note")
    msg.attach(note)
    part = MIMEBase("application", "octet-stream")
    part.set_payload(content.decode("ascii"))
    part.add_header("Content-Disposition", "form-data", name="file", filename="blob.txt")
    msg.attach(part)
    raw = msg.as_bytes(policy=policy.HTTP)
    head, _, payload = raw.partition(b"\r\n\r\n")
    ctype = msg["Content-Type"]
    r, body = c.raw("POST", "/api/upload", body=payload, headers={"Content-Type": ctype})
    check(r.status == 200, f"upload {r.status} {body[:200]!r}")
    if r.status == 200:
        data = json.loads(body)["data"]
        check(data.get("note") == "hello world", f"upload text field {data.get('note')!r}")
        f = data.get("file", {})
        check(f.get("size") == len(content) and f.get("sha256") == hashlib.sha256(content).hexdigest(),
              f"upload file {f} expected {len(content)}")
    bad = payload[: len(payload) // 2]
    r, body = c.raw("POST", "/api/upload", body=bad, headers={"Content-Type": ctype})
    check(r.status == 400 and b"Multipart stream is incomplete" in body, f"bad multipart {r.status} {body!r}")

    if FAILURES:
        print(f"{len(FAILURES)} failures", file=sys.stderr)
        sys.exit(1)
    print("all web checks passed")


if __name__ == "__main__":
    main()
