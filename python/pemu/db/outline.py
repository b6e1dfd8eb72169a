"""Reading a trace document for what a listing shows of it.

The summary (when, what ran, how many records, what the recorder cut) and the
outline (a test's or a request's story, its query count, the calls left by an
exception) come from the document's bytes: most of it is skipped, not decoded,
and nothing in it is changed. Records are counted by their own type, as the
vocabulary in pemu.records names them: the bytes of a type only point at the
records worth decoding, since a value can hold the same bytes.
"""

from __future__ import annotations

import functools
import io
import math
from typing import Any

import msgpack as _msgpack

from .. import records as rtypes

# The records the outline and summary count, by type.
_COUNTED = (rtypes.TRACE_CUT, rtypes.EXCEPTION, rtypes.DJANGO_QUERY)


def _created(value: Any) -> float | None:
    if isinstance(value, _msgpack.Timestamp):
        return value.to_unix()
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


def _summary_streaming(
    data: bytes, marks: list[int] | None = None
) -> tuple[float | None, str | None, int, list[Any], list[tuple[int, int]]]:
    """Reads only the document's top-level fields; records are counted, not built,
    but for the main list's first and last two (returned fourth), and the spans
    of the records that hold one of the sorted `marks` (returned last)."""
    # Read through a file object: feeding the bytes would copy the whole document.
    unpacker = _msgpack.Unpacker(
        io.BytesIO(data),
        raw=False,
        strict_map_key=False,
        max_buffer_size=max(len(data), 1),
        read_size=max(min(len(data), 1024 * 1024), 1),
    )
    walk = _RecordWalk(unpacker, marks or [])
    created = source = test_start = None
    records = 0
    ends: list[Any] = []
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            count = unpacker.read_array_header()
            ends = walk.list_ends(count)
            if count:
                test_start = _test_start(ends[0])
            records += count
        elif key == "frames":
            for _ in range(unpacker.read_map_header()):
                unpacker.skip()  # native thread id
                count = unpacker.read_array_header()
                walk.skip(count)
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
    return created, source, records, ends, walk.spans


# Below this size a document is read whole: decoding every record costs less
# than skipping them one by one (a test's trace with no user code is 1-2 KB).
_SMALL_DOCUMENT = 16 * 1024


def _summary_small(
    data: bytes,
) -> tuple[float | None, str | None, int, list[Any], dict[str, list[dict[str, Any]]]]:
    """What :func:`_summary_streaming` and :func:`_records_in` give together, for
    a small document decoded whole: raises for a larger one, and for any shape
    the streaming reader would not read the same way (it then reads it)."""
    if len(data) > _SMALL_DOCUMENT:
        raise ValueError("not a small document")
    doc = _msgpack.unpackb(data, raw=False, strict_map_key=False)
    if not isinstance(doc, dict):
        raise ValueError("not a map")
    created = source = test_start = None
    records = 0
    ends: list[Any] = []
    typed: dict[str, list[dict[str, Any]]] = {name: [] for name in _COUNTED}
    for key, value in doc.items():
        if key == "frames_of_interest":
            if not isinstance(value, list):
                raise ValueError("records not in a list")
            ends = value if len(value) <= 3 else [value[0], value[-2], value[-1]]
            if value:
                test_start = _test_start(value[0])
            records += len(value)
            _add_typed(typed, value)
        elif key == "frames":
            if not isinstance(value, dict):
                raise ValueError("threads not in a map")
            for thread_records in value.values():
                if not isinstance(thread_records, list):
                    raise ValueError("records not in a list")
                records += len(thread_records)
                _add_typed(typed, thread_records)
        elif key == "timestamp":
            created = _created(value)
        elif key == "meta" and isinstance(value, dict) and isinstance(value.get("source"), str):
            source = value["source"]
    if test_start is not None:
        created, source = test_start[0] or created, test_start[1] or source
    return created, source, records, ends, typed


def _add_typed(typed: dict[str, list[dict[str, Any]]], records: list[Any]) -> None:
    for record in records:
        if isinstance(record, dict) and record.get("type") in typed:
            typed[record["type"]].append(record)


class _RecordWalk:
    """Goes over a document's records once, skipping them, and notes where the
    records lie that hold one of the sorted `marks` (byte offsets). Offsets are
    only taken while marks are left: a document without any is skipped through
    as fast as it can be."""

    def __init__(self, unpacker: _msgpack.Unpacker, marks: list[int]) -> None:
        self.unpacker = unpacker
        self.marks = marks
        self.next_mark = 0
        self.spans: list[tuple[int, int]] = []

    def skip(self, count: int) -> None:
        # Inlined: this runs once per record of every trace saved.
        unpacker, marks = self.unpacker, self.marks
        skip, tell = unpacker.skip, unpacker.tell
        for done in range(count):
            if self.next_mark == len(marks):
                for _ in range(count - done):
                    skip()
                return
            start = tell()
            skip()
            end = tell()
            if marks[self.next_mark] < end:
                self._note(start, end)

    def _note(self, start: int, end: int) -> None:
        self.spans.append((start, end))
        while self.next_mark < len(self.marks) and self.marks[self.next_mark] < end:
            self.next_mark += 1

    def list_ends(self, count: int) -> list[Any]:
        """The first record and the last two of a list, decoded; the rest skipped."""
        if count <= 3:
            return [self.decoded() for _ in range(count)]
        first = self.decoded()
        self.skip(count - 3)
        return [first, self.decoded(), self.decoded()]

    def decoded(self) -> Any:
        start = self.unpacker.tell()
        value = self.unpacker.unpack()
        end = self.unpacker.tell()
        if self.next_mark < len(self.marks) and self.marks[self.next_mark] < end:
            self._note(start, end)
        return value


