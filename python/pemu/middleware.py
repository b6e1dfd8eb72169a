"""Web requests: the Django middleware, and the record callbacks for requests,
SQL queries and outbound HTTP calls.

Django::

    MIDDLEWARE = ["pemu.middleware.PemuMiddleware", ...]   # first, to see the whole request
    # used when DEBUG or PEMU_ENABLED is true; optional:
    PEMU_IGNORE_PATHS = ["/static/", "/favicon.ico"]       # path prefixes left alone
    PEMU_DB = "/path/to/traces.sqlite3"                     # else pemu's own setting
    PEMU_REPR = ["myapp.models.*"]    # types whose __repr__ may run, or "all"; else pemu's

Each request gets its own trace, labelled "METHOD /path".  When the thread is
already recorded (``pytest --pemu``, ``pemu run``) the request joins that
recording instead.  The finished trace is built on the request's thread and
stored by a background writer, so that the response does not wait for the
database; the writer drains its queue at exit and on SIGTERM.

The callbacks at the end are referenced by :mod:`pemu.plugins` and run inside
the recorder's hook, on whatever the traced program passes: they never raise,
never call the program's ``__repr__`` and never evaluate lazy objects.  The
rest of this module runs while the hook is installed; the recorder skips this
file.  Nothing here imports Django at module level.
"""

from __future__ import annotations

import atexit
import datetime
import decimal
import logging
import os
import queue
import re
import signal
import sys
import threading
import time
import types
import uuid
from collections.abc import Mapping
from typing import Any
from urllib.parse import unquote_plus, urlsplit, urlunsplit

from . import records, serialize
from .utils import frame_local

__all__ = [
    "DEFAULT_IGNORE_PATHS",
    "PemuMiddleware",
    "clean_url",
    "redact_headers",
    "redact_query",
]

logger = logging.getLogger("pemu")

DEFAULT_IGNORE_PATHS = ("/static/", "/favicon.ico")
REDACTED = serialize.REDACTED

_MAX_HEADERS = 100
_MAX_PARAMS = 100
_MAX_ROWS = 20
_MAX_PENDING = 1000
_JOINED = object()


# --- the middleware --------------------------------------------------------------


def _check_database(db_path: Any) -> None:
    """A PostgreSQL store asked for without its driver stops the site at start,
    naming the extra to install, rather than at every request."""
    from django.core.exceptions import ImproperlyConfigured

    from . import db
    from .config import ConfigError, load_settings
    from .utils import is_database_url

    if db_path is None:
        try:
            db_path = load_settings().db_path
        except ConfigError:
            return  # said at each request, as before
    if isinstance(db_path, str) and is_database_url(db_path):
        try:
            db.check_database(db_path)
        except db.UnusableDatabase as error:
            raise ImproperlyConfigured(f"PEMU_DB: {error}") from None


def _recording_config(settings: Any) -> dict[str, Any]:
    """The config of a request's profiler, from Django's settings; raises
    TypeError or ValueError naming the setting that can't be used."""
    from .config import check_repr

    config: dict[str, Any] = {"threading": False}
    allowed = getattr(settings, "PEMU_REPR", None)
    if allowed is not None:
        config["repr"] = check_repr(allowed, "PEMU_REPR")
    return config


