#!/usr/bin/env python3
"""Stored setups, layouts and recipes over HTTP: save, list, fetch, upload
and activation. Reuses the cookie-jar client of routes_client.

Usage: stored_client.py PORT DB_PATH SCENARIO
"""
import json
import sys
from email import policy
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart

import routes_client as rc
from routes_client import check, code_of, sql, uid

ROW_KEYS = ["id", "name", "description", "timestamp", "public", "user_id"]
PAGING_KEYS = ["next_url", "prev_url", "next_page", "prev_page", "page", "per_page", "sort_key", "sort_order",
               "total_records", "total_pages"]
TEE = {"containers": {"2": {"container": {"type": "T junction", "name": "tee"}}}}


def ana():
    """The standard user "ana" (registered on first use), signed in."""
    if uid("ana") is None:
        rc.admin()  # the first login makes the settings row the registration code lives in
        c = rc.register("ana")
    else:
        c = rc.Client()
        st, doc = c.login("ana", rc.GOOD_PW)
        check(code_of(doc) == 0, f"ana login {doc}")
    return c, uid("ana")


def rows(table, owner):
    return sql(f"SELECT id, name, description, public, user_id, timestamp FROM {table} WHERE user_id = ? ORDER BY id",
               (owner,))


def err(doc):
    return doc.get("error") if isinstance(doc, dict) else None


def scenario_routes():
    c, a = ana()
    for method, path, status, allow in [
        ("GET", "/api/app/setup/activate", 405, "POST"),
        ("GET", "/api/app/recipe/activate", 405, "POST"),
        ("GET", f"/api/users/{a}/setups/save", 405, "POST"),
        ("GET", f"/api/users/{a}/setups/save/3", 405, "POST"),
        ("GET", f"/api/users/{a}/setups/upload", 405, "POST"),
        ("POST", f"/api/users/{a}/setups/3", 405, "GET"),
        ("GET", "/api/setups/1/2", 404, None),
    ]:
        resp, data = c.raw(method, path)
        check(resp.status == status and data == b"", f"{method} {path}: {resp.status} {data!r}")
        if allow:
            check(resp.getheader("Allow") == allow, f"{method} {path} Allow {resp.getheader('Allow')}")
    # Every stored-model route needs a signed-in caller.
    anon = rc.Client()
    for method, path in [("GET", "/api/setups"), ("GET", "/api/setups/1"), ("GET", f"/api/users/{a}/setups"),
                         ("POST", "/api/app/setup/activate")]:
        st, doc = anon.call(method, path, {} if method == "POST" else None)
        check(st == 200 and err(doc) == {"code": 1, "message": "unauthorized"}, f"anonymous {path}: {st} {doc}")


def scenario_register():
    ana()


