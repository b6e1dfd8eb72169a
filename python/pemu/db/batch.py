"""Batched saves: a test run's traces go into the store a batch at a time, one
commit for many, and none is lost to a process killed between two tests.

A test run saves one small trace per test, and the commit is most of what a
save costs the run. Once :func:`batch_saves` is on for a store (the pytest
plugin turns it on for its session), each save appends the trace's envelope,
the bytes a pending file would hold, to the process's journal in the pending
folder with one ``write`` and keeps the entry in memory; every
:data:`BATCH_TRACES` traces (or :data:`BATCH_BYTES` of them, or once
:data:`BATCH_SECONDS` passed since the batch's first) the batch goes into the
store in one transaction, and the journal is emptied. :func:`end_batch` (and,
should the session not get there, the process's exit) stores the rest.

The journal is not synced: what a killed process wrote is the kernel's, and
outlives it (a power loss may take the last batch, as ``synchronous=NORMAL``
may take the last commits). The process holds an exclusive lock on its journal
while it lives; a later save or ``pemu traces`` moves in the journals whose
lock it can take (see :mod:`pemu.db.pending`). A crash between a commit and
the emptying leaves traces stored twice over, which storing again replaces
with the same row.

A batch the store can't take (still busy after the timeout, read-only) is
kept as pending files, one per trace as an unbatched save would have, and the
journal emptied: only a live process's journal holds traces, and a batch
never outgrows its limits while the store stays busy. Counts follow what
happened: a trace is counted stored once its batch is, pending once its
pending file is written.

Only the saves into a store with a batch on are batched, and only in the
process that turned it on (a forked child saves each trace itself); a trace
that is big on its own goes in alone, after the batch before it.
"""

from __future__ import annotations

import atexit
import contextlib
import fcntl
import logging
import os
import secrets
import threading
import time

from .codec import _Entry
from .counts import _note
from .errors import SchemaError, describe_error
from .pending import (
    _JOURNAL_SUFFIX,
    _envelope,
    _keep_pending,
    _move,
    _ready_folder,
    pending_dir,
)
from .store import store_for
from .trust import _PRIVATE_FILE, _warn_once

logger = logging.getLogger("pemu")

# A batch goes in at this many traces, or bytes of them, or once its first
# waited this long (checked at each save: a slow test's save stores it). A
# small trace's save in a tight loop: 47 us in batches of 32, 37 us of 128,
# 34 us of 256 or more (3.11); the last second stays bounded either way.
BATCH_TRACES = 128
BATCH_BYTES = 4 * 1024 * 1024
BATCH_SECONDS = 1.0
# Traces stored bigger than this go in alone: their commit costs little beside
# their compression, and the journal's one write stays small.
ALONE_BYTES = 1024 * 1024
# What a journal's envelope gives as the reason its trace waits.
_REASON = "saved in a batch that its process did not get to store"
# What a flush may move in of the pending backlog, per trace of its batch (as
# many as the batch's saves would have moved one by one).
_MOVE_PER_TRACE = 2
_MOVE_BYTES = 256 * 1024 * 1024


