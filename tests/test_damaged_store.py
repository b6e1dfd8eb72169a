"""Every stored row is untrusted input: a trace damaged in a SQLite file or a
PostgreSQL database (a copied file, a store someone else writes) gives one
error line and the viewer's 422, allocates nothing of the size it claims, and
hides none of the sound traces beside it. A damaged pending file is set aside,
never moved in."""

import contextlib
import fcntl
import http.client
import json
import os
import random
import sqlite3
import subprocess
import sys
import textwrap
import threading

import msgpack
import pytest
import zstandard
from pemu import db
from pemu.__main__ import main
from pemu.db import codec, pending
from pemu.view.server import make_server
from postgres_server import start_for_tests
from test_companion_db import document

SOUND = [f"trc_ok{i}" for i in range(5)]
BAD = "trc_bad"
# The damaged trace goes in pieces of this size: four of them.
PIECE = 400


def bad_document():
    # Random text does not compress: the stored bytes fill several pieces.
    noise = random.Random(7).getrandbits(8 * 1000).to_bytes(1000, "big").hex()
    return document(BAD, timestamp=300.0, source=noise)


# --- the stores --------------------------------------------------------------


@pytest.fixture(scope="module")
def pg_server():
    pytest.importorskip("psycopg", reason="psycopg is missing: pip install 'pemu[postgres]'")
    started = start_for_tests()
    yield started
    started.close()


class Store:
    """Six sound traces (the sixth, BAD, about to be damaged, in pieces) and a
    connection that writes the tables directly, as a damaged file would hold them."""

    def __init__(self, kind, where, conn):
        self.kind, self.where, self.conn = kind, where, conn
        prefix = "pemu_" if kind == "postgres" else ""
        self.tables = {"traces": prefix + "traces", "chunks": prefix + "trace_chunks"}
        self.document = bad_document()
        self.compressed = codec._compress(self.document)

    def run(self, sql, *params):
        sql = sql.format(**self.tables)
        if self.kind == "postgres":
            sql = sql.replace("?", "%s")
        return self.conn.execute(sql, params)

    def put(self, data, *, codec="zstd", size=None):
        """The damaged trace's stored bytes replaced by `data`, in its row."""
        self.run("DELETE FROM {chunks} WHERE trace_id = ?", BAD)
        self.run(
            "UPDATE {traces} SET data = ?, chunks = 0, stored = ?, codec = ?, size = ? "
            "WHERE id = ?",
            data,
            len(data) if isinstance(data, bytes) else 1,
            codec,
            len(self.document) if size is None else size,
            BAD,
        )


def _fill(where, monkeypatch):
    for i, trace_id in enumerate(SOUND):
        data = document(trace_id, timestamp=100.0 * (i + 1) + (50 if i >= 2 else 0))
        assert db.save_trace_in_sqlite(where, trace_id, timeout=5, msgpack=data) is None
    with monkeypatch.context() as patch:
        patch.setattr(codec, "CHUNK_SIZE", PIECE)
        assert db.save_trace_in_sqlite(where, BAD, timeout=5, msgpack=bad_document()) is None


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a PostgreSQL store's pending folder is the project's
    (tmp_path / "pyproject.toml").write_text("")
    if request.param == "sqlite":
        where = str(tmp_path / "db.sqlite3")
        _fill(where, monkeypatch)
        conn = sqlite3.connect(where, isolation_level=None)
    else:
        import psycopg

        server = request.getfixturevalue("pg_server")
        where = server.url(server.new_database())
        _fill(where, monkeypatch)
        conn = psycopg.connect(where, autocommit=True)
    with contextlib.closing(conn):
        (chunks,) = conn.execute(
            "SELECT chunks FROM {} WHERE id = '{}'".format(
                "pemu_traces" if request.param == "postgres" else "traces", BAD
            )
        ).fetchone()
        assert chunks == 4
        yield Store(request.param, where, conn)


# --- the damage ----------------------------------------------------------------


def set_bad(column, value):
    def damage(s):
        s.run(f"UPDATE {{traces}} SET {column} = ? WHERE id = ?", value, BAD)

    return damage


def piece_as_text(s):
    s.run("UPDATE {chunks} SET data = 'a piece as text' WHERE trace_id = ? AND seq = 1", BAD)


def document_as_text(s):
    s.put(s.document.hex(), codec=None)


def truncated(s):
    s.put(s.compressed[:-10])


def trailing_bytes(s):
    s.put(s.compressed + b"more")


def plain_with_trailing_bytes(s):
    s.put(s.document + b"more", codec=None, size=len(s.document))