def scenario_save():
    c, a = ana()
    adm = rc.admin()
    me = uid("admin")
    save = f"/api/users/{a}/setups/save"

    st, doc = c.call("POST", save, {"force": False, "name": "A", "description": "d", "setup": {"k": 1}})
    check(st == 200 and doc == {"message": "successfully saved user Setup: A", "status": "success"}, f"create {doc}")
    first = rows("setup", a)
    check(len(first) == 1 and first[0][1:5] == ("A", "d", 0, a) and first[0][5], f"created row {first}")
    st, doc = c.call("POST", save, {"force": False, "name": "A"})
    check(st == 400 and doc == {"message": "Setup with name A already exists.", "error": {"code": 3, "message": None},
                                "status": "error"}, f"used name {st} {doc}")
    # Forced save by name: the same row, description kept, public reset, timestamp unchanged.
    c.call("POST", save, {"force": False, "name": "P", "public": True})
    st, doc = c.call("POST", save, {"force": 1, "name": "A", "public": True})
    st, doc = c.call("POST", save, {"force": True, "name": "A", "setup": {"k": 2}})
    now = rows("setup", a)
    check(code_of(doc) == 0 and len(now) == 2 and now[0] == first[0], f"forced by name {now} vs {first}")
    check(sql("SELECT setup FROM setup WHERE id = ?", (first[0][0],)) == [('{"k":2}',)], "document replaced")
    # Forced save under a name not used yet creates the row.
    st, doc = c.call("POST", save, {"force": True, "name": "B"})
    check(code_of(doc) == 0 and [r[1] for r in rows("setup", a)] == ["A", "P", "B"], f"forced new {rows('setup', a)}")
    # "force" is read as 0/1 or a boolean only.
    for bad in ({"force": 2, "name": "C"}, {"name": "C"}, {"force": "1", "name": "C"}):
        st, doc = c.call("POST", save, bad)
        check(st == 400, f"force {bad}: {st} {doc}")
    check(len(rows("setup", a)) == 3, "refused bodies write nothing")

    # Update by id: own name refused without force; another owner's row is not found.
    rid = first[0][0]
    st, doc = c.call("POST", f"{save}/{rid}", {"force": False, "name": "A"})
    check(st == 400 and err(doc)["code"] == 3, f"id with used name {doc}")
    st, doc = c.call("POST", f"{save}/{rid}", {"force": True, "name": "A2", "description": "new"})
    check(code_of(doc) == 0 and rows("setup", a)[0][1:3] == ("A2", "new"), f"update by id {rows('setup', a)}")
    adm.call("POST", f"/api/users/{me}/setups/save", {"force": False, "name": "mine"})
    theirs = rows("setup", me)[0][0]
    st, doc = c.call("POST", f"{save}/{theirs}", {"force": True, "name": "stolen"})
    check(st == 200 and err(doc) == {"code": 2, "message": "record not found"}, f"foreign id {doc}")
    check(rows("setup", me)[0][1] == "mine", "foreign row untouched")

    # A body's user_id moves a row only for an administrator.
    for client, target, owner_after in [(c, a, a), (adm, a, me)]:
        client.call("POST", f"/api/users/{target}/setups/save/{rid}", {"force": True, "name": "A2", "user_id": me})
        got = sql("SELECT user_id FROM setup WHERE id = ?", (rid,))[0][0]
        check(got == owner_after, f"owner after update {got}, want {owner_after}")

    for client, path, body, status, code in [
        (c, "/api/users/L/setups/save", {"force": False, "name": "x"}, 200, 5),
        (c, "/api/users/L/setups/save", {"force": True}, 200, 5),
        (c, f"/api/users/{a}/permissions/save", {"force": False}, 400, 7),
        (c, f"/api/users/{a}/permissions/save", {"force": True}, 400, 7),
        (c, f"/api/users/{me}/setups/save", {"force": False, "name": "x"}, 200, 1),
        (c, f"/api/users/{a}/recipes/save", {"force": False, "name": "r"}, 200, 1),
        (c, f"/api/users/{a}/setups/save/abc", {"force": False, "name": "x"}, 400, 4),
    ]:
        st, doc = client.call("POST", path, body)
        check(st == status and err(doc) and err(doc)["code"] == code, f"{path} {body}: {st} {doc}")

    st, doc = adm.call("POST", f"/api/users/{me}/recipes/save", {"force": False, "name": "Titration", "code": "x=1"})
    check(doc.get("message") == "successfully saved user Recipe: Titration", f"recipe save {doc}")
    st, doc = adm.call("POST", f"/api/users/{me}/layouts/save", {"force": False, "layout": {"w": 1}})
    check(doc.get("message") == "successfully saved user Layout: ", f"layout without name {doc}")


