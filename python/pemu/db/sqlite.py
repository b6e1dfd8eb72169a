"""Trace storage: one row per trace, documents compressed, in a SQLite file or,
when the `db` setting is a ``postgresql://`` URL, in a PostgreSQL database (see
"stores" at the end: both stand behind the same few calls, and what follows
holds for both, but for SQLite's own pragmas and the pending folder's place).

The native recorder calls :func:`save_trace_in_sqlite` with the trace document
(MessagePack bytes); the readers below serve listings and tools.  Several
processes may save into the same file at once: the database runs in WAL mode
and every trace is written in a ``BEGIN IMMEDIATE`` transaction of its own
that waits up to the busy timeout for its turn.

Documents are stored compressed with zstd (level :data:`ZSTD_LEVEL`).  Stored
bytes longer than :data:`CHUNK_SIZE` go to the table ``trace_chunks`` in
pieces, so that a trace is never refused for exceeding SQLite's limit on one
value (1,000,000,000 bytes by default).

A trace is never lost to a database it can't be written to (still busy after
the timeout, read-only, not a database): it is kept in a pending folder beside
the database, ``<db>.pending/<trace id>.msgpack``, with a warning on the logger
``"pemu"``.  After a successful save, at most :data:`MOVE_PER_SAVE` pending
traces move in, each in its own transaction, so that a backlog never makes a
save slow; :func:`move_pending` (``pemu traces``) moves in all it can.  A
pending trace that the database refuses for a reason other than being busy
is set aside (renamed to ``*.failed``, the reason beside it in
``*.failed.txt``) and not tried again.

A pending file is a MessagePack map: the row's fields (``trace_id``,
``reason``, ``created``, ``source``, ``records``, ``size``,
``dropped_records``, ``dropped_bytes``, ``codec``, ``outline``) and last ``parts``, the
stored bytes as a list of bin values.  Files written by schema version 1 hold
``{"trace_id": str, "msgpack": bin}`` with the plain document; both are read.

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
                          (see :func:`trace_outline`); NULL in older rows
===============  =======  ==================================================

Table ``trace_chunks``: ``trace_id`` TEXT, ``seq`` INTEGER (from 0), ``data``
BLOB; primary key (trace_id, seq).
"""

from __future__ import annotations

import atexit
import contextlib
import copy
import dataclasses
import hashlib
import io
import json
import logging
import math
import os
import pathlib
import re
import sqlite3
import stat
import sys
import tempfile
import threading
import time
from typing import Any

import msgpack as _msgpack

from ..utils import find_project_root, is_database_url, shown_database

__all__ = [
    "CHUNK_SIZE",
    "N_PLUS_ONE_MIN",
    "SCHEMA_VERSION",
    "ZSTD_LEVEL",
    "DamagedTrace",
    "Pending",
    "SaveCounts",
    "Saved",
    "SchemaError",
    "UnusableDatabase",
    "UntrustedFolder",
    "check_database",
    "cut_records",
    "describe_error",
    "latest_trace_id",
    "list_traces",
    "load_trace",
    "Moved",
    "move_pending",
    "pending_dir",
    "pending_report",
    "pending_traces",
    "open_read_only",
    "read_document",
    "read_listing",
    "read_row",
    "read_trace",
    "save_counts",
    "schema_version",
    "save_trace_in_sqlite",
    "store_trace",
    "trace_outline",
    "trace_summary",
]

SCHEMA_VERSION = 3
# Measured on the benchmark workloads' traces (bench/compression.py): level 1
# stores 16-31 times fewer bytes than the document at about 1 GB/s; levels
# 2-4 store about as much, slower, and 6 and up are ten times slower for 5-10%.
ZSTD_LEVEL = 1
CODEC = "zstd"
# Stored bytes longer than this go to trace_chunks; also kept below SQLite's
# limit on one value, whatever the library was built with.
CHUNK_SIZE = 64 * 1024 * 1024
# What one save moves in of the pending backlog at most: a count, and bytes
# of pending files (the first one moves in whatever its size).
MOVE_PER_SAVE = 2
MOVE_BYTES_PER_SAVE = 256 * 1024 * 1024
_SQLITE_MAX_LENGTH = 1_000_000_000
_READ_TIMEOUT = 5.0
# Pending traces only move in when the database is free soon.
_MOVE_TIMEOUT = 1.0
# A WAL file grown by a big trace is cut back to this after a checkpoint.
_WAL_SIZE_LIMIT = 64 * 1024 * 1024
# Pages of a new database: big pages write big documents about a third faster.
_PAGE_SIZE = 65536
_PENDING_SUFFIX = ".msgpack"
_SET_ASIDE_SUFFIX = ".failed"
_REASON_SUFFIX = ".txt"
_SAFE_NAME = re.compile(r"[A-Za-z0-9_-]{1,100}")
# A "trace_cut" record starts with this, right after its map header.
_CUT_MARK = b"\xa4type\xa9trace_cut"
# So does an "exception" record (a recorded call left by an exception).
_EXCEPTION_MARK = b"\xa4type\xa9exception"
# The type of a query's record, as the serializer writes it.
_QUERY_MARK = b"\xa4type\xacdjango_query"
_CUT_RECORD_WINDOW = 64 * 1024

logger = logging.getLogger("pemu")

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


class SchemaError(sqlite3.DatabaseError):
    """The database was written by a newer pemu."""


class UnusableDatabase(Exception):
    """The database path can't be used; the message says why."""


class DamagedTrace(sqlite3.DatabaseError):
    """A stored trace can't be read back (missing pieces, unknown codec, bad data)."""


# --- reading the trace document ----------------------------------------------


def _created(value: Any) -> float | None:
    if isinstance(value, _msgpack.Timestamp):
        return value.to_unix()
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


def _summary_streaming(data: bytes) -> tuple[float | None, str | None, int, list[Any]]:
    """Reads only the document's top-level fields; records are counted, not built,
    but for the main list's first and last two (returned last)."""
    # Read through a file object: feeding the bytes would copy the whole document.
    unpacker = _msgpack.Unpacker(
        io.BytesIO(data),
        raw=False,
        strict_map_key=False,
        max_buffer_size=max(len(data), 1),
        read_size=max(min(len(data), 1024 * 1024), 1),
    )
    created = source = test_start = None
    records = 0
    ends: list[Any] = []
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            count = unpacker.read_array_header()
            ends = _ends_of_list(unpacker, count)
            if count:
                test_start = _test_start(ends[0])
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
    return created, source, records, ends


def _ends_of_list(unpacker: _msgpack.Unpacker, count: int) -> list[Any]:
    """The first record and the last two of a list, decoded; the rest skipped."""
    ends = []
    for i in range(count):
        if i == 0 or i >= count - 2:
            ends.append(unpacker.unpack())
        else:
            unpacker.skip()
    return ends


