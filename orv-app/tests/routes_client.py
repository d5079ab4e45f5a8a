#!/usr/bin/env python3
"""Drives the routes under test with http.client and a cookie jar.

Usage: routes_client.py PORT DB_PATH SCENARIO
"""
import http.client
import http.cookies
import json
import os
import socket
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support", "python"))
import orv_harness as oh  # noqa: E402

PORT = int(sys.argv[1])
DB = sys.argv[2]
ADMIN_PW = os.environ["RESERVED_ACCOUNT_PASSWORD"]
GOOD_PW = "Passw0rd!x"
check, FAILURES, code_of = oh.check, oh.FAILURES, oh.code_of


class Client(oh.Client):
    """A client of the server under test."""

    def __init__(self, port=PORT):
        super().__init__(port)


def sql(statement, args=()):
    con = sqlite3.connect(DB, timeout=10)
    try:
        cur = con.execute(statement, args)
        rows = cur.fetchall()
        con.commit()
        return rows
    finally:
        con.close()


def wait_rows(statement, args=(), want=1, seconds=8.0):
    end = time.time() + seconds
    rows = sql(statement, args)
    while len(rows) < want and time.time() < end:
        time.sleep(0.05)
        rows = sql(statement, args)
    return rows


def uid(name):
    rows = sql("SELECT id FROM user WHERE username = ?", (name,))
    return rows[0][0] if rows else None


def admin():
    c = Client()
    st, doc = c.login("admin", ADMIN_PW)
    check(st == 200 and code_of(doc) == 0, f"admin login {st} {doc}")
    return c


def set_policy(**cols):
    for k, v in cols.items():
        sql(f"UPDATE app_settings SET {k} = ?", (v,))


def register(name, pw=GOOD_PW, code="opensesame"):
    """A new account through the registration routes; its signed-in client."""
    set_policy(registration_code=code)
    c = Client()
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": code})
    check(code_of(doc) == 0, f"access for {name}: {doc}")
    st, doc = c.call("POST", "/api/auth/register",
                     {"username": name, "password": pw, "password2": pw, "token": doc["data"]["token"]})
    check(code_of(doc) == 0, f"register {name}: {doc}")
    return c


def scenario_table():
    c = Client()
    for method, path, status, allow in [
        ("GET", "/api/auth", 404, None),
        ("GET", "/api/system/unknown", 404, None),
        ("GET", "/api/users/5", 404, None),
        ("GET", "/api/users/", 404, None),
        ("GET", "/index.html", 404, None),
        ("GET", "/", 404, None),
        ("GET", "/api/auth/login", 405, "POST"),
        ("POST", "/api/users", 405, "GET"),
        ("GET", "/api/users/3/info/save", 405, "POST"),
        ("GET", "/api/system/admin/password/reset", 405, "POST"),
        ("POST", "/api/system", 405, "GET"),
        ("GET", "/api/system/datetime/update", 405, "POST"),
        ("GET", "/api/system/libraries/upload", 405, "POST"),
        ("POST", "/api/system/python/packages", 405, "GET"),
    ]:
        resp, data = c.raw(method, path)
        check(resp.status == status and data == b"", f"{method} {path}: {resp.status} {data!r}")
        if allow:
            check(resp.getheader("Allow") == allow, f"{method} {path} Allow {resp.getheader('Allow')}")
    # Extractors refuse before the handler runs.
    resp, _ = c.raw("GET", "/api/auth/password/reset", headers=oh.WRITING_GET)
    check(resp.status == 400, f"reset request without username {resp.status}")
    resp, _ = c.raw("POST", "/api/auth/login", b"{not json", {"Content-Type": "application/json"})
    check(resp.status == 400, f"login with bad JSON {resp.status}")
    resp, _ = c.raw("POST", "/api/auth/login", json.dumps({"username": "x"}).encode(),
                    {"Content-Type": "application/json"})
    check(resp.status == 400, f"login without password {resp.status}")


def scenario_access():
    adm = admin()
    std = register("alice")
    register("bob")
    a, b = uid("alice"), uid("bob")
    anon = Client()
    OK, NO, BAD = 0, 1, 5
    info_req = {"info": {"password_update_requested": True}}
    rows = [
        # method, path, body, {caller: expected code}
        ("GET", "/api/users", None, {"none": NO, "std": OK, "admin": OK}),
        ("POST", f"/api/users/{a}/info", info_req, {"none": NO, "std": OK, "admin": OK}),
        ("POST", f"/api/users/{b}/info", info_req, {"none": NO, "std": NO, "admin": OK}),
        ("POST", f"/api/users/{a}/info", {"info": {"role": 2}}, {"std": NO}),
        ("POST", f"/api/users/{a}/info", {"info": {"locked": False}}, {"std": NO}),
        ("POST", f"/api/users/{a}/info", {"info": {"password_update_granted": True}}, {"std": NO}),
        ("POST", f"/api/users/{a}/info", {"info": {"failed_login_count": 0}}, {"std": NO}),
        ("POST", f"/api/users/{a}/permissions", {"permissions": {"can_modify_recipes": True}},
         {"none": NO, "std": NO, "admin": OK}),
        ("POST", f"/api/users/{b}/settings", {"settings": {}}, {"none": NO, "std": NO, "admin": OK}),
        ("POST", f"/api/users/{a}/settings", {"settings": {}}, {"std": OK}),
        ("POST", "/api/users/L/info", info_req, {"none": NO, "std": BAD, "admin": BAD}),
        ("POST", "/api/system/admin/password/reset", None, {"none": NO, "std": NO}),
        ("POST", "/api/system/application/settings", {"app_settings": {}}, {"none": NO, "std": NO, "admin": OK}),
    ]
    callers = {"none": anon, "std": std, "admin": adm}
    for method, path, body, expect in rows:
        for who, want in expect.items():
            st, doc = callers[who].call(method, path, body)
            check(st == 200 and code_of(doc) == want, f"{who} {method} {path} {body}: {st} {doc}")
            if want == NO:
                check(doc == {"error": {"code": 1, "message": "unauthorized"}, "status": "error"}, f"refusal shape {doc}")
    check(sql("SELECT role FROM user WHERE id = ?", (a,)) == [(1,)], "refused role change left the role")
    # Refused before the body is read.
    resp, data = anon.raw("POST", f"/api/users/{a}/info", b"{broken", {"Content-Type": "application/json"})
    check(resp.status == 200 and json.loads(data)["error"]["code"] == 1, f"no session, broken body {resp.status} {data!r}")
    # A forged cookie is no session.
    forged = Client()
    forged.jar.load("sessionid=AAAA")
    st, doc = forged.call("GET", "/api/users")
    check(code_of(doc) == NO, f"forged cookie {doc}")
    st, doc = adm.call("POST", "/api/system/admin/password/reset")
    check(code_of(doc) == 0 and doc["data"] == {"token": None, "username": None, "code": 1}
          and doc["message"] == "successfully reset admin password to default value", f"admin reset {doc}")
    check(wait_rows("SELECT id FROM log_event WHERE event = 'changed password' AND user_id = ?", (uid("admin"),)),
          "admin reset queued its event")


