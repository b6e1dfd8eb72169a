"""The record types of a trace and their fields, in one place.

Every record of a trace document is a map with a ``"type"``. The recorder
(``src/record_types.hpp`` names the types it writes itself; a test holds the
two lists together), the plugins that make records, the store's outline and
the viewer all take the types from here, and docs/format.md describes each of
them (a test checks that it names every type and field listed here).

Besides its own fields, every record holds the fields of :data:`COMMON_FIELDS`.
"""

from __future__ import annotations

import dataclasses

__all__ = [
    "COMMON_FIELDS",
    "DJANGO_QUERY",
    "DJANGO_QUERY_END",
    "DJANGO_REQUEST",
    "DJANGO_RESPONSE",
    "END_TEST",
    "EXCEPTION",
    "FRAME",
    "HTTP_REQUEST",
    "HTTP_RESPONSE",
    "START_TEST",
    "TRACE_CUT",
    "TYPES",
    "RecordType",
]

FRAME = "frame"
EXCEPTION = "exception"
TRACE_CUT = "trace_cut"
START_TEST = "start_test"
END_TEST = "end_test"
DJANGO_REQUEST = "django_request"
DJANGO_RESPONSE = "django_response"
DJANGO_QUERY = "django_query"
DJANGO_QUERY_END = "django_query_end"
HTTP_REQUEST = "http_request"
HTTP_RESPONSE = "http_response"

#: What every record holds, whatever its type.
COMMON_FIELDS = (
    "type",
    "frame_id",
    "timestamp",
    "thread",
    "thread_native_id",
    "user_code_call_site",
)


@dataclasses.dataclass(frozen=True)
class RecordType:
    """One type of record: its name, its own fields, who makes it, and the type of
    the record that opens what it closes (a response closes its request)."""

    name: str
    fields: tuple[str, ...]
    made_by: str
    closes: str | None = None
    # A plugin's records carry the plugin's name, and an "error" text in place
    # of their own fields when those could not be read.
    plugin: bool = False


TYPES: dict[str, RecordType] = {
    t.name: t
    for t in (
        RecordType(FRAME, ("path", "co_name", "qualname", "event", "arg", "locals"), "recorder"),
        RecordType(EXCEPTION, ("line",), "recorder"),
        RecordType(TRACE_CUT, ("dropped_records", "dropped_bytes"), "recorder"),
        RecordType(START_TEST, ("subtype", "nodeid", "location"), "pytest", plugin=True),
        RecordType(
            END_TEST,
            ("subtype", "nodeid", "outcome", "phases", "duration", "message"),
            "pytest",
            closes=START_TEST,
            plugin=True,
        ),
        RecordType(
            DJANGO_REQUEST,
            ("subtype", "method", "path", "query_string", "headers"),
            "django",
            plugin=True,
        ),
        RecordType(
            DJANGO_RESPONSE,
            ("subtype", "status", "content_type", "duration_ms"),
            "django",
            closes=DJANGO_REQUEST,
            plugin=True,
        ),
        RecordType(
            DJANGO_QUERY,
            ("subtype", "sql", "params", "many", "alias", "vendor"),
            "django",
            plugin=True,
        ),
        RecordType(
            DJANGO_QUERY_END,
            ("subtype", "duration_ms"),
            "django",
            closes=DJANGO_QUERY,
            plugin=True,
        ),
        RecordType(
            HTTP_REQUEST, ("subtype", "method", "url", "host", "port"), "http.client", plugin=True
        ),
        RecordType(
            HTTP_RESPONSE,
            ("subtype", "status", "reason", "method", "url", "duration_ms"),
            "http.client",
            closes=HTTP_REQUEST,
            plugin=True,
        ),
    )
}

#: A plugin entry names a record type for both events of the frame it watches;
#: an entry that records only one of them names the other with one of these,
#: which no trace ever holds.
UNUSED_START_TEST_END = "start_test_end"
UNUSED_END_TEST_START = "end_test_start"
UNUSED_DJANGO_REQUEST_END = "django_request_end"
