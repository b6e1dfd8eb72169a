import multiprocessing
import os
import random
import sqlite3
import subprocess
import sys
import time

import pytest

msgpack = pytest.importorskip("msgpack")

from pemu import db  # noqa: E402
from pemu.db import codec, pending, saving, sqlite  # noqa: E402
from pemu.view import store  # noqa: E402


def document(trace_id, *, timestamp=1_700_000_000.25, source="python app.py", foi=1, frames=None):
    """A trace document shaped like the recorder's."""
    if frames is None:
        frames = {140001: 2, 140002: 3}
    return msgpack.packb(
        {
            "command_line_args": ["app.py"],
            "current_commit_sha": None,
            "frames": {tid: [["call", i] for i in range(n)] for tid, n in frames.items()},
            "frames_of_interest": [{"k": i} for i in range(foi)],
            "main_thread_id": 140001,
            "meta": {"version": "0.1.0", "source": source, "use_frame_boundaries": True},
            "timestamp": timestamp,
            "trace_id": trace_id,
        },
        use_bin_type=True,
    )


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / ".pemu" / "db.sqlite3")


def test_save_list_load_round_trip(db_path):
    older = document("trc_A", timestamp=100.0, source="old")
    newer = document("trc_B", timestamp=200.0, source="new", foi=0, frames={7: 4})
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=older)
    db.save_trace_in_sqlite(db_path, "trc_B", timeout=5, msgpack=newer)
    listed = db.list_traces(db_path)
    assert [{k: t[k] for k in ("id", "created", "source", "records", "size")} for t in listed] == [
        {"id": "trc_B", "created": 200.0, "source": "new", "records": 4, "size": len(newer)},
        {"id": "trc_A", "created": 100.0, "source": "old", "records": 6, "size": len(older)},
    ]
    assert [t["dropped_records"] for t in listed] == [None, None]
    assert [t["id"] for t in db.list_traces(db_path, limit=1)] == ["trc_B"]
    assert db.list_traces(db_path, limit=0) == []
    assert db.load_trace(db_path, "trc_A") == older
    assert db.load_trace(db_path, "trc_missing") is None
    assert db.latest_trace_id(db_path) == "trc_B"


def test_second_save_replaces(db_path):
    db.save_trace_in_sqlite(db_path, "trc_X", timeout=5, msgpack=document("trc_X", foi=1))
    replacement = document("trc_X", foi=10, source="again")
    db.save_trace_in_sqlite(db_path, "trc_X", timeout=5, msgpack=replacement)
    (only,) = db.list_traces(db_path)
    assert (only["source"], only["records"]) == ("again", 15)
    assert db.load_trace(db_path, "trc_X") == replacement


@pytest.mark.parametrize(
    ("data", "source", "records"),
    [
        (msgpack.packb({"meta": {"source": "s"}, "frames_of_interest": []}), "s", 0),
        (msgpack.packb({"frames": {1: []}, "meta": "odd"}), None, 0),
        (msgpack.packb([1, 2, 3]), None, None),
        (b"\xc1 not msgpack", None, None),
    ],
    ids=["minimal", "odd-meta", "not-a-map", "garbage"],
)
def test_unexpected_documents_are_stored(db_path, data, source, records):
    db.save_trace_in_sqlite(db_path, "trc_odd", timeout=5, msgpack=data)
    (row,) = db.list_traces(db_path)
    assert (row["source"], row["records"], row["size"]) == (source, records, len(data))
    assert row["created"] > 1_600_000_000  # no timestamp in the document: time of saving
    assert db.load_trace(db_path, "trc_odd") == data


def test_database_settings(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=document("trc_A"))
    conn = sqlite3.connect(db_path)
    try:
        assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert conn.execute("PRAGMA user_version").fetchone()[0] == db.SCHEMA_VERSION
        indexes = conn.execute("PRAGMA index_list(traces)").fetchall()
        assert any(row[1] == "traces_created" for row in indexes)
    finally:
        conn.close()


def test_newer_schema_is_refused(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=document("trc_A"))
    conn = sqlite3.connect(db_path)
    conn.execute("PRAGMA user_version = 99")
    conn.close()
    with pytest.raises(db.SchemaError):
        db.save_trace_in_sqlite(db_path, "trc_B", timeout=5, msgpack=document("trc_B"))
    with pytest.raises(db.SchemaError):
        db.list_traces(db_path)


