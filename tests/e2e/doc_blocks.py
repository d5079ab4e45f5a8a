#!/usr/bin/env python3
"""Runs every shell block of the documents as written, in their order, from
the repository's top folder, against the server binary on free ports.

A block is a fenced code block; its language says what it is (`sh` is run,
`toml`, `ini`, `json`, `text` and `python` are not). An HTML comment on the
line before its fence is its marker:

  <!-- doc-test: skip (why) -->    not run: it needs the network, a full build
                                    or a service manager
  <!-- doc-test: server (...) -->   starts the server: run in the background
                                    until the last block, then stopped with
                                    ctrl-c (SIGINT), which must end it with 0

Each block runs under `bash -e -o pipefail`, from a top folder of its own
that links to every entry of the repository's (so that what a block leaves
there is seen, and what runs beside the test is not), with what a user on
other ports changes substituted: the HTTP address (`http://127.0.0.1:5000`, also given as
`B`) and the application root (`build/orv-app`, a temporary folder holding
`settings.toml` with free ports and a link to the binary). A block fails the
test when it exits with anything but 0, when it leaves a file in the
repository's top folder or in its temporary folder, and so does an indented
code block, a fence without a language and an unknown marker.

Usage: doc_blocks.py BINARY
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
import orv_harness as harness  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DOCS = ["README.md"] + sorted(os.path.join("docs", f) for f in os.listdir(os.path.join(ROOT, "docs"))
                              if f.endswith(".md")) + ["CONTRIBUTING.md", os.path.join("bench", "README.md")]
SHELL = {"sh"}
OTHER = {"toml", "ini", "json", "text", "python"}
MARKER = re.compile(r"^<!-- doc-test: (skip|server)\b.*-->$")


def blocks(doc, failures):
    """(line, language, marker, text) of each fenced block of `doc`; a block the test cannot tell is a failure."""
    out = []
    with open(os.path.join(ROOT, doc)) as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            lang = line[3:].strip()
            start = i
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            prev = lines[start - 1] if start else ""
            marker = None
            if prev.startswith("<!-- doc-test"):
                m = MARKER.match(prev)
                if not m:
                    failures.append(f"{doc}:{start}: unknown marker {prev!r}")
                marker = m.group(1) if m else None
            if lang not in SHELL | OTHER:
                failures.append(f"{doc}:{start + 1}: a block of unknown language {lang!r}")
            elif lang in SHELL:
                out.append((start + 1, lang, marker, "\n".join(body) + "\n"))
        elif line.startswith("    ") and line.strip() and i and not lines[i - 1].strip():
            failures.append(f"{doc}:{i + 1}: an indented code block (fence it with its language)")
        i += 1
    return out


def substituted(text, server):
    return (text.replace("http://127.0.0.1:5000", f"http://127.0.0.1:{server.http}")
            .replace("build/orv-app", server.folder))


def top_folder(work):
    """A folder standing for the repository's top folder: a link to each of its entries but the build folders."""
    top = os.path.join(work, "top")
    os.makedirs(top)
    for name in os.listdir(ROOT):
        if not name.startswith("build"):
            os.symlink(os.path.join(ROOT, name), os.path.join(top, name))
    return top


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    found = [(doc, *b) for doc in DOCS for b in blocks(doc, failures)]
    with tempfile.TemporaryDirectory(prefix="orv_doc_blocks_") as work:
        # The application root a user's `build/orv-app` stands for, on free ports.
        server = harness.Server(binary, os.path.join(work, "build", "orv-app"), reserved=False)
        os.symlink(binary, os.path.join(server.folder, "orv-app"))
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        env = dict(harness.server_env(reserved=False, level=None), B=f"http://127.0.0.1:{server.http}", TMPDIR=tmp)
        for k in ("ADMIN_PW", "REG_CODE"):
            env.pop(k, None)
        top = top_folder(work)
        before = set(os.listdir(top))
        running = None
        ran = 0
        try:
            for doc, line, _lang, marker, text in found:
                where = f"{doc}:{line}"
                if marker == "skip":
                    print(f"--- {where}: skipped (marked)", flush=True)
                    continue
                script = substituted(text, server)
                print(f"--- {where}\n{script}", flush=True)
                if marker == "server":
                    if running:
                        failures.append(f"{where}: a second server block while one runs")
                        break
                    log = open(os.path.join(work, "server.log"), "wb")
                    running = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", script], cwd=top, env=env,
                                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
                    if not server.wait_ports(proc=running):
                        failures.append(f"{where}: the server did not start")
                        break
                    ran += 1
                    continue
                try:
                    run = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=top, env=env,
                                         capture_output=True, text=True, timeout=150)
                except subprocess.TimeoutExpired:
                    failures.append(f"{where}: did not end within 150 s")
                    break
                ran += 1
                print(run.stdout[-2000:], run.stderr[-2000:], sep="\n", flush=True)
                if run.returncode != 0:
                    failures.append(f"{where}: exited with {run.returncode}: {run.stderr[-1500:]}")
                    break
                left = sorted(set(os.listdir(top)) - before)
                if left:
                    failures.append(f"{where}: left {left} in the repository's top folder")
                    for name in left:
                        path = os.path.join(top, name)
                        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                if os.listdir(tmp):
                    failures.append(f"{where}: left {os.listdir(tmp)} in its temporary folder")
                    shutil.rmtree(tmp)
                    os.makedirs(tmp)
        finally:
            if running and running.poll() is not None:
                failures.append(f"the server ended before the last block, with {running.returncode}")
            elif running:
                os.killpg(running.pid, signal.SIGINT)  # ctrl-c in the server's terminal
                try:
                    status = running.wait(timeout=20)
                    if status != 0:
                        failures.append(f"ctrl-c ended the server with {status}")
                except subprocess.TimeoutExpired:
                    failures.append("ctrl-c did not end the server within 20 s")
                    os.killpg(running.pid, signal.SIGKILL)
                    running.wait()
            if running:
                with open(os.path.join(work, "server.log"), "rb") as f:
                    log = f.read().decode(errors="replace")
                if failures:
                    print(log[-4000:], file=sys.stderr)
        if not running:
            failures.append("no block started the server")
        if ran < 3:
            failures.append(f"only {ran} blocks ran")
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
