"""The Django middleware and query records, on the project in tests/django_project."""

import asyncio
import os
import sys

import msgpack
import pytest
from conftest import all_records

django = pytest.importorskip("django")

from django.test.utils import CaptureQueriesContext, override_settings  # noqa: E402
from pemu import db, middleware  # noqa: E402
from pemu.profiler import Profiler  # noqa: E402

SECRET = "Bearer s3cret-value"


@pytest.fixture(scope="module")
def project(django_shop):
    return django_shop


@pytest.fixture
def trace_db(project, tmp_path):
    path = tmp_path / "traces.sqlite3"
    with override_settings(PEMU_DB=str(path)):
        yield path


def saved(path):
    """(source, decoded document) of every saved trace, oldest first."""
    middleware.flush_traces()  # the background writer stores them
    listed = reversed(db.list_traces(path))
    return [
        (t["source"], msgpack.unpackb(db.load_trace(path, t["id"]), strict_map_key=False))
        for t in listed
    ]


def one_trace(path):
    traces = saved(path)
    assert len(traces) == 1, [source for source, _ in traces]
    return traces[0]


def of_type(records, kind):
    return [r for r in records if r["type"] == kind]


def request_with_queries(url, **headers):
    from django.db import connection
    from django.test import Client

    with CaptureQueriesContext(connection) as queries:
        response = Client().get(url, **headers)
    return response, [q["sql"] for q in queries.captured_queries]


def test_html_page_is_one_trace_with_request_queries_and_view(trace_db):
    response, captured = request_with_queries("/products/", HTTP_AUTHORIZATION=SECRET)
    assert response.status_code == 200
    assert b"3 products" in response.content

    source, document = one_trace(trace_db)
    assert source == "GET /products/"
    records = all_records(document)
    plugin_records = [r for r in records if r["type"] != "frame"]
    assert plugin_records[0]["type"] == "django_request"
    assert plugin_records[-1]["type"] == "django_response"

    (request,) = of_type(records, "django_request")
    assert request["method"] == "GET"
    assert request["path"] == "/products/"
    assert request["headers"]["Authorization"] == "[redacted]"
    (response_record,) = of_type(records, "django_response")
    assert response_record["status"] == 200
    assert response_record["content_type"].startswith("text/html")
    assert response_record["duration_ms"] >= 0

    queries = of_type(records, "django_query")
    assert len(captured) == 2
    assert [q["sql"] for q in queries] == captured
    assert all(q["vendor"] == "sqlite" and q["alias"] == "default" for q in queries)
    ends = of_type(records, "django_query_end")
    assert [e["frame_id"] for e in ends] == [q["frame_id"] for q in queries]
    assert all(e["duration_ms"] >= 0 for e in ends)

    view = [(r["event"], r["co_name"]) for r in records if r["type"] == "frame"]
    assert ("call", "product_page") in view
    assert ("return", "product_page") in view
    assert SECRET.encode() not in db.load_trace(trace_db, document["trace_id"])


def test_json_api_redacts_headers_and_query_values(trace_db):
    response, captured = request_with_queries(
        "/api/products/?q=ap&token=abc123",
        HTTP_AUTHORIZATION=SECRET,
        HTTP_X_API_KEY="key-value",
        HTTP_COOKIE="sessionid=cookie-value",
        HTTP_ACCEPT="application/json",
    )
    assert response.json() == {
        "products": [{"name": "apple", "price": "1.50"}, {"name": "grape", "price": "7.25"}]
    }

    _, document = one_trace(trace_db)
    records = all_records(document)
    (request,) = of_type(records, "django_request")
    assert request["query_string"] == "q=ap&token=[redacted]"
    assert request["headers"] == {
        "Authorization": "[redacted]",
        "X-Api-Key": "[redacted]",
        "Cookie": "[redacted]",
        "Accept": "application/json",
    }
    (query,) = of_type(records, "django_query")
    assert len(captured) == 1
    assert 'FROM "shop_product"' in query["sql"]
    assert query["params"] == ["%ap%"]
    (response_record,) = of_type(records, "django_response")
    assert (response_record["status"], response_record["content_type"]) == (
        200,
        "application/json",
    )
    data = db.load_trace(trace_db, document["trace_id"])
    for secret in (SECRET, "key-value", "cookie-value"):
        assert secret.encode() not in data


def test_unevaluated_queryset_stays_unevaluated(trace_db):
    response, captured = request_with_queries("/lazy/")
    assert response.content == b"not evaluated: QuerySet"
    assert captured == []

    _, document = one_trace(trace_db)
    records = all_records(document)
    assert of_type(records, "django_query") == []
    (view_return,) = [
        r for r in records if r.get("co_name") == "lazy_page" and r["event"] == "return"
    ]
    assert "QuerySet object at" in view_return["locals"]["cheap"]