class PemuMiddleware:
    """Records each request into its own trace (sync and async).

    Its settings (Django's ``PEMU_*``, ``[tool.pemu]`` in pyproject.toml, the
    ``PEMU_*`` variables) are read once, when Django builds its middleware: a
    change takes a restart, as Django's own settings do. Every request's
    profiler is made from them, with no file or variable read again.
    """

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Any) -> None:
        from asgiref.sync import iscoroutinefunction, markcoroutinefunction
        from django.conf import settings
        from django.core.exceptions import ImproperlyConfigured, MiddlewareNotUsed

        if not (getattr(settings, "DEBUG", False) or getattr(settings, "PEMU_ENABLED", False)):
            raise MiddlewareNotUsed("pemu records requests only with DEBUG or PEMU_ENABLED on")
        from .config import ConfigError, load_settings

        self.db_path = getattr(settings, "PEMU_DB", None)
        _check_database(self.db_path)
        try:
            self.config = _recording_config(settings)
        except (TypeError, ValueError) as error:
            raise ImproperlyConfigured(str(error)) from None
        # A broken pyproject.toml or PEMU_* variable is said at each request,
        # which is then served unrecorded.
        self.loaded: Any = None
        self.unusable: Exception | None = None
        try:
            self.loaded = load_settings()
        except ConfigError as error:
            self.unusable = error
        self.get_response = get_response
        ignore = getattr(settings, "PEMU_IGNORE_PATHS", DEFAULT_IGNORE_PATHS)
        if isinstance(ignore, str):
            ignore = (ignore,)
        self.ignore_paths = tuple(p for p in ignore if isinstance(p, str) and p)
        self.is_async = iscoroutinefunction(get_response)
        if self.is_async:
            markcoroutinefunction(self)
        # Signal handlers can only be set from the main thread, where Django
        # usually builds its middleware: a SIGTERM then drains the writer too.
        _drain_on_sigterm()

    def __call__(self, request: Any) -> Any:
        if self.is_async:
            return self.__acall__(request)
        profiler = self._start(request)
        if profiler is None:
            return self.get_response(request)
        started = time.perf_counter()
        self._request_started(request)
        response = None
        try:
            response = self.get_response(request)
        finally:
            self._request_finished(request, response, started)
            self._finish(profiler)
        return response

    async def __acall__(self, request: Any) -> Any:
        profiler = self._start(request)
        if profiler is None:
            return await self.get_response(request)
        from asgiref.sync import sync_to_async

        started = time.perf_counter()
        self._request_started(request)
        response = None
        hooked = False
        try:
            if profiler is not _JOINED:
                # Sync views run on the request's thread-sensitive worker
                # thread: it is recorded too, for as long as the request lasts.
                hooked = await sync_to_async(_hook_this_thread, thread_sensitive=True)(profiler)
            response = await self.get_response(request)
        finally:
            self._request_finished(request, response, started)
            if hooked:
                await sync_to_async(sys.setprofile, thread_sensitive=True)(None)
            self._finish(profiler)
        return response

    def _start(self, request: Any) -> Any:
        """A started profiler for this request, _JOINED when the thread is recorded
        already, or None to leave the request alone."""
        path = _instance_attr(request, "path")
        path = path if isinstance(path, str) else "?"
        if path.startswith(self.ignore_paths):
            return None
        if _thread_recorded():
            # Recorded already (pytest --pemu, pemu run), or profiled by
            # another tool: the request's records go to whatever is there.
            return _JOINED
        method = _instance_attr(request, "method")
        source = f"{method if isinstance(method, str) else '?'} {path}"
        if self.unusable is not None:
            logger.warning("pemu: not recording %s: %s", source, self.unusable)
            return None
        try:
            from .profiler import Profiler

            # From the settings read when the middleware was built; profilers of
            # the same settings share their value settings, made once.
            profiler = Profiler(
                config=self.config, db_path=self.db_path, source=source, _loaded=self.loaded
            )
            profiler.start()
        except Exception as error:  # noqa: BLE001 - the request is served anyway
            logger.warning("pemu: not recording %s: %s", source, error)
            return None
        return profiler

    def _finish(self, profiler: Any) -> None:
        if profiler is _JOINED:
            return
        profiler.stop()
        try:
            document = profiler.build_trace()
        except Exception as error:  # noqa: BLE001 - the response goes out anyway
            logger.warning("pemu: could not build the trace of %s: %s", profiler.source, error)
            return
        timeout = profiler.config.get("sqlite_busy_timeout", 60)
        _writer().put((profiler.db_path, profiler.trace_id, document, timeout, profiler.source))

    # The frames pemu's plugin entries turn into the request and response records.

    def _request_started(self, request: Any) -> None:
        pass

    def _request_finished(self, request: Any, response: Any, started: float) -> None:
        pass


# --- the background writer ------------------------------------------------------


