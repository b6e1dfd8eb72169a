"""The fixed cost of a recorded test: many one-line tests, plain and under ``pytest --pemu``.

    python bench/per_test.py                         # 3,000 tests, 5 rounds
    python bench/per_test.py --tests 500 --rounds 3

A test that runs no code of the project still gets a trace of its own: its
start and end records, its outline, and a row saved in the store. This
benchmark writes a test file of --tests tests that do nothing (``assert True``)
into a fresh folder and runs it in fresh processes, ``pytest`` plainly, with
``--pemu --pemu-db <new database>``, and with the floor: an empty C profile
hook that is on from each test's start to its end as pemu's is, alternating in
every round (a first round is discarded). The figure is the traced run's extra
wall time over the plain run's of the same round, divided by the number of
tests (paired median), in milliseconds per test, with CPU time beside it, and
the floor's the same way: what any recorder that sees every call through the
profile hook pays before it does anything. From 3.12 ``--pemu`` records on the
monitoring engine, which skips pytest's code after its first event: there the
floor is what the profile hook would cost, not a bound. Every traced run's database must
hold one trace per test, none pending (no pending file, no journal of a batch
left): a faster save that loses traces is no faster. Results go to
bench/results/per-test-<python>.json.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
RESULTS_DIR = os.path.join(BENCH_DIR, "results")
TARGET_MS = 0.3  # extra milliseconds per test that runs no user code


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", type=int, default=3000, help="tests in the file (default 3000)")
    parser.add_argument("--rounds", type=int, default=5, help="measured rounds (default 5)")
    parser.add_argument("--output-dir", default=RESULTS_DIR, help="'-' prints the JSON only")
    args = parser.parse_args(argv)
    if args.tests < 1 or args.rounds < 1:
        parser.error("--tests and --rounds must be at least 1")
    return args


def write_tests(folder: str, count: int) -> str:
    path = os.path.join(folder, "test_fixed_cost.py")
    with open(path, "w") as f:
        for i in range(count):
            f.write(f"def test_{i}():\n    assert True\n\n\n")
    return path


# The floor's plugin: the empty hook of bench/ on the tests' thread from each
# test's first hook to its last, as pemu's own hook is.
FLOOR_PLUGIN = """
import sys
import pytest
from pemu import _pemu


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logstart(nodeid, location):
    _pemu.register_noop_profiler()


@pytest.hookimpl(trylast=True)
def pytest_runtest_logfinish(nodeid, location):
    sys.setprofile(None)
"""
FLOOR = "floor"


def run_pytest(folder: str, test_file: str, db_path: str | None) -> dict[str, float]:
    """One pytest run in a fresh process: its wall and CPU seconds. `db_path`:
    None plainly, FLOOR under the empty hook, else under pemu into that file."""
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:randomly"]
    if db_path == FLOOR:
        command += ["-p", "pemu_floor_plugin"]
    elif db_path is not None:
        command += ["--pemu", "--pemu-db", db_path]
    command.append(test_file)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    env = {**os.environ, "PYTHONPATH": folder}  # where the floor's plugin is
    done = subprocess.run(command, cwd=folder, capture_output=True, text=True, env=env)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit(f"pytest failed ({done.returncode}):\n{done.stdout[-2000:]}{done.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"wall": wall, "cpu": cpu}


def stored_traces(db_path: str) -> int:
    conn = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        return conn.execute("SELECT count(*) FROM traces").fetchone()[0]
    finally:
        conn.close()


def pending_traces(db_path: str) -> int:
    folder = db_path + ".pending"
    return len(os.listdir(folder)) if os.path.isdir(folder) else 0


def measure(args: argparse.Namespace) -> list[dict[str, float]]:
    rows = []
    with tempfile.TemporaryDirectory(prefix="pemu-per-test-") as folder:
        test_file = write_tests(folder, args.tests)
        with open(os.path.join(folder, "pemu_floor_plugin.py"), "w") as f:
            f.write(FLOOR_PLUGIN)
        for rnd in range(args.rounds + 1):
            db_path = os.path.join(folder, f"round-{rnd}.sqlite3")
            plain = run_pytest(folder, test_file, None)
            floor = run_pytest(folder, test_file, FLOOR)
            traced = run_pytest(folder, test_file, db_path)
            stored, pending = stored_traces(db_path), pending_traces(db_path)
            if stored != args.tests or pending:
                raise SystemExit(f"round {rnd}: {stored} traces stored, {pending} pending")
            row = {
                "round": rnd,
                "plain_wall": plain["wall"],
                "traced_wall": traced["wall"],
                "floor_wall": floor["wall"],
                "plain_cpu": plain["cpu"],
                "traced_cpu": traced["cpu"],
                "extra_ms_per_test": (traced["wall"] - plain["wall"]) / args.tests * 1000,
                "extra_cpu_ms_per_test": (traced["cpu"] - plain["cpu"]) / args.tests * 1000,
                "floor_ms_per_test": (floor["wall"] - plain["wall"]) / args.tests * 1000,
            }
            label = "warm-up (discarded)" if rnd == 0 else f"round {rnd}/{args.rounds}"
            print(
                f"{label}: plain {plain['wall']:.2f} s, --pemu {traced['wall']:.2f} s, "
                f"+{row['extra_ms_per_test']:.3f} ms a test "
                f"(CPU +{row['extra_cpu_ms_per_test']:.3f}; the empty hook's floor "
                f"+{row['floor_ms_per_test']:.3f})",
                file=sys.stderr,
            )
            if rnd:
                rows.append(row)
    return rows


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    load = os.getloadavg()[0]
    if load > 1.0:
        print(f"warning: the 1-minute load average is {load:.2f}: noisy timings", file=sys.stderr)
    rows = measure(args)
    extra = statistics.median(r["extra_ms_per_test"] for r in rows)
    extra_cpu = statistics.median(r["extra_cpu_ms_per_test"] for r in rows)
    floor = statistics.median(r["floor_ms_per_test"] for r in rows)
    result = {
        "meta": {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "python": platform.python_version(),
            "tests": args.tests,
            "rounds": args.rounds,
            "load_before": load,
        },
        "rounds": rows,
        "extra_ms_per_test": extra,
        "extra_cpu_ms_per_test": extra_cpu,
        "floor_ms_per_test": floor,
        "traced_over_plain": statistics.median(r["traced_wall"] / r["plain_wall"] for r in rows),
        "target_ms": TARGET_MS,
        "met": extra <= TARGET_MS,
    }
    met = "met" if result["met"] else "missed"
    print(
        f"extra time a test: {extra:.3f} ms (CPU {extra_cpu:.3f} ms), "
        f"target <= {TARGET_MS} ms: {met}; the empty hook's floor: {floor:.3f} ms",
        file=sys.stderr,
    )
    if args.output_dir == "-":
        print(json.dumps(result, indent=2))
    else:
        os.makedirs(args.output_dir, exist_ok=True)
        version = f"{sys.version_info[0]}.{sys.version_info[1]}"
        out = os.path.join(args.output_dir, f"per-test-{version}.json")
        with open(out, "w") as f:
            json.dump(result, f, indent=2)
        print(f"results: {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
