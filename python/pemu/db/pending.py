"""The pending queue: traces that wait beside the database until it takes them.

A trace is never lost to a database it can't be written to (still busy after
the timeout, read-only, not a database): it is kept in a pending folder beside
the database, ``<db>.pending/<trace id>.msgpack``, with a warning on the logger
``"pemu"``.  After a successful save, at most :data:`~pemu.db.saving.MOVE_PER_SAVE` pending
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

A journal (``*.journal``) holds such envelopes one after another: the traces
of a batch (:mod:`pemu.db.batch`) whose process ended before storing it. It
moves in like pending files once no live process holds its lock.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import hashlib
import logging
import os
import re
import sqlite3
import tempfile
import time
from collections.abc import Collection
from typing import Any

import msgpack as _msgpack

from ..utils import shown_database
from . import codec
from .codec import _check_stored, _Entry
from .counts import _note
from .errors import DamagedTrace, describe_error
from .outline import _count, _created
from .store import TraceStore, TraceWriter, store_for
from .trust import (
    _PRIVATE_FILE,
    UntrustedFolder,
    _check_folder,
    _make_private_folder,
    _prepare_folder,
    _trusted,
    _warn_once,
    _write_gitignore,
)

logger = logging.getLogger("pemu")


# Pending traces only move in when the database is free soon.
_MOVE_TIMEOUT = 1.0
_PENDING_SUFFIX = ".msgpack"
_SET_ASIDE_SUFFIX = ".failed"
_REASON_SUFFIX = ".txt"
_SAFE_NAME = re.compile(r"[A-Za-z0-9_-]{1,100}")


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


def _files(db_path: str | os.PathLike[str], suffix: str) -> list[str]:
    """Files of the pending folder ending in `suffix`, oldest first; none when
    the folder isn't ours alone (with a warning)."""
    folder = pending_dir(db_path)
    if not os.path.lexists(folder):
        return []  # the common case, asked after every save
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
    size, codec = fields.get("size"), fields.get("codec")
    if _count(size) is None or not (codec is None or isinstance(codec, str)):
        raise ValueError("no size or codec")
    data = _read_parts(unpacker)
    try:
        # What the envelope says of its data, checked as a reader would check
        # a row, before the trace moves in.
        _check_stored(trace_id, codec, data, size)
        if codec:
            _check_decompresses(data, size)
    except DamagedTrace as error:
        raise ValueError(str(error)) from None
    created = _created(fields.get("created"))
    source = fields.get("source")
    return _Entry(
        trace_id=trace_id,
        created=time.time() if created is None else created,
        source=source if isinstance(source, str) else None,
        records=_count(fields.get("records")),
        size=size,
        codec=codec,
        data=data,
        dropped_records=_count(fields.get("dropped_records")),
        dropped_bytes=_count(fields.get("dropped_bytes")),
        outline=fields.get("outline") if isinstance(fields.get("outline"), str) else None,
    )


def _read_parts(unpacker: Any) -> bytearray:
    """The stored bytes, piece after piece into one buffer: joined at the end,
    the pieces and their join would hold the trace twice."""
    data = bytearray()
    for _ in range(unpacker.read_array_header()):
        piece = unpacker.unpack()
        if not isinstance(piece, bytes):
            raise ValueError("the data is not bytes")
        data += piece
        del piece
    return data


def _check_decompresses(data: bytearray, size: int) -> None:
    """Raises ValueError unless `data` decompresses to exactly `size` bytes. Read
    a piece at a time and let go: the document itself is never held."""
    import zstandard

    done = 0
    try:
        with zstandard.ZstdDecompressor().stream_reader(memoryview(data)) as reader:
            while done <= size:
                piece = reader.read(1 << 20)
                if not piece:
                    break
                done += len(piece)
    except zstandard.ZstdError as error:
        raise ValueError(f"its data can't be decompressed: {error}") from None
    if done != size:
        raise ValueError(f"its data holds {done} bytes, not {size}")


