#!/usr/bin/env python3
"""Tossed session cookies in a real browser (Chromium through puppeteer-core):
a page on another port of the server's host, or on a sibling name, sets a
`sessionid` of its own at a path of its choice, junk or the attacker's valid
session. One reply to a request that carries both ends both sessions and
leaves neither in the browser's jar; the next sign-in holds and its logout
ends it. Skipped where Chromium is not installed.

Usage: tossed_cookies.py BINARY NODE_MODULES
"""
import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

BIN, NODE_MODULES = sys.argv[1], sys.argv[2]
check = harness.check
PASSWORD = "Passw0rd!x"
# Names Chromium resolves to the loopback by itself: the server's, and a sibling under the same parent.
NAME, SIBLING = "app.lab.localhost", "evil.lab.localhost"

CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", shutil.which("chromium") or "") if p and os.access(p, os.X_OK)),
                None)
if not CHROMIUM:
    harness.skip("Chromium is not installed (Debian's chromium package)")
if not os.path.isdir(os.path.join(NODE_MODULES, "puppeteer-core")):
    sys.exit(f"no puppeteer-core in {NODE_MODULES} (run scripts/setup.sh)")


class Setter(http.server.BaseHTTPRequestHandler):
    """The other service: /set?value=&path=&domain= sets that session cookie."""

    def do_GET(self):
        if not self.path.startswith("/set?"):
            self.send_error(404)
            return
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True))
        cookie = f"sessionid={q.get('value', '')}; Path={q.get('path', '/')}"
        if q.get("domain"):
            cookie += f"; Domain={q['domain']}"
        body = b"<html>set</html>"
        self.send_response(200)
        self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(harness.Server):
    def env(self):
        return harness.server_env(ALLOWED_HOSTS=NAME)


def register(port, name):
    c = harness.Client(port)
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": harness.REG_CODE})
    check(harness.ok(st, doc), f"registration code: {doc}")
    st, doc = c.call("POST", "/api/auth/register",
                     {"username": name, "password": PASSWORD, "password2": PASSWORD, "token": doc["data"]["token"]})
    check(harness.ok(st, doc), f"register {name}: {doc}")


def sign_in(port, name):
    """A fresh session cookie value of `name`."""
    c = harness.Client(port)
    st, doc = c.login(name, PASSWORD)
    check(harness.ok(st, doc), f"{name} signs in: {doc}")
    return c.jar["sessionid"].value if "sessionid" in c.jar else ""


def short(out):
    """An outcome with its cookie values cut to their first characters."""
    def cut(v):
        if isinstance(v, dict):
            return {k: cut(x) for k, x in v.items()}
        if isinstance(v, list):
            return [cut(x) for x in v]
        return v[:8] if isinstance(v, str) and len(v) > 30 else v
    return json.dumps(cut(out))


def serves(port, value):
    """Whether a session cookie value alone still serves a signed-in route."""
    c = harness.Client(port)
    st, doc = c.raw("GET", "/api/users", headers={"Cookie": f"sessionid={value}"}, cookies=False)
    return harness.code_of(json.loads(doc)) == 0


