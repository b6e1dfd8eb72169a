"""Memory running out while recording: the traced program goes on to its end,
the records stored before survive, and a failed event costs one warning at most,
given at the next build: logging needs memory of its own.

Each case runs a small program in a child process whose address space is
limited (RLIMIT_AS) and then filled, so that allocations fail for real: in the
encoder, in the record buffers and while the warning is built. The warnings
are kept by a handler, as pytest's log capture keeps them.
"""

import json
import os
import subprocess
import sys

import pytest


def _sanitizer_loaded():
    # AddressSanitizer reserves terabytes of address space: no limit fits it.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return True
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS as Linux has it"),
    pytest.mark.skipif(_sanitizer_loaded(), reason="AddressSanitizer needs all address space"),
]

# Runs program.main(pressure) under a profiler and prints the trace and the
# warnings as JSON on its last line; its own frames are not recorded.
# Arguments: "python" records with the Python implementation of the encoder;
# "refuse" makes the warning handler raise MemoryError after keeping the
# record; "squeeze" lets the program take the last bytes as well.
HARNESS = '''
import functools
import gc
import json
import logging
import resource
import sys

import msgpack
from pemu import _pemu, serialize


class Profiler:
    def __init__(self):
        self.config = {"filters": {"ignore_frames": ["/harness.py"]}}
        self.db_path = "unused.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_pressure"
        self.source = "tests"

    def __call__(self, *args, **kwargs):
        return None


class KeepAll(logging.Handler):
    def __init__(self, refuse):
        super().__init__()
        self.refuse = refuse
        self.records = []

    def emit(self, record):
        self.records.append(record)
        if self.refuse:
            raise MemoryError


def mapped_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


# Made before the pressure: building this list with no memory left failed the
# harness itself, not the program under test.
SQUEEZE_SIZES = (2**14, 2**12, 2**10, *range(512, 0, -8))


class Pressure:
    """Leaves 64 MiB of address space and fills it with blocks of 64 kB and more:
    small allocations still succeed, larger ones fail."""

    def __init__(self, squeeze):
        self.squeeze_allowed = squeeze

    def __enter__(self):
        self.limits = resource.getrlimit(resource.RLIMIT_AS)
        limit = mapped_bytes() + 64 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, self.limits[1]))
        # A chain of pairs, not a list: a list stops growing long before memory ends.
        self.ballast = None
        self.fill([2**20, 2**18, 2**16])
        return self

    def fill(self, sizes):
        for size in sizes:
            try:
                while True:
                    self.ballast = (bytearray(size), self.ballast)
            except MemoryError:
                pass

    def squeeze(self):
        """Takes what is left, in every size class of the small-object allocator."""
        if self.squeeze_allowed:
            self.fill(SQUEEZE_SIZES)
        return self.squeeze_allowed

    def __exit__(self, *exc_info):
        self.ballast = None
        gc.collect()
        resource.setrlimit(resource.RLIMIT_AS, self.limits)


def main():
    kept = KeepAll(refuse="refuse" in sys.argv)
    logger = logging.getLogger("pemu")
    logger.addHandler(kept)
    logger.propagate = False
    # Hungry's repr is where the program runs short first: let the recorder call it.
    serialize.configure(allow_repr=["program.Hungry"])
    if "python" in sys.argv:
        serialize.dump_msgpack = functools.partial(serialize._dump, light=False)
    import program

    profiler = Profiler()
    _pemu.register_profiler(profiler)
    try:
        program.main(Pressure(squeeze="squeeze" in sys.argv))
    finally:
        _pemu.register_noop_profiler()
    document = msgpack.unpackb(profiler.native_profiler.build_trace(), strict_map_key=False)
    records = document["frames_of_interest"]
    errors = [record.exc_info[1] for record in kept.records]
    report = {
        "records": [[r["co_name"], r["event"], r["locals"]] for r in records],
        "warnings": [type(error).__name__ for error in errors],
        "distinct_errors": len(set(map(id, errors))),
    }
    print(json.dumps(report))


main()
'''

