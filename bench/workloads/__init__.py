"""Workloads timed by the benchmark.

They live in the repository rather than in an installed package so that pemu
sees them as user code and records them. Each module has ``run(scale)``
(``scale`` 1.0 takes 20-80 ms untraced on a 2-core machine) and may have
``setup()``, called once per process before anything is timed.
"""

NAMES = ("micro", "generators", "stdlib", "asyncio", "threads", "django")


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
    }[name]
    return importlib.import_module(f"{__name__}.{module}")
