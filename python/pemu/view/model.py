"""A trace document turned into call trees, one per thread.

The document is read once, record by record, and only a compact index is
kept: for every node (a call/return pair, a plugin record, a return without
its call) its times, depth, parent, label and the byte ranges of its records
in the document.  Records themselves are decoded again only when asked for,
so that a trace of a million records stays small in memory.

Pairing: a "call" opens a node, the "return" with the same frame id closes
it.  A request or query record opens a node that its closing record (the
response, the query's end) closes, so that what ran meanwhile is below it.
Each resumption of a generator or coroutine is a pair of its own.  A
return whose call isn't open becomes a node of its own ("orphan").  Frames
left open when an outer frame returns (their return was never recorded) end
there, marked ``CUT``; frames still open at the end of the thread are marked
``OPEN`` and end at the thread's last record.

A recorded frame left by an exception has an "exception" record just before
its return: the frame is marked ``RAISED`` and the record stays a child node
of it.  A per-test trace (it opens with "start_test") takes its title, start
and duration from its "start_test" and "end_test" records, not from the
session's recorder.

A trace that reached the recorder's size limit keeps its first and latest
records; a "trace_cut" record stands where each thread lost records (a
plugin node marked ``GAP``).  Frames opened before the cut and never closed
after it are marked ``CUT``: their return may be among what was left out.
"""

from __future__ import annotations

import bisect
import io
import math
from array import array
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import msgpack

from .. import records
from ..db import N_PLUS_ONE_MIN
from .values import described as _described
from .values import one_line as _one_line
from .values import short

FRAME, PLUGIN, ORPHAN = 0, 1, 2

RETURNED = 1  # the frame's return is in the trace
CUT = 2  # ended without its return (an outer frame returned first)
OPEN = 4  # still running when the trace ended
PAIR_END = 8  # a plugin record that closes an earlier one (e.g. a query's end)
PAIRED = 16  # a plugin record closed by a later one: it spans until then
GAP = 32  # a "trace_cut" record: the recorder left records out here
RAISED = 64  # the frame was left by an exception (an "exception" record)

CUT_RECORD = records.TRACE_CUT
EXCEPTION_RECORD = records.EXCEPTION
# Plugin records that hold what happens until the record that closes them: the
# calls a request's view makes, or code run during a query, are below them.
CONTAINERS = frozenset((records.DJANGO_REQUEST, records.DJANGO_QUERY, records.HTTP_REQUEST))
# Similar queries (same SQL, other parameters) made this often from one call
# site in one request are flagged as a likely N+1; the trace list uses the same.
N_PLUS_ONE_MIN = N_PLUS_ONE_MIN


def opening_type(record_type: str) -> str | None:
    """The type of the earlier record of the same thread that a record of this
    type closes: as the vocabulary says, else "<type>_end" closes "<type>" (a
    plugin of the user's names its pairs so)."""
    known = records.TYPES.get(record_type)
    if known is not None:
        return known.closes
    if record_type.endswith("_end") and len(record_type) > 4:
        return record_type[:-4]
    return None


class TraceError(Exception):
    """The document can't be read as a trace."""


@dataclass
class Thread:
    index: int
    name: str
    native_id: int | None
    is_main: bool
    first_node: int = 0
    end_node: int = 0
    records: int = 0
    start: float = math.nan
    end: float = math.nan
    roots: array = field(default_factory=lambda: array("i"))
    # Left out by the recorder's size limit (None: nothing was).
    dropped_records: int | None = None
    dropped_bytes: int | None = None


