"""Frame records of traced fixture code: layout, pairing, call sites, locals, threads."""

import asyncio
import logging
import os
import sys
import threading
import time

import msgpack
import pytest
from conftest import decode, line_of, record
from fixtures import frames, sample
from pemu import serialize

QUALNAMES = sys.version_info >= (3, 11)
RECORD_KEYS = [
    "path",
    "co_name",
    "qualname",
    "event",
    "frame_id",
    "arg",
    "locals",
    "thread",
    "thread_native_id",
    "timestamp",
    "type",
    "user_code_call_site",
]
SAMPLE_PATH = os.path.relpath(sample.__file__)


def trace_of(fn, *args, **kwargs):
    profiler, result = record(fn, *args, **kwargs)
    return decode(profiler.native_profiler.build_trace()), result


def events(records):
    return [(r["event"], r["co_name"]) for r in records]


class TestFrameRecord:
    def test_layout_of_call_and_return(self):
        before = time.time()
        document, _ = trace_of(sample.add, 2, 3)
        call, ret = document["frames_of_interest"]
        for rec in (call, ret):
            assert list(rec) == RECORD_KEYS
            assert rec["type"] == "frame"
            assert rec["co_name"] == "add"
            assert rec["thread"] == "MainThread"
            assert rec["thread_native_id"] == threading.get_native_id()
            assert before <= rec["timestamp"] <= time.time()
            assert rec["qualname"] == "fixtures.sample.add"
        assert call["timestamp"] <= ret["timestamp"]
        assert call["event"] == "call" and ret["event"] == "return"
        assert call["path"] == f"{SAMPLE_PATH}:{sample.add.__code__.co_firstlineno}"
        assert ret["path"] == f"{SAMPLE_PATH}:{line_of(sample.add, 'return total')}"
        assert call["arg"] is None and ret["arg"] == 5
        assert call["locals"] == {"a": 2, "b": 3}
        assert ret["locals"] == {"a": 2, "b": 3, "total": 5}
        assert call["frame_id"] == ret["frame_id"]
        assert len(call["frame_id"]) == 30 and call["frame_id"].startswith("frm_")
        # The first recorded frame of a thread has no recorded caller.
        assert call["user_code_call_site"] is None and ret["user_code_call_site"] is None

    def test_record_bytes_start_with_the_map_and_path(self):
        profiler, _ = record(sample.add, 1, 1)
        document = profiler.native_profiler.build_trace()
        assert document[:1] == b"\x88"
        assert b"\x8c\xa4path" in document

    def test_decorated_function_calls_at_the_decorator_line(self):
        document, _ = trace_of(sample.decorated)
        call = document["frames_of_interest"][0]
        assert call["path"] == f"{SAMPLE_PATH}:{line_of(sample.decorated, '@decorate')}"

    def test_exception_exit_returns_none(self):
        document, result = trace_of(sample.catches)
        assert result == "caught"
        records = document["frames_of_interest"]
        # The frame record stays as it is; an "exception" record comes before it.
        assert [r["type"] for r in records] == ["frame", "frame", "exception", "frame", "frame"]
        frames = [r for r in records if r["type"] == "frame"]
        assert events(frames) == [
            ("call", "catches"),
            ("call", "fails"),
            ("return", "fails"),
            ("return", "catches"),
        ]
        assert frames[2]["arg"] is None
        assert frames[3]["arg"] == "caught"

    def test_builtins_make_no_records(self):
        document, result = trace_of(sample.uses_builtins)
        assert result == 6
        assert events(document["frames_of_interest"]) == [
            ("call", "uses_builtins"),
            ("return", "uses_builtins"),
        ]

    def test_local_named_builtins_is_left_out_and_kept_in_the_frame(self):
        document, result = trace_of(sample.shadow)
        assert result == ("mine", 1)
        ret = document["frames_of_interest"][-1]
        assert ret["locals"] == {"other": 1}

    def test_methods_and_properties(self):
        basket = sample.Basket()
        document, _ = trace_of(lambda: (basket.count(), basket.total))
        names = [(r["event"], r["qualname"]) for r in document["frames_of_interest"]]
        assert names == [
            ("call", "fixtures.sample.Basket.count"),
            ("return", "fixtures.sample.Basket.count"),
            ("call", "fixtures.sample.Basket.total"),
            ("return", "fixtures.sample.Basket.total"),
        ]
        assert document["frames_of_interest"][0]["locals"]["self"]

    def test_path_outside_the_working_directory_is_absolute(self, tmp_path, monkeypatch):
        module = tmp_path / "elsewhere.py"
        module.write_text("def f():\n    return 1\n")
        namespace = {"__name__": "elsewhere"}
        exec(compile(module.read_text(), str(module), "exec"), namespace)
        monkeypatch.chdir(os.path.dirname(os.path.dirname(sample.__file__)))
        document, _ = trace_of(namespace["f"])
        assert document["frames_of_interest"][0]["path"] == f"{module}:1"

    @pytest.mark.parametrize(
        "cwd_of, expected",
        [
            (lambda d: d, "sample.py"),
            (lambda d: d + "//", "sample.py"),
            (lambda d: os.path.dirname(d), "fixtures/sample.py"),
        ],
    )
    def test_path_relative_to_the_working_directory(self, monkeypatch, cwd_of, expected):
        monkeypatch.chdir(cwd_of(os.path.dirname(sample.__file__)))
        document, _ = trace_of(sample.add, 1, 2)
        path = document["frames_of_interest"][0]["path"]
        assert path == f"{expected}:{sample.add.__code__.co_firstlineno}"

    def test_module_body(self, tmp_path, monkeypatch):
        module = tmp_path / "script_body.py"
        module.write_text("x = 1\ny = x + 1\n")
        monkeypatch.chdir(tmp_path)
        import runpy

        document, namespace = trace_of(lambda: runpy.run_path(str(module), run_name="body_mod"))
        records = [r for r in document["frames_of_interest"] if r["co_name"] == "<module>"]
        assert [r["event"] for r in records] == ["call", "return"]
        assert all(r["qualname"] == "body_mod.<module>" for r in records)
        assert "__builtins__" not in records[-1]["locals"]
        assert records[-1]["locals"]["y"] == 2
        assert records[0]["path"].startswith("script_body.py:")
        assert "__builtins__" in namespace  # the module's own dict keeps it


