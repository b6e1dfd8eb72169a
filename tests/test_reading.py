"""Reading stored traces from Python: pemu.read_trace and pemu.iter_records."""

import sqlite3

import pemu
import pytest
import viewer_traces as v
from pemu import db


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "db.sqlite3"
    v.save(path, v.document([v.call("a", "app.first", 0.0)], trace_id="trc_old"))
    v.save(path, threads())
    return path


def threads():
    # The main thread and a worker, interleaved in time; 10 s later than trc_old.
    main = [v.call("m", "app.main", 10.0), v.ret("m", "app.main", 10.4)]
    worker = [
        v.call("w", "app.work", 10.1, thread=("worker", 7)),
        v.ret("w", "app.work", 10.3, thread=("worker", 7)),
    ]
    document = v.document(main, {7: worker}, trace_id="trc_new")
    document["timestamp"] = v.T0 + 10
    return document


@pytest.mark.parametrize("trace_id", [None, "latest", "trc_new"])
def test_a_stored_trace_read_back(store, trace_id):
    document = pemu.read_trace(store, trace_id)
    assert document["trace_id"] == "trc_new"
    assert set(document) >= {"frames", "frames_of_interest", "meta", "trace_id"}
    assert list(document["frames"]) == [7]  # integer thread keys


def test_records_of_every_thread_in_time_order(store):
    found = list(pemu.iter_records(pemu.read_trace(store, "trc_new")))
    assert [(r["event"], r["qualname"]) for r in found] == [
        ("call", "app.main"),
        ("call", "app.work"),
        ("return", "app.work"),
        ("return", "app.main"),
    ]


@pytest.mark.parametrize(
    "setup, trace_id, error",
    [
        ("empty", None, pemu.TraceNotFound),
        ("empty", "trc_new", pemu.TraceNotFound),
        ("filled", "trc_missing", pemu.TraceNotFound),
        ("damaged", "trc_bad", db.DamagedTrace),
    ],
)
def test_what_cannot_be_read(tmp_path, store, setup, trace_id, error):
    path = tmp_path / "empty.sqlite3" if setup == "empty" else store
    if setup == "damaged":
        v.save(store, v.document([], trace_id="trc_bad"))
        with sqlite3.connect(store) as conn:  # plain bytes that are no document
            conn.execute(
                "UPDATE traces SET data = x'c1', codec = NULL, size = 1 WHERE id = ?", ("trc_bad",)
            )
    with pytest.raises(error):
        pemu.read_trace(path, trace_id)


def test_iter_records_wants_a_document():
    with pytest.raises(TypeError, match="decoded trace"):
        list(pemu.iter_records(b"\x80"))
