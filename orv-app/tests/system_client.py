#!/usr/bin/env python3
"""Drives the /api/system routes with http.client and a cookie jar.

Usage: system_client.py PORT DB_PATH APP_ROOT SCENARIO [ARG...]
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import uuid
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import routes_client as rc  # noqa: E402  (shares PORT and DB from argv)
from routes_client import DB, check, code_of, sql  # noqa: E402
ROOT = sys.argv[3]
ARGS = sys.argv[5:]
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
ADMIN_PW = os.environ["RESERVED_ACCOUNT_PASSWORD"]
GOOD_PW = "Passw0rd!x"
UPDATE = os.path.join(ROOT, "temp", ".update")
LIB = os.path.join(ROOT, "local", "lib")


class Client(rc.Client):

    def text(self, path):
        """The raw reply text of a GET."""
        resp, data = self.raw("GET", path)
        return data.decode()

    def multipart(self, path, parts):
        """parts: (name, filename or None, content type or None, bytes)."""
        boundary = uuid.uuid4().hex
        body = b""
        for name, filename, ctype, data in parts:
            disp = f'form-data; name="{name}"'
            if filename is not None:
                disp += f'; filename="{filename}"'
            body += f"--{boundary}\r\nContent-Disposition: {disp}\r\n".encode()
            if ctype:
                body += f"Content-Type: {ctype}\r\n".encode()
            body += b"\r\n" + data + b"\r\n"
        body += f"--{boundary}--\r\n".encode()
        resp, data = self.raw("POST", path, body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        try:
            return resp.status, (json.loads(data) if data else None)
        except ValueError:
            return resp.status, data

    def chunk(self, path, data, chunk, chunks, file_name="build.zip", size=None):
        parts = [("file", "blob", "application/octet-stream", data), ("file_name", None, None, file_name.encode())]
        for k, v in [("start", 0), ("end", len(data)), ("size", size if size is not None else len(data)),
                     ("chunk", chunk), ("chunks", chunks), ("chunk_size", len(data))]:
            parts.append((k, None, None, str(v).encode()))
        return self.multipart(path, parts)

def admin():
    c = Client()
    st, doc = c.login("admin", ADMIN_PW)
    check(code_of(doc) == 0, f"admin login {st} {doc}")
    return c


def standard(name="stduser"):
    """A signed-in standard account with every permission flag off."""
    sql("UPDATE app_settings SET registration_code = 'opensesame'")
    c = Client()
    st, doc = c.call("POST", "/api/auth/registration/code", {"code": "opensesame"})
    st, doc = c.call("POST", "/api/auth/register",
                     {"username": name, "password": GOOD_PW, "password2": GOOD_PW, "token": doc["data"]["token"]})
    check(code_of(doc) == 0, f"register {name}: {doc}")
    uid = sql("SELECT id FROM user WHERE username = ?", (name,))[0][0]
    c.multipart("/api/system/libraries/upload", [])  # makes the permissions row
    sql("UPDATE user_permissions SET can_update_application = 0, can_modify_hub_datetime = 0, "
        "can_modify_libraries = 0 WHERE user_id = ?", (uid,))
    return c, uid


def events(kind):
    return sql("SELECT user_id FROM log_event WHERE event = ?", (kind,))


def is_sorted(v):
    if isinstance(v, dict):
        return list(v) == sorted(v) and all(is_sorted(x) for x in v.values())
    if isinstance(v, list):
        return all(is_sorted(x) for x in v)
    return True


def scenario_overview():
    a = admin()
    a.call("GET", "/api/system")  # a fresh database gains the settings row
    c, _ = standard()
    text = a.text("/api/system")
    doc = json.loads(text)
    data = doc["data"]
    check(doc["message"] == "successfully fetched system settings", doc.get("message"))
    check(list(data) == ["app_settings", "datetime", "network_interfaces", "status", "system_settings"], list(data))
    check(is_sorted(data), "keys sorted at every depth")
    check(data["status"] == {"application_update": None, "build_info": {"git_version": "v0.0.8", "version": "0.1.0"}},
          data["status"])
    check(data["network_interfaces"] == {}, data["network_interfaces"])
    check("real-secret" not in text and data["system_settings"]["deployment"]["secret_key"] == "XXXXXXXX",
          data["system_settings"].get("deployment"))
    dt = data["datetime"]
    check(dt["datetime"] == "%04d-%02d-%02d %02d:%02d:%02d" % tuple(dt[k] for k in
                                                                     ("year", "month", "day", "hour", "minute", "second")),
          dt)
    rows = {r["column"]: r for r in data["app_settings"]}
    check(rows["registration_code"]["value"] is not None, "admin sees the registration code")
    check(len(data["app_settings"]) == 7, data["app_settings"])

    # Other accounts never see the code.
    rows = {r["column"]: r for r in c.call("GET", "/api/system")[1]["data"]["app_settings"]}
    check(rows["registration_code"]["value"] is None, rows["registration_code"])
    check(rows["log_file_purge_days"]["value"] is not None, rows["log_file_purge_days"])

    # Without the database file only "app_settings" is null.
    os.rename(DB, DB + ".away")
    try:
        st, doc = a.call("GET", "/api/system")
    finally:
        os.rename(DB + ".away", DB)
    check(st == 200 and doc["data"]["app_settings"] is None and doc["data"]["status"]["build_info"],
          f"no database: {st} {doc}")

    st, doc = Client().call("GET", "/api/system")
    check(code_of(doc) == 1, f"no session: {doc}")


def make_package(path, entries, comment=None):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o100755 if name == "app.exe" else 0o100644) << 16
            info.create_system = 3
            info.compress_type = method
            zf.writestr(info, data)
        if comment is not None:
            zf.comment = comment.encode()


def sign(path, key):
    subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "sign_update.py"), path, key,
                    "--triple", ARGS[1]], check=True, stdout=subprocess.DEVNULL)


def progress(c, seconds=30):
    """The update record once the extraction has written it."""
    end = time.time() + seconds
    while time.time() < end:
        text = c.text("/api/system")
        doc = json.loads(text)
        rec = doc["data"]["status"]["application_update"]
        if rec is not None:
            return rec, text
        time.sleep(0.05)
    return None, ""


def scenario_update():
    key = ARGS[0]
    a = admin()
    path = "/api/system/application/update/source"
    pkg = os.path.join(ROOT, "pkg.zip")
    make_package(pkg, [("app.exe", b"\x7fELF new binary" * 100, zipfile.ZIP_DEFLATED),
                       ("static/", b"", zipfile.ZIP_STORED),
                       ("static/index.html", b"<html>new</html>", zipfile.ZIP_BZIP2)])
    sign(pkg, key)
    data = open(pkg, "rb").read()

    # Two chunks: the first answers a fraction and starts nothing.
    half = len(data) // 2
    st, doc = a.chunk(path, data[:half], 1, 2, size=len(data))
    check(doc["data"] == {"chunk": 1, "chunks": 2, "file_size": len(data), "pct_done": 0.5}, doc)
    check(doc["message"] == "application source upload in progress", doc)
    time.sleep(0.2)
    check(a.call("GET", "/api/system")[1]["data"]["status"]["application_update"] is None, "nothing before the last")
    st, doc = a.chunk(path, data[half:], 2, 2, size=len(data))
    check(doc["data"]["pct_done"] == 1, doc)
    rec, text = progress(a)
    check(rec == {"messages": ["Extracting update files...", "Verified update contents...",
                               "Extracted new resources...application will update on restart."],
                  "pct_done": 1, "error": None}, rec)
    check(open(os.path.join(UPDATE, "extracted", "static", "index.html")).read() == "<html>new</html>", "unpacked")
    check(open(os.path.join(UPDATE, "build.zip"), "rb").read() == data, "package kept")
    check(os.path.exists(os.path.join(UPDATE, "ready")), "ready marker")

    # Failures: the record tells the step, the folder is gone.
    unsigned = os.path.join(ROOT, "unsigned.zip")
    make_package(unsigned, [("app.exe", b"x", zipfile.ZIP_DEFLATED)],
                 json.dumps({"signer": "orvane-update-packager", "triple": ARGS[1]}))
    nobin = os.path.join(ROOT, "nobin.zip")
    make_package(nobin, [("static/index.html", b"x", zipfile.ZIP_DEFLATED)])
    sign(nobin, key)
    for name, blob, messages, pct, error in [
        ("not a zip", b"this is not an archive", ["Extracting update files...", "Error: ArchiveNotFound"],
         "0.3499999940395355", "ArchiveNotFound"),
        ("unsigned", open(unsigned, "rb").read(), ["Extracting update files...", "Error: InvalidSignature"],
         "0.3499999940395355", "InvalidSignature"),
        ("no main binary", open(nobin, "rb").read(),
         ["Extracting update files...", "Verified update contents...", "Error: InstallError"],
         "0.6499999761581421", "InstallError"),
    ]:
        st, doc = a.chunk(path, blob, 1, 1)
        check(doc["data"]["pct_done"] == 1 and code_of(doc) == 0, f"{name}: {doc}")
        rec, text = progress(a)
        check(rec is not None and rec["messages"] == messages and rec["error"] == error, f"{name}: {rec}")
        check(f'"pct_done":{pct}' in text, f"{name}: widened fraction in {text[:400]}")
        check(not os.path.exists(UPDATE), f"{name}: update folder removed")

    # A first chunk numbered 2 with no update folder: the append fails.
    st, doc = a.chunk(path, b"abc", 2, 3)
    check(st == 500 and doc["status"] == "error", f"chunk 2 first: {st} {doc}")

    # 0 of 0: nothing reset, the fraction is not a number.
    a.chunk(path, b"", 1, 2)
    st, doc = a.chunk(path, b"", 0, 0)
    check(doc["data"] == {"chunk": 0, "chunks": 0, "file_size": 0, "pct_done": None}, f"0/0: {doc}")
    rec, _ = progress(a)
    check(rec is not None and rec["error"] == "ArchiveNotFound", f"0/0: {rec}")

    # Without the permission nothing changes.
    a.chunk(path, data, 1, 2)
    c, _ = standard()
    st, doc = c.chunk(path, data, 1, 1)
    check(code_of(doc) == 1, f"no permission: {doc}")
    check(os.path.getsize(os.path.join(UPDATE, "build.zip")) == len(data), "folder untouched")
    check(a.call("GET", "/api/system")[1]["data"]["status"]["application_update"] is None, "progress untouched")


def scenario_network():
    a = admin()
    st, doc = a.call("GET", "/api/system/networks/available")
    check(doc == {"data": {"networks": ["lab-net", "lab-net", "guest net"]},
                  "message": "successfully fetched available wifi networks", "status": "success"}, doc)
    essid, key = "it's lab; rm -rf / $(x)", "pass phrase $(x)"
    st, doc = a.call("POST", "/api/system/networks/connect", {"essid": essid, "passkey": key})
    check(code_of(doc) == 0 and doc["message"] == "successfully connected to " + essid, f"connect: {st} {doc}")
    # A passphrase the tool refuses: an error, the file keeps the joined network.
    st, doc = a.call("POST", "/api/system/networks/connect", {"essid": "other", "passkey": "refused!"})
    check(st == 500 and doc["status"] == "error", f"refused: {st} {doc}")
    # Out-of-range input never reaches the tool.
    st, doc = a.call("POST", "/api/system/networks/connect", {"essid": "x", "passkey": "short"})
    check(st == 500, f"short passphrase: {st} {doc}")
    st, doc = a.call("POST", "/api/system/networks/connect", {"essid": "x"})
    check(st == 400, f"missing passkey: {st} {doc}")
    st, doc = a.call("GET", "/api/system")
    check(doc["data"]["network_interfaces"] == {"wlan1": {"mac": "b8:27:eb:00:00:01", "ip": "10.0.0.7",
                                                          "essid": "lab-net"}}, doc["data"]["network_interfaces"])


def scenario_clock_power():
    a = admin()
    bad = {"datetime": "x", "year": 2024, "month": 2, "day": 30, "hour": 0, "minute": 0, "second": 0}
    st, doc = a.call("POST", "/api/system/datetime/update", bad)
    check(st == 500 and "Invalid datetime." in doc["message"], f"invalid date: {st} {doc}")
    good = dict(bad, datetime="1999-01-01 00:00:00", day=29, hour=23, minute=59, second=59)
    st, doc = a.call("POST", "/api/system/datetime/update", good)
    check(doc == {"message": "successfully updated system date and time", "status": "success"}, doc)
    check(rc.oh.eventually(lambda: len(events("changed system datetime")) == 1), "datetime audit event")
    st, doc = a.call("POST", "/api/system/datetime/update", {k: v for k, v in good.items() if k != "second"})
    check(st == 400, f"missing key: {st} {doc}")

    c, uid = standard()
    st, doc = c.call("POST", "/api/system/datetime/update", good)
    check(code_of(doc) == 1, f"no permission: {doc}")

    # Powering the appliance off or restarting it is the administrator's: nothing runs for anyone else.
    for route in ("/api/system/shutdown", "/api/system/restart"):
        st, doc = c.call("POST", route)
        check(doc == UNAUTHORIZED, f"standard user {route}: {doc}")
    check(events("shutdown system") == [], f"no shutdown recorded {events('shutdown system')}")

    admin_id = 1  # the reserved administrator
    st, doc = a.call("POST", "/api/system/shutdown")
    check(code_of(doc) == 0 and doc["message"], f"shutdown: {doc}")
    check(rc.oh.eventually(lambda: events("shutdown system") == [(admin_id,)]), events("shutdown system"))
    st, doc = a.call("POST", "/api/system/restart")
    check(code_of(doc) == 0, f"reboot: {doc}")
    # The recorder fails the next command: the reply is an error.
    st, doc = a.call("POST", "/api/system/restart")
    check(st == 500 and doc["status"] == "error", f"failed reboot: {st} {doc}")


def scenario_offline():
    a = admin()
    st, doc = a.call("GET", "/api/system/networks/available")
    check(doc["data"] == {"networks": []}, doc)
    st, doc = a.call("POST", "/api/system/networks/connect", {"essid": "lab", "passkey": "x"})
    check(doc["message"] == "successfully connected to lab", doc)
    bad = {"datetime": "x", "year": 2024, "month": 2, "day": 30, "hour": 0, "minute": 0, "second": 0}
    st, doc = a.call("POST", "/api/system/datetime/update", bad)
    check(code_of(doc) == 0, f"datetime off the appliance: {doc}")
    for route in ("/api/system/shutdown", "/api/system/restart"):
        st, doc = a.call("POST", route)
        check(st == 200 and code_of(doc) == 0, f"{route}: {doc}")


def tree_names(node):
    out = []
    for ch in node.get("children") or []:
        out.append(ch["name"])
        out += [ch["name"] + "/" + n for n in tree_names(ch)]
    return sorted(out)


def scenario_library():
    a = admin()
    st, doc = a.call("GET", "/api/system/libraries")
    check(st == 500, f"missing library folder: {st} {doc}")
    up = "/api/system/libraries/upload"
    st, doc = a.multipart(up, [("f", "helpers.py", "text/x-python", b"A = 1\n"),
                               ("f", "notes.txt", "text/plain", b"no"),
                               ("f", "../../evil/deep.py", "application/octet-stream", b"B = 2\n"),
                               ("f", "empty.py", "text/plain", b""),
                               ("f", "odd.py", "image/png", b"C")])
    check(doc == {"message": "successfully uploaded library: wrote 3 files", "status": "success"}, doc)
    st, doc = a.multipart(up, [("f", "helpers.py", "text/plain", b"A = 2\n")])
    check(open(os.path.join(LIB, "helpers.py")).read() == "A = 2\n", "upload replaces")
    os.makedirs(os.path.join(LIB, "pkg", "__pycache__"))
    open(os.path.join(LIB, "pkg", "__pycache__", "x.pyc"), "w").close()
    open(os.path.join(LIB, "pkg", "mod.py"), "w").write("M = 1\n")
    open(os.path.join(LIB, "pkg", "old.pyc"), "w").close()
    st, doc = a.call("GET", "/api/system/libraries")
    tree = doc["data"]
    check(tree_names(tree) == ["deep.py", "empty.py", "helpers.py", "pkg", "pkg/mod.py"], tree_names(tree))
    check(list(tree) == ["name", "timestamp", "path", "user_id", "children"] and tree["user_id"] is None, tree)

    def q(p):
        return "/api/system/libraries/file?path=" + urllib.parse.quote(p)
    st, doc = a.call("GET", q(os.path.join(LIB, "pkg", "mod.py")))
    check(doc["data"] == {"content": "M = 1\n", "filename": "mod.py"}, doc)
    st, doc = a.call("GET", q(os.path.join(LIB, "..", "app.db")))
    check(code_of(doc) == 5, f"climbing out: {doc}")
    st, doc = a.call("GET", q(os.path.join(LIB, "missing.py")))
    check(st == 500, f"missing file: {st} {doc}")

    c, _ = standard()
    st, doc = c.multipart(up, [("f", "x.py", "text/plain", b"x")])
    check(code_of(doc) == 1 and not os.path.exists(os.path.join(LIB, "x.py")), f"no permission: {doc}")
    check(code_of(c.call("GET", "/api/system/libraries")[1]) == 0, "reading needs no permission")

    dl = "/api/system/libraries/delete"
    outside = os.path.join(ROOT, "local", "app.db")
    paths = [os.path.join(LIB, "pkg"), outside, os.path.join(LIB, "gone.py")]
    st, doc = a.call("POST", dl, {"paths": paths})
    check(doc["message"] == "successfully deleted: [" + ", ".join(json.dumps(p) for p in paths) + "]", doc)
    check(tree_names(doc["data"]) == ["deep.py", "empty.py", "helpers.py"] and os.path.exists(outside), doc)
    st, doc = a.call("POST", dl, {})
    check(doc["message"] == "no files specified" and len(doc["data"]["children"]) == 3, doc)
    st, doc = a.call("POST", dl, {"all": True, "paths": [outside]})
    check(doc["message"] == "successfully cleared libraries" and doc["data"]["children"] == [], doc)


def scenario_planted():
    """Planted links and FIFOs against every route that reads, writes or deletes
    below the application's folders: the answer, and nothing outside changes."""
    a = admin()
    me = sql("SELECT id FROM user WHERE username = 'admin'")[0][0]
    logs = os.path.join(ROOT, "local", "logs", str(me))
    temp = os.path.join(ROOT, "temp")
    spa = os.path.join(ROOT, "static", "spa")
    out = os.path.join(ROOT, "outside")
    wheel = "pkg-1.0-py3-none-any.whl"

    def fresh_outside():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(os.path.join(out, "dir"))
        open(os.path.join(out, "secret"), "w").write("keep")
        open(os.path.join(out, "dir", "f"), "w").write("inner")

    def snapshot():
        seen = {}
        for base, dirs, files in os.walk(out):
            for n in dirs + files:
                p = os.path.join(base, n)
                seen[p] = "link" if os.path.islink(p) else "dir" if os.path.isdir(p) else open(p).read()
        return seen

    def link(at, to):
        os.makedirs(os.path.dirname(at), exist_ok=True)
        if os.path.lexists(at):
            os.remove(at) if os.path.islink(at) or not os.path.isdir(at) else shutil.rmtree(at)
        os.symlink(to, at)

    def fifo(at):
        os.makedirs(os.path.dirname(at), exist_ok=True)
        if os.path.lexists(at):
            os.remove(at)
        os.mkfifo(at)

    def lib_read(p):
        return a.call("GET", "/api/system/libraries/file?path=" + urllib.parse.quote(p))

    def log_fetch(p):
        return a.call("GET", f"/api/users/{me}/recipe_logs/1?path=" + urllib.parse.quote(p))

    def log_download(p):
        st, doc = a.call("POST", f"/api/users/{me}/recipe_logs/batch", {"method": "download", "paths": [p]})
        link_ = doc["data"]["link"]
        path = link_.split("://", 1)[1]
        resp, data = a.raw("GET", path[path.index("/"):])
        return resp.status, json.loads(data)

    def recipe_data(name):
        return a.call("POST", f"/api/app/recipe/data/{me}", {"log": {"size": 0, "name": name, "modified": 0},
                                                             "stdout": {"size": 0, "name": None, "modified": 0},
                                                             "stderr": {"size": 0, "name": None, "modified": 0}})

    def static(p):
        resp, _ = a.raw("GET", p)
        return resp.status

    sql("UPDATE user_permissions SET can_download_recipe_logs = 1, can_delete_recipe_logs = 1 WHERE user_id = ?",
        (me,))
    os.makedirs(LIB, exist_ok=True)
    open(os.path.join(LIB, "own.py"), "w").write("A = 1\n")
    os.makedirs(logs, exist_ok=True)
    missing_lib = lib_read(os.path.join(LIB, "missing.py"))
    missing_log = log_fetch(os.path.join(logs, "missing.log"))
    check(code_of(missing_lib[1]) not in (0, 5) and code_of(missing_log[1]) not in (0, 5),
          f"missing files: {missing_lib} {missing_log}")
    null_data = {"data": {"log": None, "stdout": None, "stderr": None}, "log": None, "stdout": None, "stderr": None}

    def five(r):
        return code_of(r[1]) == 5

    rows = [
        ("library read of a linked file", lambda: link(os.path.join(LIB, "l.py"), os.path.join(out, "secret")),
         lambda: lib_read(os.path.join(LIB, "l.py")), five),
        ("library read through a linked folder", lambda: link(os.path.join(LIB, "ld"), os.path.join(out, "dir")),
         lambda: lib_read(os.path.join(LIB, "ld", "f")), five),
        ("library read outside, existing or not", lambda: None,
         lambda: (lib_read(os.path.join(out, "secret")), lib_read(os.path.join(out, "nothing"))),
         lambda r: five(r[0]) and five(r[1]) and r[0] == r[1]),
        ("library read of a FIFO", lambda: fifo(os.path.join(LIB, "p.py")),
         lambda: lib_read(os.path.join(LIB, "p.py")), lambda r: r == missing_lib),
        ("library read over 8 MiB",
         lambda: open(os.path.join(LIB, "big.py"), "w").write("#" * (8 * 1024 * 1024 + 1)),
         lambda: lib_read(os.path.join(LIB, "big.py")), five),
        ("library delete through a linked folder and of the folder itself",
         lambda: link(os.path.join(LIB, "ld"), os.path.join(out, "dir")),
         lambda: a.call("POST", "/api/system/libraries/delete",
                        {"paths": [os.path.join(LIB, "ld", "f"), os.path.join(LIB, "ld"), LIB]}),
         lambda r: code_of(r[1]) == 0 and tree_names(r[1]["data"]) == ["own.py"]),
        ("library upload onto a linked file", lambda: link(os.path.join(LIB, "up.py"), os.path.join(out, "secret")),
         lambda: a.multipart("/api/system/libraries/upload", [("f", "up.py", "text/plain", b"U = 1\n")]),
         lambda r: code_of(r[1]) == 0 and not os.path.islink(os.path.join(LIB, "up.py"))),
        ("wheel chunk appended to a linked file",
         lambda: link(os.path.join(temp, ".python", wheel), os.path.join(out, "secret")),
         lambda: a.chunk("/api/system/python/package/upload", b"PK", 2, 3, wheel), five),
        ("update archive chunk appended to a linked file",
         lambda: link(os.path.join(UPDATE, "build.zip"), os.path.join(out, "secret")),
         lambda: a.chunk("/api/system/application/update/source", b"PK", 2, 3), five),
        ("update work folder linked, first chunk",
         lambda: link(UPDATE, os.path.join(out, "dir")),
         lambda: a.chunk("/api/system/application/update/source", b"PK", 1, 3),
         lambda r: code_of(r[1]) == 0 and not os.path.islink(UPDATE)),
        ("recipe-log fetch of a linked file", lambda: link(os.path.join(logs, "l.log"), os.path.join(out, "secret")),
         lambda: log_fetch(os.path.join(logs, "l.log")), five),
        ("recipe-log fetch of a FIFO", lambda: fifo(os.path.join(logs, "p.log")),
         lambda: log_fetch(os.path.join(logs, "p.log")), lambda r: r == missing_log),
        ("recipe-log download of a linked file",
         lambda: link(os.path.join(logs, "l.log"), os.path.join(out, "secret")),
         lambda: log_download(os.path.join(logs, "l.log")), five),
        ("recipe-log delete of a linked file",
         lambda: link(os.path.join(logs, "l.log"), os.path.join(out, "secret")),
         lambda: a.call("POST", f"/api/users/{me}/recipe_logs/batch",
                        {"method": "delete", "paths": [os.path.join(logs, "l.log")]}),
         lambda r: five(r) and os.path.islink(os.path.join(logs, "l.log"))),
        ("recipe data through links and FIFOs",
         lambda: (link(os.path.join(logs, "l.log"), os.path.join(out, "secret")),
                  link(os.path.join(temp, str(me), "recipe.stdout"), os.path.join(out, "secret")),
                  fifo(os.path.join(temp, str(me), "recipe.stderr"))),
         lambda: (recipe_data("l.log"), recipe_data("../../x")),
         lambda r: all(x[0] == 200 and x[1]["data"] == null_data for x in r)),
        ("static files through a link to a sibling folder and a FIFO",
         lambda: (os.makedirs(os.path.join(ROOT, "static", "spa-private"), exist_ok=True),
                  open(os.path.join(ROOT, "static", "spa-private", "s.txt"), "w").write("s"),
                  link(os.path.join(spa, "x"), os.path.join(ROOT, "static", "spa-private")),
                  fifo(os.path.join(spa, "p.txt"))),
         lambda: (static("/x/s.txt"), static("/p.txt"), static("/index.html")),
         lambda r: r == (404, 404, 200)),
    ]
    def reset():
        fresh_outside()
        for p in (LIB, logs, os.path.join(temp, str(me)), os.path.join(temp, ".python"), UPDATE):
            if os.path.islink(p):
                os.remove(p)
            shutil.rmtree(p, ignore_errors=True)
        os.makedirs(LIB)
        os.makedirs(logs)
        open(os.path.join(LIB, "own.py"), "w").write("A = 1\n")

    for name, plant, act, ok in rows:
        reset()
        plant()
        before = snapshot()
        r = act()
        check(ok(r), f"{name}: {r}")
        check(snapshot() == before, f"{name}: outside changed")
    # A linked per-user log folder: nothing is read or listed through it.
    reset()
    shutil.rmtree(logs)
    link(logs, os.path.join(out, "dir"))
    for r in (log_fetch(os.path.join(logs, "f")), log_download(os.path.join(logs, "f"))):
        check(five(r), f"linked log folder: {r}")
    st, doc = a.call("GET", f"/api/users/{me}/recipe_logs")
    check(code_of(doc) == 0 and doc["data"]["recipe_logs"] == [], f"linked log folder listing: {doc}")
    check(snapshot() == {os.path.join(out, "dir"): "dir", os.path.join(out, "dir", "f"): "inner",
                         os.path.join(out, "secret"): "keep"}, "linked log folder: outside changed")