def _checked_entry(unpacker: Any, size: int) -> _Entry:
    """The trace of one envelope of `size` bytes, checked as a reader checks a row;
    ValueError when anything of it is damaged."""
    try:
        fields, key = _envelope_header(unpacker)
        entry = _entry_from_envelope(fields, key, unpacker)
        if unpacker.tell() != size:
            raise ValueError(f"{size - unpacker.tell()} bytes follow the trace")
    except (ValueError, TypeError, _msgpack.UnpackException) as error:
        raise ValueError(str(error) or type(error).__name__) from None
    return entry


def _read_pending(path: str) -> _PendingFile | None:
    """The pending trace at `path`; None when it is gone; raises ValueError when damaged."""
    try:
        # Not through a link put there after the folder was checked.
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
        with os.fdopen(fd, "rb") as f:
            stat = os.fstat(f.fileno())
            entry = _checked_entry(_open_envelope(f, stat.st_size), stat.st_size)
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


# The envelope's fields before its data, in the order written; "trace_id"
# first, so that every envelope begins with the same bytes (_ENVELOPE_START).
_ENVELOPE_FIELDS = (
    "trace_id",
    "reason",
    "created",
    "source",
    "records",
    "size",
    "dropped_records",
    "dropped_bytes",
    "codec",
    "outline",
)


def _envelope(entry: _Entry, reason: str) -> list[bytes | memoryview]:
    """The pending file's bytes for `entry`, in pieces that follow one another:
    a pending file and a journal's entry hold the same bytes, read by one reader."""
    fields: dict[str, Any] = {
        name: reason if name == "reason" else getattr(entry, name) for name in _ENVELOPE_FIELDS
    }
    if 0 < len(entry.data) <= codec.CHUNK_SIZE:
        # One piece, packed with the fields in one call: the same bytes as the
        # pieces below give, at a fifth of the calls (a test run writes one
        # envelope per test to its journal).
        fields["parts"] = [entry.data]
        return [_msgpack.packb(fields, use_bin_type=True)]
    packer = _msgpack.Packer(use_bin_type=True)
    out: list[bytes | memoryview] = [packer.pack_map_header(len(fields) + 1)]
    for key, value in fields.items():
        out.append(packer.pack(key))
        out.append(packer.pack(value))
    out.append(packer.pack("parts"))
    # Pieces keep every bin value far below MessagePack's 4 GiB limit.
    data = memoryview(entry.data)
    pieces = range(0, len(data), codec.CHUNK_SIZE)
    out.append(packer.pack_array_header(len(pieces)))
    for start in pieces:
        piece = data[start : start + codec.CHUNK_SIZE]
        out.append(_bin_header(len(piece)))
        out.append(piece)
    return out


def _ready_folder(db_path: str) -> str:
    """The pending folder, made when missing; UntrustedFolder when it isn't ours alone."""
    folder = pending_dir(db_path)
    _check_folder(folder)
    _prepare_folder(folder)  # the project's .pemu for a PostgreSQL database
    if _make_private_folder(folder):
        _write_gitignore(folder)
    return folder


def _write_pending(db_path: str, entry: _Entry, reason: str) -> str:
    """Writes the trace to the pending folder atomically; returns the file's path."""
    try:
        folder = _ready_folder(db_path)
    except UntrustedFolder as error:
        logger.warning("%s; trace %s not kept there", error, entry.trace_id)
        raise
    path = os.path.join(folder, _pending_name(entry.trace_id))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            for piece in _envelope(entry, reason):
                f.write(piece)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise
    return path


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
    _tell_set_aside(path, target, reason)


def _tell_set_aside(path: str, target: str, reason: str) -> None:
    """Writes the reason beside a trace set aside as `target`, and warns once."""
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
    db_path: str,
    *,
    limit: int | None,
    byte_budget: int | None,
    skip: Collection[str] = (),
) -> Moved:
    """Moves pending traces in, oldest first, up to `limit` files and (after the
    first) `byte_budget` bytes of them; `skip`: the ids of traces just stored.
    The journals of processes that ended with a batch unsaved move in first."""
    result = Moved()
    paths = pending_traces(db_path)
    if skip:
        paths = _without_older_save(paths, skip)
    journals = _journals(db_path)
    if not paths and not journals:
        return result
    store = store_for(db_path)
    try:
        writer = store.writer(_MOVE_TIMEOUT)
    except store.errors as error:
        result.error = store.describe(error)
        return result
    spent = 0
    with writer:
        # A journal holds a few traces of a batch: it moves in whole.
        for path in journals:
            if not _move_journal(writer, store, path, result):
                return result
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


