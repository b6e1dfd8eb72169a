"""Checks of the benchmark's own arithmetic: python -m pytest bench/test_bench.py"""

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