def scenario_reread():
    adm = admin()
    carol = register("carol")
    dave = register("dave")
    c_id, d_id = uid("carol"), uid("dave")
    # A promotion and a demotion count from the next request of the session.
    st, doc = dave.call("POST", f"/api/users/{c_id}/settings", {"settings": {}})
    check(code_of(doc) == 1, f"standard user on another account {doc}")
    adm.call("POST", f"/api/users/{d_id}/info", {"info": {"role": 2}})
    st, doc = dave.call("POST", f"/api/users/{c_id}/permissions", {"permissions": {"can_modify_recipes": True}})
    check(code_of(doc) == 0, f"promoted session acts as administrator {doc}")
    adm.call("POST", f"/api/users/{d_id}/info", {"info": {"role": 1}})
    st, doc = dave.call("POST", f"/api/users/{c_id}/permissions", {"permissions": {"can_modify_recipes": True}})
    check(code_of(doc) == 1, f"demoted session refused {doc}")
    # Locked, then deleted: refused at once.
    st, doc = carol.call("GET", "/api/users")
    check(code_of(doc) == 0, f"carol before the lock {doc}")
    adm.call("POST", f"/api/users/{c_id}/info", {"info": {"locked": True}})
    st, doc = carol.call("GET", "/api/users")
    check(code_of(doc) == 1, f"locked account refused {doc}")
    sql("DELETE FROM user_permissions WHERE user_id = ?", (d_id,))
    sql("DELETE FROM user_settings WHERE user_id = ?", (d_id,))
    sql("DELETE FROM log_event WHERE user_id = ?", (d_id,))
    sql("DELETE FROM user WHERE id = ?", (d_id,))
    st, doc = dave.call("GET", "/api/users")
    check(code_of(doc) == 1, f"deleted account refused {doc}")


def scenario_lockout():
    admin()
    register("erin").call("POST", "/api/auth/logout")
    set_policy(allowed_failed_login_attempts=3, failed_login_lockout_min=5)
    c = Client()
    for n in (1, 2, 3):
        st, doc = c.login("erin", "wrong")
        check(code_of(doc) == 6 and doc["error"]["message"] == "invalid password"
              and doc["message"] == "failed login for user: erin", f"wrong password {n}: {doc}")
    e = uid("erin")
    events = sql("SELECT event, detail FROM log_event WHERE user_id = ? AND event LIKE '%attempt%' "
                 "ORDER BY timestamp, id", (e,))
    check(events == [("failed login attempt", "failed login 1 of 3 allowed attempts"),
                     ("failed login attempt", "failed login 2 of 3 allowed attempts"),
                     ("allowed login attempts exceeded", "failed login 3 of 3 allowed attempts")], f"events {events}")
    row = sql("SELECT failed_login_count, failed_login_lockout_start IS NOT NULL FROM user WHERE id = ?", (e,))
    check(row == [(0, 1)], f"lockout row {row}")
    before = sql("SELECT count(*) FROM log_event")[0][0]
    st, doc = c.login("erin", GOOD_PW)
    check(code_of(doc) == 11 and doc["error"]["message"] == "user account locked", f"inside the window {doc}")
    check(sql("SELECT count(*) FROM log_event")[0][0] == before, "no event inside the window")
    sql("UPDATE user SET failed_login_lockout_start = '2000-01-01T00:00:00+00:00' WHERE id = ?", (e,))
    st, doc = c.login("erin", GOOD_PW)
    check(code_of(doc) == 0, f"after the window {doc}")
    check(sql("SELECT failed_login_lockout_start FROM user WHERE id = ?", (e,)) == [(None,)], "lockout start emptied")
    # The locked flag refuses whatever the window.
    sql("UPDATE user SET locked = 1 WHERE id = ?", (e,))
    st, doc = Client().login("erin", GOOD_PW)
    check(code_of(doc) == 11, f"locked flag {doc}")


