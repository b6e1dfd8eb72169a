"""The module's Python surface: registration, the hook on threads, the PemuProfiler type."""

import _thread
import inspect
import os
import subprocess
import sys
import textwrap
import threading

import pytest
from pemu import _pemu


def threading_hook():
    return threading._profile_hook


def test_module_has_only_its_two_functions():
    own = {name for name in vars(_pemu) if not name.startswith("__")}
    assert own == {"register_profiler", "register_noop_profiler", "engine_records_this_thread"}
    assert _pemu.__name__ == "pemu._pemu"
    assert _pemu.__doc__ == ""
    assert not hasattr(_pemu, "PemuProfiler")


@pytest.mark.parametrize(
    "function, signature",
    [
        (_pemu.register_profiler, "(profiler)"),
        (_pemu.register_noop_profiler, "()"),
    ],
)
def test_text_signatures(function, signature):
    assert function.__text_signature__ == signature
    assert str(inspect.signature(function)) == signature
    assert inspect.getdoc(function) in ("", None)


# Both extension modules keep process-wide state: one module object per process.
BOTH_MODULES = pytest.mark.parametrize("name", ["pemu._pemu", "pemu._encoder"])


@BOTH_MODULES
def test_import_twice_yields_the_same_module(name):
    import importlib

    module = importlib.import_module(name)
    assert importlib.import_module(name) is module
    del sys.modules[name]
    try:
        reloaded = importlib.import_module(name)
    finally:
        sys.modules[name] = module
    assert reloaded is module


def _run_in_subinterpreter(code):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter cannot start a sub-interpreter from Python")
    return testcapi.run_in_subinterp(code)


@BOTH_MODULES
def test_second_interpreter_cannot_import(tmp_path, name):
    out = tmp_path / "result.txt"
    code = textwrap.dedent(
        f"""
        try:
            import {name}
            result = "imported"
        except ImportError as error:
            result = "ImportError: " + str(error)
        with open({str(out)!r}, "w") as f:
            f.write(result)
        """
    )
    module = sys.modules.get(name)
    _run_in_subinterpreter(code)
    assert out.read_text() == f"ImportError: {name} does not support sub-interpreters"
    # The main interpreter's module is untouched.
    assert sys.modules.get(name) is module


class TestPemuProfilerType:
    @pytest.fixture
    def native(self, make_profiler):
        profiler = make_profiler()
        _pemu.register_profiler(profiler)
        sys.setprofile(None)
        return profiler.native_profiler

    def test_identity(self, native):
        cls = type(native)
        assert cls.__name__ == "PemuProfiler"
        assert cls.__module__ == "pemu._pemu"
        assert cls.__doc__ is None

    def test_no_constructor(self, native):
        cls = type(native)
        with pytest.raises(TypeError, match="^No constructor defined$"):
            cls()
        with pytest.raises(TypeError):
            object.__new__(cls)

    def test_methods_in_order_with_signatures(self, native):
        cls = type(native)
        methods = [name for name in vars(cls) if not name.startswith("__")]
        assert methods == [
            "save_request_in_db",
            "build_trace",
            "register_threading_profiler",
            "stop_monitoring",
            "holds_monitoring",
        ]
        assert [str(inspect.signature(getattr(native, name))) for name in methods] == [
            "()",
            "()",
            "(_frame, _event, _arg)",
            "()",
            "()",
        ]
        assert cls.register_threading_profiler.__text_signature__ == (
            "($self, _frame, _event, _arg)"
        )

    def test_methods_refuse_other_objects(self, native):
        cls = type(native)
        for name in ("save_request_in_db", "build_trace"):
            with pytest.raises(TypeError):
                getattr(cls, name)(object())

    @pytest.mark.parametrize(
        "args, kwargs",
        [((), {}), ((None, "call"), {}), ((None, "call", None, 1), {}), ((), {"frame": None})],
    )
    def test_register_threading_profiler_binding(self, native, args, kwargs):
        with pytest.raises(TypeError):
            native.register_threading_profiler(*args, **kwargs)
        assert sys.getprofile() is None


