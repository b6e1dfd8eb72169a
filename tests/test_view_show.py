"""pemu show: call trees of hand-built traces, its options and its errors; the
pairing rules underneath (generators, open frames, orphan returns, threads)."""

import subprocess
import sys
import textwrap

import msgpack
import pytest
import viewer_traces as v
from pemu.__main__ import main
from pemu.view import model
from pemu.view.show import render

GOLDEN = """\
── MainThread (1): 13 records, 12 ms
app.main  app.py:10  10 ms → {'ok': True, 'items': [1, 2]}
  app.numbers  app.py:20  500 µs → 1
  ◆ sql_query: SELECT name FROM users WHERE id = 1 200 µs
  app.numbers  app.py:22  100 µs → 2
  app.numbers  app.py:22  200 µs
  ↩ app.stray  app.py:40  (return without its call) → 'lost'
  app.helper  app.py:30  4 ms (no return recorded)
app.tail  app.py:50  (still running, 1 ms so far)
  ◆ start_test: tests/test_app.py::test_tail
── worker (2): 4 records, 500 µs
app.work  app.py:60  500 µs → <script>alert(1)</script>
  ◆ http_request: GET http://example.test/x
  ◆ http_response: → 200 300 µs
"""


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "db.sqlite3"
    v.save(path, v.sample())
    return path


def show(capsys, *args):
    status = main(["show", *map(str, args)])
    out, err = capsys.readouterr()
    return status, out, err


def test_call_tree(db_path, capsys):
    status, out, err = show(capsys, "trc_view", "--db", db_path, "--width", 100)
    assert (status, err) == (0, "")
    head, rest = out.split("\n", 1)
    assert head.startswith("trace trc_view · python app.py · ")
    assert head.endswith(" · 17 records · 12 ms")
    assert rest == GOLDEN


@pytest.mark.parametrize(
    "options, expected",
    [
        (
            ["--depth", "1"],
            """\
            ── MainThread (1): 13 records, 12 ms
            app.main  app.py:10  10 ms  [+6] → {'ok': True, 'items': [1, 2]}
            app.tail  app.py:50  (still running, 1 ms so far)  [+1]
            ── worker (2): 4 records, 500 µs
            app.work  app.py:60  500 µs  [+2] → <script>alert(1)</script>
            """,
        ),
        (
            ["--thread", "worker"],
            """\
            ── worker (2): 4 records, 500 µs
            app.work  app.py:60  500 µs → <script>alert(1)</script>
              ◆ http_request: GET http://example.test/x
              ◆ http_response: → 200 300 µs
            """,
        ),
        (
            ["--thread", "2", "--locals", "--depth", "1"],  # a native id works too
            """\
            ── worker (2): 4 records, 500 µs
            app.work  app.py:60  500 µs  [+2] → <script>alert(1)</script>
                · html = <script>alert(1)</script>
            """,
        ),
        (
            ["--thread", "MainThread", "--locals", "--depth", "2"],
            """\
            ── MainThread (1): 13 records, 12 ms
            app.main  app.py:10  10 ms → {'ok': True, 'items': [1, 2]}
                · n = 3
              app.numbers  app.py:20  500 µs → 1
                  · i = 1 (at return)
              ◆ sql_query: SELECT name FROM users WHERE id = 1 200 µs
              app.numbers  app.py:22  100 µs → 2
                  · i = 1
                  · i = 2 (at return)
              app.numbers  app.py:22  200 µs
                  · i = 2
                  · i = 3 (at return)
              ↩ app.stray  app.py:40  (return without its call) → 'lost'
              app.helper  app.py:30  4 ms (no return recorded)
            app.tail  app.py:50  (still running, 1 ms so far)
              ◆ start_test: tests/test_app.py::test_tail
            """,
        ),
    ],
    ids=["depth", "thread-name", "thread-id-locals", "locals"],
)
def test_options(db_path, capsys, options, expected):
    status, out, _ = show(capsys, "--db", db_path, "--width", 100, *options)
    assert status == 0
    assert out.split("\n", 1)[1] == textwrap.dedent(expected)


