"""What a trace tells beyond its calls: calls left by an exception, a per-test
trace's own title and times, a request's queries and their report, and the
trace list's columns; in `pemu show`, the exports, the viewer's pages and the
stored listing."""

import json
import subprocess
import sys
import textwrap

import pytest
import viewer_traces as v
from pemu import db
from pemu.__main__ import main
from pemu.db import saving
from pemu.view import export, model
from pemu.view.server import Viewer


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "db.sqlite3"
    for doc in (v.per_test_sample(), v.request_sample(), v.sample()):
        v.save(path, doc)
    return path


def show(capsys, db_path, trace_id, *options):
    assert main(["show", trace_id, "--db", str(db_path), "--width", "140", *options]) == 0
    return capsys.readouterr().out


def test_show_per_test_trace(db_path, capsys):
    out = show(capsys, db_path, "trc_test")
    head, rest = out.split("\n", 1)
    # The test's own title, start, duration and outcome, not the session's.
    assert head.startswith("trace trc_test · tests/test_cart.py::test_total · ")
    assert head.endswith(" · 8 records · 3 ms · failed")
    assert rest == textwrap.dedent(
        """\
        ── MainThread (1): 8 records, 3 ms
        ◆ start_test: tests/test_cart.py::test_total
        tests.test_cart.test_total  tests/test_cart.py:3  1.5 ms  ✗ raised at line 4
          cart.total  cart.py:10  500 µs  ✗ raised at line 12
        ◆ end_test: tests/test_cart.py::test_total → failed
        """
    )


def test_show_request_report(db_path, capsys):
    lines = show(capsys, db_path, "trc_request").splitlines()
    report = lines[lines.index("◆ django_request: GET /books/") + 1 :][:3]
    assert report == [
        "    ▸ GET /books/ → 200: 6 queries, 3 ms in SQL of 10 ms (30%)",
        '    ▸ duplicated ×2: SELECT COUNT(*) FROM "book" []',
        "    ▸ likely N+1: ×3 from shop.views.book_list (shop/views.py:23): "
        'SELECT "author"."name" FROM "author" WHERE "author"."id" = %s',
    ]
    # The view's calls are below the request, up to its response.
    assert "  shop.views.book_list  shop/views.py:20  8 ms → <HttpResponse>" in lines
    assert "    shop.views.price_of  shop/views.py:30  500 µs  ✗ raised at line 31" in lines
    assert lines[-1] == "◆ django_response: → 200 10 ms"


@pytest.mark.parametrize(
    "record, expected",
    [
        ({"line": 12}, "✗ raised at line 12"),
        ({"line": 3, "exception_type": "KeyError", "message": "'sku'"}, "✗ KeyError: 'sku'"),
        ({"exception_type": "ValueError", "message": "a\nb"}, "✗ ValueError: a b"),
        ({"exception_type": "StopAsyncIteration", "message": None}, "✗ StopAsyncIteration"),
        (None, "✗ raised"),
    ],
)
def test_exception_text(record, expected):
    assert model.exception_text(record) == expected


def test_request_report_counts():
    (report,) = model.request_reports(model.Trace(v.pack(v.request_sample())))
    assert (report["queries"], report["status"], report["method"]) == (6, 200, "GET")
    assert report["sql_ms"] == pytest.approx(3.0) and report["request_ms"] == 10.0
    assert [d["count"] for d in report["duplicates"]] == [2]
    (similar,) = report["similar"]
    assert (similar["count"], similar["distinct"], similar["n_plus_one"]) == (3, 3, True)


def test_two_similar_queries_are_not_an_n_plus_one():
    doc = v.request_sample()
    main_list = doc["frames_of_interest"]
    del main_list[6:8]  # the query for author 2
    (report,) = model.request_reports(model.Trace(v.pack(doc)))
    assert [(s["count"], s["n_plus_one"]) for s in report["similar"]] == [(2, False)]


