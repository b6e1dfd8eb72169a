"""pemu serve: the JSON pages of the web viewer and what it refuses to do."""

import http.client
import json
import os
import sqlite3
import threading

import pytest
import viewer_traces as v
from pemu.view.server import make_server


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("view") / "db.sqlite3"
    v.save(path, v.sample())
    # A call with 450 children, for paging.
    many = [v.call("p", "app.parent", 0, path="lib/app.py:3")]
    for i in range(450):
        many += [
            v.call(f"c{i}", "app.child", 0.001 * (i + 1)),
            v.ret(f"c{i}", "app.child", 0.001 * (i + 1), i),
        ]
    many.append(v.ret("p", "app.parent", 1))
    # Same start as trc_view: listed after it, by id.
    v.save(path, v.document(many, trace_id="trc_many", source="many children"))
    return path


@pytest.fixture(scope="module")
def server(db_path):
    httpd = make_server(str(db_path), "127.0.0.1", 0)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield httpd
    httpd.shutdown()
    httpd.server_close()


def request(server, path, method="GET", headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=30)
    try:
        # skip_host: the Host header is ours to set (or leave as it is).
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        sent = {"Host": f"127.0.0.1:{server.server_address[1]}", **(headers or {})}
        if body is not None:
            sent["Content-Length"] = str(len(body))
        for name, value in sent.items():
            conn.putheader(name, value)
        conn.endheaders(body)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def get_json(server, path):
    status, headers, body = request(server, path)
    assert status == 200, body
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    return json.loads(body)


def test_trace_list(server):
    page = get_json(server, "/api/traces")
    assert [t["id"] for t in page["traces"]] == ["trc_view", "trc_many"]  # newest first
    assert page["traces"][0]["source"] == "python app.py"
    assert page["traces"][0]["records"] == 17
    assert page["traces"][0]["size"] > 0


def test_pages_of_a_trace(server):
    summary = get_json(server, "/api/traces/trc_view")
    assert [(t["name"], t["native_id"], t["records"]) for t in summary["threads"]] == [
        ("MainThread", 1, 13),
        ("worker", 2, 4),
    ]
    top = get_json(server, "/api/traces/trc_view/children?thread=0")
    assert [(i["label"], i["status"], i["children"]) for i in top["items"]] == [
        ("app.main", "returned", 6),
        ("app.tail", "running", 1),
    ]
    main_id = top["items"][0]["id"]
    inside = get_json(server, f"/api/traces/trc_view/children?node={main_id}")["items"]
    assert [(i["kind"], i["label"], i.get("value"), i.get("summary")) for i in inside] == [
        ("call", "app.numbers", "1", None),
        ("plugin", "sql_query", None, "SELECT name FROM users WHERE id = 1 200 µs"),
        ("call", "app.numbers", "2", None),
        ("call", "app.numbers", "None", None),
        ("orphan", "app.stray", "'lost'", None),
        ("call", "app.helper", None, None),
    ]
    worker = get_json(server, "/api/traces/trc_view/children?thread=1")["items"][0]
    detail = get_json(server, f"/api/traces/trc_view/nodes/{worker['id']}")
    assert detail["arguments"] == {"html": v.XSS}
    assert detail["return_value"] == v.XSS
    assert detail["locals"] == {"html": v.XSS}
    assert detail["thread"]["name"] == "worker"
    assert [p["type"] for p in detail["plugins"]] == ["http_request", "http_response"]
    assert detail["plugins"][0]["record"]["url"] == "http://example.test/x"
    # A relative path is made absolute against the server's working directory.
    assert detail["link"] == "vscode://file" + os.path.join(os.getcwd(), "app.py") + ":60"

    request_node = get_json(server, f"/api/traces/trc_view/children?node={worker['id']}")["items"][
        0
    ]
    plugin = get_json(server, f"/api/traces/trc_view/nodes/{request_node['id']}")
    assert plugin["record"]["method"] == "GET"
    assert plugin["closed_by"]["status"] == 200
    assert [a["label"] for a in plugin["ancestors"]] == ["app.work"]


def test_children_are_paged(server):
    (parent,) = get_json(server, "/api/traces/trc_many/children")["items"]
    assert parent["children"] == 450
    seen = []
    for offset in (0, 200, 400):
        page = get_json(
            server, f"/api/traces/trc_many/children?node={parent['id']}&offset={offset}"
        )
        assert page["total"] == 450
        seen += [int(i["value"]) for i in page["items"]]
    assert seen == list(range(450))
    big = get_json(server, f"/api/traces/trc_many/children?node={parent['id']}&limit=100000")
    assert len(big["items"]) == 450  # capped at 500 a page
    last = get_json(server, f"/api/traces/trc_many/nodes/{parent['id'] + 450}")
    assert last["position"] == 449 and last["ancestors"][0]["position"] == 0
    assert last["link"] == "vscode://file" + os.path.join(os.getcwd(), "app.py") + ":1"


def test_flame_chart_data_is_bounded(server):
    page = get_json(server, "/api/traces/trc_many/flame?width=100")
    (thread,) = page["threads"]
    labels = page["labels"]
    assert len(thread["slices"]) < 120
    merged = sum(s[4] for s in thread["slices"] if labels[s[5]] == "app.child")
    assert merged == 450
    window = get_json(server, "/api/traces/trc_many/flame?from=100000&to=200000&width=100")
    starts = [s[2] for s in window["threads"][0]["slices"] if window["labels"][s[5]] == "app.child"]
    assert starts and all(99_000 <= s <= 200_000 for s in starts)


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW"])
def test_only_get_and_head(server, method):
    status, headers, _ = request(server, "/api/traces", method=method, body=b"{}")
    assert status == 405
    assert headers["Allow"] == "GET, HEAD"


