"""The SQLite file against the PostgreSQL store: save throughput with 8 writer
processes, and the time `pemu traces` takes to list 10,000 traces.

    python bench/stores.py                    # writes bench/results/stores-<version>.json
    python bench/stores.py --traces 50 --listed 2000 --out -     # a quick look

PostgreSQL is a throwaway server of Debian's package started for the run
(tests/postgres_server.py: a Unix socket, fsync off as in the tests; a
team's server on the network adds its round trips). Each writer saves its
traces one by one, as processes of a test run do: a connection and a
transaction per trace. The document is one recorded trace of a small test
(about 2,000 records), the same for every save.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(ROOT, "tests"))


def sample_document() -> bytes:
    """A trace of a small program, as the recorder writes it."""
    import msgpack

    records = []
    for i in range(1000):
        frame = {"frame_id": i, "type": "frame", "co_name": "step", "qualname": "app.step"}
        records.append({**frame, "event": "call", "locals": {"i": str(i), "name": "x" * 20}})
        records.append({**frame, "event": "return", "return_value": str(i + 1)})
    return msgpack.packb(
        {
            "frames_of_interest": records,
            "frames": {},
            "meta": {"source": "tests/test_app.py::test_step"},
            "timestamp": time.time(),
        }
    )


def _writer(where: str, worker: int, count: int, document: bytes, start: object) -> None:
    from pemu import db

    start.wait()  # type: ignore[attr-defined]
    for i in range(count):
        trace_id = f"trc_w{worker}_{i}"
        if db.save_trace_in_sqlite(where, trace_id, timeout=30, msgpack=document) is not None:
            raise SystemExit(f"trace {trace_id} went to the pending folder")


def save_rate(where: str, writers: int, per_writer: int) -> float:
    """Traces a second, `writers` processes saving `per_writer` traces each at once."""
    from pemu import db

    context = multiprocessing.get_context("spawn")
    start = context.Event()
    document = sample_document()
    # The store exists before the writers start, as in a project's second run.
    db.save_trace_in_sqlite(where, "trc_first", timeout=30, msgpack=document)
    processes = [
        context.Process(target=_writer, args=(where, w, per_writer, document, start))
        for w in range(writers)
    ]
    for process in processes:
        process.start()
    time.sleep(1.0)  # every process imported and waiting
    began = time.perf_counter()
    start.set()
    for process in processes:
        process.join()
    elapsed = time.perf_counter() - began
    if any(p.exitcode for p in processes):
        raise SystemExit(f"a writer failed in {where}")
    return writers * per_writer / elapsed


def fill(where: str, count: int) -> None:
    """`count` traces, through the store's own writer (one transaction each)."""
    from pemu import db
    from pemu.db import codec

    store = db.store_for(where)
    store.prepare()
    entry = codec._Entry.from_document("trc_fill", sample_document())
    with store.writer(30) as writer:
        for i in range(count):
            entry.trace_id = f"trc_fill{i:05d}"
            entry.created = 1_700_000_000 + i
            writer.begin()
            writer.write(entry)


def listing_time(where: str, repeat: int) -> float:
    """Median seconds of a whole listing, as `pemu traces --limit 0` reads it."""
    from pemu import db

    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        db.list_traces(where)
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def measure(where: str, args: argparse.Namespace) -> dict[str, float]:
    rate = save_rate(where, args.writers, args.traces)
    listing_db = where + "-listing" if not where.startswith("postgresql") else args.listing_url
    fill(listing_db, args.listed)
    return {
        "saves_per_second": round(rate, 1),
        "listing_seconds": round(listing_time(listing_db, args.repeat), 4),
    }


def _commit() -> str | None:
    try:
        return subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True
        ).stdout.strip()
    except OSError:
        return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--writers", type=int, default=8)
    parser.add_argument("--traces", type=int, default=100, help="traces each writer saves")
    parser.add_argument("--listed", type=int, default=10_000, help="traces in the listed store")
    parser.add_argument("--repeat", type=int, default=5, help="listings timed (median)")
    default_out = os.path.join(
        BENCH_DIR, "results", f"stores-{sys.version_info[0]}.{sys.version_info[1]}.json"
    )
    parser.add_argument("--out", default=default_out, help="JSON file, or - for stdout")
    args = parser.parse_args()

    from postgres_server import INSTALL_HINT, Server, find_bindir

    bindir = find_bindir()
    if bindir is None:
        raise SystemExit(INSTALL_HINT)
    server = Server(bindir)
    load_before = os.getloadavg()
    try:
        with tempfile.TemporaryDirectory() as folder:
            os.chdir(folder)  # the PostgreSQL store's pending folder, if any, lands here
            sqlite = measure(os.path.join(folder, "db.sqlite3"), args)
            args.listing_url = server.url(server.new_database())
            postgres = measure(server.url(server.new_database()), args)
    finally:
        server.close()
    import psycopg

    result = {
        "meta": {
            "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "commit": _commit(),
            "python": platform.python_version(),
            "psycopg": psycopg.__version__,
            "postgresql": os.path.basename(os.path.dirname(bindir)),
            "cpus": os.cpu_count(),
            "load_before": [round(x, 2) for x in load_before],
            "load_after": [round(x, 2) for x in os.getloadavg()],
            "writers": args.writers,
            "traces_per_writer": args.traces,
            "document_bytes": len(sample_document()),
            "listed_traces": args.listed,
        },
        "sqlite": sqlite,
        "postgresql": postgres,
    }
    text = json.dumps(result, indent=2)
    if args.out == "-":
        print(text)
    else:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