class _Batch:
    """The traces of one store waiting for their commit, and their journal."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.pid = os.getpid()
        self.users = 1  # batch_saves calls not ended yet (a session inside a session)
        self.lock = threading.RLock()
        self.entries: list[_Entry] = []
        self.bytes = 0
        self.since = 0.0  # when the batch's first trace came (monotonic)
        self.timeout = 5.0
        self.fd: int | None = None
        self.journal: str | None = None
        self.written = 0  # bytes in the journal
        self.made_folder = False  # the pending folder was made for the journal

    def add(self, entry: _Entry, timeout: float) -> tuple[bool, str | None, str | None]:
        """Takes `entry` into the batch: (taken, pending file, reason). Not taken,
        the caller stores it alone, after the batch before it. The batch goes in
        when full; when the store can't take it, the pending file of `entry` and
        why are returned."""
        with self.lock:
            if os.getpid() != self.pid:
                return False, None, None
            if entry.stored > ALONE_BYTES or not self._append(entry):
                # What the journal holds goes in first: the batch never waits
                # where a kill would lose it.
                self.flush()
                return False, None, None
            if not self.entries:
                self.since = time.monotonic()
            self.entries.append(entry)
            self.bytes += entry.stored
            self.timeout = timeout
            if (
                len(self.entries) < BATCH_TRACES
                and self.bytes < BATCH_BYTES
                and time.monotonic() - self.since < BATCH_SECONDS
            ):
                return True, None, None
            kept, reason = self.flush()
            return True, kept.get(entry.trace_id), reason

    def _append(self, entry: _Entry) -> bool:
        """Writes the envelope of `entry` to the journal; False when the journal
        can't take it."""
        fd = self._journal_fd()
        return fd is not None and self._write(fd, entry)

    def _write(self, fd: int, entry: _Entry) -> bool:
        """One write of the whole envelope: a killed process leaves it whole or not at all."""
        data = b"".join(_envelope(entry, _REASON))
        try:
            done = os.write(fd, data)
        except OSError as error:
            done = -1
            _warn_once("journal:" + self.path, "could not write %s: %s", self.journal, error)
        if done != len(data):
            # A part of the envelope would read as a damaged tail: cut off again.
            with contextlib.suppress(OSError):
                os.ftruncate(fd, self.written)
            return False
        self.written += done
        return True

    def _journal_fd(self) -> int | None:
        if self.fd is not None:
            with contextlib.suppress(OSError):
                if os.fstat(self.fd).st_nlink:
                    return self.fd
            # Removed (with its folder, say): a new journal takes the batch.
            self._close_journal(remove=False)
        try:
            fd, self.journal, made = _open_journal(self.path)
        except OSError as error:
            _warn_once(
                "journal:" + self.path,
                "saving each trace alone into %s: no journal for a batch (%s)",
                store_for(self.path).name,
                error,
            )
            return None
        self.fd, self.written = fd, 0
        self.made_folder = self.made_folder or made
        for entry in self.entries:
            if not self._write(fd, entry):
                self._close_journal(remove=True)
                return None
        return fd

    def flush(self) -> tuple[dict[str, str], str | None]:
        """Stores the batch in one transaction and empties the journal; when the
        store can't take it, each trace is kept as a pending file: returns their
        paths by trace id, and why."""
        with self.lock:
            entries = self.entries
            if not entries or os.getpid() != self.pid:
                return {}, None
            self.entries, self.bytes = [], 0
            store = store_for(self.path)
            try:
                store.prepare()
                with store.writer(self.timeout) as writer:
                    writer.begin()
                    writer.write_all(entries)
            except SchemaError as error:
                self._fail(entries, error)
                raise
            except store.errors as db_error:
                return self._keep_pending(entries, store.describe(db_error), db_error)
            except BaseException as error:
                self._fail(entries, error)
                raise
            for entry in entries:
                _note(self.path, entry, "stored")
            self._empty_journal()
            try:
                _move(
                    self.path,
                    limit=_MOVE_PER_TRACE * len(entries),
                    byte_budget=_MOVE_BYTES,
                    skip={entry.trace_id for entry in entries},
                )
            except Exception as error:  # never costs the traces just stored
                logger.warning("could not move pending traces into %s: %s", store.name, error)
            return {}, None

    def _fail(self, entries: list[_Entry], error: BaseException) -> None:
        for entry in entries:
            _note(self.path, entry, "failed", describe_error(error), error)
        self._empty_journal()

    def _keep_pending(
        self, entries: list[_Entry], reason: str, db_error: BaseException
    ) -> tuple[dict[str, str], str]:
        kept = {}
        for n, entry in enumerate(entries):
            try:
                kept[entry.trace_id] = _keep_pending(self.path, entry, reason, db_error, True)
            except BaseException:
                # Lost, and counted so, but for the rest: they stay in the
                # journal (a later run moves them in) and are counted failed.
                for rest in entries[n + 1 :]:
                    _note(self.path, rest, "failed", reason)
                raise
        self._empty_journal()
        return kept, reason

    def _empty_journal(self) -> None:
        if self.fd is None:
            return
        try:
            os.ftruncate(self.fd, 0)
            self.written = 0
        except OSError as error:
            # Its traces are stored: a later import stores them again, the same.
            logger.warning("could not empty %s: %s", self.journal, error)

    def _close_journal(self, *, remove: bool) -> None:
        fd, self.fd = self.fd, None
        if fd is None:
            return
        removed = False
        if remove and self.written == 0 and self.journal is not None:
            with contextlib.suppress(OSError):
                os.remove(self.journal)
                removed = True
        with contextlib.suppress(OSError):
            os.close(fd)  # lets the lock go: what is left moves in later
        if removed and self.made_folder and self.journal is not None:
            _remove_if_empty(os.path.dirname(self.journal))

    def close(self) -> None:
        """Stores the rest, then removes the emptied journal."""
        with self.lock:
            try:
                self.flush()
            finally:
                if os.getpid() == self.pid:
                    self._close_journal(remove=True)


