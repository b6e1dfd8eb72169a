"""``pemu export``: a trace in formats other viewers read.

- ``chrome``: the Trace Event format (``{"traceEvents": [...]}``) read by
  Perfetto and chrome://tracing.  Calls are complete ("X") events; a call
  left by an exception is coloured and carries the "exception" record in its
  args.  Plugin records are instant ("i") events, or complete events under
  the call that made them when a later record closes them (a query and its
  end, a request and its response), each with the record type as its
  category.  Times are microseconds since the trace (or the test) started.
- ``speedscope``: speedscope's evented profile format, one profile per thread;
  plugin spans are frames of their own, and a call left by an exception is
  named "… ✗ raised".

Values (arguments, locals, return values) keep their shape in the Chrome
format, where the trace viewers show args as a tree: an object of the program
is ``{"__type__": "shop.Cart", "owner": "ada"}`` (JSON has no null key for the
recorder's type entry; see :mod:`pemu.view.values`, which also says how a
dict's own "__type__" key is kept apart), and what the recorder left out stays
as it was recorded ("…": "too deep", "…12 more": "…").

Both are written as they are produced, so that big traces need no copy of
all events in memory.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import IO, Any, Callable

from ..version import __version__
from .model import (
    CUT,
    OPEN,
    ORPHAN,
    PAIR_END,
    PAIRED,
    PLUGIN,
    PLUGIN_BASE_KEYS,
    RAISED,
    RETURNED,
    Thread,
    Trace,
    plugin_summary,
    split_path,
)
from .values import jsonable

FORMATS = ("chrome", "speedscope")
SPEEDSCOPE_SCHEMA = "https://www.speedscope.app/file-format-schema.json"
_PID = 1


def _source(trace: Trace) -> str:
    return trace.title()


def _micros(trace: Trace, t: float) -> float:
    return round((t - trace.t0) * 1e6, 3)


def _tid(thread: Thread) -> int:
    return thread.native_id if thread.native_id is not None else thread.index


def _plugin_args(record: dict[str, Any] | None) -> dict[str, Any]:
    if not record:
        return {}
    return jsonable({k: v for k, v in record.items() if k not in PLUGIN_BASE_KEYS})


def chrome_events(trace: Trace) -> Iterator[dict[str, Any]]:
    yield {
        "ph": "M",
        "name": "process_name",
        "pid": _PID,
        "tid": 0,
        "args": {"name": f"{_source(trace)} ({trace.trace_id})"},
    }
    for thread in trace.threads:
        tid = _tid(thread)
        yield {
            "ph": "M",
            "name": "thread_name",
            "pid": _PID,
            "tid": tid,
            "args": {"name": thread.name},
        }
        yield {
            "ph": "M",
            "name": "thread_sort_index",
            "pid": _PID,
            "tid": tid,
            "args": {"sort_index": thread.index},
        }
        for node in range(thread.first_node, thread.end_node):
            yield from _chrome_node(trace, node, tid)


def _chrome_node(trace: Trace, node: int, tid: int) -> Iterator[dict[str, Any]]:
    kind, flags = trace.kind[node], trace.flags[node]
    ts = _micros(trace, trace.start[node])
    if kind == PLUGIN:
        if flags & PAIR_END:
            return  # written as the "e" of the record it closes
        rtype = trace.label_of(node)
        event: dict[str, Any] = {"name": rtype, "cat": rtype, "pid": _PID, "tid": tid, "ts": ts}
        args = _plugin_args(trace.call_record(node))
        if flags & PAIRED:
            # A slice on the thread, under the call that made it.
            summary = plugin_summary(trace.call_record(node) or {})
            yield {
                **event,
                "ph": "X",
                "name": f"{rtype}: {summary[:120]}" if summary else rtype,
                "dur": round(_micros(trace, trace.end[node]) - ts, 3),
                "args": {**args, "end": _plugin_args(trace.return_record(node))},
            }
        else:
            yield {**event, "ph": "i", "s": "t", "args": args}
        return
    name = f"{trace.label_of(node)} ({trace.path_of(node)})"
    call = trace.call_record(node) or {}
    back = trace.return_record(node) or {}
    if kind == ORPHAN:
        yield {
            "ph": "i",
            "s": "t",
            "name": name,
            "cat": "return_without_call",
            "pid": _PID,
            "tid": tid,
            "ts": ts,
            "args": jsonable(
                {"return_value": back.get("arg"), "locals_at_return": back.get("locals")}
                if not flags & RAISED
                else {"exception": trace.exception_of(node), "locals_at_return": back.get("locals")}
            ),
        }
        return
    args: dict[str, Any] = {"arguments": call.get("locals"), "frame_id": call.get("frame_id")}
    if flags & RETURNED:
        args["return_value"] = back.get("arg")
        args["locals_at_return"] = back.get("locals")
    elif flags & OPEN:
        args["status"] = "still running when the trace ended"
    elif flags & CUT:
        args["status"] = "no return recorded"
    event: dict[str, Any] = {}
    if flags & RAISED:
        args["exception"] = _plugin_args(trace.exception_of(node))
        args.pop("return_value", None)
        event["cname"] = "terrible"  # the trace viewers' red
    yield {
        **event,
        "ph": "X",
        "name": name,
        "cat": "call",
        "pid": _PID,
        "tid": tid,
        "ts": ts,
        "dur": round(_micros(trace, trace.end[node]) - ts, 3),
        "args": jsonable(args),
    }


def write_chrome(trace: Trace, out: IO[str]) -> None:
    out.write('{"displayTimeUnit": "ms", "otherData": ')
    out.write(
        json.dumps({"trace_id": trace.trace_id, "source": _source(trace), "pemu": __version__})
    )
    out.write(', "traceEvents": [\n')
    for i, event in enumerate(chrome_events(trace)):
        if i:
            out.write(",\n")
        out.write(json.dumps(event, separators=(",", ":")))
    out.write("\n]}\n")


def _thread_events(
    trace: Trace, thread: Thread, frame_of: Callable[[int], int], start: float, stop: float
) -> list[dict[str, Any]]:
    """Open/close events of a thread's calls, balanced, with `at` never going back."""
    events: list[dict[str, Any]] = []
    parent, end = trace.parent, trace.end
    stack: list[tuple[int, int]] = []  # (node, frame index)
    last = start

    def emit(what: str, frame: int, t: float) -> None:
        nonlocal last
        last = min(max(t, last), stop)
        events.append({"type": what, "frame": frame, "at": last})

    for node in range(thread.first_node, thread.end_node):
        if not trace.is_span(node):
            continue
        above = parent[node]
        while above >= 0 and not trace.is_span(above):
            above = parent[above]  # a request never answered is no frame here
        while stack and stack[-1][0] != above:
            done, frame = stack.pop()
            emit("C", frame, _micros(trace, end[done]))
        frame = frame_of(node)
        emit("O", frame, _micros(trace, trace.start[node]))
        stack.append((node, frame))
    while stack:  # still running at the end: closed at the end of the profile
        done, frame = stack.pop()
        emit("C", frame, _micros(trace, end[done]))
    return events


