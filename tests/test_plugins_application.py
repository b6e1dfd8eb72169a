"""Plugin records made while fixture code runs: when a processor applies, what its record holds,
where it sits among the frame records, and per-test traces cut at its markers."""

import collections.abc
import logging
import os
import sys
import threading
import time
import types

import pemu.plugins
import pemu.serialize
import pytest
from conftest import (
    PLUGIN_APP,
    PLUGIN_RECORD_KEYS,
    FakeProfiler,
    decode,
    line_of,
    plugin_entry,
    record,
    recording_config,
)
from fixtures import plugin_app, sample
from pemu import _pemu

APP = PLUGIN_APP
BUILTIN_KEYS = PLUGIN_RECORD_KEYS
entry = plugin_entry


def use_plugins(monkeypatch, *entries):
    monkeypatch.setattr(pemu.plugins, "load_plugin_data", lambda config: list(entries))


def run(fn, *args, **attributes):
    """Records fn(*args); returns (records of the main thread, result, profiler)."""
    profiler, result = record(fn, *args, **attributes)
    document = decode(profiler.native_profiler.build_trace())
    return document["frames_of_interest"], result, profiler


def kinds(records):
    """Frame records as "event co_name", plugin records by their type."""
    return [f"{r['event']} {r['co_name']}" if r["type"] == "frame" else r["type"] for r in records]


def warnings_of(caplog):
    return [r for r in caplog.records if r.name == "pemu"]


@pytest.fixture
def pemu_warnings(caplog):
    caplog.set_level(logging.WARNING, logger="pemu")
    return lambda: warnings_of(caplog)


class TestOrder:
    def test_processors_in_order_and_reversed_on_return(self, monkeypatch):
        use_plugins(
            monkeypatch,
            entry(call_type="p1", return_type="p1_ret"),
            entry(call_type="p2", return_type="p2_ret"),
        )
        records, result, _ = run(plugin_app.view, 3)
        assert result == 6
        assert kinds(records) == [
            "call view",
            "p1",
            "p2",
            "call handler",
            "return handler",
            "p2_ret",
            "p1_ret",
            "return view",
        ]

    def test_record_layout(self, monkeypatch):
        use_plugins(monkeypatch, entry(subtype="orm"))
        before = time.time()
        records, _, _ = run(plugin_app.handler, 2)
        after = time.time()
        call, frame_call, frame_return, ret = records
        assert (call["type"], ret["type"]) == ("handler_call", "handler_return")
        for rec in (call, ret):
            assert list(rec) == [*BUILTIN_KEYS, "subtype"]
            assert rec["subtype"] == "orm"
            assert rec["thread"] == "MainThread"
            assert rec["thread_native_id"] == threading.get_native_id()
            assert before <= rec["timestamp"] <= after
        assert call["frame_id"] == ret["frame_id"]
        assert call["frame_id"].startswith("frm_") and len(call["frame_id"]) == 30
        # The plugin's identifier is its own, not the frame record's.
        assert frame_call["frame_id"] == frame_return["frame_id"] != call["frame_id"]

    def test_plugin_records_use_the_current_thread_name(self, monkeypatch):
        use_plugins(monkeypatch, entry(co_names=["add"], path_fragment="sample.py"))
        try:
            records, _, _ = run(sample.rename_and_call)
        finally:
            threading.current_thread().name = "MainThread"
        # Frame records keep the name the thread had at its first recorded event.
        assert {r["thread"] for r in records if r["type"] == "frame"} == {"MainThread"}
        assert [r["thread"] for r in records if r["type"] != "frame"] == ["renamed", "renamed"]


