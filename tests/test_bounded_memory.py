"""What a profiler keeps: frames are let go once they have returned, the states of
ended threads are released, and a trace is capped at its size limit."""

import gc
import sys
import threading
import weakref

import msgpack
import pemu.db
import pemu.plugins
import pytest
from conftest import all_records, decode, plugin_entry, record
from fixtures import memory
from pemu import _pemu


class Thing:
    """An object only a traced frame's locals refer to."""


def use_plugins(monkeypatch, *entries):
    monkeypatch.setattr(pemu.plugins, "load_plugin_data", lambda config: list(entries))


def frames_held(native):
    return [obj for obj in gc.get_referents(native) if type(obj).__name__ == "frame"]


def assert_freed(profiler, ref):
    profiler.native_profiler.build_trace()
    gc.collect()
    assert ref() is None, gc.get_referrers(ref())
    assert frames_held(profiler.native_profiler) == []


def hold_a_thing():
    thing = Thing()
    memory.hold(thing)
    return weakref.ref(thing)


HOLD = {"co_names": ["hold"], "path_fragment": "memory.py"}


def verdict_at_call_only(frame, event, arg, context):
    return event == "call"


class TestFramesAreLetGo:
    @pytest.mark.parametrize(
        "entry",
        [
            None,
            plugin_entry(**HOLD),
            plugin_entry(**HOLD, events=["call"]),
            plugin_entry(**HOLD, events=["return"]),
            plugin_entry(**HOLD, call=verdict_at_call_only),
        ],
        ids=["no plugin", "all events", "calls only", "returns only", "filter at call only"],
    )
    def test_returned_frame(self, monkeypatch, entry):
        use_plugins(monkeypatch, *([entry] if entry else []))
        profiler, ref = record(hold_a_thing)
        assert_freed(profiler, ref)

    @pytest.mark.parametrize("plugins", [False, True], ids=["frame record", "plugin record"])
    def test_frame_whose_return_the_hook_never_sees(self, monkeypatch, plugins):
        entry = plugin_entry(co_names=["hold_and_stop"], path_fragment="memory.py")
        use_plugins(monkeypatch, *([entry] if plugins else []))

        def scenario():
            thing = Thing()
            memory.hold_and_stop(thing, _pemu.register_noop_profiler)
            return weakref.ref(thing)

        profiler, ref = record(scenario)
        assert_freed(profiler, ref)

    def test_ended_thread(self):
        def worker(refs):
            thing = Thing()
            refs.append(weakref.ref(thing))
            memory.hold_and_stop(thing, lambda: sys.setprofile(None))

        def scenario():
            refs = []
            thread = threading.Thread(target=worker, args=(refs,))
            thread.start()
            thread.join(30)
            return refs[0]

        profiler, ref = record(scenario, config={"threading": True})
        assert_freed(profiler, ref)

    def test_running_frames_stay_on_the_stack(self):
        """A build in the middle of a call leaves that call alone: its return still
        pairs with its call."""

        def scenario():
            return memory.call_inside(lambda: sys.getprofile().build_trace())

        profiler, first = record(scenario)
        (call,) = decode(first)["frames_of_interest"]
        (ret,) = decode(profiler.native_profiler.build_trace())["frames_of_interest"]
        assert (call["event"], ret["event"]) == ("call", "return")
        assert call["frame_id"] == ret["frame_id"]


def cut_records(records):
    return [r for r in records if r.get("type") == "trace_cut"]


