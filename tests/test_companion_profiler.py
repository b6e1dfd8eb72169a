import contextlib
import os
import re
import sys
import threading

import pemu
import pytest
from pemu import profiler as profiler_mod
from pemu.profiler import DEFAULT_CONFIG, Profiler

TRACE_ID_RE = re.compile(r"trc_[0-9A-HJKMNP-TV-Z]{26}")


class FakeNative:
    """Stands in for the native PemuProfiler: logs what the Python side asks of it."""

    def __init__(self, profiler, log):
        self.profiler = profiler
        self.log = log

    def build_trace(self):
        self.log.append(("build", self.profiler.trace_id))
        return b"trace:" + self.profiler.trace_id.encode()

    def save_request_in_db(self):
        self.log.append(("save", self.profiler.trace_id))

    def register_threading_profiler(self, frame, event, arg):
        self.log.append(("thread", event))

    def stop_monitoring(self):
        self.log.append(("stop_monitoring",))


@pytest.fixture
def log(monkeypatch):
    """Replaces the bridge to pemu._pemu; returns the list of calls it saw."""
    calls = []

    def register(p):
        calls.append(("register", p.trace_id))
        p.native_profiler = FakeNative(p, calls)

    monkeypatch.setattr(profiler_mod, "_register_native", register)
    monkeypatch.setattr(profiler_mod, "_register_noop", lambda: calls.append(("noop",)))
    yield calls
    sys.setprofile(None)
    threading.setprofile(None)


@pytest.fixture
def project(tmp_path, monkeypatch):
    (tmp_path / "pyproject.toml").write_text("")
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("PEMU_DB", raising=False)
    monkeypatch.delenv("PEMU_ENGINE", raising=False)  # CI runs the suite on both engines
    return tmp_path


def test_defaults(project):
    p = Profiler()
    assert p.config == DEFAULT_CONFIG
    assert p.db_path == os.path.join(str(project), ".pemu", "db.sqlite3")
    assert p.one_trace_per_test is False
    assert TRACE_ID_RE.fullmatch(p.trace_id)
    assert p.source == " ".join(sys.argv)
    assert p.native_profiler is None
    assert callable(p)
    assert Profiler().trace_id != p.trace_id


def test_db_path_sources(project, monkeypatch):
    monkeypatch.setenv("PEMU_DB", str(project / "env.db"))
    assert Profiler().db_path == str(project / "env.db")
    assert Profiler(db_path=project / "arg.db").db_path == str(project / "arg.db")


def test_explicit_values_kept(project):
    p = Profiler(one_trace_per_test=True, trace_id="trc_given", source="my job")
    assert (p.one_trace_per_test, p.trace_id, p.source) == (True, "trc_given", "my job")


def test_config_merge(project):
    given = {"filters": {"ignore_frames": ["/vendor/"]}, "threading": False, "custom": [1]}
    p = Profiler(given)
    assert p.config["filters"] == {"include_frames": [], "ignore_frames": ["/vendor/"]}
    assert p.config["threading"] is False
    assert p.config["custom"] == [1]
    assert p.config["sqlite_busy_timeout"] == DEFAULT_CONFIG["sqlite_busy_timeout"]
    # Neither the caller's dict nor the defaults are shared with the instance.
    p.config["filters"]["ignore_frames"].append("/x/")
    p.config["custom"].append(2)
    assert given == {"filters": {"ignore_frames": ["/vendor/"]}, "threading": False, "custom": [1]}
    assert DEFAULT_CONFIG["filters"] == {"include_frames": [], "ignore_frames": []}


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"config": ["threading"]}, TypeError),
        ({"config": {1: True}}, TypeError),
        ({"config": {"threading": 1}}, TypeError),
        ({"config": {"lightweight_repr": "yes"}}, TypeError),
        ({"config": {"redact": None}}, TypeError),
        ({"config": {"sqlite_busy_timeout": 1.5}}, TypeError),
        ({"config": {"sqlite_busy_timeout": True}}, TypeError),
        ({"config": {"sqlite_busy_timeout": -1}}, ValueError),
        ({"config": {"filters": ["/x/"]}}, TypeError),
        ({"config": {"filters": {"include_frames": "/x/"}}}, TypeError),
        ({"config": {"filters": {"include_frames": [b"/x/"]}}}, TypeError),
        ({"config": {"filters": {"exclude": []}}}, ValueError),
        ({"config": {"secret_keys": "pin"}}, TypeError),
        ({"db_path": 3}, TypeError),
        ({"db_path": b"/tmp/x.db"}, TypeError),
        ({"one_trace_per_test": 1}, TypeError),
        ({"trace_id": 5}, TypeError),
        ({"trace_id": ""}, ValueError),
        ({"source": ["a"]}, TypeError),
    ],
)
def test_invalid_arguments(project, kwargs, error):
    with pytest.raises(error):
        Profiler(**kwargs)


def test_positional_only_config(project):
    with pytest.raises(TypeError):
        Profiler({}, "db.sqlite3")


def test_start_stop_save(project, log):
    p = Profiler()
    with pytest.raises(RuntimeError):
        p.build_trace()
    with pytest.raises(RuntimeError):
        p.save()
    p.start()
    assert p.running
    with pytest.raises(RuntimeError):
        p.start()
    p.stop()
    p.stop()  # second stop does nothing
    assert p.build_trace() == b"trace:" + p.trace_id.encode()
    p.save()
    assert log == [("register", p.trace_id), ("noop",), ("build", p.trace_id), ("save", p.trace_id)]