def scenario_current():
    """Live state into a saved setup; the C++ side filled the live state first."""
    c, a = ana()
    save = f"/api/users/{a}/setups/save"
    for name, extra in [("sim", {"mode": "sim"}), ("lab", {"mode": "lab"}), ("body", {})]:
        st, doc = c.call("POST", save, dict({"force": False, "name": name, "current": 1, "setup": {"body": True},
                                             "sandbox_data": {"body": True}}, **extra))
        check(code_of(doc) == 0, f"save {name}: {doc}")
    stored = {n: (json.loads(s), json.loads(d) if d else None)
              for n, s, d in sql("SELECT name, setup, sandbox_data FROM setup WHERE user_id = ?", (a,))}
    sim, lab, body = stored["sim"], stored["lab"], stored["body"]
    check(sorted(sim[0]) == ["connections", "containers", "devices"] and list(sim[0]["containers"]) == ["4"],
          f"sim graph {sim}")
    check(list(lab[0]["containers"]) == ["7"] and lab[1] is None, f"lab graph {lab}")
    check(body == ({"body": True}, {"body": True}), f"no mode keeps the body {body}")
    # A user without live state gets an empty one.
    adm = rc.admin()
    me = uid("admin")
    st, doc = adm.call("POST", f"/api/users/{me}/setups/save", {"force": False, "name": "e", "current": True,
                                                               "mode": "sim"})
    got = sql("SELECT setup, sandbox_data FROM setup WHERE user_id = ?", (me,))
    check(len(got) == 1 and json.loads(got[0][0]) == {"connections": {}, "containers": {}, "devices": {}}
          and got[0][1] in (None, "null"), f"fresh live state {got}")