class TestRegisterProfiler:
    def test_installs_hook_and_attribute(self, make_profiler):
        profiler = make_profiler()
        assert _pemu.register_profiler(profiler) is None
        assert sys.getprofile() is profiler.native_profiler
        assert type(profiler.native_profiler).__name__ == "PemuProfiler"

    def test_by_keyword(self, make_profiler):
        profiler = make_profiler()
        _pemu.register_profiler(profiler=profiler)
        assert sys.getprofile() is profiler.native_profiler

    def test_replaces_an_earlier_hook(self, make_profiler):
        sys.setprofile(lambda *args: None)
        profiler = make_profiler()
        _pemu.register_profiler(profiler)
        assert sys.getprofile() is profiler.native_profiler

    def test_second_registration_builds_a_new_profiler(self, make_profiler):
        profiler = make_profiler(config={"threading": True})
        _pemu.register_profiler(profiler)
        first = profiler.native_profiler
        _pemu.register_profiler(profiler)
        assert profiler.native_profiler is not first
        assert sys.getprofile() is profiler.native_profiler
        assert threading_hook().__self__ is profiler.native_profiler

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((), {}),
            ((1, 2), {}),
            ((), {"profiler": 1, "other": 2}),
            ((), {"prof": 1}),
        ],
    )
    def test_argument_binding_errors(self, args, kwargs):
        with pytest.raises(TypeError):
            _pemu.register_profiler(*args, **kwargs)
        assert sys.getprofile() is None

    def test_duplicate_argument(self, make_profiler):
        profiler = make_profiler()
        with pytest.raises(TypeError):
            _pemu.register_profiler(profiler, profiler=profiler)
        assert not hasattr(profiler, "native_profiler")

    def test_not_callable(self):
        class NotCallable:
            config = {}

        obj = NotCallable()
        with pytest.raises(TypeError, match="^profiler object is not callable$"):
            _pemu.register_profiler(obj)
        with pytest.raises(TypeError, match="^profiler object is not callable$"):
            _pemu.register_profiler(42)
        assert not hasattr(obj, "native_profiler")
        assert sys.getprofile() is None

    def test_attribute_cannot_be_set(self, make_profiler):
        class Frozen:
            __slots__ = ("config", "db_path", "one_trace_per_test", "trace_id", "source")

            def __call__(self):
                pass

        frozen = Frozen()
        frozen.config, frozen.db_path, frozen.one_trace_per_test = {}, "db", False
        frozen.trace_id, frozen.source = "trc", "src"
        with pytest.raises(AttributeError):
            _pemu.register_profiler(frozen)
        assert sys.getprofile() is None

    def test_failing_second_config_read_keeps_the_hook(self, make_profiler):
        class Flaky:
            reads = 0

            def __call__(self):
                pass

            db_path, one_trace_per_test, trace_id, source = "db", False, "trc", "src"

            @property
            def config(self):
                Flaky.reads += 1
                if Flaky.reads > 1:
                    raise RuntimeError("config gone")
                return {"threading": True}

        flaky = Flaky()
        with pytest.raises(RuntimeError, match="config gone"):
            _pemu.register_profiler(flaky)
        assert sys.getprofile() is flaky.native_profiler
        assert threading_hook() is None