# A control character in a name, as a query, a JSON body or a multipart header
# carries it; "sub" is the control: a plain name inside the root.
CONTROL_NAMES = ["..\0", "..\0x", "a\0b", "\x01", "sub"]


def scenario_control_bytes():
    """Every route that takes a path, a file name or a part name, for every
    name of CONTROL_NAMES: a name holding a control character gets the route's
    answer for a path outside its root (".." shows that answer), no byte of an
    outside file comes back and nothing outside is removed."""
    a = admin()
    me = sql("SELECT id FROM user WHERE username = 'admin'")[0][0]
    sql("UPDATE user_permissions SET can_download_recipe_logs = 1, can_delete_recipe_logs = 1 WHERE user_id = ?",
        (me,))
    mine = os.path.join(ROOT, "local", "logs", str(me))
    spa = os.path.join(ROOT, "static", "spa")
    staging = os.path.join(ROOT, "temp", ".python")
    secret = "OUTSIDE-SECRET"
    # Root and tail: <root>/sub/<tail> lies inside, <root>/../<tail> (what "..\0" names to a file call) outside.
    roots = {"lib": (LIB, "sentinel.py"), "logs": (mine, os.path.join("7", "theirs.log")),
             "spa": (spa, "secret.txt")}

    def target(root, name, folder_only=False):
        base, tail = roots[root]
        return os.path.join(base, name) if folder_only else os.path.join(base, name, tail)

    def outside():
        seen = {}
        for base, tail in roots.values():
            p = os.path.join(os.path.dirname(base), tail)
            seen[p] = open(p).read() if os.path.isfile(p) else None
        seen["db"] = os.path.exists(DB)
        return seen

    def plant():
        for base, tail in roots.values():
            for where, text in ((os.path.join(base, "sub"), "inside"), (os.path.dirname(base), secret)):
                p = os.path.join(where, tail)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                open(p, "w").write(text)
        open(os.path.join(mine, "sub.log"), "w").write("inside")
        for p in (os.path.join(LIB, "sub.py"), os.path.join(LIB, "part.py")):
            if os.path.exists(p):
                os.remove(p)
        shutil.rmtree(staging, ignore_errors=True)

    def entries(folder):
        return sorted(os.path.relpath(os.path.join(b, n), folder) for b, ds, fs in os.walk(folder) for n in ds + fs)

    def five(r):
        return code_of(r[1]) == 5

    def content(r):
        return code_of(r[1]) == 0 and r[1]["data"]["content"] == "inside"

    def download(path):
        st, doc = a.call("POST", f"/api/users/{me}/recipe_logs/batch", {"method": "download", "paths": [path]})
        link = doc["data"]["link"].split("://", 1)[1]
        resp, data = a.raw("GET", link[link.index("/"):])
        try:
            return resp.status, json.loads(data)
        except ValueError:
            return resp.status, data.decode(errors="replace")

    def get(path):
        resp, data = a.raw("GET", path)
        return resp.status, data.decode(errors="replace")

    def upload(name, filename):
        return a.multipart("/api/system/libraries/upload", [(name, filename, "text/plain", b"U = 1\n")])

    def wrote(n):
        return lambda r: r[1] == {"message": f"successfully uploaded library: wrote {n} files", "status": "success"}

    def lib_delete(name):
        paths = [target("lib", name), target("lib", name, True)]
        return a.call("POST", "/api/system/libraries/delete", {"paths": paths})

    def deleted_nothing(r):
        return code_of(r[1]) == 0 and r[1]["message"].startswith("successfully deleted: [") and \
            os.path.exists(target("lib", "sub"))

    q = urllib.parse.quote
    # route, act(name), answer for the plain name, answer for a path outside, whether ".." climbs out
    rows = [
        ("library read", lambda n: a.call("GET", "/api/system/libraries/file?path=" + q(target("lib", n))),
         content, five, True),
        ("recipe-log read", lambda n: a.call("GET", f"/api/users/{me}/recipe_logs/1?path=" + q(target("logs", n))),
         content, five, True),
        ("recipe-log download", lambda n: download(target("logs", n)), lambda r: r == (200, "inside"), five, True),
        ("static file", lambda n: get("/" + q(n) + "/secret.txt"), lambda r: r == (200, "inside"),
         lambda r: r[0] == 404, True),
        ("library delete", lib_delete, lambda r: code_of(r[1]) == 0 and not os.path.exists(target("lib", "sub", True)),
         deleted_nothing, True),
        ("recipe-log delete", lambda n: a.call("POST", f"/api/users/{me}/recipe_logs/batch",
                                               {"method": "delete", "paths": [target("logs", n)]}),
         lambda r: code_of(r[1]) == 0 and not os.path.exists(target("logs", "sub")), five, True),
        ("recipe data", lambda n: a.call("POST", f"/api/app/recipe/data/{me}",
                                         {"log": {"size": 0, "name": n + ".log", "modified": 0},
                                          "stdout": {"size": 0, "name": None, "modified": 0},
                                          "stderr": {"size": 0, "name": None, "modified": 0}}),
         lambda r: r[1]["data"]["log"] == "inside", lambda r: r[0] == 200 and r[1]["data"]["log"] is None, False),
        ("library upload file name", lambda n: upload("f", n + ".py"),
         lambda r: wrote(1)(r) and os.path.exists(os.path.join(LIB, "sub.py")), wrote(0), False),
        ("library upload part name", lambda n: upload(n, "part.py"),
         lambda r: wrote(1)(r) and os.path.exists(os.path.join(LIB, "part.py")), wrote(0), False),
        ("python package upload", lambda n: a.chunk("/api/system/python/package/upload", b"PK", 1, 2,
                                                    n + "-1.0-py3-none-any.whl"),
         lambda r: code_of(r[1]) == 0 and os.listdir(staging) == ["sub-1.0-py3-none-any.whl"],
         lambda r: five(r) and not os.path.exists(staging), False),
    ]
    for route, act, inside_ok, outside_ok, climbs in rows:
        for name in CONTROL_NAMES + ([".."] if climbs else []):
            what = f"{route} with {name!r}"
            plant()
            before, lib_before = outside(), entries(LIB)
            r = act(name)
            check((inside_ok if name == "sub" else outside_ok)(r), f"{what}: {r}")
            check(secret not in repr(r), f"{what}: an outside file came back: {r}")
            check(outside() == before, f"{what}: outside changed")
            if name != "sub":
                check(entries(LIB) == lib_before, f"{what}: the library changed")


