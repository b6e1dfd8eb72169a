"""The speed targets across interpreters, from bench/results/results-<X.Y>.json.

    python bench/targets.py                      # prints and writes targets.md, targets.png
    python bench/targets.py --results-dir /tmp/r --no-write

Every figure compares added time per call: (mode − untraced), the paired
median over rounds that run.py's summary keeps as ``excess_s``, divided by the
workload's Python calls (generator resumptions included). A ratio of two modes
is the ratio of their added times, so the divisor cancels out of it.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import sys
from dataclasses import dataclass
from typing import Callable

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
RESULTS_DIR = os.path.join(BENCH_DIR, "results")
RESULTS_NAME = re.compile(r"results-(\d+)\.(\d+)\.json$")
MET, MISSED, MISSING, NOISE = "✓", "✗", "–", "noise"


def _skipped_frame_limit(version: str) -> float:
    # The owner's targets allow 3.9 and 3.10 more.
    return 1.5 if version in ("3.9", "3.10") else 1.25


@dataclass(frozen=True)
class Target:
    name: str
    mode: str
    against: str
    # workload -> its limit on mode ÷ against, for an interpreter version
    limits: dict[str, Callable[[str], float]]

    def label(self, workload: str, versions: list[str]) -> str:
        values = {v: self.limits[workload](v) for v in versions} or {"": self.limits[workload]("")}
        distinct = sorted(set(values.values()), reverse=True)
        if len(distinct) == 1:
            limit = format_limit(distinct[0])
        else:
            limit = " / ".join(
                f"{format_limit(x)} ({', '.join(v for v in values if values[v] == x)})"
                for x in distinct
            )
        return f"{self.mode} ÷ {MODE_LABELS[self.against]} ≤ {limit}"


def format_limit(limit: float) -> str:
    """1.0, 0.7, 1.25: at least one decimal, no trailing zeros beyond it."""
    text = f"{limit:.2f}".rstrip("0")
    return text + "0" if text.endswith(".") else text


def _fixed(limit: float) -> Callable[[str], float]:
    return lambda version: limit


TARGETS = (
    Target(
        "call-heavy",
        "pemu",
        "viztracer-args",
        {"micro": _fixed(1.0), "threads": _fixed(1.0), "generators": _fixed(0.7)},
    ),
    Target("library-heavy", "pemu", "viztracer", {"stdlib": _fixed(1.0), "django": _fixed(1.0)}),
    Target(
        "skipped frames",
        "pemu-filtered",
        "noop",
        {w: _skipped_frame_limit for w in ("micro", "threads", "generators")},
    ),
)
MODE_LABELS = {"noop": "empty hook", "viztracer": "viztracer", "viztracer-args": "viztracer-args"}
# Modes whose added ns per call the second table shows.
ABSOLUTE_MODES = ("pemu", "pemu-filtered", "noop", "viztracer", "viztracer-args")


def version_key(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in version.split("."))


def load_results(results_dir: str) -> dict[str, dict]:
    """{"3.11": results, ...} of every results-X.Y.json, oldest version first."""
    found = {}
    for path in glob.glob(os.path.join(results_dir, "results-*.json")):
        match = RESULTS_NAME.search(os.path.basename(path))
        if match:
            with open(path) as f:
                found[f"{match.group(1)}.{match.group(2)}"] = json.load(f)
    return dict(sorted(found.items(), key=lambda item: version_key(item[0])))


def python_calls(results: dict, workload: str) -> float | None:
    counts = results.get("timing", {}).get("hook_events", {}).get(workload, {})
    if counts.get("hook_calls"):
        return counts["hook_calls"]
    # Results from before calls were counted: every call has its return.
    return counts["hook_events"] / 2 if counts.get("hook_events") else None


def excess(results: dict, workload: str, mode: str) -> float | None:
    entry = results.get("timing", {}).get("summary", {}).get(workload, {}).get(mode)
    return entry.get("excess_s") if entry else None


def added_ns_per_call(results: dict, workload: str, mode: str) -> float | None:
    seconds, calls = excess(results, workload, mode), python_calls(results, workload)
    if seconds is None or not calls:
        return None
    return seconds / calls * 1e9


def target_ratio(results: dict, target: Target, workload: str) -> float | str | None:
    """mode ÷ against; None if either was not measured, NOISE if either
    added no time at all (a noisy run): no ratio means anything then."""
    mine, theirs = excess(results, workload, target.mode), excess(results, workload, target.against)
    if mine is None or theirs is None:
        return None
    if mine <= 0 or theirs <= 0:
        return NOISE
    return mine / theirs


def evaluate(all_results: dict[str, dict]) -> list[dict]:
    """One row per (target, workload): per version the ratio, limit and verdict."""
    rows = []
    for target in TARGETS:
        for workload in target.limits:
            cells = {}
            for version, results in all_results.items():
                ratio = target_ratio(results, target, workload)
                limit = target.limits[workload](version)
                met = ratio <= limit if isinstance(ratio, float) else None
                cells[version] = {"ratio": ratio, "limit": limit, "met": met}
            rows.append(
                {
                    "target": target.name,
                    "label": target.label(workload, list(all_results)),
                    "workload": workload,
                    "cells": cells,
                }
            )
    return rows


def format_cell(cell: dict) -> str:
    if cell["ratio"] is None:
        return MISSING
    if cell["ratio"] == NOISE:
        return NOISE
    return f"{cell['ratio']:.2f} {MET if cell['met'] else MISSED}"


def format_number(value: float | None) -> str:
    return MISSING if value is None else f"{value:,.0f}"


def markdown_table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def run_notes(all_results: dict[str, dict]) -> list[list[str]]:
    """What each version's figures come from: a quick or noisy run shows here."""
    notes = {"date": [], "commit": [], "run": [], "load average": [], "workers on CPU": []}
    for results in all_results.values():
        meta = results.get("meta", {})
        args = meta.get("args", {})
        notes["date"].append(str(meta.get("date", MISSING)))
        notes["commit"].append(str(meta.get("commit", MISSING)))
        rounds = args.get("rounds", "?")
        notes["run"].append(
            f"{'quick, ' if args.get('quick') else ''}{rounds} round{'' if rounds == 1 else 's'}, "
            f"scale {args.get('scale', '?')}"
        )
        start, end = meta.get("load_average_at_start"), meta.get("load_average_at_end")
        notes["load average"].append(
            f"{start:.2f} → {end:.2f}" if start is not None and end is not None else MISSING
        )
        cpu = meta.get("worker_cpu", MISSING)
        notes["workers on CPU"].append("not pinned" if cpu is None else str(cpu))
    return [[name, *values] for name, values in notes.items()]