# The traced program. What it does under pressure was allocated before, so
# that only the recorder runs short: `work` finds its values made, and its
# results are small ints, which the interpreter keeps.
PROGRAM = """
class Hungry:
    def __repr__(self):
        return "x" * (1 << 42)


def before(value):
    return 1


def work(values, step):
    return step % 2


def after():
    return 1


def main(pressure):
    values = dict(zip(map("key{}".format, range(VALUE_COUNT)), ["v" * 1000] * VALUE_COUNT))
    steps = list(range(200))
    done = [0] * len(steps)
    first, second = iter(steps[:100]), iter(steps[100:])
    before(Hungry())
    # Small locals: the thread's record buffer must grow for `values` under pressure.
    work({}, 0)
    with pressure:
        for step in first:
            done[step] = work(values, step)
        if pressure.squeeze():
            for step in second:
                done[step] = work(values, step)
            try:
                "x" * (1 << 42)
            except MemoryError:
                pass  # raising it takes one of the interpreter's spare instances
    after()
    print("program result:", sum(done))
"""

ONLY_ON_311 = pytest.mark.skipif(
    sys.version_info[:2] != (3, 11),
    reason="with no memory at all only 3.11 reliably runs a program on: elsewhere the program "
    "itself was seen failing with MemoryError once the last byte was gone (before 3.11 every "
    "call needs memory; from 3.12 the profile hook runs over sys.monitoring, which allocates)",
)

# (values of 1 kB each that `work` sees, harness arguments, what its locals
# become under pressure). A value of 100 kB can't be encoded there: it is
# described by the error (msgpack's packer alone wants 1 MiB, so the Python
# implementation has no room even for that text). One of 20 kB can be, but its
# records need memory that isn't there: the events fail, with warnings, or (when
# the record runs short while the encoder writes it) their locals are described.
CASES = [
    pytest.param(100, [], "<unrepresentable dict: MemoryError>", id="encoding"),
    pytest.param(100, ["python"], "<unrepresentable>", id="encoding in Python"),
    pytest.param(20, [], None, id="record buffer"),
    pytest.param(20, ["refuse"], None, id="warning handler raises"),
    pytest.param(20, ["squeeze"], None, id="no memory at all", marks=ONLY_ON_311),
]


def run_program(tmp_path, values, arguments):
    (tmp_path / "harness.py").write_text(HARNESS)
    (tmp_path / "program.py").write_text(PROGRAM.replace("VALUE_COUNT", str(values)))
    return subprocess.run(
        [sys.executable, "harness.py", *arguments],
        cwd=tmp_path,
        env=dict(os.environ, PYTHONFAULTHANDLER="1"),
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(("values", "arguments", "described"), CASES)
def test_program_outlives_memory_pressure(tmp_path, values, arguments, described):
    result = run_program(tmp_path, values, arguments)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    calls = 200 if "squeeze" in arguments else 100  # of `work` under pressure
    assert lines[0] == f"program result: {calls // 2}"
    report = json.loads(lines[-1])
    records = report["records"]
    names = [(name, event) for name, event, _ in records]
    # Stored before the pressure, and recorded again after it.
    assert names[:5] == [
        ("main", "call"),
        ("before", "call"),
        ("before", "return"),
        ("work", "call"),
        ("work", "return"),
    ]
    assert names[-3:] == [("after", "call"), ("after", "return"), ("main", "return")]
    # A repr that raises MemoryError is described, like any failing repr.
    assert records[1][2]["value"] == "<unrepresentable program.Hungry: MemoryError>"
    # Each event of `work` under pressure is stored, or warned about once at
    # most (a warning that can't be made is left out).
    under_pressure = [r for r in records[5:-3] if r[0] == "work"]
    assert len(under_pressure) + len(report["warnings"]) <= 2 * calls
    assert set(report["warnings"]) <= {"MemoryError"}
    # The interpreter keeps a few MemoryErrors for raising one when memory is
    # out; once they are taken, it dies raising the next. Warnings kept for
    # good must not take one each.
    assert report["distinct_errors"] <= 1
    if described:
        assert described in [r[2] for r in under_pressure]
    else:
        # Where memory runs out decides how an event ends: growing the record
        # buffer, the event fails and is warned about; growing the record inside
        # the encoder, the locals are described by the error instead.
        cut_short = [r for r in under_pressure if r[2] == "<unrepresentable dict: MemoryError>"]
        assert report["warnings"] or cut_short