def scenario_settings():
    a = admin()
    path = "/api/system/application/settings"
    st, doc = a.call("POST", path, {"app_settings": {"registration_code": "", "log_file_purge_days": 365, "id": 9}})
    rows = {r["column"]: r["value"] for r in doc["data"]}
    check(doc["message"] == "successfully updated application settings", doc)
    check(doc["data"][0]["column"] == "registration_code" and rows["registration_code"] is None, rows)
    check(rows["log_file_purge_days"] == 365 and rows["allowed_failed_login_attempts"] == 5, rows)
    st, doc = a.call("POST", path, {"app_settings": {"registration_code": "s3cret"}})
    check({r["column"]: r["value"] for r in doc["data"]}["registration_code"] == "s3cret", doc)
    st, doc = a.call("POST", path, {})
    check(st == 400, f"no app_settings: {st} {doc}")

    c, _ = standard()
    before = sql("SELECT * FROM app_settings")
    st, doc = c.call("POST", path, {"app_settings": {"registration_code": "mine"}})
    check(code_of(doc) == 1, f"standard user: {doc}")
    check(sql("SELECT * FROM app_settings") == before, "settings unchanged")

    # Stopping or relaunching the server is the administrator's.
    for route, msg in [("/api/system/application/quit", "successfully stopped application"),
                       ("/api/system/application/restart", "successfully restarted application")]:
        st, doc = c.call("POST", route)
        check(doc == UNAUTHORIZED, f"standard user {route}: {doc}")
        st, doc = a.call("POST", route)
        check(doc == {"message": msg, "status": "success"}, f"{route}: {doc}")