def test_stop_clears_profile_functions(project, log):
    p = Profiler()
    p.start()
    threading.setprofile(lambda *a: None)
    sys.setprofile(lambda *a: None)
    p.stop()
    assert sys.getprofile() is None
    seen = []
    t = threading.Thread(target=lambda: seen.append(sys.getprofile()))
    t.start()
    t.join()
    assert seen == [None]


@pytest.mark.parametrize("fail", [False, True])
def test_context_manager_saves_even_on_error(project, log, fail):
    expected = pytest.raises(KeyError) if fail else contextlib.nullcontext()
    with expected, pemu.enable(source="ctx") as p:
        assert isinstance(p, Profiler)
        assert log == [("register", p.trace_id)]
        if fail:
            raise KeyError("boom")
    # The monitoring engine where the interpreter has it, unless a setting says otherwise.
    monitoring = sys.version_info >= (3, 12)
    assert p.config["engine"] == ("monitoring" if monitoring else "profile")
    stop = [("stop_monitoring",)] if monitoring else []
    assert log == [("register", p.trace_id), *stop, ("noop",), ("save", p.trace_id)]
    assert p.source == "ctx"
    assert not p.running


def test_decorator_one_trace_per_call(project, log):
    p = Profiler()

    @p
    def add(a, b=1):
        """Adds."""
        assert p.running
        return a + b

    assert add.__name__ == "add" and add.__doc__ == "Adds."
    assert add(1, b=2) == 3
    first = p.trace_id
    assert add(5) == 6
    second = p.trace_id
    assert first != second
    assert log == [
        ("register", first),
        ("noop",),
        ("save", first),
        ("register", second),
        ("noop",),
        ("save", second),
    ]


def test_decorator_recursion_is_one_trace(project, log):
    p = Profiler()

    @p
    def fact(n):
        return 1 if n <= 1 else n * fact(n - 1)

    assert fact(5) == 120
    assert [entry[0] for entry in log] == ["register", "noop", "save"]


def test_decorator_saves_when_function_raises(project, log):
    p = Profiler()

    @p
    def fail():
        raise ValueError("bad")

    with pytest.raises(ValueError, match="bad"):
        fail()
    assert [entry[0] for entry in log] == ["register", "noop", "save"]
    assert not p.running


def _gen():
    yield 1


async def _coro():
    return 1


@pytest.mark.parametrize("target", [_gen, _coro, 42], ids=["generator", "coroutine", "int"])
def test_decorator_rejects(project, target):
    with pytest.raises(TypeError):
        Profiler()(target)


def test_called_as_thread_profile_function(project, log):
    p = Profiler()
    assert p(None, "call", None) is None  # not started: ignored
    p.start()
    p(sys._getframe(), "call", None)
    assert log[-1] == ("thread", "call")
    with pytest.raises(TypeError):
        p(1, 2)


def test_start_makes_the_profilers_own_value_settings(project, log):
    # A profiler's settings are its own: starting one leaves the defaults, and
    # so every other recording, as they were.
    from pemu import serialize

    pin = Profiler({"secret_keys": ["pin"]})
    pin.start()
    sys.setprofile(None)
    plain = Profiler({"redact": False})
    plain.start()
    sys.setprofile(None)
    assert serialize.is_secret_key("PIN_CODE", pin.value_settings)
    assert not serialize.redacting(plain.value_settings)
    assert serialize.redacting() and not serialize.is_secret_key("PIN_CODE")
    settings = pin.value_settings
    pin.stop()
    pin.start()  # made once: a restart keeps them
    sys.setprofile(None)
    assert pin.value_settings is settings


def test_enable_does_not_start(project, log):
    p = pemu.enable({"threading": False}, trace_id="trc_x")
    assert not p.running and log == []
    assert p.config["threading"] is False and p.trace_id == "trc_x"


def test_import_does_not_load_extension():
    import subprocess

    code = "import sys, pemu, pemu.git, pemu.plugins; print('pemu._pemu' in sys.modules)"
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60
    )
    assert out.stdout.strip() == "False"


# --- with the real extension --------------------------------------------------


@pytest.fixture
def native():
    return pytest.importorskip("pemu._pemu")


def test_native_round_trip(native, project):
    msgpack = pytest.importorskip("msgpack")
    from pemu import db

    p = Profiler(db_path=project / "t.db", source="native test")
    with p:
        sum(range(3))
    assert p.native_profiler is not None
    (saved,) = db.list_traces(p.db_path)
    assert (saved["id"], saved["source"]) == (p.trace_id, "native test")
    document = msgpack.unpackb(
        db.load_trace(p.db_path, p.trace_id), raw=False, strict_map_key=False
    )
    assert document["trace_id"] == p.trace_id
    assert {"frames", "frames_of_interest", "timestamp", "meta"} <= set(document)


def test_native_decorator_saves_each_call(native, project):
    from pemu import db

    p = Profiler(db_path=project / "t.db")

    @p
    def work(n):
        return n * 2

    assert [work(1), work(2)] == [2, 4]
    assert len(db.list_traces(p.db_path)) == 2