def scenario_lists():
    c, a = ana()
    adm = rc.admin()
    me = uid("admin")
    for n in range(45):
        sql("INSERT INTO setup (name, description, timestamp, public, user_id, setup) VALUES (?, 'd', ?, ?, ?, '{}')",
            (f"s{(n * 7) % 45:02d}", f"2026-01-01T00:{n // 60:02d}:{n % 60:02d}+00:00", n % 2, a))
    for n in range(3):
        sql("INSERT INTO setup (name, timestamp, public, user_id) VALUES (?, '2027-01-01T00:00:00+00:00', 1, ?)",
            (f"other{n}", me))

    st, doc = c.call("GET", f"/api/users/{a}/setups")
    d = doc["data"]
    check(doc["message"] == "successfully fetched user setups" and list(d) == ["setups"] + PAGING_KEYS,
          f"list shape {list(d)}")
    check(list(d["setups"][0]) == ROW_KEYS and len(d["setups"]) == 20, f"row shape {d['setups'][0]}")
    check({k: d[k] for k in PAGING_KEYS} == {"next_url": None, "prev_url": None, "next_page": 2, "prev_page": 0,
                                             "page": 1, "per_page": 20, "sort_key": None, "sort_order": 1,
                                             "total_records": 45, "total_pages": 3}, f"paging {d}")
    stamps = [r["timestamp"] for r in d["setups"]]
    check(stamps == sorted(stamps, reverse=True) and all(r["user_id"] == a for r in d["setups"]), "newest first")

    by_name = sorted(f"s{(n * 7) % 45:02d}" for n in range(45))
    for query, count, page, per_page, names, sort_key, order, next_page in [
        ("per_page=5", 10, 1, 10, None, None, 1, 2),
        ("per_page=1000", 45, 1, 100, None, None, 1, 2),
        ("page=0", 20, 1, 20, None, None, 1, 2),
        ("sort_key=name", 20, 1, 20, by_name[::-1][:20], "name", 1, 2),
        ("sort_key=name&sort_order=0", 20, 1, 20, by_name[:20], "name", 0, 2),
        ("sort_key=Name&sort_order=7", 20, 1, 20, None, "Name", 1, 2),
        ("page=3", 5, 3, 20, None, None, 1, 4),
        ("page=4", 0, 4, 20, None, None, 1, 5),
    ]:
        st, doc = c.call("GET", f"/api/users/{a}/setups?{query}")
        d = doc["data"]
        got = [r["name"] for r in d["setups"]]
        check(len(got) == count and d["page"] == page and d["per_page"] == per_page and d["sort_key"] == sort_key
              and d["sort_order"] == order and d["next_page"] == next_page and d["total_records"] == 45,
              f"{query}: {len(got)} {({k: d[k] for k in PAGING_KEYS})}")
        if names is not None:
            check(got == names, f"{query} order {got}")
    st, doc = c.call("GET", f"/api/users/{a}/setups?sort_key=Name&sort_order=0")
    stamps = [r["timestamp"] for r in doc["data"]["setups"]]
    check(stamps == sorted(stamps), "unknown sort key sorts by timestamp")

    # Public list: public rows of every owner, never private ones.
    st, doc = c.call("GET", "/api/setups?per_page=100")
    d = doc["data"]
    check(doc["message"] == "successfully fetched public setups" and all(r["public"] for r in d["setups"])
          and d["total_records"] == 25 and len(d["setups"]) == 25 and d["total_pages"] == 1, f"public {d}")
    resp, _ = c.raw("GET", "/api/setups?sort_order=-1")
    check(resp.status == 400, f"negative sort order {resp.status}")

    for client, path, status, code in [
        (c, "/api/logs", 400, 7),
        (c, "/api/things", 200, 7),
        (c, "/api/users/L/setups", 200, 5),
        (adm, "/api/users/4294967297/setups", 200, 5),
        (c, "/api/users/x/setups", 400, 5),
        (c, f"/api/users/{a}/things", 400, 7),
        (c, f"/api/users/{me}/setups", 200, 1),
    ]:
        st, doc = client.call("GET", path)
        check(st == status and err(doc) and err(doc)["code"] == code, f"{path}: {st} {doc}")

    for kind, message in [("layouts", "successfully fetched user layouts"),
                          ("recipes", "successfully fetched user recipes")]:
        st, doc = c.call("GET", f"/api/users/{a}/{kind}")
        check(doc["message"] == message and doc["data"][kind] == [] and doc["data"]["total_pages"] == 0, f"{kind} {doc}")

    # Audit events, info, permissions and settings of a user.
    st, doc = c.call("GET", f"/api/users/{a}/logs?sort_key=event&sort_order=0")
    events = [e["event"] for e in doc["data"]["events"]]
    check(doc["message"] == "successfully fetched user log events" and events == sorted(events) and events
          and list(doc["data"]["events"][0]) == ["id", "kind", "event", "detail", "timestamp", "user_id"],
          f"events {doc}")
    st, doc = c.call("GET", f"/api/users/{a}/info")
    check(doc["data"]["info"]["username"] == "ana" and "password_hash" not in doc["data"]["info"], f"info {doc}")
    st, doc = adm.call("GET", "/api/users/9999/info")
    check(doc == {"data": {"info": None}, "message": "successfully fetched user info", "status": "success"}, f"{doc}")
    st, doc = c.call("GET", f"/api/users/{a}/permissions")
    perms = doc["data"]["permissions"]
    check(doc["message"] == "successfully fetched user permissions" and len(perms) == 6
          and not any(p["value"] for p in perms), f"permissions {doc}")
    st, doc = adm.call("GET", "/api/users/9999/permissions")
    check(st == 500 and doc["message"].startswith('Generic("error fetching user permissions: '), f"{st} {doc}")
    st, doc = c.call("GET", f"/api/users/{a}/settings")
    check(doc == {"data": {"settings": []}, "message": "successfully fetched user settings", "status": "success"},
          f"settings {doc}")


