"""Measures pemu side by side with cProfile and VizTracer in one run.

    python bench/run.py                 # full run, a few minutes
    python bench/run.py --quick         # smoke run, under a minute
    python bench/run.py --workloads micro,django --modes untraced,pemu --rounds 3
    python bench/run.py --callgrind     # adds instruction counts under valgrind
    python bench/run.py --callgrind-only
    python bench/all.py --quick         # the same on every CPython 3.9-3.13, see all.py

Every measurement runs in a fresh process (bench/worker.py), pinned to one CPU
where the system allows it (--cpu). Modes are shuffled
in each round with a fixed seed and the first round is thrown away. Results go
to bench/results/results-<python>.json and slowdown-<python>.png.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import stats  # noqa: E402
from worker import MODE_PACKAGES, MODES, MONITORING_MODES  # noqa: E402
from workloads import NAMES as WORKLOADS  # noqa: E402

WORKER = os.path.join(BENCH_DIR, "worker.py")
RESULTS_DIR = os.path.join(BENCH_DIR, "results")
PY_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"
WORKER_TIMEOUT = 600
INSTALL_HINT = {
    "pemu": "pip install .  (from the repository root)",
    "viztracer": "pip install viztracer",
    "django": "pip install django",
}
WORKLOAD_PACKAGES = {"django": "django"}


def log(text: str = "") -> None:
    print(text, flush=True)


# The CPU every worker is pinned to (None: not pinned); set by main().
WORKER_CPU: int | None = None


def default_cpu() -> int | None:
    """The last CPU this process may use: the first one usually takes the
    machine's interrupts. None where affinity cannot be set."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    return max(os.sched_getaffinity(0))


def pin_to_worker_cpu() -> None:
    # Runs in the child between fork and exec: a worker never migrates
    # between CPUs, and the timings of one CPU's caches are compared.
    os.sched_setaffinity(0, {WORKER_CPU})


