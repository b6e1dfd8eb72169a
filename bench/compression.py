"""How well trace documents compress, and how fast, per zstd level.

    python bench/compression.py                      # every workload, levels 1 3 6 9
    python bench/compression.py --workloads micro --levels 1,3,19
    python bench/compression.py --traces a.msgpack b.msgpack   # documents you have

Each workload is recorded with pemu.Profiler in a fresh process (as `pemu run`
records a program); the document is then compressed at each level, timed on
one thread (best of --repeat), and decompressed again. "ratio" is the
document's bytes over the stored bytes; "<- pemu" marks the level pemu.db uses.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_LEVELS = (1, 3, 6, 9)


def record(workload: str, out: str, scale: float) -> None:
    """Runs in the child: records one run of `workload` and writes its document to `out`."""
    sys.path.insert(0, BENCH_DIR)
    import pemu
    import workloads

    module = workloads.load(workload)
    if hasattr(module, "setup"):
        module.setup()
    module.run(scale)  # warm-up, untraced, as the timing runs do
    profiler = pemu.Profiler(db_path=os.path.join(os.path.dirname(out), "unused.sqlite3"))
    profiler.start()
    module.run(scale)
    profiler.stop()
    with open(out, "wb") as f:
        f.write(profiler.build_trace())


def recorded(workload: str, folder: str, scale: float) -> bytes:
    out = os.path.join(folder, f"{workload}.msgpack")
    subprocess.run(
        [sys.executable, __file__, "--record", workload, out, "--scale", str(scale)],
        check=True,
    )
    with open(out, "rb") as f:
        return f.read()


def best_of(repeat: int, action) -> tuple[float, object]:
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - t0)
    return best, result


def measure(name: str, document: bytes, levels: list[int], repeat: int) -> list[dict]:
    import zstandard

    rows = []
    for level in levels:
        compressor = zstandard.ZstdCompressor(level=level)
        seconds, packed = best_of(repeat, lambda c=compressor: c.compress(document))
        decompressor = zstandard.ZstdDecompressor()
        back_seconds, back = best_of(repeat, lambda d=decompressor, p=packed: d.decompress(p))
        assert back == document
        rows.append(
            {
                "trace": name,
                "level": level,
                "bytes": len(document),
                "stored": len(packed),
                "ratio": len(document) / len(packed),
                "MB/s": len(document) / seconds / 1e6,
                "unpack MB/s": len(document) / back_seconds / 1e6,
            }
        )
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workloads", default="micro,stdlib,asyncio,threads,django")
    parser.add_argument("--traces", nargs="*", default=[], help="documents to measure instead")
    parser.add_argument("--levels", default=",".join(map(str, DEFAULT_LEVELS)))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--record", nargs=2, metavar=("WORKLOAD", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.record:
        record(*args.record, args.scale)
        return 0

    from pemu import db

    levels = [int(level) for level in args.levels.split(",")]
    if db.ZSTD_LEVEL not in levels:
        levels.append(db.ZSTD_LEVEL)
    documents: list[tuple[str, bytes]] = []
    if args.traces:
        for path in args.traces:
            with open(path, "rb") as f:
                documents.append((os.path.basename(path), f.read()))
    else:
        with tempfile.TemporaryDirectory(prefix="pemu-compression-") as folder:
            for workload in args.workloads.split(","):
                documents.append((workload, recorded(workload, folder, args.scale)))
    print(f"{'trace':<12} {'level':>5} {'document':>12} {'stored':>11} {'ratio':>7} "
          f"{'MB/s':>7} {'unpack MB/s':>11}")  # fmt: skip
    for name, document in documents:
        for row in measure(name, document, levels, args.repeat):
            mark = "  <- pemu" if row["level"] == db.ZSTD_LEVEL else ""
            print(
                f"{row['trace']:<12} {row['level']:>5} {row['bytes']:>12,} {row['stored']:>11,} "
                f"{row['ratio']:>6.1f}x {row['MB/s']:>7.0f} {row['unpack MB/s']:>11.0f}{mark}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