def zstd_on_plain_bytes(s):
    s.put(s.document, codec="zstd", size=len(s.document))


def none_on_compressed_bytes(s):
    s.put(s.compressed, codec=None, size=len(s.document))


def header_claims_more(s):
    # The size column and zstd's header agree on 6e9: the frame's blocks can't hold it.
    frame = s.compressed
    header = zstandard.frame_header_size(frame)
    descriptor = frame[4]
    # The header ends with the document's size, in a field of this many bytes.
    width = {0: 1 if descriptor & 0x20 else 0, 1: 2, 2: 4, 3: 8}[descriptor >> 6]
    assert width
    # An 8-byte field takes its place, to say 6e9.
    forged = (
        frame[:4]
        + bytes([descriptor | 0xC0])
        + frame[5 : header - width]
        + (6 * 10**9).to_bytes(8, "little")
        + frame[header:]
    )
    assert zstandard.get_frame_parameters(forged).content_size == 6 * 10**9
    s.put(forged, size=6 * 10**9)


def missing_piece(s):
    s.run("DELETE FROM {chunks} WHERE trace_id = ? AND seq = 2", BAD)


def extra_piece(s):
    s.run("INSERT INTO {chunks} (trace_id, seq, data) VALUES (?, 4, ?)", BAD, b"extra")


def pieces_swapped(s):
    s.run("UPDATE {chunks} SET seq = 9 WHERE trace_id = ? AND seq = 0", BAD)
    s.run("UPDATE {chunks} SET seq = 0 WHERE trace_id = ? AND seq = 1", BAD)
    s.run("UPDATE {chunks} SET seq = 1 WHERE trace_id = ? AND seq = 9", BAD)


def piece_out_of_range(s):
    s.run("UPDATE {chunks} SET seq = 7 WHERE trace_id = ? AND seq = 3", BAD)


def duplicate_seq(s):
    # A store of another schema, without the chunk table's key.
    if s.kind == "postgres":
        s.run("ALTER TABLE {chunks} DROP CONSTRAINT pemu_trace_chunks_pkey")
    else:
        s.run("CREATE TABLE copied AS SELECT * FROM {chunks}")
        s.run("DROP TABLE {chunks}")
        s.run("ALTER TABLE copied RENAME TO {chunks}")
    s.run("UPDATE {chunks} SET seq = 1 WHERE trace_id = ? AND seq = 2", BAD)


# (damage, what PostgreSQL's typed columns make of it, id readable so listed).
# There: "damaged" as in SQLite; "refused": the column can't hold it; "text":
# the value is taken as its text, the row stays sound.
DAMAGED, REFUSED, TEXT = "damaged", "refused", "text"
CASES = [
    pytest.param(set_bad("stored", 10**12), DAMAGED, True, id="stored-1e12"),
    pytest.param(set_bad("stored", 6 * 10**9), DAMAGED, True, id="stored-6e9"),
    pytest.param(set_bad("size", 10**12), DAMAGED, True, id="size-1e12"),
    pytest.param(header_claims_more, DAMAGED, True, id="size-6e9-in-zstd-header-too"),
    pytest.param(piece_as_text, DAMAGED, True, id="piece-as-text"),
    pytest.param(document_as_text, DAMAGED, True, id="document-as-text-no-codec"),
    pytest.param(set_bad("created", "yesterday"), REFUSED, True, id="created-text"),
    pytest.param(set_bad("size", "big"), REFUSED, True, id="size-text"),
    pytest.param(set_bad("stored", "lots"), REFUSED, True, id="stored-text"),
    pytest.param(truncated, DAMAGED, True, id="truncated"),
    pytest.param(trailing_bytes, DAMAGED, True, id="trailing-bytes-after-frame"),
    pytest.param(plain_with_trailing_bytes, DAMAGED, True, id="trailing-bytes-plain"),
    pytest.param(set_bad("codec", "lz4"), DAMAGED, True, id="codec-unknown"),
    pytest.param(zstd_on_plain_bytes, DAMAGED, True, id="codec-zstd-on-plain"),
    pytest.param(none_on_compressed_bytes, DAMAGED, True, id="codec-none-on-compressed"),
    pytest.param(missing_piece, DAMAGED, True, id="missing-piece"),
    pytest.param(extra_piece, DAMAGED, True, id="extra-piece"),
    pytest.param(pieces_swapped, DAMAGED, True, id="pieces-out-of-order"),
    pytest.param(piece_out_of_range, DAMAGED, True, id="piece-seq-gap"),
    pytest.param(duplicate_seq, DAMAGED, True, id="duplicate-seq"),
    pytest.param(set_bad("size", -5), DAMAGED, True, id="size-negative"),
    pytest.param(set_bad("size", 0), DAMAGED, True, id="size-zero"),
    pytest.param(set_bad("chunks", "four"), REFUSED, True, id="chunks-text"),
    pytest.param(set_bad("chunks", -1), DAMAGED, True, id="chunks-negative"),
    pytest.param(set_bad("outline", "{not json"), DAMAGED, True, id="outline-not-json"),
    pytest.param(set_bad("outline", "[1, 2]"), DAMAGED, True, id="outline-not-object"),
    pytest.param(set_bad("source", b"\xff\x00"), TEXT, True, id="source-bytes"),
    pytest.param(set_bad("stored", None), DAMAGED, True, id="stored-null-in-pieces"),
    # SQLite lets a TEXT primary key be NULL: the row has no id to list or ask for.
    pytest.param(set_bad("id", None), REFUSED, False, id="id-null"),
]