def scenario_expiry():
    admin()
    register("frank").call("POST", "/api/auth/logout")
    f = uid("frank")
    sql("UPDATE user SET password_last_updated = '2000-01-01T00:00:00+00:00', failed_login_count = 2 WHERE id = ?", (f,))
    set_policy(password_expiration_days=1)
    c = Client()
    st, doc = c.login("frank", GOOD_PW)
    check(code_of(doc) == 22 and doc["message"] == "password reset required"
          and doc["error"] == {"code": 22, "message": "password expired"}, f"expired {doc}")
    data = doc["data"]
    check(list(data) == ["login", "user_id", "username", "is_admin", "token", "permissions", "settings"], f"keys {data}")
    check(data["login"] is False and data["user_id"] is None and data["username"] == "frank"
          and isinstance(data["token"], str) and len(data["token"]) == 30, f"expired data {data}")
    check(sql("SELECT failed_login_count FROM user WHERE id = ?", (f,)) == [(2,)], "count kept on expiry")
    token = data["token"]
    body = {"username": "frank", "password": "N3w!passw", "password2": "N3w!passw", "token": token}
    cases = [
        (dict(body, username="george"), 8, None),
        (dict(body, token="x" * 30), 8, None),
        (dict(body, password="Nodigit!x", password2="Nodigit!x"), 5,
         "Your password must contain at lease one digit.<br>\n<br>Your password must:<br>\n"),
        (dict(body, password2="N3w!passX"), 5, "The passwords do not match.<br>"),
        (dict(body, password=GOOD_PW, password2=GOOD_PW), 5,
         "Your new password cannot be the same as your previous password.<br>"),
    ]
    for req, want, text in cases:
        st, doc = c.call("POST", "/api/auth/password/reset", req)
        check(code_of(doc) == want, f"reset {req}: {doc}")
        if text:
            check(doc["error"]["message"].startswith(text), f"policy text {doc['error']['message']!r}")
    st, doc = Client().call("POST", "/api/auth/password/reset", body)
    check(code_of(doc) == 16, f"another session has no token {doc}")
    st, doc = c.call("POST", "/api/auth/password/reset", body)
    check(code_of(doc) == 0 and doc["data"] == {"token": None, "username": None, "code": 1}
          and doc["message"] == "successfully reset password", f"reset {doc}")
    st, doc = c.call("POST", "/api/auth/password/reset", body)
    check(code_of(doc) == 16, f"token used once {doc}")
    st, doc = c.login("frank", "N3w!passw")
    check(code_of(doc) == 0, f"login with the new password {doc}")
    check(sql("SELECT failed_login_count FROM user WHERE id = ?", (f,)) == [(0,)], "count cleared by the login")
    check(wait_rows("SELECT id FROM log_event WHERE event = 'changed password' AND user_id = ?", (f,)),
          "password change recorded")


def scenario_login():
    c = Client()
    st, doc = c.login("admin", ADMIN_PW)
    a = uid("admin")
    data = doc["data"]
    check(doc["message"] == f"successful login for user: admin, user_id: {a}" and doc["status"] == "success"
          and "error" not in doc, f"success {doc}")
    check(list(data) == ["login", "user_id", "username", "is_admin", "token", "permissions", "settings"], f"keys {data}")
    check(data["login"] is True and data["user_id"] == str(a) and data["is_admin"] is True and data["token"] is None,
          f"data {data}")
    # The record carries the settings row under "permissions" and the flags under "settings".
    check(sorted(data["permissions"]) == ["id", "user_id"], f"permissions key {data['permissions']}")
    check(data["settings"].get("can_modify_recipes") is True, f"settings key {data['settings']}")
    for name, pw, code, text in [("Admin", ADMIN_PW, 65535, "invalid login"),
                                 ("nobody", "x", 65535, "invalid login"),
                                 ("admin", "wrong", 6, "invalid password")]:
        st, doc = Client().login(name, pw)
        check(st == 200 and doc["error"] == {"code": code, "message": text}
              and doc["message"] == f"failed login for user: {name}"
              and doc["data"] == {"login": False, "user_id": None, "username": None, "is_admin": False,
                                  "token": None, "permissions": None, "settings": None}, f"failure {name}: {doc}")
    check(code_of(c.call("GET", "/api/users")[1]) == 0, "signed in")
    for _ in range(2):
        st, doc = c.call("POST", "/api/auth/logout")
        check(doc == {"data": {"logout": True}, "message": "logged out user", "status": "success"}, f"logout {doc}")
    check(code_of(c.call("GET", "/api/users")[1]) == 1, "signed out")
    events = sql("SELECT event FROM log_event WHERE user_id = ? AND event IN ('login', 'logout') "
                 "ORDER BY timestamp, id", (a,))
    check(events == [("login",), ("logout",)], f"one login, one logout {events}")


