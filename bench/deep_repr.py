"""The deep-repr parser under pemu: paired untraced and traced runs, and the slowdown's target.

    python bench/deep_repr.py                       # 3 measured rounds
    python bench/deep_repr.py --rounds 1 --modes untraced,pemu
    python bench/deep_repr.py --timeout 300 --scale 0.5

bench/workloads/deep_repr.py parses and evaluates an expression nested 1,000 levels
deep whose nodes' ``__repr__`` formats the whole subtree. Recording it with the
defaults must not make it more than TARGET times slower. Every measurement is a
fresh worker process (bench/worker.py ``measure``, pinned to one CPU as in
bench/run.py): ``untraced``, ``pemu`` (the defaults) and ``pemu-lightweight``
(``lightweight_repr``, which never calls a repr: what recording the same events
costs without the program's reprs). Modes are shuffled in each round with a fixed
seed; a first round runs ``untraced`` only and is discarded. A run that takes longer
than --timeout is killed and counted as timed out: the slowdown is then at least
the timeout over the untraced time. Results go to
bench/results/deep-repr-<python>.json.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import random
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import run  # noqa: E402
import stats  # noqa: E402

WORKLOAD = "deep_repr"
MODES = ("untraced", "pemu", "pemu-lightweight")
TARGET = 10.0  # pemu ÷ untraced, paired median
DEFAULT_TIMEOUT = 150.0
TIMED_OUT = "timed out"


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="measured rounds (default 3)")
    parser.add_argument("--modes", default=",".join(MODES), help="comma separated")
    parser.add_argument("--scale", type=float, default=1.0, help="workload size factor")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument(
        "--timeout",
        type=float,
        default=DEFAULT_TIMEOUT,
        help="seconds one worker may take before it is killed (default %(default)s)",
    )
    parser.add_argument("--output-dir", default=run.RESULTS_DIR)
    parser.add_argument(
        "--cpu",
        type=int,
        default=run.default_cpu(),
        help="CPU every worker is pinned to (default: the last one allowed; -1: no pinning)",
    )
    args = parser.parse_args(argv)
    args.modes = [m for m in args.modes.split(",") if m]
    unknown = sorted(set(args.modes) - set(MODES))
    if unknown:
        parser.error(f"unknown modes: {', '.join(unknown)} (known: {', '.join(MODES)})")
    if "untraced" not in args.modes:
        parser.error("--modes: 'untraced' is needed, every ratio is over it")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.cpu is not None and args.cpu < 0:
        args.cpu = None
    return args


def measure_rounds(args) -> list[dict]:
    rng = random.Random(args.seed)
    rows = []
    for rnd in range(args.rounds + 1):
        warmup = rnd == 0
        modes = ["untraced"] if warmup else rng.sample(args.modes, len(args.modes))
        started = time.perf_counter()
        for mode in modes:
            result = run.run_worker(
                ["measure", WORKLOAD, mode, "--scale", str(args.scale)], timeout=args.timeout
            )
            if result.get("error", "").startswith("timed out"):
                result["timed_out"] = True
            result.update({"mode": mode, "round": rnd, "warmup": warmup})
            rows.append(result)
            run.log(f"  round {rnd} {mode}: {describe_run(result)}")
        label = "warm-up round (discarded)" if warmup else f"round {rnd}/{args.rounds}"
        run.log(f"{label}: {time.perf_counter() - started:.0f} s")
    return rows


def describe_run(result: dict) -> str:
    if result.get("error"):
        return "FAILED: " + result["error"]
    text = f"{result['seconds']:.3f} s"
    if result.get("trace_bytes") is not None:
        text += f", {result['events']} records, {result['trace_bytes'] / 2**20:.1f} MiB trace"
    return text


def verdict(rows: list[dict], mode: str, timeout: float, limit: float = TARGET) -> dict:
    """mode ÷ untraced against the limit. A timed-out run still says something: the
    ratio was at least the timeout over the untraced time of its round."""
    measured = [r for r in rows if not r.get("warmup")]
    summary = stats.summarize_workload(measured, None, ("untraced", mode)).get(mode, {})
    base = {
        r["round"]: r["seconds"] for r in measured if r["mode"] == "untraced" and not r.get("error")
    }
    timed_out = sorted(r["round"] for r in measured if r["mode"] == mode and r.get("timed_out"))
    out = {"limit": limit, "ratio": summary.get("ratio_paired_median"), "timed_out": len(timed_out)}
    if timed_out:
        floors = [timeout / base[rnd] for rnd in timed_out if base.get(rnd)]
        out["ratio_at_least"] = min(floors) if floors else None
        out["met"] = False
    elif out["ratio"] is None:
        out["met"] = None
    else:
        out["met"] = out["ratio"] <= limit
    return out


def describe_verdict(mode: str, result: dict) -> str:
    target = f"target <= {result['limit']:g}x"
    if result["timed_out"]:
        floor = result.get("ratio_at_least")
        bound = f"at least {floor:.0f}x" if floor else "unknown"
        return f"{mode} / untraced: {bound} ({result['timed_out']} timed out), {target}: missed"
    if result["ratio"] is None:
        return f"{mode} / untraced: not measured"
    met = "met" if result["met"] else "missed"
    return f"{mode} / untraced: {result['ratio']:.1f}x, {target}: {met}"


def main(argv=None) -> int:
    args = parse_args(argv)
    run.WORKER_CPU = args.cpu
    load = os.getloadavg()[0]
    if load > 1.0:
        run.log(f"WARNING: 1-minute load average is {load:.2f} (> 1.0): timings will be noisy.")
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "python": platform.python_version(),
        "executable": sys.executable,
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
        "load_average_at_start": load,
        "worker_cpu": args.cpu,
        "commit": run.git_commit(),
        "versions": {p: run.package_version(p) for p in ("pemu", "msgpack")},
        "args": {k: v for k, v in vars(args).items() if k != "output_dir"},
    }
    run.log(
        f"Python {meta['python']}, {WORKLOAD}, modes {','.join(args.modes)}, {args.rounds} "
        f"measured round(s) + 1 warm-up, scale {args.scale}, timeout {args.timeout:.0f} s"
    )
    started = time.perf_counter()
    counts = run.run_worker(["count", WORKLOAD, "--scale", str(args.scale)], timeout=args.timeout)
    run.log(
        f"{counts.get('hook_events')} Python call+return events, "
        f"{counts.get('user_events')} in user code"
    )
    rows = measure_rounds(args)
    measured = [r for r in rows if not r["warmup"]]
    summary = stats.summarize_workload(measured, counts.get("hook_events"), args.modes)
    verdicts = {m: verdict(rows, m, args.timeout) for m in args.modes if m != "untraced"}
    run.log()
    for mode, result in verdicts.items():
        run.log(describe_verdict(mode, result))
    meta["load_average_at_end"] = os.getloadavg()[0]
    meta["duration_s"] = time.perf_counter() - started
    os.makedirs(args.output_dir, exist_ok=True)
    path = os.path.join(args.output_dir, f"deep-repr-{run.PY_VERSION}.json")
    with open(path, "w") as f:
        json.dump(
            {
                "meta": meta,
                "hook_events": counts,
                "measurements": rows,
                "summary": summary,
                "target": verdicts,
            },
            f,
            indent=1,
        )
    run.log(f"results: {os.path.relpath(path)}  ({meta['duration_s']:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