# --- the readers ---------------------------------------------------------------

# Reading runs under a cap on the address space: what it has after its imports,
# and HEADROOM more. Reading a sound trace of this store, a connection to
# PostgreSQL included, fits in 8 MB of it; the damaged rows claim gigabytes,
# which an allocation of the claimed size would hit at once.
_CHILD = textwrap.dedent(
    """
    import contextlib, io, json, resource, sys, traceback
    import msgpack, zstandard
    import pemu.view.cli, pemu.view.export, pemu.view.show, pemu.view.model
    from pemu.__main__ import main
    with contextlib.suppress(ImportError):
        import psycopg
    with open("/proc/self/maps") as f:
        # AddressSanitizer reserves terabytes of address space: no cap fits it.
        sanitized = "libasan" in f.read()
    if not sanitized:
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        cap = vm + int(sys.argv[2])
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    results = []
    for argv in json.loads(sys.argv[1]):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = main(argv)
            except BaseException:
                traceback.print_exc()
                status = None
        results.append([status, err.getvalue()])
    print(json.dumps(results))
    """
)
HEADROOM = 64 * 1024 * 1024


def run_capped(commands, cwd):
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, json.dumps(commands), str(HEADROOM)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=cwd,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@contextlib.contextmanager
def viewer(where):
    httpd = make_server(where, "127.0.0.1", 0)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield httpd.server_address[1]
    finally:
        httpd.shutdown()
        httpd.server_close()


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


@pytest.mark.parametrize(("damage", "on_postgres", "listed"), CASES)
def test_a_damaged_trace(store, damage, on_postgres, listed, tmp_path, capsys):
    postgres = on_postgres if store.kind == "postgres" else DAMAGED
    if postgres == REFUSED:
        import psycopg

        with pytest.raises(psycopg.Error):
            damage(store)
        return
    damage(store)

    assert main(["traces", "--db", store.where]) == 0
    out, err = capsys.readouterr()
    assert "Traceback" not in err
    shown = {line.split()[0] for line in out.splitlines()[1:] if line.strip()}
    assert set(SOUND) <= shown
    assert (BAD in shown) is listed

    # Copied as stored, checked as read: the damaged one is refused, the rest go.
    copied = str(tmp_path / "copy.sqlite3")
    whole = postgres == TEXT or not listed
    assert main(["copy", store.where, copied]) == (0 if whole else 1)
    assert "Traceback" not in capsys.readouterr().err
    kept = {*SOUND, BAD} if listed and whole else set(SOUND)
    assert {t["id"] for t in db.list_traces(copied)} == kept

    export = str(tmp_path / "out.json")
    commands = [
        ["show", BAD, "--db", store.where],
        ["export", BAD, "--db", store.where, "-o", export],
        ["show", SOUND[0], "--db", store.where],
        ["export", SOUND[0], "--db", store.where, "-o", export],
    ]
    results = run_capped(commands, str(tmp_path))
    if postgres == TEXT:
        assert [status for status, _ in results] == [0, 0, 0, 0], results
        return
    for status, err in results[:2]:
        assert status == 1, err
        assert "Traceback" not in err and "MemoryError" not in err
        (line,) = err.splitlines()
        assert line.startswith("pemu: error: ")
    for status, err in results[2:]:
        assert status == 0, err
        assert "Traceback" not in err
    with open(export) as f:
        assert json.load(f)

    with viewer(store.where) as port:
        status, body = get(port, "/api/traces")
        assert status == 200
        ids = [t["id"] for t in json.loads(body)["traces"]]
        assert set(SOUND) <= set(ids) and (BAD in ids) is listed
        for page in ("", "/children", "/flame", "/nodes/0"):
            status, body = get(port, f"/api/traces/{BAD}{page}")
            assert status == (422 if listed else 404), body
            assert json.loads(body)["error"]
            assert get(port, f"/api/traces/{SOUND[0]}{page}")[0] == 200


