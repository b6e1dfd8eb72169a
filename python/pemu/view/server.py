"""``pemu serve``: a local web viewer of the trace database.

Standard library only.  The page (``static/``) asks for small JSON pages:
the trace list, a trace's threads, the children of one node (paged), one
node's detail, and flame-chart slices for a time window at a resolution.
A trace is decoded once into a :class:`~pemu.view.model.Trace` index, and
the most recent ones stay in memory.

Safety: it listens on 127.0.0.1 unless told otherwise (another address needs
the names it is reached by, and then answers only requests naming one of them
in their Host header); answers GET and HEAD only; serves a fixed list of its
own files and the database's traces; opens the database read-only; takes
trace ids only when they match the id pattern and passes them to SQL as
parameters; and sends a Content-Security-Policy that lets the page run only
its own script.  The page builds its DOM with
textContent, so trace data is never parsed as HTML.
"""

from __future__ import annotations

import ipaddress
import json
import math
import os
import re
import socket
import sys
import threading
import traceback
import urllib.parse
from collections import OrderedDict
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

from .. import records
from ..utils import shown_database
from ..version import __version__
from . import store
from .model import (
    CUT,
    FRAME,
    GAP,
    OPEN,
    ORPHAN,
    PAIR_END,
    PAIRED,
    PLUGIN,
    PLUGIN_BASE_KEYS,
    RAISED,
    RETURNED,
    Trace,
    TraceError,
    exception_text,
    plugin_summary,
    report_lines,
    request_reports,
    split_path,
)
from .values import jsonable, short

# URL -> (file in static/, content type).  Nothing else is ever read from disk.
ASSETS = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/static/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/static/app.css": ("app.css", "text/css; charset=utf-8"),
    "/static/favicon.svg": ("favicon.svg", "image/svg+xml"),
}
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
}
# One trace's index in memory at a time: a team store holds traces of
# hundreds of MB, and a server may run beside the program it shows.
CACHED_TRACES = 1
PAGE_LIMIT = 500
DETAIL_PLUGINS = 100
FLAME_LIMIT = 60_000

_ID = r"([A-Za-z0-9_-]{1,100})"
_ROUTES = [
    (re.compile(r"/api/traces"), "list"),
    (re.compile(rf"/api/traces/{_ID}"), "summary"),
    (re.compile(rf"/api/traces/{_ID}/children"), "children"),
    (re.compile(rf"/api/traces/{_ID}/nodes/(\d{{1,10}})"), "detail"),
    (re.compile(rf"/api/traces/{_ID}/flame"), "flame"),
]


class NotFound(Exception):
    pass


class BadRequest(Exception):
    pass


def _load_assets() -> dict[str, tuple[bytes, str]]:
    folder = Path(__file__).with_name("static")
    return {url: ((folder / name).read_bytes(), ctype) for url, (name, ctype) in ASSETS.items()}