def run_worker(args: list[str], timeout: float = WORKER_TIMEOUT) -> dict:
    """One worker process; its JSON result, or an ``error`` entry if it failed."""
    cmd = [sys.executable, WORKER, *args]
    pin = pin_to_worker_cpu if WORKER_CPU is not None else None
    started = time.perf_counter()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, preexec_fn=pin)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout} s", "command": cmd}
    wall = time.perf_counter() - started
    if proc.returncode != 0:
        return {
            "error": f"exit status {proc.returncode}",
            "returncode": proc.returncode,
            "stderr": proc.stderr[-2000:],
            "command": cmd,
        }
    try:
        result = json.loads(proc.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": "no JSON on stdout", "stdout": proc.stdout[-2000:], "command": cmd}
    result["wall_s"] = wall
    if proc.stderr.strip():
        result["stderr"] = proc.stderr[-2000:]
    return result


def available_modes(modes: list[str]) -> list[str]:
    kept = []
    for mode in modes:
        if mode in MONITORING_MODES and sys.version_info < (3, 12):
            log(f"skipping mode {mode}: sys.monitoring came with Python 3.12")
            continue
        package = MODE_PACKAGES.get(mode)
        if package and package_version(package) is None:
            log(f"skipping mode {mode}: package {package!r} is missing ({INSTALL_HINT[package]})")
            continue
        kept.append(mode)
    return kept


def available_workloads(workloads: list[str]) -> list[str]:
    kept = []
    for workload in workloads:
        package = WORKLOAD_PACKAGES.get(workload)
        if package and package_version(package) is None:
            log(f"skipping workload {workload}: {package!r} is missing ({INSTALL_HINT[package]})")
            continue
        kept.append(workload)
    return kept


def git_commit() -> str | None:
    try:
        sha = subprocess.run(
            ["git", "-C", BENCH_DIR, "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", BENCH_DIR, "status", "--porcelain", "--", "../src"],
            capture_output=True,
            text=True,
        ).stdout.strip()
        return sha + ("+dirty-src" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return None


def package_version(name: str) -> str | None:
    from importlib import metadata

    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return None


# --- timing ------------------------------------------------------------------


def measure(args, modes: list[str], workloads: list[str]) -> dict:
    rng = random.Random(args.seed)
    hook_counts = {}
    for workload in workloads:
        result = run_worker(["count", workload, "--scale", str(args.scale)])
        if result.get("error"):
            log(f"counting events of {workload} failed: {result['error']}")
            log(result.get("stderr", ""))
        hook_counts[workload] = result
        log(
            f"{workload}: {result.get('hook_events')} Python call+return events, "
            f"{result.get('user_events')} in user code"
        )

    rows = []
    total_rounds = args.rounds + 1
    for rnd in range(total_rounds):
        warmup = rnd == 0
        started = time.perf_counter()
        order = list(workloads)
        rng.shuffle(order)
        failures = 0
        for workload in order:
            round_modes = list(modes)
            rng.shuffle(round_modes)
            if warmup and args.quick:
                round_modes = ["untraced"]  # warms the disk cache; keeps --quick short
            for mode in round_modes:
                result = run_worker(["measure", workload, mode, "--scale", str(args.scale)])
                result.update({"workload": workload, "mode": mode, "round": rnd, "warmup": warmup})
                if result.get("error"):
                    failures += 1
                    log(f"  FAILED {workload}/{mode}: {result['error']}")
                    if result.get("stderr"):
                        log("    " + result["stderr"].strip().replace("\n", "\n    ")[-1500:])
                rows.append(result)
        label = "warm-up round (discarded)" if warmup else f"round {rnd}/{args.rounds}"
        log(
            f"{label}: {time.perf_counter() - started:.0f} s"
            + (f", {failures} failed" if failures else "")
        )

    summary = {}
    for workload in workloads:
        measured = [r for r in rows if r["workload"] == workload and not r["warmup"]]
        hooks = hook_counts[workload].get("hook_events")
        summary[workload] = stats.summarize_workload(measured, hooks, modes)
        expected = hook_counts[workload].get("user_events")
        for mode in stats.PEMU_RECORDING:
            entry = summary[workload].get(mode)
            if entry and expected is not None:
                entry["expected_records"] = expected
                entry["records_match"] = entry["frame_records"] == expected
    return {"hook_events": hook_counts, "measurements": rows, "summary": summary}


def fmt(value, pattern: str, none: str = "-") -> str:
    if value is None:
        return none
    return format(value, pattern)


def print_table(timing: dict, modes: list[str]) -> None:
    header = (
        f"{'mode':<25}{'median ms':>10}{'min ms':>9}{'ratio':>8}{'min/min':>9}"
        f"{'events':>10}{'ns/hook-ev':>11}{'ns/rec':>9}{'B/rec':>7}"
        f"{'peak MB':>9}{'+MB':>8}{'peak/trace':>11}"
    )
    for workload, per_mode in timing["summary"].items():
        counts = timing["hook_events"][workload]
        log()
        log(
            f"== {workload}  ({counts.get('hook_events')} hook events, "
            f"{counts.get('user_events')} in user code)"
        )
        log(header)
        for mode in modes:
            e = per_mode.get(mode)
            if not e:
                continue
            log(
                f"{mode:<25}{fmt(e['median_s'] * 1e3, '.1f'):>10}{fmt(e['min_s'] * 1e3, '.1f'):>9}"
                f"{fmt(e['ratio_paired_median'], '.2f'):>8}{fmt(e['ratio_min_over_min'], '.2f'):>9}"
                f"{fmt(e['events'], '.0f'):>10}{fmt(e['ns_per_hook_event'], '.0f'):>11}"
                f"{fmt(e['ns_per_recorded_event'], '.0f'):>9}{fmt(e['bytes_per_event'], '.0f'):>7}"
                f"{fmt(e['peak_rss_mb'], '.1f'):>9}{fmt(e['peak_rss_growth_mb'], '.1f'):>8}"
                f"{fmt(e['peak_rss_per_trace_byte'], '.2f'):>11}"
            )
        f = per_mode.get("pemu-filtered")
        n = per_mode.get("noop")
        if f and n:
            log(
                f"   pemu-filtered: {fmt(f['ns_per_hook_event'], '.0f')} ns per skipped event, "
                f"empty hook {fmt(n['ns_per_hook_event'], '.0f')} ns: extra cost "
                f"{fmt(f.get('extra_cost_vs_empty_hook'), '.1f', 'n/a')}x the empty hook's"
            )
        for mode in stats.PEMU_RECORDING:
            e = per_mode.get(mode)
            if e and e.get("records_match") is False:
                log(
                    f"   WARNING {mode}: {fmt(e['frame_records'], '.0f')} frame records, "
                    f"{e['expected_records']} user-code call/return events expected"
                )
        plugin_records = {
            mode: e["events"] - e["frame_records"]
            for mode, e in per_mode.items()
            if e.get("frame_records") is not None and e["events"] != e["frame_records"]
        }
        if plugin_records:
            log(
                "   plugin records (counted in events, not frames): "
                + ", ".join(f"{m} {fmt(n, '.0f')}" for m, n in plugin_records.items())
            )
        if workload == "threads" and "cprofile" in per_mode:
            log("   cprofile profiles only the thread that enabled it (here the main thread).")
    log()
    log(
        "ratio: median over rounds of mode / untraced of the same round; min/min: best of each.\n"
        "ns/hook-ev: (t - t_untraced) per Python call+return event (pemu-filtered: per skipped "
        "event).\n"
        "events, ns/rec, B/rec: pemu counts records (one per call, one per return); VizTracer "
        "counts\n"
        "  complete events (one per call, C functions included). +MB: peak RSS over RSS before "
        "the run."
    )
    full = {(r["workload"], r["mode"]) for r in timing["measurements"] if r.get("buffer_full")}
    for workload, mode in sorted(full):
        log(f"WARNING {workload}/{mode}: VizTracer's buffer was full, older events were dropped.")
    fails = [r for r in timing["measurements"] if r.get("error")]
    if fails:
        log(f"{len(fails)} measurement(s) failed, see 'measurements' in the JSON.")


def plot(timing: dict, modes: list[str], path: str) -> bool:
    try:
        import matplotlib
    except ImportError:
        log("no chart: matplotlib is missing (pip install matplotlib)")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [m for m in modes if m != "untraced"]
    workloads = list(timing["summary"])
    fig, ax = plt.subplots(figsize=(max(8, 1.9 * len(workloads)), 6.5))
    width = 0.8 / max(1, len(shown))
    for i, mode in enumerate(shown):
        xs, ys = [], []
        for j, workload in enumerate(workloads):
            value = timing["summary"][workload].get(mode, {}).get("ratio_paired_median")
            if value is not None:
                xs.append(j + (i - (len(shown) - 1) / 2) * width)
                ys.append(value)
        bars = ax.bar(xs, ys, width, label=mode)
        for bar, y in zip(bars, ys):
            ax.annotate(
                f"{y:.3g}",
                (bar.get_x() + bar.get_width() / 2, y),
                ha="center",
                va="bottom",
                fontsize=6,
                rotation=90,
            )
    ax.set_yscale("log")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xticks(range(len(workloads)))
    ax.set_xticklabels(
        [
            w + ("\n(cprofile: main thread only)" if w == "threads" and "cprofile" in shown else "")
            for w in workloads
        ]
    )
    ax.set_ylabel("slowdown (traced / untraced, paired median, log scale)")
    ax.set_title(f"Tracing slowdown per workload, Python {PY_VERSION}")
    ax.legend(fontsize=8, ncol=4, loc="upper center", bbox_to_anchor=(0.5, -0.07))
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


# --- memory ------------------------------------------------------------------


def memory_check(args) -> dict:
    result = run_worker(["memory", "--repeat", "5", "--scale", str(args.memory_scale)])
    if result.get("error"):
        log(f"memory check failed: {result['error']}\n{result.get('stderr', '')}")
        return result
    log()
    log(f"== memory: pemu recording micro (scale {args.memory_scale}) 5 times in one process")
    for rep in result["repetitions"]:
        extra = ""
        if "trace_bytes" in rep:
            extra = f"  trace {rep['trace_bytes'] / 2**20:7.1f} MB  run {rep['seconds']:.2f} s"
        log(
            f"  {rep['label']:<14} RSS {rep['rss'] / 2**20:7.1f} MB  "
            f"peak {rep['peak_rss'] / 2**20:7.1f} MB{extra}"
        )
    return result


# --- callgrind ---------------------------------------------------------------


def callgrind_total(path: str) -> int:
    """Instructions executed, from the summary or totals line of an output file."""
    with open(path) as f:
        for line in f:
            match = re.match(r"(summary|totals):\s+(\d+)", line)
            if match:
                return int(match.group(2))
    raise ValueError(f"no summary line in {path}")


def callgrind(args) -> dict | None:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        log("callgrind skipped: valgrind is missing (apt-get install valgrind)")
        return None
    if package_version("pemu") is None:
        log("callgrind skipped: pemu is not installed")
        return None
    n = args.callgrind_n
    setups = {
        "user": ("untraced", "noop", "pemu-filtered", "pemu", "pemu-lightweight"),
        "library": ("untraced", "noop", "pemu-filtered", "pemu"),
        "generator": ("untraced", "noop", "pemu-filtered", "pemu"),
        "methods": ("untraced", "pemu", "pemu-lightweight"),
    }
    monitoring = sys.version_info >= (3, 12)
    if monitoring:
        for target in ("user", "library", "generator"):
            setups[target] += ("pemu-monitoring-filtered", "pemu-monitoring")
    env = dict(os.environ, PYTHONHASHSEED="0")
    ir: dict[str, dict[str, dict[int, int]]] = {}
    log()
    log(
        f"== callgrind: loops of {n} and {2 * n} calls (function, library function or "
        "method) or generator items, "
        "2 events (call and return, or resumption and yield) each"
    )
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="pemu-callgrind-") as tmpdir:
        for target, target_setups in setups.items():
            for setup in target_setups:
                for size in (n, 2 * n):
                    out = os.path.join(tmpdir, f"{target}-{setup}-{size}.out")
                    cmd = [
                        valgrind,
                        "--tool=callgrind",
                        f"--callgrind-out-file={out}",
                        sys.executable,
                        WORKER,
                        "callgrind-target",
                        target,
                        setup,
                        str(size),
                    ]
                    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
                    if proc.returncode != 0:
                        log(f"  {target}/{setup}/{size} failed: {proc.stderr[-1500:]}")
                        return {"error": f"{target}/{setup}/{size} failed"}
                    ir.setdefault(target, {}).setdefault(setup, {})[size] = callgrind_total(out)
    events = 2 * n  # the extra calls of the larger run, each a call and a return

    def per_event(target: str, setup: str) -> float:
        runs, base = ir[target][setup], ir[target]["untraced"]
        return stats.callgrind_per_event(runs[n], runs[2 * n], base[n], base[2 * n], events)

    figures = {
        "empty hook, per event": per_event("user", "noop"),
        # Library code calls C functions too: its own floor, for the skipped-frame line.
        "empty hook, library code, per event": per_event("library", "noop"),
        "skipped frame, user code filtered by ignore_frames": per_event("user", "pemu-filtered"),
        "skipped frame, library code (default filters)": per_event("library", "pemu"),
        "skipped frame, library code with ignore_frames": per_event("library", "pemu-filtered"),
        "recorded frame, user code": per_event("user", "pemu"),
        "recorded frame, user code, lightweight_repr": per_event("user", "pemu-lightweight"),
        # A method of a class with its own __repr__: `self` and `other` in the locals.
        "recorded frame, method with a user __repr__": per_event("methods", "pemu"),
        "recorded frame, method, lightweight_repr": per_event("methods", "pemu-lightweight"),
        "empty hook, generator, per event": per_event("generator", "noop"),
        "skipped generator event, filtered by ignore_frames": per_event(
            "generator", "pemu-filtered"
        ),
        "recorded generator event (resumption or yield)": per_event("generator", "pemu"),
    }
    if monitoring:
        figures.update(
            {
                "monitoring: skipped frame, user code filtered by ignore_frames": per_event(
                    "user", "pemu-monitoring-filtered"
                ),
                "monitoring: skipped frame, library code (default filters)": per_event(
                    "library", "pemu-monitoring"
                ),
                "monitoring: recorded frame, user code": per_event("user", "pemu-monitoring"),
                "monitoring: skipped generator event, filtered by ignore_frames": per_event(
                    "generator", "pemu-monitoring-filtered"
                ),
                "monitoring: recorded generator event": per_event("generator", "pemu-monitoring"),
            }
        )
    for label, value in figures.items():
        log(f"  {label:<52} {value:10.0f} instructions per event")
    log(f"  ({time.perf_counter() - started:.0f} s under valgrind)")
    return {
        "n": n,
        "events_per_size_step": events,
        "instructions": ir,
        "instructions_per_event": figures,
        "method": "((Ir_mode(2N) - Ir_mode(N)) - (Ir_untraced(2N) - Ir_untraced(N))) / 2N",
    }


# --- main --------------------------------------------------------------------


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run (< 1 min)")
    parser.add_argument("--workloads", default=",".join(WORKLOADS), help="comma separated")
    parser.add_argument("--modes", default=",".join(MODES), help="comma separated")
    parser.add_argument("--rounds", type=int, default=None, help="measured rounds (default 4)")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--scale", type=float, default=None, help="workload size factor")
    parser.add_argument("--no-memory-check", action="store_true")
    parser.add_argument("--callgrind", action="store_true", help="also count instructions")
    parser.add_argument("--callgrind-only", action="store_true", help="only count instructions")
    parser.add_argument("--callgrind-n", type=int, default=2000)
    parser.add_argument("--output-dir", default=RESULTS_DIR)
    parser.add_argument(
        "--cpu",
        type=int,
        default=default_cpu(),
        help="CPU every worker is pinned to (default: the last one allowed; -1: no pinning)",
    )
    args = parser.parse_args(argv)
    if args.rounds is None:
        args.rounds = 1 if args.quick else 4
    if args.scale is None:
        args.scale = 0.25 if args.quick else 1.0
    args.memory_scale = 0.1 if args.quick else 0.3
    for name, allowed in (("workloads", WORKLOADS), ("modes", MODES)):
        chosen = [x for x in getattr(args, name).split(",") if x]
        unknown = sorted(set(chosen) - set(allowed))
        if unknown:
            parser.error(f"unknown {name}: {', '.join(unknown)} (known: {', '.join(allowed)})")
        setattr(args, name, chosen)
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.cpu is not None and args.cpu < 0:
        args.cpu = None
    elif args.cpu is not None:
        if not hasattr(os, "sched_setaffinity"):
            parser.error("--cpu: this system cannot pin a process to a CPU")
        if args.cpu not in os.sched_getaffinity(0):
            allowed = ",".join(map(str, sorted(os.sched_getaffinity(0))))
            parser.error(f"--cpu {args.cpu}: not one of the CPUs allowed here ({allowed})")
    return args


def main(argv=None) -> int:
    global WORKER_CPU
    args = parse_args(argv)
    WORKER_CPU = args.cpu
    load = os.getloadavg()[0]
    if load > 1.0:
        log(
            f"WARNING: 1-minute load average is {load:.2f} (> 1.0): something else is running, "
            "timings will be noisy. Never run this alongside the tests."
        )
    os.makedirs(args.output_dir, exist_ok=True)
    json_path = os.path.join(args.output_dir, f"results-{PY_VERSION}.json")
    png_path = os.path.join(args.output_dir, f"slowdown-{PY_VERSION}.png")

    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "python": platform.python_version(),
        "executable": sys.executable,
        "platform": platform.platform(),
        "cpus": os.cpu_count(),
        "load_average_at_start": load,
        "worker_cpu": args.cpu,
        "commit": git_commit(),
        "versions": {p: package_version(p) for p in ("pemu", "viztracer", "django", "msgpack")},
        "args": {k: v for k, v in vars(args).items() if k != "output_dir"},
    }
    results: dict = {"meta": meta}
    started = time.perf_counter()

    if args.callgrind_only:
        # Keep the timing of an earlier run; replace only the instruction counts.
        if os.path.exists(json_path):
            with open(json_path) as f:
                results = json.load(f)
        results["callgrind"] = callgrind(args)
        if results.get("meta", meta) is not meta:
            results["meta"]["callgrind_meta"] = meta
    else:
        modes = available_modes(args.modes)
        args.workloads = available_workloads(args.workloads)
        if "untraced" not in modes:
            log("note: without 'untraced' no ratio can be computed")
        log(
            f"Python {meta['python']}, workloads {','.join(args.workloads)}, modes "
            f"{','.join(modes)}, {args.rounds} measured round(s) + 1 warm-up, scale {args.scale}, "
            + ("workers not pinned" if args.cpu is None else f"workers pinned to CPU {args.cpu}")
        )
        timing = measure(args, modes, args.workloads)
        results["timing"] = timing
        print_table(timing, modes)
        if not args.no_memory_check and package_version("pemu") is not None:
            results["memory_check"] = memory_check(args)
        if args.callgrind:
            results["callgrind"] = callgrind(args)
        if plot(timing, modes, png_path):
            log(f"chart: {os.path.relpath(png_path)}")
    meta["load_average_at_end"] = os.getloadavg()[0]
    meta["duration_s"] = time.perf_counter() - started
    with open(json_path, "w") as f:
        json.dump(results, f, indent=1)
    log(f"results: {os.path.relpath(json_path)}  ({meta['duration_s']:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