def main():
    folder = tempfile.mkdtemp(prefix="orv-tossed-")
    server = Server(BIN, folder)
    setter = http.server.ThreadingHTTPServer(("127.0.0.1", harness.free_port()), Setter)
    threading.Thread(target=setter.serve_forever, daemon=True).start()
    # The server's own page, at / where no tossed cookie is sent.
    os.makedirs(os.path.join(folder, "static", "spa"))
    with open(os.path.join(folder, "static", "spa", "index.html"), "w") as f:
        f.write("<html><body>lab</body></html>")
    try:
        if not check(server.start(), f"server starts: {server.log()[-2000:]}"):
            return
        # The first sign-in of the administrator sets the registration code up.
        st, doc = harness.Client(server.http).login("admin", harness.ADMIN_PW)
        check(harness.ok(st, doc), f"admin signs in: {doc}")
        for name in ("ann", "eve"):
            register(server.http, name)
        forms = [("/api", "/api/users"), ("/api/", "/api/users"), ("/api/app", "add"), ("/api/auth/", "logout"),
                 ("/ws/", "upgrade")]
        cases = []
        for path, request in forms:
            for domain in ("", "lab.localhost"):
                for valid in (False, True):
                    value = sign_in(server.http, "eve") if valid else "junk"
                    cases.append({"name": f"at {path}, {'Domain=' + domain if domain else 'host-only'}, "
                                          f"{'the attacker session' if valid else 'junk'}",
                                  "path": path, "domain": domain, "value": value, "request": request})
        run = {"server": f"{NAME}:{server.http}", "ws": f"{NAME}:{server.ws}", "foreign": setter.server_address[1],
               "sibling": SIBLING, "password": PASSWORD, "cases": cases}
        proc = subprocess.run(["node", os.path.join(HERE, "tossed_cookies.js"), CHROMIUM, json.dumps(run)],
                              env=dict(os.environ, NODE_PATH=NODE_MODULES), capture_output=True, text=True,
                              timeout=240)
        if not check(proc.returncode == 0, f"browser run: {proc.stderr[-3000:]}"):
            return
        outcomes = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
        check(len(outcomes) == len(cases), f"{len(outcomes)} outcomes of {len(cases)} cases")
        ended = {"ann": 0, "eve": 0}
        for case, out in zip(cases, outcomes):
            what = f"{case['name']}: {short(out)}"
            check(out["login"] == 0 and len(out["first"]) == 1, f"ann signs in, {what}")
            check(len(out["before"]) == 2 and any(j["path"] == case["path"] for j in out["before"]),
                  f"the other page's cookie is in the jar beside the server's, {what}")
            refused = {"upgrade": False, "logout": 0}.get(case["request"], 1)
            check(out["reply"] == refused, f"the request that carries both is served as one without, {what}")
            check(out["after"] == [], f"one reply leaves no session cookie in the jar, {what}")
            check(out["relogin"] == 0 and len(out["signed_in"]) == 1 and out["signed_in"][0]["path"] == "/",
                  f"the next sign-in sets one cookie at /, {what}")
            check(out["users"] == 0 and out["add"] == 0 and out["upgrade"] is True,
                  f"the next sign-in holds on every route and the upgrade, {what}")
            check(out["still"] == [out["signed_in"][0]["value"]], f"and stays the one cookie, {what}")
            # The logout leaves a session without a sign-in, or none.
            check(out["logout"] == 0 and all(j["path"] == "/" and j["domain"] == NAME for j in out["end"]),
                  f"its logout ends it, {what}")
            for name, value in [("the first", out["first"][0]), ("the next", out["signed_in"][0]["value"]),
                                ("the tossed", case["value"])]:
                check(value == "junk" or not serves(server.http, value),
                      f"{name} session ({value[:8]}) serves nothing once ended, {what}")
            ended["ann"] += 2
            ended["eve"] += case["value"] != "junk"
        # Each session ended is recorded as a logout, the tossed ones as a logout's own.
        def logouts():
            with sqlite3.connect(server.db) as db:
                return {name: db.execute("SELECT count(*) FROM log_event e JOIN user u ON u.id = e.user_id "
                                         "WHERE u.username = ? AND e.event = 'logout'", (name,)).fetchone()[0]
                        for name in ended}
        harness.eventually(lambda: logouts() == ended, seconds=10)
        check(logouts() == ended, f"logout events {logouts()}, expected {ended}")
    finally:
        setter.shutdown()
        server.stop()
    if harness.FAILURES:
        print(f"{len(harness.FAILURES)} failures; the server's log is in {folder}")
        sys.exit(1)
    shutil.rmtree(folder, ignore_errors=True)
    print("ok")


main()