class TraceWriter:
    """Stores finished request traces on a thread of its own, in order.

    A daemon thread, so that it never holds the process up; what it has not
    stored yet is stored by :meth:`drain`, which runs at exit and on SIGTERM.
    """

    def __init__(self) -> None:
        self._queue: queue.Queue[Any] = queue.Queue()
        # Re-entrant: a SIGTERM can drain while this thread is inside put().
        self._lock = threading.RLock()
        self._thread: threading.Thread | None = None
        self._pid = os.getpid()

    def put(self, job: tuple[Any, ...]) -> None:
        with self._lock:
            if self._thread is None or not self._thread.is_alive() or self._pid != os.getpid():
                # Also after a fork: the parent's thread did not come along.
                self._pid = os.getpid()
                self._thread = threading.Thread(
                    target=self._run, name="pemu-trace-writer", daemon=True
                )
                self._thread.start()
            self._queue.put(job)

    def _run(self) -> None:
        # Never recorded itself, even when started from a recorded thread.
        sys.setprofile(None)
        while True:
            job = self._queue.get()
            try:
                if job is None:
                    return
                _store(job)
            finally:
                self._queue.task_done()

    def drain(self) -> None:
        """Stores every trace handed over so far, and stops the thread."""
        with self._lock:
            thread, self._thread = self._thread, None
        if thread is not None and thread.is_alive() and thread is not threading.current_thread():
            self._queue.put(None)
            thread.join()
        # Left behind by a thread that is gone (a fork), or handed over meanwhile.
        while True:
            try:
                job = self._queue.get_nowait()
            except queue.Empty:
                return
            if job is not None:
                _store(job)
            self._queue.task_done()

    def wait(self) -> None:
        """Returns once every trace handed over so far is stored."""
        self._queue.join()


def _store(job: tuple[Any, ...]) -> None:
    from . import db

    db_path, trace_id, document, timeout, source = job
    try:
        db.store_trace(db_path, trace_id, document, timeout)
    except Exception as error:  # noqa: BLE001 - one trace never stops the writer
        logger.warning("pemu: could not save the trace of %s: %s", source, error)


_WRITER: TraceWriter | None = None
_WRITER_LOCK = threading.Lock()


def _writer() -> TraceWriter:
    global _WRITER
    with _WRITER_LOCK:
        if _WRITER is None:
            _WRITER = TraceWriter()
            atexit.register(_WRITER.drain)
        return _WRITER


def flush_traces() -> None:
    """Waits until the traces of finished requests are stored (tests use it)."""
    if _WRITER is not None:
        _WRITER.wait()


_SIGTERM_HOOKED = False


def _drain_on_sigterm() -> None:
    """On SIGTERM, stores the waiting traces, then lets the signal do what it did."""
    global _SIGTERM_HOOKED
    if _SIGTERM_HOOKED or threading.current_thread() is not threading.main_thread():
        return
    previous = signal.getsignal(signal.SIGTERM)
    if previous is signal.SIG_IGN or previous is None:
        return  # ignored, or set outside Python: left alone

    def on_sigterm(signum: int, frame: Any) -> None:
        if _WRITER is not None:
            _WRITER.drain()
        if callable(previous):
            previous(signum, frame)
            return
        # The default action: end the process by the signal, as it would have.
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)

    try:
        signal.signal(signal.SIGTERM, on_sigterm)
    except ValueError:
        return
    _SIGTERM_HOOKED = True


def _thread_recorded() -> bool:
    """Whether this thread's events go to a recording already: a profile hook
    (pemu's or another tool's), or pemu's monitoring engine (3.12 and later),
    which sets no profile hook."""
    if sys.getprofile() is not None:
        return True
    if sys.version_info < (3, 12):
        return False
    from . import _pemu

    return _pemu.engine_records_this_thread()


def _hook_this_thread(profiler: Any) -> bool:
    if _thread_recorded():
        return False
    # How threading.setprofile hands a new thread to the recorder.
    profiler(sys._getframe(), "call", None)
    return True


# --- redaction helpers --------------------------------------------------------------