def scenario_cookies():
    """A reply sets the session cookie when the session holds an entry at its end, or to clear a cookie the
    request sent; never an empty session for a request without one."""
    admin()
    register("gina").call("POST", "/api/auth/logout")
    register("hank").call("POST", "/api/auth/logout")
    sql("UPDATE user SET password_last_updated = '2000-01-01T00:00:00+00:00' WHERE id = ?", (uid("hank"),))
    set_policy(password_expiration_days=1)

    def sets(client, method, path, body=None):
        """The reply's session cookies (the client's jar takes them), and its JSON."""
        payload = None if body is None else json.dumps(body).encode()
        # The only GET here is the reset ask.
        headers = {"Content-Type": "application/json"} if body else dict(oh.WRITING_GET) if method == "GET" else {}
        resp, data = client.raw(method, path, payload, headers)
        return [v for v in resp.headers.get_all("Set-Cookie") or [] if v.startswith("sessionid=")], json.loads(data)

    bad = {"username": "gina", "password": GOOD_PW, "password2": GOOD_PW, "token": "x" * 30}
    for method, path, body in [("POST", "/api/auth/logout", None),
                               ("POST", "/api/auth/login", {"username": "gina", "password": "wrong"}),
                               ("POST", "/api/auth/registration/code", {"code": "wrong"}),
                               ("POST", "/api/auth/register", dict(bad, username="ivan")),
                               ("POST", "/api/auth/password/reset", bad),
                               ("GET", "/api/auth/password/reset?username=nobody", None)]:
        cookies, doc = sets(Client(), method, path, body)
        check(cookies == [], f"{method} {path} without a cookie: {cookies} {doc}")

    signed = Client()
    asking = Client()
    joining = Client()
    cases = [
        ("login", signed, "POST", "/api/auth/login", {"username": "admin", "password": ADMIN_PW}, 0),
        ("expired password", Client(), "POST", "/api/auth/login", {"username": "hank", "password": GOOD_PW}, 22),
        ("registration code", joining, "POST", "/api/auth/registration/code", {"code": "opensesame"}, 0),
        ("reset asked signed in", signed, "GET", "/api/auth/password/reset?username=admin", None, 0),
        ("reset asked signed out", asking, "GET", "/api/auth/password/reset?username=gina", None, 0),
    ]
    for what, client, method, path, body, code in cases:
        cookies, doc = sets(client, method, path, body)
        check(len(cookies) == 1 and code_of(doc) == code, f"{what}: {cookies} {doc}")
        if what == "registration code":
            token = doc["data"]["token"]
            cookies, doc = sets(joining, "POST", "/api/auth/register",
                                {"username": "ivan", "password": GOOD_PW, "password2": GOOD_PW, "token": token})
            check(len(cookies) == 1 and code_of(doc) == 0, f"register: {cookies} {doc}")

    # A cookie sent that holds a sign-in, held one, or was never sealed here: logout clears it.
    stale = Client()
    stale.login("admin", ADMIN_PW)
    kept = http.cookies.SimpleCookie()
    kept["sessionid"] = stale.jar["sessionid"].value
    stale.call("POST", "/api/auth/logout")
    valid = Client()
    valid.login("admin", ADMIN_PW)
    tampered = Client()
    value = valid.jar["sessionid"].value
    tampered.jar["sessionid"] = value[:-2] + ("AA" if value[-2:] != "AA" else "BB")
    stale.jar = kept
    for what, client in [("valid", valid), ("stale", stale), ("tampered", tampered)]:
        cookies, doc = sets(client, "POST", "/api/auth/logout")
        check(len(cookies) == 1 and code_of(doc) == 0, f"logout with a {what} cookie: {cookies} {doc}")


def scenario_registration():
    admin()
    set_policy(registration_code="Code42", cycle_registration_code=0)
    c = Client()
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": "code42"})
    check(doc == {"error": {"code": 20, "message": "invalid registration access code"}, "status": "error"}, f"case {doc}")
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": "Code42"})
    check(doc["data"]["expiration_seconds"] == 120 and len(doc["data"]["token"]) == 30
          and doc["message"] == "registration authorization granted", f"access {doc}")
    token = doc["data"]["token"]
    body = {"username": "hana", "password": GOOD_PW, "password2": GOOD_PW, "token": token}
    for req, want in [(dict(body, token="y" * 30), 6),
                      (dict(body, password="short1!"), 5),
                      (dict(body, username="admin"), 21)]:
        st, doc = c.call("POST", "/api/auth/register", req)
        check(st == 200 and code_of(doc) == want, f"register {req}: {doc}")
    st, doc = Client().call("POST", "/api/auth/register", body)
    check(code_of(doc) == 6, f"no token in another session {doc}")
    st, doc = c.call("POST", "/api/auth/register", body)
    h = uid("hana")
    check(code_of(doc) == 0 and doc["message"] == f"successful login for user: hana, user_id: {h}", f"registered {doc}")
    check(sql("SELECT role, locked, failed_login_count FROM user WHERE id = ?", (h,)) == [(1, 0, 0)], "new row")
    check(sql("SELECT event FROM log_event WHERE user_id = ? ORDER BY timestamp, id", (h,))
          == [("create account",), ("login",)], "create account, then login")
    st, doc = c.call("POST", "/api/auth/register", dict(body, username="hana2"))
    check(code_of(doc) == 6, f"token serves one registration {doc}")
    # Cycling: the used code no longer opens the route.
    set_policy(cycle_registration_code=1)
    register("ivan", code="Code42")
    new_code = sql("SELECT registration_code FROM app_settings")[0][0]
    check(new_code != "Code42" and len(new_code) == 12, f"cycled code {new_code}")
    st, doc = Client().call("POST", "/api/auth/registration/code", {"code": "Code42"})
    check(code_of(doc) == 20, f"old code refused {doc}")
    sql("UPDATE app_settings SET registration_code = NULL")
    st, doc = Client().call("POST", "/api/auth/registration/code", {"code": ""})
    check(code_of(doc) == 20, f"no code set {doc}")


INVALID_USERNAME = {"error": {"code": 5, "message": "invalid username"}, "status": "error"}