class TestFilterCallback:
    def test_arguments_and_call_before_the_event_test(self, monkeypatch):
        seen = []
        context = {"mine": True}

        def call(*args, **kwargs):
            seen.append((args, kwargs))
            return True

        use_plugins(
            monkeypatch, entry(call=call, events=["call"], build_context=lambda config: context)
        )
        records, _, _ = run(plugin_app.handler, 4)
        # The filter runs on the return too, although the processor ignores returns.
        assert [(args[1:3], kwargs) for args, kwargs in seen] == [
            (("call", None), {}),
            (("return", 8), {}),
        ]
        assert kinds(records) == ["handler_call", "call handler", "return handler"]
        for (frame, _, _, ctx), _ in seen:
            assert isinstance(frame, types.FrameType)
            assert frame.f_code is plugin_app.handler.__code__
            assert ctx is context

    @pytest.mark.parametrize(
        "verdict, warning",
        [
            (True, None),
            (False, None),
            (1, "'int' object cannot be converted to 'bool'"),
            (0, "'int' object cannot be converted to 'bool'"),
            (None, "'NoneType' object cannot be converted to 'bool'"),
            ("yes", "'str' object cannot be converted to 'bool'"),
        ],
    )
    def test_verdict_must_be_a_bool(self, monkeypatch, pemu_warnings, verdict, warning):
        use_plugins(
            monkeypatch,
            entry(call=lambda *args: verdict, call_type="filtered", return_type="filtered_ret"),
            entry(),
        )
        records, _, _ = run(plugin_app.handler, 1)
        filtered = ["filtered"] if verdict is True else []
        filtered_ret = ["filtered_ret"] if verdict is True else []
        assert kinds(records) == [
            *filtered,
            "handler_call",
            "call handler",
            "return handler",
            "handler_return",
            *filtered_ret,
        ]
        logged = pemu_warnings()
        if warning is None:
            assert logged == []
        else:
            assert [(type(r.exc_info[1]), str(r.exc_info[1])) for r in logged] == [
                (TypeError, warning)
            ] * 2

    def test_path_fragment_not_matching(self, monkeypatch, pemu_warnings):
        called = []
        use_plugins(
            monkeypatch,
            entry(path_fragment="not_the_app.py", call=lambda *args: called.append(args) or True),
        )
        records, _, _ = run(plugin_app.handler, 1)
        assert called == []
        assert kinds(records) == ["call handler", "return handler"]
        assert pemu_warnings() == []

    def test_events_limit_the_records(self, monkeypatch):
        use_plugins(monkeypatch, entry(events=["return"]), entry(events=[], call_type="never"))
        records, _, _ = run(plugin_app.handler, 1)
        assert kinds(records) == ["call handler", "return handler", "handler_return"]


class BrokenMapping(collections.abc.Mapping):
    def __getitem__(self, key):
        raise LookupError(f"no value for {key}")

    def __iter__(self):
        return iter(["extra"])

    def __len__(self):
        return 1


class FrozenMapping(collections.abc.Mapping):
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


def raises(*args):
    raise ValueError("process failed")


# (process, extra keys of the record or None when it fails, the warning's exception)
PROCESS_RESULTS = {
    "empty dict": (lambda *a: {}, {}, None),
    "dict": (lambda *a: {"route": "/cart", "n": 2}, {"route": "/cart", "n": 2}, None),
    "Mapping, not a dict": (lambda *a: FrozenMapping(route="/x"), {"route": "/x"}, None),
    "None": (
        lambda *a: None,
        None,
        (TypeError, "'NoneType' object cannot be converted to 'Mapping'"),
    ),
    "list of pairs": (
        lambda *a: [("route", "/x")],
        None,
        (TypeError, "'list' object cannot be converted to 'Mapping'"),
    ),
    "raises": (raises, None, (ValueError, "process failed")),
    "merge raises": (lambda *a: BrokenMapping(), None, (LookupError, "no value for extra")),
    "type not a str": (
        lambda *a: {"type": 5},
        None,
        (TypeError, "'int' object cannot be converted to 'str'"),
    ),
}