def test_head(server):
    status, headers, body = request(server, "/api/traces/trc_view", method="HEAD")
    assert (status, body) == (200, b"")
    assert headers["Content-Type"].startswith("application/json")


@pytest.mark.parametrize(
    "path",
    [
        "/../pyproject.toml",
        "/%2e%2e/%2e%2e/etc/passwd",
        "/static/../../../etc/passwd",
        "/static/%2e%2e/server.py",
        "/static/server.py",
        "/static/app.js/",
        "/index.html",
        "/api/traces/../traces",
        "/api/traces/trc_view/nodes/99999",
        "/api/traces/trc_view/nodes/-1",
        "/api/traces/trc_view%00",
        "/api/traces/x'%20OR%20'1'='1",
        "/api/traces/trc_view'--/children",
        "/api/traces/%27%3B%20DROP%20TABLE%20traces%3B--",
        "/api/traces/" + "a" * 101,
    ],
)
def test_no_other_files_and_no_other_sql(server, db_path, path):
    status, headers, body = request(server, path)
    assert status == 404
    assert json.loads(body) == {"error": "not found"}
    assert headers["X-Content-Type-Options"] == "nosniff"
    with sqlite3.connect(db_path) as conn:
        assert conn.execute("SELECT count(*) FROM traces").fetchone() == (2,)


def test_security_headers_and_assets(server):
    for path, kind in [("/", "text/html"), ("/static/app.js", "text/javascript")]:
        status, headers, body = request(server, path)
        assert status == 200 and headers["Content-Type"].startswith(kind)
        assert headers["Content-Security-Policy"].startswith("default-src 'self'")
        assert headers["X-Content-Type-Options"] == "nosniff"
    # The page's script never parses data as markup.
    assert b"innerHTML" not in request(server, "/static/app.js")[2]


def test_trace_text_is_json_not_markup(server):
    worker = get_json(server, "/api/traces/trc_view/children?thread=1")["items"][0]
    status, headers, body = request(server, f"/api/traces/trc_view/nodes/{worker['id']}")
    assert status == 200 and headers["Content-Type"] == "application/json; charset=utf-8"
    assert b"<" not in body  # escaped as \u003c: nothing in it reads as a tag
    assert json.loads(body)["return_value"] == "<script>alert(1)</script>"


@pytest.mark.parametrize("host", ["evil.example", "evil.example:80", "127.0.0.1.evil.example"])
def test_other_host_names_are_refused(server, host):
    status, _, _ = request(server, "/api/traces", headers={"Host": host})
    assert status == 403


def test_bad_parameters(server):
    status, _, body = request(server, "/api/traces/trc_view/children?offset=abc")
    assert status == 400 and b"offset" in body
    status, _, _ = request(server, "/api/traces/trc_view/flame?from=nan")
    assert status == 400


def test_missing_database_is_not_created(tmp_path):
    missing = tmp_path / "none.sqlite3"
    httpd = make_server(str(missing), "127.0.0.1", 0)
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        page = get_json(httpd, "/api/traces")
        assert page["traces"] == [] and page["problem"].startswith("no database at ")
        assert request(httpd, "/api/traces/trc_view")[0] == 503
    finally:
        httpd.shutdown()
        httpd.server_close()
    assert not missing.exists()


def test_listens_on_loopback_by_default(db_path):
    httpd = make_server(str(db_path), port=0)
    try:
        assert httpd.server_address[0] == "127.0.0.1"
    finally:
        httpd.server_close()


def test_cut_trace_says_so(tmp_path):
    path = tmp_path / "db.sqlite3"
    v.save(path, v.cut_sample())
    v.save(path, v.document([v.call("a", "app.a", 0)], trace_id="trc_whole", source="whole"))
    httpd = make_server(str(path), "127.0.0.1", 0)
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        listed = {t["id"]: t["dropped_records"] for t in get_json(httpd, "/api/traces")["traces"]}
        assert listed == {"trc_cut": 12_355, "trc_whole": None}
        summary = get_json(httpd, "/api/traces/trc_cut")
        assert (summary["dropped_records"], summary["dropped_bytes"]) == (12_355, 4_700_500)
        assert [t["dropped_records"] for t in summary["threads"]] == [12_345, 10]
        (worker,) = get_json(httpd, "/api/traces/trc_cut/children?thread=1")["items"]
        assert worker["status"] == "cut"  # opened before the cut, its return left out
        (gap,) = get_json(httpd, f"/api/traces/trc_cut/children?node={worker['id']}")["items"]
        assert (gap["kind"], gap["status"], gap["dropped_records"]) == ("gap", "gap", 10)
        detail = get_json(httpd, f"/api/traces/trc_cut/nodes/{gap['id']}")
        assert detail["record"]["dropped_bytes"] == 500
    finally:
        httpd.shutdown()
        httpd.server_close()


def test_one_trace_index_in_memory_at_a_time(db_path, monkeypatch):
    from pemu.view import server as view_server

    built, alive, most = [], [0], [0]
    real = view_server.Trace

    def counting_trace(*args, **kwargs):
        alive[0] += 1
        most[0] = max(most[0], alive[0])
        try:
            threading.Event().wait(0.05)  # long enough for the other thread to come
            built.append(kwargs["trace_id"])
            return real(*args, **kwargs)
        finally:
            alive[0] -= 1

    monkeypatch.setattr(view_server, "Trace", counting_trace)
    viewer = view_server.Viewer(str(db_path))
    readers = [threading.Thread(target=viewer.trace, args=(t,)) for t in ("trc_view", "trc_many")]
    for thread in readers:
        thread.start()
    for thread in readers:
        thread.join()
    assert sorted(built) == ["trc_many", "trc_view"]
    assert most[0] == 1
    assert len(viewer._traces) == 1