def scenario_fetch():
    c, a = ana()
    adm = rc.admin()
    me = uid("admin")
    own = sql("INSERT INTO setup (name, setup, public, user_id) VALUES ('own', '{\"x\":1}', 0, ?) RETURNING id",
              (a,))[0][0]
    private = sql("INSERT INTO setup (name, public, user_id) VALUES ('p', 0, ?) RETURNING id", (me,))[0][0]
    public = sql("INSERT INTO recipe (name, code, public, user_id) VALUES ('r', 'x=1', 1, ?) RETURNING id",
                 (me,))[0][0]
    layout = sql("INSERT INTO layout (name, user_id) VALUES ('l', ?) RETURNING id", (me,))[0][0]

    for client, path, message, present in [
        (c, f"/api/users/{a}/setups/{own}", "successfully fetched user setup", True),
        (c, f"/api/setups/{own}", "successfully fetched user setup", True),
        (c, f"/api/setups/+{own}", "successfully fetched user setup", True),
        (c, f"/api/users/{a}/setups/{private}", "successfully fetched user setup", False),
        (c, f"/api/setups/{private}", "successfully fetched user setup", False),
        (adm, f"/api/setups/{private}", "successfully fetched user setup", True),
        (c, f"/api/recipes/{public}", "successfully fetched user recipe", True),
        (c, f"/api/users/L/recipes/{public}", "successfully fetched user recipe", True),
        (c, f"/api/layouts/{layout}", "successfully fetched user layout", False),
        (c, "/api/setups/-1", "successfully fetched user setup", False),
    ]:
        st, doc = client.call("GET", path)
        check(st == 200 and doc["message"] == message and ("data" in doc) == present, f"{path}: {st} {doc}")
    st, doc = c.call("GET", f"/api/setups/{own}")
    check(list(doc["data"]) == ["id", "name", "setup", "sandbox_data", "description", "timestamp", "public",
                                "user_id"] and doc["data"]["setup"] == {"x": 1}, f"whole row {doc}")
    st, doc = c.call("GET", f"/api/recipes/{public}")
    check(list(doc["data"])[-1] == "layout" and doc["data"]["code"] == "x=1", f"recipe row {doc}")

    for path, status, code, text in [
        ("/api/setups/abc", 400, 5, "invalid model"),
        ("/api/recipe_logs/3", 400, 5, "invalid model"),
        ("/api/setups/2147483648", 400, 5, "invalid model"),
        ("/api/things/3", 200, 7, "invalid model"),
        (f"/api/users/{a}/setups/log", 400, 4, "missing request content"),
        (f"/api/users/{a}/setups/2147483648", 400, 4, "missing request content"),
        (f"/api/users/{a}/permissions/3", 400, 65535, "unknown"),
        ("/api/users/x/setups/3", 400, 5, "invalid request content"),
    ]:
        st, doc = c.call("GET", path)
        check(st == status and err(doc) == {"code": code, "message": text}, f"{path}: {st} {doc}")
        if status == 400:
            check(doc.get("message") == text, f"{path} message {doc}")


def upload(client, path, files):
    """POST a multipart form of (filename, bytes) file parts built with the email package."""
    msg = MIMEMultipart("form-data")
    for i, (filename, data) in enumerate(files):
        part = MIMEBase("application", "json")
        part.set_payload(data.decode("latin-1"))
        part.add_header("Content-Disposition", "form-data", name=f"f{i}", filename=filename)
        msg.attach(part)
    raw = msg.as_bytes(policy=policy.HTTP)
    _, _, payload = raw.partition(b"\r\n\r\n")
    resp, data = client.raw("POST", path, payload, {"Content-Type": msg["Content-Type"]})
    try:
        return resp.status, json.loads(data)
    except ValueError:
        return resp.status, data