def _story_of(first: Any, last: Any, before_last: Any) -> dict[str, Any]:
    """A per-test or per-request trace's story from the records that open and
    close its main list: the test's start and end, or the request and its
    response. A program whose top-level code was left by an exception failed."""

    def typed(record: Any, rtype: str) -> dict[str, Any] | None:
        return record if isinstance(record, dict) and record.get("type") == rtype else None

    start, end = typed(first, "start_test"), typed(last, "end_test")
    if start is not None:
        story: dict[str, Any] = {"kind": "test", "nodeid": _text_or_none(start.get("nodeid"))}
        if end is not None:
            outcome = _text_or_none(end.get("outcome"))
            story["outcome"] = outcome
            story["failed"] = outcome in ("failed", "error")
            # pytest's own measure when the record has it, as the viewers show it.
            measured = _created(end.get("duration"))
            began, ended = _created(start.get("timestamp")), _created(end.get("timestamp"))
            if measured is not None:
                story["duration"] = measured
            elif began is not None and ended is not None:
                story["duration"] = max(ended - began, 0.0)
        return story
    request, response = typed(first, "django_request"), typed(last, "django_response")
    if request is not None:
        story = {
            "kind": "request",
            "method": _text_or_none(request.get("method")),
            "path": _text_or_none(request.get("path")),
        }
        if response is not None:
            status = response.get("status")
            story["status"] = status if _count(status) is not None else None
            story["failed"] = isinstance(story["status"], int) and story["status"] >= 500
            ms = _created(response.get("duration_ms"))
            story["duration"] = ms / 1000 if ms is not None else None
        return story
    raised = typed(before_last, "exception")
    module_exit = (
        isinstance(last, dict)
        and last.get("event") == "return"
        and last.get("co_name") == "<module>"
    )
    return {"kind": "run", "failed": bool(raised and module_exit)}


def _text_or_none(value: Any) -> str | None:
    return value if isinstance(value, str) else None


def trace_outline(data: bytes, ends: list[Any] | None = None) -> dict[str, Any]:
    """What the trace list shows of a trace beyond its size: its kind ("test",
    "request", "run") and story (see :func:`_story_of`), its query count and
    how many recorded calls were left by an exception."""
    if ends is None:
        try:
            doc = _msgpack.unpackb(data, raw=False, strict_map_key=False)
            main = doc.get("frames_of_interest") if isinstance(doc, dict) else None
            ends = main[:1] + main[1:][-2:] if isinstance(main, list) else []
        except Exception:
            ends = []
    first = ends[0] if ends else None
    last = ends[-1] if len(ends) > 1 else None
    before_last = ends[-2] if len(ends) > 2 else None
    outline = _story_of(first, last, before_last)
    outline["queries"] = data.count(_QUERY_MARK)
    outline["raised"] = data.count(_EXCEPTION_MARK)
    if outline["kind"] == "request" and outline["queries"] >= N_PLUS_ONE_MIN:
        outline["n_plus_one"] = _has_n_plus_one(data)
    return outline


# A request that runs one SQL this often from one place, with other
# parameters, likely loads row by row what one query could (the viewer's
# report says where).
N_PLUS_ONE_MIN = 3


def _has_n_plus_one(data: bytes) -> bool:
    """Whether one SQL ran N_PLUS_ONE_MIN times or more from one call site (the
    same code and line), not always with the same parameters."""
    try:
        doc = _msgpack.unpackb(data, raw=False, strict_map_key=False)
    except Exception:
        return False
    lists = [doc.get("frames_of_interest") or []]
    lists += list((doc.get("frames") or {}).values())
    code_of: dict[Any, Any] = {}  # frame id -> (qualname, path) of its call
    seen: dict[tuple[Any, ...], list[Any]] = {}  # -> [count, distinct parameters]
    for records in lists:
        for record in records if isinstance(records, list) else ():
            if not isinstance(record, dict):
                continue
            if record.get("type") == "frame" and record.get("event") == "call":
                code_of[record.get("frame_id")] = (record.get("qualname"), record.get("path"))
            elif record.get("type") == "django_query" and isinstance(record.get("sql"), str):
                site = record.get("user_code_call_site")
                site = site if isinstance(site, dict) else {}
                key = (
                    record["sql"],
                    code_of.get(site.get("call_frame_id")),
                    site.get("line_number"),
                )
                found = seen.setdefault(key, [0, set()])
                found[0] += 1
                found[1].add(_msgpack.packb(record.get("params"), use_bin_type=True))
                if found[0] >= N_PLUS_ONE_MIN and len(found[1]) > 1:
                    return True
    return False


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


def _count(value: Any) -> int | None:
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


def _record_at(data: bytes, mark: int) -> dict[str, Any] | None:
    """The "trace_cut" record whose type key sits at `mark`, or None when the
    bytes there are something else (e.g. part of a longer value)."""
    for header, fits in ((mark - 1, lambda b: 0x80 <= b <= 0x8F), (mark - 3, (0xDE).__eq__)):
        if header < 0 or not fits(data[header]):
            continue
        unpacker = _msgpack.Unpacker(raw=False, strict_map_key=False)
        unpacker.feed(data[header : header + _CUT_RECORD_WINDOW])
        try:
            record = unpacker.unpack()
        except Exception:
            continue
        if (
            isinstance(record, dict)
            and record.get("type") == "trace_cut"
            and _count(record.get("dropped_records")) is not None
        ):
            return record
    return None


def cut_records(data: bytes) -> list[dict[str, Any]]:
    """The "trace_cut" records of a document: where the recorder left records
    out at its size limit (one per thread that lost records)."""
    found = []
    at = data.find(_CUT_MARK)
    while at >= 0:
        record = _record_at(data, at)
        if record is not None:
            found.append(record)
        at = data.find(_CUT_MARK, at + 1)
    return found


def _cut_totals(data: bytes) -> tuple[int | None, int | None]:
    """(records, bytes) left out; (None, None) for a trace that wasn't cut."""
    cuts = cut_records(data)
    if not cuts:
        return None, None
    return (
        sum(_count(c.get("dropped_records")) or 0 for c in cuts),
        sum(_count(c.get("dropped_bytes")) or 0 for c in cuts),
    )


def trace_summary(data: bytes) -> dict[str, Any]:
    """The "created", "source", "records", "dropped_records" and "dropped_bytes"
    a listing shows for this document.

    Values that the document doesn't give are None (the dropped ones: not cut).
    """
    ends: list[Any] | None
    try:
        created, source, records, ends = _summary_streaming(data)
    except Exception:
        created, source, records = _summary_tolerant(data)
        ends = None
    dropped_records, dropped_bytes = _cut_totals(data)
    return {
        "created": created,
        "source": source,
        "records": records,
        "dropped_records": dropped_records,
        "dropped_bytes": dropped_bytes,
        "outline": trace_outline(data, ends),
    }


# --- codec ----------------------------------------------------------------------


def _compress(data: bytes) -> bytes:
    import zstandard

    return zstandard.ZstdCompressor(level=ZSTD_LEVEL).compress(data)


def _decode(trace_id: str, codec: str | None, stored: bytes | bytearray, size: int) -> bytes:
    if not codec:
        return bytes(stored)
    if codec != CODEC:
        raise DamagedTrace(f"trace {trace_id} is stored as {codec!r}, which this pemu can't read")
    import zstandard

    try:
        document = zstandard.ZstdDecompressor().decompress(stored, max_output_size=size)
    except zstandard.ZstdError as error:
        raise DamagedTrace(f"trace {trace_id} can't be decompressed: {error}") from None
    if len(document) != size:
        raise DamagedTrace(f"trace {trace_id} holds {len(document)} bytes, not {size}")
    return document


@dataclasses.dataclass
class _Entry:
    """One trace as it goes into a row (or a pending file)."""

    trace_id: str
    created: float
    source: str | None
    records: int | None
    size: int
    codec: str | None
    data: bytes  # the stored bytes
    dropped_records: int | None
    dropped_bytes: int | None
    outline: str | None = None  # JSON of trace_outline

    @classmethod
    def from_document(cls, trace_id: str, document: bytes) -> _Entry:
        summary = trace_summary(document)
        created = summary["created"]
        return cls(
            trace_id=trace_id,
            created=time.time() if created is None else created,
            source=summary["source"],
            records=summary["records"],
            size=len(document),
            codec=CODEC,
            data=_compress(document),
            dropped_records=summary["dropped_records"],
            dropped_bytes=summary["dropped_bytes"],
            outline=json.dumps(summary["outline"], allow_nan=False),
        )

    @property
    def stored(self) -> int:
        return len(self.data)


