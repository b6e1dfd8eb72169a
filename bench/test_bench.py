"""Checks of the benchmark harness itself: python -m pytest bench/test_bench.py"""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import stats  # noqa: E402


def test_paired_ratio_uses_the_same_round():
    mode = {1: 2.0, 2: 9.0, 3: 4.0}
    base = {1: 1.0, 2: 3.0, 3: 2.0}
    assert stats.paired_median_ratio(mode, base) == 2.0  # ratios 2, 3, 2
    assert stats.paired_median_excess(mode, base) == 2.0  # excesses 1, 6, 2


def test_paired_skips_rounds_missing_a_side():
    assert stats.paired({1: 2.0, 2: 5.0}, {2: 1.0, 3: 1.0}) == [(5.0, 1.0)]
    assert stats.paired_median_ratio({1: 2.0}, {}) is None


def test_summary_per_event_figures():
    rows = []
    for rnd, (u, n, f, p) in enumerate([(1.0, 1.5, 3.0, 11.0), (1.2, 1.7, 3.2, 11.2)], start=1):
        rows += [
            {"mode": "untraced", "round": rnd, "seconds": u},
            {"mode": "noop", "round": rnd, "seconds": n},
            {"mode": "pemu-filtered", "round": rnd, "seconds": f, "events": 0, "trace_bytes": 200},
            {
                "mode": "pemu",
                "round": rnd,
                "seconds": p,
                "events": 1000,
                "trace_bytes": 300_000,
                "peak_rss": 600_000,
                "rss_before": 100_000,
            },
        ]
    rows.append({"mode": "pemu", "round": 3, "error": "exit status -11"})
    out = stats.summarize_workload(
        rows, hook_events=2000, modes=stats.PEMU_RECORDING + ("untraced", "noop", "pemu-filtered")
    )
    assert out["pemu"]["runs"] == 2
    assert out["pemu"]["ns_per_recorded_event"] == pytest.approx(10.0 / 1000 * 1e9)
    assert out["pemu-filtered"]["ns_per_hook_event"] == pytest.approx(2.0 / 2000 * 1e9)
    assert out["pemu-filtered"]["extra_cost_vs_empty_hook"] == pytest.approx(4.0)
    assert out["pemu-filtered"]["peak_rss_per_trace_byte"] is None
    assert out["pemu"]["bytes_per_event"] == 300
    assert out["pemu"]["peak_rss_per_trace_byte"] == 2.0
    assert out["pemu"]["ns_per_recorded_event_over_filtered"] == pytest.approx(8.0 / 1000 * 1e9)
    assert out["untraced"]["ratio_min_over_min"] == 1.0
    assert "pemu-lightweight" not in out


def test_callgrind_difference_cancels_fixed_costs():
    # 1000 fixed + 10 per call untraced; 5000 fixed + 60 per call traced, 2 events per call.
    n = 100
    per_event = stats.callgrind_per_event(
        5000 + 60 * n, 5000 + 120 * n, 1000 + 10 * n, 1000 + 20 * n, 2 * n
    )
    assert per_event == 25.0


def test_callgrind_total_reads_the_summary_line(tmp_path):
    import run

    out = tmp_path / "callgrind.out"
    out.write_text("version: 1\ncmd: python\nevents: Ir\nsummary: 123456\ntotals: 123456\n")
    assert run.callgrind_total(str(out)) == 123456


def test_record_count_without_decoding():
    msgpack = pytest.importorskip("msgpack")
    import worker

    doc = msgpack.packb(
        {
            "command_line_args": ["x"],
            "frames": {7: [{"type": "frame"}, {"type": "frame"}], 8: [{"type": "q", "b": [1]}]},
            "frames_of_interest": [{"type": "frame", "c": None}],
            "trace_id": "t",
        }
    )
    assert worker.count_pemu_records(doc) == {"frame": 3, "q": 1}


# --- targets across interpreters ----------------------------------------------


def results_fixture(excess: dict[str, dict[str, float]], hook_calls=1000, quick=False) -> dict:
    """A results-X.Y.json reduced to what targets.py reads: per workload the
    paired median excess of each mode, and the Python calls counted."""
    return {
        "meta": {"args": {"quick": quick, "rounds": 1, "scale": 0.25}, "worker_cpu": 1},
        "timing": {
            "hook_events": {
                w: {"hook_events": 2 * hook_calls, "hook_calls": hook_calls} for w in excess
            },
            "summary": {
                w: {mode: {"excess_s": seconds} for mode, seconds in modes.items()}
                for w, modes in excess.items()
            },
        },
    }