def scenario_upload():
    c, a = ana()
    adm = rc.admin()
    me = uid("admin")
    doc_ok = json.dumps({"id": 0, "name": "inside", "user_id": me, "public": True, "description": "dd",
                         "setup": {"k": 1}, "timestamp": "2000-01-01T00:00:00Z"}).encode()
    path = f"/api/users/{a}/setups/upload"
    for expected in ["demo", "demo.1", "demo.1.2"]:
        st, doc = upload(c, path, [("demo.setup", doc_ok)])
        check(st == 200 and doc == {"message": f"successfully uploaded setup '{expected}' to user files",
                                    "status": "success"}, f"upload {expected}: {doc}")
    got = sql("SELECT name, user_id, public, description, setup, timestamp FROM setup WHERE user_id = ? ORDER BY id",
              (a,))
    check([r[0] for r in got] == ["demo", "demo.1", "demo.1.2"] and all(r[1] == a and r[2] == 1 for r in got)
          and got[0][3] == "dd" and json.loads(got[0][4]) == {"k": 1} and not got[0][5].startswith("2000"),
          f"stored uploads {got}")
    st, doc = upload(adm, f"/api/users/{me}/setups/upload", [("x\\y/demo.setup", doc_ok)])
    check(doc.get("message") == "successfully uploaded setup 'demo' to user files", f"other user {doc}")
    st, doc = c.call("GET", "/api/setups")
    check(doc["data"]["total_records"] == 4, f"uploaded public rows listed {doc}")

    for files, message in [
        ([("..", b'{"id": 0}')], "successfully uploaded setup 'untitled' to user files"),
        ([(".hidden", b'{"id": 0}')], "successfully uploaded setup '.hidden' to user files"),
        ([("a.b.c", b'{"id": 0}')], "successfully uploaded setup 'a.b' to user files"),
        ([("empty.json", b""), ("second.json", b'{"id": 1}')], "successfully uploaded setup 'second' to user files"),
        ([("first.json", b'{"id": 1}'), ("later.json", b'{"id": 2}')], "successfully uploaded setup 'first' to user files"),
        ([("empty.json", b"")], "ok"),
    ]:
        st, doc = upload(c, path, files)
        check(st == 200 and doc.get("message") == message, f"{files}: {st} {doc}")
    check(sql("SELECT count(*) FROM setup WHERE name IN ('later', 'empty')") == [(0,)], "only the first file stored")
    bare = sql("SELECT public, description, setup FROM setup WHERE name = 'untitled'")
    check(bare == [(0, None, None)], f"bare record {bare}")

    before = sql("SELECT count(*) FROM setup")
    st, doc = upload(c, path, [("bad.json", b'{"name": "x"}')])
    check(st == 500 and doc["message"].startswith("Generic(\"invalid setup: ") and "missing field `id`" in doc["message"],
          f"missing id {st} {doc}")
    st, doc = upload(c, path, [("big.json", b'{"id": 0, "description": "' + b"x" * (8 * 1024 * 1024) + b'"}')])
    check(st == 400 and doc.get("message") == "file too large", f"part over 8 MiB {st} {doc}")
    for client, p, status, code in [
        (c, "/api/users/L/setups/upload", 200, 5),
        (c, f"/api/users/{a}/logs/upload", 400, 7),
        (c, f"/api/users/{a}/recipes/upload", 200, 1),
        (c, f"/api/users/{me}/setups/upload", 200, 1),
    ]:
        st, doc = upload(client, p, [("z.json", b'{"id": 0}')])
        check(st == status and err(doc) and err(doc)["code"] == code, f"{p}: {st} {doc}")
    check(sql("SELECT count(*) FROM setup") == before, "refused uploads store nothing")
    st, doc = upload(adm, f"/api/users/{me}/layouts/upload", [("plan.layout", b'{"id": 0, "layout": [1]}')])
    check(doc.get("message") == "successfully uploaded layout 'plan' to user files", f"layout upload {doc}")


def activation_rows():
    a, me = uid("ana"), uid("admin")
    found = dict(sql("SELECT name, id FROM setup WHERE name IN ('flow', 'private', 'shared')"))
    if len(found) < 3:
        tee = json.dumps(TEE)
        sql("INSERT INTO setup (name, setup, public, user_id) VALUES ('flow', ?, 0, ?)", (tee, a))
        sql("INSERT INTO setup (name, setup, public, user_id) VALUES ('private', ?, 0, ?)", (tee, me))
        sql("INSERT INTO setup (name, setup, public, user_id) VALUES ('shared', ?, 1, ?)", (tee, me))
        sql("INSERT INTO recipe (name, code, setup, public, user_id) VALUES ('titr', 'x=1', ?, 0, ?)", (tee, a))
        found = dict(sql("SELECT name, id FROM setup WHERE name IN ('flow', 'private', 'shared')"))
    found["titr"] = sql("SELECT id FROM recipe WHERE name = 'titr'")[0][0]
    return found