# --- writing ------------------------------------------------------------------


# Traces hold the program's locals: what pemu creates only its owner can read,
# whatever the umask. What exists already keeps its mode.
_PRIVATE_FOLDER = 0o700
_PRIVATE_FILE = 0o600


def _make_private_folder(folder: str) -> bool:
    """Creates `folder` (and its parents) readable by its owner only; False when it
    was there already."""
    if os.path.isdir(folder):
        return False
    parent = os.path.dirname(folder)
    if parent and parent != folder:
        os.makedirs(parent, exist_ok=True)
    try:
        os.mkdir(folder, _PRIVATE_FOLDER)
    except FileExistsError:
        return False  # made by a concurrent save meanwhile
    os.chmod(folder, _PRIVATE_FOLDER)  # mkdir's mode went through the umask
    return True


def _create_private_file(path: str) -> None:
    """Creates an empty file at `path` readable by its owner only, unless there is
    one. SQLite takes an empty file as a new database and gives its -wal and -shm
    files the database's mode."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, _PRIVATE_FILE)
    except FileExistsError:
        return
    try:
        os.fchmod(fd, _PRIVATE_FILE)
    finally:
        os.close(fd)


def _prepare_folder(db_path: str) -> None:
    """Creates the database's folder; a folder of our own gets a .gitignore of '*'."""
    folder = os.path.dirname(os.path.abspath(db_path))
    created = _make_private_folder(folder)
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
    _create_private_file(db_path)
    conn = sqlite3.connect(db_path, timeout=timeout, isolation_level=None)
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
    return max(1, min(CHUNK_SIZE, limit - 64 * 1024))


def _insert(conn: sqlite3.Connection, entry: _Entry) -> None:
    chunk = _chunk_size(conn)
    data = memoryview(entry.data)
    pieces = [] if len(data) <= chunk else [data[i : i + chunk] for i in range(0, len(data), chunk)]
    conn.execute("DELETE FROM trace_chunks WHERE trace_id = ?", (entry.trace_id,))
    conn.execute(
        _INSERT,
        (
            entry.trace_id,
            entry.created,
            entry.source,
            entry.records,
            entry.size,
            b"" if pieces else data,
            entry.codec,
            entry.stored,
            len(pieces),
            entry.dropped_records,
            entry.dropped_bytes,
            entry.outline,
        ),
    )
    for seq, piece in enumerate(pieces):
        conn.execute(
            "INSERT INTO trace_chunks (trace_id, seq, data) VALUES (?, ?, ?)",
            (entry.trace_id, seq, piece),
        )


class _Writer:
    """A write connection; each trace goes in with a transaction of its own."""

    def __init__(self, db_path: str, timeout: float) -> None:
        self.db_path = db_path
        self.conn = _connect_for_write(db_path, timeout)

    def __enter__(self) -> _Writer:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.conn.close()

    def begin(self) -> None:
        """Takes the write lock and readies the schema: errors here are the database's."""
        conn = self.conn
        conn.execute("BEGIN IMMEDIATE")
        try:
            _ensure_schema(conn, self.db_path)
        except BaseException:
            self.rollback()
            raise

    def write(self, entry: _Entry) -> None:
        """Stores `entry` in the transaction `begin` opened, and commits."""
        try:
            _insert(self.conn, entry)
            self.conn.execute("COMMIT")
        except BaseException:
            self.rollback()
            raise

    def rollback(self) -> None:
        if self.conn.in_transaction:
            with contextlib.suppress(sqlite3.Error):
                self.conn.execute("ROLLBACK")


def _store(store: Any, entry: _Entry, timeout: float) -> None:
    """Stores one trace; a database still busy after `timeout` raises one of `store.errors`."""
    with store.writer(timeout) as writer:
        writer.begin()
        writer.write(entry)


def _busy(error: BaseException) -> bool:
    """The database is busy or locked: worth trying again later."""
    code = getattr(error, "sqlite_errorcode", None)
    if code is not None:
        return code & 0xFF in (5, 6)  # SQLITE_BUSY, SQLITE_LOCKED and their extended codes
    text = str(error).lower()
    return "locked" in text or "busy" in text


def describe_error(error: BaseException) -> str:
    """The reason given for a failure: "Type: the first line of its message"."""
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}".rstrip(": ")


# --- what the saves of this process did ---------------------------------------------


@dataclasses.dataclass
class SaveCounts:
    """What :func:`save_trace_in_sqlite` did with the traces of this process.

    ``stored``: went into the database (also later, from the pending folder);
    ``pending``: still wait in the pending folder; ``set_aside``: were set
    aside there; ``failed``: could be neither stored nor kept (lost); ``cut``:
    traces (stored or kept) that the recorder cut at its size limit, with
    ``dropped_records`` left out in all.  The ``*_reasons`` map a reason to a
    number of traces.
    """

    stored: int = 0
    pending: int = 0
    set_aside: int = 0
    failed: int = 0
    cut: int = 0
    dropped_records: int = 0
    pending_reasons: dict[str, int] = dataclasses.field(default_factory=dict)
    set_aside_reasons: dict[str, int] = dataclasses.field(default_factory=dict)
    failed_reasons: dict[str, int] = dataclasses.field(default_factory=dict)

    def as_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, values: dict[str, Any]) -> SaveCounts:
        names = {f.name for f in dataclasses.fields(cls)}
        return cls(**copy.deepcopy({k: v for k, v in values.items() if k in names}))

    def _combine(self, other: SaveCounts, sign: int) -> SaveCounts:
        out = SaveCounts()
        for f in dataclasses.fields(self):
            mine, theirs = getattr(self, f.name), getattr(other, f.name)
            if isinstance(mine, dict):
                merged = dict(mine)
                for reason, n in theirs.items():
                    merged[reason] = merged.get(reason, 0) + sign * n
                setattr(out, f.name, {k: n for k, n in merged.items() if n > 0})
            else:
                setattr(out, f.name, mine + sign * theirs)
        return out

    def __add__(self, other: SaveCounts) -> SaveCounts:
        return self._combine(other, 1)

    def __sub__(self, other: SaveCounts) -> SaveCounts:
        return self._combine(other, -1)


_counts: dict[str, SaveCounts] = {}
# Traces of this process waiting in a pending folder: counted as stored (or
# set aside) when they move (or are set aside) later.
_own_pending: dict[str, set[str]] = {}
_counts_lock = threading.Lock()


def save_counts(db_path: str | os.PathLike[str]) -> SaveCounts:
    """A copy of what this process's saves into `db_path` did so far."""
    with _counts_lock:
        return copy.deepcopy(_counts.get(store_for(db_path).key, SaveCounts()))


# Set on an exception whose trace the counts have as failed already, so that
# whoever sees it again (the pytest plugin, through the recorder's warning)
# doesn't count it twice.
COUNTED = "pemu_counted"


