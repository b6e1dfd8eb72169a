"""Which frames are recorded: library, own-package and synthetic code, include and ignore lists."""

import json
import runpy

import pytest
from conftest import HARNESS_IGNORE, decode, record
from fixtures import sample


def recorded_names(fn, include=(), ignore=(), *args):
    config = {
        "filters": {"include_frames": list(include), "ignore_frames": HARNESS_IGNORE + list(ignore)}
    }
    profiler, _ = record(fn, *args, config=config)
    document = decode(profiler.native_profiler.build_trace())
    return [(r["event"], r["co_name"]) for r in document["frames_of_interest"]]


def run_string():
    namespace = {"__name__": "from_string"}
    exec(compile("def made():\n    return 1\nmade()\n", "<string>", "exec"), namespace)


@pytest.mark.parametrize(
    "fn, include, ignore, expected",
    [
        # Library frames (json's decoder) are skipped; the user hook is kept.
        (sample.through_library, [], [], {"through_library", "hook"}),
        # An include fragment forces library frames in.
        (
            sample.through_library,
            ["json/decoder.py"],
            [],
            {"through_library", "hook", "__init__", "decode", "raw_decode"},
        ),
        # Ignore removes user code; include wins over ignore.
        (sample.through_library, [], ["fixtures/sample.py"], set()),
        (
            sample.through_library,
            ["fixtures/sample.py"],
            ["fixtures/sample.py"],
            {"through_library", "hook"},
        ),
        # Code compiled from a string is synthetic unless included.
        (run_string, [], [], set()),
        (run_string, ["<string>"], [], {"<module>", "made"}),
        # An empty ignore fragment matches everything.
        (lambda: sample.outer(2), [], [""], set()),
    ],
)
def test_filter_decision(fn, include, ignore, expected):
    names = {name for _, name in recorded_names(fn, include, ignore)}
    assert names == expected


def test_empty_include_records_library_and_own_package_code():
    names = {name for _, name in recorded_names(lambda: json.dumps({"a": 1}), [""])}
    assert {"dumps", "encode"} <= names
    # The harness runs the companion's code too when recording everything.
    assert "<lambda>" in names


def test_own_package_is_not_recorded(tmp_path):
    import pemu.utils

    names = {name for _, name in recorded_names(pemu.utils.new_trace_id)}
    assert names == set()
    assert pemu.utils.new_trace_id.__code__.co_filename.endswith("/pemu/utils.py")


def test_module_body_run_through_runpy(tmp_path):
    script = tmp_path / "script.py"
    script.write_text("def f():\n    return 2\nf()\n")
    names = recorded_names(lambda: runpy.run_path(str(script)))
    assert names == [("call", "<module>"), ("call", "f"), ("return", "f"), ("return", "<module>")]


def test_verdicts_belong_to_their_profiler():
    """A code object skipped by one profiler is recorded by the next, and back."""
    ignored = ["fixtures/sample.py"]
    assert recorded_names(sample.outer, [], ignored, 1) == []
    assert [name for _, name in recorded_names(sample.outer, [], [], 1)] == [
        "outer",
        "add",
        "add",
        "outer",
    ]
    assert recorded_names(sample.outer, [], ignored, 1) == []