def test_a_damaged_field_is_shown_unknown_beside_the_rest(store):
    if store.kind == "sqlite":
        set_bad("created", "yesterday")(store)
        set_bad("records", "many")(store)
    else:
        set_bad("records", -3)(store)
    set_bad("outline", "[]")(store)
    rows = {row["id"]: row for row in db.list_traces(store.where)}
    assert set(rows) == {*SOUND, BAD}
    bad = rows[BAD]
    assert bad["records"] is None and bad["outline"] is None
    assert bad["size"] == len(store.document)
    if store.kind == "sqlite":
        assert bad["created"] is None
    # The sound rows are read as they were stored.
    assert rows[SOUND[0]]["created"] == 100.0 and rows[SOUND[0]]["records"] is not None


# --- pending files -------------------------------------------------------------


def _lying_entry(**changes):
    data = document("trc_pending", timestamp=900.0)
    entry = codec._Entry.from_document("trc_pending", data)
    for key, value in changes.items():
        setattr(entry, key, value(entry, data) if callable(value) else value)
    return entry


def _edited_file(edit):
    def make(db_path):
        path = pending._write_pending(db_path, _lying_entry(), "busy")
        with open(path, "rb") as f:
            content = f.read()
        with open(path, "wb") as f:
            f.write(edit(content))

    return make


def _lying_file(**changes):
    def make(db_path):
        pending._write_pending(db_path, _lying_entry(**changes), "busy")

    return make


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(_lying_file(size=lambda e, d: e.size + 1), id="size-one-more"),
        pytest.param(_lying_file(size=10**12), id="size-1e12"),
        pytest.param(_lying_file(size=0), id="size-zero"),
        pytest.param(_lying_file(codec="lz4"), id="codec-unknown"),
        pytest.param(_lying_file(codec=None), id="codec-none-on-compressed"),
        pytest.param(_lying_file(data=lambda e, d: d), id="codec-zstd-on-plain"),
        pytest.param(_lying_file(data=lambda e, d: e.data[:-8]), id="data-truncated"),
        pytest.param(_lying_file(data=lambda e, d: e.data + b"more"), id="data-trailing"),
        pytest.param(
            _lying_file(data=lambda e, d: e.data[:-40] + bytes(40)), id="data-not-decompressing"
        ),
        pytest.param(_edited_file(lambda b: b[:-20]), id="file-truncated"),
        pytest.param(_edited_file(lambda b: b + msgpack.packb("more")), id="file-trailing"),
        pytest.param(_edited_file(lambda b: b"\xc1" + b[1:]), id="not-msgpack"),
    ],
)
def test_a_damaged_pending_file_is_set_aside(make, tmp_path):
    db_path = str(tmp_path / "db.sqlite3")
    assert db.save_trace_in_sqlite(db_path, SOUND[0], timeout=5, msgpack=document(SOUND[0])) is None
    make(db_path)
    moved = db.move_pending(db_path)
    assert (moved.moved, moved.set_aside, moved.error) == (0, 1, None)
    assert [t["id"] for t in db.list_traces(db_path)] == [SOUND[0]]
    (aside,) = db.pending_report(db_path)
    assert aside.set_aside and aside.reason.startswith("damaged pending file: ")


def test_a_sound_pending_file_moves_in_whole(tmp_path):
    db_path = str(tmp_path / "db.sqlite3")
    data = document("trc_pending", timestamp=900.0)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(codec, "CHUNK_SIZE", 64)  # the file holds its data in pieces
        pending._write_pending(db_path, codec._Entry.from_document("trc_pending", data), "busy")
    assert db.move_pending(db_path).moved == 1
    assert db.load_trace(db_path, "trc_pending") == data


# --- journals ----------------------------------------------------------------------
#
# A journal holds the envelopes of a batch one after another; one left by a
# process that ended moves in, each envelope checked as a pending file is.


def _envelope(trace_id, **changes):
    entry = codec._Entry.from_document(trace_id, document(trace_id, timestamp=900.0))
    data = document(trace_id, timestamp=900.0)
    for key, value in changes.items():
        setattr(entry, key, value(entry, data) if callable(value) else value)
    return b"".join(pending._envelope(entry, "batched"))


def _journal(db_path, *parts):
    folder = db.pending_dir(db_path)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "4242-dead.journal")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(b"".join(parts))
    return path


