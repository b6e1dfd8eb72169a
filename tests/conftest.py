import inspect
import os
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


# The harness and the test modules themselves are never recorded, so that a
# trace holds only the fixture code a test runs.
HARNESS_IGNORE = ["/tests/conftest.py", "/tests/test_"]


def recording_config(config=None):
    merged = {"filters": {"ignore_frames": list(HARNESS_IGNORE)}}
    merged.update(config or {})
    return merged


def record(fn, *args, config=None, **attributes):
    """Runs fn(*args) under a fresh profiler; returns (profiler, result)."""
    from pemu import _pemu

    profiler = FakeProfiler(config=recording_config(config), **attributes)
    _pemu.register_profiler(profiler)
    try:
        result = fn(*args)
    finally:
        _pemu.register_noop_profiler()
        threading.setprofile(None)
    return profiler, result


def decode(document):
    import msgpack

    return msgpack.unpackb(document, strict_map_key=False)


def all_records(document):
    """Every record of a decoded document: main thread's first, then other threads'."""
    records = list(document["frames_of_interest"])
    for thread_records in document["frames"].values():
        records.extend(thread_records)
    return records


# Plugin entries for the fixture tests/fixtures/plugin_app.py.
PLUGIN_APP = "plugin_app.py"
# Passed for a key of plugin_entry(): leaves the key out.
MISSING = object()
# The keys every plugin record starts with, in order.
PLUGIN_RECORD_KEYS = [
    "frame_id",
    "timestamp",
    "thread",
    "thread_native_id",
    "user_code_call_site",
    "type",
]


def plugin_entry(**overrides):
    """A valid entry watching plugin_app.handler; MISSING removes a key."""
    data = {
        "co_names": ["handler"],
        "path_fragment": PLUGIN_APP,
        "call_type": "handler_call",
        "return_type": "handler_return",
    }
    data.update(overrides)
    return {key: value for key, value in data.items() if value is not MISSING}


def line_of(function, text):
    """The line in `function`'s source that contains `text`."""
    lines, first = inspect.getsourcelines(function)
    for offset, line in enumerate(lines):
        if text in line:
            return first + offset
    raise AssertionError(f"{text!r} not in {function.__name__}")


@pytest.fixture
def default_redaction():
    """The serializer's settings (redaction, reprs allowed) at their defaults,
    before and after."""
    from pemu import serialize

    serialize.configure()
    yield
    serialize.configure()


@pytest.fixture(scope="session")
def django_shop(tmp_path_factory):
    """Django set up once, on the project in tests/django_project, with a file
    database holding three products; the Product model."""
    django = pytest.importorskip("django")
    from django.conf import settings

    if (
        settings.configured
        and os.environ.get("DJANGO_SETTINGS_MODULE") != "django_project.settings"
    ):
        pytest.skip("Django is already configured by another project in this process")
    database = tmp_path_factory.mktemp("django") / "shop.sqlite3"
    os.environ["DJANGO_SETTINGS_MODULE"] = "django_project.settings"
    os.environ["PEMU_TEST_DJANGO_DB"] = str(database)
    django.setup()
    from django.db import connection
    from django_project.shop.models import Product

    if "shop_product" not in connection.introspection.table_names():
        with connection.schema_editor() as editor:
            editor.create_model(Product)
        Product.objects.bulk_create(
            Product(name=name, price=price)
            for name, price in [("apple", "1.50"), ("pear", "2.00"), ("grape", "7.25")]
        )
    return Product
