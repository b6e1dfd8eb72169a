"""The sys.monitoring engine (3.12 and later) records what the profile hook
records, through the same pipeline; choosing it, its tool id and its threads."""

import http.server
import os
import re
import subprocess
import sys
import threading

import pemu
import pemu.db
import pemu.plugins
import pytest
from conftest import decode, recording_config
from fixtures import engine_corpus as corpus
from pemu import _pemu
from pemu.config import ConfigError, from_environment
from pemu.profiler import Profiler

HAS_MONITORING = sys.version_info >= (3, 12)
needs_monitoring = pytest.mark.skipif(not HAS_MONITORING, reason="sys.monitoring came with 3.12")
ENGINES = ["profile", pytest.param("monitoring", marks=needs_monitoring)]
# The ids the engine takes, in order.
TOOL_IDS = (3, 4)


def new_profiler(engine, tmp_path, **config):
    return Profiler(
        config=recording_config({"engine": engine, **config}), db_path=tmp_path / "t.sqlite3"
    )


def recorded(engine, tmp_path, fn, *args, **config):
    """(what fn(*args) returned or raised, the decoded trace) under `engine`."""
    profiler = new_profiler(engine, tmp_path, **config)
    profiler.start()
    try:
        outcome = fn(*args)
    except Exception as error:  # an uncaught exception of the program, kept as its outcome
        outcome = repr(error)
    finally:
        profiler.stop()
    return outcome, decode(profiler.build_trace())


_ADDRESS = re.compile(r"0x[0-9a-f]+")


class Comparable:
    """A decoded document without what differs from run to run: identifiers
    become their order of first appearance, timestamps, durations and thread ids go (a
    Thread object's own "_native_id" in the locals too), addresses in texts are
    blanked."""

    def __init__(self):
        self.labels = {}

    def value(self, value):
        if isinstance(value, dict):
            return {
                key: self.value(item)
                for key, item in value.items()
                if key not in ("timestamp", "duration_ms", "thread_native_id", "_native_id")
            }
        if isinstance(value, list):
            return [self.value(item) for item in value]
        if isinstance(value, str):
            if value.startswith(("frm_", "trc_")) and len(value) == 30:
                return self.labels.setdefault(value, f"id{len(self.labels)}")
            return _ADDRESS.sub("0x_", value)
        return value

    def document(self, document):
        threads = sorted(document["frames"].values(), key=lambda records: records[0]["thread"])
        return {
            "frames_of_interest": self.value(document["frames_of_interest"]),
            "frames": [self.value(records) for records in threads],
            "command_line_args": document["command_line_args"],
            "meta": document["meta"],
        }


def comparable(document):
    return Comparable().document(document)


def kinds(document):
    """(type, co_name) of the main thread's records, for failure messages."""
    return [(r.get("type"), r.get("co_name")) for r in document["frames_of_interest"]]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def http_port():
    # Its thread runs before any recording starts: neither engine records it.
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join()


# Where the interpreter tells the engines different things, and how the records
# differ: on 3.12 the profile hook reports a frame left by an exception as a
# return of None, and tells it from a real one by the instruction the frame
# stands at; a generator left by an exception thrown in at a yield stands at the
# yield, so there the profile hook cannot see the exception, while PY_UNWIND
# says it. That is throw() of an exception the generator does not handle, and
# close(), also the close of a suspended generator that is collected (in
# generator_throw_caught). The monitoring engine then has the frame's
# "exception" record, which the profile hook has not. (3.13 reports neither
# close() nor the collection to either engine.)
UNSEEN_BY_THE_PROFILE_HOOK_ON_3_12 = {
    "generator_throw_caught",
    "generator_throw_uncaught",
    "generator_close",
}


CASES = [
    "plain_calls",
    "class_body",
    "generator_next_and_send",
    "generator_throw_caught",
    "generator_throw_uncaught",
    "generator_close",
    "coroutines",
    "exception_caught",
    "exception_uncaught",
    "with_thread",
]


