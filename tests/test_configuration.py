"""Configuration read from the Python-side profiler: accepted values and every refusal."""

import pathlib
import sys
import threading
import time
import types

import msgpack
import pytest
from pemu import _pemu

MISSING = object()


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def build(profiler):
    _pemu.register_profiler(profiler)
    sys.setprofile(None)
    return msgpack.unpackb(profiler.native_profiler.build_trace(), strict_map_key=False)


@pytest.mark.parametrize(
    "config, attributes, error",
    [
        ([], {}, TypeError),
        (None, {"config": MISSING}, AttributeError),
        ({"filters": {"include_frames": "src/"}}, {}, TypeError),
        ({"filters": {"include_frames": ["src/", 3]}}, {}, TypeError),
        ({"filters": {"ignore_frames": "src/"}}, {}, TypeError),
        ({"filters": {"include_frames": None}}, {}, TypeError),
        ({"filters": {"ignore_frames": [b"src/"]}}, {}, TypeError),
        ({"filters": {"ignore_frames": {"src/": 1}}}, {}, TypeError),
        ({"filters": {"include_frames": ["\udcff"]}}, {}, UnicodeEncodeError),
        ({"sqlite_busy_timeout": -1}, {}, OverflowError),
        ({"sqlite_busy_timeout": 2**64}, {}, OverflowError),
        ({"sqlite_busy_timeout": 2.5}, {}, TypeError),
        ({"sqlite_busy_timeout": None}, {}, TypeError),
        ({"sqlite_busy_timeout": "60"}, {}, TypeError),
        ({}, {"db_path": MISSING}, AttributeError),
        ({}, {"db_path": BadStr()}, RuntimeError),
        ({}, {"one_trace_per_test": MISSING}, AttributeError),
        ({}, {"one_trace_per_test": 1}, TypeError),
        ({}, {"one_trace_per_test": None}, TypeError),
        ({}, {"trace_id": MISSING}, AttributeError),
        ({}, {"trace_id": None}, TypeError),
        ({}, {"trace_id": "trc_\udcff"}, UnicodeEncodeError),
        ({}, {"source": MISSING}, AttributeError),
        ({}, {"source": b"src"}, TypeError),
    ],
)
def test_configuration_errors_install_nothing(make_profiler, config, attributes, error):
    profiler = make_profiler(config=config)
    for name, value in attributes.items():
        if value is MISSING:
            delattr(profiler, name)
        else:
            setattr(profiler, name, value)
    with pytest.raises(error):
        _pemu.register_profiler(profiler)
    assert sys.getprofile() is None
    assert threading._profile_hook is None
    assert not hasattr(profiler, "native_profiler")


@pytest.mark.parametrize(
    "config",
    [
        {},
        {"filters": None},
        {"filters": {}},
        {"filters": []},
        {"filters": {"other": ["x"]}},
        {"filters": {"include_frames": ("src/",), "ignore_frames": ["a", "a", ""]}},
        {"sqlite_busy_timeout": 0},
        {"sqlite_busy_timeout": True},
        {"sqlite_busy_timeout": Index(5)},
        {"sqlite_busy_timeout": 2**64 - 1},
        {"threading": "true", "lightweight_repr": 1},
        {"unknown": object()},
    ],
)
def test_accepted_configurations(make_profiler, config):
    profiler = make_profiler(config=config)
    _pemu.register_profiler(profiler)
    assert sys.getprofile() is profiler.native_profiler


def test_config_dict_subclass_is_read_directly(make_profiler):
    class Loud(dict):
        def get(self, *args):
            raise AssertionError("get must not be consulted")

        def __getitem__(self, key):
            raise AssertionError("__getitem__ must not be consulted")

    profiler = make_profiler(config=Loud(sqlite_busy_timeout=5))
    profiler.config = Loud(sqlite_busy_timeout=-1)
    with pytest.raises(OverflowError):
        _pemu.register_profiler(profiler)


def test_filters_read_by_item_access(make_profiler):
    class Filters:
        def __getitem__(self, key):
            if key == "include_frames":
                return "not a list"
            raise KeyError(key)

    profiler = make_profiler(config={"filters": Filters()})
    with pytest.raises(TypeError):
        _pemu.register_profiler(profiler)


class TestSaveHandOver:
    """The configuration values that reach the companion database writer."""

    @pytest.fixture
    def calls(self, monkeypatch):
        calls = []
        fake_db = types.ModuleType("pemu.db")

        def save_trace_in_sqlite(*args, **kwargs):
            calls.append((args, list(kwargs.items())))

        fake_db.save_trace_in_sqlite = save_trace_in_sqlite
        monkeypatch.setitem(sys.modules, "pemu.db", fake_db)
        return calls

    @pytest.mark.parametrize(
        "db_path, timeout_config, text, timeout",
        [
            (pathlib.Path("some/dir/db.sqlite3"), {}, "some/dir/db.sqlite3", 60),
            ("plain.sqlite3", {"sqlite_busy_timeout": True}, "plain.sqlite3", 1),
            (42, {"sqlite_busy_timeout": 0}, "42", 0),
        ],
    )
    def test_arguments(self, make_profiler, calls, db_path, timeout_config, text, timeout):
        profiler = make_profiler(config=timeout_config, db_path=db_path, trace_id="trc_x")
        _pemu.register_profiler(profiler)
        sys.setprofile(None)
        assert profiler.native_profiler.save_request_in_db() is None
        [(args, kwargs)] = calls
        assert args == (text, "trc_x")
        assert [name for name, _ in kwargs] == ["timeout", "msgpack"]
        assert dict(kwargs)["timeout"] == timeout
        document = msgpack.unpackb(dict(kwargs)["msgpack"], strict_map_key=False)
        assert document["trace_id"] == "trc_x"


def test_document_carries_the_profiler_settings(make_profiler):
    before = time.time()
    profiler = make_profiler(trace_id="my-trace", source="a source")
    first = build(profiler)
    second = msgpack.unpackb(profiler.native_profiler.build_trace(), strict_map_key=False)
    assert list(first) == [
        "command_line_args",
        "current_commit_sha",
        "frames",
        "frames_of_interest",
        "main_thread_id",
        "meta",
        "timestamp",
        "trace_id",
    ]
    assert first["trace_id"] == "my-trace"
    assert first["meta"]["source"] == "a source"
    assert first["meta"]["use_frame_boundaries"] is True
    assert first["main_thread_id"] == threading.main_thread().native_id
    assert first["command_line_args"] == sys.argv
    assert before <= first["timestamp"] <= time.time()
    assert second["timestamp"] == first["timestamp"]
    assert second["trace_id"] == first["trace_id"]
