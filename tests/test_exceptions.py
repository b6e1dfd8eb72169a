"""Calls left by an exception: the "exception" record the recorder puts before
their return, on every interpreter (the viewers' marks: test_view_story.py)."""

import contextlib
import sys

import pytest
from conftest import all_records, decode, record
from fixtures import raising_app as app

# What the profile hook is given when a frame is left by an exception: the
# return's argument is NULL on 3.9 - 3.11 and 3.13, None on 3.12 (the frame's
# last instruction then tells). No version shows it the exception itself.
# close() of a suspended generator: a return with NULL on 3.9 - 3.11; on 3.12
# the frame stands at its yield as after a plain yield of None, so the exit
# goes unseen; 3.13.0 reports no event at all.
if sys.version_info < (3, 12):
    CLOSE_EXIT = [("numbers", True)]
elif sys.version_info < (3, 13):
    CLOSE_EXIT = [("numbers", False)]
else:
    CLOSE_EXIT = []


def exits(fn):
    """(qualname, left by an exception) of every recorded return, in order."""
    profiler, _ = record(_quietly(fn))
    records = all_records(decode(profiler.native_profiler.build_trace()))
    found = []
    for before, rec in zip([None, *records], records):
        if rec["type"] == "frame" and rec["event"] == "return":
            raised = (
                before is not None
                and before["type"] == "exception"
                and before["frame_id"] == rec["frame_id"]
            )
            found.append((rec["qualname"].rsplit(".", 1)[-1], raised))
    return found, records


def _quietly(fn):
    def run():
        with contextlib.suppress(ValueError):
            fn()

    return run


@pytest.mark.parametrize(
    "fn, expected",
    [
        (app.catch_one_level_up, [("fail", True), ("catch_one_level_up", False)]),
        (
            app.through_two_levels,
            [("fail", True), ("catch_nothing", True), ("through_two_levels", True)],
        ),
        # StopIteration at the end of a plain generator is normal flow.
        (app.run_to_the_end, [("numbers", False)] * 3 + [("run_to_the_end", False)]),
        (app.returns_none, [("returns_none", False)]),
        (app.close_early, [("numbers", False), *CLOSE_EXIT, ("close_early", False)]),
    ],
    ids=["caught-one-level-up", "through-two-levels", "generator-end", "none", "close"],
)
def test_exception_exits(fn, expected):
    found, _ = exits(fn)
    assert found == expected


def test_exception_record():
    _, records = exits(app.catch_one_level_up)
    (exception,) = [r for r in records if r["type"] == "exception"]
    call = next(r for r in records if r["type"] == "frame" and r["qualname"].endswith(".fail"))
    assert list(exception) == [
        "type",
        "line",
        "frame_id",
        "thread",
        "thread_native_id",
        "timestamp",
        "user_code_call_site",
    ]
    assert exception["frame_id"] == call["frame_id"]
    assert exception["line"] == app.fail.__code__.co_firstlineno + 1  # the raise
    assert exception["thread"] == call["thread"]
