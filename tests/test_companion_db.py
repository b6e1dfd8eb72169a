import multiprocessing
import os
import sqlite3

import pytest

msgpack = pytest.importorskip("msgpack")

from pemu import db  # noqa: E402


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
    conn, _version = db._connect_read_only(db_path)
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
    # Readers are not blocked by the writer, and a listing leaves the trace
    # pending while the lock is held.
    assert [t["id"] for t in db.list_traces(db_path)] == ["trc_A"]
    assert pending_files(db_path) == ["trc_B.msgpack"]
    locked.execute("ROLLBACK")
    assert {t["id"] for t in db.list_traces(db_path)} == {"trc_A", "trc_B"}
    assert pending_files(db_path) == []
    assert db.load_trace(db_path, "trc_B") == data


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
    db.list_traces(db_path)
    assert db.load_trace(db_path, trace_id) == data
    assert pending_files(db_path) == []


def test_pending_names_of_distinct_ids_differ():
    ids = ["a/b", "a_b", "a.b", "a" * 300, "a" * 301]
    assert len({db._pending_name(i) for i in ids}) == len(ids)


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
