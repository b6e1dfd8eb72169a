"""Saving a trace: into the store when it takes it, else kept pending; a few
waiting traces move in after each save that succeeds. A store with a batch on
(:mod:`pemu.db.batch`) takes the trace with its batch."""

from __future__ import annotations

import dataclasses
import logging
import os

from .batch import _batch_for
from .codec import _Entry
from .counts import _note
from .errors import SchemaError, describe_error
from .pending import _keep_pending, _move
from .store import TraceStore, store_for

logger = logging.getLogger("pemu")


# What one save moves in of the pending backlog at most: a count, and bytes
# of pending files (the first one moves in whatever its size).
MOVE_PER_SAVE = 2
MOVE_BYTES_PER_SAVE = 256 * 1024 * 1024


def _store(store: TraceStore, entry: _Entry, timeout: float) -> None:
    """Stores one trace; a database still busy after `timeout` raises one of `store.errors`."""
    with store.writer(timeout) as writer:
        writer.begin()
        writer.write(entry)


@dataclasses.dataclass
class Saved:
    """What became of one trace handed to :func:`store_trace`."""

    trace_id: str
    records: int | None
    size: int
    stored: int
    dropped_records: int | None
    dropped_bytes: int | None
    pending: str | None = None  # the pending file when the database didn't take it
    reason: str | None = None  # why not


def store_trace(
    db_path: str | os.PathLike[str],
    trace_id: str,
    document: bytes,
    timeout: float,
    *,
    warn: bool = True,
) -> Saved:
    """Stores `document` as :func:`save_trace_in_sqlite` does, and says how it went.

    `warn` false leaves out the warning about a trace kept pending, for a
    caller that tells the user itself.
    """
    if not isinstance(trace_id, str) or not trace_id:
        raise TypeError(f"trace_id must be a non-empty str, got {trace_id!r}")
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout >= 0:
        raise TypeError(f"timeout must be a number of seconds >= 0, got {timeout!r}")
    if not isinstance(document, (bytes, bytearray, memoryview)):
        raise TypeError(f"msgpack must be bytes, not {type(document).__name__}")
    path = os.fspath(db_path)
    store = store_for(path)
    try:
        entry = _Entry.from_document(trace_id, bytes(document))
    except BaseException as error:
        _note(path, None, "failed", describe_error(error), error)
        raise
    saved = Saved(
        trace_id,
        entry.records,
        entry.size,
        entry.stored,
        entry.dropped_records,
        entry.dropped_bytes,
    )
    batch = _batch_for(store.key)
    if batch is not None:
        taken, saved.pending, saved.reason = batch.add(entry, float(timeout))
        if taken:
            return saved
    try:
        store.prepare()
        _store(store, entry, float(timeout))
    except SchemaError as error:
        _note(path, entry, "failed", describe_error(error), error)
        raise
    except store.errors as db_error:
        saved.reason = store.describe(db_error)
        saved.pending = _keep_pending(path, entry, saved.reason, db_error, warn)
        return saved
    except BaseException as error:
        _note(path, entry, "failed", describe_error(error), error)
        raise
    _note(path, entry, "stored")
    # The database takes writes now: a few waiting traces go in too.
    try:
        _move(path, limit=MOVE_PER_SAVE, byte_budget=MOVE_BYTES_PER_SAVE, skip=(trace_id,))
    except Exception as error:  # never costs the trace just stored
        logger.warning("could not move pending traces into %s: %s", store.name, error)
    return saved


def save_trace_in_sqlite(
    db_path: str | os.PathLike[str], trace_id: str, *, timeout: float, msgpack: bytes
) -> str | None:
    """Stores the trace document `msgpack` under `trace_id`, replacing an earlier save.

    Waits up to `timeout` seconds for a busy database.  When the database
    still can't be written, the trace is kept in :func:`pending_dir` (a
    warning is logged) and the pending file's path is returned; None means the
    trace is in the database, or, with a batch on (:func:`~pemu.db.batch.batch_saves`), in the
    batch's journal until the batch goes in.  Raises when even the pending file can't be
    written, and :class:`SchemaError` for a database of a newer pemu.
    """
    return store_trace(db_path, trace_id, msgpack, timeout).pending


def check_database(db_path: str | os.PathLike[str]) -> None:
    """Raises :class:`UnusableDatabase` when traces surely can't be saved at `db_path`.

    A database that is merely busy passes: saving waits for it (or keeps the
    trace pending).
    """
    store_for(db_path).check()
