"""``pemu show``: a trace's call tree as text, one line per call."""

from __future__ import annotations

import contextlib
import time
from collections.abc import Iterator
from typing import Any

from .model import (
    CUT,
    FRAME,
    GAP,
    OPEN,
    ORPHAN,
    PLUGIN,
    RAISED,
    RETURNED,
    Thread,
    Trace,
    duration,
    exception_text,
    left_out,
    plugin_summary,
    report_lines,
    request_reports,
    short,
)

# Module attributes every module frame carries: left out of --locals unless
# all are asked for.
MODULE_DUNDERS = frozenset(("__loader__", "__spec__", "__cached__", "__builtins__"))

ELLIPSIS = "…"


def fit(text: str, width: int) -> str:
    """`text` cut to `width` characters, ending in an ellipsis when cut."""
    if len(text) <= width:
        return text
    return text[: max(width - 1, 0)] + ELLIPSIS


def header(trace: Trace, row: dict[str, Any] | None = None) -> str:
    parts = [f"trace {trace.trace_id}", trace.title()]
    with contextlib.suppress(OverflowError, OSError, ValueError):
        parts.append(time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(trace.t0)))
    count = trace.record_count()
    parts.append(f"{count} record{'s' if count != 1 else ''}")
    parts.append(duration(trace.duration()))
    if trace.test is not None and trace.test["outcome"]:
        parts.append(trace.test["outcome"])
    if trace.dropped_records is not None:
        parts.append(f"cut: {left_out(trace.dropped_records, None)}")
    return " · ".join(parts)


def thread_header(trace: Trace, thread: Thread) -> str:
    native = f" ({thread.native_id})" if thread.native_id is not None else ""
    span = f", {duration(thread.end - thread.start)}" if thread.records else ""
    plural = "s" if thread.records != 1 else ""
    cut = ""
    if thread.dropped_records is not None:
        cut = f", {left_out(thread.dropped_records, None)} at the cut"
    return f"── {thread.name}{native}: {thread.records} record{plural}{span}{cut}"


def _indent(depth: int, width: int) -> str:
    # Deep trees would push everything off screen: past half the width the
    # depth is written as a number instead.
    room = max(width // 2, 8)
    if depth * 2 <= room:
        return "  " * depth
    marker = f"[{depth}] "
    return " " * max(room - len(marker), 0) + marker


def node_line(trace: Trace, node: int, width: int, hidden_children: int = 0) -> str:
    kind = trace.kind[node]
    flags = trace.flags[node]
    indent = _indent(trace.depth[node], width)
    if kind == PLUGIN and flags & GAP:
        record = trace.call_record(node) or {}
        lost = left_out(record.get("dropped_records"), record.get("dropped_bytes"))
        return fit(f"{indent}… {lost} here (trace cut at its size limit)", width)
    if kind == PLUGIN:
        record = trace.call_record(node) or {}
        rtype = trace.label_of(node)
        subtype = record.get("subtype")
        name = f"{rtype} ({subtype})" if isinstance(subtype, str) and subtype else rtype
        summary = plugin_summary(record)
        return fit(f"{indent}◆ {name}: {summary}" if summary else f"{indent}◆ {name}", width)
    label = trace.label_of(node)
    where = trace.path_of(node)
    if kind == ORPHAN:
        core = f"{indent}↩ {label}  {where}  (return without its call)"
        if flags & RAISED:
            return fit(f"{core}  {exception_text(trace.exception_of(node))}", width)
        value = (trace.return_record(node) or {}).get("arg")
        return _with_value(core, value, width)
    elapsed = duration(trace.end[node] - trace.start[node])
    if flags & OPEN:
        status = f"(still running, {elapsed} so far)"
    elif flags & CUT:
        status = f"{elapsed} (no return recorded)"
    else:
        status = elapsed
    more = f"  [+{hidden_children}]" if hidden_children else ""
    core = f"{indent}{label}  {where}  {status}{more}"
    if flags & RAISED:
        return fit(f"{core}  {exception_text(trace.exception_of(node))}", width)
    if flags & RETURNED:
        value = (trace.return_record(node) or {}).get("arg")
        return _with_value(core, value, width)
    return fit(core, width)


def _with_value(core: str, value: Any, width: int) -> str:
    if value is None or len(core) + 4 > width:
        return fit(core, width)
    return core + " → " + short(value, width - len(core) - 3)


def locals_lines(trace: Trace, node: int, width: int, all_locals: bool = False) -> Iterator[str]:
    """Arguments at the call, then the locals that differ at the return."""
    if trace.kind[node] != FRAME and trace.kind[node] != ORPHAN:
        return
    indent = _indent(trace.depth[node], width) + "    "
    at_call = (trace.call_record(node) or {}).get("locals")
    at_return = (trace.return_record(node) or {}).get("locals")
    at_call = at_call if isinstance(at_call, dict) else {}
    at_return = at_return if isinstance(at_return, dict) else {}
    if not all_locals:
        at_call = {k: v for k, v in at_call.items() if k not in MODULE_DUNDERS}
        at_return = {k: v for k, v in at_return.items() if k not in MODULE_DUNDERS}
    for name, value in at_call.items():
        yield _assignment(indent + "· ", name, value, width)
    for name, value in at_return.items():
        if name not in at_call or at_call[name] != value:
            yield _assignment(indent + "· ", name, value, width, " (at return)")


def _assignment(prefix: str, name: Any, value: Any, width: int, suffix: str = "") -> str:
    head = f"{prefix}{name} = "
    room = width - len(head) - len(suffix)
    if room < 4:
        return fit(head + short(value, 8) + suffix, width)
    return head + short(value, room) + suffix


def render(
    trace: Trace,
    *,
    width: int = 100,
    max_depth: int | None = None,
    threads: list[Thread] | None = None,
    show_locals: bool = False,
    all_locals: bool = False,
    fit_header: bool = True,
) -> Iterator[str]:
    """The lines ``pemu show`` prints; `fit_header` false leaves the header whole
    (for a pipe, where nothing wraps it)."""
    yield fit(header(trace), width) if fit_header else header(trace)
    reports = {report["node"]: report for report in request_reports(trace)}
    for thread in threads if threads is not None else trace.threads:
        yield fit(thread_header(trace, thread), width)
        if not thread.records:
            yield "(no records)"
            continue
        limit = None if max_depth is None else max_depth - 1
        for node in trace.walk(thread, limit):
            if trace.is_attached_exception(node):
                continue  # shown as its call's mark
            hidden = 0
            if limit is not None and trace.depth[node] >= limit:
                hidden = sum(
                    1 for c in trace.children_of(node) if not trace.is_attached_exception(c)
                )
            yield node_line(trace, node, width, hidden)
            if show_locals:
                yield from locals_lines(trace, node, width, all_locals)
            if node in reports:
                indent = _indent(trace.depth[node], width) + "    "
                for line in report_lines(reports[node]):
                    yield fit(f"{indent}▸ {line}", width)