def _secret_fragments(context: Any) -> tuple[str, ...] | None:
    """The serializer's fragments marking a name as secret, with the profiler's
    extra ones; None when redaction is off."""
    if isinstance(context, Mapping):
        if context.get("redact") is False:
            return None
        extra = context.get("secret_keys")
        if isinstance(extra, tuple):
            return serialize.secret_fragments(extra)
    return serialize.secret_fragments()


def _is_secret(name: str, fragments: tuple[str, ...] | None) -> bool:
    return fragments is not None and serialize.secret_name(name, fragments)


def redaction_context(config: Any) -> dict[str, Any]:
    """``build_context`` of the entries that redact: the profiler's redaction settings."""
    context: dict[str, Any] = {"redact": True, "secret_keys": ()}
    if isinstance(config, Mapping):
        if config.get("redact") is False:
            context["redact"] = False
        keys = config.get("secret_keys")
        if isinstance(keys, (list, tuple)):
            context["secret_keys"] = tuple(k.lower() for k in keys if isinstance(k, str) and k)
    return context


def redact_headers(headers: Any, context: Any = None) -> dict[str, Any]:
    """Header name -> value, with credentials replaced by "[redacted]"."""
    fragments = _secret_fragments(context)
    out: dict[str, Any] = {}
    for name, value in list(headers.items())[:_MAX_HEADERS]:
        if not isinstance(name, str):
            continue
        if _is_secret(name, fragments):
            out[name] = REDACTED
        else:
            out[name] = value if isinstance(value, str) else _describe(value)
    return out


def redact_query(query: str, context: Any = None) -> str:
    """A query string with the values of secret-looking parameters redacted.

    Other parameters keep their encoding as sent.
    """
    fragments = _secret_fragments(context)
    if fragments is None or not query:
        return query
    parts = []
    for part in query.split("&"):
        name, sep, _value = part.partition("=")
        if sep and _is_secret(unquote_plus(name), fragments):
            part = f"{name}={REDACTED}"
        parts.append(part)
    return "&".join(parts)


def clean_url(url: str, context: Any = None) -> str:
    """`url` without user name and password, its secret query values redacted."""
    try:
        parts = urlsplit(url)
        netloc = parts.netloc.rpartition("@")[2]
        query = redact_query(parts.query, context)
        # The fragment is never sent: leave it out.
        return urlunsplit((parts.scheme, netloc, parts.path, query, ""))
    except Exception:
        # Unparseable: keep only what precedes any credentials or query.
        return url.split("?", 1)[0].rpartition("@")[2]


# --- plain values -----------------------------------------------------------------

_PLAIN = (type(None), bool, int, float, str, bytes)
_AS_TEXT = (decimal.Decimal, uuid.UUID)
_AS_ISO = (datetime.datetime, datetime.date, datetime.time)


def _describe(value: Any) -> str:
    t = type(value)
    try:
        module = type.__dict__["__module__"].__get__(t)
        qualname = type.__dict__["__qualname__"].__get__(t)
    except Exception:
        return "<object>"
    if type(module) is not str or type(qualname) is not str:
        return "<object>"
    return f"<{qualname}>" if module == "builtins" else f"<{module}.{qualname}>"


def _plain(value: Any, depth: int = 0) -> Any:
    """`value` as data the serializer writes without running the program's code."""
    t = type(value)
    if t in _PLAIN:
        return value
    if t in _AS_TEXT:
        return str(value)
    if t in _AS_ISO:
        tz = getattr(value, "tzinfo", None)
        if tz is None or type(tz) is datetime.timezone:
            return value.isoformat()
        return _describe(value)
    if t is memoryview:
        return f"<memoryview of {value.nbytes} bytes>"
    if (t is list or t is tuple) and depth < 2:
        items = [_plain(v, depth + 1) for v in value[:_MAX_PARAMS]]
        if len(value) > _MAX_PARAMS:
            items.append(f"…{len(value) - _MAX_PARAMS} more")
        return items
    return _describe(value)


def _instance_attr(obj: Any, name: str) -> Any:
    """An attribute from the instance's own dict: no property or __getattr__ runs."""
    try:
        return object.__getattribute__(obj, "__dict__").get(name)
    except Exception:
        return None