def callgrind_section(all_results: dict[str, dict]) -> list[str]:
    """Instructions per event of the runs made with --callgrind, if any."""
    figures = {
        v: (r.get("callgrind") or {}).get("instructions_per_event", {})
        for v, r in all_results.items()
    }
    labels = list(dict.fromkeys(label for per in figures.values() for label in per))
    if not labels:
        return []
    lines = ["", "## Instructions per event under callgrind", ""]
    return lines + markdown_table(
        ["", *figures],
        [[label, *(format_number(per.get(label)) for per in figures.values())] for label in labels],
    )


def render(all_results: dict[str, dict]) -> str:
    versions = list(all_results)
    lines = [
        "# Speed targets across interpreters",
        "",
        "Made by `python bench/targets.py` from the `results-<X.Y>.json` beside this file.",
        "A ratio compares added time per call, (mode − untraced) ÷ Python calls, of two modes",
        "(paired medians over rounds); ✓ met, ✗ missed, – not measured, noise: one of the two",
        "added no time at all.",
        "",
    ]
    rows = evaluate(all_results)
    lines += markdown_table(
        ["target", "workload", *versions],
        [
            [row["label"], row["workload"], *(format_cell(row["cells"][v]) for v in versions)]
            for row in rows
        ],
    )
    lines += ["", "## Added nanoseconds per Python call", ""]
    workloads = list(dict.fromkeys(r["workload"] for r in rows))
    lines += markdown_table(
        ["workload", "mode", *versions],
        [
            [w, m, *(format_number(added_ns_per_call(all_results[v], w, m)) for v in versions)]
            for w in workloads
            for m in ABSOLUTE_MODES
        ],
    )
    lines += callgrind_section(all_results)
    lines += ["", "## Runs", ""]
    lines += markdown_table(["", *versions], run_notes(all_results))
    return "\n".join(lines) + "\n"


def plot(all_results: dict[str, dict], path: str) -> bool:
    try:
        import matplotlib
    except ImportError:
        print("no chart: matplotlib is missing (pip install matplotlib)", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    versions = list(all_results)
    rows = evaluate(all_results)
    fig, axes = plt.subplots(
        1, len(TARGETS), figsize=(5 * len(TARGETS), 5.5), sharey=False, squeeze=False
    )
    width = 0.8 / max(1, len(versions))
    for ax, target in zip(axes[0], TARGETS):
        mine = [r for r in rows if r["target"] == target.name]
        for i, version in enumerate(versions):
            offset = (i - (len(versions) - 1) / 2) * width
            for j, row in enumerate(mine):
                cell = row["cells"][version]
                x = j + offset
                # The limit of this interpreter and workload, drawn over its bar.
                ax.hlines(cell["limit"], x - width / 2, x + width / 2, colors="black", zorder=3)
                if cell["met"] is None:
                    continue
                ax.bar(x, cell["ratio"], width, color=f"C{i}", label=version if j == 0 else None)
                ax.annotate(
                    f"{cell['ratio']:.2f}",
                    (x, cell["ratio"]),
                    ha="center",
                    va="bottom",
                    fontsize=7,
                    rotation=90,
                )
        ax.set_xticks(range(len(mine)))
        ax.set_xticklabels([r["workload"] for r in mine])
        ax.set_title(f"{target.name}: {target.mode} ÷ {MODE_LABELS[target.against]}", fontsize=10)
        ax.set_ylabel("ratio of added time per call (black: target)")
        ax.margins(y=0.15)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, title="Python", loc="upper right", fontsize=8)
    fig.tight_layout(rect=(0, 0, 0.95, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results-dir", default=RESULTS_DIR)
    parser.add_argument("--no-write", action="store_true", help="print only")
    args = parser.parse_args(argv)
    all_results = load_results(args.results_dir)
    if not all_results:
        print(f"no results-<X.Y>.json in {args.results_dir}", file=sys.stderr)
        return 1
    text = render(all_results)
    print(text, end="")
    if not args.no_write:
        md_path = os.path.join(args.results_dir, "targets.md")
        with open(md_path, "w") as f:
            f.write(text)
        png_path = os.path.join(args.results_dir, "targets.png")
        written = [md_path] + ([png_path] if plot(all_results, png_path) else [])
        print("written: " + ", ".join(written))
    return 0


if __name__ == "__main__":
    sys.exit(main())
