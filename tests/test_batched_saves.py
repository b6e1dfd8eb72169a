"""A test run's saves go into the store a batch at a time: the rows are those
of saves one by one, the counts say stored only once a batch is, and a batch
the store can't take waits as pending files, as unbatched saves would."""

import fcntl
import os
import random
import sqlite3

import pytest
from pemu import db
from pemu.db import batch, codec
from test_companion_db import document

pytest_plugins = ["pytester"]


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db.sqlite3")


@pytest.fixture
def batched(db_path):
    db.batch_saves(db_path)
    yield db_path
    db.end_batch(db_path)


def save(db_path, trace_id, data=None, timeout=5):
    data = document(trace_id) if data is None else data
    return db.save_trace_in_sqlite(db_path, trace_id, timeout=timeout, msgpack=data)


def rows(db_path):
    with sqlite3.connect(db_path) as conn:
        return (
            conn.execute("SELECT * FROM traces ORDER BY id").fetchall(),
            conn.execute("SELECT * FROM trace_chunks ORDER BY trace_id, seq").fetchall(),
        )


def journals(db_path):
    folder = db.pending_dir(db_path)
    return (
        [n for n in os.listdir(folder) if n.endswith(".journal")] if os.path.isdir(folder) else []
    )


def noise(n):
    # Random text does not compress: its stored bytes are about as long.
    return random.Random(n).getrandbits(8 * n).to_bytes(n, "big").hex()


def test_batched_rows_are_those_of_saves_one_by_one(tmp_path, monkeypatch):
    monkeypatch.setattr(codec, "CHUNK_SIZE", 4096)  # the bigger ones go in pieces
    documents = {
        "trc_small": document("trc_small"),
        "trc_pieces": document("trc_pieces", source=noise(6000)),
        "trc_alone": document("trc_alone", source=noise(batch.ALONE_BYTES)),
        "trc_after": document("trc_after", foi=40),
    }
    one_by_one, in_a_batch = str(tmp_path / "one.sqlite3"), str(tmp_path / "batch.sqlite3")
    for trace_id, data in documents.items():
        assert save(one_by_one, trace_id, data) is None
    db.batch_saves(in_a_batch)
    try:
        for trace_id, data in documents.items():
            assert save(in_a_batch, trace_id, data) is None
    finally:
        db.end_batch(in_a_batch)
    assert rows(in_a_batch) == rows(one_by_one)
    assert rows(in_a_batch)[1], "some trace went in pieces"


def test_a_test_runs_rows_are_those_of_its_documents_saved_one_by_one(pytester, monkeypatch):
    monkeypatch.delenv("PEMU_PYTEST", raising=False)
    run = pytester.path / "run.sqlite3"
    tests = "".join(f"def test_{i}():\n    assert {i} >= 0\n\n" for i in range(db.BATCH_TRACES + 3))
    pytester.makepyfile(test_many=tests)
    result = pytester.runpytest_subprocess("--pemu", f"--pemu-db={run}", "-p", "no:randomly")
    result.assert_outcomes(passed=db.BATCH_TRACES + 3)
    one_by_one = str(pytester.path / "one.sqlite3")
    for listed in db.list_traces(run):
        assert save(one_by_one, listed["id"], db.load_trace(run, listed["id"])) is None
    assert rows(str(run)) == rows(one_by_one)


def test_a_batch_is_stored_when_full_and_counted_only_then(batched):
    before = db.save_counts(batched)
    for i in range(db.BATCH_TRACES - 1):
        save(batched, f"trc_{i:03}")
    assert db.list_traces(batched) == []
    assert (db.save_counts(batched) - before).stored == 0
    (journal,) = journals(batched)
    # The journal is this process's while it lives: nobody else can take its lock.
    fd = os.open(os.path.join(db.pending_dir(batched), journal), os.O_RDONLY)
    try:
        with pytest.raises(BlockingIOError):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(fd)
    save(batched, "trc_last")
    assert len(db.list_traces(batched)) == db.BATCH_TRACES
    assert (db.save_counts(batched) - before).stored == db.BATCH_TRACES
    assert os.path.getsize(os.path.join(db.pending_dir(batched), journal)) == 0


def test_ending_the_batch_stores_the_rest_and_leaves_no_journal(db_path):
    db.batch_saves(db_path)
    save(db_path, "trc_A")
    save(db_path, "trc_B")
    db.end_batch(db_path)
    assert {t["id"] for t in db.list_traces(db_path)} == {"trc_A", "trc_B"}
    assert not os.path.exists(db.pending_dir(db_path))
    # Saves after the end go in one by one again.
    save(db_path, "trc_C")
    assert len(db.list_traces(db_path)) == 3


def test_a_batch_the_store_cant_take_waits_as_pending_files(db_path):
    save(db_path, "trc_before")
    holder = sqlite3.connect(db_path, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    before = db.save_counts(db_path)
    db.batch_saves(db_path)
    try:
        save(db_path, "trc_A", timeout=0)
        save(db_path, "trc_B", timeout=0)
        db.end_batch(db_path)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    counts = db.save_counts(db_path) - before
    assert (counts.stored, counts.pending) == (0, 2)
    assert sorted(os.path.basename(p) for p in db.pending_traces(db_path)) == [
        "trc_A.msgpack",
        "trc_B.msgpack",
    ]
    assert journals(db_path) == []
    assert db.move_pending(db_path).moved == 2
    counts = db.save_counts(db_path) - before
    assert (counts.stored, counts.pending) == (2, 0)


def test_a_journal_removed_meanwhile_is_made_again_with_the_whole_batch(batched):
    save(batched, "trc_A")
    (journal,) = journals(batched)
    os.remove(os.path.join(db.pending_dir(batched), journal))
    save(batched, "trc_B")
    (again,) = journals(batched)
    # What a kill would leave now: both, in the new journal.
    with open(os.path.join(db.pending_dir(batched), again), "rb") as f:
        data = f.read()
    assert data.count(b"trc_A") and data.count(b"trc_B")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_saves_its_traces_alone(batched):
    save(batched, "trc_parent")
    pid = os.fork()
    if pid == 0:  # the child: its save goes in at once; the parent's batch stays the parent's
        try:
            save(batched, "trc_child")
            os._exit(0 if {t["id"] for t in db.list_traces(batched)} == {"trc_child"} else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    db.end_batch(batched)
    assert {t["id"] for t in db.list_traces(batched)} == {"trc_parent", "trc_child"}
    db.batch_saves(batched)  # for the fixture's end
