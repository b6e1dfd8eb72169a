"""One vocabulary of record types: pemu.records lists them with their fields, the
recorder's header names the types it writes itself, docs/format.md describes
them, and the records of real traces hold exactly those fields."""

import re
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

import msgpack
import pytest
from conftest import all_records, decode, record
from fixtures import memory
from pemu import db, records

ROOT = Path(__file__).parent.parent
pytest_plugins = ["pytester"]


def test_the_recorders_header_names_the_same_types():
    header = (ROOT / "src" / "record_types.hpp").read_text()
    named = dict(re.findall(r"constexpr std::string_view (\w+) = \"(\w+)\";", header))
    assert named, "no type found in the header"
    for constant, value in named.items():
        assert getattr(records, constant.upper()) == value
        assert value in records.TYPES


def test_the_format_page_describes_every_type_and_field():
    page = re.sub(r"```.*?```", "", (ROOT / "docs" / "format.md").read_text(), flags=re.S)
    quoted = set(re.findall(r"`([^`\n]+)`", page))
    for field in records.COMMON_FIELDS:
        assert field in quoted, field
    for record_type in records.TYPES.values():
        assert record_type.name in quoted, record_type.name
        for field in record_type.fields:
            assert field in quoted, (record_type.name, field)


def assert_in_vocabulary(found):
    """Every record is of a listed type and holds its fields and the common
    ones, nothing else (a plugin's record may hold an error text instead)."""
    for rec in found:
        known = records.TYPES.get(rec.get("type"))
        assert known is not None, rec
        expected = set(records.COMMON_FIELDS) | set(known.fields)
        if known.plugin and "error" in rec:
            expected = set(records.COMMON_FIELDS) | {"subtype", "error"}
        assert set(rec) == expected, (known.name, sorted(set(rec) ^ expected))


class _Ok(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the handler's own name
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


TESTS = """
import urllib.request

def fetch(url):
    return urllib.request.urlopen(url).read()

def fail():
    raise ValueError("boom")

def test_outbound_and_raised():
    assert fetch("{url}") == b"ok"
    try:
        fail()
    except ValueError:
        pass
"""


def test_records_of_a_recorded_test_session(pytester, tmp_path):
    server = HTTPServer(("127.0.0.1", 0), _Ok)
    serving = threading.Thread(target=server.handle_request)
    serving.start()
    pytester.makepyfile(TESTS.format(url=f"http://127.0.0.1:{server.server_port}/x"))
    db_path = tmp_path / "traces.sqlite3"
    result = pytester.runpytest_subprocess("--pemu", f"--pemu-db={db_path}")
    serving.join(timeout=10)
    server.server_close()
    result.assert_outcomes(passed=1)
    (listed,) = db.list_traces(db_path)
    found = all_records(msgpack.unpackb(db.load_trace(db_path, listed["id"]), strict_map_key=False))
    types = {rec["type"] for rec in found}
    want = {records.START_TEST, records.END_TEST, records.FRAME, records.EXCEPTION}
    assert want | {records.HTTP_REQUEST, records.HTTP_RESPONSE} <= types
    assert_in_vocabulary(found)


def test_records_of_a_cut_trace():
    profiler, _ = record(memory.loop, 20_000, config={"max_trace_size": 300_000})
    found = all_records(decode(profiler.native_profiler.build_trace()))
    assert records.TRACE_CUT in {rec["type"] for rec in found}
    assert_in_vocabulary(found)


def test_records_of_a_django_request(django_shop, tmp_path):
    pytest.importorskip("django")
    from django.test import Client
    from django.test.utils import override_settings
    from pemu import middleware

    path = tmp_path / "traces.sqlite3"
    with override_settings(PEMU_DB=str(path)):
        assert Client().get("/products/").status_code == 200
        middleware.flush_traces()
    (listed,) = db.list_traces(path)
    found = all_records(msgpack.unpackb(db.load_trace(path, listed["id"]), strict_map_key=False))
    want = {records.DJANGO_REQUEST, records.DJANGO_RESPONSE, records.DJANGO_QUERY}
    assert want | {records.DJANGO_QUERY_END} <= {rec["type"] for rec in found}
    assert_in_vocabulary(found)
