"""The SQLite store: a file that several processes save into at once.

The database runs in WAL mode and every trace (or a test run's batch of
them, see :mod:`pemu.db.batch`) is written in a ``BEGIN IMMEDIATE``
transaction of its own that waits up to the busy timeout for its turn.
Stored bytes longer than :data:`pemu.db.codec.CHUNK_SIZE` go to the
table ``trace_chunks`` in pieces, so that a trace is never refused for
exceeding SQLite's limit on one value (1,000,000,000 bytes by default).

Schema version 3 (``PRAGMA user_version``; a version 1 or 2 file gets the new
columns and table at its first write, and readers read all three):

Table ``traces``:

===============  =======  ==================================================
id               TEXT     trace id, primary key; saving an id again replaces it
created          REAL     the document's "timestamp" (seconds since the epoch)
source           TEXT     the document's meta "source" (what was run)
records          INTEGER  records in "frames_of_interest" and all of "frames"
size             INTEGER  the document's length in bytes (uncompressed)
data             BLOB     the stored bytes; empty when they are in trace_chunks
codec            TEXT     "zstd"; NULL: ``data`` is the document itself (v1 rows)
stored           INTEGER  length of the stored bytes; NULL in v1 rows (= size)
chunks           INTEGER  pieces in trace_chunks; 0: the bytes are in ``data``
dropped_records  INTEGER  records the recorder left out at its size limit
                          (sum of the "trace_cut" records); NULL: not cut
dropped_bytes    INTEGER  their bytes; NULL: not cut
outline          TEXT     JSON of what a listing shows of the trace's story:
                          a test's node id, outcome and duration, a request's
                          method, path, status and duration, its query count,
                          the calls left by an exception, whether it failed
                          (see :func:`pemu.db.outline.trace_outline`); NULL in older rows
===============  =======  ==================================================

Table ``trace_chunks``: ``trace_id`` TEXT, ``seq`` INTEGER (from 0), ``data``
BLOB; primary key (trace_id, seq).
"""

from __future__ import annotations

import atexit
import collections
import contextlib
import dataclasses
import json
import math
import os
import pathlib
import sqlite3
import threading
import time
from collections.abc import Sequence
from typing import Any

from . import codec
from .codec import _decode, _Entry, _entry_of
from .errors import DamagedTrace, NoDatabase, SchemaError, UnusableDatabase, describe_error
from .trust import _create_private_file, _prepare_folder

SCHEMA_VERSION = 3
_SQLITE_MAX_LENGTH = 1_000_000_000
_READ_TIMEOUT = 5.0
# A WAL file grown by a big trace is cut back to this after a checkpoint.
_WAL_SIZE_LIMIT = 64 * 1024 * 1024
# Pages of a new database. Every commit writes each page it changed to the WAL
# whole: a small trace changes three, so a test run's many small saves cost
# 0.08 ms each with 4 KiB pages and 0.18 ms with 64 KiB ones, while a 32 MB
# document takes 85 ms against 72. Files made with bigger pages keep them.
_PAGE_SIZE = 4096


_SCHEMA_V2 = (
    """
    CREATE TABLE IF NOT EXISTS traces (
        id TEXT PRIMARY KEY,
        created REAL NOT NULL,
        source TEXT,
        records INTEGER,
        size INTEGER NOT NULL,
        data BLOB NOT NULL,
        codec TEXT,
        stored INTEGER,
        chunks INTEGER NOT NULL DEFAULT 0,
        dropped_records INTEGER,
        dropped_bytes INTEGER
    )
    """,
    "CREATE INDEX IF NOT EXISTS traces_created ON traces (created)",
    """
    CREATE TABLE IF NOT EXISTS trace_chunks (
        trace_id TEXT NOT NULL,
        seq INTEGER NOT NULL,
        data BLOB NOT NULL,
        PRIMARY KEY (trace_id, seq)
    )
    """,
)
# Version 1 to 2: new columns (old rows keep NULL, i.e. plain and not cut)
# and the chunk table; no row is rewritten.
_MIGRATE_V1 = (
    "ALTER TABLE traces ADD COLUMN codec TEXT",
    "ALTER TABLE traces ADD COLUMN stored INTEGER",
    "ALTER TABLE traces ADD COLUMN chunks INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN dropped_records INTEGER",
    "ALTER TABLE traces ADD COLUMN dropped_bytes INTEGER",
    _SCHEMA_V2[2],
)