def test_gitignore_in_created_folder(tmp_path):
    path = tmp_path / "new" / "deeper" / "t.db"
    db.save_trace_in_sqlite(str(path), "trc_A", timeout=5, msgpack=document("trc_A"))
    assert (tmp_path / "new" / "deeper" / ".gitignore").read_text() == "*\n"


def test_gitignore_kept_if_present(db_path):
    folder = os.path.dirname(db_path)
    os.makedirs(folder)
    with open(os.path.join(folder, ".gitignore"), "w") as f:
        f.write("db.sqlite3\n")
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=document("trc_A"))
    with open(os.path.join(folder, ".gitignore")) as f:
        assert f.read() == "db.sqlite3\n"


def test_gitignore_added_to_existing_pemu_folder(db_path):
    os.makedirs(os.path.dirname(db_path))
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=document("trc_A"))
    with open(os.path.join(os.path.dirname(db_path), ".gitignore")) as f:
        assert f.read() == "*\n"


def test_no_gitignore_in_a_users_folder(tmp_path):
    # Writing "*" next to a database the user put in their project would hide the project.
    db.save_trace_in_sqlite(str(tmp_path / "t.db"), "trc_A", timeout=5, msgpack=document("trc_A"))
    assert not (tmp_path / ".gitignore").exists()


def test_path_with_uri_characters(tmp_path):
    path = str(tmp_path / "we?ird #dir %41" / "t.db")
    db.save_trace_in_sqlite(path, "trc_A", timeout=5, msgpack=document("trc_A"))
    assert db.latest_trace_id(path) == "trc_A"
    assert not (tmp_path / "we").exists()


def test_readers_on_missing_or_empty_database(tmp_path):
    missing = str(tmp_path / "missing.db")
    assert db.list_traces(missing) == []
    assert db.load_trace(missing, "trc_A") is None
    assert db.latest_trace_id(missing) is None
    assert not os.path.exists(missing)
    empty = tmp_path / "empty.db"
    sqlite3.connect(str(empty)).close()
    assert db.list_traces(str(empty)) == []


def test_readers_do_not_write(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=document("trc_A"))
    conn, _version = sqlite._connect_read_only(db_path)
    try:
        with pytest.raises(sqlite3.OperationalError, match="readonly"):
            conn.execute("DELETE FROM traces")
    finally:
        conn.close()


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"trace_id": 1}, TypeError),
        ({"trace_id": ""}, TypeError),
        ({"timeout": -1}, TypeError),
        ({"timeout": None}, TypeError),
        ({"msgpack": "text"}, TypeError),
    ],
)
def test_save_rejects_bad_arguments(db_path, kwargs, error):
    args = {"trace_id": "trc_A", "timeout": 5, "msgpack": document("trc_A"), **kwargs}
    trace_id = args.pop("trace_id")
    with pytest.raises(error):
        db.save_trace_in_sqlite(db_path, trace_id, **args)


@pytest.mark.parametrize(
    ("limit", "error"), [(-1, ValueError), ("3", TypeError), (True, TypeError)]
)
def test_list_rejects_bad_limit(db_path, limit, error):
    with pytest.raises(error):
        db.list_traces(db_path, limit=limit)