def scenario_registration_names():
    """A name that could be mistaken for another is refused after the token
    check and before the password policy, whatever the body's form; the token
    stays for the next try."""
    admin()
    set_policy(registration_code="names-code", cycle_registration_code=0)
    c = Client()
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": "names-code"})
    token = doc["data"]["token"]
    refused = ["", "\x00", "a\x00b", "tab\tname", "line\nbreak", "cr\r", "\x1f", "del\x7f", " lead", "trail ",
               "\u00a0lead", "trail\u00a0", " "]
    forms = {
        "object": lambda name, pw, tok: {"username": name, "password": pw, "password2": pw, "token": tok},
        "array": lambda name, pw, tok: [name, pw, pw, tok],
    }
    for form, body in forms.items():
        for name in refused:
            st, doc = c.call("POST", "/api/auth/register", body(name, GOOD_PW, token))
            check(st == 200 and doc == INVALID_USERNAME, f"{form} {name!r}: {st} {doc}")
            # The token is checked first, the name before the password policy.
            st, doc = c.call("POST", "/api/auth/register", body(name, GOOD_PW, "y" * 30))
            check(code_of(doc) == 6, f"{form} {name!r} with a wrong token: {doc}")
            st, doc = c.call("POST", "/api/auth/register", body(name, "short", token))
            check(doc == INVALID_USERNAME, f"{form} {name!r} with a weak password: {doc}")
        # Outer arrays are no register body.
        for outer in ([body("ok name", GOOD_PW, token)], [body(" lead", GOOD_PW, token)]):
            st, doc = c.call("POST", "/api/auth/register", outer)
            check(st == 400, f"{form} in an outer array: {st} {doc}")
    names = [r[0] for r in sql("SELECT username FROM user")]
    check(not [n for n in names if n.strip() != n or any(ord(ch) < 32 or ord(ch) == 127 for ch in n)],
          f"no such account was made: {names}")
    # The token stayed; names with inner blanks and names differing only in case are accounts of their own.
    accepted = ["in ner", "in\u00a0ner", "Case", "case", "CASE", "\u00e9t\u00e9"]
    for i, name in enumerate(accepted):
        if i:
            st, doc = c.call("POST", "/api/auth/registration/code", {"code": "names-code"})
            token = doc["data"]["token"]
        form = list(forms)[i % 2]
        st, doc = c.call("POST", "/api/auth/register", forms[form](name, GOOD_PW, token))
        check(code_of(doc) == 0, f"{form} {name!r}: {doc}")
        c.call("POST", "/api/auth/logout")
    for name in accepted:
        check(len(sql("SELECT id FROM user WHERE username = ?", (name,))) == 1, f"account {name!r}")


def scenario_reset():
    adm = admin()
    register("judy").call("POST", "/api/auth/logout")
    j = uid("judy")
    other, first = Client(), Client()  # other asks first: it plays the attacker
    path = "/api/auth/password/reset?username=judy"
    pending = {"token": None, "username": None, "code": 2}
    notified = "an administrator has been notified of your password reset request"
    st, doc = other.call("GET", path, headers=oh.WRITING_GET)
    check(doc["data"] == pending and doc["message"] == notified, f"request {doc}")
    check(sql("SELECT password_update_requested FROM user WHERE id = ?", (j,)) == [(1,)], "request stored")
    check(wait_rows("SELECT id FROM log_event WHERE user_id = ? AND event = 'password update requested'", (j,)),
          "request recorded")
    st, doc = Client().call("GET", "/api/auth/password/reset?username=nobody", headers=oh.WRITING_GET)
    check(doc == {"error": {"code": 5, "message": "invalid username"}, "status": "error"}, f"unknown name {doc}")
    # A second session asks while the request is pending: the request and any grant are dropped.
    adm.call("POST", f"/api/users/{j}/info", {"info": {"password_update_granted": True}})
    st, doc = first.call("GET", path, headers=oh.WRITING_GET)
    check(doc["data"] == pending and doc["message"] == notified, f"second session {doc}")
    check(sql("SELECT password_update_granted FROM user WHERE id = ?", (j,)) == [(0,)], "grant cleared")
    # A grant given while nothing is pending serves no one: the next request holds anew, without it.
    adm.call("POST", f"/api/users/{j}/info", {"info": {"password_update_granted": True}})
    st, doc = other.call("GET", path, headers=oh.WRITING_GET)
    check(doc["data"] == pending, f"first session after the drop gets no token {doc}")
    check(sql("SELECT password_update_granted FROM user WHERE id = ?", (j,)) == [(0,)], "grant not carried over")
    # first asks again: other's new request is dropped; then first holds the next one.
    for _ in range(2):
        st, doc = first.call("GET", path, headers=oh.WRITING_GET)
        check(doc["data"] == pending, f"first asks {doc}")
    adm.call("POST", f"/api/users/{j}/info", {"info": {"password_update_granted": True}})
    st, doc = first.call("GET", path, headers=oh.WRITING_GET)
    check(doc["data"]["code"] == 1 and doc["data"]["username"] == "judy" and len(doc["data"]["token"]) == 30
          and doc["message"] == "an administrator has granted your password reset request", f"granted {doc}")
    token = doc["data"]["token"]
    body = {"username": "judy", "password": "Fr3sh!pass", "password2": "Fr3sh!pass", "token": token}
    st, doc = other.call("POST", "/api/auth/password/reset", body)
    check(code_of(doc) == 16, f"other session cannot use the token {doc}")
    st, doc = first.call("POST", "/api/auth/password/reset", body)
    check(code_of(doc) == 0 and doc["data"]["code"] == 1, f"reset {doc}")
    check(sql("SELECT password_update_requested, password_update_granted FROM user WHERE id = ?", (j,)) == [(0, 0)],
          "flags cleared")
    check(code_of(Client().login("judy", "Fr3sh!pass")[1]) == 0, "new password logs in")
    st, doc = first.call("GET", path, headers=oh.WRITING_GET)
    check(doc["data"] == pending, f"starts over {doc}")
    # A signed-in session gets a token for its own user at once.
    st, doc = adm.call("GET", "/api/auth/password/reset?username=judy", headers=oh.WRITING_GET)
    check(doc["data"]["code"] == 0 and doc["data"]["username"] == "admin" and len(doc["data"]["token"]) == 30
          and doc["message"] == "reset password request granted", f"signed in {doc}")
    # A signed-in session of a locked or missing account gets none.
    kate = register("kate")
    k = uid("kate")
    adm.call("POST", f"/api/users/{k}/info", {"info": {"locked": True}})
    st, doc = kate.call("GET", "/api/auth/password/reset?username=kate", headers=oh.WRITING_GET)
    check(doc["data"] == pending, f"locked account's session {doc}")
    for event in ("login", "account locked", "password update requested"):
        wait_rows("SELECT id FROM log_event WHERE user_id = ? AND event = ?", (k, event))
    sql("UPDATE user SET locked = 0, password_update_granted = 1 WHERE id = ?", (k,))
    for table in ("user_permissions", "user_settings", "log_event"):
        sql(f"DELETE FROM {table} WHERE user_id = ?", (k,))
    sql("DELETE FROM user WHERE id = ?", (k,))
    st, doc = kate.call("GET", "/api/auth/password/reset?username=kate", headers=oh.WRITING_GET)
    check(doc == {"error": {"code": 5, "message": "invalid username"}, "status": "error"}, f"missing account {doc}")


