"""Trace storage: one SQLite file, one row per trace.

The native recorder calls :func:`save_trace_in_sqlite` with the trace document
(MessagePack bytes); the readers below serve listings and tools.  Several
processes may save into the same file at once: the database runs in WAL mode
and every write is a ``BEGIN IMMEDIATE`` transaction that waits up to the busy
timeout for its turn.

A trace is never lost to a database it can't be written to (still busy after
the timeout, read-only, not a database): it is kept in a pending folder beside
the database, ``<db>.pending/<trace id>.msgpack``, with a warning on the logger
``"pemu"``, and moved into the database by the next successful save or
listing.  A pending file is a MessagePack map ``{"trace_id": str, "msgpack":
bin}`` holding the trace document.

Table ``traces`` (schema version in ``PRAGMA user_version``):

========  =======  ====================================================
id        TEXT     trace id, primary key; saving an id again replaces it
created   REAL     the document's "timestamp" (seconds since the epoch)
source    TEXT     the document's meta "source" (what was run)
records   INTEGER  records in "frames_of_interest" and all of "frames"
size      INTEGER  length of ``data`` in bytes
data      BLOB     the trace document
========  =======  ====================================================
"""

from __future__ import annotations

import contextlib
import hashlib
import logging
import math
import os
import pathlib
import re
import sqlite3
import tempfile
import time
from typing import Any

import msgpack as _msgpack

__all__ = [
    "SCHEMA_VERSION",
    "SchemaError",
    "UnusableDatabase",
    "check_database",
    "latest_trace_id",
    "list_traces",
    "load_trace",
    "pending_dir",
    "pending_traces",
    "save_trace_in_sqlite",
    "trace_summary",
]

SCHEMA_VERSION = 1
_READ_TIMEOUT = 5.0
# A listing only moves pending traces in when the database is free soon.
_FLUSH_TIMEOUT = 1.0
_PENDING_SUFFIX = ".msgpack"
_SAFE_NAME = re.compile(r"[A-Za-z0-9_-]{1,100}")

logger = logging.getLogger("pemu")

_SCHEMA = (
    """
    CREATE TABLE IF NOT EXISTS traces (
        id TEXT PRIMARY KEY,
        created REAL NOT NULL,
        source TEXT,
        records INTEGER,
        size INTEGER NOT NULL,
        data BLOB NOT NULL
    )
    """,
    "CREATE INDEX IF NOT EXISTS traces_created ON traces (created)",
)

_INSERT = (
    "INSERT OR REPLACE INTO traces (id, created, source, records, size, data) "
    "VALUES (?, ?, ?, ?, ?, ?)"
)


class SchemaError(sqlite3.DatabaseError):
    """The database was written by a newer pemu."""


class UnusableDatabase(Exception):
    """The database path can't be used; the message says why."""


# --- reading the trace document ----------------------------------------------


def _created(value: Any) -> float | None:
    if isinstance(value, _msgpack.Timestamp):
        return value.to_unix()
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


def _summary_streaming(data: bytes) -> tuple[float | None, str | None, int]:
    """Reads only the document's top-level fields; records are counted, not built."""
    unpacker = _msgpack.Unpacker(
        None, raw=False, strict_map_key=False, max_buffer_size=max(len(data), 1)
    )
    unpacker.feed(data)
    created = source = test_start = None
    records = 0
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            count = unpacker.read_array_header()
            if count:
                test_start = _test_start(unpacker.unpack())
                for _ in range(count - 1):
                    unpacker.skip()
            records += count
        elif key == "frames":
            for _ in range(unpacker.read_map_header()):
                unpacker.skip()  # native thread id
                count = unpacker.read_array_header()
                for _ in range(count):
                    unpacker.skip()
                records += count
        elif key == "timestamp":
            created = _created(unpacker.unpack())
        elif key == "meta":
            meta = unpacker.unpack()
            if isinstance(meta, dict) and isinstance(meta.get("source"), str):
                source = meta["source"]
        else:
            unpacker.skip()
    if test_start is not None:
        created, source = test_start[0] or created, test_start[1] or source
    return created, source, records


def _test_start(record: Any) -> tuple[float | None, str | None] | None:
    """A per-test trace opens with its "start_test" record: the trace is listed
    under that test's node id and starts when the test did, not when the
    session's recorder was created."""
    if not isinstance(record, dict) or record.get("type") != "start_test":
        return None
    node_id = record.get("nodeid")
    return _created(record.get("timestamp")), node_id if isinstance(node_id, str) else None