@pytest.fixture
def locked(db_path):
    """Another connection holds the write lock on a database with one trace, trc_A."""
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=document("trc_A"))
    holder = sqlite3.connect(db_path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    yield holder
    if holder.in_transaction:
        holder.execute("ROLLBACK")
    holder.close()


def pending_files(db_path):
    folder = db.pending_dir(db_path)
    if not os.path.isdir(folder):
        return []
    return sorted(name for name in os.listdir(folder) if name.endswith(".msgpack"))


def test_busy_database_keeps_the_trace_pending(db_path, locked, caplog):
    data = document("trc_B", source="busy")
    with caplog.at_level("WARNING", logger="pemu"):
        kept = db.save_trace_in_sqlite(db_path, "trc_B", timeout=0, msgpack=data)
    assert kept == os.path.join(db.pending_dir(db_path), "trc_B.msgpack")
    assert pending_files(db_path) == ["trc_B.msgpack"]
    assert db.pending_traces(db_path) == [kept]
    (warning,) = [r for r in caplog.records if r.name == "pemu"]
    assert warning.levelname == "WARNING"
    assert "trc_B" in warning.getMessage() and "locked" in warning.getMessage()
    # Readers are not blocked by the writer; moving waits for the lock.
    assert [t["id"] for t in db.list_traces(db_path)] == ["trc_A"]
    assert "locked" in db.move_pending(db_path).error
    assert pending_files(db_path) == ["trc_B.msgpack"]
    locked.execute("ROLLBACK")
    # Reading never moves the trace in, even once the database is free.
    assert [t["id"] for t in db.list_traces(db_path)] == ["trc_A"]
    assert pending_files(db_path) == ["trc_B.msgpack"]
    assert db.move_pending(db_path).moved == 1
    assert {t["id"] for t in db.list_traces(db_path)} == {"trc_A", "trc_B"}
    assert pending_files(db_path) == []
    assert db.load_trace(db_path, "trc_B") == data


def _listing_of_reader(path):
    with db.open_reader(path) as reader:
        return reader.listing(), reader.trace("trc_A"), reader.ids()


@pytest.mark.parametrize(
    "read",
    [
        pytest.param(db.list_traces, id="list_traces"),
        pytest.param(db.latest_trace_id, id="latest_trace_id"),
        pytest.param(lambda path: db.load_trace(path, "trc_B"), id="load_trace"),
        pytest.param(_listing_of_reader, id="open_reader"),
        pytest.param(db.pending_report, id="pending_report"),
        pytest.param(store.list_traces, id="viewer-listing"),
        pytest.param(lambda path: store.trace_row(path, "trc_A"), id="viewer-trace"),
    ],
)
def test_readers_leave_pending_traces_waiting(db_path, locked, read):
    db.save_trace_in_sqlite(db_path, "trc_B", timeout=0, msgpack=document("trc_B"))
    locked.execute("ROLLBACK")  # the database would take the trace now
    read(db_path)
    assert pending_files(db_path) == ["trc_B.msgpack"]
    # Moving is a step of its own (what `pemu traces` takes before it lists).
    assert db.move_pending(db_path).moved == 1
    assert pending_files(db_path) == []


def test_pending_traces_move_in_with_the_next_save(db_path, locked):
    first, second = document("trc_B", timestamp=300.0), document("trc_C", timestamp=400.0)
    db.save_trace_in_sqlite(db_path, "trc_B", timeout=0, msgpack=first)
    db.save_trace_in_sqlite(db_path, "trc_C", timeout=0, msgpack=second)
    assert pending_files(db_path) == ["trc_B.msgpack", "trc_C.msgpack"]
    locked.execute("ROLLBACK")
    assert db.save_trace_in_sqlite(db_path, "trc_D", timeout=0, msgpack=document("trc_D")) is None
    assert pending_files(db_path) == []
    assert db.load_trace(db_path, "trc_B") == first
    assert db.load_trace(db_path, "trc_C") == second
    rows = {t["id"]: t for t in db.list_traces(db_path)}
    assert rows["trc_C"]["created"] == 400.0  # the document's time, not the move's


def test_newer_save_of_a_pending_trace_wins(db_path, locked):
    db.save_trace_in_sqlite(db_path, "trc_B", timeout=0, msgpack=document("trc_B", source="old"))
    locked.execute("ROLLBACK")
    newer = document("trc_B", source="new")
    db.save_trace_in_sqlite(db_path, "trc_B", timeout=0, msgpack=newer)
    assert db.load_trace(db_path, "trc_B") == newer
    assert pending_files(db_path) == []


@pytest.mark.parametrize(
    "trace_id",
    ["../escape", "../../x", "/abs/path", "a/b", "..", ".", "x\\y", "é€", "a" * 300, "trc:1?*"],
)
def test_hostile_trace_ids_stay_in_the_pending_folder(db_path, locked, trace_id):
    data = document(trace_id)
    kept = db.save_trace_in_sqlite(db_path, trace_id, timeout=0, msgpack=data)
    folder = db.pending_dir(db_path)
    assert os.path.dirname(kept) == folder
    assert sorted(os.listdir(folder)) == sorted([".gitignore", os.path.basename(kept)])
    locked.execute("ROLLBACK")
    db.move_pending(db_path)
    assert db.load_trace(db_path, trace_id) == data
    assert pending_files(db_path) == []


def test_pending_names_of_distinct_ids_differ():
    ids = ["a/b", "a_b", "a.b", "a" * 300, "a" * 301]
    assert len({pending._pending_name(i) for i in ids}) == len(ids)


@pytest.mark.parametrize("blocker", ["directory", "not-a-database"])
def test_database_that_cannot_be_written_keeps_the_trace_pending(tmp_path, blocker, caplog):
    path = tmp_path / "t.db"
    if blocker == "directory":
        path.mkdir()
    else:
        path.write_bytes(b"this is no sqlite file" * 100)
    with caplog.at_level("WARNING", logger="pemu"):
        kept = db.save_trace_in_sqlite(str(path), "trc_A", timeout=0, msgpack=document("trc_A"))
    assert os.path.isfile(kept)
    assert any(r.name == "pemu" and "trc_A" in r.getMessage() for r in caplog.records)


def test_unwritable_location_raises(tmp_path):
    # Under a regular file nothing can be created, whoever runs the test.
    (tmp_path / "file").write_text("")
    path = str(tmp_path / "file" / "t.db")
    with pytest.raises(sqlite3.OperationalError, match="nor keep it"):
        db.save_trace_in_sqlite(path, "trc_A", timeout=0, msgpack=document("trc_A"))


def test_damaged_pending_file_is_set_aside(db_path, locked, caplog):
    db.save_trace_in_sqlite(db_path, "trc_B", timeout=0, msgpack=document("trc_B"))
    with open(os.path.join(db.pending_dir(db_path), "trc_B.msgpack"), "wb") as f:
        f.write(b"\xc1garbage")
    locked.execute("ROLLBACK")
    with caplog.at_level("WARNING", logger="pemu"):
        db.save_trace_in_sqlite(db_path, "trc_C", timeout=0, msgpack=document("trc_C"))
    assert {t["id"] for t in db.list_traces(db_path)} == {"trc_A", "trc_C"}
    assert sorted(os.listdir(db.pending_dir(db_path))) == [
        ".gitignore",
        "trc_B.msgpack.failed",
        "trc_B.msgpack.failed.txt",
    ]
    assert any("damaged" in r.getMessage() for r in caplog.records)
    (aside,) = db.pending_report(db_path)
    assert aside.set_aside and "damaged pending file" in aside.reason


def test_check_database(tmp_path, db_path):
    db.check_database(db_path)  # not there yet: can be created
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=document("trc_A"))
    db.check_database(db_path)
    garbage = tmp_path / "garbage.db"
    garbage.write_bytes(b"no database here" * 100)
    (tmp_path / "file").write_text("")
    for path, reason in [
        (garbage, "not a database"),
        (tmp_path, "not a file"),
        (tmp_path / "file" / "t.db", "not a folder"),
    ]:
        with pytest.raises(db.UnusableDatabase, match=reason):
            db.check_database(str(path))


