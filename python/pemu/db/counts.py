"""What the saves of this process did, per database: the figures the pytest
plugin and ``pemu run`` report at the end."""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import os
import threading
from typing import Any

from .codec import _Entry
from .store import store_for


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