def _summary_tolerant(data: bytes) -> tuple[float | None, str | None, int | None]:
    """Same fields from a document of unexpected shape; None where unknown."""
    try:
        doc = _msgpack.unpackb(data, raw=False, strict_map_key=False)
    except Exception:
        return None, None, None
    if not isinstance(doc, dict):
        return None, None, None
    meta = doc.get("meta")
    source = meta.get("source") if isinstance(meta, dict) else None
    records: int | None = 0
    foi = doc.get("frames_of_interest")
    frames = doc.get("frames")
    if isinstance(foi, list):
        records += len(foi)
    if isinstance(frames, dict):
        records += sum(len(v) for v in frames.values() if isinstance(v, list))
    if not isinstance(foi, list) and not isinstance(frames, dict):
        records = None
    return _created(doc.get("timestamp")), source if isinstance(source, str) else None, records


def trace_summary(data: bytes) -> dict[str, Any]:
    """The "created", "source" and "records" a listing shows for this document.

    Values that the document doesn't give are None.
    """
    try:
        created, source, records = _summary_streaming(data)
    except Exception:
        created, source, records = _summary_tolerant(data)
    return {"created": created, "source": source, "records": records}


def _trace_row(trace_id: str, data: bytes) -> tuple[Any, ...]:
    try:
        created, source, records = _summary_streaming(data)
    except Exception:
        created, source, records = _summary_tolerant(data)
    if created is None:
        created = time.time()
    return (trace_id, created, source, records, len(data), data)


# --- writing ------------------------------------------------------------------


def _prepare_folder(db_path: str) -> None:
    """Creates the database's folder; a folder of our own gets a .gitignore of '*'."""
    folder = os.path.dirname(os.path.abspath(db_path))
    created = not os.path.isdir(folder)
    if created:
        os.makedirs(folder, exist_ok=True)
    # Only folders we made, or our own ".pemu" folder: a .gitignore of "*" in a
    # folder the user chose (e.g. the project root) would hide their files.
    if created or os.path.basename(folder) == ".pemu":
        _write_gitignore(folder)


def _write_gitignore(folder: str) -> None:
    try:
        with open(os.path.join(folder, ".gitignore"), "x", encoding="utf-8") as f:
            f.write("*\n")
    except OSError:
        pass  # already there (maybe written by a concurrent save), or not writable


def _connect_for_write(db_path: str, timeout: float) -> sqlite3.Connection:
    conn = sqlite3.connect(db_path, timeout=timeout, isolation_level=None)
    try:
        # journal_mode is stored in the file: switch only once, since the
        # switch needs the database to itself.
        (mode,) = conn.execute("PRAGMA journal_mode").fetchone()
        if str(mode).lower() != "wal":
            conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=NORMAL")
    except BaseException:
        conn.close()
        raise
    return conn


def _ensure_schema(conn: sqlite3.Connection, db_path: str) -> None:
    """Creates or checks the schema; runs inside the write transaction."""
    (version,) = conn.execute("PRAGMA user_version").fetchone()
    if version > SCHEMA_VERSION:
        raise SchemaError(
            f"{db_path} has schema version {version}; this pemu knows up to {SCHEMA_VERSION}"
        )
    if version < SCHEMA_VERSION:
        for statement in _SCHEMA:
            conn.execute(statement)
        # PRAGMA takes no parameters; the value is our own integer constant.
        conn.execute(f"PRAGMA user_version = {int(SCHEMA_VERSION)}")


def _write_rows(db_path: str, row: tuple[Any, ...] | None, timeout: float) -> None:
    """Moves pending traces in, then stores `row`, in one transaction.

    A database still busy after `timeout` raises sqlite3.OperationalError.
    """
    conn = _connect_for_write(db_path, timeout)
    moved: list[_PendingFile] = []
    try:
        conn.execute("BEGIN IMMEDIATE")
        try:
            _ensure_schema(conn, db_path)
            # Pending traces first: a newer save of the same id then wins.
            for pending in _read_pending(db_path):
                conn.execute(_INSERT, _trace_row(pending.trace_id, pending.data))
                moved.append(pending)
            if row is not None:
                conn.execute(_INSERT, row)
            conn.execute("COMMIT")
        except BaseException:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            raise
    finally:
        conn.close()
    for pending in moved:
        pending.remove()


# --- pending traces ----------------------------------------------------------------


def pending_dir(db_path: str | os.PathLike[str]) -> str:
    """Folder beside the database where traces wait when the database can't take them."""
    return os.path.abspath(os.fspath(db_path)) + ".pending"


