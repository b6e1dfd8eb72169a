"""Checks of the scale benchmark's own parts: python -m pytest bench/test_scale.py

Nothing here downloads or builds; the runs are tiny Python processes.
"""

import json
import os
import sqlite3
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scale  # noqa: E402


def phase(nodeid, when, outcome, xfail=False):
    return {"nodeid": nodeid, "when": when, "outcome": outcome, "xfail": xfail}


def finish(nodeid):
    return {"nodeid": nodeid, "finished": True}


@pytest.mark.parametrize(
    ("phases", "finished", "expected"),
    [
        ([("setup", "passed"), ("call", "passed"), ("teardown", "passed")], True, "passed"),
        ([("setup", "passed"), ("call", "failed"), ("teardown", "passed")], True, "failed"),
        ([("setup", "failed"), ("teardown", "passed")], True, "error"),
        ([("setup", "skipped"), ("teardown", "passed")], True, "skipped"),
        ([("setup", "passed"), ("call", "skipped")], True, "skipped"),
        ([("setup", "passed"), ("call", "passed"), ("teardown", "failed")], True, "error"),
        # A failing test whose teardown fails too is counted as failed.
        ([("setup", "passed"), ("call", "failed"), ("teardown", "failed")], True, "failed"),
        # Killed after its call: the trace was being saved when the run ended.
        ([("setup", "passed"), ("call", "passed"), ("teardown", "passed")], False, "interrupted"),
        ([("setup", "passed")], False, "interrupted"),
    ],
)
def test_outcome_of_a_test_from_its_phases(phases, finished, expected):
    events = [phase("t", when, outcome) for when, outcome in phases]
    if finished:
        events.append(finish("t"))
    assert scale.outcomes_by_test(events) == {"t": expected}


@pytest.mark.parametrize(
    ("when", "outcome", "expected"),
    [
        ("setup", "skipped", "xfailed"),
        ("call", "skipped", "xfailed"),
        ("call", "passed", "xpassed"),
    ],
)
def test_expected_failures(when, outcome, expected):
    events = [phase("t", "setup", "passed"), phase("t", when, outcome, xfail=True), finish("t")]
    assert scale.outcomes_by_test(events) == {"t": expected}


def test_every_finished_test_expects_a_trace_skipped_ones_too():
    events = [
        phase("a", "setup", "passed"),
        phase("a", "call", "passed"),
        finish("a"),
        phase("b", "setup", "skipped"),
        finish("b"),
        phase("c", "setup", "passed"),  # killed during c: no trace expected
    ]
    assert scale.finished_tests(events) == 2


def test_a_line_cut_short_by_a_kill_is_dropped(tmp_path):
    path = tmp_path / "outcomes.jsonl"
    path.write_text(json.dumps(finish("a")) + "\n" + '{"nodeid": "b", "fini')
    assert scale.read_outcome_events(str(path)) == [finish("a")]
    assert scale.read_outcome_events(str(tmp_path / "missing.jsonl")) == []


def test_differences_tell_changed_outcomes_from_tests_not_run():
    plain = {"a": "passed", "b": "passed", "c": "failed", "d": "skipped"}
    traced = {"a": "passed", "b": "failed", "c": "failed", "e": "passed"}
    differences = scale.outcome_differences(plain, traced)
    assert differences == [
        ["b", "passed", "failed"],
        ["d", "skipped", "not run"],
        ["e", "not run", "passed"],
    ]
    assert scale.count_differences(differences) == (1, 2)


# --- the database and the pending folder ---------------------------------------------------

V1_TABLE = "CREATE TABLE traces (id TEXT PRIMARY KEY, created REAL, size INTEGER, data BLOB)"
# A later layout may store documents compressed: only id and size are relied on.
V2_TABLE = "CREATE TABLE traces (id TEXT PRIMARY KEY, size INTEGER, codec TEXT, body BLOB)"


def make_db(path, table, sizes, wal=False):
    conn = sqlite3.connect(path, isolation_level=None)
    if wal:
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA wal_autocheckpoint=0")  # keep the rows in the -wal file
    if table:
        conn.execute(table)
        for i, size in enumerate(sizes):
            conn.execute("INSERT INTO traces (id, size) VALUES (?, ?)", (f"trc_{i}", size))
    return conn  # open: a WAL database's -wal file goes when the last connection closes