def scenario_activate_sim():
    c, a = ana()
    ids = activation_rows()
    me = uid("admin")
    st, doc = c.call("POST", "/api/app/setup/activate", {"user_id": a, "model_id": ids["flow"], "mode": "sim"})
    check(st == 200 and doc["message"] == f"activated setup flow for user: {a}" and doc["status"] == "success",
          f"sim activation {st} {doc}")
    d = doc["data"]
    check(list(d) == ["model", "lab", "device_links", "recipe", "mode"] and d["lab"] is None
          and d["device_links"] is None and d["recipe"]["active"] is False and d["mode"] == "sim"
          and d["model"]["name"] == "flow" and d["model"]["id"] == ids["flow"], f"sim reply {d}")
    st, doc = c.call("POST", "/api/app/setup/activate", {"user_id": str(a), "model_id": ids["shared"], "mode": "sim",
                                                         "force": "yes"})
    check(doc.get("message") == f"activated setup shared for user: {a}", f"text id, public row {doc}")

    for body in [{"user_id": -1, "model_id": ids["flow"], "mode": "sim"},
                 {"user_id": 2147483648, "model_id": ids["flow"], "mode": "sim"},
                 {"user_id": None, "model_id": ids["flow"], "mode": "sim"},
                 {"user_id": a, "mode": "sim"},
                 {"user_id": a, "model_id": ids["private"], "mode": "sim"},
                 {"user_id": a, "model_id": 99999, "mode": "sim"}]:
        st, doc = c.call("POST", "/api/app/setup/activate", body)
        check(st == 500 and doc == {"message": 'Generic("Missing user_id")', "status": "error"}, f"{body}: {st} {doc}")
    st, doc = c.call("POST", "/api/app/setup/activate", {"user_id": a, "model_id": ids["flow"], "mode": "Lab"})
    # The body's "mode" is read as a Mode: another text fails the body.
    check(st == 400 and doc == b"Json deserialize error: InvalidMode", f"mode Lab {st} {doc}")
    st, doc = c.call("POST", "/api/app/setup/activate", {"user_id": me, "model_id": ids["shared"], "mode": "sim"})
    check(err(doc) == {"code": 1, "message": "unauthorized"}, f"another user's workspace {doc}")


def scenario_activate_lab_proposal():
    c, a = ana()
    ids = activation_rows()
    st, doc = c.call("POST", "/api/app/setup/activate", {"user_id": a, "model_id": ids["flow"], "mode": "lab"})
    d = doc["data"]
    check(doc["message"] == "no recipe is active for L..." and doc["status"] == "success"
          and isinstance(d["lab"], dict) and isinstance(d["device_links"], list) and d["mode"] == "lab",
          f"proposal {doc}")


def scenario_activate_lab_links():
    c, a = ana()
    ids = activation_rows()
    st, doc = c.call("POST", "/api/app/setup/activate", {"user_id": a, "model_id": ids["flow"], "mode": "lab",
                                                         "device_links": []})
    check(doc["message"] == "activated setup flow for user: L" and doc["data"]["device_links"] is None,
          f"lab activation {doc}")


def scenario_activate_active():
    """The C++ side paused ana's recipe first."""
    c, a = ana()
    ids = activation_rows()
    base = {"user_id": a, "model_id": ids["flow"], "mode": "sim"}
    for force in [None, False, 2, "yes"]:
        body = dict(base) if force is None else dict(base, force=force)
        st, doc = c.call("POST", "/api/app/setup/activate", body)
        check(st == 200 and doc["message"] == f"a recipe is active for user: {a}"
              and err(doc) == {"code": 12, "message": "recipe is active"}
              and doc["data"]["recipe"] == {"status": "paused", "active": True}, f"force {force}: {doc}")
    st, doc = c.call("POST", "/api/app/setup/activate", dict(base, force=1))
    check(doc["message"] == f"activated setup flow for user: {a}", f"forced setup {doc}")
    st, doc = c.call("POST", "/api/app/recipe/activate", dict(base, model_id=ids["titr"]))
    check(err(doc) and err(doc)["code"] == 12, f"recipe blocked while paused {doc}")