def _note(
    db_path: str,
    entry: _Entry | None,
    outcome: str,
    reason: str | None = None,
    error: BaseException | None = None,
) -> None:
    if error is not None:
        with contextlib.suppress(AttributeError, TypeError):
            setattr(error, COUNTED, True)
    key = store_for(db_path).key
    with _counts_lock:
        counts = _counts.setdefault(key, SaveCounts())
        waiting = _own_pending.setdefault(key, set())
        if outcome in ("moved", "moved_aside"):
            # A pending trace of this process: no longer waiting.
            if entry is None or entry.trace_id not in waiting:
                return
            waiting.discard(entry.trace_id)
            counts.pending -= 1
            outcome = "stored" if outcome == "moved" else "set_aside"
        elif outcome != "failed" and entry is not None and entry.dropped_records is not None:
            counts.cut += 1
            counts.dropped_records += entry.dropped_records
        setattr(counts, outcome, getattr(counts, outcome) + 1)
        if outcome == "pending" and entry is not None:
            waiting.add(entry.trace_id)
        if reason is not None and outcome != "stored":
            reasons = getattr(counts, f"{outcome}_reasons")
            reasons[reason] = reasons.get(reason, 0) + 1


# --- pending traces ----------------------------------------------------------------


def pending_dir(db_path: str | os.PathLike[str]) -> str:
    """Folder where traces wait when the database can't take them: beside a
    SQLite file, in the project's ``.pemu`` folder for a PostgreSQL database."""
    return store_for(db_path).pending_dir()


def _pending_name(trace_id: str) -> str:
    # Only letters, digits, "_" and "-" reach the file name: no separator, no
    # "." or "..", nothing too long. Other ids get a readable part and a hash.
    if _SAFE_NAME.fullmatch(trace_id):
        return trace_id + _PENDING_SUFFIX
    readable = re.sub(r"[^A-Za-z0-9_-]", "_", trace_id)[:60]
    digest = hashlib.sha256(trace_id.encode("utf-8", "surrogatepass")).hexdigest()[:16]
    return f"{readable}-{digest}{_PENDING_SUFFIX}"


class UntrustedFolder(OSError):
    """A pending folder that is not ours alone: nothing is written to or read from it."""


# Folders and files already warned about, so that a refusal is said once.
_warned: set[str] = set()


def _warn_once(path: str, message: str, *args: Any) -> None:
    if path not in _warned:
        _warned.add(path)
        logger.warning(message, *args)