def scenario_python():
    a = admin()
    a.TIMEOUT = 60  # the upload's last chunk runs pip inside the request
    wheel = open(ARGS[0], "rb").read()
    name = os.path.basename(ARGS[0])
    path = "/api/system/python/package/upload"
    half = len(wheel) // 2
    st, doc = a.chunk(path, wheel[:half], 1, 2, file_name="../" + name, size=len(wheel))
    check(doc["data"] == {"chunk": 1, "chunks": 2, "file_size": len(wheel), "pct_done": 0.5}, doc)
    check(doc["message"] == "python package source upload in progress", doc)
    st, doc = a.chunk(path, wheel[half:], 2, 2, file_name="../" + name, size=len(wheel))
    check(code_of(doc) == 0 and doc["message"] == "successfully installed " + name, f"install: {st} {doc}")
    check(os.path.exists(os.path.join(ROOT, "temp", ".python", name)), "staged under its final component")
    st, doc = a.call("GET", "/api/system/python/packages")
    check(["orvane", "1.2.3"] in doc["data"]["python_packages"], doc)
    for bad in ["..", "not-a-wheel.txt", "x/"]:
        st, doc = a.chunk(path, b"x", 1, 1, file_name=bad)
        check(code_of(doc) == 5, f"{bad!r}: {doc}")
    st, doc = a.chunk(path, b"junk", 1, 1, file_name="broken-1.0-py3-none-any.whl")
    check(st == 500 and "Failed to install Python package broken-1.0-py3-none-any.whl: " in doc["message"],
          f"broken wheel: {st} {doc}")


