"""The viewers' access to the trace database, read-only, through :mod:`pemu.db`.

The viewers never write: every connection is :func:`pemu.db.open_read_only`,
so a viewer can't create a database, move pending traces in or change a row.
This module checks what a viewer asks for (a trace id is never sent to the
database unless it looks like one) and words what went wrong in one line.
"""

from __future__ import annotations

import os
import re
import sqlite3
from typing import Any

from .. import db

# Trace ids are made of these characters (see pemu.utils / pemu.db); anything
# else never reaches the database.
TRACE_ID = re.compile(r"[A-Za-z0-9_-]{1,100}")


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
    try:
        conn = db.open_read_only(path)
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {path}: {error}") from None
    return conn


def _version(conn: sqlite3.Connection, db_path: str | os.PathLike[str]) -> int:
    """The schema version (0: no traces yet); StoreError for a newer pemu's file."""
    try:
        return db.schema_version(conn, os.path.abspath(os.fspath(db_path)))
    except db.SchemaError as error:
        raise StoreError(str(error)) from None


def list_traces(db_path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """Every trace, newest first: id, created, source, records, size, stored,
    dropped_records (no data)."""
    conn = connect(db_path)
    try:
        version = _version(conn, db_path)
        return db.read_listing(conn, version) if version else []
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {db_path}: {error}") from None
    finally:
        conn.close()


def latest_trace_id(db_path: str | os.PathLike[str]) -> str:
    conn = connect(db_path)
    try:
        rows = db.read_listing(conn, _version(conn, db_path) or 1, 1)
    except sqlite3.OperationalError as error:
        if "no such table" not in str(error):
            raise StoreError(f"cannot read {db_path}: {error}") from None
        rows = []
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {db_path}: {error}") from None
    finally:
        conn.close()
    if not rows:
        raise NoTrace(f"no traces in {os.path.abspath(os.fspath(db_path))}")
    return rows[0]["id"]


def trace_row(db_path: str | os.PathLike[str], trace_id: str) -> dict[str, Any]:
    """The listing fields and the document (``data``) of one trace; NoTrace if unknown."""
    if not valid_trace_id(trace_id):
        raise NoTrace(f"no trace {trace_id!r}")
    conn = connect(db_path)
    try:
        found = db.read_trace(conn, _version(conn, db_path), trace_id)
    except db.DamagedTrace as error:
        raise StoreError(str(error)) from None
    except sqlite3.Error as error:
        raise StoreError(f"cannot read {db_path}: {error}") from None
    finally:
        conn.close()
    if found is None or found["data"] is None:
        raise NoTrace(f"no trace {trace_id} in {os.path.abspath(os.fspath(db_path))}")
    return found
