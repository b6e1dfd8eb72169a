"""The write connection a process keeps between saves into a SQLite file: it is
reused only while it is sound to, and what it saved survives the process."""

import os
import shutil
import sqlite3
import subprocess
import sys
import threading

import pytest

msgpack = pytest.importorskip("msgpack")

from pemu import db  # noqa: E402
from pemu.db import sqlite  # noqa: E402

pytest_plugins = ["pytester"]


def document(trace_id):
    return msgpack.packb(
        {
            "frames": {},
            "frames_of_interest": [{"k": 1}],
            "main_thread_id": 1,
            "meta": {"source": "app.py"},
            "timestamp": 1_700_000_000.0,
            "trace_id": trace_id,
        },
        use_bin_type=True,
    )


def save(db_path, trace_id, timeout=5):
    return db.save_trace_in_sqlite(db_path, trace_id, timeout=timeout, msgpack=document(trace_id))


def ids(db_path):
    return {t["id"] for t in db.list_traces(db_path)}


def kept_connection(db_path):
    found = sqlite._idle.get(os.path.abspath(db_path))
    return None if found is None else found.conn


SAVE = """
import sys
from pemu import db
db_path, trace_id, path = sys.argv[1:]
with open(path, "rb") as f:
    assert db.save_trace_in_sqlite(db_path, trace_id, timeout=5, msgpack=f.read()) is None
"""


def save_in_another_process(db_path, trace_id):
    """Saves a trace as a process of its own does, ending with that process's exit."""
    path = db_path + "." + trace_id + ".msgpack"
    with open(path, "wb") as f:
        f.write(document(trace_id))
    done = subprocess.run(
        [sys.executable, "-c", SAVE, db_path, trace_id, path], capture_output=True, text=True
    )
    os.remove(path)
    assert done.returncode == 0, done.stderr


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db.sqlite3")


def untouched(db_path):
    return {"trc_A", "trc_B"}


def deleted(db_path):
    for suffix in ("", "-wal", "-shm"):
        os.remove(db_path + suffix)
    return {"trc_B"}


def replaced(db_path):
    # Removed with its WAL, and another process started a new one there. (A file
    # moved over a database that a connection still has open would be read
    # with the old one's WAL: SQLite's own hazard, whoever holds it open.)
    deleted(db_path)
    save_in_another_process(db_path, "trc_other")
    return {"trc_other", "trc_B"}


def folder_deleted(db_path):
    shutil.rmtree(os.path.dirname(db_path))
    return {"trc_B"}


@pytest.mark.parametrize("change", [untouched, deleted, replaced, folder_deleted])
def test_a_later_save_goes_into_the_file_the_path_names(db_path, change):
    save(db_path, "trc_A")
    first = kept_connection(db_path)
    assert first is not None
    expected = change(db_path)
    assert save(db_path, "trc_B") is None
    assert ids(db_path) == expected
    # The kept connection serves again only while the file is the one it opened.
    assert (kept_connection(db_path) is first) == (change is untouched)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write a read-only file")
def test_a_file_made_read_only_keeps_later_traces_pending(db_path):
    save(db_path, "trc_A")
    os.chmod(db_path, 0o400)
    assert save(db_path, "trc_B", timeout=0) is not None
    assert ids(db_path) == {"trc_A"}


@pytest.mark.parametrize(("first", "later"), [(60, 0), (0, 2.5)])
def test_a_later_save_waits_its_own_timeout(db_path, first, later):
    save(db_path, "trc_A", timeout=first)
    save(db_path, "trc_B", timeout=later)
    # A save waiting the kept connection's 60 s instead of its own 0 would hang
    # a busy process.
    (waits,) = kept_connection(db_path).execute("PRAGMA busy_timeout").fetchone()
    assert waits == later * 1000


def test_threads_saving_at_once_lose_nothing(db_path):
    save(db_path, "trc_first")
    errors = []

    def work(worker):
        try:
            for i in range(25):
                assert save(db_path, f"trc_{worker}_{i}", timeout=60) is None
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert ids(db_path) == {"trc_first"} | {f"trc_{w}_{i}" for w in range(4) for i in range(25)}


# Run as a fresh interpreter: forking the test process (threads of its own)
# can deadlock the child.
FORKED = """
import os, sys
from pemu import db
from pemu.db import sqlite
db_path = sys.argv[1]

def save(trace_id):
    doc = open(sys.argv[2], "rb").read().replace(b"trc_XXXX", trace_id.encode())
    assert db.save_trace_in_sqlite(db_path, trace_id, timeout=30, msgpack=doc) is None

save("trc_parent")
parents = sqlite._idle[os.path.abspath(db_path)].conn
pid = os.fork()
if pid == 0:
    save("trc_child")
    assert sqlite._idle[os.path.abspath(db_path)].conn is not parents
    sys.exit(0)  # exits through atexit: must leave the parent's connection be
_, status = os.waitpid(pid, 0)
assert status == 0, status
save("trc_after")
assert sqlite._idle[os.path.abspath(db_path)].conn is parents
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_saves_with_a_connection_of_its_own(tmp_path, db_path):
    script = tmp_path / "forked.py"
    script.write_text(FORKED)
    template = tmp_path / "document.msgpack"
    template.write_bytes(document("trc_XXXX"))
    done = subprocess.run(
        [sys.executable, str(script), db_path, str(template)], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert ids(db_path) == {"trc_parent", "trc_child", "trc_after"}
    conn = sqlite3.connect(db_path)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    finally:
        conn.close()


def test_exit_closes_the_kept_connection_and_checkpoints(db_path):
    save_in_another_process(db_path, "trc_A")
    # Closing the last connection folded the WAL into the file and removed it.
    assert not os.path.exists(db_path + "-wal")
    assert ids(db_path) == {"trc_A"}


def killed_after(finished):
    """A test file whose test after the `finished` first ones kills its process."""
    tests = "".join(f"def test_{i}():\n    pass\n\n" for i in range(1, finished + 1))
    return (
        f"import os, signal\n\n{tests}def test_{finished + 1}():\n"
        f"    os.kill(os.getpid(), signal.SIGKILL)\n\ndef test_{finished + 2}():\n    pass\n"
    )


# Killed in the session's first batch, and in the one after a batch was stored.
@pytest.mark.parametrize("finished", [3, db.BATCH_TRACES + 5])
def test_a_killed_session_keeps_every_finished_tests_trace(pytester, monkeypatch, finished):
    monkeypatch.delenv("PEMU_PYTEST", raising=False)
    db_path = pytester.path / "traces" / "db.sqlite3"
    pytester.makepyfile(test_killed=killed_after(finished))
    result = pytester.runpytest_subprocess("--pemu", f"--pemu-db={db_path}", "-p", "no:randomly")
    assert result.ret == -9
    finished_tests = {f"test_killed.py::test_{i}" for i in range(1, finished + 1)}
    in_batches = finished // db.BATCH_TRACES * db.BATCH_TRACES
    # What the last batch held waits in the dead process's journal.
    stored = {t["source"] for t in db.list_traces(db_path)}
    assert stored == {f"test_killed.py::test_{i}" for i in range(1, in_batches + 1)}
    listing = subprocess.run(
        [sys.executable, "-m", "pemu", "traces", "--db", str(db_path), "--limit", "1000"],
        capture_output=True,
        text=True,
        cwd=pytester.path,
    )
    assert listing.returncode == 0, listing.stderr
    assert {line.split()[-1] for line in listing.stdout.splitlines()[1:]} == finished_tests
    assert os.listdir(db.pending_dir(db_path)) == [".gitignore"]
