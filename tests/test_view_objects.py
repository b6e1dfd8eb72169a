"""A recorded program whose values are objects, through every reader: the
trace list, ``pemu show``, both exports and the web viewer's JSON pages. Each
shows an object by its type and attributes, what the recorder left out as a
mark, and a dict that only looks like an object as a dict."""

import http.client
import json
import subprocess
import sys
import threading

import pytest
import viewer_traces as v
from pemu import db
from pemu.__main__ import main
from pemu.view.server import make_server

# The arguments of objects.pack, as one line and as JSON.
ARGUMENTS = {
    "point": ("__main__.Point(x=1, y=2)", {"__type__": "__main__.Point", "x": 1, "y": 2}),
    "pair": (
        "__main__.Pair(left='l', right=[3])",
        {"__type__": "__main__.Pair", "left": "l", "right": [3]},
    ),
    "cart": (
        "__main__.Cart(owner='ada', items=[1, 2], me=__main__.Cart(… recursion))",
        {
            "__type__": "__main__.Cart",
            "owner": "ada",
            "items": [1, 2],
            "me": {"__type__": "__main__.Cart", "…": "recursion"},
        },
    ),
    "chain": (
        "__main__.Node(child=__main__.Node(child=__main__.Node(… too deep)))",
        {
            "__type__": "__main__.Node",
            "child": {
                "__type__": "__main__.Node",
                "child": {"__type__": "__main__.Node", "…": "too deep"},
            },
        },
    ),
    "plain": (
        "{'__type__': 'not.an.Object', 'owner': 'bob'}",
        {"\\__type__": "not.an.Object", "owner": "bob"},
    ),
}
RETURNED = "{'point': __main__.Point(x=1, y=2), 'cart': " + ARGUMENTS["cart"][0] + "}"


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """(database, trace id) of one run of the objects program."""
    folder = tmp_path_factory.mktemp("objects")
    (folder / "objects.py").write_text(v.OBJECTS_PROGRAM, encoding="utf-8")
    db_path = folder / "db.sqlite3"
    command = [sys.executable, "-m", "pemu", "run", "--quiet", "--db", str(db_path), "objects.py"]
    subprocess.run(command, cwd=folder, check=True, capture_output=True, timeout=120)
    (row,) = db.list_traces(str(db_path))
    return db_path, row["id"]


def test_listed_and_summarised(recorded, capsys):
    db_path, trace_id = recorded
    (row,) = db.list_traces(str(db_path))
    assert (row["source"], row["outline"]["kind"], row["outline"]["failed"]) == (
        "objects.py",
        "run",
        False,
    )
    assert main(["traces", "--db", str(db_path)]) == 0
    assert trace_id in capsys.readouterr().out


def test_show(recorded, capsys):
    db_path, trace_id = recorded
    assert main(["show", trace_id, "--db", str(db_path), "--locals", "--width", "300"]) == 0
    lines = capsys.readouterr().out.splitlines()
    (pack,) = [i for i, line in enumerate(lines) if line.lstrip().startswith("__main__.pack  ")]
    assert lines[pack].endswith(" → " + RETURNED)
    shown = dict(line.strip().removeprefix("· ").split(" = ", 1) for line in lines[pack + 1 :])
    for name, (line, _) in ARGUMENTS.items():
        assert shown[name] == line
    # More attributes than the recorder writes: the line ends at the width, and
    # the type's own name leaves room for more of them.
    assert shown["wide"].startswith("Wide(a0=0, a1=1, ") and shown["wide"].endswith("…")


def test_show_narrow(recorded, capsys):
    db_path, trace_id = recorded
    assert main(["show", trace_id, "--db", str(db_path), "--locals", "--width", "60"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert all(len(line) <= 60 for line in lines)
    assert any(line.strip() == "· point = __main__.Point(x=1, y=2)" for line in lines)
    assert any(line.strip().startswith("· cart = Cart(owner='ada', items=[1, 2]") for line in lines)


def exported(recorded, tmp_path, fmt):
    db_path, trace_id = recorded
    out = tmp_path / f"objects.{fmt}.json"
    command = ["export", trace_id, "--db", str(db_path), "--format", fmt, "-o", str(out)]
    assert main(command) == 0
    return json.loads(out.read_text(encoding="utf-8"))


def test_chrome_export(recorded, tmp_path):
    events = exported(recorded, tmp_path, "chrome")["traceEvents"]
    (pack,) = [e for e in events if e["name"].startswith("__main__.pack (")]
    arguments = pack["args"]["arguments"]
    for name, (_, value) in ARGUMENTS.items():
        assert arguments[name] == value
    wide = arguments["wide"]
    assert wide["__type__"] == "__main__.Wide" and wide["…50 more"] == "…"
    assert pack["args"]["return_value"] == {
        "point": ARGUMENTS["point"][1],
        "cart": ARGUMENTS["cart"][1],
    }


def test_speedscope_export(recorded, tmp_path):
    document = exported(recorded, tmp_path, "speedscope")
    names = {frame["name"] for frame in document["shared"]["frames"]}
    assert {"__main__.main", "__main__.pack", "__main__.Cart.__init__"} <= names


@pytest.fixture(scope="module")
def viewer(recorded):
    httpd = make_server(str(recorded[0]), "127.0.0.1", 0)
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()

    def get(path):
        conn = http.client.HTTPConnection("127.0.0.1", httpd.server_address[1], timeout=30)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            assert response.status == 200
            return json.loads(response.read())
        finally:
            conn.close()

    yield get
    httpd.shutdown()
    httpd.server_close()


def test_viewer_pages(recorded, viewer):
    trace_id = recorded[1]
    (listed,) = viewer("/api/traces")["traces"]
    assert listed["id"] == trace_id
    summary = viewer(f"/api/traces/{trace_id}")
    assert summary["records"] > 0
    node, rows = -1, viewer(f"/api/traces/{trace_id}/children")["items"]
    for label in ("__main__.<module>", "__main__.main", "__main__.pack"):
        (row,) = [r for r in rows if r["label"] == label]
        node = row["id"]
        rows = viewer(f"/api/traces/{trace_id}/children?node={node}")["items"]
    # The tree's row: one line, type names and all.
    assert row["value"] == RETURNED
    detail = viewer(f"/api/traces/{trace_id}/nodes/{node}")
    for name, (_, value) in ARGUMENTS.items():
        assert detail["arguments"][name] == value
    assert detail["return_value"]["cart"] == ARGUMENTS["cart"][1]