def add_pending(db_path, *sizes):
    folder = str(db_path) + ".pending"
    os.makedirs(folder, exist_ok=True)
    for i, size in enumerate(sizes):
        with open(os.path.join(folder, f"trc_p{i}.msgpack"), "wb") as f:
            f.write(b"x" * size)
    # Neither a half-written temporary file nor a damaged one set aside is a pending trace.
    for name in (".tmp123.tmp", "trc_old.msgpack.bad"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x")


@pytest.mark.parametrize("table", [V1_TABLE, V2_TABLE])
def test_database_figures(tmp_path, table):
    db_path = str(tmp_path / "traces.sqlite3")
    conn = make_db(db_path, table, [100, 7000, 50], wal=True)
    add_pending(db_path, 9000)
    try:
        found = scale.inspect_database(db_path, expected=5)
    finally:
        conn.close()
    assert found["stored"] == 3
    assert found["stored_bytes"] == 7150
    assert found["pending"] == 1
    assert found["lost"] == 1
    assert found["largest_trace_bytes"] == 9000  # the pending one
    assert found["wal_bytes"] > 0
    assert found["db_with_wal_bytes"] == found["db_bytes"] + found["wal_bytes"]
    assert found["db_error"] is None


@pytest.mark.parametrize("create", [False, True], ids=["no file", "no table"])
def test_database_without_traces(tmp_path, create):
    db_path = str(tmp_path / "traces.sqlite3")
    if create:
        make_db(db_path, None, []).close()
    found = scale.inspect_database(db_path, expected=2)
    assert (found["stored"], found["pending"], found["lost"]) == (0, 0, 2)
    assert found["db_error"] is None


def test_unreadable_database_is_reported_not_raised(tmp_path):
    db_path = tmp_path / "traces.sqlite3"
    db_path.write_bytes(b"not a database, just some bytes" * 100)
    found = scale.inspect_database(str(db_path), expected=1)
    assert found["stored"] == 0
    assert found["lost"] == 1
    assert "DatabaseError" in found["db_error"]


def test_more_traces_than_tests_show_as_negative_loss():
    assert scale.lost_traces(expected=3, stored=3, pending=1) == -1


# --- what pemu and the program printed ----------------------------------------------------


@pytest.mark.parametrize(
    ("output", "expected"),
    [
        ("== 1 passed ==\npemu: 1 test trace saved to /x.db (list them: ...)\n", 1),
        ("pemu: 323 test traces saved to /x.db (list them: ...)\npemu: 2 trace(s) wait", 323),
        ("== 3 passed ==\n", None),
        ("pemu: 12 test traces stored in /x.db (list them: ...)\n", 12),
        ("  pemu: 4 test traces saved", None),  # only at the start of a line
    ],
)
def test_count_pemu_reported(output, expected):
    assert scale.reported_saved(output) == expected


def test_checksum_line_is_the_last_one():
    assert scale.checksum_line("checksum 1 2\nnoise\nchecksum 3 4\n") == "checksum 3 4"
    assert scale.checksum_line("Traceback ...\n") is None


# --- running a command ----------------------------------------------------------------


def measure(tmp_path, code, **limits):
    return scale.measure(
        [sys.executable, "-c", code],
        cwd=str(tmp_path),
        env=dict(os.environ),
        log_path=str(tmp_path / "out.log"),
        **{"timeout": 60.0, "max_rss": None, **limits},
    )


def test_a_run_that_ends_by_itself(tmp_path):
    measured = measure(tmp_path, "import sys; print('hello'); sys.exit(3)")
    assert measured.status == "finished"
    assert measured.returncode == 3
    assert measured.log == "hello\n"
    assert measured.peak_rss > 1_000_000


@pytest.mark.parametrize(
    ("code", "limits", "status"),
    [
        ("import time; time.sleep(60)", {"timeout": 0.5}, "timed out"),
        (
            "import time; x = bytearray(300 * 2**20); x[::4096] = b'1' * len(x[::4096]); "
            "time.sleep(60)",
            {"max_rss": 100 * 2**20},
            "over RSS limit",
        ),
    ],
    ids=["timeout", "rss"],
)
def test_a_run_past_its_limits_is_killed(tmp_path, code, limits, status):
    measured = measure(tmp_path, code, **limits)
    assert measured.status == status
    assert measured.returncode == -9
    assert measured.wall_s < 30


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")  # ended, not yet reaped
    except FileNotFoundError:
        return True


def wait_until_gone(pid):
    deadline = time.monotonic() + 10
    while not process_gone(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process_gone(pid)


def test_a_killed_run_takes_the_processes_it_started_along(tmp_path):
    code = (
        "import subprocess, sys, time\n"
        "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
        "print(child.pid, flush=True)\n"
        "time.sleep(60)"
    )
    measured = measure(tmp_path, code, timeout=1.0)
    assert measured.status == "timed out"
    wait_until_gone(int(measured.log.split()[0]))


def test_ctrl_c_in_the_benchmark_ends_the_run(tmp_path, monkeypatch):
    # The run has a session of its own: the terminal's Ctrl-C reaches only the benchmark.
    watched = []

    def interrupted(pid, *args):
        watched.append(pid)
        raise KeyboardInterrupt

    monkeypatch.setattr(scale, "_watch", interrupted)
    with pytest.raises(KeyboardInterrupt):
        measure(tmp_path, "import time; time.sleep(60)")
    wait_until_gone(watched[0])


def test_child_environment_leaves_out_pemu_settings(monkeypatch):
    monkeypatch.setenv("PEMU_DB", "/elsewhere.db")
    monkeypatch.setenv("PYTEST_ADDOPTS", "-x")
    monkeypatch.setenv("HOME_OF_SOMETHING", "kept")
    env = scale.child_environment()
    assert "PEMU_DB" not in env
    assert "PYTEST_ADDOPTS" not in env
    assert env["HOME_OF_SOMETHING"] == "kept"


# --- options and the table ---------------------------------------------------------------


def test_pytest_args_per_project():
    found = scale.split_project_args(
        ["more-itertools=-k 'not primes'", "attrs=tests/test_funcs.py", "attrs=-x"], scale.PROJECTS
    )
    assert found == {"more-itertools": ["-k", "not primes"], "attrs": ["tests/test_funcs.py", "-x"]}


@pytest.mark.parametrize("value", ["-k x", "numpy=-k x"])
def test_pytest_args_need_a_known_project(value):
    with pytest.raises(ValueError, match="PROJECT=ARGS"):
        scale.split_project_args([value], scale.PROJECTS)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--projects", "attrs,numpy"], "unknown project"),
        (["--timeout", "0"], "--timeout"),
        (["--max-rss-gib", "-1"], "--max-rss-gib"),
        (["--long-run-scale", "0"], "--long-run-scale"),
    ],
)
def test_bad_options(capsys, argv, message):
    with pytest.raises(SystemExit):
        scale.parse_args(argv)
    assert message in capsys.readouterr().err


