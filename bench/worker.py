"""One measurement in a fresh process; prints a JSON object on stdout.

    python bench/worker.py measure WORKLOAD MODE [--scale S]
    python bench/worker.py count WORKLOAD [--scale S]
    python bench/worker.py memory [--repeat 5] [--scale S]
    python bench/worker.py callgrind-target {user,library,generator,methods} SETUP N

``measure`` warms the workload up once untraced, installs the mode, times one
run and reports seconds, recorded events, trace bytes and memory. ``count``
counts the Python call and return events of one run with a Python profile
function (the events any C hook sees, less C function calls). ``memory``
records the micro workload several times in one process. ``callgrind-target``
is the small program run under valgrind by ``run.py --callgrind``.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import os
import resource
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
if BENCH_DIR not in sys.path:
    sys.path.insert(0, BENCH_DIR)

import workloads  # noqa: E402

MODES = (
    "untraced",
    "noop",
    "pemu-filtered",
    "pemu",
    "pemu-lightweight",
    "pemu-monitoring-filtered",
    "pemu-monitoring",
    "cprofile",
    "viztracer",
    "viztracer-args",
)
# Which package each mode needs beyond the standard library.
MODE_PACKAGES = {
    "noop": "pemu",
    "pemu-filtered": "pemu",
    "pemu": "pemu",
    "pemu-lightweight": "pemu",
    "pemu-monitoring-filtered": "pemu",
    "pemu-monitoring": "pemu",
    "viztracer": "viztracer",
    "viztracer-args": "viztracer",
}
PEMU_CONFIGS = {
    "pemu-filtered": {"threading": True, "filters": {"ignore_frames": [""]}},
    "pemu": {"threading": True},
    "pemu-lightweight": {"threading": True, "lightweight_repr": True},
    # The same on the sys.monitoring engine (3.12 and later).
    "pemu-monitoring-filtered": {
        "threading": True,
        "engine": "monitoring",
        "filters": {"ignore_frames": [""]},
    },
    "pemu-monitoring": {"threading": True, "engine": "monitoring"},
}
# The modes that need sys.monitoring.
MONITORING_MODES = tuple(name for name, c in PEMU_CONFIGS.items() if c.get("engine"))
# Large enough that no workload wraps VizTracer's ring buffer around.
VIZTRACER_ENTRIES = 5_000_000


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


class PemuSide:
    """The smallest Python-side profiler the native module accepts."""

    def __init__(self, config):
        self.config = config
        self.db_path = "unused"
        self.one_trace_per_test = False
        self.trace_id = "trc_bench"
        self.source = "bench"

    def __call__(self, *args):
        pass


def _noop_on_new_thread(frame, event, arg):
    # Replaces itself with the empty C hook on the thread's first event.
    from pemu import _pemu

    _pemu.register_noop_profiler()


def _nothing():
    pass


def _monitoring_stop():
    """A stop that runs no Python code: the engine's events off on the tool id
    the recorder will take (the first free of 3 and 4). The id is given back
    afterwards, by _stop_monitoring."""
    tool_id = next(i for i in (3, 4) if sys.monitoring.get_tool(i) is None)
    return functools.partial(sys.monitoring.set_events, tool_id, 0)


def _stop_monitoring(side):
    if side is not None and side.config.get("engine") == "monitoring":
        side.native_profiler.stop_monitoring()


def _remove_hooks():
    from pemu import _pemu

    # The empty hook first: nothing after this line is recorded.
    _pemu.register_noop_profiler()
    threading.setprofile(None)
    sys.setprofile(None)


def count_pemu_records(document: bytes) -> dict[str, int]:
    """Records of a trace document by type ("frame", or a plugin's record type),
    decoded one at a time so that the whole trace is never built in memory."""
    import msgpack

    unpacker = msgpack.Unpacker(max_buffer_size=len(document) + 1, strict_map_key=False)
    unpacker.feed(document)
    counts: dict[str, int] = {}

    def records(n):
        for _ in range(n):
            kind = str(unpacker.unpack().get("type"))
            counts[kind] = counts.get(kind, 0) + 1

    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames":
            for _ in range(unpacker.read_map_header()):
                unpacker.skip()  # thread id
                records(unpacker.read_array_header())
        elif key == "frames_of_interest":
            records(unpacker.read_array_header())
        else:
            unpacker.skip()
    return counts


class Mode:
    """Installs a tracer on this thread and on threads started later."""

    def __init__(self, name: str, tmpdir: str):
        self.name = name
        self.tmpdir = tmpdir
        self.tracer = None

    def hooks(self):
        """(start, stop) callables. For pemu they are the native functions
        themselves, so that no harness frame returns or gets called between
        them and the records are exactly the workload's (and timed_run's)."""
        name = self.name
        if name == "untraced":
            return _nothing, _nothing
        if name == "noop":
            from pemu import _pemu

            threading.setprofile(_noop_on_new_thread)
            return _pemu.register_noop_profiler, _pemu.register_noop_profiler
        if name in PEMU_CONFIGS:
            from pemu import _pemu

            self.tracer = PemuSide(PEMU_CONFIGS[name])
            start = functools.partial(_pemu.register_profiler, self.tracer)
            if name in MONITORING_MODES:
                return start, _monitoring_stop()
            return start, _pemu.register_noop_profiler
        if name == "cprofile":
            import cProfile

            # Profiles only the thread that enables it.
            self.tracer = cProfile.Profile()
            return self.tracer.enable, self.tracer.disable
        if name in ("viztracer", "viztracer-args"):
            from viztracer import VizTracer

            with_args = name == "viztracer-args"
            self.tracer = VizTracer(
                tracer_entries=VIZTRACER_ENTRIES,
                verbose=0,
                register_global=False,
                log_func_args=with_args,
                log_func_retval=with_args,
            )
            return self.tracer.start, self.tracer.stop
        raise ValueError(f"unknown mode {name!r}")

    def collect(self) -> dict:
        """Events and size of what was recorded (not timed)."""
        out = {"events": None, "trace_bytes": None, "collect_seconds": None}
        t0 = time.perf_counter()
        if self.name in PEMU_CONFIGS:
            document = self.tracer.native_profiler.build_trace()
            out["collect_seconds"] = time.perf_counter() - t0
            out["peak_rss_after_collect"] = peak_rss_bytes()
            out["trace_bytes"] = len(document)
            out["records_by_type"] = count_pemu_records(document)
            out["events"] = sum(out["records_by_type"].values())
            out["frame_records"] = out["records_by_type"].get("frame", 0)
        elif self.name.startswith("viztracer"):
            path = os.path.join(self.tmpdir, "viztracer.json")
            self.tracer.dump(path)  # its own C writer: quick, and no Python copy of the events
            out["collect_seconds"] = time.perf_counter() - t0
            out["peak_rss_after_collect"] = peak_rss_bytes()
            with open(path, "rb") as f:
                data = f.read()
            out["trace_bytes"] = len(data)
            # Quotes inside strings are escaped, so this key only starts an event.
            out["events"] = data.count(b'"ph":"') - data.count(b'"ph":"M"')
            out["buffer_full"] = out["events"] >= VIZTRACER_ENTRIES
        return out


def timed_run(run, scale):
    # Kept tiny: its own call and return are recorded like the workload's.
    t0 = time.perf_counter()
    run(scale)
    t1 = time.perf_counter()
    return t1 - t0


def prepare(workload: str):
    module = workloads.load(workload)
    if hasattr(module, "setup"):
        module.setup()
    return module


def cmd_measure(args) -> dict:
    module = prepare(args.workload)
    module.run(args.scale)  # warm-up, untraced
    gc.collect()
    with tempfile.TemporaryDirectory(prefix="pemu-bench-") as tmpdir:
        mode = Mode(args.mode, tmpdir)
        start, stop = mode.hooks()
        rss_before = rss_bytes()
        start()
        seconds = timed_run(module.run, args.scale)
        stop()
        if args.mode == "noop" or args.mode in PEMU_CONFIGS:
            _remove_hooks()
            _stop_monitoring(mode.tracer)
        peak_run = peak_rss_bytes()
        result = {
            "workload": args.workload,
            "mode": args.mode,
            "scale": args.scale,
            "seconds": seconds,
            "rss_before": rss_before,
            "peak_rss_after_run": peak_run,
        }
        result.update(mode.collect())
        # The peak of recording and getting the trace, not of counting its events.
        result["peak_rss"] = result.pop("peak_rss_after_collect", peak_run)
    return result


# The file name fragments pemu never records by default.
_PEMU_OWN = (
    "config.py",
    "db.py",
    "db/",
    "django_schema.py",
    "filters/",
    "generate_tests/",
    "git.py",
    "__init__.py",
    "__main__.py",
    "middleware.py",
    "plugins.py",
    "profiler.py",
    "reading.py",
    "records.py",
    "pytest_plugin.py",
    "serialize.py",
    "utils.py",
    "version.py",
)
_USER_EXCLUDED = ("lib/python", "/site-packages/", "<frozen ", "<string>") + tuple(
    "/pemu/" + name for name in _PEMU_OWN
)


class Counter:
    """A Python profile function counting call and return events."""

    def __init__(self):
        self.lock = threading.Lock()
        self.hook_events = 0
        self.hook_calls = 0
        self.user_events = 0
        self.user_calls = 0

    def __call__(self, frame, event, arg):
        if event != "call" and event != "return":
            return
        filename = frame.f_code.co_filename
        user = not any(fragment in filename for fragment in _USER_EXCLUDED)
        with self.lock:
            self.hook_events += 1
            self.hook_calls += event == "call"
            if user:
                self.user_events += 1
                self.user_calls += event == "call"


def cmd_count(args) -> dict:
    module = prepare(args.workload)
    module.run(args.scale)
    counter = Counter()
    threading.setprofile(counter)
    start, stop = (
        functools.partial(sys.setprofile, counter),
        functools.partial(sys.setprofile, None),
    )
    start()  # C callables, as in cmd_measure: the same frames are seen
    timed_run(module.run, args.scale)
    stop()
    threading.setprofile(None)
    return {
        "workload": args.workload,
        "scale": args.scale,
        "hook_events": counter.hook_events,
        # Calls, generator resumptions included: the unit of "added time per call".
        "hook_calls": counter.hook_calls,
        # What pemu should record: the events of frames outside the library.
        "user_events": counter.user_events,
        "user_calls": counter.user_calls,
    }


def cmd_memory(args) -> dict:
    from pemu import _pemu

    module = prepare("micro")
    module.run(args.scale)
    gc.collect()
    reps = [{"rss": rss_bytes(), "peak_rss": peak_rss_bytes(), "label": "before"}]
    for i in range(args.repeat):
        side = PemuSide({"threading": True})
        _pemu.register_profiler(side)
        seconds = timed_run(module.run, args.scale)
        _remove_hooks()
        document = side.native_profiler.build_trace()
        size = len(document)
        del document, side
        gc.collect()
        reps.append(
            {
                "label": f"after trace {i + 1}",
                "seconds": seconds,
                "trace_bytes": size,
                "rss": rss_bytes(),
                "peak_rss": peak_rss_bytes(),
            }
        )
    return {"workload": "micro", "scale": args.scale, "repetitions": reps}


# --- valgrind target ---------------------------------------------------------


def tiny(x):
    return x


def user_loop(n):
    for i in range(n):
        tiny(i)


def library_loop(n):
    import colorsys  # pure Python, and its rgb_to_yiq calls no other Python function

    f = colorsys.rgb_to_yiq
    for _ in range(n):
        f(0.1, 0.2, 0.3)


class Account:
    """micro's Account, cut to one method that calls nothing: one call and one
    return an iteration, with `self`, `other` and `amount` in its locals."""

    def __init__(self, owner, balance):
        self.owner = owner
        self._balance = balance

    def __repr__(self):
        return f"Account({self.owner!r}, {self._balance!r})"

    def transfer(self, other, amount):
        self._balance -= amount
        other._balance += amount
        return amount


def method_loop(n):
    # Balances that keep their number of digits for any n below 96,000: every
    # event's reprs are of one length, whatever the size of the run.
    payer, payee = Account("ada", 900_000), Account("bob", 1_000)
    for _ in range(n):
        payer.transfer(payee, 1)


def counting(n):
    # A loop of its own rather than `yield from`: the common generator shape.
    for i in range(n):  # noqa: UP028
        yield i


def generator_loop(n):
    # Each item is a resumption (call event) and a yield (return event).
    for _ in counting(n):
        pass


CALLGRIND_LOOPS = {
    "user": user_loop,
    "library": library_loop,
    "generator": generator_loop,
    "methods": method_loop,
}


def cmd_callgrind_target(args) -> dict:
    loop = CALLGRIND_LOOPS[args.target]
    loop(3)  # imports and caches settled before the counted part
    side = None
    if args.setup == "noop":
        from pemu import _pemu

        _pemu.register_noop_profiler()
    elif args.setup in PEMU_CONFIGS:
        from pemu import _pemu

        side = PemuSide(PEMU_CONFIGS[args.setup])
        _pemu.register_profiler(side)
    loop(args.n)
    if args.setup != "untraced":
        _remove_hooks()
        _stop_monitoring(side)
    sys.stdout.write(json.dumps({"ok": True}) + "\n")
    sys.stdout.flush()
    # No teardown: freeing the records would be counted as well.
    os._exit(0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("measure")
    p.add_argument("workload", choices=workloads.KNOWN)
    p.add_argument("mode", choices=MODES)
    p.add_argument("--scale", type=float, default=1.0)
    p = sub.add_parser("count")
    p.add_argument("workload", choices=workloads.KNOWN)
    p.add_argument("--scale", type=float, default=1.0)
    p = sub.add_parser("memory")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--scale", type=float, default=1.0)
    p = sub.add_parser("callgrind-target")
    p.add_argument("target", choices=tuple(CALLGRIND_LOOPS))
    p.add_argument("setup", choices=("untraced", "noop", *PEMU_CONFIGS))
    p.add_argument("n", type=int)
    args = parser.parse_args(argv)
    handler = {
        "measure": cmd_measure,
        "count": cmd_count,
        "memory": cmd_memory,
        "callgrind-target": cmd_callgrind_target,
    }[args.command]
    result = handler(args)
    if hasattr(os, "sched_getaffinity"):
        # The CPUs this process could run on: one when run.py pinned it.
        result["cpu_affinity"] = sorted(os.sched_getaffinity(0))
    sys.stdout.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