def test_exports_carry_the_story(db_path, tmp_path):
    trace = model.Trace(v.pack(v.per_test_sample()))
    events = list(export.chrome_events(trace))
    assert events[0]["args"]["name"] == "tests/test_cart.py::test_total (trc_test)"
    calls = {e["name"].split(" ")[0]: e for e in events if e.get("cat") == "call"}
    total = calls["cart.total"]
    assert total["cname"] == "terrible" and total["args"]["exception"]["line"] == 12
    assert "return_value" not in total["args"]
    # Times count from the test's start, not from the session's.
    assert 0 <= calls["tests.test_cart.test_total"]["ts"] <= 1000

    request = model.Trace(v.pack(v.request_sample()))
    queries = [e for e in export.chrome_events(request) if e.get("cat") == "django_query"]
    assert len(queries) == 6 and all(q["ph"] == "X" and q["dur"] > 0 for q in queries)
    assert queries[1]["name"].startswith('django_query: SELECT "author"."name"')
    names = [f["name"] for f in export.speedscope(trace)["shared"]["frames"]]
    assert "cart.total ✗ raised" in names
    spans = [f["name"] for f in export.speedscope(request)["shared"]["frames"]]
    assert any(name.startswith("django_query: SELECT COUNT(*)") for name in spans)


def test_viewer_pages(db_path, tmp_path):
    viewer = Viewer(str(db_path))
    summary = viewer.summary_page("trc_test", {})
    assert summary["title"] == "tests/test_cart.py::test_total"
    assert summary["created"] == pytest.approx(v.T0 + 5.0)
    assert summary["duration"] == pytest.approx(3000)
    assert summary["test"]["outcome"] == "failed"
    rows = viewer.children_page("trc_test", {})["items"]
    (raising,) = [r for r in rows if r["label"] == "tests.test_cart.test_total"]
    assert (raising["status"], raising["raised"]) == ("raised", "✗ raised at line 4")
    detail = viewer.detail_page("trc_test", str(raising["id"]), {})
    assert detail["exception"] == "✗ raised at line 4" and "return_value" not in detail

    request = viewer.summary_page("trc_request", {})
    (report,) = request["requests"]
    assert report["lines"][0] == "GET /books/ → 200: 6 queries, 3 ms in SQL of 10 ms (30%)"
    flame = viewer.flame_page("trc_request", {"width": "2000"})
    labels = [flame["labels"][s[5]] for s in flame["threads"][0]["slices"]]
    assert labels.count('django_query: SELECT COUNT(*) FROM "book"') == 2
    query = next(s for s in flame["threads"][0]["slices"] if "COUNT" in flame["labels"][s[5]])
    assert query[1] == 2  # under the view that ran it, under the request
    assert query[3] - query[2] == pytest.approx(500, rel=1e-3)  # its duration, in µs


def test_listing_outline(db_path):
    outlines = {t["id"]: t["outline"] for t in db.list_traces(db_path)}
    assert outlines["trc_test"] == {
        "kind": "test",
        "nodeid": "tests/test_cart.py::test_total",
        "outcome": "failed",
        "failed": True,
        "duration": pytest.approx(0.003),
        "queries": 0,
        "raised": 2,
    }
    assert outlines["trc_request"] == {
        "kind": "request",
        "method": "GET",
        "path": "/books/",
        "status": 200,
        "failed": False,
        "duration": 0.01,
        "queries": 6,
        "raised": 1,
        "n_plus_one": True,
    }
    assert outlines["trc_view"] == {"kind": "run", "failed": False, "queries": 0, "raised": 0}


def test_listing_counts_records_not_values_that_look_like_them(tmp_path):
    # A local holding what a query's, an exception's or a cut's record holds is
    # a value of a frame record, not such a record.
    look_alikes = {
        "query": {"type": "django_query", "sql": "SELECT 1"},
        "raised": {"type": "exception", "line": 3},
        "cut": {"type": "trace_cut", "dropped_records": 5, "dropped_bytes": 50},
    }
    main_list = [
        v.call("f", "app.handle", 0.0, local=look_alikes),
        v.ret("f", "app.handle", 0.001, value=look_alikes["query"], local=look_alikes),
    ]
    v.save(tmp_path / "db.sqlite3", v.document(main_list))
    (listed,) = db.list_traces(tmp_path / "db.sqlite3")
    assert (listed["outline"]["queries"], listed["outline"]["raised"]) == (0, 0)
    assert listed["dropped_records"] is None
    data = v.pack(v.document(main_list + [v.exception("f", 0.001, 3)]))
    assert db.trace_summary(data)["outline"]["raised"] == 1


def test_listing_marks_a_program_that_raised(tmp_path):
    main_list = [
        v.call("m", "__main__.<module>", 0, path="app.py:0"),
        v.exception("m", 0.001, 3),
        v.ret("m", "__main__.<module>", 0.001, path="app.py:3"),
    ]
    main_list[0]["co_name"] = main_list[2]["co_name"] = "<module>"
    v.save(tmp_path / "db.sqlite3", v.document(main_list))
    (listed,) = db.list_traces(tmp_path / "db.sqlite3")
    assert listed["outline"]["failed"] is True
    # A module frame's line shows as its first line, not 0.
    trace = model.Trace(v.pack(v.document(main_list)))
    assert trace.path_of(0) == "app.py:1"