STEPS_SOURCE = """\
def here():
    return 1

def run(change):
    here()
    change()
    here()
"""


def _fchdir(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fchdir(fd)
    finally:
        os.close(fd)


def _libc_chdir(path):
    import ctypes

    assert ctypes.CDLL(None).chdir(os.fsencode(path)) == 0


def _chdir_on_a_thread(path):
    worker = threading.Thread(target=os.chdir, args=(path,))
    worker.start()
    worker.join()


def _chdir_in_a_subinterpreter(path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter cannot start a sub-interpreter from Python")
    assert testcapi.run_in_subinterp(f"import os; os.chdir({str(path)!r})") == 0


def returns_of(records, co_name):
    return [r for r in records if r["event"] == "return" and r["co_name"] == co_name]


class TestLocalsAndLines:
    """Locals are a copy taken at the event (from 3.13 out of a live proxy that
    must never be written to), and lines are right per instruction even where
    they are kept between events."""

    @pytest.mark.parametrize(
        "run, co_name, expected",
        [
            # A cell variable shows its value, in the frame that owns it and in
            # the closure that changes it.
            (lambda: frames.with_cell(1), "with_cell", [{"a": 1, "shared": 12}]),
            (lambda: frames.with_cell(1), "bump", [{"step": 10, "a": 1, "shared": 12}]),
            (lambda: frames.deletes(3), "deletes", [{"x": 3, "kept": 4}]),
            (
                lambda: frames.sets_through_frame(2),
                "sets_through_frame",
                [{"x": 2, "later": 3, "added": 6}],
            ),
            (
                frames.drive_paused,
                "paused",
                [
                    {"n": 2, "seen": 0, "i": 0},
                    {"n": 2, "seen": 5, "i": 1, "got": 5},
                    {"n": 2, "seen": 12, "i": 1, "got": 7},
                ],
            ),
        ],
        ids=["cell-owner", "closure", "deleted-local", "set-through-frame", "generator"],
    )
    def test_function_locals(self, run, co_name, expected):
        document, _ = trace_of(run)
        locals_seen = [r["locals"] for r in returns_of(document["frames_of_interest"], co_name)]
        assert locals_seen == expected

    @pytest.mark.parametrize(
        "run, co_name, expected",
        [
            (lambda: frames.with_cell(1), "with_cell", {"a": 1}),
            (lambda: frames.with_cell(1), "bump", {"step": 10, "a": 1, "shared": 2}),
            (lambda: frames.cell_argument(3), "cell_argument", {"a": 3}),
            (lambda: frames.cell_argument(3), "read", {"a": 3}),
        ],
        ids=["cell-owner", "closure", "cell-argument", "its-closure"],
    )
    def test_locals_at_the_call(self, run, co_name, expected):
        # Before a frame has run, its free variables are not copied in yet and an
        # argument that is a cell is not one yet.
        document, _ = trace_of(run)
        (call,) = [
            r
            for r in document["frames_of_interest"]
            if r["event"] == "call" and r["co_name"] == co_name
        ]
        assert call["locals"] == expected

    def test_a_deleted_variable_is_freed_at_once(self):
        # The recorder keeps no reference to a frame's values past the event:
        # the program frees what it deletes when it would unrecorded.
        frames.FREED.clear()
        document, _ = trace_of(frames.drive_drops)
        assert frames.FREED == ["freed", "deleted"]
        paused = returns_of(document["frames_of_interest"], "drops")[0]
        assert paused["locals"] == {"value": {None: "fixtures.frames.NotesItsEnd"}}

    @pytest.mark.parametrize(
        "function, count", [(frames.hundred_locals, 100), (frames.hundred_and_one_locals, 101)]
    )
    def test_many_locals_as_the_serializer_writes_them(self, function, count):
        document, _ = trace_of(function)
        (ret,) = returns_of(document["frames_of_interest"], "many_locals")
        written = msgpack.unpackb(
            serialize.dump_msgpack({f"v{i}": i for i in range(count)}), strict_map_key=False
        )
        assert ret["locals"] == written
        assert len(written) == 100 + (count > 100)

    def test_locals_that_cannot_be_packed_are_described_whole(self):
        frames.KEPT.clear()
        document, _ = trace_of(frames.holds_an_unpackable_name)
        (ret,) = returns_of(document["frames_of_interest"], "holds_an_unpackable_name")
        expected = {"generator": frames.KEPT[0], "count": 1}
        assert ret["locals"] == msgpack.unpackb(serialize.dump_msgpack(expected))
        assert isinstance(ret["locals"], str)

    def test_locals_keep_the_interpreters_order(self):
        frames.SEEN_ORDER.clear()
        document, _ = trace_of(lambda: frames.in_frame_order(5))
        (ret,) = returns_of(document["frames_of_interest"], "in_frame_order")
        assert list(ret["locals"]) == frames.SEEN_ORDER[0]
        assert ret["locals"]["added"] == 5

    def test_class_body_locals_are_its_namespace(self):
        document, result = trace_of(frames.class_body)
        assert result == 4
        (ret,) = returns_of(document["frames_of_interest"], "Made")
        assert {"size": 2, "twice": 4, "__module__": "fixtures.frames"}.items() <= ret[
            "locals"
        ].items()

    def test_lines_per_exit_and_call_site(self):
        document, _ = trace_of(frames.two_call_sites, 4)
        records = document["frames_of_interest"]
        caller_id = records[0]["frame_id"]
        first_site = line_of(frames.two_call_sites, "two_exits(i % 2 == 0)")
        second_site = line_of(frames.two_call_sites, "two_exits(False)")
        first_exit = line_of(frames.two_exits, 'return "first"')
        second_exit = line_of(frames.two_exits, 'return "second"')
        rets = returns_of(records, "two_exits")
        assert [r["path"].rsplit(":", 1)[1] for r in rets] == [
            str(line) for line in [first_exit, second_exit, second_exit, second_exit] * 2
        ]
        assert [r["user_code_call_site"] for r in rets] == [
            {"call_frame_id": caller_id, "line_number": line}
            for line in [first_site, second_site] * 4
        ]

    def test_lines_with_a_line_tracer_active(self):
        def tracer(frame, event, arg):
            return tracer

        plain, _ = trace_of(frames.two_call_sites, 2)
        sys.settrace(tracer)
        try:
            traced, _ = trace_of(frames.two_call_sites, 2)
        finally:
            sys.settrace(None)

        def lines(document):
            return [
                (r["path"], (r["user_code_call_site"] or {}).get("line_number"))
                for r in document["frames_of_interest"]
            ]

        assert lines(traced) == lines(plain)


class TestWorkingDirectoryChanges:
    """The working directory is kept between records: each way a traced program
    can change it must show in the next record."""

    @pytest.fixture
    def steps(self, tmp_path, monkeypatch):
        work = tmp_path / "work"
        work.mkdir()
        module = work / "steps.py"
        module.write_text(STEPS_SOURCE)
        namespace = {"__name__": "steps"}
        exec(compile(STEPS_SOURCE, str(module), "exec"), namespace)
        monkeypatch.chdir(work)
        return namespace["run"], work

    @staticmethod
    def here_paths(document):
        records = document["frames_of_interest"]
        return [r["path"] for r in records if r["co_name"] == "here" and r["event"] == "call"]

    @pytest.mark.parametrize(
        "change",
        [os.chdir, _fchdir, _chdir_on_a_thread, _chdir_in_a_subinterpreter],
        ids=["os.chdir", "os.fchdir", "os.chdir on another thread", "in a subinterpreter"],
    )
    def test_change_shows_in_the_next_record(self, steps, change):
        run, work = steps
        document, _ = trace_of(run, lambda: change(work.parent))
        assert self.here_paths(document) == ["steps.py:1", "work/steps.py:1"]

    def test_change_and_back_shows_in_each_record(self, steps):
        # The file part kept per code object is made again for each directory,
        # including one it was made for before.
        run, work = steps

        def there_and_back():
            os.chdir(work.parent)
            run(lambda: os.chdir(work))
            run(lambda: None)

        document, _ = trace_of(run, there_and_back)
        assert self.here_paths(document) == [
            "steps.py:1",
            "work/steps.py:1",
            "steps.py:1",
            "steps.py:1",
            "steps.py:1",
            "steps.py:1",
        ]

    @pytest.mark.parametrize(
        "change, expected",
        [
            # C code changing directory itself.
            (lambda work: _libc_chdir(work.parent), "work/steps.py:1"),
            # A rename changes what getcwd says without any chdir.
            (lambda work: work.rename(work.parent / "moved"), "{work}/steps.py:1"),
        ],
        ids=["libc chdir through ctypes", "working directory renamed"],
    )
    def test_change_unseen_by_the_interpreter_shows_soon(self, steps, change, expected):
        run, work = steps

        def change_and_wait():
            change(work)
            time.sleep(0.05)

        document, _ = trace_of(run, change_and_wait)
        assert self.here_paths(document) == ["steps.py:1", expected.format(work=work)]


class TestCallReturnPairing:
    def test_nested_calls_and_call_sites(self):
        document, result = trace_of(sample.outer, 2)
        assert result == 3
        records = document["frames_of_interest"]
        assert events(records) == [
            ("call", "outer"),
            ("call", "add"),
            ("return", "add"),
            ("call", "add"),
            ("return", "add"),
            ("return", "outer"),
        ]
        outer_id = records[0]["frame_id"]
        call_line = line_of(sample.outer, "add(i, 1)")
        for rec in records[1:5]:
            assert rec["user_code_call_site"] == {
                "call_frame_id": outer_id,
                "line_number": call_line,
            }
        assert records[1]["frame_id"] == records[2]["frame_id"] != records[3]["frame_id"]
        assert records[5]["frame_id"] == outer_id
        assert len({r["frame_id"] for r in records}) == 3

    def test_call_site_through_library_frames(self):
        document, _ = trace_of(sample.through_library)
        records = document["frames_of_interest"]
        # json's own frames are library code and are not recorded.
        assert events(records) == [
            ("call", "through_library"),
            ("call", "hook"),
            ("return", "hook"),
            ("return", "through_library"),
        ]
        site = {
            "call_frame_id": records[0]["frame_id"],
            "line_number": line_of(sample.through_library, "json.loads"),
        }
        assert records[1]["user_code_call_site"] == site
        assert records[2]["user_code_call_site"] == site

    def test_generator_resumptions(self):
        document, items = trace_of(lambda: list(sample.countdown(2)))
        assert items == [2, 1]
        records = document["frames_of_interest"]
        assert events(records) == [("call", "countdown"), ("return", "countdown")] * 3
        assert [r["arg"] for r in records[1::2]] == [2, 1, None]
        ids = [r["frame_id"] for r in records]
        for call_id, return_id in zip(ids[::2], ids[1::2]):
            assert call_id == return_id
        assert len(set(ids)) == 3  # a new identifier per resumption

    def test_coroutines(self):
        document, result = trace_of(asyncio.run, sample.nested(3))
        assert result == 8
        records = [r for r in document["frames_of_interest"] if r["co_name"] in ("nested", "leaf")]
        assert events(records) == [
            ("call", "nested"),
            ("call", "leaf"),
            ("return", "leaf"),
            ("call", "leaf"),
            ("return", "leaf"),
            ("return", "nested"),
        ]
        assert records[2]["arg"] == 6 and records[5]["arg"] == 8

    def test_generator_entered_through_throw_keeps_its_exception(self):
        gen = sample.countdown(3)
        next(gen)

        def throw():
            with pytest.raises(KeyError):
                gen.throw(KeyError("k"))
            return "done"

        _, result = record(throw)
        assert result == "done"

    def test_return_without_recorded_call(self):
        """A frame that was running when the hook was installed."""

        def starts_recording():
            from conftest import FakeProfiler, recording_config
            from pemu import _pemu

            profiler = FakeProfiler(config=recording_config())
            _pemu.register_profiler(profiler)
            sample.add(1, 1)
            return profiler

        try:
            profiler = sample.call(starts_recording)
        finally:
            sys.setprofile(None)
        records = decode(profiler.native_profiler.build_trace())["frames_of_interest"]
        assert events(records) == [("call", "add"), ("return", "add"), ("return", "call")]
        assert records[2]["frame_id"] is None
        assert records[2]["user_code_call_site"] is None


class TestFailures:
    @pytest.fixture
    def failing_serializer(self, monkeypatch):
        """Serialization of the value 13 fails; everything else works."""
        import pemu.serialize

        original = pemu.serialize.dump_msgpack

        def dump_msgpack(value):
            if isinstance(value, dict) and value.get("value") == 13:
                raise RuntimeError("cannot serialize 13")
            return original(value)

        monkeypatch.setattr(pemu.serialize, "dump_msgpack", dump_msgpack)

    def test_failed_record_logs_once_and_stores_nothing_of_the_event(
        self, failing_serializer, caplog
    ):
        caplog.set_level(logging.WARNING, logger="pemu")
        document, result = trace_of(sample.call_twice, 13)
        assert result == (13, 2)
        records = document["frames_of_interest"]
        # echo(13): its call record fails (its locals hold 13), and so does its return.
        assert events(records) == [
            ("call", "call_twice"),
            ("call", "echo"),
            ("return", "echo"),
            ("return", "call_twice"),
        ]
        assert [r["locals"].get("value") for r in records[1:3]] == [2, 2]
        warnings = [r for r in caplog.records if r.name == "pemu"]
        assert len(warnings) == 2
        for warning in warnings:
            assert warning.levelno == logging.WARNING
            assert isinstance(warning.exc_info[1], RuntimeError)
            message = warning.getMessage().splitlines()
            assert message[1] == f"    co_filename: {sample.__file__}"
            assert message[2] == "    co_name: echo"
            assert message[3] in ("    event: call", "    event: return")
            assert message[4].startswith("    frame locals: {")
        # The second echo call names call_twice as its caller: the failed
        # records did not disturb the call-frame stack.
        outer_id = records[0]["frame_id"]
        assert records[1]["user_code_call_site"]["call_frame_id"] == outer_id
        assert records[3]["frame_id"] == outer_id

    def test_memory_failures_are_reported_at_the_build(self, monkeypatch, caplog):
        # Logging needs memory too: with none left, running it from inside the
        # hook killed the program. Such failures wait for the next build.
        import pemu.serialize

        original = pemu.serialize.dump_msgpack

        def dump_msgpack(value):
            if isinstance(value, dict) and value.get("value") == 13:
                raise MemoryError
            return original(value)

        monkeypatch.setattr(pemu.serialize, "dump_msgpack", dump_msgpack)
        caplog.set_level(logging.WARNING, logger="pemu")
        profiler, result = record(sample.call_twice, 13)
        assert result == (13, 2)
        assert [r for r in caplog.records if r.name == "pemu"] == []
        records = decode(profiler.native_profiler.build_trace())["frames_of_interest"]
        assert len(records) == 4  # echo(13)'s call and return were dropped
        warnings = [r for r in caplog.records if r.name == "pemu"]
        assert len(warnings) == 2
        assert {type(r.exc_info[1]) for r in warnings} == {MemoryError}
        first = warnings[0].getMessage().splitlines()
        assert first[1:4] == [
            f"    co_filename: {sample.__file__}",
            "    co_name: echo",
            "    event: call",
        ]
        assert warnings[1].getMessage() == (
            "pemu: memory also ran out in 1 later event; what it was recording was dropped"
        )
        # Reported once: the next build has nothing to add.
        profiler.native_profiler.build_trace()
        assert len([r for r in caplog.records if r.name == "pemu"]) == 2

    @pytest.mark.parametrize("replaced", ["function", "module"])
    def test_serializer_replaced_while_tracing_serves_from_the_next_record(
        self, monkeypatch, replaced
    ):
        import types

        import msgpack
        import pemu.serialize

        def marked(value):
            return msgpack.packb("replaced")

        def replace():
            if replaced == "function":
                monkeypatch.setattr(pemu.serialize, "dump_msgpack", marked)
            else:
                module = types.ModuleType("pemu.serialize")
                module.dump_msgpack = module.dump_msgpack_lightweight_repr = marked
                monkeypatch.setitem(sys.modules, "pemu.serialize", module)

        def scenario():
            sample.add(1, 2)
            replace()
            return sample.add(3, 4)

        document, _ = trace_of(sample.call, scenario)
        records = document["frames_of_interest"]
        assert events(records) == [
            ("call", "call"),
            ("call", "add"),
            ("return", "add"),
            ("call", "add"),
            ("return", "add"),
            ("return", "call"),
        ]
        assert [r["locals"] for r in records[1:3]] == [
            {"a": 1, "b": 2},
            {"a": 1, "b": 2, "total": 3},
        ]
        assert [(r["arg"], r["locals"]) for r in records[3:]] == [("replaced", "replaced")] * 3

    def test_failed_return_record_still_leaves_the_stack(self, monkeypatch):
        import pemu.serialize

        original = pemu.serialize.dump_msgpack

        def dump_msgpack(value):
            if value == "bad return":
                raise RuntimeError("no")
            return original(value)

        monkeypatch.setattr(pemu.serialize, "dump_msgpack", dump_msgpack)

        def scenario():
            sample.echo("bad return")
            return sample.add(1, 1)

        document, _ = trace_of(sample.call, scenario)
        records = document["frames_of_interest"]
        assert events(records) == [
            ("call", "call"),
            ("call", "echo"),  # its return record fails
            ("call", "add"),
            ("return", "add"),
            ("return", "call"),
        ]
        # add's caller is `call`, not the echo whose return record failed.
        assert records[2]["user_code_call_site"]["call_frame_id"] == records[0]["frame_id"]

    def test_failed_call_record_does_not_pop_the_caller(self, monkeypatch):
        """Popping by identity: a return whose call was never pushed leaves the stack."""
        import pemu.serialize

        original = pemu.serialize.dump_msgpack

        def dump_msgpack(value):
            first_time = not hasattr(dump_msgpack, "failed")
            if first_time and isinstance(value, dict) and value.get("value") == "skip call":
                dump_msgpack.failed = True
                raise RuntimeError("first time only")
            return original(value)

        monkeypatch.setattr(pemu.serialize, "dump_msgpack", dump_msgpack)

        def scenario():
            sample.echo("skip call")
            return sample.add(1, 1)

        document, _ = trace_of(sample.call, scenario)
        records = document["frames_of_interest"]
        assert events(records) == [
            ("call", "call"),
            ("return", "echo"),  # its call record failed
            ("call", "add"),
            ("return", "add"),
            ("return", "call"),
        ]
        outer_id = records[0]["frame_id"]
        assert records[1]["frame_id"] not in (None, outer_id)
        assert records[2]["user_code_call_site"]["call_frame_id"] == outer_id
        assert records[4]["frame_id"] == outer_id

    @pytest.mark.skipif(not QUALNAMES, reason="the module name is read with co_qualname")
    @pytest.mark.parametrize(
        "change, qualnames",
        [
            (lambda ns: ns.update(__name__="second"), ["first.f"] * 2 + ["second.f"] * 2),
            # From then on named by its co_qualname alone, as code run without a
            # module name always is.
            (lambda ns: ns.pop("__name__"), ["first.f"] * 2 + ["f"] * 2),
        ],
        ids=["renamed", "removed"],
    )
    def test_module_name_changed_while_tracing(self, caplog, change, qualnames):
        namespace = {"__name__": "first"}
        exec("def f():\n    return 1\n", namespace)

        def run():
            namespace["f"]()
            change(namespace)
            namespace["f"]()

        document, _ = trace_of(run, config={"filters": {"include_frames": ["<string>"]}})
        records = [r for r in document["frames_of_interest"] if r["co_name"] == "f"]
        assert [r["qualname"] for r in records] == qualnames
        assert [r for r in caplog.records if r.name == "pemu"] == []

    def test_serializer_failure_does_not_change_the_program(self, monkeypatch):
        import pemu.serialize

        def broken(value):
            raise RuntimeError("serializer down")

        monkeypatch.setattr(pemu.serialize, "dump_msgpack", broken)
        logging.getLogger("pemu").disabled = True
        try:
            document, result = trace_of(sample.outer, 3)
        finally:
            logging.getLogger("pemu").disabled = False
        assert result == 6
        assert document["frames_of_interest"] == []


class TestThreads:
    @staticmethod
    def run_thread(target, *args, name="worker"):
        thread = threading.Thread(target=target, args=args, name=name)
        thread.start()
        thread.join(30)
        assert not thread.is_alive()
        return thread

    def scenario(self):
        results = []
        worker = self.run_thread(sample.in_thread, results)
        sample.add(5, 5)
        return worker.native_id

    def test_threading_on_separates_threads(self):
        document, worker_id = trace_of(self.scenario, config={"threading": True})
        assert events(document["frames_of_interest"]) == [("call", "add"), ("return", "add")]
        assert list(document["frames"]) == [worker_id]
        worker_records = document["frames"][worker_id]
        assert ("call", "add") in events(worker_records)
        assert ("return", "in_thread") in events(worker_records)
        assert {r["thread"] for r in worker_records} == {"worker"}
        assert {r["thread_native_id"] for r in worker_records} == {worker_id}
        assert document["main_thread_id"] == threading.main_thread().native_id

    def test_threading_off_records_only_the_calling_thread(self):
        document, _ = trace_of(self.scenario, config={"threading": False})
        assert document["frames"] == {}
        assert {r["thread"] for r in document["frames_of_interest"]} == {"MainThread"}

    def test_threading_off_other_hooked_threads_share_one_buffer(self):
        def scenario():
            results = []
            profiler = sys.getprofile()
            threads = [
                threading.Thread(
                    target=lambda: (
                        profiler.register_threading_profiler(None, "call", None),
                        sample.in_thread(results),
                    ),
                    name=f"t{i}",
                )
                for i in range(2)
            ]
            for thread in threads:
                thread.start()
                thread.join(30)
            return len(results)

        document, count = trace_of(scenario, config={"threading": False})
        assert count == 2
        assert document["frames"] == {}
        threads = [r["thread"] for r in document["frames_of_interest"] if r["co_name"] == "add"]
        assert threads == ["t0", "t0", "t1", "t1"]

    def test_thread_name_is_read_once(self):
        def scenario():
            sample.add(0, 0)
            return sample.rename_and_call()

        try:
            document, _ = trace_of(scenario)
        finally:
            threading.current_thread().name = "MainThread"
        assert {r["thread"] for r in document["frames_of_interest"]} == {"MainThread"}


class TestTraceDocument:
    def test_second_build_is_empty_with_same_identity(self):
        profiler, _ = record(sample.add, 1, 2)
        first = decode(profiler.native_profiler.build_trace())
        second = decode(profiler.native_profiler.build_trace())
        assert len(first["frames_of_interest"]) == 2
        assert second["frames_of_interest"] == [] and second["frames"] == {}
        assert (second["trace_id"], second["timestamp"]) == (first["trace_id"], first["timestamp"])

    def test_empty_document_bytes(self, make_profiler, monkeypatch):
        import pemu.git
        from pemu import _pemu

        monkeypatch.setattr(sys, "argv", [])
        monkeypatch.setattr(pemu.git, "COMMIT_SHA", None, raising=False)
        profiler = make_profiler()
        _pemu.register_profiler(profiler)
        sys.setprofile(None)
        document = profiler.native_profiler.build_trace()
        assert document.startswith(b"\x88\xb1command_line_args\x90\xb2current_commit_sha\xc0")
        assert b"\xa6frames\x80\xb2frames_of_interest\x90" in document

    def test_failed_metadata_read_keeps_the_records(self, monkeypatch):
        import pemu.version

        profiler, _ = record(sample.add, 1, 2)
        monkeypatch.delattr(pemu.version, "__version__")
        with pytest.raises(AttributeError):
            profiler.native_profiler.build_trace()
        monkeypatch.undo()
        assert len(decode(profiler.native_profiler.build_trace())["frames_of_interest"]) == 2


class TestSaving:
    @pytest.fixture
    def fake_db(self, monkeypatch):
        import types

        module = types.ModuleType("pemu.db")
        module.calls = []
        module.fail = None

        def save_trace_in_sqlite(*args, **kwargs):
            if module.fail is not None:
                raise module.fail
            module.calls.append((args, kwargs))

        module.save_trace_in_sqlite = save_trace_in_sqlite
        monkeypatch.setitem(sys.modules, "pemu.db", module)
        return module

    def test_save_hands_over_the_document(self, fake_db):
        profiler, _ = record(sample.add, 1, 2, trace_id="trc_saved")
        assert profiler.native_profiler.save_request_in_db() is None
        [(args, kwargs)] = fake_db.calls
        assert args == ("traces.sqlite3", "trc_saved")
        assert list(kwargs) == ["timeout", "msgpack"]
        document = decode(kwargs["msgpack"])
        assert events(document["frames_of_interest"]) == [("call", "add"), ("return", "add")]
        assert decode(profiler.native_profiler.build_trace())["frames_of_interest"] == []

    @pytest.mark.parametrize("failure", [OSError("disk full"), ImportError("no writer")])
    def test_failed_save_keeps_records_in_order(self, fake_db, failure):
        profiler, _ = record(sample.add, 1, 2)
        fake_db.fail = failure
        with pytest.raises(type(failure)):
            profiler.native_profiler.save_request_in_db()
        # Records stored after the failure come after the kept ones.
        native = profiler.native_profiler
        native.register_threading_profiler(None, None, None)
        try:
            sample.add(3, 4)
        finally:
            sys.setprofile(None)
        fake_db.fail = None
        native.save_request_in_db()
        document = decode(fake_db.calls[-1][1]["msgpack"])
        assert [(r["event"], r["arg"]) for r in document["frames_of_interest"]] == [
            ("call", None),
            ("return", 3),
            ("call", None),
            ("return", 7),
        ]

    def test_missing_writer_module_keeps_records(self, monkeypatch):
        profiler, _ = record(sample.add, 1, 2)
        monkeypatch.setitem(sys.modules, "pemu.db", None)
        with pytest.raises(ImportError):
            profiler.native_profiler.save_request_in_db()
        monkeypatch.undo()
        assert len(decode(profiler.native_profiler.build_trace())["frames_of_interest"]) == 2

    def test_version_failure_raises_before_the_writer(self, fake_db, monkeypatch):
        import pemu.version

        profiler, _ = record(sample.add, 1, 2)
        monkeypatch.setattr(pemu.version, "__version__", 1)
        with pytest.raises(TypeError):
            profiler.native_profiler.save_request_in_db()
        assert fake_db.calls == []
        monkeypatch.undo()
        assert len(decode(profiler.native_profiler.build_trace())["frames_of_interest"]) == 2