def _save_many(args):
    db_path, worker, count = args
    for i in range(count):
        trace_id = f"trc_{worker}_{i}"
        db.save_trace_in_sqlite(db_path, trace_id, timeout=60, msgpack=document(trace_id, foi=i))
    return worker


def test_concurrent_processes_lose_nothing(db_path):
    workers, per_worker = 4, 10
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(workers) as pool:
        done = pool.map(_save_many, [(db_path, w, per_worker) for w in range(workers)])
    assert sorted(done) == list(range(workers))
    traces = db.list_traces(db_path)
    expected = {f"trc_{w}_{i}" for w in range(workers) for i in range(per_worker)}
    assert {t["id"] for t in traces} == expected
    assert len(traces) == workers * per_worker
    for t in traces:
        i = int(t["id"].rsplit("_", 1)[1])
        assert t["records"] == i + 5


# Waits for the go file, then saves one trace: started as a fresh interpreter,
# since forking the test process (threads of its own) can deadlock the child.
FIRST_SAVE = """
import os, sys, time
from pemu import db
db_path, trace_id, document, go = sys.argv[1:5]
with open(document, "rb") as f:
    data = f.read()
open(document + ".ready", "w").close()
while not os.path.exists(go):
    time.sleep(0.0005)
db.save_trace_in_sqlite(db_path, trace_id, timeout=60, msgpack=data)
"""


