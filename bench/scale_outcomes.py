"""pytest plugin of the scale benchmark: one JSON line per test phase and per finished test.

bench/scale.py copies it into the benchmark's environment as
``pemu_bench_outcomes`` (inside site-packages, so pemu treats it as library code
and doesn't record it) and loads it with ``-p pemu_bench_outcomes``. It writes
to the file named by ``PEMU_BENCH_OUTCOMES`` as the tests run, so that a run
killed by a timeout still tells which tests ended and how.
"""

import json
import os

ENV_VAR = "PEMU_BENCH_OUTCOMES"

_out = None


def _write(entry):
    global _out
    path = os.environ.get(ENV_VAR)
    if not path:
        return
    if _out is None:
        _out = open(path, "a", encoding="utf-8", buffering=1)  # noqa: SIM115 - lives as long as the session
    _out.write(json.dumps(entry) + "\n")


def pytest_runtest_logreport(report):
    _write(
        {
            "nodeid": report.nodeid,
            "when": report.when,
            "outcome": report.outcome,
            "xfail": hasattr(report, "wasxfail"),
        }
    )


def pytest_runtest_logfinish(nodeid, location):
    _write({"nodeid": nodeid, "finished": True})


def pytest_unconfigure(config):
    global _out
    if _out is not None:
        _out.close()
        _out = None
