"""Trace storage: one row per trace, documents compressed, in a SQLite file or,
when the `db` setting is a ``postgresql://`` URL, in a PostgreSQL database.
Both stand behind the same few calls (:class:`TraceStore`), and what follows
holds for both, but for SQLite's own pragmas and the pending folder's place.

The native recorder calls :func:`save_trace_in_sqlite` with the trace document
(MessagePack bytes); the readers serve listings and tools and never write.
Several processes may save into the same database at once, each trace in a
transaction of its own, or, once :func:`batch_saves` is on (a test run), a
batch of them, each trace kept in a journal until its batch is stored.

A trace is never lost to a database it can't be written to (still busy after
the timeout, read-only, not a database): it is kept in a pending folder with a
warning on the logger ``"pemu"``. After a successful save, at most
:data:`MOVE_PER_SAVE` pending traces move in; :func:`move_pending` (``pemu
traces``) moves in all it can. Reading moves nothing.

One module per concern, dependencies pointing one way:

- ``errors``: what the store raises, and how a failure is worded;
- ``outline``: a trace document read for its summary and outline;
- ``codec``: the stored entry and its zstd compression;
- ``trust``: private files and folders, and which pending files are ours;
- ``sqlite``, ``postgres``: the two stores (schema, writer, reader);
- ``store``: the protocol they implement, the choice between them, reading;
- ``counts``: what this process's saves did;
- ``pending``: the pending queue (write, read, move, set aside, report) and
  the journals of batches a killed process left;
- ``batch``: a test run's saves, committed a batch at a time;
- ``saving``: storing a trace, else keeping it pending; checking a database.
"""

from __future__ import annotations

from .batch import BATCH_BYTES, BATCH_SECONDS, BATCH_TRACES, batch_saves, end_batch
from .codec import CHUNK_SIZE, CODEC, ZSTD_LEVEL
from .counts import COUNTED, SaveCounts, save_counts
from .errors import DamagedTrace, NoDatabase, SchemaError, UnusableDatabase, describe_error
from .outline import N_PLUS_ONE_MIN, cut_records, trace_outline, trace_summary
from .pending import Moved, Pending, move_pending, pending_dir, pending_report, pending_traces
from .postgres import PG_SCHEMA_VERSION, POSTGRES_EXTRA
from .saving import (
    MOVE_BYTES_PER_SAVE,
    MOVE_PER_SAVE,
    Saved,
    check_database,
    save_trace_in_sqlite,
    store_trace,
)
from .sqlite import (
    LISTING_KEYS,
    SCHEMA_VERSION,
    open_read_only,
    read_document,
    read_listing,
    read_row,
    read_trace,
    schema_version,
)
from .store import (
    TraceReader,
    TraceStore,
    TraceWriter,
    database_errors,
    latest_trace_id,
    list_traces,
    load_trace,
    open_reader,
    store_for,
)
from .trust import UntrustedFolder

__all__ = [
    "BATCH_BYTES",
    "BATCH_SECONDS",
    "BATCH_TRACES",
    "CHUNK_SIZE",
    "CODEC",
    "COUNTED",
    "LISTING_KEYS",
    "MOVE_BYTES_PER_SAVE",
    "MOVE_PER_SAVE",
    "N_PLUS_ONE_MIN",
    "PG_SCHEMA_VERSION",
    "POSTGRES_EXTRA",
    "SCHEMA_VERSION",
    "ZSTD_LEVEL",
    "DamagedTrace",
    "Moved",
    "NoDatabase",
    "Pending",
    "SaveCounts",
    "Saved",
    "SchemaError",
    "TraceReader",
    "TraceStore",
    "TraceWriter",
    "UnusableDatabase",
    "UntrustedFolder",
    "batch_saves",
    "check_database",
    "cut_records",
    "database_errors",
    "describe_error",
    "end_batch",
    "latest_trace_id",
    "list_traces",
    "load_trace",
    "move_pending",
    "open_read_only",
    "open_reader",
    "pending_dir",
    "pending_report",
    "pending_traces",
    "read_document",
    "read_listing",
    "read_row",
    "read_trace",
    "save_counts",
    "save_trace_in_sqlite",
    "schema_version",
    "store_for",
    "store_trace",
    "trace_outline",
    "trace_summary",
]