@pytest.fixture
def results_dir(tmp_path):
    # Written out of order: 3.10 must come after 3.9, not before it.
    figures = {
        "3.10": {
            "micro": {"pemu": 0.9, "viztracer-args": 1.0, "pemu-filtered": 0.14, "noop": 0.1},
            "generators": {"pemu": 0.8, "viztracer-args": 1.0},
            "stdlib": {"pemu": 0.3, "viztracer": 0.0},
            "threads": {"pemu-filtered": -0.01, "noop": 0.1},
        },
        "3.9": {"micro": {"pemu": 1.2, "viztracer-args": 1.0}},
        "3.12": {"micro": {"pemu-filtered": 0.14, "noop": 0.1}},
    }
    for version, excess in figures.items():
        (tmp_path / f"results-{version}.json").write_text(json.dumps(results_fixture(excess)))
    (tmp_path / "results-3.11.json.tmp").write_text("not results")
    return tmp_path


def test_targets_versions_in_numeric_order(results_dir):
    import targets

    assert list(targets.load_results(str(results_dir))) == ["3.9", "3.10", "3.12"]


@pytest.mark.parametrize(
    "target, workload, version, cell",
    [
        ("call-heavy", "micro", "3.10", "0.90 ✓"),
        ("call-heavy", "micro", "3.9", "1.20 ✗"),
        # The generator pipeline's limit is 0.7, not 1.0.
        ("call-heavy", "generators", "3.10", "0.80 ✗"),
        # The same skipped-frame ratio passes on 3.10 (limit 1.5), not on 3.12 (1.25).
        ("skipped frames", "micro", "3.10", "1.40 ✓"),
        ("skipped frames", "micro", "3.12", "1.40 ✗"),
        # Not measured, or either mode added no time (noise): no verdict.
        ("call-heavy", "micro", "3.12", "–"),
        ("library-heavy", "stdlib", "3.10", "noise"),
        ("skipped frames", "threads", "3.10", "noise"),
    ],
)
def test_target_cells(results_dir, target, workload, version, cell):
    import targets

    rows = targets.evaluate(targets.load_results(str(results_dir)))
    (row,) = [r for r in rows if r["target"] == target and r["workload"] == workload]
    assert targets.format_cell(row["cells"][version]) == cell


def test_targets_markdown(results_dir):
    import targets

    text = targets.render(targets.load_results(str(results_dir)))
    assert "| target | workload | 3.9 | 3.10 | 3.12 |" in text
    limits = "≤ 1.5 (3.9, 3.10) / 1.25 (3.12)"
    assert f"| pemu-filtered ÷ empty hook {limits} | micro | – | 1.40 ✓ | 1.40 ✗ |" in text
    # Added time per call: 0.9 s over 1000 calls.
    assert "| micro | pemu | 1,200,000 | 900,000 | – |" in text


def test_targets_calls_from_older_results():
    import targets

    old = results_fixture({"micro": {"pemu": 0.5}})
    del old["timing"]["hook_events"]["micro"]["hook_calls"]  # call+return events only
    assert targets.added_ns_per_call(old, "micro", "pemu") == pytest.approx(0.5 / 1000 * 1e9)


# --- the command for every interpreter ------------------------------------------


def test_all_passes_unknown_options_to_run():
    import all as bench_all

    passed = ["--quick", "--output-dir", "/tmp/r", "--callgrind"]
    args = bench_all.parse_args(["--pythons", "3.11,/opt/py/bin/python3", *passed])
    assert args.pythons == ["3.11", "/opt/py/bin/python3"]
    assert args.run_args == passed
    assert args.output_dir == "/tmp/r"


@pytest.mark.parametrize("pythons", ["", "python3", "3.x"])
def test_all_rejects_unclear_interpreters(pythons, capsys):
    import all as bench_all

    with pytest.raises(SystemExit):
        bench_all.parse_args(["--pythons", pythons])
    assert "--pythons" in capsys.readouterr().err


