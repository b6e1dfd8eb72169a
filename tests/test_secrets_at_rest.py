"""No secret of the recorded program leaves it in clear: a program holding
secrets in its locals and on its command line runs under `pemu run`, and
everything pemu then keeps or prints is searched for them, byte by byte and
once decoded (the database, its -wal file, pending files, the documents, the
output of every command that reads traces, the viewer's pages, the exports)."""

import contextlib
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest
from pemu import db
from pemu.db import codec, pending
from pemu.view import store
from pemu.view.export import FORMATS
from pemu.view.server import make_server
from postgres_server import start_for_tests

TIMEOUT = 60

IN_LOCALS = ("Hunter2Local", "UrlPass99")
ON_COMMAND_LINE = ("OptCanary1", "TokCanary2")
DATABASE_PASSWORD = "PgCanary3"
SECRETS = (*IN_LOCALS, *ON_COMMAND_LINE, DATABASE_PASSWORD)

PROGRAM = """
import sys

def connect(url, argv):
    password = "Hunter2Local"
    dsn = url
    return len(password) + len(dsn) + len(argv)

connect("postgres://app:UrlPass99@db.example/x", sys.argv)
"""
ARGS = ["--password=OptCanary1", "--token", "TokCanary2"]


@pytest.fixture(scope="module")
def postgres():
    """A server, started when the first case needs it."""
    started = []

    def get():
        if not started:
            started.append(start_for_tests())
        return started[0]

    yield get
    for server in started:
        server.close()


def pemu(project, env, *args):
    return subprocess.run(
        [sys.executable, "-m", "pemu", *args],
        cwd=project,
        env=env,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )


def files_below(folder):
    for root, _dirs, names in os.walk(folder):
        for name in names:
            yield os.path.join(root, name)


def pending_documents(db_setting):
    """The documents waiting in the pending folder, decoded."""
    documents = []
    for path in db.pending_traces(db_setting):
        entry = pending._read_pending(path).entry
        documents.append(codec._decode(entry.trace_id, entry.codec, entry.data, entry.size))
    return documents


def viewer_pages(db_setting):
    """Every page of the viewer about the stored traces: the list, each trace's
    summary, its top calls and the detail of each call."""
    httpd = make_server(db_setting, "127.0.0.1", 0)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()

    def get(path):
        conn = http.client.HTTPConnection("127.0.0.1", httpd.server_address[1], timeout=30)
        try:
            conn.request("GET", path)
            return conn.getresponse().read()
        finally:
            conn.close()

    try:
        listing = get("/api/traces")
        pages = [listing]
        for trace in json.loads(listing)["traces"]:
            summary = get(f"/api/traces/{trace['id']}")
            pages += [summary, get(f"/api/traces/{trace['id']}/children")]
            for node in range(json.loads(summary)["nodes"]):
                pages.append(get(f"/api/traces/{trace['id']}/nodes/{node}"))
        return pages
    finally:
        httpd.shutdown()
        httpd.server_close()


@contextlib.contextmanager
def written_by_another_process(db_path):
    """The database held by another writer: a save finds it busy."""
    conn = sqlite3.connect(db_path, isolation_level=None)
    try:
        conn.execute("CREATE TABLE IF NOT EXISTS other (x)")
        conn.execute("BEGIN IMMEDIATE")
        yield
    finally:
        conn.close()


@pytest.mark.parametrize(
    "store_kind",
    ["sqlite", "sqlite busy: pending", "postgresql", "postgresql unreachable: pending"],
)
def test_no_secret_in_clear_anywhere(tmp_path, monkeypatch, postgres, store_kind):
    project = tmp_path / "project"
    project.mkdir()
    monkeypatch.chdir(project)  # where a database URL's pending folder is found
    (project / "pyproject.toml").write_text("")
    (project / "prog.py").write_text(textwrap.dedent(PROGRAM))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PEMU_")}
    scanned_folders = [project]
    if store_kind.startswith("sqlite"):
        db_setting = str(project / ".pemu" / "db.sqlite3")
        env["PEMU_SQLITE_BUSY_TIMEOUT"] = "0"
    elif store_kind == "postgresql":
        server = postgres()
        db_setting = server.url(server.new_database(), password=DATABASE_PASSWORD)
        env["PEMU_DB"] = db_setting
        scanned_folders.append(server.data)
    else:
        # No server listens there; the password is still in the setting.
        db_setting = f"postgresql://pemu:{DATABASE_PASSWORD}@/traces?host={tmp_path}/nowhere"
        env["PEMU_DB"] = db_setting

    if store_kind == "sqlite busy: pending":
        os.makedirs(os.path.dirname(db_setting), mode=0o700)
        with written_by_another_process(db_setting):
            run = pemu(project, env, "run", "prog.py", *ARGS)
            documents = pending_documents(db_setting)
    else:
        run = pemu(project, env, "run", "prog.py", *ARGS)
        documents = pending_documents(db_setting)
    assert run.returncode == 0, run.stderr
    outputs = [run.stdout, run.stderr]

    listing = pemu(project, env, "traces")  # also moves what waits into the database
    outputs += [listing.stdout, listing.stderr]
    reachable = store_kind != "postgresql unreachable: pending"
    if reachable:
        traces = store.list_traces(db_setting)
        assert len(traces) == 1, listing.stderr
        documents.append(store.trace_row(db_setting, traces[0]["id"])["data"])
        outputs += [page.decode() for page in viewer_pages(db_setting)]
    assert documents, "nothing was recorded: the search would find nothing"

    commands = [["show"], ["show", "--locals"], ["show", "--all-locals"]]
    for fmt in FORMATS:
        commands += [["export", "--format", fmt], ["export", "--format", fmt, "-o", f"{fmt}.json"]]
    for command in commands:
        result = pemu(project, env, *command)
        assert result.returncode == (0 if reachable else 1), result.stderr
        outputs += [result.stdout, result.stderr]
    if reachable:
        assert "password = [redacted]" in "".join(outputs)  # the locals were shown

    found = []
    for document in documents:
        found += [(secret, "a document") for secret in SECRETS if secret.encode() in document]
    for output in outputs:
        found += [(secret, output) for secret in SECRETS if secret in output]
    for folder in scanned_folders:
        for path in files_below(folder):
            if path == str(project / "prog.py"):
                continue  # the program's own source
            with open(path, "rb") as f:
                content = f.read()
            found += [(secret, path) for secret in SECRETS if secret.encode() in content]
    assert found == []
