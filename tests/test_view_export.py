"""pemu export: Chrome Trace Event JSON and speedscope files of hand-built traces."""

import json

import pytest
import viewer_traces as v
from pemu.__main__ import main
from pemu.view import export, model


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "db.sqlite3"
    v.save(path, v.sample())
    return path


def exported(db_path, tmp_path, fmt, capsys):
    out = tmp_path / f"out.{fmt}.json"
    assert main(["export", "trc_view", "--db", str(db_path), "--format", fmt, "-o", str(out)]) == 0
    assert "wrote trace trc_view" in capsys.readouterr().err
    return json.loads(out.read_text(encoding="utf-8"))


def test_chrome(db_path, tmp_path, capsys):
    events = exported(db_path, tmp_path, "chrome", capsys)["traceEvents"]
    names = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
    assert names == {1: "MainThread", 2: "worker"}
    slices = {e["name"]: e for e in events if e["ph"] == "X"}
    assert set(slices) == {
        "app.main (app.py:10)",
        "app.numbers (app.py:20)",
        "app.numbers (app.py:22)",
        "app.helper (app.py:30)",
        "app.tail (app.py:50)",
        "app.work (app.py:60)",
        "http_request: GET http://example.test/x",
    }
    work = slices["app.work (app.py:60)"]
    assert (work["pid"], work["tid"], work["cat"]) == (1, 2, "call")
    assert work["ts"] == pytest.approx(2000) and work["dur"] == pytest.approx(500)
    assert work["args"]["arguments"] == {"html": v.XSS}
    assert work["args"]["return_value"] == v.XSS
    assert work["args"]["locals_at_return"] == {"html": v.XSS}
    main_call = slices["app.main (app.py:10)"]
    assert main_call["args"]["return_value"] == {"ok": True, "items": [1, 2]}
    assert slices["app.tail (app.py:50)"]["args"]["status"] == "still running when the trace ended"
    assert slices["app.helper (app.py:30)"]["args"]["status"] == "no return recorded"
    # Slices of one thread nest: each lies inside the one it was called from.
    helper = slices["app.helper (app.py:30)"]
    assert main_call["ts"] <= helper["ts"]
    assert helper["ts"] + helper["dur"] <= main_call["ts"] + main_call["dur"] + 1e-6

    by_cat = {}
    for e in events:
        by_cat.setdefault(e.get("cat"), []).append(e)
    (query,) = by_cat["sql_query"]
    assert (query["ph"], query["s"]) == ("i", "t")
    assert query["args"]["sql"] == "SELECT name FROM users WHERE id = 1"
    # A request closed by its response is a slice on its thread, inside the call.
    (request,) = by_cat["http_request"]
    assert (request["ph"], request["tid"]) == ("X", 2) and request["dur"] == pytest.approx(300)
    assert work["ts"] <= request["ts"] <= request["ts"] + request["dur"] <= work["ts"] + work["dur"]
    assert request["args"]["end"]["status"] == 200 and request["args"]["method"] == "GET"
    assert "http_response" not in by_cat  # it is the end of the request's slice
    (orphan,) = by_cat["return_without_call"]
    assert orphan["args"]["return_value"] == "lost"
    assert by_cat["start_test"][0]["args"]["nodeid"] == "tests/test_app.py::test_tail"


def check_speedscope(document):
    """speedscope's rules for evented profiles."""
    assert document["$schema"] == "https://www.speedscope.app/file-format-schema.json"
    frames = document["shared"]["frames"]
    assert all(isinstance(f["name"], str) for f in frames)
    for profile in document["profiles"]:
        assert (profile["type"], profile["unit"]) == ("evented", "microseconds")
        low, high = profile["startValue"], profile["endValue"]
        assert low <= high
        stack, last = [], low
        for event in profile["events"]:
            assert 0 <= event["frame"] < len(frames)
            assert last <= event["at"] <= high
            last = event["at"]
            if event["type"] == "O":
                stack.append(event["frame"])
            else:
                assert event["type"] == "C" and stack and stack.pop() == event["frame"]
        assert stack == []


def test_speedscope(db_path, tmp_path, capsys):
    document = exported(db_path, tmp_path, "speedscope", capsys)
    check_speedscope(document)
    frames = document["shared"]["frames"]
    assert {"name": "app.main", "file": "app.py", "line": 10} in frames
    profiles = {p["name"]: p for p in document["profiles"]}
    assert set(profiles) == {"MainThread (1)", "worker (2)"}
    main_events = profiles["MainThread (1)"]["events"]
    opened = [frames[e["frame"]]["name"] for e in main_events if e["type"] == "O"]
    assert opened == [
        "app.main",
        "app.numbers",
        "app.numbers",
        "app.numbers",
        "app.helper",
        "app.tail",
    ]
    # The frame still running is closed at the end of the profile.
    assert main_events[-1]["at"] == profiles["MainThread (1)"]["endValue"]


@pytest.mark.parametrize(
    "records",
    [
        pytest.param([], id="empty"),
        pytest.param(
            [v.call(f"f{i}", f"app.f{i}", i * 0.1) for i in range(5)], id="all-still-running"
        ),
        pytest.param(
            [v.call("a", "app.a", 0), v.call("b", "app.b", 0), v.ret("a", "app.a", 0)],
            id="same-timestamps-and-a-cut-frame",
        ),
        pytest.param(
            [v.ret("x", "app.x", 0), v.call("a", "app.a", 1), v.ret("a", "app.a", 0.5)],
            id="orphan-and-time-going-back",
        ),
    ],
)
def test_speedscope_edge_cases(records):
    check_speedscope(export.speedscope(model.Trace(v.pack(v.document(records)))))


def test_export_to_stdout_and_errors(db_path, tmp_path, capsys):
    assert main(["export", "--db", str(db_path)]) == 0  # the newest trace, chrome, stdout
    assert "traceEvents" in json.loads(capsys.readouterr().out)
    target = tmp_path / "no such folder" / "out.json"
    assert main(["export", "--db", str(db_path), "-o", str(target)]) == 1
    assert capsys.readouterr().err.startswith(f"pemu: error: cannot write {target}: ")
    assert main(["export", "trc_nope", "--db", str(db_path)]) == 1
    assert capsys.readouterr().err.startswith("pemu: error: no trace trc_nope in ")
    assert main(["export", "--db", str(db_path), "--format", "svg"]) == 2


def test_values_json_cannot_hold():
    doc = v.document(
        [
            v.call("a", "app.a", 0, local={"raw": b"\x00\xff", 1: "int key", "nan": float("nan")}),
            v.ret("a", "app.a", 0.1, [b"x", float("inf")]),
        ]
    )
    events = list(export.chrome_events(model.Trace(v.pack(doc))))
    text = json.dumps(events, allow_nan=False)  # raises on NaN or bytes left over
    (call,) = [e for e in json.loads(text) if e["ph"] == "X"]
    assert call["args"]["arguments"] == {"raw": "b'\\x00\\xff'", "1": "int key", "nan": "nan"}
    assert call["args"]["return_value"] == ["b'x'", "inf"]
