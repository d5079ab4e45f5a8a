#!/usr/bin/env python3
"""Drives the live workspace, recipe, system log, batch and download routes.

Usage: live_client.py PORT DB_PATH SCENARIO LOGS_DIR LAB_STDOUT
"""
import csv
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import routes_client as rc  # noqa: E402  (shares PORT and DB from argv)
from routes_client import Client, check, code_of, sql, uid, admin, register  # noqa: E402

LOGS = sys.argv[4]
LAB_STDOUT = sys.argv[5]


def ordered(data):
    """JSON object pairs in the order the server wrote them."""
    return json.loads(data, object_pairs_hook=lambda pairs: pairs)


def keys_of(pairs):
    return [k for k, _ in pairs]


def multipart(parts):
    boundary = "----livetestboundary"
    out = b""
    for name, filename, ctype, content in parts:
        out += f"--{boundary}\r\n".encode()
        disp = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += f"Content-Disposition: {disp}\r\n".encode()
        if ctype:
            out += f"Content-Type: {ctype}\r\n".encode()
        out += b"\r\n" + content + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def follow(c, link):
    """GET a link the server built (absolute URL)."""
    path = link.split("://", 1)[1]
    path = path[path.index("/"):]
    return c.raw("GET", path)


def scenario_workspace():
    adm = admin()
    resp, data = adm.raw("GET", "/api/app/containers/types")
    doc = ordered(data)
    check(keys_of(doc) == ["data", "message", "status"], f"container doc keys {keys_of(doc)}")
    types = dict(dict(doc)["data"])["container_types"]
    check(keys_of(types) == ["Beakers", "Bottles", "Filters", "Jacketed Vessels", "Unions", "Vials", "Wells"],
          f"categories {keys_of(types)}")
    check(dict(types)["Vials"][0] == ["10 mL vial", "10 mL vial"], f"vials {dict(types)['Vials']}")
    resp, data = adm.raw("GET", "/api/app/devices/types")
    dev = dict(dict(ordered(data))["data"])["device_types"]
    check(keys_of(dev) == sorted(keys_of(dev)) and keys_of(dev)[0] == "(Factory)" and keys_of(dev)[-1] == "pH Probe",
          f"device categories {keys_of(dev)}")
    check(dict(dev)["Valves"][2] == ["Rotary", ""] and dict(dev)["Balance"] == "balance", f"valves {dict(dev)}")

    for path, body, status, code, message in [
        ("/api/app/device/add/3", {"type": "mixer"}, 400, 14, "Invalid Type"),
        ("/api/app/device/add/3", {"type": "balance"}, 200, 0, None),
        ("/api/app/container/create/3", {"type": "F type well"}, 400, 15, ""),
        ("/api/app/container/create/3", {"type": "T junction"}, 200, 0, None),
    ]:
        st, doc = adm.call("POST", path, body)
        check(st == status and code_of(doc) == code, f"{path} {body}: {st} {doc}")
        if message is not None:
            check(doc["error"]["message"] == message, f"{path} {body} error text {doc}")
    st, doc = adm.call("POST", "/api/app/device/add/3", {"type": "balance"})
    check(list(doc["data"].keys()) == ["2"], f"second device id {doc}")
    st, doc = adm.call("POST", "/api/app/device/add/abc", {"type": "balance"})
    check(st == 500, f"malformed user id {st} {doc}")
    for mock, status in [("5", 200), ("6", 500), ("x", 500)]:
        st, doc = adm.call("GET", f"/api/app/factory/mock/{mock}", headers=rc.oh.WRITING_GET)
        check(st == status, f"mock {mock}: {st} {doc}")
        if status == 500:
            check("bad mock_setup id" in doc["message"], f"mock {mock} text {doc}")

    st, doc = adm.call("GET", "/api/app/device/sim/L?device_id=7")
    check(st == 200 and doc["data"] is None and doc["message"] == "successfully fetched sim params", f"sim {doc}")
    st, doc = adm.call("POST", "/api/app/device/sim/3", {"device_id": 99, "params": []})
    check(st == 200 and doc["data"] is None, f"sim update unknown device {doc}")
    # A value that is not a finite 32-bit float is skipped like one that is not a number.
    st, doc = adm.call("GET", "/api/app/device/sim/3?device_id=1")
    before = {(p["key"], p["index"]): p["value"] for p in doc["data"]}
    params = [{"display": "", "key": "value", "index": 0, "value": 1e39, "dtype": "float"},
              {"display": "", "key": "roc", "index": 0, "value": "fast", "dtype": "float"},
              {"display": "", "key": "noise", "index": 0, "value": 0.25, "dtype": "float"}]
    st, doc = adm.call("POST", "/api/app/device/sim/3", {"device_id": 1, "params": params})
    check(st == 200 and doc["message"] == "successfully updated sim params", f"sim update {st} {doc}")
    after = {(p["key"], p["index"]): p["value"] for p in doc["data"]}
    check(after[("value", 0)] == before[("value", 0)] and after[("roc", 0)] == before[("roc", 0)] and
          after[("noise", 0)] == 0.25, f"sim update skips {before} -> {after}")
    graph = {"connections": {}, "containers": {}, "devices": {}}
    st, doc = adm.call("POST", "/api/app/sandbox/3/update", {"sandbox_data": graph})
    check(doc == {"data": {"session_timestamp": 0}, "message": "updated user sandbox data for user: 3",
                  "status": "success"}, f"sandbox update {doc}")
    st, doc = adm.call("POST", "/api/app/sandbox/3/update", {"sandbox_data": None})
    check(st == 200, f"null sandbox {doc}")

    st, doc = adm.call("GET", "/api/app/setup/3")
    d = doc["data"]
    check(sorted(d["devices"].keys()) == ["1", "2"] and list(d["containers"].keys()) == ["0"], f"setup 3 {d}")
    check(d["session"]["sandbox_data"] is not None and d["logged_in"] is False, f"setup 3 session {d['session']}")
    st, doc = adm.call("POST", "/api/app/setup/clear/3")
    check(doc["message"] == "cleared setup for user: 3", f"clear {doc}")
    st, doc = adm.call("GET", "/api/app/setup/9")
    d = doc["data"]
    check(d["devices"] == {} and d["containers"] == {} and d["connections"] == {} and
          d["session"]["sandbox_data"] is None, f"fresh user {d}")
    st, doc = adm.call("POST", "/api/app/params/L", {"params": {"device": {"limit": 10}}, "request_id": "r-1"})
    check(st == 200 and doc["data"]["request_id"] == "r-1" and doc["data"]["user_id"] == "L" and
          doc["data"]["device"] == {"data": [], "start": 0, "end": 0}, f"params window {doc}")
    st, doc = adm.call("GET", "/api/app/params/L")
    check(st == 200 and doc["message"] == "fetched stored params for user: L", f"stored params {doc}")

    # An ordinary account reaches the lab and its own user only.
    bob = register("bobwork")
    me = uid("bobwork")
    st, doc = bob.call("POST", f"/api/app/container/create/{me + 1}", {"type": "T junction"})
    check(code_of(doc) == 1, f"other user's setup {doc}")
    st, doc = bob.call("POST", f"/api/app/container/create/{me}", {"type": "T junction"})
    check(code_of(doc) == 0, f"own setup {doc}")
    st, doc = Client().call("GET", "/api/app/containers/types")
    check(code_of(doc) == 1, f"signed out {doc}")