def speedscope(trace: Trace) -> dict[str, Any]:
    frames: list[dict[str, Any]] = []
    frame_ids: dict[tuple[str, str], int] = {}

    def frame_of(node: int) -> int:
        key = (_speedscope_name(trace, node), trace.path_of(node))
        index = frame_ids.get(key)
        if index is None:
            index = frame_ids[key] = len(frames)
            file, line = split_path(key[1])
            entry: dict[str, Any] = {"name": key[0], "file": file}
            if line is not None:
                entry["line"] = line
            frames.append(entry)
        return index

    profiles = []
    for thread in trace.threads:
        start = _micros(trace, thread.start) if thread.records else 0.0
        stop = _micros(trace, thread.end) if thread.records else 0.0
        native = f" ({thread.native_id})" if thread.native_id is not None else ""
        profiles.append(
            {
                "type": "evented",
                "name": f"{thread.name}{native}",
                "unit": "microseconds",
                "startValue": start,
                "endValue": stop,
                "events": _thread_events(trace, thread, frame_of, start, stop),
            }
        )
    return {
        "$schema": SPEEDSCOPE_SCHEMA,
        "shared": {"frames": frames},
        "profiles": profiles,
        "name": f"{_source(trace)} ({trace.trace_id})",
        "activeProfileIndex": 0,
        "exporter": f"pemu {__version__}",
    }


def _speedscope_name(trace: Trace, node: int) -> str:
    if trace.kind[node] == PLUGIN:
        summary = plugin_summary(trace.call_record(node) or {})
        return f"{trace.label_of(node)}: {summary[:80]}" if summary else trace.label_of(node)
    if trace.flags[node] & RAISED:
        return f"{trace.label_of(node)} ✗ raised"
    return trace.label_of(node)


def write_speedscope(trace: Trace, out: IO[str]) -> None:
    json.dump(speedscope(trace), out, separators=(",", ":"))
    out.write("\n")


def write(trace: Trace, fmt: str, out: IO[str]) -> None:
    if fmt == "chrome":
        write_chrome(trace, out)
    elif fmt == "speedscope":
        write_speedscope(trace, out)
    else:
        raise ValueError(f"unknown format {fmt!r}; choose from {', '.join(FORMATS)}")