@needs_monitoring
class TestSameRecords:
    @pytest.mark.parametrize("case", CASES)
    def test_program(self, tmp_path, case):
        fn = getattr(corpus, case)
        outcome, by_hook = recorded("profile", tmp_path, fn, threading=True)
        outcome_m, by_monitoring = recorded("monitoring", tmp_path, fn, threading=True)
        assert outcome_m == outcome
        assert by_hook["frames_of_interest"], "the program left no records"
        hook, monitoring = comparable(by_hook), comparable(by_monitoring)
        if sys.version_info[:2] == (3, 12) and case in UNSEEN_BY_THE_PROFILE_HOOK_ON_3_12:
            exits = [r for r in monitoring["frames_of_interest"] if r.get("type") == "exception"]
            assert len(exits) == 1, kinds(by_monitoring)
            monitoring["frames_of_interest"].remove(exits[0])
        assert monitoring == hook, (kinds(by_hook), kinds(by_monitoring))

    def test_thread_records_are_its_own(self, tmp_path):
        _, document = recorded("monitoring", tmp_path, corpus.with_thread, threading=True)
        (records,) = document["frames"].values()
        assert {r["thread"] for r in records} == {"corpus-worker"}
        names = [r["co_name"] for r in records if r["type"] == "frame"]
        assert names == ["worker"] + ["fib"] * 10 + ["worker"]

    def test_plugin_record_of_a_library_call(self, tmp_path, http_port):
        documents = [
            recorded(engine, tmp_path, corpus.http_call, http_port)
            for engine in ("profile", "monitoring")
        ]
        (outcome, by_hook), (outcome_m, by_monitoring) = documents
        assert outcome == outcome_m == (200, b"ok")
        assert any(r["type"] != "frame" for r in by_hook["frames_of_interest"])
        assert comparable(by_monitoring) == comparable(by_hook)

    def test_one_trace_per_test(self, tmp_path, monkeypatch):
        entries = [
            {
                "co_names": ["start_case"],
                "path_fragment": "engine_corpus.py",
                "call_type": "start_test",
                "return_type": "case_started",
            },
            {
                "co_names": ["end_case"],
                "path_fragment": "engine_corpus.py",
                "call_type": "case_ending",
                "return_type": "end_test",
            },
        ]
        monkeypatch.setattr(pemu.plugins, "load_plugin_data", lambda config: list(entries))
        saved = {}

        def save(db_path, trace_id, *, timeout, msgpack):
            saved.setdefault(engine, []).append(decode(msgpack))

        monkeypatch.setattr(pemu.db, "save_trace_in_sqlite", save)
        for engine in ("profile", "monitoring"):
            profiler = new_profiler(engine, tmp_path)
            profiler.one_trace_per_test = True
            profiler.start()
            try:
                corpus.per_test()
            finally:
                profiler.stop()
        assert len(saved["profile"]) == 2
        first = [r.get("type") for r in saved["monitoring"][0]["frames_of_interest"]]
        assert first[0] == "start_test" and first[-1] == "end_test"
        assert [comparable(d) for d in saved["monitoring"]] == [
            comparable(d) for d in saved["profile"]
        ]


class TestChoosingTheEngine:
    @pytest.mark.parametrize(
        "value, error",
        [(3, TypeError), (None, TypeError), ("Monitoring", ValueError), ("", ValueError)],
    )
    def test_refused_values(self, value, error):
        with pytest.raises(error, match="engine"):
            Profiler(config={"engine": value})

    def test_default_is_the_profile_hook(self, tmp_path):
        profiler = Profiler(db_path=tmp_path / "t.sqlite3")
        assert profiler.config["engine"] == "profile"
        profiler.start()
        try:
            assert sys.getprofile() is profiler.native_profiler
        finally:
            profiler.stop()

    @pytest.mark.skipif(HAS_MONITORING, reason="this interpreter has sys.monitoring")
    def test_monitoring_needs_3_12(self, make_profiler):
        version = f"{sys.version_info[0]}.{sys.version_info[1]}"
        with pytest.raises(RuntimeError, match=rf"Python {version} lacks"):
            Profiler(config={"engine": "monitoring"})
        # The native side refuses it too, and installs nothing.
        profiler = make_profiler(config={"engine": "monitoring"})
        with pytest.raises(RuntimeError, match=rf"Python {version} lacks"):
            _pemu.register_profiler(profiler)
        assert sys.getprofile() is None and not hasattr(profiler, "native_profiler")

    @pytest.mark.parametrize("engine", ["profile", "monitoring"])
    def test_from_the_environment(self, engine):
        if engine == "monitoring" and not HAS_MONITORING:
            with pytest.raises(ConfigError, match="PEMU_ENGINE.*lacks"):
                from_environment({"PEMU_ENGINE": engine})
        else:
            assert from_environment({"PEMU_ENGINE": f" {engine} "}) == {"engine": engine}

    def test_environment_refuses_other_names(self):
        with pytest.raises(ConfigError, match="PEMU_ENGINE .*profile, monitoring"):
            from_environment({"PEMU_ENGINE": "trace"})