def _story_of(first: Any, last: Any, before_last: Any) -> dict[str, Any]:
    """A per-test or per-request trace's story from the records that open and
    close its main list: the test's start and end, or the request and its
    response. A program whose top-level code was left by an exception failed."""

    def typed(record: Any, rtype: str) -> dict[str, Any] | None:
        return record if isinstance(record, dict) and record.get("type") == rtype else None

    start, end = typed(first, rtypes.START_TEST), typed(last, rtypes.END_TEST)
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
    request, response = typed(first, rtypes.DJANGO_REQUEST), typed(last, rtypes.DJANGO_RESPONSE)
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
    raised = typed(before_last, rtypes.EXCEPTION)
    module_exit = (
        isinstance(last, dict)
        and last.get("event") == "return"
        and last.get("co_name") == "<module>"
    )
    return {"kind": "run", "failed": bool(raised and module_exit)}


def _text_or_none(value: Any) -> str | None:
    return value if isinstance(value, str) else None


def trace_outline(
    data: bytes,
    ends: list[Any] | None = None,
    typed: dict[str, list[dict[str, Any]]] | None = None,
) -> dict[str, Any]:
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
    if typed is None:
        typed = typed_records(data, _COUNTED)
    outline["queries"] = len(typed[rtypes.DJANGO_QUERY])
    outline["raised"] = len(typed[rtypes.EXCEPTION])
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
            if record.get("type") == rtypes.FRAME and record.get("event") == "call":
                code_of[record.get("frame_id")] = (record.get("qualname"), record.get("path"))
            elif record.get("type") == rtypes.DJANGO_QUERY and isinstance(record.get("sql"), str):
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
    if not isinstance(record, dict) or record.get("type") != rtypes.START_TEST:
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


@functools.lru_cache(maxsize=64)
def _type_mark(name: str) -> bytes:
    """How a record's own type is written: the key "type", then the name."""
    return _msgpack.packb("type") + _msgpack.packb(name)


def typed_records(data: bytes, types: tuple[str, ...]) -> dict[str, list[dict[str, Any]]]:
    """The records of these types in a document, by type, in document order.

    A record is of a type when its own "type" says so: a value that holds the
    same pair (a local dict ``{"type": "django_query"}``) makes no record. The
    type's bytes find the candidates, so a document that holds none of them is
    not walked at all; otherwise the records are walked once, skipped but for
    those holding a candidate, which are decoded to be sure.
    """
    marks = sorted(_mark_positions(data, types))
    if not marks:
        return {name: [] for name in types}
    try:
        spans = _summary_streaming(data, marks)[-1]
    except Exception:
        # A document of unexpected shape: read whole, as its summary is.
        return _typed_records_tolerant(data, types)
    return _records_in(data, spans, types)


def _records_in(
    data: bytes, spans: list[tuple[int, int]], types: tuple[str, ...]
) -> dict[str, list[dict[str, Any]]]:
    """The records of these types among those at `spans`, decoded."""
    found: dict[str, list[dict[str, Any]]] = {name: [] for name in types}
    for start, end in spans:
        record = _msgpack.unpackb(data[start:end], raw=False, strict_map_key=False)
        if isinstance(record, dict) and record.get("type") in found:
            found[record["type"]].append(record)
    return found


def _mark_positions(data: bytes, types: tuple[str, ...]) -> list[int]:
    positions = []
    for name in types:
        mark = _type_mark(name)
        at = data.find(mark)
        while at >= 0:
            positions.append(at)
            at = data.find(mark, at + len(mark))
    return positions


def _typed_records_tolerant(data: bytes, types: tuple[str, ...]) -> dict[str, list[dict[str, Any]]]:
    found: dict[str, list[dict[str, Any]]] = {name: [] for name in types}
    try:
        doc = _msgpack.unpackb(data, raw=False, strict_map_key=False)
    except Exception:
        return found
    for record in _all_records(doc):
        if record.get("type") in found:
            found[record["type"]].append(record)
    return found


def _all_records(doc: Any) -> list[dict[str, Any]]:
    """Every record of a decoded document that is a map, main thread first."""
    if not isinstance(doc, dict):
        return []
    lists = [doc.get("frames_of_interest")]
    frames = doc.get("frames")
    lists += list(frames.values()) if isinstance(frames, dict) else []
    return [r for one in lists if isinstance(one, list) for r in one if isinstance(r, dict)]


def cut_records(data: bytes) -> list[dict[str, Any]]:
    """The "trace_cut" records of a document: where the recorder left records
    out at its size limit (one per thread that lost records)."""
    return _cuts(typed_records(data, (rtypes.TRACE_CUT,)))


def _cuts(typed: dict[str, list[dict[str, Any]]]) -> list[dict[str, Any]]:
    return [c for c in typed[rtypes.TRACE_CUT] if _count(c.get("dropped_records")) is not None]


def _cut_totals(cuts: list[dict[str, Any]]) -> tuple[int | None, int | None]:
    """(records, bytes) left out; (None, None) for a trace that wasn't cut."""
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
        created, source, records, ends, typed = _summary_small(data)
    except Exception:
        marks = sorted(_mark_positions(data, _COUNTED))
        try:
            created, source, records, ends, spans = _summary_streaming(data, marks)
            typed = _records_in(data, spans, _COUNTED)
        except Exception:
            created, source, records = _summary_tolerant(data)
            ends = None
            typed = _typed_records_tolerant(data, _COUNTED)
    dropped_records, dropped_bytes = _cut_totals(_cuts(typed))
    return {
        "created": created,
        "source": source,
        "records": records,
        "dropped_records": dropped_records,
        "dropped_bytes": dropped_bytes,
        "outline": trace_outline(data, ends, typed),
    }