class TestProcessCallback:
    @pytest.mark.parametrize(
        "process, extra, failure", list(PROCESS_RESULTS.values()), ids=list(PROCESS_RESULTS)
    )
    def test_result_merged_or_refused(self, monkeypatch, pemu_warnings, process, extra, failure):
        use_plugins(
            monkeypatch,
            entry(process=process, call_type="processed", return_type="processed_ret"),
            entry(),
        )
        records, result, _ = run(plugin_app.handler, 1)
        assert result == 2
        logged = [(type(r.exc_info[1]), str(r.exc_info[1])) for r in pemu_warnings()]
        if failure is not None:
            assert logged == [failure, failure]
            assert kinds(records) == [
                "handler_call",
                "call handler",
                "return handler",
                "handler_return",
            ]
            return
        assert logged == []
        call, other, _, _, other_ret, ret = records
        assert (call["type"], ret["type"]) == ("processed", "processed_ret")
        assert (other["type"], other_ret["type"]) == ("handler_call", "handler_return")
        for rec in (call, ret):
            assert list(rec) == [*BUILTIN_KEYS, *extra]
            assert {key: rec[key] for key in extra} == extra

    def test_replaced_keys_keep_their_place(self, monkeypatch):
        def process(frame, event, arg, context):
            return {"type": f"custom_{event}", "frame_id": "mine", "extra": arg}

        use_plugins(monkeypatch, entry(process=process, subtype="s"))
        records, _, _ = run(plugin_app.handler, 5)
        call, _, _, ret = records
        for rec in (call, ret):
            assert list(rec) == [*BUILTIN_KEYS, "subtype", "extra"]
            assert rec["frame_id"] == "mine"
        assert (call["type"], call["extra"]) == ("custom_call", None)
        assert (ret["type"], ret["extra"]) == ("custom_return", 10)

    def test_arguments(self, monkeypatch):
        seen = []
        context = {}

        def process(*args, **kwargs):
            seen.append((args, kwargs))
            return {}

        use_plugins(monkeypatch, entry(process=process, build_context=lambda config: context))
        run(plugin_app.handler, 4)
        assert [(args[1], args[2], kwargs) for args, kwargs in seen] == [
            ("call", None, {}),
            ("return", 8, {}),
        ]
        for (frame, _, _, ctx), _ in seen:
            assert frame.f_code is plugin_app.handler.__code__ and ctx is context

    def test_mapping_check_that_raises(self, monkeypatch, pemu_warnings):
        class Unclassifiable:
            @property
            def __class__(self):
                raise RuntimeError("no class for you")

        unraisable = []
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
        use_plugins(monkeypatch, entry(process=lambda *a: Unclassifiable(), events=["call"]))
        records, _, _ = run(plugin_app.handler, 1)
        assert kinds(records) == ["call handler", "return handler"]
        (warning,) = pemu_warnings()
        assert isinstance(warning.exc_info[1], TypeError)
        assert "'Mapping'" in str(warning.exc_info[1])
        assert [type(u.exc_value) for u in unraisable] == [RuntimeError]


class TestIdentifiersAndCallSites:
    def test_call_site_names_the_caller_then_the_frame_itself(self, monkeypatch):
        use_plugins(monkeypatch, entry())
        records, _, _ = run(plugin_app.view, 1)
        assert kinds(records) == [
            "call view",
            "handler_call",
            "call handler",
            "return handler",
            "handler_return",
            "return view",
        ]
        view_call, plugin_call, handler_call, _, plugin_return, _ = records
        assert plugin_call["user_code_call_site"] == {
            "call_frame_id": view_call["frame_id"],
            "line_number": line_of(plugin_app.view, "handler(x)"),
        }
        # At the return the frame's own entry is on top, under another identifier.
        assert plugin_return["user_code_call_site"] == {
            "call_frame_id": handler_call["frame_id"],
            "line_number": line_of(plugin_app.handler, "return doubled"),
        }
        assert plugin_call["frame_id"] == plugin_return["frame_id"]
        assert plugin_call["frame_id"] not in {
            r["frame_id"] for r in records if r["type"] == "frame"
        }

    def test_first_recorded_frame_has_no_caller(self, monkeypatch):
        use_plugins(monkeypatch, entry())
        records, _, _ = run(plugin_app.handler, 1)
        call, frame_call, _, ret = records
        assert call["user_code_call_site"] is None
        assert ret["user_code_call_site"] == {
            "call_frame_id": frame_call["frame_id"],
            "line_number": line_of(plugin_app.handler, "return doubled"),
        }

    def test_library_frame_gets_plugin_records_only(self, monkeypatch):
        use_plugins(
            monkeypatch,
            entry(co_names=["decode"], path_fragment=os.path.join("json", "decoder.py")),
        )
        records, result, _ = run(plugin_app.parse, '{"a": 1}')
        assert result == {"a": 1}
        assert kinds(records) == ["call parse", "handler_call", "handler_return", "return parse"]
        parse_call, call, ret, _ = records
        site = {
            "call_frame_id": parse_call["frame_id"],
            "line_number": line_of(plugin_app.parse, "json.loads"),
        }
        assert call["user_code_call_site"] == site == ret["user_code_call_site"]
        assert call["frame_id"] == ret["frame_id"] != parse_call["frame_id"]

    def test_recursion_pairs_each_return_with_its_call(self, monkeypatch):
        use_plugins(monkeypatch, entry(co_names=["depth"]))
        records, result, _ = run(plugin_app.depth, 2)
        assert result == 2
        plugin = [r for r in records if r["type"] != "frame"]
        assert [r["type"] for r in plugin] == ["handler_call"] * 3 + ["handler_return"] * 3
        call_ids = [r["frame_id"] for r in plugin[:3]]
        assert [r["frame_id"] for r in plugin[3:]] == call_ids[::-1]
        assert len(set(call_ids)) == 3
        frame_ids = {r["frame_id"] for r in records if r["type"] == "frame"}
        assert not frame_ids & set(call_ids)

    def test_each_generator_resumption_gets_its_own_identifier(self, monkeypatch):
        use_plugins(monkeypatch, entry(co_names=["countdown"], path_fragment="sample.py"))
        records, result, _ = run(lambda: list(sample.countdown(2)))
        assert result == [2, 1]
        plugin = [r for r in records if r["type"] != "frame"]
        assert [r["type"] for r in plugin] == ["handler_call", "handler_return"] * 3
        ids = [r["frame_id"] for r in plugin]
        assert ids[0::2] == ids[1::2]
        assert len(set(ids)) == 3

    def test_return_of_an_unseen_call_gets_a_fresh_identifier(self, monkeypatch):
        use_plugins(monkeypatch, entry(co_names=["already_running", "handler"]))
        profiler = FakeProfiler(config=recording_config())

        def install():
            _pemu.register_profiler(profiler)
            plugin_app.handler(1)

        try:
            result = plugin_app.already_running(install)
        finally:
            _pemu.register_noop_profiler()
        assert result == "done"
        records = decode(profiler.native_profiler.build_trace())["frames_of_interest"]
        assert kinds(records) == [
            "handler_call",
            "call handler",
            "return handler",
            "handler_return",
            "return already_running",
            "handler_return",
        ]
        frame_return, plugin_return = records[-2:]
        assert frame_return["frame_id"] is None
        fresh = plugin_return["frame_id"]
        assert fresh.startswith("frm_") and len(fresh) == 30
        assert [r["frame_id"] for r in records].count(fresh) == 1