def test_long_values_are_cut_to_the_width(tmp_path, capsys):
    long_text = "x" * 500
    doc = v.document(
        [
            v.call("a", "app." + "very_long_function_name_" * 4, 0, local={"blob": long_text}),
            v.ret("a", "app." + "very_long_function_name_" * 4, 0.001, long_text),
            v.call("b", "app.short", 0.002),
            v.ret("b", "app.short", 0.003, {"k": long_text, "n": list(range(200))}),
            v.plugin("sql_query", 0.004, sql="SELECT " + ", ".join(f"c{i}" for i in range(100))),
        ]
    )
    v.save(tmp_path / "db.sqlite3", doc)
    for width in (40, 80, 120):
        status, out, _ = show(capsys, "--db", tmp_path / "db.sqlite3", "--width", width, "--locals")
        assert status == 0
        lines = out.splitlines()
        assert all(len(line) <= width for line in lines), lines
        assert sum(line.endswith("…") for line in lines) >= 4
    assert any(line.startswith("app.short  app.py:1  1 ms → {'k': 'xxx") for line in lines)


def test_deep_trees_keep_their_lines_short():
    depth = 200
    main = [v.call(f"f{i}", "app.recurse", i * 0.001) for i in range(depth)]
    main += [v.ret(f"f{i}", "app.recurse", 1 + i * 0.001, i) for i in reversed(range(depth))]
    lines = list(render(model.Trace(v.pack(v.document(main))), width=80))
    assert len(lines) == 2 + depth
    assert all(len(line) <= 80 for line in lines)
    assert "[199] app.recurse" in lines[-1]


def test_latest_trace_by_default(tmp_path, capsys):
    db_path = tmp_path / "db.sqlite3"
    older = v.document([v.call("a", "app.old", 0)], trace_id="trc_old")
    newer = v.document([v.call("a", "app.new", 0)], trace_id="trc_new")
    newer["timestamp"] += 60
    v.save(db_path, older)
    v.save(db_path, newer)
    _, out, _ = show(capsys, "--db", db_path)
    assert out.startswith("trace trc_new ")
    assert "app.new" in out and "app.old" not in out


@pytest.mark.parametrize(
    "args, message",
    [
        (["trc_missing"], "pemu: error: no trace trc_missing in "),
        (["trc_x' OR '1'='1"], "pemu: error: no trace "),
        (["--thread", "nosuch"], "pemu: error: no thread nosuch in this trace; its threads: "),
    ],
)
def test_errors(db_path, capsys, args, message):
    status, out, err = show(capsys, "--db", db_path, *args)
    assert (status, out) == (1, "")
    assert err.startswith(message) and err.count("\n") == 1


def test_missing_or_damaged_database(tmp_path, capsys):
    status, _, err = show(capsys, "--db", tmp_path / "none.sqlite3")
    assert status == 1 and err == f"pemu: error: no database at {tmp_path / 'none.sqlite3'}\n"
    assert not (tmp_path / "none.sqlite3").exists()  # reading never creates one

    from pemu import db

    db.save_trace_in_sqlite(str(tmp_path / "db.sqlite3"), "trc_bad", timeout=5, msgpack=b"\xc1")
    status, _, err = show(capsys, "--db", tmp_path / "db.sqlite3", "trc_bad")
    assert status == 1 and err.startswith("pemu: error: cannot read trace trc_bad: ")

    (tmp_path / "empty.sqlite3").write_bytes(b"")
    status, _, err = show(capsys, "--db", tmp_path / "empty.sqlite3")
    assert status == 1 and err.startswith("pemu: error: no traces in ")


# --- pairing --------------------------------------------------------------------


def tree(doc):
    """(depth, label, status) for every node, depth first."""
    trace = model.Trace(v.pack(doc))
    rows = []
    for thread in trace.threads:
        for node in trace.walk(thread):
            flags = trace.flags[node]
            status = (
                "orphan"
                if trace.kind[node] == model.ORPHAN
                else "plugin"
                if trace.kind[node] == model.PLUGIN
                else "open"
                if flags & model.OPEN
                else "cut"
                if flags & model.CUT
                else "ok"
            )
            rows.append((thread.name, trace.depth[node], trace.label_of(node), status))
    return rows


