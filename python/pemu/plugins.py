"""Plugin entries handed to the native recorder.

A plugin tells the recorder that some calls are worth recording in a richer
form than a plain frame, e.g. a framework's request handler.  The recorder
reads the entries once, when a profiler is registered, by calling
``load_plugin_data(config)``; this module is therefore only data plus that
function, and must not hold code that runs while the hook is installed.

Each entry is a ``dict`` with these keys:

``"co_names"`` (list of str, required)
    Names of the code objects (``code.co_name``) the entry applies to.  The
    recorder checks this first, as it is the cheapest test.
``"path_fragment"`` (str, required)
    Substring that the code object's file path must contain, e.g.
    ``"/django/core/handlers/"``.
``"call_type"`` (str, required)
    Record type written when a matching frame is entered.
``"return_type"`` (str, required)
    Record type written when it returns.
``"build_context"`` (callable, optional)
    Called once as ``build_context(config)`` when the profiler is
    registered; returns a dict shared by the entry's records.
``"subtype"`` (str, optional)
    Finer label copied into the records, e.g. the framework's name.
``"call"`` (callable, optional)
    Filter ``call(frame, event, arg, context) -> bool`` run first for every
    matching event; False means no record.
``"process"`` (callable, optional)
    ``process(frame, event, arg, context) -> Mapping`` merged into the record
    (it may replace "type").  `event` is "call" or "return"; `arg` is None at
    a call and the returned value at a return; ``frame.f_locals`` holds the
    arguments.
``"events"`` (sequence of str, optional)
    Event names (``"call"``, ``"return"``) the entry reacts to; all when
    absent.

Callables referenced here run under the hook, so they must live in modules
the recorder skips (:mod:`pemu.pytest_plugin`, :mod:`pemu.middleware`).  They
never raise, never call the traced program's ``__repr__`` and never evaluate
lazy objects.  A record type of "start_test" / "end_test" starts / saves one
trace per test when the profiler has ``one_trace_per_test``.

Built in:

- pytest: "start_test" at the call of ``pytest_runtest_logstart`` and
  "end_test" at the return of ``pytest_runtest_logfinish`` of pemu's own pytest
  plugin (node id, location, outcome); their path only matches that plugin.
- Django: "django_request" (method, path, query string, redacted headers) and
  "django_response" (status, duration) from :class:`pemu.middleware.PemuMiddleware`;
  "django_query" (SQL, bounded and redacted parameters) and
  "django_query_end" (duration) for every query run through Django's cursor
  wrapper.
- Outbound HTTP through ``http.client`` (hence ``urllib.request``, urllib3,
  ``requests`` and most clients): "http_request" (method, URL without
  credentials and with secret query values redacted, host, port) and
  "http_response" (status, duration).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from . import middleware, pytest_plugin, records

__all__ = ["BUILTIN_PLUGINS", "load_plugin_data"]

BUILTIN_PLUGINS: tuple[dict[str, Any], ...] = (
    {
        "co_names": ("pytest_runtest_logstart",),
        "path_fragment": "/pemu/pytest_plugin.py",
        "call_type": records.START_TEST,
        "return_type": records.UNUSED_START_TEST_END,
        "subtype": "pytest",
        "events": ("call",),
        "process": pytest_plugin.start_test_record,
    },
    {
        "co_names": ("pytest_runtest_logfinish",),
        "path_fragment": "/pemu/pytest_plugin.py",
        "call_type": records.UNUSED_END_TEST_START,
        "return_type": records.END_TEST,
        "subtype": "pytest",
        "events": ("return",),
        "process": pytest_plugin.end_test_record,
    },
    {
        "co_names": ("_request_started", "_request_finished"),
        "path_fragment": "/pemu/middleware.py",
        "call_type": records.DJANGO_REQUEST,
        "return_type": records.UNUSED_DJANGO_REQUEST_END,
        "subtype": "django",
        "events": ("call",),
        "build_context": middleware.redaction_context,
        "process": middleware.django_request_process,
    },
    {
        # The innermost execute of Django's cursor wrapper: once per query,
        # whatever the debug wrapper and execute_wrappers add around it.
        "co_names": ("_execute", "_executemany"),
        "path_fragment": "/django/db/backends/utils.py",
        "call_type": records.DJANGO_QUERY,
        "return_type": records.DJANGO_QUERY_END,
        "subtype": "django",
        "build_context": middleware.redaction_context,
        "process": middleware.django_query_process,
    },
    {
        # putrequest: every request's method and URL, also when the caller
        # drives putheader/endheaders itself; getresponse: the status.
        "co_names": ("putrequest", "getresponse"),
        "path_fragment": "/http/client.py",
        "call_type": records.HTTP_REQUEST,
        "return_type": records.HTTP_RESPONSE,
        "subtype": "http.client",
        "call": middleware.is_http_connection_frame,
        "build_context": middleware.redaction_context,
        "process": middleware.http_process,
    },
)


def load_plugin_data(config: Mapping[str, Any] | None) -> list[dict[str, Any]]:
    """Plugin entries to use for a profiler with this config.

    Returns a new list of fresh dicts (the recorder may keep or change them
    without affecting later profilers).  ``config["plugins"] is False`` turns
    plugins off and yields ``[]``.
    """
    if config is not None and not isinstance(config, Mapping):
        raise TypeError(f"config must be a mapping or None, not {type(config).__name__}")
    if config is not None and config.get("plugins") is False:
        return []
    return [dict(entry) for entry in BUILTIN_PLUGINS]