def test_all_reports_an_interpreter_that_does_not_run(tmp_path):
    import all as bench_all

    broken = tmp_path / "python3"
    broken.write_text("#!/bin/sh\nexit 3\n")
    broken.chmod(0o755)
    with pytest.raises(bench_all.StepFailed, match="does not run"):
        bench_all.find_interpreter(str(broken))


def test_all_finds_the_running_interpreter_by_version(monkeypatch):
    import all as bench_all

    version = "{}.{}".format(*sys.version_info[:2])
    monkeypatch.setenv("PATH", os.path.dirname(sys.executable))
    monkeypatch.setattr(bench_all, "PYENV_GLOB", "/nonexistent/{version}")
    found_version, executable = bench_all.find_interpreter(version)
    assert found_version == version
    assert os.path.samefile(executable, sys.executable)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")
def test_workers_run_on_the_chosen_cpu(monkeypatch):
    import run

    cpu = max(os.sched_getaffinity(0))
    monkeypatch.setattr(run, "WORKER_CPU", cpu)
    result = run.run_worker(["count", "micro", "--scale", "0.01"])
    assert result.get("error") is None, result
    assert result["cpu_affinity"] == [cpu]
    assert result["hook_calls"] * 2 == result["hook_events"]


# --- the deep-repr parser ---------------------------------------------------------


def test_deep_repr_tree_repr_holds_the_whole_subtree():
    from workloads import deep_repr

    text = deep_repr.source(6)
    tree = deep_repr.parse(text)
    assert deep_repr.unparse(tree) == text
    # Every level's number, down to the innermost: the text a repr-calling recorder writes.
    assert repr(tree.right.right) == (
        "Operation('-', Number(2), Operation('+', Number(3), Operation('*', Number(4), "
        "Operation('-', Number(5), Number(6)))))"
    )
    # (0 + (1 * (2 - (3 + (4 * (5 - 6)))))), worked out by hand.
    assert deep_repr.evaluate(tree) == 3


def test_deep_repr_runs_in_a_worker_as_user_code():
    import run

    result = run.run_worker(["count", "deep_repr", "--scale", "0.01"])
    assert result.get("error") is None, result
    # Nested 1,000 deep under the default recursion limit of a fresh process.
    assert result["hook_calls"] > 3 * 1000
    assert result["user_events"] == result["hook_events"]


def deep_repr_rows(untraced, traced, timed_out=()):
    """Measured rows of deep_repr.py: per round the untraced seconds (None: failed)
    and the traced ones (None: timed out, if its round is in `timed_out`)."""
    rows = [{"mode": "untraced", "round": 0, "seconds": 9.0, "warmup": True}]
    for rnd, (u, t) in enumerate(zip(untraced, traced), start=1):
        rows.append(
            {"mode": "untraced", "round": rnd, "seconds": u}
            if u is not None
            else {"mode": "untraced", "round": rnd, "error": "exit status 1"}
        )
        if rnd in timed_out:
            rows.append({"mode": "pemu", "round": rnd, "error": "timed out", "timed_out": True})
        else:
            rows.append({"mode": "pemu", "round": rnd, "seconds": t})
    return rows


@pytest.mark.parametrize(
    "untraced, traced, timed_out, expected",
    [
        # Paired per round: 8x and 9x (the warm-up round is not a pair).
        ([0.1, 0.2], [0.8, 1.8], (), {"ratio": 8.5, "met": True}),
        ([0.1, 0.2], [1.2, 2.2], (), {"ratio": 11.5, "met": False}),
        # A killed run is a miss, at least the timeout (120 s) over its round's untraced time.
        ([0.1, 0.2], [0.5, None], (2,), {"ratio_at_least": 600.0, "met": False}),
        # No untraced time at all: no verdict.
        ([None, None], [1.0, 1.0], (), {"ratio": None, "met": None}),
    ],
)
def test_deep_repr_verdict(untraced, traced, timed_out, expected):
    import deep_repr

    result = deep_repr.verdict(deep_repr_rows(untraced, traced, timed_out), "pemu", timeout=120)
    assert result["limit"] == deep_repr.TARGET
    for key, value in expected.items():
        assert result[key] == (pytest.approx(value) if isinstance(value, float) else value)