def _without_older_save(paths: list[str], trace_ids: Collection[str]) -> list[str]:
    """`paths` less the pending files of `trace_ids`, removed: the traces were just stored."""
    names = {_pending_name(trace_id) for trace_id in trace_ids}
    kept = []
    for path in paths:
        if os.path.basename(path) not in names:
            kept.append(path)
            continue
        with contextlib.suppress(OSError):
            os.remove(path)
    return kept


class _NoWrites(Exception):
    """The database takes no writes now (busy, locked, or read-only): moving stops."""


def _write_alone(
    writer: TraceWriter, store: TraceStore, entry: _Entry, result: Moved
) -> str | None:
    """Stores `entry` in a transaction of its own: None once stored, else why the
    database refuses this trace while it takes writes. Raises :class:`_NoWrites`,
    with `result.error` saying why, when it takes none."""
    try:
        writer.begin()
    except store.errors as error:
        result.error = store.describe(error)
        raise _NoWrites from error
    try:
        writer.write(entry)
    except store.errors as error:
        if store.busy(error):
            result.error = store.describe(error)
            raise _NoWrites from error
        return store.describe(error)  # it takes writes, but not this trace
    return None


def _move_one(writer: TraceWriter, store: TraceStore, path: str, result: Moved) -> bool:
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
        reason = _write_alone(writer, store, pending.entry, result)
    except _NoWrites:
        return False
    if reason is not None:
        _set_aside(path, reason)
        _note(store.path, pending.entry, "moved_aside", reason)
        result.set_aside += 1
        return True
    pending.remove()
    _note(store.path, pending.entry, "moved")
    result.moved += 1
    return True


# --- journals -------------------------------------------------------------------
#
# A test run's saves go into the store in batches (pemu.db.batch): until its
# batch is stored, each trace waits in its process's journal,
# ``<pending folder>/<name>.journal``, the envelopes of its traces one after
# another, as a pending file holds one. The process holds an exclusive flock on
# its journal while it lives; a journal whose lock can be taken belongs to a
# process that ended (killed) before storing its batch, and moves in like
# pending files: each envelope checked as a pending file is, what is damaged
# set aside, the journal removed once all of it is stored or set aside.

_JOURNAL_SUFFIX = ".journal"
# What begins every envelope pemu writes (the map's header, then the key
# "trace_id"): where reading starts again after bytes that are not an envelope.
_ENVELOPE_START = _msgpack.Packer().pack_map_header(len(_ENVELOPE_FIELDS) + 1) + _msgpack.packb(
    _ENVELOPE_FIELDS[0]
)


def _journals(db_path: str | os.PathLike[str]) -> list[str]:
    """The journals of the pending folder that are ours (see :func:`_files`)."""
    return _files(db_path, _JOURNAL_SUFFIX)


@dataclasses.dataclass
class _Piece:
    """A run of a journal's bytes: one sound envelope's trace, or damage."""

    start: int
    end: int | None  # None while not known
    entry: _Entry | None = None
    damage: str | None = None  # why the bytes can't be read, when they can't


def _parse(view: memoryview, start: int, stop: int) -> _Piece:
    """The MessagePack value at `start`, read within `stop`, as a trace: a piece
    whose `end` is None when the bytes are no MessagePack value there (cut
    short, not MessagePack)."""
    unpacker = _open_envelope(None, stop - start)
    unpacker.feed(view[start:stop])
    try:
        unpacker.skip()
    except (ValueError, TypeError, _msgpack.UnpackException) as error:
        return _Piece(start, None, damage=str(error) or type(error).__name__)
    end = start + unpacker.tell()
    unpacker = _open_envelope(None, end - start)
    unpacker.feed(view[start:end])
    try:
        return _Piece(start, end, entry=_checked_entry(unpacker, end - start))
    except ValueError as error:
        return _Piece(start, end, damage=str(error))