def _count(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else 0


def _number(value: Any) -> float | None:
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


class Trace:
    """Index of one trace document (``data``: the MessagePack bytes)."""

    def __init__(self, data: bytes, trace_id: str | None = None) -> None:
        self.data = data
        self.info: dict[str, Any] = {}
        self.threads: list[Thread] = []
        self.strings: list[str] = []
        self._string_ids: dict[str, int] = {}
        # Per record (in document order): its byte range.
        self.rec_begin = array("q")
        self.rec_end = array("q")
        # Per node.
        self.kind = array("b")
        self.flags = array("b")
        self.start = array("d")
        self.end = array("d")
        self.parent = array("i")
        self.depth = array("i")
        self.label = array("i")  # index into strings
        self.path = array("i")  # index into strings
        self.call_rec = array("i")  # record that opened the node, or -1
        self.ret_rec = array("i")  # record that closed it, or -1
        self.skipped = 0  # records that aren't maps
        self.raised_by: dict[int, int] = {}  # frame node -> its "exception" node
        self._read()
        self.trace_id = trace_id or self.info.get("trace_id")
        self._link_children()
        starts = [t.start for t in self.threads if not math.isnan(t.start)]
        ends = [t.end for t in self.threads if not math.isnan(t.end)]
        created = _number(self.info.get("timestamp"))
        self.t0 = created if created is not None else (min(starts) if starts else 0.0)
        if starts:
            self.t0 = min(self.t0, min(starts))
        self.t1 = max(ends) if ends else self.t0
        self._attached = frozenset(self.raised_by.values())
        self.test = self._test_story()
        if self.test is not None:
            # A per-test trace carries the session's start: the test's own
            # records say when it ran.
            self.t0 = self.test["start"]
            if self.test.get("end") is not None:
                self.t1 = max(self.t1, self.test["end"])
        self.threads.sort(key=lambda t: (not t.is_main, t.start if t.records else math.inf))
        for i, thread in enumerate(self.threads):
            thread.index = i
        cut = [t for t in self.threads if t.dropped_records is not None]
        self.dropped_records: int | None = sum(t.dropped_records or 0 for t in cut) if cut else None
        self.dropped_bytes: int | None = sum(t.dropped_bytes or 0 for t in cut) if cut else None

    # --- reading ------------------------------------------------------------

    def _intern(self, text: str) -> int:
        found = self._string_ids.get(text)
        if found is None:
            found = self._string_ids[text] = len(self.strings)
            self.strings.append(text)
        return found

    def _read(self) -> None:
        unpacker = msgpack.Unpacker(
            io.BytesIO(self.data),
            raw=False,
            strict_map_key=False,
            unicode_errors="replace",
            max_buffer_size=max(len(self.data), 1024),
        )
        try:
            count = unpacker.read_map_header()
        except Exception as error:
            raise TraceError(f"not a trace document: {error}") from None
        try:
            for _ in range(count):
                key = unpacker.unpack()
                if key == "frames_of_interest":
                    self._read_thread(unpacker, None, True)
                elif key == "frames":
                    for _ in range(unpacker.read_map_header()):
                        native = unpacker.unpack()
                        self._read_thread(unpacker, native, False)
                else:
                    self.info[key] = unpacker.unpack()
        except TraceError:
            raise
        except Exception as error:
            raise TraceError(f"damaged trace document: {error}") from None
        main_id = self.info.get("main_thread_id")
        for thread in self.threads:
            if thread.is_main and thread.native_id is None and isinstance(main_id, int):
                thread.native_id = main_id

    def _read_thread(self, unpacker: msgpack.Unpacker, native: Any, is_main: bool) -> None:
        try:
            count = unpacker.read_array_header()
        except Exception:
            unpacker.skip()
            return
        thread = Thread(
            index=len(self.threads),
            name="MainThread" if is_main else f"thread {native}",
            native_id=native if isinstance(native, int) else None,
            is_main=is_main,
            first_node=len(self.kind),
        )
        self.threads.append(thread)
        named = False
        tell = unpacker.tell
        unpack = unpacker.unpack
        rec_begin, rec_end = self.rec_begin.append, self.rec_end.append
        kind, flags, start, end = self.kind, self.flags, self.start, self.end
        parent, depth, label, path = self.parent, self.depth, self.label, self.path
        call_rec, ret_rec = self.call_rec, self.ret_rec
        intern = self._intern
        stack: list[int] = []
        open_ids: dict[Any, int] = {}  # frame id -> node of its open call
        open_plugins: dict[str, list[int]] = {}  # plugin type -> nodes awaiting their end
        last_ts = math.nan
        first_ts = math.nan
        last_gap = -1  # node of the thread's latest "trace_cut" record
        last_exception: tuple[int, Any] | None = None  # (node, frame id) just read

        def new_node(k: int, ts: float, rec: int, lab: int, pth: int) -> int:
            node = len(kind)
            kind.append(k)
            flags.append(0)
            start.append(ts)
            end.append(ts)
            parent.append(stack[-1] if stack else -1)
            depth.append(len(stack))
            label.append(lab)
            path.append(pth)
            call_rec.append(rec if k != ORPHAN else -1)
            ret_rec.append(rec if k == ORPHAN else -1)
            return node

        frame_id_of: dict[int, Any] = {}  # open node -> its frame id

        def close(node: int, ts: float, how: int) -> None:
            # Pops `node` and the frames above it, which never saw a return.
            while stack:
                top = stack.pop()
                end[top] = ts
                fid = frame_id_of.pop(top, None)
                if fid is not None and open_ids.get(fid) == top:
                    del open_ids[fid]
                if top == node:
                    flags[top] |= how
                    return
                flags[top] |= CUT

        for _ in range(count):
            begin = tell()
            record = unpack()
            rec = len(self.rec_begin)
            rec_begin(begin)
            rec_end(tell())
            if not isinstance(record, dict):
                self.skipped += 1
                continue
            thread.records += 1
            ts = _number(record.get("timestamp"))
            if ts is None:
                ts = last_ts if not math.isnan(last_ts) else 0.0
            elif not math.isnan(last_ts) and ts < last_ts:
                ts = last_ts  # keep the thread's times in order
            last_ts = ts
            if math.isnan(first_ts):
                first_ts = ts
            if not named:
                name = record.get("thread")
                if isinstance(name, str) and name:
                    thread.name = name
                    named = True
                if thread.native_id is None and isinstance(record.get("thread_native_id"), int):
                    thread.native_id = record["thread_native_id"]
            rtype = record.get("type", records.FRAME)
            exception, last_exception = last_exception, None
            if rtype == records.FRAME:
                event = record.get("event")
                fid = record.get("frame_id")
                if event == "call":
                    site = record.get("user_code_call_site")
                    if isinstance(site, dict):
                        caller = open_ids.get(site.get("call_frame_id"))
                        if caller is not None and stack and stack[-1] != caller:
                            # Frames above the caller ended unseen; a query or
                            # request it runs stays open around the new call.
                            above = stack[stack.index(caller) + 1 :]
                            if any(kind[n] != PLUGIN for n in above):
                                close(above[0], ts, CUT)
                    node = new_node(
                        FRAME, ts, rec, intern(_frame_label(record)), intern(_call_path(record))
                    )
                    stack.append(node)
                    if fid is not None:
                        open_ids[fid] = node
                        frame_id_of[node] = fid
                    continue
                if event == "return":
                    node = open_ids.get(fid) if fid is not None else None
                    if node is not None:
                        close(node, ts, RETURNED)
                        ret_rec[node] = rec
                    else:
                        node = new_node(
                            ORPHAN,
                            ts,
                            rec,
                            intern(_frame_label(record)),
                            intern(_text(record, "path")),
                        )
                    if exception is not None and exception[1] == fid:
                        flags[node] |= RAISED
                        self.raised_by[node] = exception[0]
                    continue
                # Any other event of a frame is shown like a plugin record.
            rtype_text = rtype if isinstance(rtype, str) else str(rtype)
            opener = opening_type(rtype_text)
            waiting = open_plugins.get(opener) if opener else None
            if waiting and waiting[-1] in stack:
                close(waiting[-1], ts, 0)  # what it held ends with it
            node = new_node(PLUGIN, ts, rec, intern(rtype_text), intern(""))
            if rtype_text == CUT_RECORD:
                flags[node] |= GAP
                last_gap = node
                thread.dropped_records = (thread.dropped_records or 0) + _count(
                    record.get("dropped_records")
                )
                thread.dropped_bytes = (thread.dropped_bytes or 0) + _count(
                    record.get("dropped_bytes")
                )
                continue
            if rtype_text == EXCEPTION_RECORD:
                last_exception = (node, record.get("frame_id"))
                continue
            if waiting:
                first = waiting.pop()
                flags[first] |= PAIRED
                flags[node] |= PAIR_END
                end[first] = ts
                ret_rec[first] = rec
            else:
                open_plugins.setdefault(rtype_text, []).append(node)
                if rtype_text in CONTAINERS:
                    stack.append(node)
        for node in stack:
            end[node] = last_ts
            # Opened before a cut: its return may have been left out with it.
            flags[node] |= CUT if node < last_gap else OPEN
        thread.end_node = len(kind)
        thread.start = first_ts
        thread.end = last_ts

    def _link_children(self) -> None:
        n = len(self.kind)
        counts = array("i", bytes(4 * (n + 1)))
        parent = self.parent
        for node in range(n):
            counts[parent[node] + 1] += 1  # slot 0 counts roots, unused below
        first = array("i", bytes(4 * (n + 1)))
        total = 0
        for node in range(n):
            first[node] = total
            total += counts[node + 1]
        first[n] = total
        self.child_first = first
        self.child_count = array("i", counts[1:]) if n else array("i")
        fill = array("i", first)
        children = array("i", bytes(4 * total))
        for node in range(n):
            p = parent[node]
            if p >= 0:
                children[fill[p]] = node
                fill[p] += 1
        for thread in self.threads:
            thread.roots = array(
                "i",
                (node for node in range(thread.first_node, thread.end_node) if parent[node] < 0),
            )
        self.children = children
        start = self.start
        self.child_start = array("d", (start[c] for c in children))
        for thread in self.threads:
            thread.root_start = array("d", (start[r] for r in thread.roots))  # type: ignore[attr-defined]

    def _test_story(self) -> dict[str, Any] | None:
        """Node id, outcome, start and end of a per-test trace; None for other traces."""
        main = next((t for t in self.threads if t.is_main and t.records), None)
        if main is None or main.end_node <= main.first_node:
            return None
        first = main.first_node
        if self.kind[first] != PLUGIN or self.label_of(first) != records.START_TEST:
            return None
        start_record = self.call_record(first) or {}
        end_record = self.return_record(first) if self.flags[first] & PAIRED else None
        node_id = start_record.get("nodeid")
        story: dict[str, Any] = {
            "nodeid": node_id if isinstance(node_id, str) else None,
            "start": self.start[first],
            "end": self.end[first] if end_record is not None else None,
            "outcome": None,
            "message": None,
        }
        if end_record is not None:
            for key in ("outcome", "message"):
                if isinstance(end_record.get(key), str):
                    story[key] = end_record[key]
        # pytest's own measure (setup, call and teardown) when the record has it:
        # the time between the records adds pytest's reporting.
        measured = _number((end_record or {}).get("duration"))
        if measured is not None:
            story["duration"] = measured
        elif story["end"] is not None:
            story["duration"] = story["end"] - story["start"]
        else:
            story["duration"] = None
        return story

    def title(self) -> str:
        """What the trace is: a test's node id, else the recorded command."""
        if self.test is not None and self.test["nodeid"]:
            return self.test["nodeid"]
        meta = self.info.get("meta")
        source = meta.get("source") if isinstance(meta, dict) else None
        return source if isinstance(source, str) and source else (self.trace_id or "trace")

    def duration(self) -> float:
        if self.test is not None and self.test["duration"] is not None:
            return self.test["duration"]
        return self.t1 - self.t0

    def exception_of(self, node: int) -> dict[str, Any] | None:
        """The "exception" record of a frame left by an exception."""
        found = self.raised_by.get(node)
        return self.call_record(found) if found is not None else None

    def is_attached_exception(self, node: int) -> bool:
        """An "exception" record already shown as its frame's mark."""
        return node in self._attached

    def is_span(self, node: int) -> bool:
        """A frame, or a plugin record a later one closes (a query, a request):
        what the timeline shows as a slice."""
        return self.kind[node] == FRAME or (
            self.kind[node] == PLUGIN and bool(self.flags[node] & PAIRED)
        )

    def _thread_of_node(self, node: int) -> Thread:
        for thread in self.threads:
            if thread.first_node <= node < thread.end_node:
                return thread
        raise IndexError(node)

    # --- access ---------------------------------------------------------------

    def thread_of(self, node: int) -> Thread:
        return self._thread_of_node(node)

    def record(self, index: int) -> dict[str, Any]:
        """The record at `index` (document order), decoded."""
        chunk = self.data[self.rec_begin[index] : self.rec_end[index]]
        return msgpack.unpackb(chunk, raw=False, strict_map_key=False, unicode_errors="replace")

    def call_record(self, node: int) -> dict[str, Any] | None:
        index = self.call_rec[node]
        return self.record(index) if index >= 0 else None

    def return_record(self, node: int) -> dict[str, Any] | None:
        index = self.ret_rec[node]
        return self.record(index) if index >= 0 else None

    def node_count(self) -> int:
        return len(self.kind)

    def record_count(self) -> int:
        return sum(t.records for t in self.threads)

    def label_of(self, node: int) -> str:
        return self.strings[self.label[node]]

    def path_of(self, node: int) -> str:
        return self.strings[self.path[node]]

    def children_of(self, node: int, thread: Thread | None = None) -> array:
        """Children in time order; the thread's top-level nodes for node -1."""
        if node < 0:
            return thread.roots if thread is not None else array("i")
        first = self.child_first[node]
        return self.children[first : first + self.child_count[node]]

    def child_range(self, node: int, thread: Thread | None = None) -> tuple[array, array, int, int]:
        """(node array, start array, lo, hi): the children as a slice of shared arrays."""
        if node < 0:
            assert thread is not None
            return thread.roots, thread.root_start, 0, len(thread.roots)  # type: ignore[attr-defined]
        first = self.child_first[node]
        return self.children, self.child_start, first, first + self.child_count[node]

    def descendants(self, node: int) -> Iterator[int]:
        """`node` and everything below it, depth first in time order."""
        stack = [node]
        while stack:
            current = stack.pop()
            yield current
            stack.extend(reversed(self.children_of(current)))

    def walk(self, thread: Thread, max_depth: int | None = None) -> Iterator[int]:
        """A thread's nodes depth first, in time order, down to `max_depth`."""
        stack = list(reversed(thread.roots))
        depth = self.depth
        while stack:
            node = stack.pop()
            yield node
            if max_depth is None or depth[node] < max_depth:
                stack.extend(reversed(self.children_of(node)))

    def ancestors(self, node: int) -> list[int]:
        """From the top-level node down to `node`'s parent."""
        chain = []
        current = self.parent[node]
        while current >= 0:
            chain.append(current)
            current = self.parent[current]
        chain.reverse()
        return chain

    def position_in_parent(self, node: int) -> int:
        nodes, starts, lo, hi = self.child_range(self.parent[node], self.thread_of(node))
        i = bisect.bisect_left(starts, self.start[node], lo, hi)
        while i < hi and nodes[i] != node:
            i += 1
        return i - lo

    def slices(
        self, thread: Thread, t_from: float, t_to: float, pixel: float, limit: int = 200_000
    ) -> list[tuple[int, int, float, float, int]]:
        """Frames and plugin spans of `thread` overlapping [t_from, t_to] (absolute
        seconds) for a flame chart.

        Frames narrower than `pixel` seconds are not descended into, and runs of
        them are merged: each item is (node, depth, start, end, merged count).
        """
        out: list[tuple[int, int, float, float, int]] = []
        start, end, depth = self.start, self.end, self.depth
        span = self.is_span
        pending = [-1]
        while pending and len(out) < limit:
            nodes, starts, lo, hi = self.child_range(pending.pop(), thread)
            # Frames among the children don't overlap and are in time order:
            # only the last one starting before t_from can reach into the window.
            i = bisect.bisect_left(starts, t_from, lo, hi) - 1
            while i > lo and not span(nodes[i]):
                i -= 1
            i = max(i, lo)
            stop = bisect.bisect_right(starts, t_to, lo, hi)
            while i < stop:
                node = nodes[i]
                if not span(node) or end[node] < t_from:
                    if not span(node) and self.child_count[node]:
                        pending.append(node)  # a request never answered: its calls
                    i += 1
                    continue
                if end[node] - start[node] >= pixel:
                    out.append((node, depth[node], start[node], end[node], 1))
                    if self.child_count[node]:
                        pending.append(node)
                    i += 1
                    continue
                # A run of narrow frames starting within one pixel becomes one
                # item; a wide frame can only be the run's last, and stays apart.
                j = bisect.bisect_left(starts, start[node] + pixel, i + 1, stop)
                last = j - 1
                if (
                    last > i
                    and span(nodes[last])
                    and end[nodes[last]] - start[nodes[last]] >= pixel
                ):
                    j = last
                    last -= 1
                while last > i and not span(nodes[last]):
                    last -= 1
                merged = sum(1 for k in range(i, j) if span(nodes[k]))
                out.append(
                    (node, depth[node], start[node], max(end[node], end[nodes[last]]), merged)
                )
                i = j
        return out


# --- a request's queries ---------------------------------------------------------


def request_reports(trace: Trace) -> list[dict[str, Any]]:
    """For each Django request of the trace: its queries, the time they took
    against the request's, duplicated queries (same SQL and parameters) and
    similar ones (same SQL, other parameters) from one call site, flagged as a
    likely N+1 from :data:`N_PLUS_ONE_MIN` on."""
    reports = []
    for thread in trace.threads:
        requests, queries = [], []
        for node in range(thread.first_node, thread.end_node):
            if trace.kind[node] != PLUGIN:
                continue
            label = trace.label_of(node)
            if label == records.DJANGO_REQUEST:
                requests.append(node)
            elif label == records.DJANGO_QUERY:
                queries.append(node)
        for request in requests:
            end = trace.end[request] if trace.flags[request] & PAIRED else thread.end
            inside = [q for q in queries if trace.start[request] <= trace.start[q] <= end]
            reports.append(_request_report(trace, request, inside))
    return reports


def _request_report(trace: Trace, request: int, queries: list[int]) -> dict[str, Any]:
    asked = trace.call_record(request) or {}
    answered = trace.return_record(request) if trace.flags[request] & PAIRED else None
    answered = answered or {}
    request_ms = _number(answered.get("duration_ms"))
    if request_ms is None:
        request_ms = (trace.end[request] - trace.start[request]) * 1000
    sql_ms = 0.0
    same: dict[tuple[str, str], list[int]] = {}
    by_site: dict[tuple[str, str], list[tuple[int, str]]] = {}
    for query in queries:
        record = trace.call_record(query) or {}
        sql = record.get("sql") if isinstance(record.get("sql"), str) else "?"
        params = short(record.get("params"), 2000)
        sql_ms += _query_ms(trace, query)
        same.setdefault((sql, params), []).append(query)
        by_site.setdefault((sql, _call_site(trace, query, record)), []).append((query, params))
    duplicates = [
        {"sql": sql, "params": params, "count": len(nodes), "first": nodes[0]}
        for (sql, params), nodes in same.items()
        if len(nodes) > 1
    ]
    similar = []
    for (sql, site), found in by_site.items():
        distinct = {params for _, params in found}
        if len(distinct) > 1:
            similar.append(
                {
                    "sql": sql,
                    "site": site,
                    "count": len(found),
                    "distinct": len(distinct),
                    "n_plus_one": len(found) >= N_PLUS_ONE_MIN,
                    "first": found[0][0],
                }
            )
    duplicates.sort(key=lambda d: -d["count"])
    similar.sort(key=lambda d: -d["count"])
    return {
        "node": request,
        "method": asked.get("method") if isinstance(asked.get("method"), str) else None,
        "path": asked.get("path") if isinstance(asked.get("path"), str) else None,
        "status": answered.get("status") if isinstance(answered.get("status"), int) else None,
        "request_ms": request_ms,
        "queries": len(queries),
        "sql_ms": sql_ms,
        "duplicates": duplicates,
        "similar": similar,
    }


def _query_ms(trace: Trace, query: int) -> float:
    if trace.flags[query] & PAIRED:
        ended = trace.return_record(query) or {}
        ms = _number(ended.get("duration_ms"))
        return ms if ms is not None else (trace.end[query] - trace.start[query]) * 1000
    return 0.0


def _call_site(trace: Trace, query: int, record: dict[str, Any]) -> str:
    """The recorded call that ran the query, and the line it was at."""
    caller = trace.parent[query]
    while caller >= 0 and trace.kind[caller] != FRAME:
        caller = trace.parent[caller]
    if caller < 0:
        return "(top level)"
    file, _ = split_path(trace.path_of(caller))
    site = record.get("user_code_call_site")
    line = site.get("line_number") if isinstance(site, dict) else None
    where = f"{file}:{line}" if isinstance(line, int) else trace.path_of(caller)
    return f"{trace.label_of(caller)} ({where})"


def report_lines(report: dict[str, Any]) -> list[str]:
    """A request's query report as lines of text (``pemu show``, the viewer)."""
    share = report["sql_ms"] / report["request_ms"] if report["request_ms"] else 0.0
    what = " ".join(p for p in (report["method"], report["path"]) if p) or "request"
    status = f" → {report['status']}" if report["status"] is not None else ""
    lines = [
        f"{what}{status}: {report['queries']} quer{'y' if report['queries'] == 1 else 'ies'}, "
        f"{duration(report['sql_ms'] / 1000)} in SQL of {duration(report['request_ms'] / 1000)}"
        f" ({share:.0%})"
    ]
    for dup in report["duplicates"]:
        lines.append(f"duplicated ×{dup['count']}: {_one_line(dup['sql'])} {dup['params']}")
    for sim in report["similar"]:
        mark = "likely N+1: " if sim["n_plus_one"] else "similar "
        lines.append(f"{mark}×{sim['count']} from {sim['site']}: {_one_line(sim['sql'])}")
    return lines


def _text(record: dict[str, Any], key: str) -> str:
    value = record.get(key)
    return value if isinstance(value, str) else ""


def _call_path(record: dict[str, Any]) -> str:
    # Module code is entered at line 0 from 3.11 on (1 on 3.10): its first line.
    path = _text(record, "path")
    if record.get("co_name") == "<module>" and path.endswith(":0"):
        return path[:-1] + "1"
    return path


def _frame_label(record: dict[str, Any]) -> str:
    name = record.get("qualname")
    if not isinstance(name, str) or not name:
        name = record.get("co_name")
    return name if isinstance(name, str) and name else "?"


# --- showing values ------------------------------------------------------------


def exception_text(record: dict[str, Any] | None) -> str:
    """ "✗ ValueError: bad value", or "✗ raised at line 12" when the recorder
    could not see the exception itself."""
    record = record or {}
    kind = record.get("exception_type")
    if isinstance(kind, str) and kind:
        message = record.get("message")
        text = short(message, 300) if message is not None else ""
        if isinstance(message, str) and not _described(message):
            text = _one_line(message[:300])
        return f"✗ {kind}: {text}" if text else f"✗ {kind}"
    line = record.get("line")
    return f"✗ raised at line {line}" if isinstance(line, int) else "✗ raised"


def duration(seconds: float) -> str:
    """Human units, three significant digits: 850 ns, 12.3 µs, 4.5 ms, 1.23 s, 2 min 3 s."""
    if seconds != seconds:  # NaN
        return "?"
    if seconds >= 59.95:
        minutes, rest = divmod(round(seconds), 60)
        return f"{minutes} min {rest} s"
    for scale, unit in ((1.0, "s"), (1e-3, "ms"), (1e-6, "µs")):
        # 999.96 µs reads better as "1 ms" than as "1e+03 µs".
        if seconds >= scale * 0.9995:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def size_text(size: int) -> str:
    """Bytes in binary units: 512 B, 12.3 KiB, 4.5 MiB, 1.2 GiB."""
    value = float(size)
    for unit in ("B", "KiB", "MiB"):
        if value < 1024:
            return f"{size} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{value:.1f} GiB"


def left_out(records: Any, size: Any) -> str:
    """ "12,345 records (4.5 MiB) left out": what a cut trace lost."""
    count, size = _count(records), _count(size)
    noun = "record" if count == 1 else "records"
    weight = f" ({size_text(size)})" if size else ""
    return f"{count:,} {noun}{weight} left out"


def plugin_summary(record: dict[str, Any]) -> str:
    """The telling part of a plugin record: a query's SQL, a request's method and path..."""
    parts = []
    for key in ("method", "path", "url"):
        if isinstance(record.get(key), str) and record[key]:
            parts.append(record[key])
    if "query_string" in record and record.get("query_string"):
        parts[-1:] = (
            [f"{parts[-1]}?{record['query_string']}"] if parts else [record["query_string"]]
        )
    for key in ("sql", "nodeid", "node_id", "name", "message"):
        if isinstance(record.get(key), str) and record[key]:
            parts.append(record[key])
            break
    for key in ("status", "outcome"):
        if record.get(key) is not None:
            parts.append(f"→ {record[key]}")
    for key in ("duration_ms", "duration"):
        value = _number(record.get(key))
        if value is not None:
            parts.append(duration(value / 1000 if key == "duration_ms" else value))
            break
    if not parts:
        shown = {
            k: v
            for k, v in record.items()
            if k
            not in (
                "type",
                "subtype",
                "frame_id",
                "timestamp",
                "thread",
                "thread_native_id",
                "user_code_call_site",
            )
        }
        return short(shown, 200) if shown else ""
    return _one_line(" ".join(str(p) for p in parts))


PLUGIN_BASE_KEYS = frozenset(
    ("type", "frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site")
)


def split_path(where: str) -> tuple[str, int | None]:
    """("file", line) from "file:line"."""
    file, sep, line = where.rpartition(":")
    if sep and line.isdigit():
        return file, int(line)
    return where, None
