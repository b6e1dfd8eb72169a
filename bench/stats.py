"""Statistics of the benchmark: pure functions over the raw measurements."""

from __future__ import annotations

import statistics
from collections.abc import Iterable, Sequence

PEMU_RECORDING = ("pemu", "pemu-lightweight", "pemu-monitoring")


def median(values: Iterable[float]) -> float | None:
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio(numerator: float | None, denominator: float | None) -> float | None:
    if numerator is None or denominator is None or denominator == 0:
        return None
    return numerator / denominator


def paired(mode_times: dict[int, float], base_times: dict[int, float]) -> list[tuple[float, float]]:
    """(mode, base) time pairs of the rounds that have both, in round order."""
    return [(mode_times[r], base_times[r]) for r in sorted(mode_times) if r in base_times]


def paired_median_ratio(mode_times: dict[int, float], base_times: dict[int, float]) -> float | None:
    """Median over rounds of mode ÷ base of the same round."""
    return median(m / b for m, b in paired(mode_times, base_times) if b > 0)


def paired_median_excess(
    mode_times: dict[int, float], base_times: dict[int, float]
) -> float | None:
    """Median over rounds of mode − base of the same round (seconds)."""
    return median(m - b for m, b in paired(mode_times, base_times))


def per_event_ns(excess_seconds: float | None, events: float | None) -> float | None:
    if excess_seconds is None or not events:
        return None
    return excess_seconds / events * 1e9


def summarize_workload(
    rows: Sequence[dict], hook_events: int | None, modes: Sequence[str]
) -> dict[str, dict]:
    """Per-mode figures of one workload from its measured (non warm-up) rows.

    Each row has ``mode``, ``round``, ``seconds`` and optionally ``events``,
    ``trace_bytes``, ``peak_rss`` and ``rss_before``; failed runs have ``error``.
    """
    times: dict[str, dict[int, float]] = {m: {} for m in modes}
    by_mode: dict[str, list[dict]] = {m: [] for m in modes}
    for row in rows:
        if row.get("error") or row["mode"] not in times:
            continue
        times[row["mode"]][row["round"]] = row["seconds"]
        by_mode[row["mode"]].append(row)
    base = times.get("untraced", {})
    base_min = min(base.values()) if base else None

    out: dict[str, dict] = {}
    for mode in modes:
        t = times[mode]
        if not t:
            continue
        good = by_mode[mode]
        events = median(r.get("events") for r in good)
        frame_records = median(r.get("frame_records") for r in good)
        trace_bytes = median(r.get("trace_bytes") for r in good)
        peak = median(r.get("peak_rss") for r in good)
        before = median(r.get("rss_before") for r in good)
        excess = paired_median_excess(t, base) if mode != "untraced" else None
        # A filtered trace holds plugin records at most: nothing to divide by.
        recorded = events if mode != "pemu-filtered" else None
        entry = {
            "runs": len(t),
            "median_s": median(t.values()),
            "min_s": min(t.values()),
            "ratio_paired_median": paired_median_ratio(t, base),
            "ratio_min_over_min": ratio(min(t.values()), base_min),
            "excess_s": excess,
            "events": events,
            "frame_records": frame_records,
            "trace_bytes": trace_bytes,
            "bytes_per_event": ratio(trace_bytes, recorded) if recorded else None,
            "ns_per_hook_event": per_event_ns(excess, hook_events),
            "ns_per_recorded_event": per_event_ns(excess, recorded) if recorded else None,
            "peak_rss_mb": peak / 2**20 if peak else None,
            "peak_rss_growth_mb": (peak - before) / 2**20 if peak and before else None,
            "peak_rss_per_trace_byte": ratio(peak, trace_bytes) if recorded else None,
        }
        out[mode] = entry

    filtered = out.get("pemu-filtered", {}).get("excess_s")
    empty = out.get("noop", {}).get("excess_s")
    if "pemu-filtered" in out:
        # Below a few ms the empty hook's excess is noise: no meaningful ratio.
        out["pemu-filtered"]["extra_cost_vs_empty_hook"] = (
            ratio(filtered, empty) if empty is not None and empty > 0 else None
        )
    for mode in PEMU_RECORDING:
        if mode in out and filtered is not None and out[mode]["events"]:
            # What recording adds on top of seeing and skipping every frame.
            out[mode]["ns_per_recorded_event_over_filtered"] = per_event_ns(
                out[mode]["excess_s"] - filtered, out[mode]["events"]
            )
    return out


def callgrind_per_event(
    ir_mode_small: int, ir_mode_large: int, ir_base_small: int, ir_base_large: int, events: int
) -> float:
    """Instructions per event from runs of N and 2N iterations: the difference
    of the two sizes cancels start-up, imports and registration."""
    return ((ir_mode_large - ir_mode_small) - (ir_base_large - ir_base_small)) / events
