"""A frame whose namespace is a mapping of the program's (a metaclass's
``__prepare__`` dict, an Enum's namespace, ``exec()`` with mapping locals) is
recorded without running that mapping's methods.

Before 3.13 the interpreter's own refresh of such a frame's locals writes its
cells into the namespace through ``__setitem__`` / ``__delitem__``, and a copy of
a dict subclass calls its ``keys()``. The interpreter itself calls the mapping's
methods for each statement of the body, so each program is run unrecorded and
recorded: the counts must be the same, and the body's frame is in the trace
with the locals the namespace holds.
"""

import sys
import warnings
from collections import Counter

import pytest
from conftest import decode, recording_config
from fixtures import namespaces as ns
from pemu.profiler import Profiler

# Names the interpreter itself puts into every class body's namespace (3.13).
INTERPRETER_NAMES = (
    {"__firstlineno__", "__static_attributes__"} if sys.version_info >= (3, 13) else set()
)

# Each case: the program, the name of its namespace's frame, the class whose
# methods are counted (patched for the test), and the locals the frame's
# return shows (a mapping that is no dict shows none: it can only be read
# through its own methods).
CASES = [
    pytest.param(
        ns.class_of_counting_namespace,
        "Made",
        None,
        {"__module__", "__qualname__", "seen", "y", "method", "__classcell__"},
        id="a metaclass's counting dict, super() and a closure variable",
    ),
    pytest.param(
        ns.enum_class,
        "Colour",
        ns.enum_namespace,
        {
            "__module__",
            "__qualname__",
            "_generate_next_value_",
            "RED",
            "GREEN",
            "describe",
            "__classcell__",
        },
        id="an Enum with super()",
    ),
    pytest.param(
        lambda: ns.exec_in(ns.CountingDict())(),
        "<module>",
        None,
        {"b", "f"},
        id="exec in a counting dict",
    ),
    pytest.param(
        lambda: ns.exec_in(ns.keyed_namespace())(),
        "<module>",
        None,
        {"b", "f"},  # a key of another type than str is left out, never hashed
        id="exec in a counting dict with keys whose hash and comparison count",
    ),
    pytest.param(
        lambda: ns.exec_in(ns.CountingMapping())(), "<module>", None, set(), id="exec in a mapping"
    ),
]


@pytest.fixture
def counted(monkeypatch):
    def count(cls):
        if cls is not None:
            for name in ns.COUNTED:
                monkeypatch.setattr(cls, name, getattr(cls, name))
            ns.counting(cls)

    yield count
    ns.calls.clear()


def recorded(program, db_path):
    """The decoded trace of program() and the calls it made, any warning an error."""
    profiler = Profiler(config=recording_config(), db_path=db_path)
    ns.calls.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        profiler.start()
        try:
            program()
        finally:
            profiler.stop()
    return decode(profiler.build_trace()), Counter(ns.calls)


def unrecorded(program):
    ns.calls.clear()
    program()
    return Counter(ns.calls)


@pytest.mark.parametrize("program, frame_name, patched, shown", CASES)
def test_a_namespace_of_the_programs_is_recorded_without_running_its_methods(
    counted, tmp_path, caplog, program, frame_name, patched, shown
):
    counted(patched)
    expected = unrecorded(program)
    assert expected, "the counters count the interpreter's own calls"

    document, seen = recorded(program, tmp_path / "traces.sqlite3")

    assert seen == expected, "recording called the namespace's methods"
    assert [r for r in caplog.records if r.name.startswith("pemu")] == []
    frames = [r for r in document["frames_of_interest"] if r.get("co_name") == frame_name]
    assert [r["event"] for r in frames] == ["call", "return"]
    assert set(frames[-1]["locals"]) - INTERPRETER_NAMES == shown


def frame_locals(program, meta, frame_name, db_path):
    document, _ = recorded(lambda: program(meta), db_path)
    return [
        (r["event"], list(r["locals"]))  # the names, in order (a function's text has its address)
        for r in document["frames_of_interest"]
        if r.get("co_name") == frame_name
    ]


@pytest.mark.parametrize(
    "program, frame_name",
    [
        pytest.param(ns.class_with_cells, "Made", id="super(), a closure, a comprehension"),
        pytest.param(ns.generic_class, "Generic", id="a generic class"),
    ],
)
def test_a_counting_namespace_shows_what_a_plain_one_shows(tmp_path, program, frame_name):
    if program is None:
        pytest.skip("generic classes arrived in 3.12")
    plain = frame_locals(program, ns.PlainMeta, frame_name, tmp_path / "plain.sqlite3")
    counted = frame_locals(program, ns.CountingMeta, frame_name, tmp_path / "counted.sqlite3")
    assert [event for event, _ in plain] == ["call", "return"]
    assert counted == plain
