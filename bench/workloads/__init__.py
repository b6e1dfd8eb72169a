"""Workloads timed by the benchmark.

They live in the repository rather than in an installed package so that pemu
sees them as user code and records them. Each module has ``run(scale)``
(``scale`` 1.0 takes 20-80 ms untraced on a 2-core machine) and may have
``setup()``, called once per process before anything is timed.
"""

# What bench/run.py measures every mode on.
NAMES = ("micro", "generators", "stdlib", "asyncio", "threads", "django")
# Workloads with a benchmark of their own (bench/deep_repr.py): under some modes a
# run takes minutes, too long for every round of every mode.
OWN_BENCHMARK = ("deep_repr",)
KNOWN = NAMES + OWN_BENCHMARK


def load(name):
    """The workload module of a workload name."""
    import importlib

    module = {
        "micro": "micro",
        "generators": "generators",
        "stdlib": "stdlib_mix",
        "asyncio": "coroutines",
        "threads": "two_threads",
        "django": "django_request",
        "deep_repr": "deep_repr",
    }[name]
    return importlib.import_module(f"{__name__}.{module}")
