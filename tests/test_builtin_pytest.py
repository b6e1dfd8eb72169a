"""The pytest plugin: one trace per test, run in an inner pytest session."""

import shlex
import sys

import msgpack
import pytest
from conftest import all_records
from pemu import db
from pemu.__main__ import pemu_command

pytest_plugins = ["pytester"]

THREE_TESTS = """
def double(x):
    return add(x, x)

def add(a, b):
    return a + b

def test_pass():
    assert 1 + 1 == 2

def test_fail():
    assert 2 * 2 == 5

def test_helpers():
    assert double(3) == 6
"""

OWN_FUNCTIONS = {
    "test_inner.py::test_pass": {"test_pass"},
    "test_inner.py::test_fail": {"test_fail"},
    "test_inner.py::test_helpers": {"test_helpers", "double", "add"},
}


def pemu_words(cwd):
    """How the summary lines name pemu for a process working in `cwd` (its path
    when "pemu" is not on PATH)."""
    return shlex.join(pemu_command(cwd=str(cwd)))


def saved(path):
    """Decoded documents of the traces at `path`, oldest first."""
    return [
        msgpack.unpackb(db.load_trace(path, t["id"]), strict_map_key=False)
        for t in reversed(db.list_traces(path))
    ]


def by_test(path):
    """Node id -> (start record, end record, names of recorded functions) per trace."""
    tests = {}
    for document in saved(path):
        main = document["frames_of_interest"]
        start, end = main[0], main[-1]
        assert (start["type"], end["type"]) == ("start_test", "end_test")
        assert start["nodeid"] == end["nodeid"]
        names = {r["co_name"] for r in all_records(document) if r["type"] == "frame"}
        tests[start["nodeid"]] = (start, end, names)
    return tests


@pytest.fixture
def db_path(pytester, monkeypatch):
    path = pytester.path / "traces" / "db.sqlite3"
    monkeypatch.setenv("PEMU_DB", str(path))
    monkeypatch.delenv("PEMU_PYTEST", raising=False)
    monkeypatch.delenv("PEMU_ENGINE", raising=False)  # CI runs the suite on both engines
    return path


def test_each_test_is_saved_on_its_own(pytester, db_path):
    pytester.makepyfile(test_inner=THREE_TESTS)
    result = pytester.runpytest_subprocess("--pemu", f"--pemu-db={db_path}")
    result.assert_outcomes(passed=2, failed=1)
    pemu = pemu_words(pytester.path)
    assert result.stderr.lines == [
        f"pemu: 3 test traces stored in {db_path} (list them: {pemu} traces --db {db_path})"
    ]

    tests = by_test(db_path)
    assert {nodeid: names for nodeid, (_, _, names) in tests.items()} == OWN_FUNCTIONS
    # Each trace is listed under its test, from the time the test started.
    listed = {t["source"]: t["created"] for t in db.list_traces(db_path)}
    assert listed == {nodeid: start["timestamp"] for nodeid, (start, _, _) in tests.items()}
    outcomes = {nodeid: end["outcome"] for nodeid, (_, end, _) in tests.items()}
    assert outcomes == {
        "test_inner.py::test_pass": "passed",
        "test_inner.py::test_fail": "failed",
        "test_inner.py::test_helpers": "passed",
    }
    start, end, _ = tests["test_inner.py::test_fail"]
    assert start["location"] == {"path": "test_inner.py", "line": 10, "name": "test_fail"}
    assert end["phases"] == {"setup": "passed", "call": "failed", "teardown": "passed"}
    assert "assert (2 * 2) == 5" in end["message"]


@pytest.mark.parametrize(
    ("args", "ini", "env", "recorded"),
    [
        ((), None, None, False),
        (("--pemu",), None, None, True),
        ((), "pemu = true", None, True),
        ((), "pemu = false", "1", True),
        ((), None, "off", False),
    ],
    ids=["off", "option", "ini", "env", "env-off"],
)
def test_recording_is_off_unless_asked_for(
    pytester, db_path, monkeypatch, args, ini, env, recorded
):
    pytester.makepyfile(test_inner=THREE_TESTS)
    if ini is not None:
        pytester.makeini(f"[pytest]\n{ini}\n")
    if env is not None:
        monkeypatch.setenv("PEMU_PYTEST", env)
    result = pytester.runpytest_subprocess(*args)
    result.assert_outcomes(passed=2, failed=1)
    if recorded:
        assert set(by_test(db_path)) == set(OWN_FUNCTIONS)
        result.stderr.fnmatch_lines(["pemu: 3 test traces stored in *"])
    else:
        assert not db_path.parent.exists()
        assert not (pytester.path / ".pemu").exists()
        result.stderr.no_fnmatch_line("pemu:*")


def test_recording_turned_on_in_pyproject(pytester, db_path):
    pytester.makepyfile(test_inner=THREE_TESTS)
    pytester.makepyprojecttoml("[tool.pemu]\npytest = true\n")
    result = pytester.runpytest_subprocess(f"--pemu-db={db_path}")
    result.assert_outcomes(passed=2, failed=1)
    assert set(by_test(db_path)) == set(OWN_FUNCTIONS)