class TestSerializer:
    @pytest.mark.parametrize("light", [False, True])
    def test_lightweight_repr_chooses_the_serializer(self, monkeypatch, light):
        used = []
        for name in ("dump_msgpack", "dump_msgpack_lightweight_repr"):
            original = getattr(pemu.serialize, name)

            def marked(value, name=name, original=original):
                if isinstance(value, dict) and value.get("type") == "handler_call":
                    used.append(name)
                return original(value)

            monkeypatch.setattr(pemu.serialize, name, marked)
        use_plugins(monkeypatch, entry(return_type="handler_call"))
        records, _, _ = run(plugin_app.handler, 1, config={"lightweight_repr": light})
        assert kinds(records) == ["handler_call", "call handler", "return handler", "handler_call"]
        expected = "dump_msgpack_lightweight_repr" if light else "dump_msgpack"
        assert used == [expected, expected]

    def test_serializer_failure_drops_only_that_record(self, monkeypatch, pemu_warnings):
        original = pemu.serialize.dump_msgpack

        def dump_msgpack(value):
            if isinstance(value, dict) and value.get("type") == "bad":
                raise RuntimeError("cannot encode")
            return original(value)

        monkeypatch.setattr(pemu.serialize, "dump_msgpack", dump_msgpack)
        use_plugins(monkeypatch, entry(call_type="bad"), entry(call_type="good"))
        records, _, _ = run(plugin_app.handler, 1)
        assert kinds(records) == [
            "good",
            "call handler",
            "return handler",
            "handler_return",
            "handler_return",
        ]
        assert [type(r.exc_info[1]) for r in pemu_warnings()] == [RuntimeError]

    def test_failed_frame_record_drops_the_plugin_records_of_its_event(
        self, monkeypatch, pemu_warnings
    ):
        unencodable = object()
        original = pemu.serialize.dump_msgpack

        def dump_msgpack(value):
            if value is unencodable:
                raise RuntimeError("cannot encode the return value")
            return original(value)

        monkeypatch.setattr(pemu.serialize, "dump_msgpack", dump_msgpack)
        use_plugins(monkeypatch, entry(co_names=["echo"]))
        records, result, _ = run(plugin_app.echo, unencodable)
        assert result is unencodable
        # The return's frame record fails: its plugin record is not stored either.
        assert kinds(records) == ["handler_call", "call echo"]
        (warning,) = pemu_warnings()
        assert str(warning.exc_info[1]) == "cannot encode the return value"


