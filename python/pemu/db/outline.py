"""Reading a trace document for what a listing shows of it.

The summary (when, what ran, how many records, what the recorder cut) and the
outline (a test's or a request's story, its query count, the calls left by an
exception) come from the document's bytes: most of it is skipped, not decoded,
and nothing in it is changed.
"""

from __future__ import annotations

import io
import math
from typing import Any

import msgpack as _msgpack

# A "trace_cut" record starts with this, right after its map header.
_CUT_MARK = b"\xa4type\xa9trace_cut"
# So does an "exception" record (a recorded call left by an exception).
_EXCEPTION_MARK = b"\xa4type\xa9exception"
# The type of a query's record, as the serializer writes it.
_QUERY_MARK = b"\xa4type\xacdjango_query"
_CUT_RECORD_WINDOW = 64 * 1024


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