def ask_reset(name, source):
    """A signed-out password reset ask from a loopback address: (seconds, reply)."""
    t0 = time.time()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=Client.TIMEOUT, source_address=(source, 0))
    conn.request("GET", f"/api/auth/password/reset?username={name}", headers=oh.WRITING_GET)
    resp = conn.getresponse()
    doc = json.loads(resp.read())
    conn.close()
    return time.time() - t0, doc


def ask_events(*names):
    """The recorded ask events of these accounts, once their queued jobs have run."""
    ids = [uid(n) for n in names]

    def count():
        return sql("SELECT count(*) FROM log_event WHERE user_id IN (%s) AND event IN "
                   "('password update requested', 'password update revoked')" % ",".join("?" * len(ids)), ids)[0][0]
    before, end = -1, time.time() + 8
    while count() != before and time.time() < end:
        before = count()
        time.sleep(0.5)
    return count()


def scenario_reset_burst():
    """Signed-out reset asks are all answered, but recorded at most 10 a
    minute per name and 60 a minute per address; a second client asking
    meanwhile is served and recorded, and logins still record every attempt."""
    adm = admin()
    crowd = [f"crowd{i}" for i in range(8)]
    for name in ["ann", "bob"] + crowd:
        register(name).call("POST", "/api/auth/logout")
    answers = []

    def burst():
        for _ in range(25):  # one name from one address
            answers.append(ask_reset("ann", "127.0.0.3")[1])
        for _ in range(10):  # many names from one address
            for name in crowd:
                answers.append(ask_reset(name, "127.0.0.4")[1])

    t = threading.Thread(target=burst)
    t.start()
    polite, signed_in = [], []  # (seconds, reply) of a second client's asks and an administrator's requests
    while t.is_alive() and len(polite) < 8:
        polite.append(ask_reset("bob", "127.0.0.5"))
        t0 = time.time()
        st, doc = adm.call("GET", "/api/users")
        signed_in.append((time.time() - t0, code_of(doc)))
        time.sleep(0.05)
    t.join()
    check(polite, "the second client asked while the burst ran")
    check(all(secs < 5 for secs, _ in polite + signed_in),
          f"served within 5 s: {[round(secs, 2) for secs, _ in polite + signed_in]}")
    check(all(doc["data"]["code"] == 2 for _, doc in polite) and all(c == 0 for _, c in signed_in),
          f"second clients answered: {polite[:2]} {signed_in[:2]}")
    check(len(answers) == 105 and all(a["data"] == {"token": None, "username": None, "code": 2} for a in answers),
          f"every ask answered as before: {len(answers)} {[a for a in answers if a.get('data', {}).get('code') != 2][:2]}")
    recorded = ask_events("ann")
    check(recorded == 10, f"per name: {recorded} events of 25 asks")
    recorded = ask_events(*crowd)
    check(recorded == 60, f"per address: {recorded} events of 80 asks")
    recorded = ask_events("bob")
    check(recorded == len(polite), f"second client: {recorded} events of {len(polite)} asks")

    # Logins from the bounded address keep their lockout and record every attempt.
    set_policy(allowed_failed_login_attempts=3, failed_login_lockout_min=1)
    for _ in range(4):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=Client.TIMEOUT, source_address=("127.0.0.3", 0))
        conn.request("POST", "/api/auth/login", body=json.dumps({"username": "ann", "password": "wrong-Pw1!"}),
                     headers={"Content-Type": "application/json"})
        last = json.loads(conn.getresponse().read())
        conn.close()
    check(code_of(last) == 11, f"locked out after the allowed attempts: {last}")
    attempts = sql("SELECT count(*) FROM log_event WHERE user_id = ? AND event IN "
                   "('failed login attempt', 'allowed login attempts exceeded')", (uid("ann"),))[0][0]
    check(attempts == 3, f"every attempt before the lockout recorded: {attempts}")