class Viewer:
    """What the handlers share: the database path, assets and the trace cache."""

    def __init__(self, db_path: str, cwd: str | None = None) -> None:
        self.db_path = db_path
        self.cwd = cwd or os.getcwd()
        self.assets = _load_assets()
        self._traces: OrderedDict[str, tuple[int, Trace]] = OrderedDict()
        self._lock = threading.Lock()
        self._building: dict[str, threading.Lock] = {}
        self._loading = threading.Lock()  # one trace read and indexed at a time

    # --- traces -----------------------------------------------------------------

    def trace(self, trace_id: str) -> Trace:
        if not store.valid_trace_id(trace_id):
            raise NotFound
        with self._lock:
            cached = self._traces.get(trace_id)
            if cached is not None:
                self._traces.move_to_end(trace_id)
                return cached[1]
            building = self._building.setdefault(trace_id, threading.Lock())
        # One thread reads a trace; others asking for it meanwhile wait for it.
        # The lock is dropped once the read ends, whatever its outcome: ids that
        # name no trace hold nothing.
        try:
            with building:
                return self._read_trace(trace_id)
        finally:
            with self._lock:
                if self._building.get(trace_id) is building:
                    del self._building[trace_id]

    def _read_trace(self, trace_id: str) -> Trace:
        with self._loading:
            return self._load_trace(trace_id)

    def _load_trace(self, trace_id: str) -> Trace:
        with self._lock:
            cached = self._traces.get(trace_id)
            if cached is not None:
                return cached[1]
        try:
            row = store.trace_row(self.db_path, trace_id)
        except store.NoTrace:
            raise NotFound from None
        with self._lock:
            # The index about to be built takes the place of the cached ones
            # before it is built, not after.
            while len(self._traces) >= CACHED_TRACES:
                self._traces.popitem(last=False)
        size = len(row["data"])
        trace = Trace(row["data"], trace_id=row["id"])
        del row
        with self._lock:
            self._traces[trace_id] = (size, trace)
            while len(self._traces) > CACHED_TRACES:
                self._traces.popitem(last=False)
        return trace

    # --- JSON pages -----------------------------------------------------------

    def list_page(self, query: dict[str, str]) -> dict[str, Any]:
        try:
            traces = store.list_traces(self.db_path)
            problem = None
        except store.StoreError as error:
            traces, problem = [], str(error)
        return {
            "db": shown_database(self.db_path),
            "traces": traces,
            "problem": problem,
            "version": __version__,
        }

    def summary_page(self, trace_id: str, query: dict[str, str]) -> dict[str, Any]:
        trace = self.trace(trace_id)
        meta = trace.info.get("meta")
        meta = meta if isinstance(meta, dict) else {}
        return {
            "id": trace.trace_id,
            "source": meta.get("source") if isinstance(meta.get("source"), str) else None,
            "title": trace.title(),
            "test": jsonable(trace.test),
            "requests": [_report_json(report) for report in request_reports(trace)],
            "created": trace.t0,
            "duration": round(trace.duration() * 1e6, 3),
            "span": _us(trace, trace.t1),
            "records": trace.record_count(),
            "nodes": trace.node_count(),
            "size": len(trace.data),
            "dropped_records": trace.dropped_records,
            "dropped_bytes": trace.dropped_bytes,
            "command_line_args": jsonable(trace.info.get("command_line_args")),
            "commit": jsonable(trace.info.get("current_commit_sha")),
            "threads": [
                {
                    "index": t.index,
                    "name": t.name,
                    "native_id": t.native_id,
                    "main": t.is_main,
                    "records": t.records,
                    "top": len(t.roots),
                    "start": _us(trace, t.start) if t.records else 0,
                    "end": _us(trace, t.end) if t.records else 0,
                    "dropped_records": t.dropped_records,
                }
                for t in trace.threads
            ],
        }

    def children_page(self, trace_id: str, query: dict[str, str]) -> dict[str, Any]:
        trace = self.trace(trace_id)
        node = _int(query, "node", -1, -1, trace.node_count() - 1)
        offset = _int(query, "offset", 0, 0, 2**31 - 1)
        limit = _int(query, "limit", 200, 1, PAGE_LIMIT)
        if node < 0:
            index = _int(query, "thread", 0, 0, max(len(trace.threads) - 1, 0))
            if not trace.threads:
                return {"node": -1, "total": 0, "offset": 0, "items": []}
            thread = trace.threads[index]
        else:
            thread = trace.thread_of(node)
        nodes, _starts, lo, hi = trace.child_range(node, thread)
        total = hi - lo
        items = [
            self.row(trace, nodes[i]) for i in range(lo + offset, min(hi, lo + offset + limit))
        ]
        return {
            "node": node,
            "thread": thread.index,
            "total": total,
            "offset": offset,
            "items": items,
        }

    def row(self, trace: Trace, node: int) -> dict[str, Any]:
        kind, flags = trace.kind[node], trace.flags[node]
        item: dict[str, Any] = {
            "id": node,
            "kind": _KIND_NAMES[kind],
            "label": trace.label_of(node),
            "path": trace.path_of(node),
            "start": _us(trace, trace.start[node]),
            "dur": round((trace.end[node] - trace.start[node]) * 1e6, 3),
            "status": _status(flags, kind),
            "children": trace.child_count[node],
        }
        if kind == PLUGIN and flags & GAP:
            record = trace.call_record(node) or {}
            item["kind"] = "gap"
            for key in ("dropped_records", "dropped_bytes"):
                value = record.get(key)
                item[key] = value if isinstance(value, int) and not isinstance(value, bool) else 0
        elif kind == PLUGIN and trace.label_of(node) == records.EXCEPTION:
            item["summary"] = exception_text(trace.call_record(node))
        elif kind == PLUGIN:
            record = trace.call_record(node) or {}
            summary = plugin_summary(record)
            item["summary"] = summary if len(summary) <= 300 else summary[:299] + "…"
            if isinstance(record.get("subtype"), str):
                item["subtype"] = record["subtype"]
        elif flags & RAISED:
            item["raised"] = exception_text(trace.exception_of(node))
        elif flags & RETURNED or kind == ORPHAN:
            value = (trace.return_record(node) or {}).get("arg")
            item["value"] = short(value, 120)
        return item

    def detail_page(self, trace_id: str, node_text: str, query: dict[str, str]) -> dict[str, Any]:
        trace = self.trace(trace_id)
        node = int(node_text)
        if node >= trace.node_count():
            raise NotFound
        detail = self.row(trace, node)
        thread = trace.thread_of(node)
        detail["thread"] = {
            "index": thread.index,
            "name": thread.name,
            "native_id": thread.native_id,
        }
        detail["depth"] = trace.depth[node]
        detail["ancestors"] = [
            {"id": a, "label": trace.label_of(a), "position": trace.position_in_parent(a)}
            for a in trace.ancestors(node)
        ]
        detail["position"] = trace.position_in_parent(node)
        kind = trace.kind[node]
        call = trace.call_record(node)
        back = trace.return_record(node)
        if kind == PLUGIN:
            detail["record"] = _plugin_fields(call)
            if trace.flags[node] & PAIRED:
                detail["closed_by"] = _plugin_fields(back)
            if trace.label_of(node) == records.DJANGO_REQUEST:
                for report in request_reports(trace):
                    if report["node"] == node:
                        detail["report"] = _report_json(report)
            return detail
        file, line = split_path(trace.path_of(node))
        detail["file"], detail["line"] = file, line
        detail["link"] = self.editor_link(trace, file, line)
        if call is not None:
            detail["arguments"] = jsonable(call.get("locals"))
            detail["frame_id"] = jsonable(call.get("frame_id"))
            detail["call_site"] = jsonable(call.get("user_code_call_site"))
        if trace.flags[node] & RAISED:
            detail["exception"] = exception_text(trace.exception_of(node))
            detail["exception_record"] = _plugin_fields(trace.exception_of(node))
        if back is not None and not trace.flags[node] & RAISED:
            detail["return_value"] = jsonable(back.get("arg"))
        if back is not None:
            detail["locals"] = jsonable(back.get("locals"))
            detail.setdefault("frame_id", jsonable(back.get("frame_id")))
        plugins = []
        for child in trace.children_of(node):
            if trace.kind[child] == PLUGIN:
                record = trace.call_record(child)
                plugins.append(
                    {
                        "id": child,
                        "type": trace.label_of(child),
                        "summary": plugin_summary(record or {}),
                        "record": _plugin_fields(record),
                    }
                )
                if len(plugins) >= DETAIL_PLUGINS:
                    break
        detail["plugins"] = plugins
        return detail

    def editor_link(self, trace: Trace, file: str, line: int | None) -> str | None:
        if not file or file.startswith("<"):
            return None
        if not os.path.isabs(file):
            # The run's working directory when the trace has it, else ours.
            base = trace.info.get("cwd")
            meta = trace.info.get("meta")
            if not isinstance(base, str) and isinstance(meta, dict):
                base = meta.get("cwd")
            file = os.path.join(base if isinstance(base, str) else self.cwd, file)
        file = os.path.normpath(file)
        where = urllib.parse.quote(file.replace(os.sep, "/"), safe="/:._-~")
        if not where.startswith("/"):
            where = "/" + where
        return f"vscode://file{where}" + (f":{line}" if line else "")

    def flame_page(self, trace_id: str, query: dict[str, str]) -> dict[str, Any]:
        trace = self.trace(trace_id)
        total = max((trace.t1 - trace.t0) * 1e6, 0.0)
        t_from = _float(query, "from", 0.0)
        t_to = _float(query, "to", total)
        if t_to <= t_from:
            t_to = t_from + 1.0
        width = _int(query, "width", 1000, 10, 10_000)
        pixel = (t_to - t_from) / width / 1e6
        labels: dict[int, int] = {}
        names: list[str] = []
        threads = []
        for thread in trace.threads:
            slices = []
            for node, depth, start, end, count in trace.slices(
                thread, trace.t0 + t_from / 1e6, trace.t0 + t_to / 1e6, pixel, FLAME_LIMIT
            ):
                lab = trace.label[node]
                text = trace.strings[lab]
                if trace.kind[node] == PLUGIN:
                    # A query or request: its SQL or URL says more than its type.
                    summary = plugin_summary(trace.call_record(node) or {})
                    text = f"{text}: {summary[:200]}" if summary else text
                    lab = -1 - node
                local = labels.get(lab)
                if local is None:
                    local = labels[lab] = len(names)
                    names.append(text)
                slices.append(
                    [
                        node,
                        depth,
                        _us(trace, start),
                        _us(trace, end),
                        count,
                        local,
                        trace.flags[node],
                    ]
                )
            threads.append({"index": thread.index, "name": thread.name, "slices": slices})
        return {"from": t_from, "to": t_to, "labels": names, "threads": threads}