def _pending_name(trace_id: str) -> str:
    # Only letters, digits, "_" and "-" reach the file name: no separator, no
    # "." or "..", nothing too long. Other ids get a readable part and a hash.
    if _SAFE_NAME.fullmatch(trace_id):
        return trace_id + _PENDING_SUFFIX
    readable = re.sub(r"[^A-Za-z0-9_-]", "_", trace_id)[:60]
    digest = hashlib.sha256(trace_id.encode("utf-8", "surrogatepass")).hexdigest()[:16]
    return f"{readable}-{digest}{_PENDING_SUFFIX}"


class _PendingFile:
    """One pending trace as read, remembered so that only this version is removed."""

    def __init__(self, path: str, trace_id: str, data: bytes, stat: os.stat_result):
        self.path = path
        self.trace_id = trace_id
        self.data = data
        self.stat = stat

    def remove(self) -> None:
        # A process that found the database busy meanwhile may have replaced
        # the file with a newer trace: that one stays.
        try:
            now = os.stat(self.path)
            if (now.st_ino, now.st_mtime_ns, now.st_size) != (
                self.stat.st_ino,
                self.stat.st_mtime_ns,
                self.stat.st_size,
            ):
                return
            os.remove(self.path)
        except FileNotFoundError:
            pass  # moved in by another process
        except OSError as error:
            logger.warning("could not remove pending trace %s: %s", self.path, error)


def pending_traces(db_path: str | os.PathLike[str]) -> list[str]:
    """Paths of the traces waiting to be moved into the database, oldest first."""
    folder = pending_dir(db_path)
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    paths = [
        os.path.join(folder, name)
        for name in names
        if name.endswith(_PENDING_SUFFIX) and not name.startswith(".")
    ]

    def age(path: str) -> float:
        try:
            return os.stat(path).st_mtime
        except OSError:
            return 0.0

    return sorted(paths, key=age)


def _read_pending(db_path: str) -> list[_PendingFile]:
    found = []
    for path in pending_traces(db_path):
        try:
            with open(path, "rb") as f:
                stat = os.fstat(f.fileno())
                raw = f.read()
        except FileNotFoundError:
            continue  # moved in by another process
        except OSError as error:
            logger.warning("could not read pending trace %s: %s", path, error)
            continue
        try:
            envelope = _msgpack.unpackb(raw, raw=False)
            trace_id, data = envelope["trace_id"], envelope["msgpack"]
            if not isinstance(trace_id, str) or not trace_id or not isinstance(data, bytes):
                raise ValueError("not a pending trace")
        except Exception as error:
            # Set aside, so that it isn't tried (and warned about) at every save.
            logger.warning("pending trace %s is damaged (%s); renamed to *.bad", path, error)
            with contextlib.suppress(OSError):
                os.replace(path, path + ".bad")
            continue
        found.append(_PendingFile(path, trace_id, data, stat))
    return found