def scenario_users():
    adm = admin()
    register("kim").call("POST", "/api/auth/logout")
    for n in range(10):
        sql("INSERT INTO user (username, role, locked) VALUES (?, 1, 0)", (f"u{n:02d}",))
    total = sql("SELECT count(*) FROM user")[0][0]
    st, doc = adm.call("GET", "/api/users")
    d = doc["data"]
    names = [r["username"] for r in d["users"]]
    check(doc["message"] == "successfully fetched users" and names == sorted(names, reverse=True)
          and len(names) == min(20, total), f"default list {names}")
    check(all("password_hash" not in r for r in d["users"]) and list(d["users"][0])[0] == "id", "rows without hash")
    check(list(d)[1:] == ["next_url", "prev_url", "next_page", "prev_page", "page", "per_page", "sort_key",
                          "sort_order", "total_records", "total_pages"], f"paging keys {list(d)}")
    st, doc = adm.call("GET", "/api/users?per_page=10&page=2&sort_key=role&sort_order=0")
    d = doc["data"]
    check(d["total_records"] == total and d["total_pages"] == (total + 9) // 10 and len(d["users"]) == total - 10
          and d["sort_key"] == "role" and d["sort_order"] == 0, f"second page {d}")
    resp, _ = adm.raw("GET", "/api/users?page=x")
    check(resp.status == 400, f"bad query {resp.status}")

    k, g = uid("kim"), uid("guest")
    def info(target, body):
        return adm.call("POST", f"/api/users/{target}/info", {"info": body})[1]
    def events(target):
        return sql("SELECT event, detail FROM log_event WHERE user_id = ? AND event NOT IN "
                   "('create account', 'login', 'logout') ORDER BY timestamp, id", (target,))
    doc = info(k, {"locked": True})
    check(doc["message"] == "successfully updated user" and doc["data"]["info"]["locked"] is True
          and "password_hash" not in doc["data"]["info"], f"lock {doc}")
    info(k, {"locked": True})
    info(k, {"password_update_requested": False})
    info(k, {"role": 2})
    info(g, {"role": 2})
    info(k, {"password_update_granted": False})
    # Each HTTP worker has its own queue: the three events are stored in any
    # order, each with the time it was queued.
    wait_rows("SELECT id FROM log_event WHERE user_id = ? AND event IN "
              "('account locked', 'changed role', 'password update revoked')", (k,), want=3)
    check(events(k) == [("account locked", "account locked state changed from unlocked  to locked"),
                        ("changed role", "changed role from from standard user  to admin"),
                        ("password update revoked", None)], f"events {events(k)}")
    check(events(g) == [] and sql("SELECT role FROM user WHERE id = ?", (g,)) == [(1,)], "reserved role kept")
    sql("UPDATE user SET failed_login_count = 4, failed_login_lockout_start = '2000-01-01T00:00:00+00:00' WHERE id = ?", (k,))
    info(k, {"failed_login_count": 3})
    check(sql("SELECT failed_login_count FROM user WHERE id = ?", (k,)) == [(4,)], "count 3 ignored")
    info(k, {"failed_login_count": 0})
    check(sql("SELECT failed_login_count, failed_login_lockout_start FROM user WHERE id = ?", (k,)) == [(0, None)],
          "count 0 clears")

    u0 = uid("u00")
    st, doc = adm.call("POST", f"/api/users/{u0}/permissions", {"permissions": {"can_modify_recipes": True}})
    rows = doc["data"]["permissions"]
    check(doc["message"] == "successfully updated user permissions" and len(rows) == 6
          and [r["value"] for r in rows] == [False, False, False, False, True, False], f"permissions {doc}")
    st, doc = adm.call("POST", f"/api/users/{u0}/settings", {"settings": {"x": 1}})
    check(doc == {"data": {"settings": []}, "message": "successfully updated user settings", "status": "success"},
          f"settings {doc}")
    for path, body, status, code, text in [
        (f"/api/users/{k}/setups", {}, 400, 65535, "unknown"),
        (f"/api/users/{k}/things", {}, 400, 7, "invalid model"),
        ("/api/users/abc/info", {}, 400, 5, "invalid request content"),
        ("/api/users/4294967297/info", {"info": {}}, 200, 5, "invalid request content"),
    ]:
        st, doc = adm.call("POST", path, body)
        check(st == status and doc["error"] == {"code": code, "message": text}, f"{path}: {st} {doc}")
        if status == 400:
            check(doc["message"] == text, f"{path} message {doc}")
    st, doc = adm.call("POST", f"/api/users/{k}/info", {"info": {"locked": "yes"}})
    check(st == 500 and doc["status"] == "error", f"wrong shape {st} {doc}")
    st, doc = adm.call("POST", "/api/users/999999/info", {"info": {"locked": True}})
    check(st == 500 and "user with id 999999 not found" in doc["message"], f"missing account {st} {doc}")


UNAUTHORIZED = {"error": {"code": 1, "message": "unauthorized"}, "status": "error"}


def scenario_info_forms():
    """The administrator rule is read from the typed body, whatever its form."""
    adm = admin()
    std = register("olga")
    register("zed")
    o, z = uid("olga"), uid("zed")
    # UserInfo in order: locked, password_last_updated, password_update_requested,
    # password_update_granted, failed_login_count, failed_login_lockout_start, role.
    slots = ["locked", None, "password_update_requested", "password_update_granted", "failed_login_count", None, "role"]

    def forms(key, value):
        arr = [None] * 7
        arr[slots.index(key)] = value
        return [("object", {"info": {key: value}}), ("info as array", {"info": arr}),
                ("outer array", [{key: value}]), ("both arrays", [arr])]

    admin_keys = [("locked", False), ("role", 2), ("password_update_granted", True), ("failed_login_count", 0)]
    for key, value in admin_keys:
        for form, body in forms(key, value):
            st, doc = std.call("POST", f"/api/users/{o}/info", body)
            check(doc == UNAUTHORIZED, f"standard user, {key} as {form}: {doc}")
            st, doc = adm.call("POST", f"/api/users/{z}/info", body)
            check(code_of(doc) == 0, f"administrator, {key} as {form}: {doc}")
    # A null counts as absent; other keys stay open to the account itself.
    for form, body in forms("password_update_requested", False) + forms("role", None) + forms("locked", None):
        st, doc = std.call("POST", f"/api/users/{o}/info", body)
        check(code_of(doc) == 0, f"standard user, open body as {form} {body}: {doc}")
    check(sql("SELECT role, locked, password_update_granted FROM user WHERE id = ?", (o,)) == [(1, 0, 0)],
          "the standard account is unchanged")
    check(sql("SELECT role FROM user WHERE id = ?", (z,)) == [(2,)], "the administrator's change holds")


