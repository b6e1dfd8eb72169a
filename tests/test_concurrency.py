"""Several traced threads that give up the interpreter lock, while the trace is built."""

import sys
import threading
from collections import Counter

from conftest import FakeProfiler, decode, recording_config
from fixtures import sample
from pemu import _pemu

THREADS = 4
ROUNDS = 25


def test_no_deadlock_and_no_lost_or_split_record(tmp_path):
    profiler = FakeProfiler(config=recording_config({"threading": True}))
    _pemu.register_profiler(profiler)
    sys.setprofile(None)  # the main thread only builds traces
    native = profiler.native_profiler
    finished = []
    threads = [
        threading.Thread(
            target=lambda i=i: finished.append(
                sample.io_worker(str(tmp_path / f"db{i % 2}.sqlite3"), ROUNDS)
            ),
            daemon=True,
            name=f"io-{i}",
        )
        for i in range(THREADS)
    ]
    documents = []
    try:
        for thread in threads:
            thread.start()
        while any(thread.is_alive() for thread in threads):
            documents.append(native.build_trace())
            for thread in threads:
                thread.join(0.005)
        for thread in threads:
            thread.join(60)
        assert not any(thread.is_alive() for thread in threads), "a traced thread hangs"
    finally:
        threading.setprofile(None)
    documents.append(native.build_trace())
    assert finished == [ROUNDS] * THREADS
    assert len(documents) > 1

    # Every record decodes and belongs to exactly one document; calls and returns
    # of each thread pair up across all documents.
    per_thread = Counter()
    ids = Counter()
    for document in map(decode, documents):
        assert document["frames_of_interest"] == []
        for native_id, records in document["frames"].items():
            for rec in records:
                assert rec["thread_native_id"] == native_id
                per_thread[(rec["thread"], rec["co_name"], rec["event"])] += 1
                ids[(rec["frame_id"], rec["event"])] += 1
    for i in range(THREADS):
        name = f"io-{i}"
        assert per_thread[(name, "io_worker", "call")] == 1
        assert per_thread[(name, "io_worker", "return")] == 1
        assert per_thread[(name, "add", "call")] == ROUNDS
        assert per_thread[(name, "add", "return")] == ROUNDS
    assert all(count == 1 for count in ids.values())