def _read_journal(data: bytes) -> list[_Piece]:
    """A journal's bytes as sound traces and damaged runs, in order.

    Every envelope begins with :data:`_ENVELOPE_START`: the journal is read
    between those marks, so that damage (a cut-off envelope, bytes that are no
    envelope) costs only the run it is in. A run that is no MessagePack value
    may be one whose data holds the mark: it is read on to the next marks, and
    taken when that gives a sound trace.
    """
    if not data:
        return []  # emptied after its batch was stored
    view = memoryview(data)
    marks = [0]
    found = data.find(_ENVELOPE_START, 1)
    while found >= 0:
        marks.append(found)
        found = data.find(_ENVELOPE_START, found + 1)
    marks.append(len(data))
    pieces: list[_Piece] = []
    i = 0
    while i < len(marks) - 1:
        piece = _parse(view, marks[i], marks[i + 1])
        j = i + 1
        if piece.end is None:
            for k in range(i + 2, len(marks)):
                longer = _parse(view, marks[i], marks[k])
                if longer.entry is not None:
                    piece, j = longer, k
                    break
            else:
                piece.end = marks[j]
        pieces.append(piece)
        if piece.end < marks[j]:
            pieces.append(_Piece(piece.end, marks[j], damage="bytes that are no trace"))
        i = j
    return pieces


def _lock_dead(fd: int, path: str) -> bool:
    """Takes the journal's lock when its process ended: False when it lives (the
    journal is its own) or the journal was moved in and removed meanwhile."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    try:
        named = os.lstat(path)
    except OSError:
        return False
    found = os.fstat(fd)
    return (named.st_dev, named.st_ino) == (found.st_dev, found.st_ino)


def _move_journal(writer: TraceWriter, store: TraceStore, path: str, result: Moved) -> bool:
    """Moves a dead process's journal in, each trace in its own transaction, then
    sets its damage aside and removes it; False when the database itself stops
    the moving (the journal then stays whole, to move in later)."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
    except FileNotFoundError:
        return True  # moved in by another process
    except OSError as error:
        logger.warning("could not read pending traces in %s: %s", path, error)
        return True
    with os.fdopen(fd, "rb") as f:  # closing it lets the lock go
        if not _lock_dead(fd, path):
            return True
        data = f.read()
        pieces = _read_journal(data)
        refused: list[tuple[_Piece, str]] = []
        moved = []
        for piece in pieces:
            if piece.entry is None:
                continue
            try:
                reason = _write_alone(writer, store, piece.entry, result)
            except _NoWrites:
                return False
            if reason is not None:
                refused.append((piece, reason))
                continue
            moved.append(piece.entry)
        for piece in pieces:
            if piece.damage is not None:
                _set_aside_bytes(path, piece, data, f"damaged pending file: {piece.damage}")
        for piece, reason in refused:
            _set_aside_bytes(path, piece, data, reason)
        try:
            os.remove(path)
        except OSError as error:
            logger.warning("could not remove pending traces %s: %s", path, error)
    result.moved += len(moved)
    result.set_aside += len(refused) + sum(piece.damage is not None for piece in pieces)
    return True


def _set_aside_bytes(journal: str, piece: _Piece, data: bytes, reason: str) -> None:
    """Keeps a journal's run of bytes that can't be stored as a pending file set
    aside, as a damaged pending file is: not tried again, the reason beside it."""
    stem = journal[: -len(_JOURNAL_SUFFIX)]
    target = f"{stem}-at{piece.start}{_PENDING_SUFFIX}{_SET_ASIDE_SUFFIX}"
    try:
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(journal), prefix=".", suffix=".tmp")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(memoryview(data)[piece.start : piece.end])
            os.replace(tmp, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.remove(tmp)
            raise
    except OSError as error:
        logger.warning("could not set aside pending traces of %s: %s", journal, error)
        return
    _tell_set_aside(f"{journal} (bytes {piece.start}-{piece.end})", target, reason)


def move_pending(db_path: str | os.PathLike[str]) -> Moved:
    """Moves every pending trace into the database that it takes now; never raises
    for the database (its error is in the result)."""
    path = os.fspath(db_path)
    if not pending_traces(path) and not _journals(path):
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
