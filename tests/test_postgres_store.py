"""The PostgreSQL store against a real server (see tests/postgres_server.py):
the same guarantees as the SQLite file, many writers, a server that goes away,
a document above 1 GB, pytest-xdist, `pemu copy`, and a password never shown."""

import multiprocessing
import os
import random
import subprocess
import sys
import textwrap

import pytest

msgpack = pytest.importorskip("msgpack")
psycopg = pytest.importorskip("psycopg", reason="psycopg is missing: pip install 'pemu[postgres]'")

from pemu import db  # noqa: E402
from pemu.__main__ import main  # noqa: E402
from pemu.db import codec  # noqa: E402
from pemu.view import store  # noqa: E402
from postgres_server import start_for_tests  # noqa: E402
from test_companion_db import document  # noqa: E402

pytest_plugins = ["pytester"]

SECRET = "s3cret-Pw9"


@pytest.fixture(scope="session")
def server():
    started = start_for_tests()
    yield started
    started.close()


@pytest.fixture
def url(server, tmp_path, monkeypatch):
    """A fresh database; the project (and so the pending folder) in tmp_path."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "pyproject.toml").write_text("")
    return server.url(server.new_database())


def cut_document(trace_id):
    data = msgpack.packb(
        {
            "frames_of_interest": [
                {"type": "trace_cut", "dropped_records": 7, "dropped_bytes": 70},
                {"type": "frame"},
            ],
            "timestamp": 50.0,
            "meta": {"source": "cut"},
        }
    )
    return data


def save_all(where, documents):
    for trace_id, data in documents.items():
        assert db.save_trace_in_sqlite(where, trace_id, timeout=5, msgpack=data) is None


def test_same_listing_and_documents_as_sqlite(url, tmp_path, monkeypatch):
    monkeypatch.setattr(codec, "CHUNK_SIZE", 100)  # the big one goes in pieces
    documents = {
        "trc_A": document("trc_A", timestamp=100.0, source="old"),
        "trc_B": document("trc_B", timestamp=200.0, source="new\x00name", foi=40),
        "trc_CUT": cut_document("trc_CUT"),
        "trc_RAW": b"\xc1 not msgpack",
    }
    sqlite_path = str(tmp_path / "db.sqlite3")
    save_all(sqlite_path, documents)
    save_all(url, documents)
    from_sqlite, from_postgres = db.list_traces(sqlite_path), db.list_traces(url)
    for row in [*from_sqlite, *from_postgres]:
        # PostgreSQL's text holds no NUL: that one character differs.
        row["source"] = row["source"] and row["source"].replace("\x00", "\ufffd")
        if row["id"] == "trc_RAW":
            row["created"] = None  # time of saving
    assert from_postgres == from_sqlite
    assert [t["id"] for t in db.list_traces(url, limit=2)] == ["trc_RAW", "trc_B"]
    for trace_id, data in documents.items():
        assert db.load_trace(url, trace_id) == data
        assert store.trace_row(url, trace_id)["data"] == data
    assert db.load_trace(url, "trc_missing") is None
    # Saved again in one piece: no piece of the first version is left.
    monkeypatch.setattr(codec, "CHUNK_SIZE", 1 << 20)
    db.save_trace_in_sqlite(url, "trc_B", timeout=5, msgpack=document("trc_B"))
    assert db.load_trace(url, "trc_B") == document("trc_B")
    with psycopg.connect(url) as conn:
        sql = "SELECT count(*) FROM pemu_trace_chunks WHERE trace_id = 'trc_B'"
        assert conn.execute(sql).fetchone() == (0,)
        assert conn.execute("SELECT version FROM pemu_schema").fetchall() == [(1,)]


def test_batched_saves_store_what_saves_one_by_one_store(server, url):
    documents = {f"trc_{i}": document(f"trc_{i}", foi=i) for i in range(3)}
    documents["trc_cut"] = cut_document("trc_cut")
    one_by_one = server.url(server.new_database())
    save_all(one_by_one, documents)
    db.batch_saves(url)
    try:
        save_all(url, documents)
        assert db.list_traces(url) == []  # waiting in the journal, in the project's folder
        assert [n for n in os.listdir(db.pending_dir(url)) if n.endswith(".journal")]
    finally:
        db.end_batch(url)
    with db.open_reader(url) as batched, db.open_reader(one_by_one) as alone:
        for trace_id in documents:
            assert batched.entry(trace_id) == alone.entry(trace_id)


def test_an_empty_database_reads_as_no_traces(url):
    assert db.list_traces(url) == []
    with pytest.raises(store.NoTrace):
        store.latest_trace_id(url)


def test_a_newer_schema_is_refused(url):
    db.save_trace_in_sqlite(url, "trc_A", timeout=5, msgpack=document("trc_A"))
    with psycopg.connect(url) as conn:
        conn.execute("UPDATE pemu_schema SET version = 99")
    with pytest.raises(db.SchemaError, match="schema version 99"):
        db.save_trace_in_sqlite(url, "trc_B", timeout=5, msgpack=document("trc_B"))
    with pytest.raises(store.StoreError, match="schema version 99"):
        store.list_traces(url)


def test_a_missing_piece_is_reported_damaged(url, monkeypatch):
    monkeypatch.setattr(codec, "CHUNK_SIZE", 100)
    db.save_trace_in_sqlite(url, "trc_A", timeout=5, msgpack=document("trc_A", foi=40))
    with psycopg.connect(url) as conn:
        conn.execute("DELETE FROM pemu_trace_chunks WHERE seq = 1")
    with pytest.raises(store.StoreError, match="missing pieces"):
        store.trace_row(url, "trc_A")


def _save_many(url, worker, count):
    for i in range(count):
        trace_id = f"trc_w{worker}_{i}"
        path = db.save_trace_in_sqlite(url, trace_id, timeout=30, msgpack=document(trace_id))
        assert path is None, path


def test_eight_processes_save_into_one_database(url):
    context = multiprocessing.get_context("spawn")
    workers = [context.Process(target=_save_many, args=(url, w, 50)) for w in range(8)]
    for process in workers:
        process.start()
    for process in workers:
        process.join(120)
    assert [p.exitcode for p in workers] == [0] * 8
    ids = [t["id"] for t in db.list_traces(url)]
    assert len(ids) == len(set(ids)) == 400
    assert db.pending_traces(url) == []


def test_a_stopped_server_keeps_traces_pending_until_it_is_back(server, url, capsys):
    db.save_trace_in_sqlite(url, "trc_before", timeout=5, msgpack=document("trc_before"))
    before = db.save_counts(url)
    server.stop()
    try:
        for i in range(3):
            kept = db.save_trace_in_sqlite(url, f"trc_{i}", timeout=1, msgpack=document(f"trc_{i}"))
            assert kept is not None and kept.startswith(os.path.join(os.getcwd(), ".pemu"))
        assert oct(os.stat(db.pending_dir(url)).st_mode & 0o777) == "0o700"
        assert oct(os.stat(os.path.join(os.getcwd(), ".pemu")).st_mode & 0o777) == "0o700"
        assert len(db.pending_traces(url)) == 3
        counts = db.save_counts(url) - before
        assert (counts.stored, counts.pending) == (0, 3)
        assert main(["traces", "--db", url]) == 1  # can't be read either
    finally:
        server.start()
    # The next save moves some in; `pemu traces` the rest.
    db.save_trace_in_sqlite(url, "trc_after", timeout=5, msgpack=document("trc_after"))
    assert len(db.pending_traces(url)) == 3 - db.MOVE_PER_SAVE
    capsys.readouterr()
    assert main(["traces", "--db", url]) == 0
    assert db.pending_traces(url) == []
    counts = db.save_counts(url) - before
    assert (counts.stored, counts.pending, counts.failed) == (4, 0, 0)
    assert {t["id"] for t in db.list_traces(url)} == {
        "trc_before",
        "trc_after",
        "trc_0",
        "trc_1",
        "trc_2",
    }


def test_a_restarted_server_takes_the_next_save(server, url):
    """The connection kept from the last save is gone with the server: a new one is made."""
    db.save_trace_in_sqlite(url, "trc_A", timeout=5, msgpack=document("trc_A"))
    server.stop()
    server.start()
    assert db.save_trace_in_sqlite(url, "trc_B", timeout=5, msgpack=document("trc_B")) is None
    assert [t["id"] for t in db.list_traces(url)] == ["trc_B", "trc_A"]


def test_document_above_one_gigabyte(url):
    """Above 1e9 bytes also once compressed: stored in pieces, read back whole."""
    block, count = random.Random(7).randbytes(4 << 20), 240
    head = msgpack.packb({"type": "frame", "blob": b""})[:-1]
    data = b"".join(
        [
            msgpack.packb("frames_of_interest").join([b"\x81", b"\x92"]),
            msgpack.packb({"type": "start"}),
            head + b"\xc6" + (len(block) * count).to_bytes(4, "big"),
            *[block] * count,
        ]
    )
    assert len(data) > 1_000_000_000
    db.save_trace_in_sqlite(url, "trc_HUGE", timeout=5, msgpack=data)
    (listed,) = db.list_traces(url)
    assert (listed["size"], listed["records"]) == (len(data), 2)
    assert listed["stored"] > 1_000_000_000
    assert db.load_trace(url, "trc_HUGE") == data


PASSING_TESTS = """
def add(a, b):
    return a + b