def _open_journal(db_path: str) -> tuple[int, str, bool]:
    """A new journal in the pending folder, locked by this process, and whether
    the folder was made for it. Created under a hidden name and renamed once
    locked, so that no other process can take its lock and move in a live batch."""
    made = not os.path.lexists(pending_dir(db_path))
    folder = _ready_folder(db_path)
    token = secrets.token_hex(8)
    hidden = os.path.join(folder, f".{token}.tmp")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0)
    fd = os.open(hidden, flags, _PRIVATE_FILE)
    try:
        os.fchmod(fd, _PRIVATE_FILE)  # the umask may have taken bits off, never added
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        journal = os.path.join(folder, f"{os.getpid()}-{token}{_JOURNAL_SUFFIX}")
        os.rename(hidden, journal)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(hidden)
        os.close(fd)
        raise
    return fd, journal, made


def _remove_if_empty(folder: str) -> None:
    """Removes a pending folder made for a journal once nothing waits in it: a
    run whose traces all went in leaves none, as before batches."""
    try:
        if os.listdir(folder) != [".gitignore"]:
            return
        os.remove(os.path.join(folder, ".gitignore"))
        os.rmdir(folder)
    except OSError:
        pass  # a trace kept pending meanwhile, or not ours to remove


_batches: dict[str, _Batch] = {}
_batches_lock = threading.Lock()


def batch_saves(db_path: str | os.PathLike[str]) -> None:
    """Batches this process's saves into `db_path` until :func:`end_batch`."""
    path = os.fspath(db_path)
    key = store_for(path).key
    with _batches_lock:
        found = _batches.get(key)
        if found is not None and found.pid == os.getpid():
            found.users += 1
            return
        _batches[key] = _Batch(path)


def end_batch(db_path: str | os.PathLike[str]) -> None:
    """Stores the batch of `db_path` and saves each trace alone again; the last
    of nested :func:`batch_saves` ends it. Raises as a save would (SchemaError);
    a store that can't take the batch keeps its traces pending."""
    key = store_for(db_path).key
    with _batches_lock:
        found = _batches.get(key)
        if found is None or found.pid != os.getpid():
            return
        found.users -= 1
        if found.users > 0:
            found.flush()
            return
        del _batches[key]
    found.close()


def _batch_for(key: str) -> _Batch | None:
    return _batches.get(key) if _batches else None


def _close_all() -> None:
    """At exit, before the kept connections close: the batches go in."""
    with _batches_lock:
        batches = [b for b in _batches.values() if b.pid == os.getpid()]
        _batches.clear()
    for batch in batches:
        try:
            batch.close()
        except Exception as error:
            logger.warning("could not store the last traces into %s: %s", batch.path, error)


atexit.register(_close_all)
