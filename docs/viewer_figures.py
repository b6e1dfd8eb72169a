"""Measures the web viewer on big synthetic traces: the time until the call tree
is visible in headless Chromium (first open, index cold; second open, index
cached) and the server's memory.

    python docs/viewer_figures.py                 # 100,000 and 1,000,000 records
    python docs/viewer_figures.py 20000           # other sizes

Needs pemu with its test extras, chromium and chromium-driver.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import msgpack

T0 = 1_800_000_000.0


def build(records: int) -> bytes:
    """A trace of about `records` records: requests of nested calls on the main
    thread (with locals and return values), a tenth of them on a worker."""

    def thread_records(count: int, name: str, native: int) -> list[dict]:
        out: list[dict] = []
        ts = T0 + 0.001
        n = 0

        def record(event, fid, qualname, line, arg=None, local=None, site=None):
            nonlocal ts
            ts += 2e-6
            return {
                "path": f"app/service.py:{line}",
                "co_name": qualname.rsplit(".", 1)[-1],
                "qualname": qualname,
                "event": event,
                "frame_id": fid,
                "arg": arg,
                "locals": local or {},
                "thread": name,
                "thread_native_id": native,
                "timestamp": ts,
                "type": "frame",
                "user_code_call_site": site,
            }

        def calls(depth: int, parent: str | None, budget: int) -> int:
            nonlocal n
            used = 0
            width = 3 if depth < 3 else 0
            for i in range(width):
                if used + 2 > budget:
                    break
                n += 1
                fid = f"frm_{native}_{n}"
                qual = f"app.service.Layer{depth}.step{i}"
                args = {
                    "self": f"<Layer{depth} object at 0x7f00{n:08x}>",
                    "item": i,
                    "key": f"k{n}",
                }
                site = {"call_frame_id": parent, "line_number": 10 + i} if parent else None
                out.append(record("call", fid, qual, 10 + depth, local=args, site=site))
                used += 1 + calls(depth + 1, fid, budget - used - 2)
                result = {"ok": True, "n": n, "name": f"item {n}"}
                out.append(record("return", fid, qual, 20 + depth, result, dict(args, r=n), site))
                used += 1
            return used

        while len(out) < count:
            n += 1
            fid = f"frm_{native}_{n}"
            out.append(record("call", fid, "app.service.handle", 5, local={"request": n}))
            calls(1, fid, min(count - len(out) - 1, 60))
            if len(out) % 7 == 0:
                out.append(
                    {
                        "type": "sql_query",
                        "frame_id": None,
                        "timestamp": ts,
                        "thread": name,
                        "thread_native_id": native,
                        "user_code_call_site": {"call_frame_id": fid, "line_number": 6},
                        "sql": f"SELECT * FROM items WHERE id = {n}",
                    }
                )
            out.append(record("return", fid, "app.service.handle", 8, n, {"request": n}))
        return out[:count]

    worker = records // 10
    document = {
        "command_line_args": ["app.py"],
        "current_commit_sha": None,
        "frames": {2: thread_records(worker, "worker", 2)},
        "frames_of_interest": thread_records(records - worker, "MainThread", 1),
        "main_thread_id": 1,
        "meta": {
            "version": "0.1.0",
            "source": f"synthetic {records:,}",
            "use_frame_boundaries": True,
        },
        "timestamp": T0,
        "trace_id": f"trc_synthetic_{records}",
    }
    return msgpack.packb(document, use_bin_type=True)


def rss_mib(pid: int) -> tuple[float, float]:
    status = Path(f"/proc/{pid}/status").read_text()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024
    peak = int(re.search(r"VmHWM:\s+(\d+)", status).group(1)) / 1024
    return rss, peak


def first_paint(driver, url: str, trace_id: str) -> float:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get("about:blank")
    driver.get(f"{url}#/trace/{trace_id}")
    WebDriverWait(driver, 600).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-tree-ready") == trace_id
    )
    return driver.execute_script(
        "return performance.getEntriesByName('pemu-tree-visible')[0].startTime"
    )


def main(sizes: list[int]) -> None:
    from pemu import db
    from pemu.view.model import Trace
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    folder = Path(tempfile.mkdtemp(prefix="pemu-figures-"))
    db_path = folder / "db.sqlite3"
    for size in sizes:
        data = build(size)
        db.save_trace_in_sqlite(str(db_path), f"trc_synthetic_{size}", timeout=5, msgpack=data)
        started = time.perf_counter()
        Trace(data)
        index = time.perf_counter() - started
        print(
            f"{size:>9,} records: {len(data) / 2**20:.0f} MiB document, "
            f"index built in {index:.2f} s"
        )
        del data

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--window-size=1400,900",
    ):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
    try:
        for size in sizes:
            # A fresh server per size, so that its memory is that of this trace.
            server = subprocess.Popen(
                [sys.executable, "-m", "pemu", "serve", "--db", str(db_path), "--port", "0"],
                stderr=subprocess.PIPE,
                text=True,
            )
            try:
                line = server.stderr.readline()
                url = re.search(r"http://\S+/", line).group(0)
                before, _ = rss_mib(server.pid)
                trace_id = f"trc_synthetic_{size}"
                cold = first_paint(driver, url, trace_id)
                warm = first_paint(driver, url, trace_id)
                rss, peak = rss_mib(server.pid)
                print(
                    f"{size:>9,} records: tree visible after {cold / 1000:.2f} s (first open), "
                    f"{warm / 1000:.2f} s (index cached); server RSS {before:.0f} MiB idle, "
                    f"{rss:.0f} MiB with the trace, peak {peak:.0f} MiB"
                )
            finally:
                server.terminate()
                server.wait(timeout=30)
    finally:
        driver.quit()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])
