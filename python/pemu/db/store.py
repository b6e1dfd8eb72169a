"""Which store the `db` setting names, what every store offers, and reading.

Saving, the pending folder and the readers talk to a store through the calls
of :class:`TraceStore`: a SQLite file (:class:`~pemu.db.sqlite.SqliteStore`)
and a PostgreSQL database (:class:`~pemu.db.postgres.PostgresStore`) both
implement it, and which one it is shows only in :func:`store_for`. Reading
never writes: a reader neither creates a database nor moves pending traces
in (that is :func:`pemu.db.move_pending`, which ``pemu traces`` calls).
"""

from __future__ import annotations

import os
import sqlite3
import sys
from collections.abc import Sequence
from typing import Any, Protocol

from ..utils import is_database_url
from .codec import _Entry
from .errors import NoDatabase, UnusableDatabase
from .postgres import PostgresStore
from .sqlite import SqliteStore


class TraceWriter(Protocol):
    """A connection that saves traces: ``begin`` takes the write lock and
    readies the schema (errors there are the database's), ``write`` stores one
    entry and commits, ``write_all`` a batch of them with one commit. ``with``
    closes it."""

    def __enter__(self) -> TraceWriter: ...

    def __exit__(self, *exc: Any) -> None: ...

    def begin(self) -> None: ...

    def write(self, entry: _Entry) -> None: ...

    def write_all(self, entries: Sequence[_Entry]) -> None:
        """Stores `entries` with one commit: all of them or none."""
        ...

    def rollback(self) -> None: ...


class TraceReader(Protocol):
    """A read-only view of a store; ``with`` closes it. Rows are dicts of
    :data:`pemu.db.sqlite.LISTING_KEYS`; a row and its document are read
    together, so that a save replacing the trace meanwhile can't mix them."""

    version: int  # the store's schema version; 0: no traces yet

    def __enter__(self) -> TraceReader: ...

    def __exit__(self, *exc: Any) -> None: ...

    def close(self) -> None: ...

    def listing(self, limit: int | None = None) -> list[dict[str, Any]]:
        """Rows newest first."""
        ...

    def row(self, trace_id: str) -> dict[str, Any] | None: ...

    def trace(self, trace_id: str) -> dict[str, Any] | None:
        """The row with the document under ``data``."""
        ...

    def document(self, trace_id: str) -> bytes | None: ...

    def ids(self) -> set[str]: ...

    def entry(self, trace_id: str) -> _Entry | None:
        """The trace as stored (compressed bytes and row), to go into another store."""
        ...


class TraceStore(Protocol):
    """Where traces are kept, as named by the `db` setting."""

    path: str  # the setting as given
    key: str  # what tells two stores apart (the counts of saves are kept per key)
    name: str  # how messages show it (a URL's password redacted)

    @property
    def errors(self) -> tuple[type[BaseException], ...]:
        """What its writers and readers raise when the database can't be used."""
        ...

    def pending_dir(self) -> str:
        """The folder where its traces wait when it can't take them."""
        ...

    def prepare(self) -> None:
        """Creates what a save needs before it connects (a SQLite file's folder)."""
        ...

    def check(self) -> None:
        """Raises UnusableDatabase when traces surely can't be saved there."""
        ...

    def writer(self, timeout: float) -> TraceWriter: ...

    def reader(self) -> TraceReader: ...

    def busy(self, error: BaseException) -> bool:
        """Whether `error` (one of `errors`) is worth trying again later."""
        ...

    def describe(self, error: BaseException) -> str:
        """The reason given for `error`, in one line, with no secret in it."""
        ...


def store_for(db_path: str | os.PathLike[str]) -> TraceStore:
    """The store that the `db` setting names: a PostgreSQL URL, else a SQLite file."""
    path = os.fspath(db_path)
    found = _stores.get(path)
    if found is not None:
        return found
    store: TraceStore
    if is_database_url(path):
        store = PostgresStore(path)
    elif os.path.isabs(path):
        store = SqliteStore(path)
    else:
        return SqliteStore(path)  # names another file once the folder changes
    if len(_stores) >= _STORES_KEPT:
        _stores.clear()
    _stores[path] = store
    return store


# The stores named so far, by the text naming them: a save asks for its store
# several times (saving, counting, the pending folder), each trace of a run.
# A store holds nothing but what its name gives.
_stores: dict[str, TraceStore] = {}
_STORES_KEPT = 64


def open_reader(db_path: str | os.PathLike[str]) -> TraceReader:
    """A read-only view of the store at `db_path` (``with`` closes it); raises
    :class:`NoDatabase` when there is none, :class:`UnusableDatabase` when it
    can't be used, :class:`SchemaError` for a newer pemu's, and one of
    :func:`database_errors` when reading fails."""
    return store_for(db_path).reader()


def database_errors() -> tuple[type[BaseException], ...]:
    """What a store raises when it can't be read or written."""
    errors: tuple[type[BaseException], ...] = (sqlite3.Error, OSError, UnusableDatabase)
    psycopg = sys.modules.get("psycopg")
    if psycopg is not None:
        errors += (psycopg.Error,)
    return errors


def list_traces(db_path: str | os.PathLike[str], limit: int | None = None) -> list[dict[str, Any]]:
    """Traces newest first, as dicts of id, created, source, records, size (the
    document's), stored (bytes in the database) and dropped_records (None: not cut).

    Only reads: traces waiting in the pending folder are listed once
    :func:`pemu.db.move_pending` (``pemu traces``) or a later save moved them in.
    """
    if limit is not None:
        if isinstance(limit, bool) or not isinstance(limit, int):
            raise TypeError(f"limit must be None or an int, not {type(limit).__name__}")
        if limit < 0:
            raise ValueError(f"limit must be >= 0, got {limit}")
    try:
        reader = open_reader(db_path)
    except NoDatabase:
        return []
    with reader:
        return reader.listing(limit)


def load_trace(db_path: str | os.PathLike[str], trace_id: str) -> bytes | None:
    """The stored trace document, or None when there is no such trace."""
    try:
        reader = open_reader(db_path)
    except NoDatabase:
        return None
    with reader:
        return reader.document(trace_id)


def latest_trace_id(db_path: str | os.PathLike[str]) -> str | None:
    """Id of the newest trace, or None when there is none."""
    traces = list_traces(db_path, limit=1)
    return traces[0]["id"] if traces else None