def scenario_recipe():
    adm = admin()
    st, doc = adm.call("GET", "/api/app/recipe/status?user_id=anything")
    check(doc == {"data": {"recipe": {"active": 0, "status": 0}}, "message": "fetched recipe status for user: anything",
                  "status": "success"}, f"status {doc}")
    st, doc = adm.call("GET", "/api/app/recipe/status")
    check(st == 500 and "Missing user_id" in doc["message"], f"status without user {st} {doc}")
    st, doc = adm.call("POST", "/api/app/recipe/queue/3", {})
    check(st == 400, f"queue without force {st} {doc}")
    st, doc = Client().call("POST", "/api/app/recipe/queue/3", {"force": False})
    check(code_of(doc) == 1, f"queue signed out {doc}")

    os.makedirs(os.path.dirname(LAB_STDOUT), exist_ok=True)
    st, doc = adm.call("POST", "/api/app/recipe/data/L", {"stdout": {"size": 0, "name": "", "modified": 0}})
    check(st == 200 and doc["data"]["stdout"] is None, f"no output yet {doc}")
    with open(LAB_STDOUT, "w") as f:
        f.write("hello\n")
    st, doc = adm.call("POST", "/api/app/recipe/data/L", {"stdout": {"size": 0, "name": "", "modified": 0}})
    check(doc["data"]["stdout"] == "hello\n" and doc["data"]["data"]["stdout"]["size"] == 6, f"stdout {doc}")
    with open(LAB_STDOUT, "a") as f:
        f.write("more")
    st, doc = adm.call("POST", "/api/app/recipe/data/L", {"stdout": {"size": 6, "name": "", "modified": 0}})
    check(doc["data"]["stdout"] == "more" and doc["message"] == "updated recipe data for user: L", f"tail {doc}")
    # A name leading out of the log folder reads nothing.
    st, doc = adm.call("POST", "/api/app/recipe/data/L", {"log": {"size": 0, "name": "../../x", "modified": 0}})
    check(st == 500 or doc["data"]["log"] is None, f"log outside folder {doc}")

    body, hdrs = multipart([("note", "a.txt", "text/plain", b"x,y\n1,2\n")])
    resp, data = adm.raw("POST", "/api/app/recipe/input/L", body, hdrs)
    check(resp.status == 200 and json.loads(data)["message"] == "uploaded user recipe input for: L",
          f"plain part {resp.status} {data!r}")
    big = b"a,b\n" + b"1,2\n" * (8 * 1024 * 1024 // 4)
    body, hdrs = multipart([("table", "t.csv", "text/csv", big)])
    resp, data = adm.raw("POST", "/api/app/recipe/input/L", body, hdrs)
    check(resp.status == 400, f"oversized csv part {resp.status} {data[:200]!r}")


def csv_rows(data):
    return list(csv.reader(io.StringIO(data.decode())))


def scenario_system_logs():
    adm = admin()
    for _ in range(11):
        admin()
    total = sql("SELECT count(*) FROM log_event")[0][0]
    st, doc = adm.call("GET", "/api/system/logs?per_page=5")
    d = doc["data"]
    check(len(d["events"]) == 10 and d["per_page"] == 10 and d["total_records"] == total, f"page {d}")
    check(d["total_pages"] == (total + 9) // 10, f"pages rounded up {d['total_pages']} for {total}")
    check(list(d["events"][0].keys()) == ["id", "kind", "event", "detail", "timestamp", "user_id", "username"],
          f"row keys {d['events'][0]}")
    check(d["events"][0]["username"] == "admin", f"joined name {d['events'][0]}")
    st, doc = adm.call("GET", "/api/system/logs?sort_key=event&sort_order=0&per_page=100")
    events = [e["event"] for e in doc["data"]["events"]]
    check(events == sorted(events) and doc["data"]["sort_key"] == "event", f"by event {events}")
    resp, _ = adm.raw("GET", "/api/system/logs?page=x")
    check(resp.status == 400, f"bad query {resp.status}")

    for days, word in [(1, "day "), (30, "days")]:
        sql("UPDATE app_settings SET log_file_purge_days = ?", (days,))
        st, doc = adm.call("GET", "/api/system/logs?aged=1", headers=rc.oh.WRITING_GET)
        check(doc["data"]["word"] == word and doc["data"]["older_than"] == days and doc["data"]["count"] == 0,
              f"aged {days}: {doc}")
    for aged in (0, 2):
        st, doc = adm.call("GET", f"/api/system/logs?aged={aged}")
        check("events" in doc["data"], f"aged={aged} gives a page {doc}")
    sql("UPDATE app_settings SET log_file_purge_days = 0")
    time.sleep(1.1)
    st, doc = adm.call("GET", "/api/system/logs?aged=1", headers=rc.oh.WRITING_GET)
    d = doc["data"]
    check(d["count"] == total and len(d["ids"]) == total and d["delete_url"] == "", f"all aged {d}")
    check("/api/system/logs/download?uuid=" in d["download_url"], f"download url {d['download_url']}")

    resp, _ = follow(adm, d["download_url"])
    loc = resp.getheader("Location")
    check(resp.status == 307 and loc.endswith("/api/users/L/logs/download?" + d["download_url"].split("?", 1)[1]),
          f"redirect {resp.status} {loc}")
    resp, data = follow(adm, loc)
    rows = csv_rows(data)
    check(resp.status == 200 and rows[0] == ["timestamp", "event", "username", "detail"] and len(rows) == total + 1,
          f"aged csv {resp.status} {rows[:3]}")
    check(resp.getheader("content-disposition") == 'attachment; filename="log_events.csv"',
          f"csv header {resp.getheader('content-disposition')}")
    admin()  # one more event
    resp, data = follow(adm, loc)
    check(len(csv_rows(data)) == total + 2, "a taken link exports every event")

    resp, _ = adm.raw("GET", "/api/system/logs/download")
    check(resp.status == 307 and resp.getheader("Location").endswith("/api/users/L/logs/download?"),
          f"redirect keeps ? {resp.getheader('Location')}")
    resp, _ = adm.raw("POST", "/api/system/logs/batch", b"anything", {"Content-Type": "application/json"})
    check(resp.status == 307 and resp.getheader("Location").endswith("/api/users/L/logs/batch"),
          f"batch redirect {resp.status} {resp.getheader('Location')}")

    ids = [r[0] for r in sql("SELECT id FROM log_event ORDER BY id LIMIT 2")]
    st, doc = adm.call("POST", "/api/users/L/logs/batch", {"method": "download", "ids": ids})
    resp, data = follow(adm, doc["data"]["link"])
    check(len(csv_rows(data)) == 3, f"two events {csv_rows(data)}")
    st, doc = adm.call("POST", "/api/users/L/logs/batch", {"method": "download", "ids": []})
    resp, data = follow(adm, doc["data"]["link"])
    check(len(csv_rows(data)) <= 1, f"empty id list exports none {data!r}")
    st, doc = adm.call("POST", "/api/users/L/logs/batch", {"method": "delete", "ids": ids + [999999]})
    check(doc["data"] == {"deleted": True, "deleted_count": 2, "refresh_url": None, "link": None, "ids": ids + [999999],
                          "paths": None} and doc["message"] == "successfully deleted system log events", f"delete {doc}")


def add_setup(name, owner, public=0, table="setup"):
    doc_col = {"setup": "setup", "recipe": "code", "layout": "layout"}[table]
    value = '{"k": 1}' if table != "recipe" else "print(1)"
    sql(f"INSERT INTO {table} (name, {doc_col}, description, timestamp, public, user_id) "
        "VALUES (?, ?, 'd', '2024-01-02 03:04:05+00:00', ?, ?)", (name, value, public, owner))
    return sql(f"SELECT max(id) FROM {table}")[0][0]


def link_for(c, user, kind, ids=None, paths=None):
    body = {"method": "download"}
    if ids is not None:
        body["ids"] = ids
    if paths is not None:
        body["paths"] = paths
    st, doc = c.call("POST", f"/api/users/{user}/{kind}/batch", body)
    check(st == 200 and doc["message"] == "successfully generated download link", f"link {kind} {doc}")
    return doc["data"]["link"]


def zip_names(data):
    with tempfile.NamedTemporaryFile(suffix=".zip", delete=False) as f:
        f.write(data)
        path = f.name
    listing = subprocess.run(["unzip", "-l", path], capture_output=True, text=True)
    os.unlink(path)
    z = zipfile.ZipFile(io.BytesIO(data))
    # unzip warns (status 1) about an archive without entries.
    check(listing.returncode == (0 if z.infolist() else 1), f"unzip -l: {listing.stderr}")
    for info in z.infolist():
        check(info.filename in listing.stdout, f"unzip lists {info.filename}")
    check(z.testzip() is None, "archive checksums")
    for info in z.infolist():
        check(info.compress_type == zipfile.ZIP_STORED, f"stored entry {info.filename}")
    return [i.filename for i in z.infolist()], z


def scenario_downloads():
    admin()  # the settings row exists from the first sign-in
    alice = register("alicedl")
    me = uid("alicedl")
    other = uid("admin")
    a1 = add_setup("A", me)
    a2 = add_setup("A", me)
    unnamed = add_setup(None, me)
    foreign = add_setup("hidden", other)
    shared = add_setup("shared", other, public=1)
    odd = add_setup('x"/../y\r\nz', me)

    link = link_for(alice, me, "setups", ids=[a1])
    check(link.endswith("") and f"/api/users/{me}/setups/download?uuid=" in link, f"link form {link}")
    resp, data = follow(alice, link)
    check(resp.status == 200 and resp.getheader("content-disposition") == 'attachment; filename="A.setup"' and
          resp.getheader("content-type") == "application/text", f"one setup {resp.status} {resp.getheaders()}")
    check(keys_of(ordered(data)) == ["id", "name", "setup", "sandbox_data", "description", "timestamp", "public",
                                     "user_id"], f"record keys {data!r}")
    resp, data = follow(alice, link)
    check(resp.status == 400 and json.loads(data)["error"]["code"] == 5, f"second use {resp.status} {data!r}")

    names, z = zip_names(follow(alice, link_for(alice, me, "setups", ids=[a1, a2, unnamed, foreign, shared, 777]))[1])
    check(names == ["A.setup", "A.setup", "setup2.setup", "shared.setup"], f"archive names {names}")
    check(json.loads(z.read("setup2.setup"))["id"] == unnamed, "unnamed entry content")
    names, _ = zip_names(follow(alice, link_for(alice, me, "setups", ids=[]))[1])
    check(names == [], f"empty archive {names}")

    resp, data = follow(alice, link_for(alice, me, "setups", ids=[foreign]))
    check(resp.status == 500 and "error downloading Setups" in json.loads(data)["message"], f"foreign {data!r}")
    resp, data = follow(alice, link_for(alice, me, "setups", ids=[odd]))
    disp = resp.getheader("content-disposition")
    inner = disp[len('attachment; filename="'):-1]
    check('"' not in inner and "/" not in inner and ".." not in inner and "\r" not in inner, f"sanitised {disp!r}")
    names, _ = zip_names(follow(alice, link_for(alice, me, "setups", ids=[odd, a1]))[1])
    check(all("/" not in n and ".." not in n for n in names), f"sanitised entries {names}")

    r0 = add_setup(None, me, table="recipe")
    r1 = add_setup("mix", me, table="recipe")
    names, _ = zip_names(follow(alice, link_for(alice, me, "recipes", ids=[r0, r1]))[1])
    check(names == ["recipe_0.recipe", "mix.recipe"], f"recipe names {names}")
    # The download path's kind decides what is served.
    link = link_for(alice, me, "setups", ids=[r1]).replace("/setups/", "/recipes/")
    resp, _ = follow(alice, link)
    check(resp.getheader("content-disposition") == 'attachment; filename="mix.recipe"', "kind of the path")
    resp, data = alice.raw("GET", f"/api/users/{me}/setups/download")
    check(resp.status == 400 and json.loads(data)["error"]["code"] == 5, f"no uuid {data!r}")
    resp, data = alice.raw("GET", f"/api/users/{me}/setups/download?uuid=zzz")
    check(resp.status == 500 and "invalid query string " in json.loads(data)["message"], f"bad uuid {data!r}")
    st, doc = alice.call("GET", f"/api/users/{me}/things/download")
    check(st == 200 and code_of(doc) == 7, f"unknown kind {doc}")
    for body, status, code in [({}, 400, 65535), ({"method": "download"}, 400, 7), ({"method": "zap"}, 400, 7)]:
        kind = "settings" if body.get("method") == "download" else "setups"
        st, doc = alice.call("POST", f"/api/users/{me}/{kind}/batch", body)
        check(st == status and code_of(doc) == code, f"batch {kind} {body}: {st} {doc}")
    st, doc = alice.call("POST", f"/api/users/{other}/setups/batch", {"method": "download", "ids": [a1]})
    check(code_of(doc) == 1, f"another user's path {doc}")


def scenario_recipe_logs():
    admin()  # the settings row exists from the first sign-in
    alice = register("alicelog")
    me = uid("alicelog")
    folder = os.path.join(LOGS, str(me))
    os.makedirs(folder)
    paths = []
    for name, text in [("a.log", "first\n"), ("b.log", "second\n")]:
        p = os.path.join(folder, name)
        with open(p, "w") as f:
            f.write(text)
        paths.append(p)
    os.makedirs(os.path.join(LOGS, "L"), exist_ok=True)
    outside = os.path.join(LOGS, "L", "lab.log")
    with open(outside, "w") as f:
        f.write("lab\n")

    st, doc = alice.call("POST", f"/api/users/{me}/recipe_logs/batch", {"method": "download", "paths": paths[:1]})
    check(code_of(doc) == 1, f"download without the flag {doc}")
    sql("UPDATE user_permissions SET can_download_recipe_logs = 1 WHERE user_id = ?", (me,))
    resp, data = follow(alice, link_for(alice, me, "recipe_logs", paths=paths[:1]))
    check(data == b"first\n" and resp.getheader("content-disposition") == 'attachment; filename="a.log"',
          f"one log {data!r}")
    names, z = zip_names(follow(alice, link_for(alice, me, "recipe_logs", paths=paths))[1])
    check(names == ["a.log", "b.log"] and z.read("b.log") == b"second\n", f"log archive {names}")
    # Outside the user's folder: error 5; a missing file: the download error.
    for bad in ([outside], [paths[0], os.path.join(folder, "..", "L", "lab.log")]):
        resp, data = follow(alice, link_for(alice, me, "recipe_logs", paths=bad))
        check(code_of(json.loads(data)) == 5, f"{bad}: {data!r}")
    resp, data = follow(alice, link_for(alice, me, "recipe_logs", paths=[os.path.join(folder, "nope")]))
    check(resp.status == 500 and "error downloading RecipeLogs" in json.loads(data)["message"], f"missing: {data!r}")
    resp, data = follow(alice, link_for(alice, me, "setups", paths=paths[:1]))
    check(resp.status == 500 and "error downloading Setups" in json.loads(data)["message"], f"log via setups {data!r}")

    st, doc = alice.call("POST", f"/api/users/{me}/recipe_logs/batch", {"method": "delete", "paths": paths})
    check(code_of(doc) == 1, f"delete without the flag {doc}")
    sql("UPDATE user_permissions SET can_delete_recipe_logs = 1 WHERE user_id = ?", (me,))
    st, doc = alice.call("POST", f"/api/users/{me}/recipe_logs/batch",
                         {"method": "delete", "paths": [paths[0], os.path.join(folder, "missing.log")]})
    check(st == 400 and code_of(doc) == 2 and os.path.exists(paths[0]), f"missing path deletes nothing {doc}")
    st, doc = alice.call("POST", f"/api/users/{me}/recipe_logs/batch", {"method": "delete", "paths": [paths[0], outside]})
    check(code_of(doc) == 5 and os.path.exists(paths[0]) and os.path.exists(outside), f"outside path {doc}")
    st, doc = alice.call("POST", f"/api/users/{me}/recipe_logs/batch", {"method": "delete", "paths": paths})
    check(doc["data"]["deleted_count"] == 2 and doc["data"]["paths"] == paths and not os.path.exists(paths[1]),
          f"deleted {doc}")


# Hostile names and what a download calls them: bidirectional controls, line
# and paragraph separators and C1 controls are left out; quotes, slashes and
# the other controls become "_".
HOSTILE_NAMES = [
    ("evil\u202egnp.exe", "evilgnp.exe"),
    ("a\u202a\u202b\u202c\u202d\u2066b\u2067\u2068\u2069c", "abc"),
    ("line\u2028sep\u2029", "linesep"),
    ("c1\u0085\u009b\u0080x", "c1x"),
    ('q"u\'o\\te\r\n', "q_u_o_te__"),
    ("Gr\u00fcn\u00a0\u202f", "Gr\u00fcn\u00a0\u202f"),
]


def utf8_name(disp):
    """The file name of a Content-Disposition header, read as UTF-8."""
    raw = disp.encode("latin-1").decode("utf-8")
    check(raw.startswith('attachment; filename="') and raw.endswith('"'), f"disposition form {disp!r}")
    return raw[len('attachment; filename="'):-1]


def entry_names(data):
    z = zipfile.ZipFile(io.BytesIO(data))
    return [i.filename if i.flag_bits & 0x800 else i.filename.encode("cp437").decode("utf-8") for i in z.infolist()]


def scenario_hostile_names():
    admin()  # the settings row exists from the first sign-in
    alice = register("alicenames")
    me = uid("alicenames")
    sql("UPDATE user_permissions SET can_download_recipe_logs = 1 WHERE user_id = ?", (me,))
    folder = os.path.join(LOGS, str(me))
    os.makedirs(folder)
    for table, kind, ext in [("setup", "setups", "setup"), ("recipe", "recipes", "recipe"),
                             ("layout", "layouts", "layout")]:
        ids = [add_setup(name, me, table=table) for name, _ in HOSTILE_NAMES]
        for rid, (name, want) in zip(ids, HOSTILE_NAMES):
            resp, _ = follow(alice, link_for(alice, me, kind, ids=[rid]))
            got = utf8_name(resp.getheader("content-disposition"))
            check(got == f"{want}.{ext}", f"{kind} file {name!r}: {got!r}")
        names = entry_names(follow(alice, link_for(alice, me, kind, ids=ids))[1])
        check(names == [f"{want}.{ext}" for _, want in HOSTILE_NAMES], f"{kind} entries {names!r}")
    # Log paths with controls or a backslash are refused before any name is written.
    logs = [(n, w) for n, w in HOSTILE_NAMES if not any(c in n for c in "\r\n\\")] + [('q"u\'o', "q_u_o")]
    paths = [os.path.join(folder, name + ".log") for name, _ in logs]
    for path in paths:
        with open(path, "w") as f:
            f.write("x\n")
    for path, (_, want) in zip(paths, logs):
        resp, _ = follow(alice, link_for(alice, me, "recipe_logs", paths=[path]))
        got = utf8_name(resp.getheader("content-disposition") or "")
        check(got == f"{want}.log", f"log file {path!r}: {got!r}")
    names = entry_names(follow(alice, link_for(alice, me, "recipe_logs", paths=paths))[1])
    check(names == [f"{want}.log" for _, want in logs], f"log entries {names!r}")


def scenario_batch_delete():
    admin()  # the settings row exists from the first sign-in
    alice = register("alicedel")
    me = uid("alicedel")
    other = uid("admin")
    mine = [add_setup("m1", me), add_setup("m2", me)]
    theirs = add_setup("t", other)
    st, doc = alice.call("POST", f"/api/users/{me}/setups/batch", {"method": "delete"})
    check(st == 400 and code_of(doc) == 7, f"delete without ids {doc}")
    st, doc = alice.call("POST", "/api/users/L/setups/batch", {"method": "delete", "ids": mine})
    check(st == 200 and code_of(doc) == 5, f"lab path {doc}")
    st, doc = alice.call("POST", f"/api/users/{me}/setups/batch", {"method": "delete", "ids": [theirs]})
    check(doc["data"]["deleted_count"] == 0 and sql("SELECT count(*) FROM setup WHERE id = ?", (theirs,))[0][0] == 1,
          f"foreign ids {doc}")
    st, doc = alice.call("POST", f"/api/users/{me}/setups/batch", {"method": "delete", "ids": mine + [theirs]})
    check(doc["data"] == {"deleted": True, "deleted_count": 2, "refresh_url": None, "link": None,
                          "ids": mine + [theirs], "paths": None} and
          doc["message"] == "successfully deleted user setups", f"own ids {doc}")
    r = add_setup("r", me, table="recipe")
    st, doc = alice.call("POST", f"/api/users/{me}/recipes/batch", {"method": "delete", "ids": [r]})
    check(code_of(doc) == 1, f"recipe delete needs the flag {doc}")
    sql("UPDATE user_permissions SET can_modify_recipes = 1 WHERE user_id = ?", (me,))
    st, doc = alice.call("POST", f"/api/users/{me}/recipes/batch", {"method": "delete", "ids": [r]})
    check(doc["data"]["deleted_count"] == 1 and doc["message"] == "successfully deleted user recipes", f"recipes {doc}")
    resp, _ = alice.raw("POST", f"/api/users/{me}/setups/batch", json.dumps({"method": "delete", "ids": [-1]}).encode(),
                        {"Content-Type": "application/json"})
    check(resp.status == 400, f"negative id {resp.status}")


def main():
    rc.run_scenario(globals())


if __name__ == "__main__":
    main()