@pytest.mark.parametrize(
    ("args", "env", "message"),
    [
        (("--pemu",), "maybe", "*PEMU_PYTEST='maybe': expected one of*"),
        (("--pemu", "--pemu-db=not_a_folder/db.sqlite3"), None, "*pemu: cannot create*"),
    ],
)
def test_usage_errors(pytester, db_path, monkeypatch, args, env, message):
    pytester.makepyfile(test_inner=THREE_TESTS)
    pytester.makefile("", not_a_folder="a file")
    if env is not None:
        monkeypatch.setenv("PEMU_PYTEST", env)
    result = pytester.runpytest_subprocess(*args)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([message])


ENGINES = ["profile"] + (["monitoring"] if sys.version_info >= (3, 12) else [])


@pytest.mark.parametrize("engine", ENGINES)
def test_outcomes_threads_and_a_test_recording_on_its_own(pytester, db_path, engine):
    pytester.makepyfile(
        test_inner="""
        import sys
        import threading
        import pytest
        import pemu

        def work():
            return 1

        @pytest.fixture
        def broken():
            raise RuntimeError("setup fails")

        @pytest.fixture
        def bad_teardown():
            yield
            raise RuntimeError("teardown fails")

        def test_setup_error(broken):
            pass

        def test_teardown_error(bad_teardown):
            pass

        def test_skipped():
            pytest.skip("not here")

        @pytest.mark.xfail
        def test_xfailed():
            assert False

        def test_own_recording(tmp_path):
            # Its profiler replaces the session's profile hook, then removes it.
            with pemu.Profiler(db_path=tmp_path / "own.sqlite3"):
                work()

        @pytest.mark.skipif(sys.version_info < (3, 12), reason="no sys.monitoring")
        def test_own_engine(tmp_path):
            # Takes the engine from the session's recording on it, then stops it.
            with pemu.Profiler(db_path=tmp_path / "own.sqlite3", config={"engine": "monitoring"}):
                work()

        def test_thread():
            thread = threading.Thread(target=work)
            thread.start()
            thread.join()
        """
    )
    result = pytester.runpytest_subprocess("--pemu", f"--pemu-engine={engine}")
    # A recording a test makes of its own takes that test from the session's
    # recording, unless the session's is on the engine and the test's on the
    # profile hook (whose stop removes any profile hook, not the engine); later
    # tests are recorded again.
    kept = {"profile": set(), "monitoring": {"test_own_recording"}}[engine]
    monitored = sys.version_info >= (3, 12)
    result.assert_outcomes(passed=3 + monitored, errors=2, skipped=2 - monitored, xfailed=1)
    result.stderr.fnmatch_lines(
        [f"pemu: {5 + len(kept) + (not monitored)} test traces stored in *"]
    )

    tests = by_test(db_path)
    outcomes = {nodeid.split("::")[1]: end["outcome"] for nodeid, (_, end, _) in tests.items()}
    expected = {
        "test_setup_error": "error",
        "test_teardown_error": "error",
        "test_skipped": "skipped",
        "test_xfailed": "xfailed",
        "test_thread": "passed",
    }
    expected.update(dict.fromkeys(kept, "passed"))
    if not monitored:
        expected["test_own_engine"] = "skipped"
    assert outcomes == expected
    for name in kept | {"test_thread"}:
        assert "work" in tests[f"test_inner.py::{name}"][2]


@pytest.mark.parametrize(
    ("sources", "expected"),
    [
        ({}, "monitoring" if sys.version_info >= (3, 12) else "profile"),
        ({"env": "profile"}, "profile"),
        ({"pyproject": "profile"}, "profile"),
        ({"env": "profile", "option": "monitoring"}, "monitoring"),
    ],
)
def test_the_engine_is_the_settings_choice_else_monitoring_from_312(
    pytester, db_path, monkeypatch, sources, expected
):
    if expected == "monitoring" and sys.version_info < (3, 12):
        pytest.skip("no sys.monitoring")
    pytester.makepyfile(
        test_inner="""
        import sys

        def test_engine():
            monitoring = getattr(sys, "monitoring", None)
            tool = monitoring and any(monitoring.get_tool(i) == "pemu" for i in range(6))
            print("engine:", "monitoring" if tool else "profile")
        """
    )
    if "pyproject" in sources:
        pytester.makepyprojecttoml(f'[tool.pemu]\nengine = "{sources["pyproject"]}"\n')
    if "env" in sources:
        monkeypatch.setenv("PEMU_ENGINE", sources["env"])
    args = [f"--pemu-engine={sources['option']}"] if "option" in sources else []
    result = pytester.runpytest_subprocess("--pemu", "-s", *args)
    result.stdout.fnmatch_lines([f"*engine: {expected}*"])
    assert len(by_test(db_path)) == 1


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="this interpreter has sys.monitoring")
def test_asking_for_the_engine_without_sys_monitoring_is_a_usage_error(pytester, db_path):
    pytester.makepyfile(test_inner=THREE_TESTS)
    result = pytester.runpytest_subprocess("--pemu", "--pemu-engine=monitoring")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*pemu: --pemu-engine 'monitoring' needs sys.monitoring*"])


