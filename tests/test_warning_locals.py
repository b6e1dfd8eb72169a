"""The frame's locals that the warning on "pemu" carries when a record cannot be built:
a read-only mapping of the frame's values, secret ones redacted, whose text is made by
the frame record's serializer, so that a handler formatting it runs none of the
program's code."""

import logging

import pytest
from conftest import record
from fixtures import sample
from pemu import frame_locals, serialize

R = serialize.REDACTED
URL = "postgres://u:pw@h/db"

pytestmark = pytest.mark.usefixtures("default_redaction")


class Counting:
    """A local whose text methods count their calls."""

    calls = 0

    def __init__(self):
        self.label = "tally"

    def __repr__(self):
        Counting.calls += 1
        return "Counting()"

    __str__ = __repr__


def failing_for(predicate):
    """Both serializers, failing for the values that `predicate` picks."""

    def wrap(original):
        def dump(value):
            if predicate(value):
                raise RuntimeError("cannot serialize")
            return original(value)

        return dump

    return {
        name: wrap(getattr(serialize, name))
        for name in ("dump_msgpack", "dump_msgpack_lightweight_repr")
    }


def holds_the_locals(value):
    return type(value) is dict and "counted" in value


class Reader(logging.Handler):
    """Reads the locals as a handler would: as a mapping, then as the message."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        shown = record.args[3]
        self.seen.append(
            {
                "dict": dict(shown),
                "keys": list(shown.keys()),
                "items": list(shown.items()),
                "len": len(shown),
                "in": ("password" in shown, "missing" in shown),
                "message": self.format(record),
                "mapping": shown,
            }
        )


@pytest.fixture
def reader():
    handler = Reader()
    logger = logging.getLogger("pemu")
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)


def warned(monkeypatch, reader, predicate, lightweight=False):
    for name, function in failing_for(predicate).items():
        monkeypatch.setattr(serialize, name, function)
    Counting.calls = 0
    counted = Counting()
    _, result = record(
        sample.hold, "hunter2", counted, URL, config={"lightweight_repr": lightweight}
    )
    assert result is counted
    assert len(reader.seen) == 2  # the call's record and the return's failed
    return counted


# (lightweight_repr, redaction on, how the Counting local is shown)
FORMS = {
    "described by what it holds": (False, True, "{None: 'test_warning_locals.Counting'"),
    "lightweight": (True, True, "'<test_warning_locals.Counting object at 0x"),
    "redaction off": (False, False, "{None: 'test_warning_locals.Counting'"),
}


@pytest.mark.parametrize("lightweight, redact, counted_text", list(FORMS.values()), ids=list(FORMS))
def test_locals_read_as_a_mapping_and_shown_by_the_serializer(
    monkeypatch, reader, lightweight, redact, counted_text
):
    serialize.configure(redact=redact)
    counted = warned(monkeypatch, reader, holds_the_locals, lightweight)
    password = R if redact else "hunter2"
    for seen in reader.seen:
        assert seen["dict"] == {"password": password, "counted": counted, "url": URL}
        assert seen["dict"]["counted"] is counted  # the frame's own object
        assert seen["keys"] == ["password", "counted", "url"]
        assert seen["items"] == list(seen["dict"].items())
        assert seen["len"] == 3
        assert seen["in"] == (True, False)
        with pytest.raises(TypeError):
            seen["mapping"]["password"] = "changed"
        message = seen["message"]
        assert f"'password': '{password}'" in message
        assert counted_text in message
        if redact:
            assert "hunter2" not in message and ":pw@" not in message
    assert Counting.calls == 0


def test_a_value_the_serializer_cannot_write(monkeypatch, reader):
    counted = warned(monkeypatch, reader, lambda value: value is not None)
    for seen in reader.seen:
        assert seen["dict"]["counted"] is counted
        # Every value fails, the warning is still shown: with a mark in its place.
        assert "'counted': <not shown: RuntimeError>" in seen["message"]
    assert Counting.calls == 0


def test_locals_of_a_module_frame_are_bounded():
    names = {f"name{i}": i for i in range(frame_locals.MAX_SHOWN + 5)}
    text = str(frame_locals.FrameLocals(names))
    assert text.endswith(
        f"'name{frame_locals.MAX_SHOWN - 1}': {frame_locals.MAX_SHOWN - 1}, '…5 more': '…'}}"
    )