_KIND_NAMES = {FRAME: "call", PLUGIN: "plugin", ORPHAN: "orphan"}


def _report_json(report: dict[str, Any]) -> dict[str, Any]:
    return {**jsonable(report), "lines": report_lines(report)}


def _status(flags: int, kind: int) -> str:
    if kind == PLUGIN and flags & GAP:
        return "gap"
    if kind == PLUGIN:
        return "end" if flags & PAIR_END else "paired" if flags & PAIRED else "event"
    if kind == ORPHAN:
        return "orphan"
    if flags & RAISED:
        return "raised"
    if flags & OPEN:
        return "running"
    if flags & CUT:
        return "cut"
    return "returned"


def _plugin_fields(record: dict[str, Any] | None) -> dict[str, Any] | None:
    if record is None:
        return None
    fields = {k: v for k, v in record.items() if k not in PLUGIN_BASE_KEYS}
    fields["type"] = record.get("type")
    return jsonable(fields)


def _us(trace: Trace, t: float) -> float:
    return round((t - trace.t0) * 1e6, 3)


def _int(query: dict[str, str], key: str, default: int, low: int, high: int) -> int:
    text = query.get(key)
    if text is None:
        return default
    try:
        value = int(text)
    except ValueError:
        raise BadRequest(f"{key} must be a whole number") from None
    return min(max(value, low), high)