# Wraps the function the recorder hands each test's trace to: the first trace
# gets a "trace_cut" record, the second save fails as a failed allocation does.
TROUBLED_SAVES = """
import msgpack
from pemu import db

original = db.save_trace_in_sqlite
calls = []

def cut(document):
    doc = msgpack.unpackb(document, strict_map_key=False)
    doc["frames_of_interest"].insert(1, {
        "type": "trace_cut", "dropped_records": 1234, "dropped_bytes": 56789,
        "thread": "MainThread", "thread_native_id": None, "timestamp": 1.0,
        "frame_id": None, "user_code_call_site": None,
    })
    return msgpack.packb(doc)

def troubled(db_path, trace_id, *, timeout, msgpack):
    calls.append(trace_id)
    if len(calls) == 1:
        msgpack = cut(msgpack)
    if len(calls) == 2:
        raise SystemError("could not allocate the trace document")
    return original(db_path, trace_id, timeout=timeout, msgpack=msgpack)

db.save_trace_in_sqlite = troubled
"""


def test_summary_counts_lost_and_cut_traces(pytester, db_path):
    pytester.makeconftest(TROUBLED_SAVES)
    pytester.makepyfile(test_inner=THREE_TESTS)
    result = pytester.runpytest_subprocess("--pemu")
    result.assert_outcomes(passed=2, failed=1)
    pemu = pemu_words(pytester.path)
    assert result.stderr.lines == [
        f"pemu: 2 test traces stored in {db_path} (list them: {pemu} traces --db {db_path})",
        "pemu: 1 test trace lost: SystemError: could not allocate the trace document (1)",
        "pemu: 1 test trace cut at the recorder's size limit (1,234 records left out in all)",
    ]
    assert len(db.list_traces(db_path)) == 2


LOCKING_TESTS = """
import os, sqlite3

held = []

def test_first():
    pass

def test_locks_the_database():
    # Its own trace is saved after it returns, while the lock is still held.
    conn = sqlite3.connect(os.environ["PEMU_DB"], isolation_level=None)
    conn.execute("BEGIN IMMEDIATE")
    held.append(conn)
"""


def test_summary_counts_pending_traces(pytester, db_path, monkeypatch):
    monkeypatch.setenv("PEMU_SQLITE_BUSY_TIMEOUT", "0")
    pytester.makepyfile(test_inner=LOCKING_TESTS)
    result = pytester.runpytest_subprocess("--pemu")
    result.assert_outcomes(passed=2)
    pending = db.pending_dir(db_path)
    pemu = pemu_words(pytester.path)
    # Both traces are in the session's one batch, which finds the lock held.
    assert result.stderr.lines == [
        f"pemu: 0 test traces stored in {db_path} (list them: {pemu} traces --db {db_path})",
        f"pemu: 2 test traces wait in {pending} (OperationalError: database is locked (2)); "
        f"pending traces move in at a later save or `{pemu} traces --db {db_path}`",
    ]
    assert len(db.pending_traces(db_path)) == 2
    assert db.move_pending(db_path).moved == 2


def test_workers_counts_are_added_up(pytester, db_path):
    pytest.importorskip("xdist")
    pytester.makepyfile(test_inner=THREE_TESTS)
    result = pytester.runpytest_subprocess("--pemu", "-n", "2")
    result.assert_outcomes(passed=2, failed=1)
    result.stderr.fnmatch_lines([f"pemu: 3 test traces stored in {db_path} by 2 workers *"])
    assert set(by_test(db_path)) == set(OWN_FUNCTIONS)


HEAVY_THEN_LIGHT = """
def step(i):
    return i + 1

def test_heavy():
    assert sum(step(i) for i in range(20000)) > 0

def test_light():
    assert step(1) == 2
"""


def test_a_test_over_the_size_limit_is_cut_and_the_next_starts_afresh(
    pytester, db_path, monkeypatch
):
    monkeypatch.setenv("PEMU_MAX_TRACE_SIZE", "300kB")
    pytester.makepyfile(test_inner=HEAVY_THEN_LIGHT)
    result = pytester.runpytest_subprocess("--pemu")
    result.assert_outcomes(passed=2)
    assert any("1 test trace cut" in line for line in result.stderr.lines)
    documents = {d["frames_of_interest"][0]["nodeid"]: d for d in saved(db_path)}
    heavy = documents["test_inner.py::test_heavy"]["frames_of_interest"]
    light = documents["test_inner.py::test_light"]["frames_of_interest"]
    (cut,) = [r for r in heavy if r["type"] == "trace_cut"]
    assert cut["dropped_records"] > 0
    # The heavy test keeps its start and its end; the light one is whole.
    assert (heavy[0]["type"], heavy[-1]["type"]) == ("start_test", "end_test")
    assert [r["type"] for r in light if r["type"] != "frame"] == ["start_test", "end_test"]
    assert [r["co_name"] for r in light if r["type"] == "frame"] == [
        "test_light",
        "step",
        "step",
        "test_light",
    ]
