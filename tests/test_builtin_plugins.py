"""The built-in plugin entries as the recorder loads them, and entries that fail."""

import contextlib
import logging

import pytest
from conftest import decode, record
from fixtures import sample
from pemu import plugins


def failing(*args):
    raise RuntimeError("plugin callback fails")


def entry(**keys):
    base = {
        "co_names": ["add"],
        "path_fragment": "/fixtures/sample.py",
        "call_type": "sample_call",
        "return_type": "sample_return",
    }
    base.update(keys)
    return base


@pytest.mark.parametrize(
    ("broken", "failures"),
    [
        # outer(3) calls add three times: three calls and three returns.
        (entry(process=failing), 6),
        (entry(call=failing), 6),
        (entry(call=lambda *args: "yes"), 6),
        (entry(process=lambda *args: ["not", "a", "mapping"]), 6),
        (entry(process=failing, events=["return"]), 3),
    ],
    ids=["process-raises", "filter-raises", "filter-not-bool", "not-a-mapping", "returns-only"],
)
def test_broken_entry_leaves_the_program_alone(monkeypatch, caplog, broken, failures):
    caplog.set_level(logging.WARNING, logger="pemu")
    working = entry(co_names=["outer"], process=lambda *args: {"fine": True})
    monkeypatch.setattr(plugins, "load_plugin_data", lambda config: [broken, working])

    profiler, result = record(sample.outer, 3)

    assert result == sample.outer(3)
    warnings = [r for r in caplog.records if r.name == "pemu"]
    assert len(warnings) == failures
    assert all(w.levelno == logging.WARNING and "co_name: add" in w.getMessage() for w in warnings)
    records = decode(profiler.native_profiler.build_trace())["frames_of_interest"]
    frames = [(r["event"], r["co_name"]) for r in records if r["type"] == "frame"]
    assert frames.count(("call", "add")) == frames.count(("return", "add")) == 3
    assert [r["type"] for r in records if r["type"] != "frame"] == ["sample_call", "sample_return"]


def test_builtin_entries_record_nothing_in_plain_code():
    profiler, result = record(sample.outer, 3)
    records = decode(profiler.native_profiler.build_trace())["frames_of_interest"]
    assert result == sample.outer(3)
    assert {r["type"] for r in records} == {"frame"}


def test_plugins_off_leaves_only_frames():
    import http.client

    def fetch_nothing():
        # Nothing listens on port 1; the request still passes through putrequest.
        with contextlib.suppress(OSError):
            http.client.HTTPConnection("127.0.0.1", 1, timeout=5).request("GET", "/")

    records = {}
    for plugins_on in (True, False):
        profiler, _ = record(fetch_nothing, config={"plugins": plugins_on})
        document = decode(profiler.native_profiler.build_trace())
        records[plugins_on] = {r["type"] for r in document["frames_of_interest"]}
    assert "http_request" in records[True]
    assert "http_request" not in records[False]