def test_broken_plugin_leaves_the_program_alone(monkeypatch, pemu_warnings):
    def broken(*args):
        raise ZeroDivisionError("plugin bug")

    def fine(*args):
        return True

    use_plugins(
        monkeypatch,
        entry(call=broken, process=broken),
        entry(call=fine, process=broken),
        entry(co_names=["view"], call=broken),
    )
    records, result, _ = run(plugin_app.view, 21)
    assert result == 42
    assert kinds(records) == ["call view", "call handler", "return handler", "return view"]
    logged = pemu_warnings()
    # view: call and return; handler: two processors on each event.
    assert len(logged) == 6
    assert all(isinstance(r.exc_info[1], ZeroDivisionError) for r in logged)
    messages = [r.getMessage().splitlines() for r in logged]
    assert [(m[2], m[3]) for m in messages] == [
        ("    co_name: view", "    event: call"),
        ("    co_name: handler", "    event: call"),
        ("    co_name: handler", "    event: call"),
        ("    co_name: handler", "    event: return"),
        ("    co_name: handler", "    event: return"),
        ("    co_name: view", "    event: return"),
    ]


class FakeDatabase(types.ModuleType):
    """Stands in for pemu.db: keeps every save, and fails the next `failures` ones."""

    def __init__(self):
        super().__init__("pemu.db")
        self.saves = []
        self.failures = 0

    def save_trace_in_sqlite(self, *args, **kwargs):
        self.saves.append((args, kwargs))
        if self.failures:
            self.failures -= 1
            raise OSError("database is locked")

    def documents(self):
        return [decode(kwargs["msgpack"]) for _, kwargs in self.saves]


@pytest.fixture
def database(monkeypatch):
    db = FakeDatabase()
    # A plain function attribute, so that the module attribute is what gets called.
    db.save_trace_in_sqlite = db.save_trace_in_sqlite
    monkeypatch.setitem(sys.modules, "pemu.db", db)
    return db


def start_by_call_type():
    return entry(co_names=["begin"], call_type="start_test", return_type="begun")


def start_by_process():
    def process(frame, event, arg, context):
        return {"type": "start_test"} if event == "call" else {}

    return entry(co_names=["begin"], call_type="begin", return_type="begun", process=process)


def end_marker():
    return entry(co_names=["end"], call_type="ending", return_type="end_test")


ONE_CASE = [
    "start_test",
    "call begin",
    "return begin",
    "begun",
    "call work",
    "return work",
    "ending",
    "call end",
    "return end",
    "end_test",
]


class TestPerTestTraces:
    @pytest.mark.parametrize("start", [start_by_call_type, start_by_process])
    def test_markers_cut_and_save_traces(self, monkeypatch, database, start):
        use_plugins(monkeypatch, start(), end_marker())
        records, result, profiler = run(plugin_app.two_cases, one_trace_per_test=True)
        assert result == (1, 2, 3)
        first, second = database.documents()
        # Everything before each start marker is gone; each save ends with its end marker.
        assert kinds(first["frames_of_interest"]) == ONE_CASE
        assert kinds(second["frames_of_interest"]) == ONE_CASE
        trace_ids = [first["trace_id"], second["trace_id"]]
        for (args, kwargs), trace_id in zip(database.saves, trace_ids):
            assert args == (profiler.db_path, trace_id)
            assert list(kwargs) == ["timeout", "msgpack"]
            assert trace_id.startswith("trc_") and len(trace_id) == 30
        assert len({"trc_fixture", *trace_ids}) == 3
        # The save emptied the buffers: only what came after the last save is left.
        assert kinds(records) == ["return one_case", "return two_cases"]
        assert decode(profiler.native_profiler.build_trace())["trace_id"] == trace_ids[1]

    def test_failed_save_keeps_the_records_for_the_next(self, monkeypatch, database, pemu_warnings):
        use_plugins(monkeypatch, start_by_call_type(), end_marker())
        database.failures = 1
        records, result, _ = run(plugin_app.case_ending_twice, one_trace_per_test=True)
        assert result == (2, 3)
        (warning,) = pemu_warnings()
        assert str(warning.exc_info[1]) == "database is locked"
        assert len(database.saves) == 2
        failed_args, saved_args = (args for args, _ in database.saves)
        assert failed_args == saved_args
        saved = database.documents()[1]
        assert kinds(saved["frames_of_interest"]) == ONE_CASE + ONE_CASE[4:]
        assert kinds(records) == ["return case_ending_twice"]

    def test_markers_are_plain_records_without_per_test_traces(self, monkeypatch, database):
        use_plugins(monkeypatch, start_by_call_type(), end_marker())
        records, _, profiler = run(plugin_app.two_cases, one_trace_per_test=False)
        assert database.saves == []
        case = ["call one_case", *ONE_CASE, "return one_case"]
        assert kinds(records) == [
            "call two_cases",
            "call work",
            "return work",
            *case,
            *case,
            "return two_cases",
        ]
        assert decode(profiler.native_profiler.build_trace())["trace_id"] == "trc_fixture"