@pytest.fixture
def held_tool_ids():
    """Takes tool ids for the test as another tool would; frees them after."""
    taken = []

    def hold(tool_id, name):
        sys.monitoring.use_tool_id(tool_id, name)
        taken.append(tool_id)

    yield hold
    for tool_id in taken:
        sys.monitoring.free_tool_id(tool_id)


def pemu_tool():
    found = [i for i in range(6) if sys.monitoring.get_tool(i) == "pemu"]
    return found[0] if found else None


@needs_monitoring
class TestToolId:
    @pytest.mark.parametrize("held, expected", [((), 3), ((3,), 4)])
    def test_takes_a_free_id_and_gives_it_back(self, tmp_path, held_tool_ids, held, expected):
        for tool_id in held:
            held_tool_ids(tool_id, "another tool")
        profiler = new_profiler("monitoring", tmp_path)
        profiler.start()
        try:
            assert pemu_tool() == expected
            # Not the profile hook: a program that removes that one changes nothing.
            assert sys.getprofile() is None
            sys.setprofile(None)
            corpus.fib(1)
        finally:
            profiler.stop()
        assert pemu_tool() is None
        assert [r["co_name"] for r in decode(profiler.build_trace())["frames_of_interest"]] == [
            "fib",
            "fib",
        ]

    def test_no_free_id(self, tmp_path, held_tool_ids):
        for tool_id in TOOL_IDS:
            held_tool_ids(tool_id, f"tool {tool_id}")
        profiler = new_profiler("monitoring", tmp_path)
        with pytest.raises(
            RuntimeError, match="no free sys.monitoring tool id: 3 is held by 'tool 3'"
        ):
            profiler.start()
        assert sys.monitoring.get_tool(3) == "tool 3" and pemu_tool() is None

    def test_ids_of_named_tools_are_left_alone(self, tmp_path):
        profiler = new_profiler("monitoring", tmp_path)
        profiler.start()
        try:
            # cProfile takes its own id meanwhile, as it would in the program.
            sys.monitoring.use_tool_id(sys.monitoring.PROFILER_ID, "cProfile")
            sys.monitoring.free_tool_id(sys.monitoring.PROFILER_ID)
        finally:
            profiler.stop()

    def test_a_new_recording_takes_the_engine_over(self, tmp_path):
        first = new_profiler("monitoring", tmp_path)
        second = new_profiler("monitoring", tmp_path)
        first.start()
        corpus.fib(0)
        second.start()
        try:
            corpus.fib(1)
            assert pemu_tool() == 3
        finally:
            second.stop()
            first.stop()  # no longer holds it: nothing to give back
        assert pemu_tool() is None
        assert [r["arg"] for r in decode(first.build_trace())["frames_of_interest"]] == [None, 0]
        assert [r["arg"] for r in decode(second.build_trace())["frames_of_interest"]] == [None, 1]

    def test_code_disabled_for_one_recording_is_seen_by_the_next(self, tmp_path):
        # The first recording skips the corpus, so its events get disabled on
        # the tool id; the second records it.
        skipping = new_profiler("monitoring", tmp_path, filters={"ignore_frames": ["corpus"]})
        recording = new_profiler("monitoring", tmp_path)
        for profiler in (skipping, recording):
            profiler.start()
            try:
                corpus.fib(1)
                corpus.fib(1)
            finally:
                profiler.stop()
        assert decode(skipping.build_trace())["frames_of_interest"] == []
        assert len(decode(recording.build_trace())["frames_of_interest"]) == 4


def run_threads(engine, tmp_path, threading_on):
    """Records a thread started before the recording and one started during it;
    the threads whose records were kept, by name."""
    go = threading.Event()
    before = threading.Thread(target=lambda: (go.wait(), corpus.fib(1)), name="before")
    before.start()
    profiler = new_profiler(engine, tmp_path, threading=threading_on)
    profiler.start()
    try:
        go.set()
        before.join()
        during = threading.Thread(target=corpus.fib, args=(1,), name="during")
        during.start()
        during.join()
        corpus.fib(0)
    finally:
        profiler.stop()
    document = decode(profiler.build_trace())
    records = document["frames_of_interest"] + [
        r for records in document["frames"].values() for r in records
    ]
    return {r["thread"] for r in records if r.get("co_name") == "fib"}


