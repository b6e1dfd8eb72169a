"""Read-only access to the trace database for the viewers.

The viewers never write: every connection is opened with ``mode=ro``, so a
viewer can't create a database, move pending traces in or change a row, and
every query takes the trace id as a parameter.
"""

from __future__ import annotations

import os
import pathlib
import re
import sqlite3
from typing import Any

# Trace ids are made of these characters (see pemu.utils / pemu.db); anything
# else never reaches the database.
TRACE_ID = re.compile(r"[A-Za-z0-9_-]{1,100}")

_TIMEOUT = 5.0


class StoreError(Exception):
    """The database or trace can't be read; the message says why, in one line."""


class NoTrace(StoreError):
    """No trace with that id (or no trace at all)."""


def valid_trace_id(text: str) -> bool:
    return bool(TRACE_ID.fullmatch(text))


def connect(db_path: str | os.PathLike[str]) -> sqlite3.Connection:
    """A read-only connection; StoreError when there is no usable database."""
    path = os.path.abspath(os.fspath(db_path))
    if not os.path.exists(path):
        raise StoreError(f"no database at {path}")
    if not os.path.isfile(path):
        raise StoreError(f"cannot read {path}: not a file")
    uri = pathlib.Path(path).as_uri() + "?mode=ro"
    try:
        conn = sqlite3.connect(uri, uri=True, timeout=_TIMEOUT, check_same_thread=False)
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {path}: {error}") from None
    return conn


def _has_traces_table(conn: sqlite3.Connection) -> bool:
    row = conn.execute(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'traces'"
    ).fetchone()
    return row is not None


def list_traces(db_path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """Every trace, newest first: id, created, source, records, size (no data)."""
    conn = connect(db_path)
    try:
        if not _has_traces_table(conn):
            return []
        rows = conn.execute(
            "SELECT id, created, source, records, size FROM traces ORDER BY created DESC, id DESC"
        ).fetchall()
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {db_path}: {error}") from None
    finally:
        conn.close()
    keys = ("id", "created", "source", "records", "size")
    return [dict(zip(keys, row)) for row in rows]


def latest_trace_id(db_path: str | os.PathLike[str]) -> str:
    conn = connect(db_path)
    try:
        row = None
        if _has_traces_table(conn):
            row = conn.execute(
                "SELECT id FROM traces ORDER BY created DESC, id DESC LIMIT 1"
            ).fetchone()
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {db_path}: {error}") from None
    finally:
        conn.close()
    if row is None:
        raise NoTrace(f"no traces in {os.path.abspath(os.fspath(db_path))}")
    return row[0]


def trace_row(db_path: str | os.PathLike[str], trace_id: str) -> dict[str, Any]:
    """The listing fields and the document (``data``) of one trace; NoTrace if unknown."""
    if not valid_trace_id(trace_id):
        raise NoTrace(f"no trace {trace_id!r}")
    conn = connect(db_path)
    try:
        row = None
        if _has_traces_table(conn):
            row = conn.execute(
                "SELECT id, created, source, records, size, data FROM traces WHERE id = ?",
                (trace_id,),
            ).fetchone()
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {db_path}: {error}") from None
    finally:
        conn.close()
    if row is None:
        raise NoTrace(f"no trace {trace_id} in {os.path.abspath(os.fspath(db_path))}")
    keys = ("id", "created", "source", "records", "size", "data")
    found = dict(zip(keys, row))
    found["data"] = bytes(found["data"])
    return found