def test_one():
    assert add(1, 2) == 3

def test_two():
    assert add(2, 2) == 4

def test_three():
    assert add(0, 0) == 0
"""


def test_pytest_xdist_workers_save_into_one_database(server, url, pytester, monkeypatch):
    pytest.importorskip("xdist")
    name = url.split("@/")[1].split("?")[0]
    with_password = server.url(name, password=SECRET)
    monkeypatch.delenv("PEMU_DB", raising=False)
    monkeypatch.delenv("PEMU_PYTEST", raising=False)
    pytester.makepyfile(test_inner=PASSING_TESTS)
    result = pytester.runpytest_subprocess("--pemu", f"--pemu-db={with_password}", "-n", "2")
    result.assert_outcomes(passed=3)
    shown = with_password.replace(SECRET, "[redacted]")
    assert any(
        line.startswith(f"pemu: 3 test traces stored in {shown} by 2 workers ")
        for line in result.errlines
    )
    output = "\n".join(result.outlines + result.errlines)
    assert SECRET not in output
    listed = db.list_traces(url)
    assert sorted(t["source"] for t in listed) == [
        "test_inner.py::test_one",
        "test_inner.py::test_three",
        "test_inner.py::test_two",
    ]
    for row in listed:
        assert SECRET.encode() not in db.load_trace(url, row["id"])


def test_pemu_run_saves_into_it_and_the_readers_read_it(server, url, capsys, tmp_path):
    """`pemu run --db URL`, then traces, show, export and serve; the URL's
    password is neither printed nor stored."""
    with_password = server.url(url.split("@/")[1].split("?")[0], password=SECRET)
    script = tmp_path / "work.py"
    script.write_text("def work(n):\n    return n * 2\n\nwork(21)\n")
    ran = subprocess.run(
        [sys.executable, "-m", "pemu", "run", "--db", with_password, str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert ran.returncode == 0, ran.stderr
    assert "stored" in ran.stderr and "[redacted]" in ran.stderr
    assert SECRET not in ran.stdout + ran.stderr
    (listed,) = db.list_traces(url)
    assert SECRET.encode() not in db.load_trace(url, listed["id"])
    assert main(["traces", "--db", with_password]) == 0
    assert listed["id"] in capsys.readouterr().out
    assert main(["show", "--db", url]) == 0
    assert "work" in capsys.readouterr().out
    out = tmp_path / "trace.json"
    assert main(["export", listed["id"], "--db", url, "-o", str(out)]) == 0
    assert '"traceEvents"' in out.read_text()
    from pemu.view.server import Viewer

    page = Viewer(with_password).list_page({})
    assert [t["id"] for t in page["traces"]] == [listed["id"]]
    assert SECRET not in page["db"]
    assert Viewer(url).summary_page(listed["id"], {})["id"] == listed["id"]


@pytest.mark.parametrize("direction", ["file-to-postgres", "postgres-to-file"])
def test_copy_between_stores(url, tmp_path, capsys, direction):
    path = str(tmp_path / "db.sqlite3")
    source, target = (path, url) if direction == "file-to-postgres" else (url, path)
    documents = {
        "trc_old": document("trc_old", timestamp=1000.0, source="tests/a.py::test_x"),
        "trc_mid": document("trc_mid", timestamp=2000.0, source="tests/b.py::test_y"),
        "trc_new": document("trc_new", timestamp=3000.0, source="tests/a.py::test_z"),
    }
    save_all(source, documents)
    assert (
        main(
            [
                "copy",
                source,
                target,
                "--source",
                "tests/a.py::*",
                "--until",
                "1970-01-01T00:30+00:00",
            ]
        )
        == 0
    )
    assert [t["id"] for t in db.list_traces(target)] == ["trc_old"]
    assert main(["copy", source, target, "--id", "trc_mid", "--id", "trc_old"]) == 0
    assert "1 trace copied" in capsys.readouterr().err
    assert main(["copy", source, target, "--since", "1970-01-01T00:40+00:00"]) == 0
    assert "1 trace copied" in capsys.readouterr().err  # trc_mid is there already now
    assert db.list_traces(target) == db.list_traces(source)
    for trace_id, data in documents.items():
        assert db.load_trace(target, trace_id) == data


def test_unreachable_server_never_shows_the_password(tmp_path, monkeypatch, capsys, caplog):
    monkeypatch.chdir(tmp_path)
    nowhere = f"postgresql://pemu:{SECRET}@/pemu?host={tmp_path}/none&password={SECRET}"
    kept = db.save_trace_in_sqlite(nowhere, "trc_A", timeout=1, msgpack=document("trc_A"))
    assert kept is not None
    assert main(["traces", "--db", nowhere]) == 1
    assert main(["copy", nowhere, str(tmp_path / "x.sqlite3")]) == 1
    assert main(["show", "--db", nowhere]) == 1
    captured = capsys.readouterr()
    shown = captured.out + captured.err + caplog.text + repr(db.pending_report(nowhere))
    assert "[redacted]" in shown
    assert SECRET not in shown
    with open(kept, "rb") as f:
        assert SECRET.encode() not in f.read()


def test_missing_driver_is_named_at_start(tmp_path):
    script = tmp_path / "x.py"
    script.write_text("pass\n")
    code = textwrap.dedent(
        """
        import sys
        sys.modules["psycopg"] = None
        from pemu.__main__ import main
        sys.exit(main(sys.argv[1:]))
        """
    )
    for args in (
        ["run", "--db", "postgresql:///pemu", str(script)],
        ["traces", "--db", "postgres://h/x"],
    ):
        result = subprocess.run(
            [sys.executable, "-c", code, *args], capture_output=True, text=True, cwd=tmp_path
        )
        assert result.returncode != 0
        assert "pip install 'pemu[postgres]'" in result.stderr


@pytest.mark.parametrize(
    "bad",
    [f"postgresql://u:{SECRET}@h/x?bogus=1", f"postgresql://u:{SECRET}@[::1/x"],
    ids=["unknown-parameter", "unclosed-address"],
)
def test_a_malformed_url_is_refused_at_start_without_its_password(bad, capsys, tmp_path):
    script = tmp_path / "x.py"
    script.write_text("pass\n")
    assert main(["run", "--db", bad, str(script)]) == 2
    assert main(["traces", "--db", bad]) == 1
    err = capsys.readouterr().err
    assert err.count("pemu: error: cannot use postgresql://u:[redacted]@") == 2
    assert SECRET not in err
