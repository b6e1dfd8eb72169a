"""Reading stored traces from Python: a notebook's or a script's way in.

    import pemu

    document = pemu.read_trace(".pemu/db.sqlite3")          # the newest trace
    document = pemu.read_trace(".pemu/db.sqlite3", "trc_01…")
    for record in pemu.iter_records(document):               # every thread, by time
        if record["type"] == "frame" and record["event"] == "call":
            print(record["qualname"], record["locals"])

docs/format.md describes the document and its records.
"""

from __future__ import annotations

import heapq
import os
from collections.abc import Iterator
from typing import Any

__all__ = ["TraceNotFound", "iter_records", "read_trace"]


class TraceNotFound(LookupError):
    """The store holds no trace of that id (or none at all)."""


def read_trace(db: str | os.PathLike[str], trace_id: str | None = None) -> dict[str, Any]:
    """The decoded document of a stored trace: the newest one when `trace_id` is
    None or ``"latest"``. `db` is a SQLite file or a ``postgresql://`` URL, as
    the ``db`` setting. Raises :class:`TraceNotFound`, or ``pemu.db.DamagedTrace``
    for a trace that can't be read whole."""
    import msgpack

    from . import db as store

    if trace_id is None or trace_id == "latest":
        trace_id = store.latest_trace_id(db)
        if trace_id is None:
            raise TraceNotFound(f"no trace in {_shown(db)}")
    elif not isinstance(trace_id, str):
        raise TypeError(f"trace_id must be a str, not {type(trace_id).__name__}")
    data = store.load_trace(db, trace_id)
    if data is None:
        raise TraceNotFound(f"no trace {trace_id} in {_shown(db)}")
    try:
        document = msgpack.unpackb(data, raw=False, strict_map_key=False)
    except (ValueError, msgpack.UnpackException) as error:
        raise store.DamagedTrace(f"trace {trace_id} is not a whole document: {error}") from None
    if not isinstance(document, dict):
        raise store.DamagedTrace(f"trace {trace_id} is not a trace document")
    return document


def iter_records(document: dict[str, Any]) -> Iterator[dict[str, Any]]:
    """The records of every thread of a decoded document in time order (each
    thread's records keep their own order; threads are merged by timestamp)."""
    if not isinstance(document, dict):
        raise TypeError(f"document must be a decoded trace (a dict), not {type(document).__name__}")
    lists = [document.get("frames_of_interest") or []]
    lists += list((document.get("frames") or {}).values())
    return heapq.merge(*(_records_of(one) for one in lists), key=_timestamp)


def _records_of(records: Any) -> Iterator[dict[str, Any]]:
    return (record for record in records if isinstance(record, dict))


def _timestamp(record: dict[str, Any]) -> float:
    value = record.get("timestamp")
    return value if isinstance(value, float) else float("-inf")


def _shown(db: str | os.PathLike[str]) -> str:
    from .utils import shown_database

    return shown_database(os.fspath(db))