def with_site(record, caller):
    record["user_code_call_site"] = {"call_frame_id": caller, "line_number": 1}
    return record


@pytest.mark.parametrize(
    "records, expected",
    [
        pytest.param(
            [v.ret("zz", "app.late", 0.1), v.call("a", "app.a", 0.2), v.ret("a", "app.a", 0.3)],
            [(0, "app.late", "orphan"), (0, "app.a", "ok")],
            id="return-whose-call-is-not-in-the-trace",
        ),
        pytest.param(
            [v.call("a", "app.a", 0), v.ret("a", "app.a", 0.1), v.ret("a", "app.a", 0.2)],
            [(0, "app.a", "ok"), (0, "app.a", "orphan")],
            id="second-return-of-a-frame",
        ),
        pytest.param(
            [
                v.call("a", "app.a", 0),
                v.call("b", "app.b", 0.1),
                v.call("c", "app.c", 0.2),
                v.ret("a", "app.a", 0.3),
                v.call("d", "app.d", 0.4),
            ],
            [(0, "app.a", "ok"), (1, "app.b", "cut"), (2, "app.c", "cut"), (0, "app.d", "open")],
            id="outer-return-ends-inner-frames",
        ),
        pytest.param(
            [
                v.call("a", "app.a", 0),
                v.call("b", "app.b", 0.1),
                with_site(v.call("c", "app.c", 0.2), "a"),
                v.ret("c", "app.c", 0.3),
                v.ret("a", "app.a", 0.4),
            ],
            [(0, "app.a", "ok"), (1, "app.b", "cut"), (1, "app.c", "ok")],
            id="call-site-names-a-lower-frame",
        ),
        pytest.param(
            [v.call(None, "app.a", 0), v.ret(None, "app.a", 0.1), v.call("b", "app.b", 0.2)],
            [(0, "app.a", "open"), (1, "app.a", "orphan"), (1, "app.b", "open")],
            id="frames-without-ids",
        ),
        pytest.param(
            ["not a record", 7, v.call("a", "app.a", 0), v.ret("a", "app.a", 0.1)],
            [(0, "app.a", "ok")],
            id="records-that-are-not-maps",
        ),
        pytest.param(
            [
                v.call("a", "app.a", 0),
                v.plugin("django_query", 0.1, sql="SELECT 1"),
                with_site(v.call("b", "app.b", 0.2), "a"),  # run by the query (a signal)
                v.ret("b", "app.b", 0.3),
                v.plugin("django_query_end", 0.4, duration_ms=300.0),
                v.ret("a", "app.a", 0.5),
            ],
            [
                (0, "app.a", "ok"),
                (1, "django_query", "plugin"),
                (2, "app.b", "ok"),
                (1, "django_query_end", "plugin"),
            ],
            id="a-query-holds-what-ran-meanwhile",
        ),
        pytest.param(
            [
                v.call("a", "app.a", 0),
                v.plugin("http_request", 0.1, method="GET", url="http://x.test/"),
                v.ret("a", "app.a", 0.2),
                v.call("c", "app.c", 0.3),
            ],
            [(0, "app.a", "ok"), (1, "http_request", "plugin"), (0, "app.c", "open")],
            id="a-request-without-response-ends-with-its-caller",
        ),
    ],
)
def test_pairing(records, expected):
    assert [row[1:] for row in tree(v.document(records))] == expected


def test_records_without_timestamps_keep_order():
    records = [v.call("a", "app.a", 0.5), v.call("b", "app.b", 0.6), v.ret("b", "app.b", 0.7)]
    del records[1]["timestamp"]
    records[2]["timestamp"] = v.T0  # going back in time
    trace = model.Trace(v.pack(v.document(records)))
    assert list(trace.start) == [v.T0 + 0.5] * 2
    assert trace.end[1] >= trace.start[1]