class TestThreads:
    @staticmethod
    def profile_seen_in_thread(start=threading.Thread):
        seen = []

        def target():
            seen.append(sys.getprofile())

        if start is threading.Thread:
            thread = threading.Thread(target=target)
            thread.start()
            thread.join(10)
        else:
            done = threading.Event()

            def raw():
                target()
                done.set()

            _thread.start_new_thread(raw, ())
            assert done.wait(10)
        return seen[0]

    @pytest.mark.parametrize("value", [True])
    def test_threading_on_hooks_later_threads(self, make_profiler, value):
        profiler = make_profiler(config={"threading": value})
        _pemu.register_profiler(profiler)
        sys.setprofile(None)
        native = profiler.native_profiler
        hook = threading_hook()
        assert hook.__self__ is native and hook.__name__ == "register_threading_profiler"
        assert self.profile_seen_in_thread() is native

    def test_raw_threads_get_no_hook(self, make_profiler):
        profiler = make_profiler(config={"threading": True})
        _pemu.register_profiler(profiler)
        sys.setprofile(None)
        assert self.profile_seen_in_thread(start=_thread.start_new_thread) is None

    @pytest.mark.parametrize(
        "config",
        [{}, {"threading": False}, {"threading": 1}, {"threading": "true"}, {"threading": None}],
    )
    def test_threading_off(self, make_profiler, config):
        profiler = make_profiler(config=config)
        _pemu.register_profiler(profiler)
        assert sys.getprofile() is profiler.native_profiler
        assert threading_hook() is None
        sys.setprofile(None)
        assert self.profile_seen_in_thread() is None

    def test_threading_read_by_item_access(self, make_profiler):
        class Config(dict):
            def __getitem__(self, key):
                if key == "threading":
                    return True
                return super().__getitem__(key)

        # The profiler's own field reads the dict directly (no "threading" key),
        # while the hook for later threads follows item access.
        profiler = make_profiler(config=Config())
        _pemu.register_profiler(profiler)
        assert threading_hook().__self__ is profiler.native_profiler

    def test_register_threading_profiler_on_another_thread(self, make_profiler):
        profiler = make_profiler()
        _pemu.register_profiler(profiler)
        sys.setprofile(None)
        native = profiler.native_profiler
        seen = []

        def target():
            seen.append(native.register_threading_profiler(None, "call", None))
            seen.append(sys.getprofile())
            sys.setprofile(None)

        thread = threading.Thread(target=target)
        thread.start()
        thread.join(10)
        assert seen == [None, native]
        assert sys.getprofile() is None

    def test_register_threading_profiler_by_keyword(self, make_profiler):
        profiler = make_profiler()
        _pemu.register_profiler(profiler)
        sys.setprofile(None)
        native = profiler.native_profiler
        native.register_threading_profiler(_frame=None, _event="call", _arg=None)
        assert sys.getprofile() is native

    def test_noop_profiler_replaces_only_the_calling_thread(self, make_profiler):
        profiler = make_profiler(config={"threading": True})
        _pemu.register_profiler(profiler)
        native = profiler.native_profiler
        assert _pemu.register_noop_profiler() is None
        assert sys.getprofile() is None
        assert profiler.native_profiler is native
        assert self.profile_seen_in_thread() is native

    def test_noop_profiler_takes_no_arguments(self):
        with pytest.raises(TypeError):
            _pemu.register_noop_profiler(1)


def test_hooked_program_runs_unchanged(make_profiler):
    """Builtins, exceptions and generators under the hook behave as without it."""

    def raises():
        raise ValueError("boom")

    def gen():
        yield 1
        yield 2

    profiler = make_profiler()
    _pemu.register_profiler(profiler)
    try:
        lengths = [len("abc"), sorted([3, 1, 2])]
        with pytest.raises(ValueError, match="boom"):
            raises()
        items = list(gen())
    finally:
        sys.setprofile(None)
    assert lengths == [3, [1, 2, 3]]
    assert items == [1, 2]


def test_profiler_outlives_the_python_side_object_while_hooked(make_profiler):
    code = textwrap.dedent(
        """
        import gc, sys
        from pemu import _pemu

        class P:
            config = {}
            db_path, one_trace_per_test, trace_id, source = "db", False, "trc", "src"
            def __call__(self): pass

        p = P()
        _pemu.register_profiler(p)
        native = p.native_profiler
        del p, native
        gc.collect()
        def f(): return 1
        f()
        print(type(sys.getprofile()).__name__)
        sys.setprofile(None)
        gc.collect()
        print("ok")
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["PemuProfiler", "ok"]