def scenario_python_recorded():
    a = admin()
    st, doc = a.call("GET", "/api/system/python/packages")
    check(doc["data"] == {"python_packages": [["orvane", "1.2.3"], ["a", "b==c"]]}, doc)
    name = "pkg-1.0-py3-none-any.whl"
    # Installing needs the library permission, checked before the staging folder is touched.
    c, _ = standard()
    st, doc = c.chunk("/api/system/python/package/upload", b"wheel", 1, 1, file_name=name)
    check(code_of(doc) == 1, f"standard user installs: {doc}")
    check(not os.path.exists(os.path.join(ROOT, "temp", ".python")), "nothing staged")
    st, doc = a.chunk("/api/system/python/package/upload", b"wheel", 1, 1, file_name="dir\\" + name)
    check(code_of(doc) == 0 and doc["data"]["pct_done"] == 1, f"install: {doc}")


UNAUTHORIZED = {"error": {"code": 1, "message": "unauthorized"}, "status": "error"}
MULTIPART = object()  # an empty multipart form
DATETIME = {"datetime": "1999-01-01 00:00:00", "year": 1999, "month": 1, "day": 1, "hour": 0, "minute": 0,
            "second": 0}
# method, path ({u}: the user named), body, rule: "open", "signed", "user", "admin" or a permission flag,
# joined with "+"; "by-body": the body decides the administrator or the flag part, after it is read.
ROUTES = [
    ("POST", "/api/auth/login", {"username": "nobody", "password": "x"}, "open"),
    ("POST", "/api/auth/logout", None, "open"),
    ("POST", "/api/auth/password/reset", {"username": "x", "password": "x", "password2": "x", "token": "x"}, "open"),
    ("GET", "/api/auth/password/reset?username=nobody", None, "open"),
    ("POST", "/api/auth/register", {"username": "x", "password": "x", "password2": "x", "token": "x"}, "open"),
    ("POST", "/api/auth/registration/code", {"code": "wrong"}, "open"),
    ("GET", "/api/app/containers/types", None, "signed"),
    ("POST", "/api/app/container/create/{u}", {"type": "500 mL bottle"}, "user"),
    ("GET", "/api/app/devices/types", None, "signed"),
    ("POST", "/api/app/device/add/{u}", {"type": "pinch_valve"}, "user"),
    ("GET", "/api/app/device/sim/{u}?device_id=1", None, "user"),
    ("POST", "/api/app/device/sim/{u}", {"device_id": 1, "params": []}, "user"),
    ("GET", "/api/app/factory/mock/none", None, "signed"),
    ("GET", "/api/app/params/{u}", None, "user"),
    ("POST", "/api/app/params/{u}", {"params": {}, "request_id": "r"}, "user"),
    ("POST", "/api/app/recipe/activate", {"user_id": "{u}", "model_id": 999999, "mode": "sim"}, "user"),
    ("GET", "/api/app/recipe/status?user_id=3", None, "signed"),
    ("POST", "/api/app/recipe/queue/{u}", {"force": False}, "user"),
    ("POST", "/api/app/recipe/queue/{u}", {"force": False, "code": "import os"}, "user+can_modify_recipes+by-body"),
    ("POST", "/api/app/recipe/data/{u}", {}, "user"),
    ("POST", "/api/app/recipe/input/{u}", MULTIPART, "user"),
    ("POST", "/api/app/sandbox/{u}/update", {"session_timestamp": 1}, "user"),
    ("POST", "/api/app/setup/activate", {"user_id": "{u}", "model_id": 999999, "mode": "sim"}, "user"),
    ("GET", "/api/app/setup/{u}", None, "user"),
    ("POST", "/api/app/setup/clear/{u}", None, "user"),
    ("GET", "/api/system/libraries", None, "signed"),
    ("POST", "/api/system/libraries/upload", MULTIPART, "can_modify_libraries"),
    ("POST", "/api/system/libraries/delete", {"method": "delete", "paths": []}, "can_modify_libraries"),
    ("GET", "/api/system/libraries/file?path=none", None, "signed"),
    ("GET", "/api/system/logs", None, "signed"),
    ("GET", "/api/system/logs?aged=1", None, "signed"),
    ("POST", "/api/system/logs/batch", {"method": "delete", "ids": []}, "signed"),
    ("GET", "/api/system/logs/download", None, "signed"),
    ("POST", "/api/system/application/quit", None, "admin"),
    ("POST", "/api/system/application/restart", None, "admin"),
    ("POST", "/api/system/application/settings", {"app_settings": {}}, "admin"),
    ("POST", "/api/system/application/update/source", MULTIPART, "can_update_application"),
    ("POST", "/api/system/python/package/upload", MULTIPART, "can_modify_libraries"),
    ("GET", "/api/system/python/packages", None, "signed"),
    ("GET", "/api/system/networks/available", None, "signed"),
    ("POST", "/api/system/networks/connect", {"essid": "lab", "passkey": "lab-pass-1"}, "admin"),
    ("POST", "/api/system/datetime/update", DATETIME, "can_modify_hub_datetime"),
    ("POST", "/api/system/admin/password/reset", None, "admin"),
    ("POST", "/api/system/shutdown", None, "admin"),
    ("POST", "/api/system/restart", None, "admin"),
    ("GET", "/api/system", None, "signed"),
    ("GET", "/api/users/{u}/setups", None, "user"),
    ("POST", "/api/users/{u}/info", {"info": {"password_update_requested": False}}, "user"),
    # The account route answers the lab with "invalid request content" before it reads the body's keys.
    ("POST", "/api/users/{u}/info", {"info": {"role": 1}}, "user+admin+lab-invalid+by-body"),
    ("POST", "/api/users/{u}/permissions", {"permissions": {}}, "user+admin"),
    ("POST", "/api/users/{u}/settings", {"settings": {}}, "user"),
    ("POST", "/api/users/{u}/setups/save", {"force": False, "name": "m", "description": "", "current": True,
                                            "mode": "sim"}, "user"),
    ("POST", "/api/users/{u}/recipes/save", {"force": False, "name": "r", "description": "", "code": "x = 1"},
     "user+can_modify_recipes"),
    ("POST", "/api/users/{u}/recipes/save/999999", {"force": False, "name": "r", "description": "", "code": "x"},
     "user+can_modify_recipes"),
    ("POST", "/api/users/{u}/setups/batch", {"method": "download", "ids": []}, "user"),
    ("POST", "/api/users/{u}/recipes/batch", {"method": "delete", "ids": []}, "user+can_modify_recipes+by-body"),
    ("POST", "/api/users/{u}/recipe_logs/batch", {"method": "download", "paths": []},
     "user+can_download_recipe_logs+by-body"),
    ("POST", "/api/users/{u}/recipe_logs/batch", {"method": "delete", "paths": []},
     "user+can_delete_recipe_logs+by-body"),
    ("POST", "/api/users/{u}/logs/batch", {"method": "delete", "ids": []}, "user+admin+by-body"),
    ("POST", "/api/users/{u}/logs/batch", {"method": "download", "ids": []}, "user"),
    ("GET", "/api/users/{u}/setups/download", None, "user"),
    ("GET", "/api/users/{u}/recipe_logs/download", None, "user+can_download_recipe_logs"),
    ("POST", "/api/users/{u}/setups/upload", MULTIPART, "user"),
    ("GET", "/api/users/{u}/setups/999999", None, "user"),
    ("GET", "/api/users", None, "signed"),
    ("GET", "/api/setups", None, "signed"),
    ("GET", "/api/setups/999999", None, "signed"),
]