@pytest.mark.parametrize(
    ("settings", "url", "recorded"),
    [
        ({}, "/static/logo.png", False),
        ({"PEMU_IGNORE_PATHS": ["/api/"]}, "/api/products/", False),
        ({"PEMU_IGNORE_PATHS": ["/api/"]}, "/static/logo.png", True),
        ({"DEBUG": False}, "/products/", False),
        ({"DEBUG": False, "PEMU_ENABLED": True}, "/products/", True),
    ],
)
def test_which_requests_are_recorded(trace_db, settings, url, recorded):
    from django.test import Client

    with override_settings(**settings):
        assert Client().get(url).status_code == 200
    assert len(saved(trace_db)) == (1 if recorded else 0)


def test_a_postgresql_store_without_its_driver_stops_the_site_at_start(project, monkeypatch):
    from django.core.exceptions import ImproperlyConfigured
    from pemu.middleware import PemuMiddleware

    monkeypatch.setitem(sys.modules, "psycopg", None)  # not installed
    with (
        override_settings(PEMU_DB="postgresql://team:pw@db.example/traces"),
        pytest.raises(ImproperlyConfigured, match=r"pip install 'pemu\[postgres\]'") as raised,
    ):
        PemuMiddleware(lambda request: None)
    assert "pw@" not in str(raised.value)


def test_requests_get_one_trace_each(trace_db):
    from django.test import Client

    client = Client()
    for url in ["/products/", "/api/products/?q=pe", "/products/"]:
        client.get(url)
    traces = saved(trace_db)
    assert [source for source, _ in traces] == [
        "GET /products/",
        "GET /api/products/",
        "GET /products/",
    ]
    assert [len(of_type(all_records(d), "django_query")) for _, d in traces] == [2, 1, 2]


def test_settings_are_read_once_when_the_middleware_is_built(trace_db, tmp_path, monkeypatch):
    # As Django's own settings: a change applies from the next start.
    from django.test import Client

    client = Client()
    client.get("/products/")  # builds the middleware
    elsewhere = tmp_path / "elsewhere.sqlite3"
    monkeypatch.setenv("PEMU_REDACT", "false")
    with override_settings(PEMU_DB=str(elsewhere)):
        client.get("/products/", HTTP_AUTHORIZATION="Bearer abc")
    traces = saved(trace_db)
    assert len(traces) == 2 and not elsewhere.exists()
    (request,) = of_type(all_records(traces[1][1]), "django_request")
    assert request["headers"]["Authorization"] == "[redacted]"
    monkeypatch.delenv("PEMU_REDACT")
    with override_settings(PEMU_DB=str(elsewhere)):
        Client().get("/products/")  # a new middleware reads them anew
    assert len(saved(elsewhere)) == 1


@pytest.mark.parametrize(
    "engine", ["profile"] + (["monitoring"] if sys.version_info >= (3, 12) else [])
)
def test_request_on_a_recorded_thread_joins_that_recording(trace_db, tmp_path, engine):
    from django.test import Client

    outer_db = tmp_path / "outer.sqlite3"
    with Profiler(db_path=outer_db, source="outer", config={"engine": engine}):
        assert Client().get("/products/").status_code == 200
    assert saved(trace_db) == []
    source, document = one_trace(outer_db)
    assert source == "outer"
    types = [r["type"] for r in all_records(document)]
    assert types.count("django_request") == types.count("django_response") == 1
    assert types.count("django_query") == 2


def test_async_request_records_the_sync_view_thread(trace_db):
    from django.test import AsyncClient

    response = asyncio.run(AsyncClient().get("/products/", headers={"Authorization": SECRET}))
    assert response.status_code == 200

    source, document = one_trace(trace_db)
    assert source == "GET /products/"
    records = all_records(document)
    (request,) = of_type(records, "django_request")
    assert request["headers"]["Authorization"] == "[redacted]"
    assert of_type(records, "django_response")[0]["status"] == 200
    assert len(of_type(records, "django_query")) == 2
    view = [(r["event"], r["co_name"]) for r in records if r["type"] == "frame"]
    assert ("call", "product_page") in view
    # The worker thread is handed back without the hook.
    assert asyncio.run(_profile_of_sync_thread()) is None


async def _profile_of_sync_thread():
    from asgiref.sync import sync_to_async

    return await sync_to_async(sys.getprofile, thread_sensitive=True)()


def _execute(self, sql, params):
    return sys._getframe()


def _executemany(self, sql, param_list):
    return sys._getframe()


class Loud:
    """A parameter whose repr must never run."""

    def __repr__(self):
        raise AssertionError("repr called")