def _code_name(frame: Any) -> Any:
    try:
        return frame.f_code.co_name
    except Exception:
        return None


# --- Django requests ----------------------------------------------------------------


def _request_headers(meta: Any, context: Any) -> dict[str, Any]:
    if type(meta) is not dict:
        return {}
    headers = {}
    for key, value in list(meta.items()):
        if not isinstance(key, str):
            continue
        if key.startswith("HTTP_"):
            name = key[5:]
        elif key in ("CONTENT_TYPE", "CONTENT_LENGTH"):
            name = key
        else:
            continue
        headers[name.replace("_", "-").title()] = value
    return redact_headers(headers, context)


def django_request_record(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The "django_request" record: method, path, query string, headers."""
    try:
        request = frame_local(frame, "request")
        meta = _instance_attr(request, "META")
        query = meta.get("QUERY_STRING", "") if type(meta) is dict else ""
        method = _instance_attr(request, "method")
        path = _instance_attr(request, "path")
        return {
            "method": method if isinstance(method, str) else None,
            "path": path if isinstance(path, str) else None,
            "query_string": redact_query(query, context) if isinstance(query, str) else "",
            "headers": _request_headers(meta, context),
        }
    except Exception as error:  # noqa: BLE001 - a record is never worth a failure
        return {"error": _describe(error)}


def django_response_record(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The "django_response" record: status, content type and duration."""
    try:
        response = frame_local(frame, "response")
        started = frame_local(frame, "started")
        status = getattr(response, "status_code", None) if response is not None else None
        headers = _instance_attr(response, "headers")
        content_type = headers.get("Content-Type") if isinstance(headers, Mapping) else None
        duration = None
        if type(started) is float:
            duration = max(0.0, (time.perf_counter() - started) * 1000)
        return {
            "status": status if type(status) is int else None,
            "content_type": content_type if isinstance(content_type, str) else None,
            "duration_ms": duration,
        }
    except Exception as error:  # noqa: BLE001
        return {"error": _describe(error)}


def django_request_process(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The request record, or the response record (which sets its own type)."""
    if _code_name(frame) == "_request_finished":
        record = django_response_record(frame, event, arg, context)
        record["type"] = records.DJANGO_RESPONSE
        return record
    return django_request_record(frame, event, arg, context)


# --- Django SQL queries ---------------------------------------------------------------

_INSERT_COLUMNS = re.compile(
    r"^\s*INSERT\s+(?:OR\s+\w+\s+)?INTO\s+\S+\s*\(([^)]*)\)\s*VALUES", re.IGNORECASE
)
_PLACEHOLDER = re.compile(r"%s|\?")
# The column a placeholder is compared with or assigned to: `"password" = %s`,
# matched on the reversed text before the placeholder. Searched for forwards,
# anchored at the end, the pattern was tried at every position and backtracked
# over every word: some 90 µs for a plain query.
_COMPARED_REVERSED = re.compile(
    r"\s*(?:=|><|=!|=<|=>|<|>|\bEKIL\b|\bEKILI\b|\(\s*NI\b)\s*[\"`\]]?(\w+)",
    re.IGNORECASE,
)
_IDENTIFIER_QUOTES = "\"'`[] "


def _param_names(sql: str, count: int) -> list[str | None]:
    """The column each positional parameter of `sql` belongs to, where it shows."""
    names: list[str | None] = [None] * count
    insert = _INSERT_COLUMNS.match(sql)
    if insert:
        columns = [c.strip(_IDENTIFIER_QUOTES) for c in insert.group(1).split(",")]
        if columns:
            return [columns[i % len(columns)] for i in range(count)]
    previous_end = 0
    previous: str | None = None
    for i, match in enumerate(_PLACEHOLDER.finditer(sql)):
        if i >= count:
            break
        before = sql[previous_end : match.start()]
        found = _COMPARED_REVERSED.match(before[-200:][::-1])
        if found:
            previous = found.group(1)[::-1]
        elif before.strip() != ",":
            previous = None  # `IN (%s, %s)` keeps the column; anything else drops it
        names[i] = previous
        previous_end = match.end()
    return names


def _query_params(sql: Any, params: Any, fragments: tuple[str, ...] | None) -> Any:
    if type(params) is dict:
        return {
            k: REDACTED if _is_secret(k, fragments) else _plain(v)
            for k, v in list(params.items())[:_MAX_PARAMS]
            if isinstance(k, str)
        }
    if type(params) not in (list, tuple):
        return _plain(params)
    shown = params[:_MAX_PARAMS]
    names = _param_names(sql, len(shown)) if type(sql) is str else [None] * len(shown)
    out = [
        REDACTED if name is not None and _is_secret(name, fragments) else _plain(value)
        for name, value in zip(names, shown)
    ]
    if len(params) > _MAX_PARAMS:
        out.append(f"…{len(params) - _MAX_PARAMS} more")
    return out


def django_query_record(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The "django_query" record at the call of the cursor wrapper's execute."""
    try:
        if isinstance(context, dict):
            if len(context) > _MAX_PENDING:
                _drop_pending(context)
            context[id(frame)] = time.perf_counter()
        many = _code_name(frame) == "_executemany"
        sql = frame_local(frame, "sql")
        params = frame_local(frame, "param_list" if many else "params")
        fragments = _secret_fragments(context)
        if many and type(params) in (list, tuple):
            rows = [_query_params(sql, row, fragments) for row in params[:_MAX_ROWS]]
            if len(params) > _MAX_ROWS:
                rows.append(f"…{len(params) - _MAX_ROWS} more")
            shown: Any = rows
        else:
            shown = _query_params(sql, params, fragments)
        db = _instance_attr(frame_local(frame, "self"), "db")
        alias = _instance_attr(db, "alias")
        vendor = getattr(type(db), "vendor", None)
        return {
            "sql": sql if isinstance(sql, str) else _describe(sql),
            "params": shown,
            "many": many,
            "alias": alias if isinstance(alias, str) else None,
            "vendor": vendor if isinstance(vendor, str) else None,
        }
    except Exception as error:  # noqa: BLE001
        return {"error": _describe(error)}


def django_query_end_record(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The "django_query_end" record at its return: the query's duration."""
    started = context.pop(id(frame), None) if isinstance(context, dict) else None
    if type(started) is not float:
        return {"duration_ms": None}
    return {"duration_ms": max(0.0, (time.perf_counter() - started) * 1000)}


def django_query_process(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """Both records of a query, from one entry so that they share the start times."""
    if event == "call":
        return django_query_record(frame, event, arg, context)
    return django_query_end_record(frame, event, arg, context)


def _drop_pending(context: dict[Any, Any]) -> None:
    # Calls whose return was never seen (recording stopped meanwhile).
    for key in [k for k in context if type(k) is int]:
        del context[key]


# --- outbound HTTP (http.client, hence urllib.request, urllib3 and requests) --------


def _module_class(module_name: str, class_name: str) -> Any:
    """A class of a module that is imported already, read from the module's dict
    (no module ``__getattr__`` runs); None when there is none."""
    module = sys.modules.get(module_name)
    if type(module) is not types.ModuleType:
        return None
    cls = module.__dict__.get(class_name)
    return cls if isinstance(cls, type) else None


def _http_connection_class() -> Any:
    return _module_class("http.client", "HTTPConnection")


# urllib3's HTTPSConnection derives from its own HTTPConnection, not from
# http.client's HTTPSConnection: both tell a TLS connection.
_HTTPS_CLASSES = (("http.client", "HTTPSConnection"), ("urllib3.connection", "HTTPSConnection"))


def _is_https(conn: Any) -> bool:
    for module_name, class_name in _HTTPS_CLASSES:
        cls = _module_class(module_name, class_name)
        if cls is not None and issubclass(type(conn), cls):
            return True
    return False


_HTTP_EVENTS = frozenset({("putrequest", "call"), ("getresponse", "return")})


def is_http_connection_frame(frame: Any, event: Any, arg: Any, context: Any) -> bool:
    """Filter: the call of putrequest or the return of getresponse of an http.client
    connection."""
    try:
        if (_code_name(frame), event) not in _HTTP_EVENTS:
            return False
        cls = _http_connection_class()
        if cls is None:
            return False
        # type() and the class's own subclass test: no __class__ property runs.
        return issubclass(type(frame_local(frame, "self")), cls)
    except Exception:
        return False


def _connection_address(conn: Any) -> tuple[str | None, int | None]:
    """The host and port `conn` talks to (through a proxy's tunnel, the far end),
    from the instance's own dict.

    http.client keeps ``host``; urllib3's subclass makes ``host`` a property over
    ``_dns_host`` that drops the trailing dot of a fully qualified name, as done
    here. Only exact str and int values are taken: a subclass's methods could run.
    """
    tunnel_host = _instance_attr(conn, "_tunnel_host")
    if type(tunnel_host) is str and tunnel_host:
        host, port = tunnel_host, _instance_attr(conn, "_tunnel_port")
    else:
        host, port = _instance_attr(conn, "host"), _instance_attr(conn, "port")
        if type(host) is not str:
            dns_host = _instance_attr(conn, "_dns_host")
            host = dns_host.rstrip(".") if type(dns_host) is str else None
    # urllib.request passes "user:password@host" on when the URL holds credentials.
    host = host.rpartition("@")[2] if type(host) is str else None
    return host or None, port if type(port) is int else None


def _connection_url(conn: Any, url: Any, context: Any) -> dict[str, Any]:
    if type(url) is not str:
        return {"url": _describe(url), "host": None, "port": None}
    host, port = _connection_address(conn)
    if "://" in url:
        # An absolute URL (sent to a proxy, or given so): it names the host.
        cleaned = clean_url(url, context)
        try:
            parts = urlsplit(cleaned)
            host, port = parts.hostname or host, parts.port or port
        except ValueError:
            pass
        return {"url": cleaned, "host": host, "port": port}
    scheme = "https" if _is_https(conn) else "http"
    default_port = 443 if scheme == "https" else 80
    shown_host = f"[{host}]" if host and ":" in host else (host or "")
    netloc = shown_host if port in (None, default_port) else f"{shown_host}:{port}"
    return {"url": clean_url(f"{scheme}://{netloc}{url}", context), "host": host, "port": port}


def http_request_record(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The "http_request" record at the call of ``HTTPConnection.putrequest``."""
    try:
        conn = frame_local(frame, "self")
        method = frame_local(frame, "method")
        record = {"method": method if isinstance(method, str) else _describe(method)}
        record.update(_connection_url(conn, frame_local(frame, "url"), context))
        if isinstance(context, dict):
            if len(context) > _MAX_PENDING:
                _drop_pending(context)
            context[id(conn)] = (record["method"], record["url"], time.perf_counter())
        return record
    except Exception as error:  # noqa: BLE001
        return {"error": _describe(error)}


def http_response_record(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """The "http_response" record at the return of ``HTTPConnection.getresponse``."""
    try:
        conn = frame_local(frame, "self")
        sent = context.pop(id(conn), None) if isinstance(context, dict) else None
        status = _instance_attr(arg, "status") if arg is not None else None
        reason = _instance_attr(arg, "reason") if arg is not None else None
        record: dict[str, Any] = {
            "status": status if type(status) is int else None,
            "reason": reason if isinstance(reason, str) else None,
            "method": None,
            "url": None,
            "duration_ms": None,
        }
        if type(sent) is tuple and len(sent) == 3:
            record["method"], record["url"] = sent[0], sent[1]
            record["duration_ms"] = max(0.0, (time.perf_counter() - sent[2]) * 1000)
        return record
    except Exception as error:  # noqa: BLE001
        return {"error": _describe(error)}


def http_process(frame: Any, event: Any, arg: Any, context: Any) -> dict[str, Any]:
    """Both HTTP records, from one entry so that the response finds its request."""
    if event == "call":
        return http_request_record(frame, event, arg, context)
    return http_response_record(frame, event, arg, context)