def test_first_saves_into_a_new_file_at_once_wait_for_each_other(tmp_path):
    # Switching a new file to WAL was refused at once, busy timeout or not,
    # while another process switched it too: that save went to the pending folder.
    workers = 8
    for round_ in range(8):
        db_path = str(tmp_path / f"round{round_}" / ".pemu" / "db.sqlite3")
        go = tmp_path / f"go{round_}"
        children = []
        for w in range(workers):
            trace_id = f"trc_first_{w}"
            doc = tmp_path / f"{trace_id}.msgpack"
            doc.write_bytes(document(trace_id))
            arguments = [db_path, trace_id, str(doc), str(go)]
            children.append(subprocess.Popen([sys.executable, "-c", FIRST_SAVE, *arguments]))
        while len(list(tmp_path.glob("*.ready"))) < workers:
            time.sleep(0.005)
        go.touch()
        assert [child.wait(timeout=120) for child in children] == [0] * workers
        assert db.pending_traces(db_path) == []
        assert len(db.list_traces(db_path)) == workers
        for ready in tmp_path.glob("*.ready"):
            ready.unlink()


def test_per_test_trace_is_listed_under_its_test(db_path):
    """A trace that opens with a "start_test" record is named and timed by it."""
    data = msgpack.packb(
        {
            "frames": {},
            "frames_of_interest": [
                {"type": "start_test", "nodeid": "tests/test_x.py::test_a", "timestamp": 150.5},
                {"type": "frame"},
            ],
            "meta": {"source": "pytest"},
            "timestamp": 100.0,
        }
    )
    db.save_trace_in_sqlite(db_path, "trc_T", timeout=5, msgpack=data)
    [row] = db.list_traces(db_path)
    assert (row["source"], row["created"], row["records"]) == ("tests/test_x.py::test_a", 150.5, 2)


# --- compression, chunks and schema versions -----------------------------------------

V1_SCHEMA = """
    CREATE TABLE traces (
        id TEXT PRIMARY KEY, created REAL NOT NULL, source TEXT, records INTEGER,
        size INTEGER NOT NULL, data BLOB NOT NULL
    );
    CREATE INDEX traces_created ON traces (created);
    PRAGMA user_version = 1;
"""


@pytest.fixture
def v1_db(db_path):
    """A database as schema version 1 wrote it, with one plain document, trc_OLD."""
    os.makedirs(os.path.dirname(db_path))
    old = document("trc_OLD", timestamp=100.0, source="old")
    conn = sqlite3.connect(db_path)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.executescript(V1_SCHEMA)
    conn.execute(
        "INSERT INTO traces VALUES (?, ?, ?, ?, ?, ?)", ("trc_OLD", 100.0, "old", 6, len(old), old)
    )
    conn.commit()
    conn.close()
    return db_path, old


def stored_rows(db_path):
    conn = sqlite3.connect(db_path)
    try:
        rows = conn.execute("SELECT id, codec, size, stored, chunks FROM traces").fetchall()
        pieces = conn.execute("SELECT COUNT(*) FROM trace_chunks").fetchone()[0]
        version = conn.execute("PRAGMA user_version").fetchone()[0]
    finally:
        conn.close()
    return {row[0]: row[1:] for row in rows}, pieces, version


def test_version_1_file_is_read_as_it_is(v1_db):
    db_path, old = v1_db
    with open(db_path, "rb") as f:
        before = f.read()
    assert db.load_trace(db_path, "trc_OLD") == old
    (listed,) = db.list_traces(db_path)
    assert (listed["size"], listed["stored"], listed["dropped_records"]) == (
        len(old),
        len(old),
        None,
    )
    assert store.list_traces(db_path) == [listed]
    assert store.latest_trace_id(db_path) == "trc_OLD"
    assert store.trace_row(db_path, "trc_OLD")["data"] == old
    with open(db_path, "rb") as f:
        assert f.read() == before  # not migrated: still version 1


def test_first_write_migrates_version_1_and_keeps_its_rows(v1_db):
    db_path, old = v1_db
    new = document("trc_NEW", timestamp=200.0)
    db.save_trace_in_sqlite(db_path, "trc_NEW", timeout=5, msgpack=new)
    rows, pieces, version = stored_rows(db_path)
    assert version == db.SCHEMA_VERSION
    assert rows["trc_OLD"] == (None, len(old), None, 0)  # untouched: plain, as written
    codec, size, stored, chunks = rows["trc_NEW"]
    assert (codec, size, chunks, pieces) == ("zstd", len(new), 0, 0)
    assert stored < size
    assert db.load_trace(db_path, "trc_OLD") == old
    assert db.load_trace(db_path, "trc_NEW") == new
    assert [t["id"] for t in store.list_traces(db_path)] == ["trc_NEW", "trc_OLD"]