def test_quick_results_do_not_overwrite_full_ones():
    assert scale.parse_args([]).output.endswith(f"scale-{scale.PY_VERSION}.json")
    quick = scale.parse_args(["--quick"])
    assert quick.output.endswith(f"scale-{scale.PY_VERSION}-quick.json")
    assert quick.long_run_scale == scale.QUICK_LONG_RUN_SCALE


@pytest.mark.parametrize(
    ("size", "shown"),
    [(None, "-"), (0, "0 B"), (999, "999 B"), (1000, "1.0 KB"), (75_400_000, "75.4 MB")],
)
def test_human_bytes(size, shown):
    assert scale.human_bytes(size) == shown


def run_entry(status="finished", returncode=0, wall=10.0, traces=None, tests=None):
    entry = {
        "status": status,
        "returncode": returncode,
        "wall_s": wall,
        "cpu_s": wall,
        "peak_rss_bytes": 50_000_000,
    }
    if traces is not None:
        entry["traces"] = traces
    if tests is not None:
        entry["tests"] = tests
    return entry


def test_table_of_a_project_and_a_killed_long_run():
    traces = scale.inspect_database("/nonexistent/traces.sqlite3", expected=3)
    results = {
        "projects": {
            "attrs": {
                "plain": run_entry(tests={"passed": 3}),
                "traced": {
                    **run_entry(wall=21.0, traces=traces, tests={"passed": 2, "failed": 1}),
                    "pemu_reported_saved": 3,
                },
                "wall_ratio": 2.1,
                "cpu_ratio": 1.9,
                "outcome_differences": [["t", "passed", "failed"], ["u", "passed", "not run"]],
            },
            "more-itertools": {"skipped": "needs CPython 3.11+"},
        },
        "long_run": {
            "plain": run_entry(),
            "traced": run_entry("over RSS limit", -9, traces=traces),
            "wall_ratio": None,
            "same_output": None,
        },
    }
    lines = scale.format_table(scale.table_rows(results)).splitlines()
    assert lines[0].split()[:3] == ["run", "status", "wall"]
    assert len({len(line) for line in lines[:2]}) == 1  # header and rule line up
    attrs_traced = lines[3]
    assert "2.1" in attrs_traced
    assert "1 (+1 not run)" in attrs_traced
    assert "3/0/0/3" in attrs_traced
    assert "3 saved" in attrs_traced
    assert "1.9" in attrs_traced
    assert "skipped: needs CPython 3.11+" in lines[4]
    assert "over RSS limit (-9)" in lines[6]