def _float(query: dict[str, str], key: str, default: float) -> float:
    text = query.get(key)
    if text is None:
        return default
    try:
        value = float(text)
    except ValueError:
        raise BadRequest(f"{key} must be a number") from None
    if not math.isfinite(value):
        raise BadRequest(f"{key} must be a number")
    return value


def _loopback(host: str) -> bool:
    if host in ("localhost", ""):
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _host_name(header: str) -> str:
    """The name in a Host header, without its port, lowercased."""
    name = header.rsplit(":", 1)[0] if not header.endswith("]") else header
    return name.lower()


class Handler(BaseHTTPRequestHandler):
    server_version = f"pemu/{__version__}"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    viewer: Viewer  # set on the subclass made by make_server
    # The Host names accepted; None: loopback names only.
    allowed_hosts: frozenset[str] | None = None

    def setup(self) -> None:
        super().setup()
        # Each answer is one write (see _send): nothing to wait for before
        # sending it, on a connection kept alive too.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self) -> None:  # noqa: N802 - http.server's naming
        self._answer(send_body=True)

    def do_HEAD(self) -> None:  # noqa: N802
        self._answer(send_body=False)

    def __getattr__(self, name: str) -> Any:
        # http.server looks up do_<METHOD>; every method but GET and HEAD is refused.
        if name.startswith("do_"):
            return self._not_allowed
        raise AttributeError(name)

    def _not_allowed(self) -> None:
        self.close_connection = True  # its body, if any, is never read
        self._send(
            HTTPStatus.METHOD_NOT_ALLOWED,
            b'{"error": "only GET and HEAD"}',
            "application/json",
            send_body=True,
            extra={"Allow": "GET, HEAD"},
        )

    def end_headers(self) -> None:
        for name, value in SECURITY_HEADERS.items():
            self.send_header(name, value)
        super().end_headers()

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass  # quiet: the viewer is a local tool

    def _send(
        self,
        status: int,
        body: bytes,
        content_type: str,
        *,
        send_body: bool,
        extra: dict[str, str] | None = None,
    ) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in {**(extra or {}), **SECURITY_HEADERS}.items():
            self.send_header(name, value)
        # Headers and body in one write: written apart, the body of a kept-alive
        # connection's answer waited for the client's delayed acknowledgement.
        self._headers_buffer.append(b"\r\n")
        if send_body:
            self._headers_buffer.append(body)
        data = b"".join(self._headers_buffer)
        self._headers_buffer = []
        self.wfile.write(data)

    def _json(self, status: int, value: Any, send_body: bool) -> None:
        # "<" escaped too: the answer can never be read as markup.
        body = json.dumps(value, ensure_ascii=False, allow_nan=False).replace("<", "\\u003c")
        self._send(
            status, body.encode("utf-8"), "application/json; charset=utf-8", send_body=send_body
        )

    def _host_allowed(self) -> bool:
        # A page of another site can't reach this server through a DNS name
        # pointing at it: the Host header has to name the machine itself, or
        # one of the names it was told it is reached by.
        name = _host_name(self.headers.get("Host", ""))
        if self.allowed_hosts is None:
            return _loopback(name)
        return name in self.allowed_hosts

    def _answer(self, send_body: bool) -> None:
        if not self._host_allowed():
            self._json(HTTPStatus.FORBIDDEN, {"error": "unexpected Host header"}, send_body)
            return
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        asset = self.viewer.assets.get(path)
        if asset is not None:
            self._send(HTTPStatus.OK, asset[0], asset[1], send_body=send_body)
            return
        query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        try:
            for pattern, name in _ROUTES:
                match = pattern.fullmatch(path)
                if match:
                    value = self._route(name, match.groups(), query)
                    self._json(HTTPStatus.OK, value, send_body)
                    return
            raise NotFound
        except NotFound:
            self._json(HTTPStatus.NOT_FOUND, {"error": "not found"}, send_body)
        except BadRequest as error:
            self._json(HTTPStatus.BAD_REQUEST, {"error": str(error)}, send_body)
        except (TraceError, store.Damaged) as error:
            # One status for a trace damaged anywhere, in its row or in its document.
            self._json(
                HTTPStatus.UNPROCESSABLE_ENTITY, {"error": f"unreadable trace: {error}"}, send_body
            )
        except store.StoreError as error:
            self._json(HTTPStatus.SERVICE_UNAVAILABLE, {"error": str(error)}, send_body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception:
            traceback.print_exc(file=sys.stderr)
            self._json(HTTPStatus.INTERNAL_SERVER_ERROR, {"error": "internal error"}, send_body)

    def _route(self, name: str, groups: tuple[str, ...], query: dict[str, str]) -> Any:
        viewer = self.viewer
        if name == "list":
            return viewer.list_page(query)
        if name == "summary":
            return viewer.summary_page(groups[0], query)
        if name == "children":
            return viewer.children_page(groups[0], query)
        if name == "detail":
            return viewer.detail_page(groups[0], groups[1], query)
        return viewer.flame_page(groups[0], query)


class Server(ThreadingHTTPServer):
    daemon_threads = True


class RemoteNotAllowed(ValueError):
    """A non-loopback address without the names the viewer is reached by."""


_WILDCARDS = ("0.0.0.0", "::", "[::]", "")


def allowed_host_names(host: str, allow_remote: list[str] | None) -> frozenset[str] | None:
    """The Host names the viewer accepts: loopback ones (None) for a loopback
    address; else the names given, and the address itself unless it is a
    wildcard. Raises RemoteNotAllowed for another address without names."""
    if not allow_remote:
        if _loopback(host):
            return None
        raise RemoteNotAllowed(host)
    names = {_given_name(name) for name in allow_remote if name.strip()}
    if host not in _WILDCARDS:
        names.add(_given_name(host))
    return frozenset(names)


def _given_name(name: str) -> str:
    """A name or address as a Host header holds it ("[::1]" for "::1")."""
    name = name.strip().lower()
    if name.count(":") > 1 and not name.startswith("["):
        return f"[{name}]"
    return _host_name(name)


def make_server(
    db_path: str,
    host: str = "127.0.0.1",
    port: int = 8377,
    allow_remote: list[str] | None = None,
) -> Server:
    allowed = allowed_host_names(host, allow_remote)
    viewer = Viewer(db_path)
    handler = type("BoundHandler", (Handler,), {"viewer": viewer, "allowed_hosts": allowed})
    server_class: type[Server] = Server
    if ":" in host:
        server_class = type("Server6", (Server,), {"address_family": socket.AF_INET6})
    return server_class((host, port), handler)


def serve(
    db_path: str,
    host: str = "127.0.0.1",
    port: int = 8377,
    allow_remote: list[str] | None = None,
) -> int:
    server = make_server(db_path, host, port, allow_remote)
    shown_host = f"[{host}]" if ":" in host else host
    url = f"http://{shown_host}:{server.server_address[1]}/"
    if not _loopback(host):
        names = ", ".join(sorted(server.RequestHandlerClass.allowed_hosts or ()))
        print(
            f"pemu: warning: serving on {shown_host}: whoever reaches it reads every trace, "
            f"and traces hold the program's locals (passwords, tokens, personal data); "
            f"requests must name one of: {names}",
            file=sys.stderr,
            flush=True,
        )
    print(
        f"pemu: serving {shown_database(db_path)} at {url} (Ctrl-C stops)",
        file=sys.stderr,
        flush=True,
    )
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
