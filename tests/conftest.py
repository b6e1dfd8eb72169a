import sys
import threading

import pytest


class FakeProfiler:
    """The smallest Python-side profiler the native module accepts."""

    def __init__(self, config=None, **attributes):
        self.config = {} if config is None else config
        self.db_path = "traces.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_fixture"
        self.source = "tests"
        for name, value in attributes.items():
            setattr(self, name, value)

    def __call__(self, *args, **kwargs):
        return None


@pytest.fixture
def make_profiler():
    return FakeProfiler


@pytest.fixture(autouse=True)
def _no_hook_left_behind():
    """Every test starts and ends without a profile hook on any thread."""
    yield
    sys.setprofile(None)
    threading.setprofile(None)