def record_bytes(document_bytes):
    """The encoded size of every record in the document, per list."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(document_bytes)
    sizes = {}
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            sizes[key] = []
            for _ in range(unpacker.read_array_header()):
                before = unpacker.tell()
                unpacker.skip()
                sizes[key].append(unpacker.tell() - before)
        else:
            unpacker.skip()
    return sizes


CALLS = 20_000  # about 4 MB of records


class TestCap:
    def capped(self, cap, calls=CALLS, **config):
        profiler, total = record(memory.loop, calls, config={"max_trace_size": cap, **config})
        assert total == calls * (calls + 1) // 2
        raw = profiler.native_profiler.build_trace()
        return profiler, raw, decode(raw)

    def test_keeps_the_beginning_and_the_end_and_says_what_it_left_out(self):
        cap = 400_000
        _, raw, document = self.capped(cap)
        records = document["frames_of_interest"]
        (cut,) = cut_records(records)
        position = records.index(cut)
        kept = [r for r in records if r["type"] == "frame"]
        # Every event is either kept or counted at the cut.
        assert len(kept) + cut["dropped_records"] == 2 * CALLS + 2
        head, tail = records[:position], records[position + 1 :]
        assert (head[0]["event"], head[0]["co_name"]) == ("call", "loop")
        assert head[1]["arg"] is None and head[1]["locals"]["i"] == 0
        assert (tail[-1]["event"], tail[-1]["co_name"]) == ("return", "loop")
        assert tail[-2]["locals"]["i"] == CALLS - 1
        # The head is about a quarter of the cap, the rest is the latest records.
        sizes = record_bytes(raw)["frames_of_interest"]
        assert sum(sizes[:position]) < cap / 2 < sum(sizes[position + 1 :])
        assert sum(sizes) - sizes[position] <= cap + 64 * 1024
        assert cut["dropped_bytes"] + sum(sizes) - sizes[position] > 2 * cap
        assert (cut["thread"], cut["thread_native_id"]) == (
            "MainThread",
            threading.main_thread().native_id,
        )
        assert cut["frame_id"] is None and cut["user_code_call_site"] is None

    @pytest.mark.parametrize("cap", [0, 100_000_000])
    def test_no_cut_below_the_cap_or_without_one(self, cap):
        _, _, document = self.capped(cap)
        assert cut_records(document["frames_of_interest"]) == []
        assert len(document["frames_of_interest"]) == 2 * CALLS + 2

    def test_each_thread_is_capped_and_cut_on_its_own(self):
        cap = 300_000

        def scenario():
            thread = threading.Thread(target=memory.loop, args=(CALLS,), name="worker")
            thread.start()
            thread.join(60)
            memory.loop(CALLS)
            return thread.native_id

        profiler, worker_id = record(scenario, config={"max_trace_size": cap, "threading": True})
        raw = profiler.native_profiler.build_trace()
        document = decode(raw)
        assert len(raw) < 2 * cap
        for records, name in [
            (document["frames"][worker_id], "worker"),
            (document["frames_of_interest"], "MainThread"),
        ]:
            (cut,) = cut_records(records)
            assert cut["thread"] == name
            assert records[-1]["event"] == "return" and records[-1]["co_name"] == "loop"

    def test_many_short_threads_stay_under_the_cap(self):
        """A thread per task: each list is small, so older threads give up theirs."""
        cap = 300_000

        def scenario():
            for _ in range(100):
                thread = threading.Thread(target=memory.loop, args=(300,))
                thread.start()
                thread.join(30)
            return thread.native_id

        profiler, last_id = record(scenario, config={"max_trace_size": cap, "threading": True})
        raw = profiler.native_profiler.build_trace()
        document = decode(raw)
        assert len(raw) < 1.5 * cap
        kept = sum(len(cut_records(records)) == 0 for records in document["frames"].values())
        dropped = sum(cut["dropped_records"] for cut in cut_records(all_records(document)))
        frames = [r for r in all_records(document) if r["type"] == "frame"]
        assert len(frames) + dropped == 100 * 602
        assert kept < 100
        assert document["frames"][last_id][-1]["co_name"] == "loop"

    def test_next_build_starts_afresh(self):
        def scenario():
            memory.loop(CALLS)
            first = sys.getprofile().build_trace()
            memory.loop(10)
            return first

        profiler, first = record(scenario, config={"max_trace_size": 300_000})
        assert len(cut_records(decode(first)["frames_of_interest"])) == 1
        second = decode(profiler.native_profiler.build_trace())["frames_of_interest"]
        assert cut_records(second) == [] and len(second) == 22

    def test_a_document_put_back_after_a_failed_save_keeps_its_cut(self, monkeypatch):
        def refuse(*args, **kwargs):
            raise OSError("disk full")

        profiler, _ = record(memory.loop, CALLS, config={"max_trace_size": 300_000})
        monkeypatch.setattr(pemu.db, "save_trace_in_sqlite", refuse)
        with pytest.raises(OSError):
            profiler.native_profiler.save_request_in_db()
        document = decode(profiler.native_profiler.build_trace())
        records = document["frames_of_interest"]
        (cut,) = cut_records(records)
        frames = [r for r in records if r["type"] == "frame"]
        assert len(frames) + cut["dropped_records"] == 2 * CALLS + 2
        assert records[-1]["co_name"] == "loop"