# How a body is announced when only its headers are sent, and what is sent of it.
ANNOUNCED = {
    "length": (["Content-Length: 7300000"], b""),
    "chunked": (["Transfer-Encoding: chunked"], b"1000\r\n" + b"x" * 10),
    "100-continue": (["Expect: 100-continue", "Content-Length: 7300000"], b""),
    "first bytes": (["Content-Length: 7300000"], b'{"user_id": "L", "method": "download", '),
}


def cookie_header(client):
    return "; ".join(f"{k}={m.value}" for k, m in client.jar.items())


def scenario_access_matrix():
    """Every route by every kind of caller, with whole bodies; and the rules that the path and the session
    decide (a caller, the path's user, a flag or the administrator not named by the body) decided before any
    of the body: with only its headers sent, a refused request is answered at once with `Connection:
    close`, any other waits for its body."""
    adm = admin()
    std, s = standard("matrix")
    _, other = standard("other")
    guest = Client()
    st, doc = guest.login("guest", ADMIN_PW)
    check(code_of(doc) == 0, f"guest login {doc}")
    locked, lk = standard("lena")
    sql("UPDATE user SET locked = 1 WHERE id = ?", (lk,))
    out, _ = standard("olaf")
    out.call("POST", "/api/auth/logout")
    forged = Client()
    forged.jar.load("sessionid=AAAA")
    # caller: (client, the user it names, whether that user passes the user rule, whether it is signed in)
    callers = {
        "no session": (Client(), s, False, False),
        "forged session": (forged, s, False, False),
        "locked account": (locked, lk, True, False),
        "logged out": (out, s, False, False),
        "guest": (guest, 2, True, True),
        "standard on its own id": (std, s, True, True),
        "standard on L": (std, "L", True, True),
        "standard on another id": (std, other, False, True),
        "administrator": (adm, s, True, True),
    }
    waiting = []  # (caller, method, path, content type, what): let in before the body
    unauthorized = json.dumps(UNAUTHORIZED, separators=(",", ":")).encode()
    # Logout and a new password end sign-ins: those rows run on a sign-in of their own.
    ends = {"/api/auth/logout", "/api/system/admin/password/reset"}
    sign_in = {"guest": ("guest", ADMIN_PW), "administrator": ("admin", ADMIN_PW)}
    for who in ("standard on its own id", "standard on L", "standard on another id"):
        sign_in[who] = ("matrix", GOOD_PW)
    for method, path, body, rule in ROUTES:
        needs = rule.split("+")
        names = path.count("{u}") or (isinstance(body, dict) and body.get("user_id") == "{u}")
        for who, (client, user, user_ok, signed) in callers.items():
            if not names and who in ("standard on L", "standard on another id"):
                continue
            flag = "admin" in needs or any(n.startswith("can_") for n in needs)
            if not signed:
                want = rule != "open"
            else:
                want = ("user" in needs and not user_ok) or (flag and who != "administrator")
                if "lab-invalid" in needs and user == "L":
                    want = False
            before_body = want and rule != "open" and (
                not signed or ("user" in needs and not user_ok and "{u}" in path) or
                (flag and who != "administrator" and "by-body" not in needs))
            one = Client()
            fresh = path in ends and who in sign_in
            if fresh:
                one.login(*sign_in[who])
            else:
                one.jar = http_copy(client.jar)  # the caller's cookie
            target = path.replace("{u}", str(user))
            if body is MULTIPART:
                st, doc = one.multipart(target, [("note", None, None, b"1")])
            else:
                b = body if not isinstance(body, dict) else \
                    {k: (str(user) if v == "{u}" else v) for k, v in body.items()}
                st, doc = one.call(method, target, b, headers=proof(path))
            got = doc == UNAUTHORIZED
            check(got == want, f"{method} {path} {rule} by {who}: expected {'refusal' if want else 'no refusal'}, "
                               f"got {st} {doc}")
            if fresh and path != "/api/auth/logout":
                callers[who] = (one, user, user_ok, signed)  # the one sign-in a new password leaves
            if who == "administrator" and body is not None and body is not MULTIPART:
                check("deserialize" not in str(doc), f"{method} {path}: the body is read ({st} {doc})")
            if rule == "open":
                continue
            ctype = "multipart/form-data; boundary=b" if body is MULTIPART else "application/json"
            what = f"{method} {target} by {who}"
            if not before_body:
                waiting.append((who, method, target, ctype, what))
                continue
            for form, (headers, first) in ANNOUNCED.items():
                sock = rc.raw_request(cookie_header(one), method, target,
                                      [f"Content-Type: {ctype}"] + proof_lines(path) + headers, first)
                reply = rc.read_reply(sock, 3)
                sock.close()
                check(reply is not None and reply[0] == 200 and reply[2] == unauthorized and
                      "Connection: close" in reply[1], f"{what}, body by {form}: refused before it, got {reply}")
    # Let in, or refused only by what the body says: the server waits for the body. In batches under the
    # connection cap.
    for i in range(0, len(waiting), 100):
        # The caller's sign-in as it stands at the end: a new password has ended the earlier one.
        socks = [(rc.raw_request(cookie_header(callers[who][0]), method, path,
                                 [f"Content-Type: {ctype}", "Content-Length: 7300000"] + proof_lines(path)), what)
                 for who, method, path, ctype, what in waiting[i:i + 100]]
        time.sleep(1.5)
        for sock, what in socks:
            reply = rc.read_reply(sock, 0.01)
            sock.close()
            check(reply is None, f"{what}: answered before its body: {reply}")
    # The body never decides these: whole bodies of every form are refused the same.
    for b in ({"permissions": {"can_modify_recipes": True}}, [{"can_modify_recipes": True}], [[True] * 6]):
        st, doc = callers["standard on its own id"][0].call("POST", f"/api/users/{s}/permissions", b)
        check(doc == UNAUTHORIZED, f"standard user sets its permissions with {b}: {doc}")
    check(sql("SELECT can_modify_recipes FROM user_permissions WHERE user_id = ?", (s,)) == [(0,)],
          "the refused permissions stay")
    t0 = time.time()
    st, doc = callers["administrator"][0].call("GET", "/api/users")
    check(code_of(doc) == 0 and time.time() - t0 < 5, f"a well-behaved client is served at once: {doc}")


