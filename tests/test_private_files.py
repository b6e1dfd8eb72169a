"""Traces hold the program's locals: what pemu stores or exports only its owner
can read, and a pending folder is written and imported only when it is ours alone."""

import json
import os
import sqlite3
import stat

import msgpack
import pytest
import viewer_traces as v
from pemu import db
from pemu.__main__ import main
from pemu.db import codec, pending, trust
from pemu.view.export import FORMATS


def document(trace_id):
    return msgpack.packb({"frames_of_interest": [], "trace_id": trace_id, "timestamp": 1.0})


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture(params=[0o022, 0o000], ids=["umask022", "umask000"])
def umask(request):
    old = os.umask(request.param)
    yield request.param
    os.umask(old)


@pytest.fixture(autouse=True)
def fresh_warnings(monkeypatch):
    monkeypatch.setattr(trust, "_warned", set())


def test_database_folder_and_files_are_the_owners_only(tmp_path, umask):
    db_path = tmp_path / "project" / ".pemu" / "db.sqlite3"
    db.save_trace_in_sqlite(str(db_path), "trc_A", timeout=5, msgpack=document("trc_A"))
    reader = sqlite3.connect(db_path)  # holds the -wal and -shm files open
    try:
        reader.execute("SELECT count(*) FROM traces").fetchone()
        names = sorted(os.listdir(db_path.parent))
        assert names == [".gitignore", "db.sqlite3", "db.sqlite3-shm", "db.sqlite3-wal"]
        assert mode(db_path.parent) == 0o700
        for name in names[1:]:
            assert mode(db_path.parent / name) == 0o600, name
    finally:
        reader.close()


def test_pending_folder_and_files_are_the_owners_only(tmp_path, umask):
    db_path = tmp_path / "db.sqlite3"
    db_path.mkdir()  # a database that can't be opened: the trace waits
    kept = db.save_trace_in_sqlite(str(db_path), "trc_A", timeout=0, msgpack=document("trc_A"))
    assert mode(db.pending_dir(db_path)) == 0o700
    assert mode(kept) == 0o600
    # A trace the database refuses is set aside with its reason: both private too.
    pending._set_aside(kept, "refused")
    assert mode(kept + ".failed") == mode(kept + ".failed.txt") == 0o600


def test_existing_database_keeps_its_mode(tmp_path):
    db_path = tmp_path / "db.sqlite3"
    db.save_trace_in_sqlite(str(db_path), "trc_A", timeout=5, msgpack=document("trc_A"))
    os.chmod(db_path, 0o640)
    db.save_trace_in_sqlite(str(db_path), "trc_B", timeout=5, msgpack=document("trc_B"))
    assert mode(db_path) == 0o640
    assert [t["id"] for t in db.list_traces(db_path)] == ["trc_B", "trc_A"]


def readable_by_all(path):
    path.write_text("an older export")
    path.chmod(0o644)


def linked_elsewhere(path):
    other = path.parent / "someone else's"
    readable_by_all(other)
    path.symlink_to(other)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(
    "make", [None, readable_by_all, linked_elsewhere], ids=["new", "0644", "symlink"]
)
def test_exports_are_the_owners_only(tmp_path, umask, fmt, make, capsys):
    db_path = tmp_path / "db.sqlite3"
    v.save(db_path, v.sample())
    out = tmp_path / "trace.json"
    if make is not None:
        make(out)

    def files():  # reading the database may leave its -wal and -shm files
        return {name for name in os.listdir(tmp_path) if not name.startswith("db.sqlite3")}

    before = files()
    assert main(["export", "--db", str(db_path), "--format", fmt, "-o", str(out)]) == 0, (
        capsys.readouterr().err
    )
    # A file that was there is replaced by a new one, never written through.
    assert not out.is_symlink() and mode(out) == 0o600
    assert json.loads(out.read_text())
    if make is linked_elsewhere:
        assert (tmp_path / "someone else's").read_text() == "an older export"
    assert files() == before | {"trace.json"}  # no temporary left


# --- whose pending folder ----------------------------------------------------------


@pytest.fixture
def waiting(tmp_path):
    """A real pending trace written by pemu, as a file's bytes."""
    source = tmp_path / "source.sqlite3"
    entry = codec._Entry.from_document("trc_OLD", document("trc_OLD"))
    with open(pending._write_pending(str(source), entry, "busy"), "rb") as f:
        return f.read()


def cloned(folder, data):
    """A pending folder as a checkout makes it: mode from the umask, files 0644."""
    old = os.umask(0o022)
    try:
        os.makedirs(folder)
        (folder / "trc_OLD.msgpack").write_bytes(data)
    finally:
        os.umask(old)


def symlinked(folder, data):
    real = folder.parent / "elsewhere"
    real.mkdir(mode=0o700)
    path = real / "trc_OLD.msgpack"
    path.write_bytes(data)
    path.chmod(0o600)
    folder.symlink_to(real)


def writable_by_others(folder, data):
    folder.mkdir(mode=0o700)
    path = folder / "trc_OLD.msgpack"
    path.write_bytes(data)
    path.chmod(0o600)
    folder.chmod(0o777)


def of_another_user(folder, data):
    writable_by_others(folder, data)
    folder.chmod(0o700)
    os.chown(folder, 65534, 65534)


HOSTILE_FOLDERS = [
    pytest.param(cloned, "others can read or write it", id="cloned"),
    pytest.param(symlinked, "symbolic link", id="symlink"),
    pytest.param(writable_by_others, "others can write to it", id="world-writable"),
    pytest.param(
        of_another_user,
        "another user",
        id="other-user",
        marks=pytest.mark.skipif(os.getuid() != 0, reason="needs root to chown"),
    ),
]


@pytest.mark.parametrize("make, why", HOSTILE_FOLDERS)
def test_pemu_traces_does_not_import_a_pending_folder_not_ours(
    tmp_path, waiting, make, why, capsys, caplog
):
    db_path = tmp_path / "db.sqlite3"
    make(tmp_path / "db.sqlite3.pending", waiting)
    with caplog.at_level("WARNING", logger="pemu"):
        assert main(["traces", "--db", str(db_path)]) == 0
    assert "trc_OLD" not in capsys.readouterr().out
    assert why in caplog.text
    assert not db_path.exists() or db.list_traces(db_path) == []


def test_own_pending_folder_is_imported(tmp_path, waiting, capsys):
    db_path = tmp_path / "db.sqlite3"
    folder = tmp_path / "db.sqlite3.pending"
    folder.mkdir(mode=0o700)
    (folder / "trc_OLD.msgpack").write_bytes(waiting)
    (folder / "trc_OLD.msgpack").chmod(0o600)
    assert main(["traces", "--db", str(db_path)]) == 0
    assert "trc_OLD" in capsys.readouterr().out
    assert [t["id"] for t in db.list_traces(db_path)] == ["trc_OLD"]


@pytest.mark.parametrize("make, why", HOSTILE_FOLDERS[1:])
def test_no_trace_is_written_into_a_pending_folder_not_ours(tmp_path, make, why, caplog):
    db_path = tmp_path / "db.sqlite3"
    db_path.mkdir()  # can't be opened: the trace would wait
    folder = tmp_path / "db.sqlite3.pending"
    make(folder, b"")
    with caplog.at_level("WARNING", logger="pemu"), pytest.raises(sqlite3.Error, match=why):
        db.save_trace_in_sqlite(str(db_path), "trc_A", timeout=0, msgpack=document("trc_A"))
    assert "trc_A.msgpack" not in os.listdir(folder)
    assert db.save_counts(db_path).failed == 1