def incompressible(trace_id, size):
    """A document whose stored bytes are about `size` long."""
    return msgpack.packb(
        {"frames_of_interest": [{"type": "frame", "blob": os.urandom(size)}], "trace_id": trace_id}
    )


@pytest.mark.parametrize(
    ("chunk", "pieces"),
    [(lambda n: n, 0), (lambda n: n - 1, 2), (lambda n: n // 3, 4), (lambda n: n // 2, 2)],
    ids=["fits", "one-byte-over", "three-and-a-bit", "exact-halves"],
)
def test_stored_bytes_above_the_chunk_size_go_in_pieces(db_path, monkeypatch, chunk, pieces):
    data = incompressible("trc_BIG", 3000)
    stored = len(codec._compress(data))
    if stored % 2:  # "exact-halves" needs an even length
        data = incompressible("trc_BIG", 3001)
        stored = len(codec._compress(data))
    monkeypatch.setattr(codec, "CHUNK_SIZE", chunk(stored))
    db.save_trace_in_sqlite(db_path, "trc_BIG", timeout=5, msgpack=data)
    rows, count, _ = stored_rows(db_path)
    assert rows["trc_BIG"][3] == count == pieces
    assert db.load_trace(db_path, "trc_BIG") == data
    assert store.trace_row(db_path, "trc_BIG")["data"] == data
    # Saved again, smaller: no piece of the old version is left behind.
    small = document("trc_BIG")
    db.save_trace_in_sqlite(db_path, "trc_BIG", timeout=5, msgpack=small)
    assert stored_rows(db_path)[1] == 0
    assert db.load_trace(db_path, "trc_BIG") == small


def test_trace_missing_a_piece_is_reported_damaged(db_path, monkeypatch):
    monkeypatch.setattr(codec, "CHUNK_SIZE", 1000)
    db.save_trace_in_sqlite(db_path, "trc_BIG", timeout=5, msgpack=incompressible("trc_BIG", 3000))
    conn = sqlite3.connect(db_path)
    conn.execute("DELETE FROM trace_chunks WHERE seq = 1")
    conn.commit()
    conn.close()
    with pytest.raises(db.DamagedTrace, match="missing pieces"):
        db.load_trace(db_path, "trc_BIG")
    with pytest.raises(store.StoreError, match="missing pieces"):
        store.trace_row(db_path, "trc_BIG")


def test_document_above_sqlite_value_limit(db_path):
    """Above 1e9 bytes also once compressed: stored in pieces, read back whole."""
    # A random block repeated farther apart than zstd's window at pemu's level
    # compresses no better than random data, and costs far less to make. The
    # document is put together in one piece: packing would copy it again.
    block, count = random.Random(7).randbytes(4 << 20), 240
    head = msgpack.packb({"type": "frame", "blob": b""})[:-1]  # up to the empty bin
    data = b"".join(
        [
            msgpack.packb("frames_of_interest").join([b"\x81", b"\x92"]),
            msgpack.packb({"type": "start"}),
            head + b"\xc6" + (len(block) * count).to_bytes(4, "big"),
            *[block] * count,
        ]
    )
    assert len(data) > 1_000_000_000
    db.save_trace_in_sqlite(db_path, "trc_HUGE", timeout=5, msgpack=data)
    (listed,) = db.list_traces(db_path)
    assert listed["size"] == len(data)
    assert listed["stored"] > 1_000_000_000
    assert db.load_trace(db_path, "trc_HUGE") == data
    assert db.trace_summary(data)["records"] == 2


def _start(**extra):
    return {"type": "start_test", "nodeid": "t.py::test_a", "timestamp": 5.0, **extra}


# Documents whose summary and outline a small document's whole reading must
# give as the streaming reading does.
SUMMARIZED = {
    "test": {
        "timestamp": 1.0,
        "meta": {"source": "pytest"},
        "frames_of_interest": [
            _start(),
            {"type": "frame", "event": "call", "locals": {"x": {"type": "django_query"}}},
            {"type": "exception", "line": 3},
            {"type": "end_test", "nodeid": "t.py::test_a", "outcome": "failed", "duration": 0.5},
        ],
        "frames": {7: [{"type": "exception"}, {"type": "trace_cut", "dropped_records": 2}]},
    },
    "request": {
        "frames": {},
        "frames_of_interest": [
            {"type": "django_request", "method": "GET", "path": "/a"},
            *[{"type": "django_query", "sql": "SELECT 1", "params": [i]} for i in range(4)],
            {"type": "django_response", "status": 500, "duration_ms": 3},
        ],
        "timestamp": msgpack.Timestamp(1_700_000_000, 5),
    },
    "few-records": {"frames_of_interest": [_start(nodeid=None), 5, None]},
    "no-records": {"frames_of_interest": [], "meta": {"source": 3}, "frames": {}},
    "not-a-map": [1, 2],
    "records-not-a-list": {"frames_of_interest": {"a": 1}},
    "threads-not-a-map": {"frames_of_interest": [], "frames": [[1]]},
    "unhashable-type": {"frames_of_interest": [{"type": ["exception"]}, {"type": "exception"}]},
}


@pytest.mark.parametrize("name", list(SUMMARIZED))
def test_a_small_document_is_summarized_as_a_streamed_one(name, monkeypatch):
    data = msgpack.packb(SUMMARIZED[name], use_bin_type=True)
    whole = db.trace_summary(data)
    monkeypatch.setattr("pemu.db.outline._SMALL_DOCUMENT", -1)
    assert whole == db.trace_summary(data)


# --- what pending files hold, and when they move in ---------------------------------


def test_pending_file_of_version_1_moves_in(db_path):
    old = document("trc_OLD")
    os.makedirs(db.pending_dir(db_path), mode=0o700)
    path = os.path.join(db.pending_dir(db_path), "trc_OLD.msgpack")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(msgpack.packb({"trace_id": "trc_OLD", "msgpack": old}))
    (waiting,) = db.pending_report(db_path)
    assert (waiting.trace_id, waiting.reason, waiting.set_aside) == ("trc_OLD", None, False)
    assert db.move_pending(db_path).moved == 1
    assert [t["id"] for t in db.list_traces(db_path)] == ["trc_OLD"]
    assert db.load_trace(db_path, "trc_OLD") == old
    assert pending_files(db_path) == []


def test_pending_file_says_why_and_holds_compressed_data(db_path, locked):
    data = msgpack.packb({"frames_of_interest": [{"text": "x" * 10_000}], "trace_id": "trc_B"})
    kept = db.save_trace_in_sqlite(db_path, "trc_B", timeout=0, msgpack=data)
    assert os.path.getsize(kept) < len(data) / 5
    (waiting,) = db.pending_report(db_path)
    assert (waiting.trace_id, waiting.size, waiting.set_aside) == ("trc_B", len(data), False)
    assert waiting.reason == "OperationalError: database is locked"


def pend(db_path, holder, *trace_ids):
    """Saves while `holder` has the write lock, so that each trace goes pending."""
    if not holder.in_transaction:
        holder.execute("BEGIN IMMEDIATE")
    for trace_id in trace_ids:
        db.save_trace_in_sqlite(db_path, trace_id, timeout=0, msgpack=document(trace_id))
    holder.execute("ROLLBACK")


@pytest.mark.parametrize(
    ("error", "set_aside"),
    [
        (sqlite3.OperationalError("database is locked"), False),
        (sqlite3.DataError("string or blob too big"), True),
        (sqlite3.IntegrityError("NOT NULL constraint failed"), True),
    ],
    ids=["busy", "too-big", "refused"],
)
def test_pending_trace_refused_for_its_own_sake_is_set_aside(
    db_path, locked, monkeypatch, caplog, error, set_aside
):
    pend(db_path, locked, "trc_BAD")
    tried = []
    insert = sqlite._insert

    def failing_insert(conn, entry):
        tried.append(entry.trace_id)
        if entry.trace_id == "trc_BAD":
            raise error
        insert(conn, entry)

    monkeypatch.setattr(sqlite, "_insert", failing_insert)
    with caplog.at_level("WARNING", logger="pemu"):
        db.save_trace_in_sqlite(db_path, "trc_C", timeout=5, msgpack=document("trc_C"))
        db.save_trace_in_sqlite(db_path, "trc_D", timeout=5, msgpack=document("trc_D"))
    assert {t["id"] for t in db.list_traces(db_path)} == {"trc_A", "trc_C", "trc_D"}
    (left,) = db.pending_report(db_path)
    assert left.set_aside is set_aside
    if set_aside:
        # Tried once, then never again; the reason is kept beside it.
        assert tried == ["trc_C", "trc_BAD", "trc_D"]
        assert left.reason == f"{type(error).__name__}: {error}"
        assert left.path.endswith("trc_BAD.msgpack.failed")
        assert any("set aside" in r.getMessage() for r in caplog.records)
    else:
        assert tried.count("trc_BAD") == 2  # stays pending, tried again at the next save
        assert left.reason == "OperationalError: database is locked"


@pytest.mark.parametrize(
    ("per_save", "budget", "left"),
    [(2, 1 << 30, 3), (10, 1, 4)],
    ids=["count", "bytes"],
)
def test_a_save_moves_in_a_bounded_part_of_the_backlog(
    db_path, locked, monkeypatch, per_save, budget, left
):
    pend(db_path, locked, *[f"trc_P{i}" for i in range(5)])
    monkeypatch.setattr(saving, "MOVE_PER_SAVE", per_save)
    monkeypatch.setattr(saving, "MOVE_BYTES_PER_SAVE", budget)
    db.save_trace_in_sqlite(db_path, "trc_C", timeout=5, msgpack=document("trc_C"))
    assert len(pending_files(db_path)) == left
    moved = db.move_pending(db_path)  # what `pemu traces` does: everything
    assert (moved.moved, moved.error) == (left, None)
    assert len(db.list_traces(db_path)) == 7


def test_save_counts(tmp_path, db_path, locked):
    before = db.save_counts(db_path)
    pend(db_path, locked, "trc_B")
    cut = cut_document("trc_CUT", [cut_record(40, 400)])
    db.save_trace_in_sqlite(db_path, "trc_CUT", timeout=5, msgpack=cut)  # moves trc_B in
    counts = db.save_counts(db_path) - before
    assert (counts.stored, counts.pending, counts.failed) == (2, 0, 0)
    assert (counts.cut, counts.dropped_records) == (1, 40)

    (tmp_path / "file").write_text("")
    unwritable = str(tmp_path / "file" / "t.db")
    with pytest.raises(sqlite3.OperationalError) as raised:
        db.save_trace_in_sqlite(unwritable, "trc_X", timeout=0, msgpack=document("trc_X"))
    failed = db.save_counts(unwritable)
    assert failed.failed == 1
    (reason,) = failed.failed_reasons
    assert "pending file: NotADirectoryError" in reason
    assert getattr(raised.value, db.COUNTED)  # whoever sees it again knows


# --- cut traces -------------------------------------------------------------------------


def cut_record(dropped, size, **extra):
    return {
        "type": "trace_cut",
        "dropped_records": dropped,
        "dropped_bytes": size,
        "thread": "MainThread",
        "thread_native_id": None,
        "timestamp": 1.5,
        "frame_id": None,
        "user_code_call_site": None,
        **extra,
    }


def cut_document(trace_id, main, threads=None):
    return msgpack.packb(
        {
            "frames_of_interest": [{"type": "frame", "event": "call"}, *main],
            "frames": threads or {},
            "trace_id": trace_id,
        }
    )


MARK = b"\x88\xa4type\xa9trace_cut"


@pytest.mark.parametrize(
    ("main", "threads", "dropped"),
    [
        ([cut_record(10, 100)], None, (10, 100)),
        ([cut_record(10, 100)], {7: [cut_record(5, 50, thread="w")]}, (15, 150)),
        ([cut_record(3, 30, **{f"extra{i}": i for i in range(10)})], None, (3, 30)),  # map16
        ([{"type": "frame", "blob": MARK}], None, (None, None)),
        (
            [{"type": "frame", "blob": MARK + msgpack.packb("dropped_records") + b"\x05"}],
            None,
            (None, None),
        ),  # fmt: skip
        ([{"type": "trace_cut"}], None, (None, None)),
        ([], None, (None, None)),
    ],
    ids=[
        "one",
        "two-threads",
        "long-header",
        "bytes-alike",
        "bytes-alike-longer",
        "no-count",
        "not-cut",
    ],  # fmt: skip
)
def test_cut_traces_are_found_at_save(db_path, main, threads, dropped):
    data = cut_document("trc_CUT", main, threads)
    db.save_trace_in_sqlite(db_path, "trc_CUT", timeout=5, msgpack=data)
    (listed,) = db.list_traces(db_path)
    summary = db.trace_summary(data)
    assert listed["dropped_records"] == summary["dropped_records"] == dropped[0]
    assert summary["dropped_bytes"] == dropped[1]