@pytest.mark.parametrize(
    "data", [b"", b"\x93\x01\x02\x03", msgpack.packb({"frames_of_interest": [1, 2]})[:-1]]
)
def test_damaged_documents(data):
    with pytest.raises(model.TraceError):
        model.Trace(data)


def test_flame_slices_merge_what_is_narrower_than_a_pixel():
    # One wide parent with 10,000 calls of 1 µs each and one wide child at the end.
    main = [v.call("p", "app.parent", 0)]
    for i in range(10_000):
        main += [
            v.call(f"c{i}", "app.tiny", 0.001 + i * 2e-6),
            v.ret(f"c{i}", "app.tiny", 0.001 + i * 2e-6 + 1e-6),
        ]
    main += [
        v.call("w", "app.wide", 0.5),
        v.ret("w", "app.wide", 0.9),
        v.ret("p", "app.parent", 1.0),
    ]
    trace = model.Trace(v.pack(v.document(main)))
    thread = trace.threads[0]
    whole = trace.slices(thread, trace.t0, trace.t1, pixel=1.0 / 1000)
    labels = [(trace.label_of(n), count) for n, _, _, _, count in whole]
    assert labels[0] == ("app.parent", 1)
    assert ("app.wide", 1) in labels
    assert sum(count for label, count in labels if label == "app.tiny") == 10_000
    assert len(whole) < 100  # bounded by the pixels, not by the calls
    # Zoomed in on 20 µs: the tiny calls there are drawn one by one.
    zoom = trace.slices(thread, trace.t0 + 0.001, trace.t0 + 0.00102, pixel=2e-8)
    tiny = [s for s in zoom if trace.label_of(s[0]) == "app.tiny"]
    assert len(tiny) in (10, 11) and all(s[4] == 1 for s in tiny)


def test_recorded_program(tmp_path):
    """A real run of examples/hello.py shown as a tree of its calls and threads."""
    hello = __import__("pathlib").Path(__file__).parents[1] / "examples" / "hello.py"
    db_path = tmp_path / "db.sqlite3"
    run = [sys.executable, "-m", "pemu", "run", "--quiet", "--db", str(db_path), str(hello)]
    subprocess.run(run, check=True, capture_output=True, timeout=120)
    result = subprocess.run(
        [sys.executable, "-m", "pemu", "show", "--db", str(db_path), "--width", "120"],
        check=True,
        capture_output=True,
        text=True,
        timeout=60,
    )
    lines = result.stdout.splitlines()
    assert any(line.startswith("── MainThread (") for line in lines)
    assert any(line.startswith("── worker (") for line in lines)
    adds = [line for line in lines if line.startswith("    __main__.Basket.add  ")]
    assert [line.rsplit("→ ", 1)[1] for line in adds] == ["1", "2"]
    assert sum(" __main__.countdown " in line for line in lines) == 4  # 3 values and the end
    assert any(
        line.startswith("  __main__.main ") and "→ [7, [3, 2, 1], [55]]" in line for line in lines
    )


def test_cut_trace_shows_where_records_were_left_out(tmp_path, capsys):
    v.save(tmp_path / "db.sqlite3", v.cut_sample())
    status, out, _ = show(capsys, "--db", tmp_path / "db.sqlite3", "--width", 120)
    assert status == 0
    head, rest = out.split("\n", 1)
    assert head.endswith(" · 8 records · 5 ms · cut: 12,355 records left out")
    # Calls open at the cut whose return was left out don't show as running.
    assert rest == textwrap.dedent(
        """\
        ── MainThread (1): 6 records, 5 ms, 12,345 records left out at the cut
        app.main  app.py:10  5 ms
          app.loop  app.py:12  4 ms (no return recorded)
            app.step  app.py:14  3 ms (no return recorded)
              … 12,345 records (4.5 MiB) left out here (trace cut at its size limit)
              ↩ app.step  app.py:15  (return without its call) → 7
        ── worker (2): 2 records, 1 ms, 10 records left out at the cut
        app.work  app.py:1  1 ms (no return recorded)
          … 10 records (500 B) left out here (trace cut at its size limit)
        """
    )