def _write_pending(db_path: str, trace_id: str, data: bytes) -> str:
    """Writes the trace to the pending folder atomically; returns the file's path."""
    folder = pending_dir(db_path)
    created = not os.path.isdir(folder)
    os.makedirs(folder, exist_ok=True)
    if created:
        _write_gitignore(folder)
    path = os.path.join(folder, _pending_name(trace_id))
    envelope = _msgpack.packb({"trace_id": trace_id, "msgpack": data}, use_bin_type=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(envelope)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise
    return path


def _flush_pending(db_path: str) -> None:
    """Moves pending traces into the database if it takes them now; never raises."""
    if not pending_traces(db_path):
        return
    try:
        _prepare_folder(db_path)
        _write_rows(db_path, None, _FLUSH_TIMEOUT)
    except (sqlite3.Error, OSError) as error:
        logger.debug("pending traces for %s stay pending: %s", db_path, error)


def save_trace_in_sqlite(
    db_path: str | os.PathLike[str], trace_id: str, *, timeout: float, msgpack: bytes
) -> str | None:
    """Stores the trace document `msgpack` under `trace_id`, replacing an earlier save.

    Waits up to `timeout` seconds for a busy database.  When the database
    still can't be written, the trace is kept in :func:`pending_dir` (a
    warning is logged) and the pending file's path is returned; None means the
    trace is in the database.  Raises when even the pending file can't be
    written, and :class:`SchemaError` for a database of a newer pemu.
    """
    if not isinstance(trace_id, str) or not trace_id:
        raise TypeError(f"trace_id must be a non-empty str, got {trace_id!r}")
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout >= 0:
        raise TypeError(f"timeout must be a number of seconds >= 0, got {timeout!r}")
    if not isinstance(msgpack, (bytes, bytearray, memoryview)):
        raise TypeError(f"msgpack must be bytes, not {type(msgpack).__name__}")
    path = os.fspath(db_path)
    data = bytes(msgpack)
    row = _trace_row(trace_id, data)
    try:
        _prepare_folder(path)
        _write_rows(path, row, float(timeout))
        return None
    except SchemaError:
        raise
    except (sqlite3.Error, OSError) as db_error:
        try:
            kept = _write_pending(path, trace_id, data)
        except OSError as pending_error:
            raise sqlite3.OperationalError(
                f"could not save trace {trace_id} in {path} ({db_error}) nor keep it in "
                f"{pending_dir(path)} ({pending_error})"
            ) from pending_error
        logger.warning(
            "could not save trace %s in %s (%s); kept it in %s, to be moved in at the "
            "next save or listing",
            trace_id,
            path,
            db_error,
            kept,
        )
        return kept


def check_database(db_path: str | os.PathLike[str]) -> None:
    """Raises :class:`UnusableDatabase` when traces surely can't be saved at `db_path`.

    A database that is merely busy passes: saving waits for it (or keeps the
    trace pending).
    """
    path = os.path.abspath(os.fspath(db_path))
    if os.path.exists(path):
        if not os.path.isfile(path):
            raise UnusableDatabase(f"{path} is not a file")
        if not os.access(path, os.R_OK | os.W_OK):
            raise UnusableDatabase(f"{path} is not readable and writable")
        # SQLite writes its journal files beside the database.
        if not os.access(os.path.dirname(path), os.W_OK | os.X_OK):
            raise UnusableDatabase(f"cannot write in {os.path.dirname(path)}")
        try:
            conn = _connect_read_only(path)
        except sqlite3.OperationalError as error:
            if "locked" in str(error) or "busy" in str(error):
                return  # saving will wait for it, or keep the trace pending
            raise UnusableDatabase(f"cannot use {path}: {error}") from None
        except sqlite3.Error as error:
            raise UnusableDatabase(f"cannot use {path}: {error}") from None
        if conn is not None:
            conn.close()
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


# --- reading --------------------------------------------------------------------


def _connect_read_only(db_path: str | os.PathLike[str]) -> sqlite3.Connection | None:
    """A read-only connection, or None when there is no database with traces yet."""
    path = os.path.abspath(os.fspath(db_path))
    if not os.path.isfile(path):
        return None
    uri = pathlib.Path(path).as_uri() + "?mode=ro"
    conn = sqlite3.connect(uri, uri=True, timeout=_READ_TIMEOUT, isolation_level=None)
    try:
        (version,) = conn.execute("PRAGMA user_version").fetchone()
    except BaseException:
        conn.close()
        raise
    if version == 0:
        conn.close()
        return None
    if version > SCHEMA_VERSION:
        conn.close()
        raise SchemaError(
            f"{path} has schema version {version}; this pemu knows up to {SCHEMA_VERSION}"
        )
    return conn


def list_traces(db_path: str | os.PathLike[str], limit: int | None = None) -> list[dict[str, Any]]:
    """Traces newest first, as dicts of id, created, source, records and size."""
    if limit is not None:
        if isinstance(limit, bool) or not isinstance(limit, int):
            raise TypeError(f"limit must be None or an int, not {type(limit).__name__}")
        if limit < 0:
            raise ValueError(f"limit must be >= 0, got {limit}")
    _flush_pending(os.fspath(db_path))
    conn = _connect_read_only(db_path)
    if conn is None:
        return []
    sql = "SELECT id, created, source, records, size FROM traces ORDER BY created DESC, id DESC"
    params: tuple[Any, ...] = ()
    if limit is not None:
        sql += " LIMIT ?"
        params = (limit,)
    try:
        rows = conn.execute(sql, params).fetchall()
    finally:
        conn.close()
    keys = ("id", "created", "source", "records", "size")
    return [dict(zip(keys, row)) for row in rows]


def load_trace(db_path: str | os.PathLike[str], trace_id: str) -> bytes | None:
    """The stored trace document, or None when there is no such trace."""
    conn = _connect_read_only(db_path)
    if conn is None:
        return None
    try:
        row = conn.execute("SELECT data FROM traces WHERE id = ?", (trace_id,)).fetchone()
    finally:
        conn.close()
    return bytes(row[0]) if row is not None else None


def latest_trace_id(db_path: str | os.PathLike[str]) -> str | None:
    """Id of the newest trace, or None when there is none."""
    traces = list_traces(db_path, limit=1)
    return traces[0]["id"] if traces else None