# The GET routes that change state, as ROUTES writes them; every POST route changes state too.
WRITING_GETS = {"/api/app/factory/mock/none", "/api/auth/password/reset?username=nobody", "/api/system/logs?aged=1"}


def proof(path):
    """The header a program sends on a GET that changes state (ROUTES' path), none on another route."""
    return rc.oh.WRITING_GET if path in WRITING_GETS else None


def proof_lines(path):
    return [f"{k}: {v}" for k, v in (proof(path) or {}).items()]
ALLOWED = "https://front.example"  # the server's CORS_ALLOWED_ORIGINS


# A cell refused as a request that cannot be read, or one under a name that is not the server's: before the
# origin check.
BAD_REQUEST = "bad request"


def origin_cells(port):
    """(name, Host header, extra header lines, whether the request is served: True, False or BAD_REQUEST) of
    the origin check's table."""
    own = f"127.0.0.1:{port}"
    name = f"lab.test:{port}"
    # Longer than any host name; an Origin and a Host of it stay within the header limit together.
    long_name = "a" * 5000 + ".example"
    return [
        ("no header", own, [], True),
        ("own by address", own, [f"Origin: http://{own}"], True),
        ("own by name", name, [f"Origin: http://{name}"], True),
        ("own, port 80 written on one side", "LAB.test", ["Origin: http://lab.TEST:80"], True),
        ("own with https", name, [f"Origin: https://{name}"], False),
        ("another port of the host", own, [f"Origin: http://127.0.0.1:{port + 1}"], False),
        ("a sibling name", name, [f"Origin: http://evil.lab.test:{port}"], False),
        ("another site", own, ["Origin: https://evil.example"], False),
        ("null", own, ["Origin: null"], False),
        ("empty", own, ["Origin: "], False),
        ("two, one foreign", own, [f"Origin: http://{own}", "Origin: https://evil.example"], False),
        ("allowed by the list", own, [f"Origin: {ALLOWED}"], True),
        ("same-origin fetch", own, ["Sec-Fetch-Site: same-origin"], True),
        ("fetch by the user", own, ["Sec-Fetch-Site: none"], True),
        ("same-site fetch", own, ["Sec-Fetch-Site: same-site"], False),
        ("cross-site fetch", own, ["Sec-Fetch-Site: cross-site"], False),
        ("same-site fetch, allowed Origin", own, ["Sec-Fetch-Site: same-site", f"Origin: {ALLOWED}"], True),
        ("own with a NUL byte", own, [f"Origin: http://{own}\0"], BAD_REQUEST),
        ("own with a control byte", own, [f"Origin: http://{own}\x01"], BAD_REQUEST),
        ("own with DEL", own, [f"Origin: http://{own}\x7f"], BAD_REQUEST),
        ("Host with a control byte", f"127.0.0.1\x1b:{port}", [f"Origin: http://{own}"], BAD_REQUEST),
        ("own with a byte that is no UTF-8", own, [f"Origin: http://{own}\udcff"], False),
        ("an oversized origin", own, [f"Origin: https://{long_name}"], False),
        ("an oversized Host, the origin alike", f"{long_name}:{port}", [f"Origin: http://{long_name}:{port}"],
         BAD_REQUEST),
        ("an origin past the header limit", own, [f"Origin: https://{'a' * 17000}.example"], BAD_REQUEST),
    ]