_ADD_OUTLINE = "ALTER TABLE traces ADD COLUMN outline TEXT"
_MIGRATE = {0: (*_SCHEMA_V2, _ADD_OUTLINE), 1: (*_MIGRATE_V1, _ADD_OUTLINE), 2: (_ADD_OUTLINE,)}

_INSERT = (
    "INSERT OR REPLACE INTO traces (id, created, source, records, size, data, codec, stored, "
    "chunks, dropped_records, dropped_bytes, outline) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)

# What a listing shows, per schema version: older files lack some columns.
LISTING_KEYS = (
    "id",
    "created",
    "source",
    "records",
    "size",
    "stored",
    "dropped_records",
    "outline",
)
_LISTING_COLUMNS = {
    1: "id, created, source, records, size, size, NULL, NULL",
    2: "id, created, source, records, size, COALESCE(stored, size), dropped_records, NULL",
    3: "id, created, source, records, size, COALESCE(stored, size), dropped_records, outline",
}


def _connect_for_write(db_path: str, timeout: float) -> sqlite3.Connection:
    _create_private_file(db_path)
    # Kept between saves, a connection may serve another thread later; only
    # one thread holds it at a time (see _take).
    conn = sqlite3.connect(db_path, timeout=timeout, isolation_level=None, check_same_thread=False)
    try:
        _use_wal(conn, timeout)
        conn.execute("PRAGMA synchronous=NORMAL")
        conn.execute(f"PRAGMA journal_size_limit = {int(_WAL_SIZE_LIMIT)}")
    except BaseException:
        conn.close()
        raise
    return conn


def _use_wal(conn: sqlite3.Connection, timeout: float) -> None:
    """Switches a new file to WAL. The switch needs the database to itself, and
    SQLite refuses it at once, without waiting out the busy timeout, while another
    process reads or switches the same new file: several processes saving their
    first trace at once met that. So the switch is tried again until the timeout."""
    deadline = time.monotonic() + timeout
    delay = 0.005
    while True:
        try:
            # journal_mode is stored in the file: switch only once.
            (mode,) = conn.execute("PRAGMA journal_mode").fetchone()
            if str(mode).lower() == "wal":
                return
            # Takes effect in a new, empty file only; WAL then fixes it.
            conn.execute(f"PRAGMA page_size = {int(_PAGE_SIZE)}")
            # The mode it answers is the old one when the switch was refused.
            (mode,) = conn.execute("PRAGMA journal_mode=WAL").fetchone()
            if str(mode).lower() == "wal" or time.monotonic() >= deadline:
                return
        except sqlite3.OperationalError as error:
            if not _busy(error) or time.monotonic() >= deadline:
                raise
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


def _ensure_schema(conn: sqlite3.Connection, db_path: str) -> None:
    """Creates, migrates or checks the schema; runs inside the write transaction."""
    (version,) = conn.execute("PRAGMA user_version").fetchone()
    if version > SCHEMA_VERSION:
        raise SchemaError(
            f"{db_path} has schema version {version}; this pemu knows up to {SCHEMA_VERSION}"
        )
    if version == SCHEMA_VERSION:
        return
    for statement in _MIGRATE[version]:
        conn.execute(statement)
    # PRAGMA takes no parameters; the value is our own integer constant.
    conn.execute(f"PRAGMA user_version = {int(SCHEMA_VERSION)}")


def _chunk_size(conn: sqlite3.Connection) -> int:
    limit = _SQLITE_MAX_LENGTH
    if hasattr(conn, "getlimit"):  # Python 3.11+
        limit = conn.getlimit(sqlite3.SQLITE_LIMIT_LENGTH)
    # A row's other columns count towards the limit too.
    return max(1, min(codec.CHUNK_SIZE, limit - 64 * 1024))


def _insert(conn: sqlite3.Connection, entry: _Entry) -> None:
    chunk = _chunk_size(conn)
    row, pieces = entry.row_and_pieces(chunk)
    conn.execute("DELETE FROM trace_chunks WHERE trace_id = ?", (entry.trace_id,))
    conn.execute(_INSERT, row)
    for seq, piece in enumerate(pieces):
        conn.execute(
            "INSERT INTO trace_chunks (trace_id, seq, data) VALUES (?, ?, ?)",
            (entry.trace_id, seq, piece),
        )


# A process keeps its write connection to a database between saves: opening
# one, setting it up and closing it (which checkpoints the WAL) cost a one-line
# test about 2 ms of its fixed cost, saving the trace itself a tenth of that.
# A kept connection is used by one save at a time, and never
# - in a forked child: it belongs to the parent (the child opens its own);
# - once the path names another file (deleted, replaced): its saves would go
#   into a file nobody reads;
# - once the file may not be written any more: a new connection would be refused,
#   so the trace goes pending as it would without the kept one.
# At exit the kept connections close, which checkpoints the WAL as every save
# used to.
_KEEP_AT_MOST = 4  # databases one process saves into (a test suite's many small ones)


@dataclasses.dataclass
class _Kept:
    conn: sqlite3.Connection
    pid: int
    identity: tuple[int, int] | None  # (st_dev, st_ino) of the file opened
    timeout: float


_idle: collections.OrderedDict[str, _Kept] = collections.OrderedDict()
_idle_lock = threading.Lock()
_closed_at_exit = False
# Connections inherited through a fork: kept referenced and never closed, so
# that nothing in the child touches the parent's locks and WAL.
_inherited: list[sqlite3.Connection] = []


def _identity(path: str) -> tuple[int, int] | None:
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino


def _drop(kept: _Kept) -> None:
    if kept.pid != os.getpid():
        _inherited.append(kept.conn)
        return
    with contextlib.suppress(sqlite3.Error):
        kept.conn.close()


def _take(key: str) -> _Kept | None:
    """The kept connection to the file at `key`, now the caller's alone, when it
    may still be used; None otherwise."""
    with _idle_lock:
        kept = _idle.pop(key, None)
    if kept is None:
        return None
    if (
        kept.pid != os.getpid()
        or kept.identity is None
        or _identity(key) != kept.identity
        or not os.access(key, os.R_OK | os.W_OK)
    ):
        _drop(kept)
        return None
    return kept


def _kept_for(key: str) -> bool:
    """Whether a connection to the file at `key` is kept, idle, for a next save."""
    with _idle_lock:
        return key in _idle


def _give_back(key: str, kept: _Kept) -> None:
    """Keeps `kept` for the next save when it is idle; closes it otherwise."""
    if _closed_at_exit or kept.conn.in_transaction:
        _drop(kept)
        return
    with _idle_lock:
        previous = _idle.pop(key, None)  # another thread's, kept meanwhile
        _idle[key] = kept
        evicted = [previous] if previous is not None else []
        while len(_idle) > _KEEP_AT_MOST:
            evicted.append(_idle.popitem(last=False)[1])
    for old in evicted:
        _drop(old)


def _close_kept() -> None:
    """At exit: the kept connections close, checkpointing the WAL."""
    global _closed_at_exit
    with _idle_lock:
        _closed_at_exit = True  # a save after this closes its connection itself
        kept = list(_idle.values())
        _idle.clear()
    for found in kept:
        _drop(found)


atexit.register(_close_kept)


# Stored bytes past which a save gives its cache's memory back (most traces of
# a test run are far smaller, and keep their few pages for the next save).
_SHRINK_AFTER = 1 << 20


class SqliteWriter:
    """A write connection, kept for the process's next save when this one is done
    (``with`` gives it back); each trace goes in with a transaction of its own."""

    def __init__(self, db_path: str, timeout: float) -> None:
        self.db_path = db_path
        self.key = os.path.abspath(db_path)
        self.timeout = timeout
        # Set when a statement failed: the connection is then not kept, as
        # whatever went wrong may be the connection's own.
        self.failed = False
        kept = _take(self.key)
        self.reused = kept is not None
        if kept is not None and kept.timeout != timeout:
            try:
                kept.conn.execute(f"PRAGMA busy_timeout = {int(timeout * 1000)}")
            except sqlite3.Error:
                _drop(kept)
                kept, self.reused = None, False
            else:
                kept.timeout = timeout
        self.kept: _Kept | None = kept if kept is not None else self._connect()

    def _connect(self) -> _Kept:
        # The kept connection's file may have gone with its folder.
        _prepare_folder(self.db_path)
        conn = _connect_for_write(self.db_path, self.timeout)
        # Taken after connecting: the file the connection has open.
        return _Kept(conn, os.getpid(), _identity(self.key), self.timeout)

    @property
    def conn(self) -> sqlite3.Connection:
        assert self.kept is not None, "the writer lost its connection"
        return self.kept.conn

    def __enter__(self) -> SqliteWriter:
        return self

    def __exit__(self, *exc: Any) -> None:
        kept, self.kept = self.kept, None
        if kept is None:
            return
        if self.failed or exc[0] is not None:
            _drop(kept)
        else:
            _give_back(self.key, kept)

    def begin(self) -> None:
        """Takes the write lock and readies the schema: errors here are the database's."""
        try:
            self._begin()
        except sqlite3.Error as error:
            if not self.reused or _busy(error):
                raise
            # The kept connection failed where a new one might not (the file
            # changed under it): once more with a new one.
            kept, self.kept, self.reused = self.kept, None, False
            if kept is not None:
                _drop(kept)
            self.kept = self._connect()
            self.failed = False
            self._begin()

    def _begin(self) -> None:
        conn = self.conn
        try:
            conn.execute("BEGIN IMMEDIATE")
            # Checked in every transaction: a newer pemu may have migrated the
            # file since this process's last save.
            _ensure_schema(conn, self.db_path)
        except BaseException:
            self.rollback()
            raise

    def write(self, entry: _Entry) -> None:
        """Stores `entry` in the transaction `begin` opened, and commits."""
        self.write_all((entry,))

    def write_all(self, entries: Sequence[_Entry]) -> None:
        """Stores `entries` in the transaction `begin` opened, and commits once:
        all of them or, when one fails, none."""
        try:
            for entry in entries:
                _insert(self.conn, entry)
            self.conn.execute("COMMIT")
        except BaseException:
            self.rollback()
            raise
        if sum(entry.stored for entry in entries) > _SHRINK_AFTER:
            # The pages a big trace dirtied stay in the kept connection's cache
            # otherwise: the process would keep as much memory as its largest
            # trace took in the store until it exits.
            with contextlib.suppress(sqlite3.Error):
                self.conn.execute("PRAGMA shrink_memory")

    def rollback(self) -> None:
        self.failed = True
        if self.conn.in_transaction:
            with contextlib.suppress(sqlite3.Error):
                self.conn.execute("ROLLBACK")


def _busy(error: BaseException) -> bool:
    """The database is busy or locked: worth trying again later."""
    code = getattr(error, "sqlite_errorcode", None)
    if code is not None:
        return code & 0xFF in (5, 6)  # SQLITE_BUSY, SQLITE_LOCKED and their extended codes
    text = str(error).lower()
    return "locked" in text or "busy" in text


def _check_sqlite_file(db_path: str) -> None:
    path = os.path.abspath(db_path)
    if os.path.exists(path):
        if not os.path.isfile(path):
            raise UnusableDatabase(f"{path} is not a file")
        if not os.access(path, os.R_OK | os.W_OK):
            raise UnusableDatabase(f"{path} is not readable and writable")
        # SQLite writes its journal files beside the database.
        if not os.access(os.path.dirname(path), os.W_OK | os.X_OK):
            raise UnusableDatabase(f"cannot write in {os.path.dirname(path)}")
        try:
            found = _connect_read_only(path)
        except sqlite3.OperationalError as error:
            if _busy(error):
                return  # saving will wait for it, or keep the trace pending
            raise UnusableDatabase(f"cannot use {path}: {error}") from None
        except sqlite3.Error as error:
            raise UnusableDatabase(f"cannot use {path}: {error}") from None
        if found is not None:
            found[0].close()
        return
    # The nearest existing folder must let us create the rest.
    folder = os.path.dirname(path)
    while not os.path.exists(folder):
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    if not os.path.isdir(folder):
        raise UnusableDatabase(f"cannot create {path}: {folder} is not a folder")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise UnusableDatabase(f"cannot create {path}: {folder} is not writable")


def schema_version(conn: sqlite3.Connection, db_path: str | os.PathLike[str]) -> int:
    """The file's schema version: 0 for a database without traces; SchemaError when newer."""
    (version,) = conn.execute("PRAGMA user_version").fetchone()
    if version > SCHEMA_VERSION:
        raise SchemaError(
            f"{os.fspath(db_path)} has schema version {version}; this pemu knows up to "
            f"{SCHEMA_VERSION}"
        )
    return version


def read_listing(
    conn: sqlite3.Connection, version: int, limit: int | None = None
) -> list[dict[str, Any]]:
    """Rows newest first, as dicts of :data:`LISTING_KEYS`, from a file of `version`."""
    sql = f"SELECT {_LISTING_COLUMNS[version]} FROM traces ORDER BY created DESC, id DESC"
    params: tuple[Any, ...] = ()
    if limit is not None:
        sql += " LIMIT ?"
        params = (limit,)
    return _listing(conn.execute(sql, params).fetchall())


def _listing_row(row: tuple[Any, ...], *, strict: bool = False) -> dict[str, Any] | None:
    """A row as a listing shows it; None when even its id can't be read. The
    row is untrusted (a copied file, a store others write): a field of the
    wrong type or range is shown as unknown (None), never passed on, or with
    `strict` (a trace about to be read) raises DamagedTrace."""
    found = dict(zip(LISTING_KEYS, row))
    trace_id = found["id"]
    if not isinstance(trace_id, str) or not trace_id:
        return None
    damaged = []
    created = found["created"]
    if not isinstance(created, (int, float)) or isinstance(created, bool):
        created = None
    if created is None or not math.isfinite(created):
        damaged.append("created")
        found["created"] = None
    if found["source"] is not None and not isinstance(found["source"], str):
        damaged.append("source")
        found["source"] = None
    for key in ("records", "size", "stored", "dropped_records"):
        if found[key] is not None and not _count(found[key]):
            damaged.append(key)
            found[key] = None
    outline = found["outline"]
    if outline is not None:
        try:
            outline = json.loads(outline) if isinstance(outline, str) else None
        except ValueError:
            outline = None
        if not isinstance(outline, dict):
            damaged.append("outline")
            outline = None
    found["outline"] = outline
    if strict and damaged:
        raise DamagedTrace(f"trace {trace_id} is damaged: its {', '.join(damaged)} can't be read")
    return found


def _count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _listing(rows: list[tuple[Any, ...]]) -> list[dict[str, Any]]:
    return [found for found in map(_listing_row, rows) if found is not None]


def read_row(
    conn: sqlite3.Connection, version: int, trace_id: str, *, strict: bool = False
) -> dict[str, Any] | None:
    """The listing fields of one trace, or None; with `strict`, DamagedTrace
    when one of them can't be read."""
    row = conn.execute(
        f"SELECT {_LISTING_COLUMNS[version]} FROM traces WHERE id = ?", (trace_id,)
    ).fetchone()
    return _listing_row(row, strict=strict) if row is not None else None


def read_trace(conn: sqlite3.Connection, version: int, trace_id: str) -> dict[str, Any] | None:
    """The listing fields and the document (``data``) of one trace, or None.

    One read transaction: the row and its document belong together.
    """
    if not version:
        return None
    conn.execute("BEGIN")
    try:
        found = read_row(conn, version, trace_id, strict=True)
        if found is not None:
            found["data"] = read_document(conn, version, trace_id)
    finally:
        # A damaged trace raises: the connection still ends its read.
        if conn.in_transaction:
            conn.execute("COMMIT")
    return found


def read_document(conn: sqlite3.Connection, version: int, trace_id: str) -> bytes | None:
    """The document of `trace_id` from a file of `version`, or None when there is none.

    Row and chunks are read in one transaction: a save replacing the trace
    meanwhile can't mix versions.
    """
    if version < 2:
        row = conn.execute("SELECT size, data FROM traces WHERE id = ?", (trace_id,)).fetchone()
        return _decode(trace_id, None, row[1], row[0]) if row is not None else None
    own_transaction = not conn.in_transaction
    if own_transaction:
        conn.execute("BEGIN")
    try:
        row = conn.execute(
            "SELECT codec, size, COALESCE(stored, size), chunks, data FROM traces WHERE id = ?",
            (trace_id,),
        ).fetchone()
        if row is None:
            return None
        codec, size, stored, chunks, data = row
        if chunks:
            data = _read_chunks(conn, trace_id, stored, chunks)
    finally:
        if own_transaction and conn.in_transaction:
            conn.execute("COMMIT")
    return _decode(trace_id, codec, data, size)


# What the pieces of one trace really are, read before anything is allocated
# for them: how many, their seq numbers, their bytes, and those not stored as bytes.
_CHUNKS_FOUND = (
    "SELECT count(*), count(DISTINCT seq), min(seq), max(seq), sum(length(data)), "
    "sum(typeof(seq) != 'integer' OR typeof(data) != 'blob') FROM trace_chunks "
    "WHERE trace_id = ?"
)


def _check_chunks(trace_id: str, stored: Any, chunks: Any, found: tuple[Any, ...]) -> None:
    """Raises DamagedTrace unless the pieces `found` (count, distinct seq, lowest
    and highest seq, their bytes, pieces of other types) are what the row says:
    `chunks` pieces numbered from 0 holding `stored` bytes. The row's numbers are
    claims; the pieces' are what is there."""
    if not _count(chunks) or not _count(stored):
        raise DamagedTrace(f"trace {trace_id} is damaged: its pieces are {chunks!r}, {stored!r}")
    count, distinct, low, high, total, others = found
    if others:
        raise DamagedTrace(f"trace {trace_id} is damaged: a piece of its data is not bytes")
    if count > chunks:
        raise DamagedTrace(f"trace {trace_id} is damaged: {count} pieces, not {chunks}")
    if (count, distinct, low, high) != (chunks, chunks, 0, chunks - 1):
        raise DamagedTrace(f"trace {trace_id} is missing pieces of its data")
    if total != stored:
        raise DamagedTrace(
            f"trace {trace_id} is damaged: its pieces hold {total} bytes, not {stored}"
        )


def _read_chunks(conn: sqlite3.Connection, trace_id: str, stored: Any, chunks: Any) -> bytearray:
    _check_chunks(trace_id, stored, chunks, conn.execute(_CHUNKS_FOUND, (trace_id,)).fetchone())
    data = bytearray(stored)
    offset = seen = 0
    rows = conn.execute(
        "SELECT seq, data FROM trace_chunks WHERE trace_id = ? ORDER BY seq", (trace_id,)
    )
    for seq, piece in rows:
        if seq != seen or offset + len(piece) > stored:
            break
        data[offset : offset + len(piece)] = piece
        offset += len(piece)
        seen += 1
    if seen != chunks or offset != stored:
        raise DamagedTrace(f"trace {trace_id} is missing pieces of its data")
    return data


def open_read_only(db_path: str | os.PathLike[str]) -> sqlite3.Connection:
    """A connection that can't write: it never creates the file, moves pending
    traces in or changes a row. The viewers' threads share nothing: each
    request opens its own."""
    uri = pathlib.Path(os.path.abspath(os.fspath(db_path))).as_uri() + "?mode=ro"
    return sqlite3.connect(
        uri, uri=True, timeout=_READ_TIMEOUT, check_same_thread=False, isolation_level=None
    )


def _connect_read_only(
    db_path: str | os.PathLike[str],
) -> tuple[sqlite3.Connection, int] | None:
    """A read-only connection and the schema version, or None when there is no
    database with traces yet."""
    path = os.path.abspath(os.fspath(db_path))
    if not os.path.isfile(path):
        return None
    conn = open_read_only(path)
    try:
        version = schema_version(conn, path)
    except BaseException:
        conn.close()
        raise
    if version == 0:
        conn.close()
        return None
    return conn, version


class _Reader:
    """What the readers of both stores share: ``with`` closes the connection."""

    conn: Any
    version: int

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.conn.close()


class SqliteStore:
    """A SQLite file (the default): the pending folder lies beside it."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.key = os.path.abspath(path)
        self.name = path
        self.errors: tuple[type[BaseException], ...] = (sqlite3.Error, OSError)

    def pending_dir(self) -> str:
        return self.key + ".pending"

    def prepare(self) -> None:
        # A kept connection's file is there, in its folder: nothing to make.
        if not _kept_for(self.key):
            _prepare_folder(self.path)

    def check(self) -> None:
        _check_sqlite_file(self.path)

    def writer(self, timeout: float) -> SqliteWriter:
        return SqliteWriter(self.path, timeout)

    def busy(self, error: BaseException) -> bool:
        return _busy(error)

    def describe(self, error: BaseException) -> str:
        return describe_error(error)

    def reader(self) -> SqliteReader:
        path = self.key
        if not os.path.exists(path):
            raise NoDatabase(f"no database at {path}")
        if not os.path.isfile(path):
            raise UnusableDatabase(f"cannot read {path}: not a file")
        return SqliteReader(path)


class SqliteReader(_Reader):
    def __init__(self, path: str) -> None:
        self.conn = open_read_only(path)
        try:
            self.version = schema_version(self.conn, path)
        except BaseException:
            self.conn.close()
            raise

    def listing(self, limit: int | None = None) -> list[dict[str, Any]]:
        return read_listing(self.conn, self.version, limit) if self.version else []

    def row(self, trace_id: str) -> dict[str, Any] | None:
        return read_row(self.conn, self.version, trace_id) if self.version else None

    def trace(self, trace_id: str) -> dict[str, Any] | None:
        return read_trace(self.conn, self.version, trace_id)

    def document(self, trace_id: str) -> bytes | None:
        return read_document(self.conn, self.version, trace_id) if self.version else None

    def ids(self) -> set[str]:
        if not self.version:
            return set()
        return {row[0] for row in self.conn.execute("SELECT id FROM traces")}

    def entry(self, trace_id: str) -> _Entry | None:
        """The trace as stored (compressed bytes and row), in one read transaction."""
        if not self.version:
            return None
        conn = self.conn
        conn.execute("BEGIN")
        try:
            found = read_row(conn, self.version, trace_id, strict=True)
            if found is None:
                return None
            if self.version < 2:
                sql = "SELECT data FROM traces WHERE id = ?"
                (data,) = conn.execute(sql, (trace_id,)).fetchone()
                return _entry_of(found, None, data, None)
            codec, stored, chunks, data, dropped_bytes = conn.execute(
                "SELECT codec, COALESCE(stored, size), chunks, data, dropped_bytes FROM traces "
                "WHERE id = ?",
                (trace_id,),
            ).fetchone()
            if chunks:
                data = _read_chunks(conn, trace_id, stored, chunks)
            return _entry_of(found, codec, data, dropped_bytes)
        finally:
            if conn.in_transaction:
                conn.execute("COMMIT")