@pytest.mark.parametrize(
    ("sql", "params", "shown"),
    [
        ('SELECT * FROM "t" WHERE "name" = %s', ["pear"], ["pear"]),
        (
            'UPDATE "auth_user" SET "password" = %s, "email" = %s WHERE "id" = %s',
            ["pbkdf2$hash", "a@b.c", 7],
            ["[redacted]", "a@b.c", 7],
        ),
        (
            'INSERT INTO "t" ("name", "api_key") VALUES (%s, %s), (%s, %s)',
            ["a", "k1", "b", "k2"],
            ["a", "[redacted]", "b", "[redacted]"],
        ),
        (
            'SELECT 1 FROM "t" WHERE "t"."token" IN (%s, %s) AND "n" < %s',
            ["x", "y", 3],
            ["[redacted]", "[redacted]", 3],
        ),
        (
            'SELECT 1 FROM t WHERE secret_note LIKE ? AND "n" >= ? LIMIT ?',
            ["%x%", 2, 5],
            ["[redacted]", 2, 5],
        ),
        (
            "SELECT 1 FROM [t] WHERE [session_key] <> %s OR name ilike %s OR `token`!=%s",
            ["a", "n", "b"],
            ["[redacted]", "n", "[redacted]"],
        ),
        ("SELECT %(secret)s, %(n)s", {"secret": "s", "n": 1}, {"secret": "[redacted]", "n": 1}),
        ("SELECT %s", [Loud()], ["<test_builtin_django.Loud>"]),
        ("SELECT %s", list(range(150)), [*range(100), "…50 more"]),
        ("SELECT 1", None, None),
    ],
)
def test_query_parameters_are_bounded_and_redacted(sql, params, shown):
    frame = _execute(None, sql, params)
    record = middleware.django_query_process(frame, "call", None, {})
    assert record["sql"] == sql
    assert record["params"] == shown
    assert record["many"] is False


def test_executemany_shows_bounded_rows():
    rows = [("n", f"secret-{i}") for i in range(30)]
    frame = _executemany(None, 'INSERT INTO "t" ("name", "password") VALUES (%s, %s)', rows)
    record = middleware.django_query_process(frame, "call", None, {})
    assert record["many"] is True
    assert record["params"][:2] == [["n", "[redacted]"], ["n", "[redacted]"]]
    assert record["params"][-1] == "…10 more"
    assert len(record["params"]) == 21


def test_query_report_finds_the_n_plus_one(trace_db):
    from pemu.view import model

    response, captured = request_with_queries("/prices/")
    assert response.status_code == 200 and len(captured) == 6
    middleware.flush_traces()
    (listed,) = db.list_traces(trace_db)
    outline = listed["outline"]
    assert (outline["kind"], outline["status"], outline["queries"]) == ("request", 200, 6)
    assert outline["n_plus_one"] is True and outline["failed"] is False
    (report,) = model.request_reports(model.Trace(db.load_trace(trace_db, listed["id"])))
    assert report["queries"] == 6 and 0 < report["sql_ms"] < report["request_ms"]
    assert [d["count"] for d in report["duplicates"]] == [2]
    (similar,) = report["similar"]
    assert similar["n_plus_one"] and similar["count"] == 3
    from django_project.shop import views

    with open(views.__file__, encoding="utf-8") as source:
        line = next(i for i, text in enumerate(source, 1) if "prices = [" in text)
    assert similar["site"].endswith(f"views.py:{line})")  # the loop in the view


WRITER_SCRIPT = """
import os, signal, sys, time
os.environ["DJANGO_SETTINGS_MODULE"] = "django_project.settings"
import django
django.setup()
from django.db import connection
from django.test import Client
from django_project.shop.models import Product
from pemu import db

with connection.schema_editor() as editor:
    editor.create_model(Product)
Product.objects.create(name="apple", price="1.50")
store = db.store_trace

def slow_store(*args, **kwargs):
    time.sleep(0.2)  # still writing when the process is told to end
    return store(*args, **kwargs)

db.store_trace = slow_store
client = Client()
for _ in range(5):
    assert client.get("/products/").status_code == 200
print("served", flush=True)
if sys.argv[1] == "sigterm":
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(30)
"""


@pytest.mark.parametrize("ending, status", [("exit", 0), ("sigterm", -15)])
def test_background_writer_loses_nothing(tmp_path, ending, status):
    """Requests are answered before their traces are stored; what the writer
    still holds is stored at exit and on SIGTERM, which then ends the process."""
    import subprocess
    from pathlib import Path

    traces = tmp_path / "traces.sqlite3"
    env = dict(
        os.environ,
        PEMU_DB=str(traces),
        PEMU_TEST_DJANGO_DB=str(tmp_path / "shop.sqlite3"),
        PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]),
    )
    done = subprocess.run(
        [sys.executable, "-c", WRITER_SCRIPT, ending],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stdout) == (status, "served\n"), done.stderr
    listed = db.list_traces(traces)
    assert [t["source"] for t in listed] == ["GET /products/"] * 5