@pytest.fixture
def journal_db(tmp_path):
    db_path = str(tmp_path / "db.sqlite3")
    assert db.save_trace_in_sqlite(db_path, SOUND[0], timeout=5, msgpack=document(SOUND[0])) is None
    return db_path


FIRST, LAST = _envelope("trc_first"), _envelope("trc_last")


@pytest.mark.parametrize(
    ("middle", "runs"),
    [
        pytest.param(b"", 0, id="sound"),
        pytest.param(_envelope("trc_cut")[:-20], 1, id="cut-short"),
        pytest.param(b"\xc1 not msgpack \xc1", 1, id="not-msgpack"),
        pytest.param(msgpack.packb("more"), 1, id="not-an-envelope"),
        pytest.param(_envelope("trc_lie", size=lambda e, d: e.size + 1), 1, id="size-one-more"),
        pytest.param(_envelope("trc_lie", codec="lz4"), 1, id="codec-unknown"),
        pytest.param(_envelope("trc_lie", data=lambda e, d: e.data[:-8]), 1, id="data-truncated"),
        # Two envelopes cut short, one after the other: each is a run of its own.
        pytest.param(_envelope("trc_cut")[:30] + b"\xc1" + LAST[:40], 2, id="cut-twice"),
    ],
)
@pytest.mark.parametrize("at_end", [False, True], ids=["in-the-middle", "at-the-end"])
def test_a_damaged_journal_moves_in_what_is_sound_and_sets_the_rest_aside(
    journal_db, middle, runs, at_end
):
    parts = (FIRST, LAST, middle) if at_end else (FIRST, middle, LAST)
    path = _journal(journal_db, *parts)
    moved = db.move_pending(journal_db)
    assert (moved.moved, moved.set_aside, moved.error) == (2, runs, None)
    assert {t["id"] for t in db.list_traces(journal_db)} == {SOUND[0], "trc_first", "trc_last"}
    aside = db.pending_report(journal_db)
    assert all(a.set_aside and a.reason.startswith("damaged pending file: ") for a in aside)
    # The damaged bytes are kept as they were, and the journal is gone.
    kept = b""
    for found in sorted(aside, key=lambda a: int(a.path.rsplit("-at", 1)[1].split(".")[0])):
        with open(found.path, "rb") as f:
            kept += f.read()
    assert kept == middle
    assert not os.path.exists(path)


def test_a_journal_emptied_or_stored_already_moves_in_as_nothing_new(journal_db):
    # Killed after its batch's commit: before the journal was emptied, or after.
    stored = pending.pending_dir(journal_db)
    with sqlite3.connect(journal_db) as conn:
        before = conn.execute("SELECT * FROM traces").fetchall()
    entry = codec._Entry.from_document(SOUND[0], document(SOUND[0]))
    _journal(journal_db, b"".join(pending._envelope(entry, "batched")))
    os.rename(os.path.join(stored, "4242-dead.journal"), os.path.join(stored, "1-dead.journal"))
    _journal(journal_db)  # an empty one
    moved = db.move_pending(journal_db)
    assert (moved.moved, moved.set_aside, moved.error) == (1, 0, None)
    with sqlite3.connect(journal_db) as conn:
        assert conn.execute("SELECT * FROM traces").fetchall() == before
    assert os.listdir(stored) == []


def _held_by_a_live_process(path):
    # flock conflicts between two open files, in one process as in two.
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return lambda: os.close(fd)


def _of_another_user(path):
    os.chown(path, 65534, 65534)
    return lambda: None


def _a_symbolic_link(path):
    target = path + ".target"
    os.rename(path, target)
    os.symlink(target, path)
    return lambda: None


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(_held_by_a_live_process, id="live-process"),
        pytest.param(
            _of_another_user,
            id="another-user",
            marks=pytest.mark.skipif(os.getuid() != 0, reason="needs root to chown"),
        ),
        pytest.param(_a_symbolic_link, id="symbolic-link"),
    ],
)
def test_a_journal_not_to_be_imported_is_left_untouched(journal_db, make):
    path = _journal(journal_db, FIRST, LAST)
    release = make(path)
    before = os.lstat(path)
    try:
        assert db.move_pending(journal_db).moved == 0
        # A save's own moving leaves it too.
        assert (
            db.save_trace_in_sqlite(journal_db, "trc_x", timeout=5, msgpack=document("trc_x"))
            is None
        )
    finally:
        release()
    assert {t["id"] for t in db.list_traces(journal_db)} == {SOUND[0], "trc_x"}
    after = os.lstat(path)
    assert (after.st_ino, after.st_mtime_ns, after.st_size) == (
        before.st_ino,
        before.st_mtime_ns,
        before.st_size,
    )
    assert db.pending_report(journal_db) == []