def send_whole(host, cookie, method, path, headers, body):
    """One whole request on a connection of its own; its (status, head, body) or None."""
    s = socket.create_connection(("127.0.0.1", rc.PORT), timeout=10)
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"] + headers + [f"Content-Length: {len(body)}"]
    if cookie:
        lines.append(f"Cookie: {cookie}")
    # Lone surrogates stand for bytes that are no UTF-8.
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape") + body)
    reply = rc.read_reply(s, 10)
    s.close()
    return reply


def settled_events():
    """The number of recorded events once the audit jobs in flight have written theirs."""
    count = sql("SELECT COUNT(*) FROM log_event")[0][0]
    while True:
        time.sleep(0.1)
        now = sql("SELECT COUNT(*) FROM log_event")[0][0]
        if now == count:
            return count
        count = now


def scenario_origin_matrix():
    """Every route that changes state by every kind of page, with the administrator's cookie: a page of
    another origin is refused before the route's gate and its handler; programs and the server's own pages
    are served. Quit and restart run last."""
    adm = admin()
    me = str(rc.uid("admin"))
    unauthorized = json.dumps(UNAUTHORIZED, separators=(",", ":")).encode()
    rows, patterns = [], set()
    for method, path, body, rule in ROUTES:
        if (method == "POST" or path in WRITING_GETS) and (method, path, body) not in rows:
            rows.append((method, path, body))
            patterns.add((method, re.sub(r"^/api/users/\{u\}/[a-z_]+", "/api/users/{u}/{models}", path)))
    check(sum(m == "POST" for m, _ in patterns) == 34 and len(patterns) == 37, f"the table's routes: {patterns}")
    # These end sign-ins, or the application: each cell on a sign-in of its own, and last.
    ends = {"/api/auth/logout", "/api/system/admin/password/reset"}
    last = {"/api/system/application/quit", "/api/system/application/restart"}
    fresh = ends | last
    rows.sort(key=lambda r: (r[1] in last, r[1] in ends))
    cells = origin_cells(rc.PORT)
    planted = os.path.join(LIB, "planted.py")
    for method, path, body in rows:
        target = path.replace("{u}", me)
        headers, data = [], b""
        if body is MULTIPART:
            boundary = uuid.uuid4().hex
            part = ('f"; filename="planted.py', b"A = 1\n") if path.endswith("libraries/upload") else ("note", b"1")
            data = (f'--{boundary}\r\nContent-Disposition: form-data; name="{part[0]}"\r\n\r\n'.encode() + part[1] +
                    f"\r\n--{boundary}--\r\n".encode())
            headers = [f"Content-Type: multipart/form-data; boundary={boundary}"]
        elif body is not None:
            data = json.dumps({k: (me if v == "{u}" else v) for k, v in body.items()}).encode()
            headers = ["Content-Type: application/json"]
        # The refused cells first: no event may follow them, once those of the row before have landed. Their
        # sign-ins are made before: a login is recorded.
        ones = {}
        for name, host, extra, served in cells:
            ones[name] = adm
            if path in fresh and served is not True:
                ones[name] = Client()
                ones[name].login("admin", ADMIN_PW)
        before = settled_events()
        for name, host, extra, served in sorted(cells, key=lambda c: c[3] is True):
            if served is True and before is not None:
                check(settled_events() == before, f"{method} {path}: an event was recorded for a refused page")
                before = None
            one = ones[name]
            if path in fresh and served is True:
                one = Client()
                one.login("admin", ADMIN_PW)
            # The proof of a writing GET as a program sends it: the origin decides here.
            reply = send_whole(host, cookie_header(one), method, target, headers + proof_lines(path) + extra, data)
            what = f"{method} {path} from {name}"
            if reply is None:
                check(False, f"{what}: no reply")
                continue
            refused = reply[0] == 200 and reply[2] == unauthorized
            if served is True:
                check(not refused, f"{what}: expected it served, got {reply}")
            else:
                if served == BAD_REQUEST:
                    check(reply[0] == 400 and "\r\nConnection: close" in reply[1], f"{what}: expected a 400, got {reply}")
                else:
                    check(refused and "\r\nConnection: close" in reply[1], f"{what}: expected the refusal, got {reply}")
                check(not os.path.exists(planted), f"{what}: the file was written")
                if path in fresh:
                    st, doc = one.call("GET", "/api/users")
                    check(code_of(doc) == 0, f"{what}: the sign-in ended: {doc}")
            if os.path.exists(planted):
                os.remove(planted)
    # A path no route takes keeps its answer.
    for method, path, status in (("POST", "/api/system/nothing/here", 404), ("PUT", "/api/system/shutdown", 405)):
        reply = send_whole(f"127.0.0.1:{rc.PORT}", cookie_header(adm), method, path, ["Origin: https://evil.example"],
                           b"")
        check(reply is not None and reply[0] == status, f"{method} {path}: {reply}")


def http_copy(jar):
    import http.cookies
    out = http.cookies.SimpleCookie()
    for k, m in jar.items():
        out[k] = m.value
    return out


def main():
    globals()["scenario_" + sys.argv[4]]()
    if rc.FAILURES:
        sys.exit(1)


if __name__ == "__main__":
    main()