def _folder_distrust(folder: str) -> str | None:
    """Why the pending folder can't be trusted, or None when it is ours: a real
    folder (not a symbolic link) of this user that nobody else can write to.
    Traces read from it go into the database as ours."""
    try:
        info = os.lstat(folder)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(info.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(info.st_mode):
        return "it is not a folder"
    if info.st_uid != os.getuid():
        return "it belongs to another user"
    if info.st_mode & 0o022:
        return "others can write to it"
    return None


def _file_distrust(path: str) -> str | None:
    """Why a pending file isn't ours: pemu writes regular files of this user that
    nobody else can read. Files that came otherwise (e.g. with a cloned
    repository) are not imported."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return "it is not a regular file"
    if info.st_uid != os.getuid():
        return "it belongs to another user"
    if info.st_mode & 0o077:
        return "others can read or write it, so pemu did not write it"
    return None


def _check_folder(folder: str) -> None:
    """Raises UntrustedFolder when the pending folder isn't ours alone."""
    why = _folder_distrust(folder)
    if why is not None:
        raise UntrustedFolder(f"pending folder {folder} refused: {why}")


def _trusted(path: str) -> bool:
    why = _file_distrust(path)
    if why is None:
        return True
    _warn_once(path, "pending file %s ignored: %s", path, why)
    return False


def _files(db_path: str | os.PathLike[str], suffix: str) -> list[str]:
    """Files of the pending folder ending in `suffix`, oldest first; none when
    the folder isn't ours alone (with a warning)."""
    folder = pending_dir(db_path)
    try:
        _check_folder(folder)
    except UntrustedFolder as error:
        _warn_once(folder, "%s; its traces are not imported", error)
        return []
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    paths = [
        os.path.join(folder, name)
        for name in names
        if name.endswith(suffix) and not name.startswith(".")
    ]
    paths = [path for path in paths if _trusted(path)]

    def age(path: str) -> float:
        try:
            return os.stat(path).st_mtime
        except OSError:
            return 0.0

    return sorted(paths, key=age)


def pending_traces(db_path: str | os.PathLike[str]) -> list[str]:
    """Paths of the traces waiting to be moved into the database, oldest first."""
    return _files(db_path, _PENDING_SUFFIX)


class _PendingFile:
    """One pending trace as read, remembered so that only this version is removed."""

    def __init__(self, path: str, entry: _Entry, stat: os.stat_result):
        self.path = path
        self.entry = entry
        self.stat = stat

    def unchanged(self) -> bool:
        # A process that found the database busy meanwhile may have replaced
        # the file with a newer trace: that one stays.
        try:
            now = os.stat(self.path)
        except OSError:
            return False
        return (now.st_ino, now.st_mtime_ns, now.st_size) == (
            self.stat.st_ino,
            self.stat.st_mtime_ns,
            self.stat.st_size,
        )

    def remove(self) -> None:
        if not self.unchanged():
            return
        try:
            os.remove(self.path)
        except FileNotFoundError:
            pass  # moved in by another process
        except OSError as error:
            logger.warning("could not remove pending trace %s: %s", self.path, error)


def _envelope_header(unpacker: _msgpack.Unpacker) -> tuple[dict[str, Any], str | None]:
    """The envelope's fields up to its data: (fields, key of the data or None)."""
    fields: dict[str, Any] = {}
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key in ("parts", "msgpack"):
            return fields, key
        fields[key] = unpacker.unpack()
    return fields, None


def _open_envelope(f: Any, size: int) -> _msgpack.Unpacker:
    return _msgpack.Unpacker(f, raw=False, strict_map_key=False, max_buffer_size=max(size, 1024))


def _entry_from_envelope(fields: dict[str, Any], key: str | None, unpacker: Any) -> _Entry:
    trace_id = fields.get("trace_id")
    if not isinstance(trace_id, str) or not trace_id:
        raise ValueError("no trace id")
    if key == "msgpack":  # written by schema version 1: the plain document
        document = unpacker.unpack()
        if not isinstance(document, bytes):
            raise ValueError("the document is not bytes")
        return _Entry.from_document(trace_id, document)
    if key != "parts":
        raise ValueError("no trace data")
    parts = [unpacker.unpack() for _ in range(unpacker.read_array_header())]
    if not all(isinstance(p, bytes) for p in parts):
        raise ValueError("the data is not bytes")
    size, codec = fields.get("size"), fields.get("codec")
    if _count(size) is None or not (codec is None or isinstance(codec, str)):
        raise ValueError("no size or codec")
    created = _created(fields.get("created"))
    source = fields.get("source")
    return _Entry(
        trace_id=trace_id,
        created=time.time() if created is None else created,
        source=source if isinstance(source, str) else None,
        records=_count(fields.get("records")),
        size=size,
        codec=codec,
        data=b"".join(parts),
        dropped_records=_count(fields.get("dropped_records")),
        dropped_bytes=_count(fields.get("dropped_bytes")),
        outline=fields.get("outline") if isinstance(fields.get("outline"), str) else None,
    )


def _read_pending(path: str) -> _PendingFile | None:
    """The pending trace at `path`; None when it is gone; raises ValueError when damaged."""
    try:
        # Not through a link put there after the folder was checked.
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
        with os.fdopen(fd, "rb") as f:
            stat = os.fstat(f.fileno())
            unpacker = _open_envelope(f, stat.st_size)
            try:
                fields, key = _envelope_header(unpacker)
                entry = _entry_from_envelope(fields, key, unpacker)
            except (ValueError, TypeError, _msgpack.UnpackException) as error:
                raise ValueError(str(error) or type(error).__name__) from None
    except FileNotFoundError:
        return None  # moved in by another process
    return _PendingFile(path, entry, stat)


def _bin_header(length: int) -> bytes:
    """MessagePack's header of a bin value of `length` bytes (msgpack packs bin
    values whole only, which would copy the trace)."""
    if length < 0x100:
        return b"\xc4" + length.to_bytes(1, "big")
    if length < 0x10000:
        return b"\xc5" + length.to_bytes(2, "big")
    return b"\xc6" + length.to_bytes(4, "big")


def _write_pending(db_path: str, entry: _Entry, reason: str) -> str:
    """Writes the trace to the pending folder atomically; returns the file's path."""
    folder = pending_dir(db_path)
    try:
        _check_folder(folder)
    except UntrustedFolder as error:
        logger.warning("%s; trace %s not kept there", error, entry.trace_id)
        raise
    _prepare_folder(folder)  # the project's .pemu for a PostgreSQL database
    if _make_private_folder(folder):
        _write_gitignore(folder)
    path = os.path.join(folder, _pending_name(entry.trace_id))
    fields = {
        "trace_id": entry.trace_id,
        "reason": reason,
        "created": entry.created,
        "source": entry.source,
        "records": entry.records,
        "size": entry.size,
        "dropped_records": entry.dropped_records,
        "dropped_bytes": entry.dropped_bytes,
        "codec": entry.codec,
        "outline": entry.outline,
    }
    packer = _msgpack.Packer(use_bin_type=True)
    data = memoryview(entry.data)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(packer.pack_map_header(len(fields) + 1))
            for key, value in fields.items():
                f.write(packer.pack(key))
                f.write(packer.pack(value))
            f.write(packer.pack("parts"))
            # Pieces keep every bin value far below MessagePack's 4 GiB limit.
            pieces = range(0, len(data), CHUNK_SIZE)
            f.write(packer.pack_array_header(len(pieces)))
            for start in pieces:
                piece = data[start : start + CHUNK_SIZE]
                f.write(_bin_header(len(piece)))
                f.write(piece)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise
    return path


def _set_aside(path: str, reason: str) -> None:
    """Renames a pending file so that it isn't tried again; the reason goes beside it."""
    target = path + _SET_ASIDE_SUFFIX
    try:
        os.replace(path, target)
    except FileNotFoundError:
        return  # moved in or set aside by another process
    except OSError as error:
        logger.warning("could not set aside pending trace %s: %s", path, error)
        return
    try:
        fd = os.open(target + _REASON_SUFFIX, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, _PRIVATE_FILE)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(reason + "\n")
    except OSError:
        pass  # the warning below still says why
    logger.warning(
        "pending trace %s can't be stored (%s); set aside as %s, not tried again "
        "(rename it back to *%s to try again)",
        path,
        reason,
        target,
        _PENDING_SUFFIX,
    )


@dataclasses.dataclass
class Moved:
    """What :func:`move_pending` did: traces moved in and set aside, and the
    database's own error that stopped it (busy, can't be written), if any."""

    moved: int = 0
    set_aside: int = 0
    error: str | None = None


def _file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _move(
    db_path: str, *, limit: int | None, byte_budget: int | None, skip: str | None = None
) -> Moved:
    """Moves pending traces in, oldest first, up to `limit` files and (after the
    first) `byte_budget` bytes of them; `skip`: the id of a trace just stored."""
    result = Moved()
    paths = pending_traces(db_path)
    if skip is not None:
        paths = _without_older_save(paths, skip)
    if not paths:
        return result
    store = store_for(db_path)
    try:
        writer = store.writer(_MOVE_TIMEOUT)
    except store.errors as error:
        result.error = store.describe(error)
        return result
    spent = 0
    with writer:
        for path in paths:
            if limit is not None and result.moved + result.set_aside >= limit:
                break
            size = _file_size(path)
            if byte_budget is not None and spent and spent + size > byte_budget:
                break
            spent += size
            if not _move_one(writer, store, path, result):
                break
    return result


def _without_older_save(paths: list[str], trace_id: str) -> list[str]:
    """`paths` less the pending file of `trace_id`, removed: the trace was just stored."""
    name = _pending_name(trace_id)
    kept = []
    for path in paths:
        if os.path.basename(path) != name:
            kept.append(path)
            continue
        with contextlib.suppress(OSError):
            os.remove(path)
    return kept


def _move_one(writer: Any, store: Any, path: str, result: Moved) -> bool:
    """Moves one pending file in, or sets it aside; False when the database
    itself (busy, can't be written) stops the moving."""
    try:
        pending = _read_pending(path)
    except ValueError as error:
        _set_aside(path, f"damaged pending file: {error}")
        result.set_aside += 1
        return True
    except OSError as error:
        logger.warning("could not read pending trace %s: %s", path, error)
        return True
    if pending is None:
        return True
    try:
        writer.begin()
    except store.errors as error:
        result.error = store.describe(error)
        return False
    try:
        writer.write(pending.entry)
    except store.errors as error:
        if store.busy(error):
            result.error = store.describe(error)
            return False
        # The database takes writes, but not this trace.
        reason = store.describe(error)
        _set_aside(path, reason)
        _note(store.path, pending.entry, "moved_aside", reason)
        result.set_aside += 1
        return True
    pending.remove()
    _note(store.path, pending.entry, "moved")
    result.moved += 1
    return True


def move_pending(db_path: str | os.PathLike[str]) -> Moved:
    """Moves every pending trace into the database that it takes now; never raises
    for the database (its error is in the result)."""
    path = os.fspath(db_path)
    if not pending_traces(path):
        return Moved()
    try:
        store_for(path).prepare()
    except OSError as error:
        return Moved(error=describe_error(error))
    return _move(path, limit=None, byte_budget=None)


@dataclasses.dataclass
class Pending:
    """A trace in the pending folder, as :func:`pending_report` describes it."""

    path: str
    trace_id: str | None
    reason: str | None
    size: int | None  # the document's bytes, when known
    set_aside: bool


def _describe(path: str, set_aside: bool) -> Pending:
    trace_id = reason = size = None
    if set_aside:
        with contextlib.suppress(OSError), open(path + _REASON_SUFFIX, encoding="utf-8") as f:
            reason = f.read().strip() or None
    try:
        with open(path, "rb") as f:
            fields, key = _envelope_header(_open_envelope(f, os.fstat(f.fileno()).st_size))
        trace_id = fields.get("trace_id") if isinstance(fields.get("trace_id"), str) else None
        size = _count(fields.get("size"))
        if not set_aside and isinstance(fields.get("reason"), str):
            reason = fields["reason"]
    except Exception:
        pass  # described by what the name tells
    return Pending(path, trace_id, reason, size, set_aside)


def pending_report(db_path: str | os.PathLike[str]) -> list[Pending]:
    """The pending folder's traces, waiting ones first, each with why it is there.

    Reads only the first fields of each file, not the trace.
    """
    return [_describe(p, False) for p in pending_traces(db_path)] + [
        _describe(p, True) for p in _files(db_path, _PENDING_SUFFIX + _SET_ASIDE_SUFFIX)
    ]


# --- saving -----------------------------------------------------------------------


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
        _move(path, limit=MOVE_PER_SAVE, byte_budget=MOVE_BYTES_PER_SAVE, skip=trace_id)
    except Exception as error:  # never costs the trace just stored
        logger.warning("could not move pending traces into %s: %s", store.name, error)
    return saved


def _keep_pending(
    path: str, entry: _Entry, reason: str, db_error: BaseException, warn: bool
) -> str:
    try:
        kept = _write_pending(path, entry, reason)
    except BaseException as pending_error:
        lost = pending_error
        if isinstance(pending_error, OSError):
            lost = sqlite3.OperationalError(
                f"could not save trace {entry.trace_id} in {shown_database(path)} ({reason}) "
                f"nor keep it in {pending_dir(path)} ({pending_error})"
            )
        _note(
            path, entry, "failed", f"{reason}; pending file: {describe_error(pending_error)}", lost
        )
        raise lost from pending_error
    _note(path, entry, "pending", reason)
    if not warn:
        return kept
    logger.warning(
        "could not save trace %s in %s (%s); kept it in %s, to be moved in at a later "
        "save or listing",
        entry.trace_id,
        shown_database(path),
        reason,
        kept,
    )
    return kept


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
    return store_trace(db_path, trace_id, msgpack, timeout).pending


def check_database(db_path: str | os.PathLike[str]) -> None:
    """Raises :class:`UnusableDatabase` when traces surely can't be saved at `db_path`.

    A database that is merely busy passes: saving waits for it (or keeps the
    trace pending).
    """
    store_for(db_path).check()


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


# --- reading --------------------------------------------------------------------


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
    return [_listing_row(row) for row in conn.execute(sql, params).fetchall()]


def _listing_row(row: tuple[Any, ...]) -> dict[str, Any]:
    found = dict(zip(LISTING_KEYS, row))
    try:
        outline = json.loads(found["outline"]) if found["outline"] else None
    except ValueError:
        outline = None
    found["outline"] = outline if isinstance(outline, dict) else None
    return found


def read_row(conn: sqlite3.Connection, version: int, trace_id: str) -> dict[str, Any] | None:
    """The listing fields of one trace, or None."""
    row = conn.execute(
        f"SELECT {_LISTING_COLUMNS[version]} FROM traces WHERE id = ?", (trace_id,)
    ).fetchone()
    return _listing_row(row) if row is not None else None


def read_trace(conn: sqlite3.Connection, version: int, trace_id: str) -> dict[str, Any] | None:
    """The listing fields and the document (``data``) of one trace, or None.

    One read transaction: the row and its document belong together.
    """
    if not version:
        return None
    conn.execute("BEGIN")
    found = read_row(conn, version, trace_id)
    if found is not None:
        found["data"] = read_document(conn, version, trace_id)
    conn.execute("COMMIT")
    return found


def read_document(conn: sqlite3.Connection, version: int, trace_id: str) -> bytes | None:
    """The document of `trace_id` from a file of `version`, or None when there is none.

    Row and chunks are read in one transaction: a save replacing the trace
    meanwhile can't mix versions.
    """
    if version < 2:
        row = conn.execute("SELECT data FROM traces WHERE id = ?", (trace_id,)).fetchone()
        return bytes(row[0]) if row is not None else None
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


def _read_chunks(conn: sqlite3.Connection, trace_id: str, stored: int, chunks: int) -> bytearray:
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


def list_traces(
    db_path: str | os.PathLike[str], limit: int | None = None, *, move: bool = True
) -> list[dict[str, Any]]:
    """Traces newest first, as dicts of id, created, source, records, size (the
    document's), stored (bytes in the database) and dropped_records (None: not cut).

    Moves pending traces in first, unless `move` is false.
    """
    if limit is not None:
        if isinstance(limit, bool) or not isinstance(limit, int):
            raise TypeError(f"limit must be None or an int, not {type(limit).__name__}")
        if limit < 0:
            raise ValueError(f"limit must be >= 0, got {limit}")
    if move:
        move_pending(db_path)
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


# --- stores: a SQLite file or a PostgreSQL database --------------------------------
#
# Saving, the pending folder and the readers talk to a store through the same
# few calls: writer(timeout) (begin, write, rollback), reader() (listing, row,
# trace, document, entry, ids), errors/busy/describe, pending_dir, prepare and
# check. Which store it is shows only in store_for().


class NoDatabase(UnusableDatabase):
    """There is no database to read yet (a SQLite file not created)."""


def store_for(db_path: str | os.PathLike[str]) -> _SqliteStore | _PostgresStore:
    """The store that the `db` setting names: a PostgreSQL URL, else a SQLite file."""
    path = os.fspath(db_path)
    return _PostgresStore(path) if is_database_url(path) else _SqliteStore(path)


def open_reader(db_path: str | os.PathLike[str]) -> Any:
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


class _Reader:
    """What the readers share: ``with`` closes the connection."""

    conn: Any
    version: int

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.conn.close()


def _entry_of(
    found: dict[str, Any], codec: str | None, data: Any, dropped_bytes: int | None
) -> _Entry:
    """A stored trace as it goes into another store: its bytes as they are stored."""
    outline = found.get("outline")
    return _Entry(
        trace_id=found["id"],
        created=found["created"],
        source=found["source"],
        records=found["records"],
        size=found["size"],
        codec=codec,
        data=bytes(data),
        dropped_records=found["dropped_records"],
        dropped_bytes=dropped_bytes,
        outline=json.dumps(outline, allow_nan=False) if outline is not None else None,
    )


class _SqliteStore:
    """A SQLite file (the default): the pending folder lies beside it."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.key = os.path.abspath(path)
        self.name = path
        self.errors: tuple[type[BaseException], ...] = (sqlite3.Error, OSError)

    def pending_dir(self) -> str:
        return self.key + ".pending"

    def prepare(self) -> None:
        _prepare_folder(self.path)

    def check(self) -> None:
        _check_sqlite_file(self.path)

    def writer(self, timeout: float) -> _Writer:
        return _Writer(self.path, timeout)

    def busy(self, error: BaseException) -> bool:
        return _busy(error)

    def describe(self, error: BaseException) -> str:
        return describe_error(error)

    def reader(self) -> _SqliteReader:
        path = self.key
        if not os.path.exists(path):
            raise NoDatabase(f"no database at {path}")
        if not os.path.isfile(path):
            raise UnusableDatabase(f"cannot read {path}: not a file")
        return _SqliteReader(path)


class _SqliteReader(_Reader):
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
            found = read_row(conn, self.version, trace_id)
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


# --- PostgreSQL --------------------------------------------------------------------
#
# Tables are prefixed "pemu_": a team's database may hold other things. Their
# schema version lives in pemu_schema; the first write of a pemu that knows a
# newer one migrates, under an advisory lock so that concurrent first writers
# don't race. Each trace goes in with a transaction of its own, like SQLite's.

POSTGRES_EXTRA = "pip install 'pemu[postgres]'"
PG_SCHEMA_VERSION = 1
# pg_advisory_xact_lock key of the migration: "pemu" in ASCII.
_PG_MIGRATION_LOCK = 0x70656D75
_PG_TRACES = (
    "id TEXT PRIMARY KEY, created DOUBLE PRECISION NOT NULL, source TEXT, records BIGINT, "
    "size BIGINT NOT NULL, data BYTEA NOT NULL, codec TEXT, stored BIGINT, "
    "chunks INTEGER NOT NULL DEFAULT 0, dropped_records BIGINT, dropped_bytes BIGINT, "
    "outline TEXT"
)
_PG_MIGRATE = {
    0: (
        f"CREATE TABLE IF NOT EXISTS pemu_traces ({_PG_TRACES})",
        "CREATE INDEX IF NOT EXISTS pemu_traces_created ON pemu_traces (created)",
        "CREATE TABLE IF NOT EXISTS pemu_trace_chunks (trace_id TEXT NOT NULL, "
        "seq INTEGER NOT NULL, data BYTEA NOT NULL, PRIMARY KEY (trace_id, seq))",
        # The bytes are zstd's already: PostgreSQL's own compression would
        # only spend time on bytes that don't compress further.
        "ALTER TABLE pemu_traces ALTER COLUMN data SET STORAGE EXTERNAL",
        "ALTER TABLE pemu_trace_chunks ALTER COLUMN data SET STORAGE EXTERNAL",
    ),
}
_PG_COLUMNS = (
    "id",
    "created",
    "source",
    "records",
    "size",
    "data",
    "codec",
    "stored",
    "chunks",
    "dropped_records",
    "dropped_bytes",
    "outline",
)
_PG_UPSERT = (
    f"INSERT INTO pemu_traces ({', '.join(_PG_COLUMNS)}) VALUES "
    "(%s, %s, %s, %s, %s, %b, %s, %s, %s, %s, %s, %s) ON CONFLICT (id) DO UPDATE SET "
    + ", ".join(f"{c} = EXCLUDED.{c}" for c in _PG_COLUMNS[1:])
)
_PG_LISTING = (
    "SELECT id, created, source, records, size, COALESCE(stored, size), dropped_records, "
    "outline FROM pemu_traces"
)


def _psycopg() -> Any:
    try:
        import psycopg
    except ImportError:
        raise UnusableDatabase(
            f"a PostgreSQL database needs the psycopg driver: {POSTGRES_EXTRA}"
        ) from None
    return psycopg


def _pg_text(text: str | None) -> str | None:
    """PostgreSQL's text holds neither NUL nor unpaired surrogates."""
    if text is None:
        return None
    return text.replace("\x00", "\ufffd").encode("utf-8", "replace").decode("utf-8")


class _PostgresStore:
    """A PostgreSQL database named by a URL. The password comes from libpq (the
    URL, PGPASSWORD, ~/.pgpass) and is never printed: ``name`` shows it redacted.

    Its pending folder is ``<project root>/.pemu/pending-<hash>``: there is no
    file to put it beside, the project's ``.pemu`` is private and ignored by
    git already, and the hash of the URL without its password keeps the
    traces of different databases apart (and stays when the password changes).
    """

    def __init__(self, url: str) -> None:
        self.path = url
        self.name = shown_database(url)
        self.key = self.name

    @property
    def errors(self) -> tuple[type[BaseException], ...]:
        psycopg = sys.modules.get("psycopg")
        return (OSError, UnusableDatabase) + ((psycopg.Error,) if psycopg else ())

    def pending_dir(self) -> str:
        digest = hashlib.sha256(self.name.encode("utf-8", "surrogatepass")).hexdigest()[:16]
        return os.path.join(find_project_root(), ".pemu", f"pending-{digest}")

    def prepare(self) -> None:
        """Nothing to create before a save: the pending folder is made when needed."""

    def check(self) -> None:
        psycopg = _psycopg()
        try:
            psycopg.conninfo.conninfo_to_dict(self.path)
        except psycopg.Error as error:
            raise UnusableDatabase(f"cannot use {self.name}: {self._clean(str(error))}") from None

    def busy(self, error: BaseException) -> bool:
        """Worth trying later: the server can't be reached, went away, or a lock
        or a conflict stopped the transaction; also a driver yet to be installed."""
        if isinstance(error, UnusableDatabase):
            return True
        psycopg = sys.modules.get("psycopg")
        return psycopg is not None and isinstance(error, psycopg.OperationalError)

    def describe(self, error: BaseException) -> str:
        return self._clean(describe_error(error))

    def _clean(self, text: str) -> str:
        """`text` with the URL's password redacted wherever it appears."""
        from ..serialize import REDACTED, redact_text, secret_fragments

        password = self._password()
        if password:
            text = text.replace(password, REDACTED)
        return redact_text(text, secret_fragments())

    def _password(self) -> str | None:
        psycopg = sys.modules.get("psycopg")
        if psycopg is None:
            return None
        try:
            return psycopg.conninfo.conninfo_to_dict(self.path).get("password") or None
        except Exception:
            return None

    def connect(self, timeout: float, *, read_only: bool = False) -> Any:
        psycopg = _psycopg()
        try:
            conn = psycopg.connect(
                self.path,
                # libpq waits at least 2 s; 0 would mean forever.
                connect_timeout=max(2, math.ceil(timeout)),
                fallback_application_name="pemu",
            )
        except psycopg.Error as error:
            # The message may quote the connection string: raised again cleaned.
            raise type(error)(self._clean(str(error))) from None
        if read_only:
            # Row and chunks of a trace come from one snapshot.
            conn.read_only = True
            conn.isolation_level = psycopg.IsolationLevel.REPEATABLE_READ
        return conn

    def writer(self, timeout: float) -> _PostgresWriter:
        return _PostgresWriter(self, timeout)

    def reader(self) -> _PostgresReader:
        return _PostgresReader(self)


def _pg_version(conn: Any, name: str) -> int:
    (table,) = conn.execute("SELECT to_regclass('pemu_schema')").fetchone()
    if table is None:
        return 0
    (version,) = conn.execute("SELECT max(version) FROM pemu_schema").fetchone()
    version = version or 0
    if version > PG_SCHEMA_VERSION:
        raise SchemaError(
            f"{name} has schema version {version}; this pemu knows up to {PG_SCHEMA_VERSION}"
        )
    return version


def _pg_ensure_schema(conn: Any, name: str) -> None:
    """Creates or migrates the tables; runs inside the write transaction."""
    if _pg_version(conn, name) == PG_SCHEMA_VERSION:
        return
    conn.execute("SELECT pg_advisory_xact_lock(%s)", (_PG_MIGRATION_LOCK,))
    version = _pg_version(conn, name)  # another process may have migrated meanwhile
    if version == PG_SCHEMA_VERSION:
        return
    for statement in _PG_MIGRATE[version]:
        conn.execute(statement)
    conn.execute("CREATE TABLE IF NOT EXISTS pemu_schema (version INTEGER NOT NULL)")
    conn.execute("DELETE FROM pemu_schema")
    conn.execute("INSERT INTO pemu_schema (version) VALUES (%s)", (PG_SCHEMA_VERSION,))


def _pg_insert(conn: Any, entry: _Entry) -> None:
    data = memoryview(entry.data)
    chunk = max(1, CHUNK_SIZE)
    pieces = [] if len(data) <= chunk else [data[i : i + chunk] for i in range(0, len(data), chunk)]
    # The row first: a concurrent save of the same id waits here, so that the
    # chunks deleted next are all the earlier save's.
    conn.execute(
        _PG_UPSERT,
        (
            _pg_text(entry.trace_id),
            entry.created,
            _pg_text(entry.source),
            entry.records,
            entry.size,
            b"" if pieces else data,
            entry.codec,
            entry.stored,
            len(pieces),
            entry.dropped_records,
            entry.dropped_bytes,
            _pg_text(entry.outline),
        ),
    )
    conn.execute("DELETE FROM pemu_trace_chunks WHERE trace_id = %s", (_pg_text(entry.trace_id),))
    for seq, piece in enumerate(pieces):
        conn.execute(
            "INSERT INTO pemu_trace_chunks (trace_id, seq, data) VALUES (%s, %s, %b)",
            (_pg_text(entry.trace_id), seq, piece),
        )


# A process keeps one idle connection per database between saves: connecting
# costs more than saving a small trace (a 190 kB document on a local socket:
# 11.6 ms a save with a new connection each, 3.0 ms with this one).
# A connection is never used across a fork: the child makes its own.
_pg_idle: dict[str, tuple[int, Any]] = {}
_pg_idle_lock = threading.Lock()
# Connections inherited through a fork: kept referenced, so that collecting
# them never ends the parent's session.
_pg_inherited: list[Any] = []


def _pg_close_idle() -> None:
    """At exit: the kept connections end their sessions cleanly."""
    with _pg_idle_lock:
        kept = [conn for pid, conn in _pg_idle.values() if pid == os.getpid()]
        _pg_idle.clear()
    for conn in kept:
        with contextlib.suppress(Exception):
            conn.close()


atexit.register(_pg_close_idle)


def _pg_take(url: str) -> Any | None:
    with _pg_idle_lock:
        found = _pg_idle.pop(url, None)
    if found is None:
        return None
    pid, conn = found
    if pid != os.getpid():
        _pg_inherited.append(conn)
        return None
    return None if conn.closed or conn.broken else conn


def _pg_give_back(url: str, conn: Any) -> None:
    """Keeps `conn` for the next save when it is sound and idle; closes it otherwise."""
    psycopg = sys.modules["psycopg"]
    if (
        conn.closed
        or conn.broken
        or conn.info.transaction_status != psycopg.pq.TransactionStatus.IDLE
    ):
        with contextlib.suppress(Exception):
            conn.close()
        return
    with _pg_idle_lock:
        previous = _pg_idle.pop(url, None)
        _pg_idle[url] = (os.getpid(), conn)
    if previous is not None and previous[0] == os.getpid():
        with contextlib.suppress(Exception):
            previous[1].close()


class _PostgresWriter:
    """A connection; each trace goes in with a transaction of its own."""

    def __init__(self, store: _PostgresStore, timeout: float) -> None:
        self.store = store
        self.name = store.name
        self.timeout = timeout
        self.conn = _pg_take(store.path)
        self.reused = self.conn is not None
        if self.conn is None:
            self.conn = store.connect(timeout)

    def __enter__(self) -> _PostgresWriter:
        return self

    def __exit__(self, *exc: Any) -> None:
        _pg_give_back(self.store.path, self.conn)

    def begin(self) -> None:
        try:
            self._begin()
        except sys.modules["psycopg"].OperationalError:
            if not self.reused:
                raise
            # The kept connection went stale (the server restarted): once more
            # with a new one.
            self.reused = False
            with contextlib.suppress(Exception):
                self.conn.close()
            self.conn = self.store.connect(self.timeout)
            self._begin()

    def _begin(self) -> None:
        try:
            # A lock held by another save is waited for as long as SQLite's would be.
            self.conn.execute(
                "SELECT set_config('lock_timeout', %s, true)",
                (f"{max(1, int(self.timeout * 1000))}ms",),
            )
            _pg_ensure_schema(self.conn, self.name)
        except BaseException:
            self.rollback()
            raise

    def write(self, entry: _Entry) -> None:
        try:
            _pg_insert(self.conn, entry)
            self.conn.commit()
        except BaseException:
            self.rollback()
            raise

    def rollback(self) -> None:
        with contextlib.suppress(Exception):
            self.conn.rollback()


class _PostgresReader(_Reader):
    """Each call reads in a read-only transaction of its own."""

    def __init__(self, store: _PostgresStore) -> None:
        self.name = store.name
        self.conn = store.connect(_READ_TIMEOUT, read_only=True)
        try:
            self.version = self._done(_pg_version(self.conn, self.name))
        except BaseException:
            self.close()
            raise

    def _done(self, value: Any) -> Any:
        self.conn.commit()
        return value

    def listing(self, limit: int | None = None) -> list[dict[str, Any]]:
        if not self.version:
            return []
        sql = _PG_LISTING + " ORDER BY created DESC, id DESC"
        params: tuple[Any, ...] = ()
        if limit is not None:
            sql += " LIMIT %s"
            params = (limit,)
        rows = self.conn.execute(sql, params).fetchall()
        return self._done([_listing_row(row) for row in rows])

    def _row(self, trace_id: str) -> dict[str, Any] | None:
        row = self.conn.execute(_PG_LISTING + " WHERE id = %s", (trace_id,)).fetchone()
        return _listing_row(row) if row is not None else None

    def row(self, trace_id: str) -> dict[str, Any] | None:
        return self._done(self._row(trace_id)) if self.version else None

    def _stored(self, trace_id: str) -> tuple[Any, ...] | None:
        """(codec, size, dropped_bytes, stored bytes) of a trace, pieces joined."""
        cur = self.conn.cursor(binary=True)
        row = cur.execute(
            "SELECT codec, size, COALESCE(stored, size), chunks, dropped_bytes, data "
            "FROM pemu_traces WHERE id = %s",
            (trace_id,),
        ).fetchone()
        if row is None:
            return None
        codec, size, stored, chunks, dropped_bytes, data = row
        if chunks:
            data = self._chunks(cur, trace_id, stored, chunks)
        return codec, size, dropped_bytes, data

    def _chunks(self, cur: Any, trace_id: str, stored: int, chunks: int) -> bytearray:
        # One piece at a time: a whole result would sit in memory twice.
        data = bytearray(stored)
        offset = 0
        for seq in range(chunks):
            row = cur.execute(
                "SELECT data FROM pemu_trace_chunks WHERE trace_id = %s AND seq = %s",
                (trace_id, seq),
            ).fetchone()
            if row is None or offset + len(row[0]) > stored:
                break
            data[offset : offset + len(row[0])] = row[0]
            offset += len(row[0])
            del row
        else:
            if offset == stored:
                return data
        raise DamagedTrace(f"trace {trace_id} is missing pieces of its data")

    def document(self, trace_id: str) -> bytes | None:
        if not self.version:
            return None
        try:
            found = self._stored(trace_id)
        finally:
            self.conn.commit()
        if found is None:
            return None
        codec, size, _, data = found
        return _decode(trace_id, codec, data, size)

    def _row_and_stored(self, trace_id: str) -> tuple[dict[str, Any], tuple[Any, ...]] | None:
        """The listing row and the stored document of a trace, read together."""
        if not self.version:
            return None
        try:
            found = self._row(trace_id)
            stored = self._stored(trace_id) if found is not None else None
        finally:
            self.conn.commit()
        if found is None or stored is None:
            return None
        return found, stored

    def trace(self, trace_id: str) -> dict[str, Any] | None:
        both = self._row_and_stored(trace_id)
        if both is None:
            return None
        found, (codec, size, _, data) = both
        found["data"] = _decode(trace_id, codec, data, size)
        return found

    def ids(self) -> set[str]:
        if not self.version:
            return set()
        rows = self.conn.execute("SELECT id FROM pemu_traces").fetchall()
        return self._done({row[0] for row in rows})

    def entry(self, trace_id: str) -> _Entry | None:
        both = self._row_and_stored(trace_id)
        if both is None:
            return None
        found, (codec, _, dropped_bytes, data) = both
        return _entry_of(found, codec, data, dropped_bytes)
