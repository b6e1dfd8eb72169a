"""One profiler recording the same workload many times in one process: does memory stay flat?

    python bench/rounds.py [--rounds 30] [--scale 0.3]

Each round runs bench/workloads/micro.py and a handler whose frame a plugin entry sees at its
call only (as the built-in http.client, Django request and pytest start entries do), holding
a 1 MB object in its locals, and a short thread. Two modes, each in a fresh process:

- "builds": one native profiler for all rounds, a trace built after each round;
- "per-test": one native profiler with one trace per test, a round being one test
  (start_test / end_test plugin records; the save is counted, not written).

Prints RSS after each round and the growth per round over the last half of the rounds, as a
share of one trace's size (flat means well under 1%).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import threading

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Side:
    """The Python-side profiler the native module reads its settings from."""

    def __init__(self, per_test: bool):
        self.config = {"threading": True, "max_trace_size": 0}
        self.db_path = "unused"
        self.one_trace_per_test = per_test
        self.trace_id = "trc_rounds"
        self.source = "rounds"

    def __call__(self, *args):
        pass


# The functions the plugin entries watch; this file is user code for the recorder.
def handler(payload):
    held = payload
    return len(held)


def round_start():
    return None


def round_end():
    return None


def plugin_entries(config):
    here = os.path.basename(__file__)
    entries = [
        {
            "co_names": ["handler"],
            "path_fragment": here,
            "call_type": "request",
            "return_type": "request_end",
            "events": ["call"],
        },
        {
            "co_names": ["round_start"],
            "path_fragment": here,
            "call_type": "start_test",
            "return_type": "start_test_end",
            "events": ["call"],
        },
        {
            "co_names": ["round_end"],
            "path_fragment": here,
            "call_type": "end_test_start",
            "return_type": "end_test",
            "events": ["return"],
        },
    ]
    return entries


def one_round(micro, scale: float) -> None:
    round_start()
    micro.run(scale)
    handler(bytearray(1 << 20))
    thread = threading.Thread(target=micro.fib, args=(12,))
    thread.start()
    thread.join()
    round_end()


def child(mode: str, rounds: int, scale: float) -> dict:
    import pemu.db
    import pemu.plugins
    import workloads
    from pemu import _pemu

    saved_sizes: list[int] = []

    def count_save(db_path, trace_id, *, timeout, msgpack):
        saved_sizes.append(len(msgpack))

    pemu.plugins.load_plugin_data = plugin_entries
    pemu.db.save_trace_in_sqlite = count_save
    micro = workloads.load("micro")
    side = Side(per_test=mode == "per-test")
    _pemu.register_profiler(side)
    rows = []
    for _ in range(rounds):
        one_round(micro, scale)
        if mode == "builds":
            saved_sizes.append(len(side.native_profiler.build_trace()))
        gc.collect()
        rows.append({"rss": rss_bytes(), "trace_bytes": saved_sizes[-1] if saved_sizes else 0})
    sys.setprofile(None)
    threading.setprofile(None)
    return {"mode": mode, "rows": rows}


def growth(rows: list[dict]) -> tuple[float, float]:
    """Bytes of RSS gained per round over the last half, and that as a share of a trace."""
    half = rows[len(rows) // 2 :]
    per_round = (half[-1]["rss"] - half[0]["rss"]) / max(len(half) - 1, 1)
    trace = sum(r["trace_bytes"] for r in half) / len(half)
    return per_round, per_round / trace if trace else float("nan")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--scale", type=float, default=0.3)
    parser.add_argument("--child", choices=("builds", "per-test"))
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child, args.rounds, args.scale)))
        return 0
    failed = False
    for mode in ("builds", "per-test"):
        cmd = [sys.executable, __file__, "--child", mode, "--rounds", str(args.rounds)]
        cmd += ["--scale", str(args.scale)]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"{mode}: failed\n{proc.stderr[-2000:]}")
            failed = True
            continue
        result = json.loads(proc.stdout.strip().splitlines()[-1])
        rows = result["rows"]
        print(f"== {mode}: RSS after each of {len(rows)} rounds (MB)")
        print("  " + " ".join(f"{r['rss'] / 1e6:.0f}" for r in rows))
        per_round, share = growth(rows)
        trace = rows[-1]["trace_bytes"]
        print(
            f"  last {len(rows) - len(rows) // 2} rounds: {per_round / 1e6:+.2f} MB a round, "
            f"{share:.2%} of one trace ({trace / 1e6:.1f} MB)"
        )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