class TestThreads:
    @pytest.mark.parametrize("engine", ENGINES)
    @pytest.mark.parametrize(
        "threading_on, expected", [(False, {"MainThread"}), (True, {"MainThread", "during"})]
    )
    def test_threads_recorded(self, tmp_path, engine, threading_on, expected):
        assert run_threads(engine, tmp_path, threading_on) == expected


@needs_monitoring
class TestFailures:
    def test_a_failing_plugin_leaves_the_program_alone(self, tmp_path, monkeypatch, caplog):
        def refuse(frame, event, arg, context):
            raise RuntimeError("plugin failed")

        entry = {
            "co_names": ["fib"],
            "path_fragment": "engine_corpus.py",
            "call_type": "fib_call",
            "return_type": "fib_return",
            "call": refuse,
        }
        monkeypatch.setattr(pemu.plugins, "load_plugin_data", lambda config: [dict(entry)])
        outcome, document = recorded("monitoring", tmp_path, corpus.fib, 2)
        assert outcome == 1
        assert {r["type"] for r in document["frames_of_interest"]} == {"frame"}
        failures = [r for r in caplog.records if r.name == "pemu"]
        assert len(failures) == 6  # one per call and return of fib
        assert failures[0].exc_info[1].args == ("plugin failed",)


# A project whose tests coverage.py measures while pemu records them.
COVERED_MODULE = """
def classify(n):
    if n < 0:
        return "negative"
    if n == 0:
        return "zero"
    return "positive"
"""
COVERED_TESTS = """
import sys
from covered import classify

def test_negative():
    assert classify(-1) == "negative"

def test_positive():
    assert classify(5) == "positive"

def test_tools():
    tools = {i: sys.monitoring.get_tool(i) for i in range(6)}
    print("tools:", sorted(t for t in tools.values() if t))
"""


def covered_run(project, *pemu_args):
    """pytest under coverage.py's sys.monitoring core: the lines it measured in
    covered.py, and pytest's output."""
    data_file = project / f".coverage{len(pemu_args)}"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PEMU_", "COVERAGE_"))}
    env.update(COVERAGE_CORE="sysmon", COVERAGE_FILE=str(data_file), PEMU_DB=str(project / "db"))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "-p", "no:randomly",
         "--cov=covered", "--cov-report=", *pemu_args, "test_covered.py"],
        cwd=project, env=env, capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr
    data = pytest.importorskip("coverage").CoverageData(basename=str(data_file))
    data.read()
    (measured,) = [f for f in data.measured_files() if f.endswith("covered.py")]
    return sorted(data.lines(measured)), result.stdout


@needs_monitoring
def test_beside_coverage_on_sys_monitoring_both_record_and_neither_changes(tmp_path):
    # Not among the test extras: the .pth file coverage.py installs changes how
    # the interpreter starts, which tests/test_memory_pressure.py's margins feel.
    # CI installs both for this test alone, and has it fail rather than skip.
    if os.environ.get("PEMU_TEST_COVERAGE") == "required":
        import coverage  # noqa: F401
        import pytest_cov  # noqa: F401
    pytest.importorskip("coverage")
    pytest.importorskip("pytest_cov")
    (tmp_path / "pyproject.toml").write_text("")
    (tmp_path / "covered.py").write_text(COVERED_MODULE)
    (tmp_path / "test_covered.py").write_text(COVERED_TESTS)
    plain_lines, _ = covered_run(tmp_path)
    traced_lines, output = covered_run(tmp_path, "--pemu")
    # coverage.py keeps its own tool id (1) and measures the same lines.
    assert "tools: ['coverage.py', 'pemu']" in output
    assert traced_lines == plain_lines
    # pemu records every test, the measured module's frames included.
    documents = [
        pemu.read_trace(str(tmp_path / "db"), t["id"])
        for t in pemu.db.list_traces(str(tmp_path / "db"))
    ]
    names = {
        d["frames_of_interest"][0]["nodeid"]: {r.get("co_name") for r in d["frames_of_interest"]}
        for d in documents
    }
    assert names["test_covered.py::test_negative"] >= {"test_negative", "classify"}
    assert names["test_covered.py::test_positive"] >= {"test_positive", "classify"}