def scenario_activate_recipe_forced():
    c, a = ana()
    ids = activation_rows()
    st, doc = c.call("POST", "/api/app/recipe/activate", {"user_id": a, "model_id": ids["titr"], "mode": "sim",
                                                          "force": True})
    check(doc["message"] == f"activated recipe titr for user: {a}" and doc["data"]["recipe"]["status"] == "paused",
          f"forced recipe {doc}")


def scenario_queue_refused():
    """The C++ side made ana's recipe active or gave it a live process."""
    c, a = ana()
    for force in [False, 0, None, 2, "yes"]:
        st, doc = c.call("POST", f"/api/app/recipe/queue/{a}", {"force": force})
        check(st == 200 and doc == {"data": {"active_recipe": 1}, "message": f"a recipe is active for user: {a}",
                                    "error": {"code": 12, "message": "recipe is active"}, "status": "error"},
              f"force {force!r}: {st} {doc}")


def queue_accepted(force):
    c, a = ana()
    st, doc = c.call("POST", f"/api/app/recipe/queue/{a}", {"force": force})
    check(st == 200 and doc == {"data": {"active_recipe": 0}, "message": f"queued recipe for user: {a}",
                                "status": "success"}, f"force {force!r}: {st} {doc}")


def scenario_queue_unforced():
    queue_accepted(False)


def scenario_queue_forced():
    queue_accepted(True)


def wide_setup(channels):
    return {"devices": {"1": {"type": "PV"}, "2": {"device": {"type": "balance", "live": [{}] * channels}}},
            "containers": TEE["containers"]}


def scenario_channel_limit():
    """A device of more than 255 channels: the upload stores nothing, the activation loads nothing."""
    c, a = ana()
    limit = 'Generic("invalid setup: device 2 has 256 channels, at most 255")'
    before = sql("SELECT count(*) FROM setup")
    st, doc = upload(c, f"/api/users/{a}/setups/upload",
                     [("wide.json", json.dumps({"id": 0, "setup": wide_setup(256)}).encode())])
    check(st == 500 and doc == {"message": limit, "status": "error"}, f"wide upload {st} {doc}")
    check(sql("SELECT count(*) FROM setup") == before, "the wide upload is not stored")
    st, doc = upload(c, f"/api/users/{a}/setups/upload",
                     [("edge.json", json.dumps({"id": 0, "setup": wide_setup(255)}).encode())])
    check(st == 200, f"255 channels are fine {st} {doc}")

    sql("INSERT INTO setup (name, setup, public, user_id) VALUES ('wide', ?, 0, ?)", (json.dumps(wide_setup(256)), a))
    wide = sql("SELECT id FROM setup WHERE name = 'wide'")[0][0]
    sql("INSERT INTO recipe (name, code, setup, public, user_id) VALUES ('wide', 'x=1', ?, 0, ?)",
        (json.dumps(wide_setup(256)), a))
    wide_recipe = sql("SELECT id FROM recipe WHERE name = 'wide'")[0][0]
    for path, model in [("/api/app/setup/activate", wide), ("/api/app/recipe/activate", wide_recipe)]:
        for mode in ["sim", "lab"]:
            st, doc = c.call("POST", path, {"user_id": a, "model_id": model, "mode": mode, "device_links": []})
            check(st == 500 and doc == {"message": limit, "status": "error"}, f"{path} {mode}: {st} {doc}")


def main():
    rc.run_scenario(globals())


if __name__ == "__main__":
    main()
