"""Trace storage: one SQLite file, one row per trace.

The native recorder calls :func:`save_trace_in_sqlite` with the trace document
(MessagePack bytes); the readers below serve listings and tools.  Several
processes may save into the same file at once: the database runs in WAL mode
and every write is a ``BEGIN IMMEDIATE`` transaction that waits up to the busy
timeout for its turn.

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

import math
import os
import pathlib
import sqlite3
import time
from typing import Any

import msgpack as _msgpack

__all__ = [
    "SCHEMA_VERSION",
    "latest_trace_id",
    "list_traces",
    "load_trace",
    "save_trace_in_sqlite",
]

SCHEMA_VERSION = 1
_READ_TIMEOUT = 5.0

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
    created = source = None
    records = 0
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            count = unpacker.read_array_header()
            for _ in range(count):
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
    return created, source, records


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


def _write_row(db_path: str, row: tuple[Any, ...], timeout: float) -> None:
    """Stores one row; a database still busy after `timeout` raises sqlite3.OperationalError.

    Callers that must not lose a trace in that case handle it around this call.
    """
    conn = _connect_for_write(db_path, timeout)
    try:
        conn.execute("BEGIN IMMEDIATE")
        try:
            _ensure_schema(conn, db_path)
            conn.execute(_INSERT, row)
            conn.execute("COMMIT")
        except BaseException:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            raise
    finally:
        conn.close()


def save_trace_in_sqlite(
    db_path: str | os.PathLike[str], trace_id: str, *, timeout: float, msgpack: bytes
) -> None:
    """Stores the trace document `msgpack` under `trace_id`, replacing an earlier save.

    Waits up to `timeout` seconds for a busy database, then raises
    :class:`sqlite3.OperationalError`.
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
    _prepare_folder(path)
    _write_row(path, row, float(timeout))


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