def test_pending_trace_keeps_its_outline(tmp_path, monkeypatch):
    path = str(tmp_path / "db.sqlite3")
    monkeypatch.setattr(saving, "_store", _busy)
    saved = db.store_trace(path, "trc_test", v.pack(v.per_test_sample()), 0, warn=False)
    assert saved.pending
    monkeypatch.undo()
    db.move_pending(path)
    (listed,) = db.list_traces(path)
    assert listed["outline"]["outcome"] == "failed"


def _busy(*args):
    import sqlite3

    raise sqlite3.OperationalError("database is locked")


def test_show_header_is_whole_when_piped(tmp_path):
    doc = v.per_test_sample()
    long_id = "tests/test_cart.py::test_total[" + "x" * 150 + "]"
    doc["frames_of_interest"][0]["nodeid"] = long_id
    v.save(tmp_path / "db.sqlite3", doc)
    shown = subprocess.run(
        [sys.executable, "-m", "pemu", "show", "--db", str(tmp_path / "db.sqlite3")],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout
    assert long_id in shown.splitlines()[0]


def test_locals_leave_out_module_dunders(tmp_path, capsys):
    module_locals = {
        "__name__": "__main__",
        "__loader__": "<loader>",
        "__spec__": None,
        "__cached__": None,
        "__builtins__": "<module 'builtins'>",
        "total": 3,
    }
    doc = v.document([v.call("m", "__main__.<module>", 0, local=module_locals)])
    v.save(tmp_path / "db.sqlite3", doc)
    out = show(capsys, tmp_path / "db.sqlite3", "trc_view", "--locals")
    assert "· total = 3" in out and "· __name__ = '__main__'" in out
    assert "__loader__" not in out and "__spec__" not in out and "__builtins__" not in out
    everything = show(capsys, tmp_path / "db.sqlite3", "trc_view", "--all-locals")
    assert "· __loader__ = <loader>" in everything and "· __cached__ = None" in everything


def test_json_of_the_listing_is_plain(db_path):
    # The viewer sends the listing as JSON as it is.
    assert json.loads(json.dumps(db.list_traces(db_path), allow_nan=False))


def test_traces_command_shows_results(db_path, capsys):
    assert main(["traces", "--db", str(db_path)]) == 0
    rows = {line.split()[0]: line.split() for line in capsys.readouterr().out.splitlines()[1:]}
    # ... RESULT DURATION QUERIES SOURCE (empty cells leave no word)
    assert rows["trc_test"][-3:] == ["✗failed", "3ms", "tests/test_cart.py::test_total"]
    assert rows["trc_request"][-5:] == ["200", "10ms", "6(N+1)", "GET", "/books/"]


def test_calls_below_an_unanswered_request_keep_their_place():
    doc = v.document(
        [
            v.call("a", "app.a", 0),
            v.plugin("http_request", 0.1, method="GET", url="http://x.test/"),
            v.call("b", "app.b", 0.2),
            v.ret("b", "app.b", 0.3),
            v.ret("a", "app.a", 0.4),
        ]
    )
    trace = model.Trace(v.pack(doc))
    slices = trace.slices(trace.threads[0], trace.t0, trace.t1, pixel=1e-6)
    assert [(trace.label_of(n), depth) for n, depth, *_ in slices] == [("app.a", 0), ("app.b", 2)]
    events = export.speedscope(trace)["profiles"][0]["events"]
    assert [(e["type"], e["frame"]) for e in events] == [("O", 0), ("O", 1), ("C", 1), ("C", 0)]


def test_a_test_lasts_as_pytest_measured_it(tmp_path):
    # pytest's setup + call + teardown, without its reporting after the test.
    doc = v.per_test_sample()
    doc["frames_of_interest"][-1]["duration"] = 0.0012
    trace = model.Trace(v.pack(doc))
    assert trace.duration() == 0.0012
    assert " · 1.2 ms · failed" in render_header(trace)
    v.save(tmp_path / "db.sqlite3", doc)
    (listed,) = db.list_traces(tmp_path / "db.sqlite3")
    assert listed["outline"]["duration"] == 0.0012


def render_header(trace):
    from pemu.view.show import header

    return header(trace)
