"""The viewers' access to the trace store, read-only, through :mod:`pemu.db`.

The viewers never write: every connection is a store's reader (what
:func:`pemu.db.open_reader` gives), so a viewer can't create a database, move
pending traces in or change a row.
It reads a SQLite file and a PostgreSQL database alike. This module checks
what a viewer asks for (a trace id is never sent to the database unless it
looks like one) and words what went wrong in one line.
"""

from __future__ import annotations

import contextlib
import os
import re
from collections.abc import Iterator
from typing import Any

from .. import db
from ..utils import is_database_url, shown_database

# Trace ids are made of these characters (see pemu.utils / pemu.db); anything
# else never reaches the database.
TRACE_ID = re.compile(r"[A-Za-z0-9_-]{1,100}")


class StoreError(Exception):
    """The database or trace can't be read; the message says why, in one line."""


class NoTrace(StoreError):
    """No trace with that id (or no trace at all)."""


class Damaged(StoreError):
    """The trace is there but its row or bytes are damaged: the database itself
    answers, so this trace alone is unreadable, not the store."""


def valid_trace_id(text: str) -> bool:
    return bool(TRACE_ID.fullmatch(text))


def _shown(db_path: str | os.PathLike[str]) -> str:
    path = os.fspath(db_path)
    return shown_database(path) if is_database_url(path) else os.path.abspath(path)


@contextlib.contextmanager
def _reading(db_path: str | os.PathLike[str]) -> Iterator[Any]:
    """A reader of the store; every failure becomes a StoreError of one line."""
    store = db.store_for(db_path)
    try:
        with store.reader() as reader:
            yield reader
    except StoreError:
        raise
    except db.DamagedTrace as error:
        raise Damaged(str(error)) from None
    except db.UnusableDatabase as error:
        raise StoreError(str(error)) from None
    except db.database_errors() as error:
        raise StoreError(f"cannot read {_shown(db_path)}: {store.describe(error)}") from None


def list_traces(db_path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """Every trace, newest first: id, created, source, records, size, stored,
    dropped_records (no data)."""
    with _reading(db_path) as reader:
        return reader.listing()


def latest_trace_id(db_path: str | os.PathLike[str]) -> str:
    with _reading(db_path) as reader:
        rows = reader.listing(1)
    if not rows:
        raise NoTrace(f"no traces in {_shown(db_path)}")
    return rows[0]["id"]


def trace_row(db_path: str | os.PathLike[str], trace_id: str) -> dict[str, Any]:
    """The listing fields and the document (``data``) of one trace; NoTrace if unknown."""
    if not valid_trace_id(trace_id):
        raise NoTrace(f"no trace {trace_id!r}")
    with _reading(db_path) as reader:
        found = reader.trace(trace_id)
    if found is None or found["data"] is None:
        raise NoTrace(f"no trace {trace_id} in {_shown(db_path)}")
    return found