def scenario_rights():
    adm = admin()
    std = register("pia")
    p, a = uid("pia"), uid("admin")
    # Audit events are deleted by an administrator only, also through the redirect.
    ids = [r[0] for r in sql("SELECT id FROM log_event ORDER BY id")]
    body = {"method": "delete", "ids": ids}
    for path in (f"/api/users/{p}/logs/batch", "/api/users/L/logs/batch"):
        st, doc = std.call("POST", path, body)
        check(doc == UNAUTHORIZED, f"standard user deletes audit events at {path}: {doc}")
    resp, _ = std.raw("POST", "/api/system/logs/batch", json.dumps(body).encode(), {"Content-Type": "application/json"})
    location = resp.getheader("Location") or ""
    check(resp.status == 307 and location.endswith("/api/users/L/logs/batch"), f"redirect {resp.status} {location}")
    st, doc = std.call("POST", "/api/users/L/logs/batch", body)
    check(doc == UNAUTHORIZED, f"after the redirect {doc}")
    check(sql("SELECT count(*) FROM log_event WHERE id IN (%s)" % ",".join(map(str, ids)))[0][0] == len(ids),
          "nothing deleted")
    st, doc = adm.call("POST", "/api/users/L/logs/batch", body)
    check(code_of(doc) == 0 and doc["data"]["deleted_count"] == len(ids), f"administrator deletes {doc}")
    # Recorded through the audit queue, just after the reply.
    check(oh.eventually(lambda: sql("SELECT user_id, detail FROM log_event WHERE event = 'purged system logs'")
                        == [(a, f"deleted {len(ids)} system log events")]), "purge recorded")

    # Recipe code sent with a queue request needs the recipe permission.
    for who, path in ((std, f"/api/app/recipe/queue/{p}"), (std, "/api/app/recipe/queue/L")):
        st, doc = who.call("POST", path, {"force": False, "code": "import os"})
        check(doc == UNAUTHORIZED, f"queue with code {path}: {doc}")
        st, doc = who.call("POST", path, {"force": False})
        check(doc != UNAUTHORIZED, f"queue without code {path}: {doc}")
    # The array form carries "code" as well.
    st, doc = std.call("POST", f"/api/app/recipe/queue/{p}", ["import os", False])
    check(doc == UNAUTHORIZED or st == 400, f"queue with code, array form: {st} {doc}")
    adm.call("POST", f"/api/users/{p}/permissions", {"permissions": {"can_modify_recipes": True}})
    st, doc = std.call("POST", f"/api/app/recipe/queue/{p}", {"force": False, "code": "import os"})
    check(doc != UNAUTHORIZED, f"queue with code and the permission: {doc}")

    # A demoted administrator keeps none of the flags.
    adm.call("POST", f"/api/users/{p}/info", {"info": {"role": 2}})
    flags = "can_update_application, can_modify_hub_datetime, can_delete_recipe_logs, " \
            "can_download_recipe_logs, can_modify_recipes, can_modify_libraries"
    adm.call("POST", f"/api/users/{p}/permissions", {"permissions": {k.strip(): True for k in flags.split(",")}})
    check(sql(f"SELECT {flags} FROM user_permissions WHERE user_id = ?", (p,)) == [(1,) * 6], "all flags set")
    st, doc = adm.call("POST", f"/api/users/{p}/info", {"info": {"role": 1}})
    check(code_of(doc) == 0, f"demotion {doc}")
    check(sql(f"SELECT {flags} FROM user_permissions WHERE user_id = ?", (p,)) == [(0,) * 6], "flags reset")
    # Without a demotion the flags stay.
    adm.call("POST", f"/api/users/{p}/permissions", {"permissions": {"can_modify_recipes": True}})
    adm.call("POST", f"/api/users/{p}/info", {"info": {"role": 1, "locked": False}})
    check(sql("SELECT can_modify_recipes FROM user_permissions WHERE user_id = ?", (p,)) == [(1,)], "standard stays")


def raw_request(cookie, method, path, headers, first=b""):
    """Sends a request's headers (and `first`, never a whole body) on a socket of its own."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{PORT}"] + headers
    if cookie:
        lines.append(f"Cookie: {cookie}")
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + first)
    return s


def read_reply(s, seconds):
    """(status, headers text, body) of the reply, or None when none came within `seconds`."""
    s.settimeout(seconds)
    data = b""
    try:
        while True:
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                head = data[:head_end].decode("latin-1")
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                if len(data) >= head_end + 4 + length:
                    return int(head.split(" ")[1]), head, data[head_end + 4:head_end + 4 + length]
            chunk = s.recv(65536)
            if not chunk:
                return None
            data += chunk
    except (socket.timeout, OSError):
        return None


def run_scenario(scope, arg=3):
    """Runs the scenario named by argument `arg` from a client's globals; exit 1 on failures."""
    scope["scenario_" + sys.argv[arg]]()
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)", file=sys.stderr)
        sys.exit(1)


def main():
    run_scenario(globals())


if __name__ == "__main__":
    main()
