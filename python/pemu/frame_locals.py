"""The locals of a frame as a warning on the logger "pemu" carries them.

When the recorder fails to process an event it logs one warning whose fifth
argument is a :class:`FrameLocals`: a read-only mapping of the frame's locals,
taken as a snapshot at once by the native code (from 3.13 a function's
``f_locals`` is a live proxy of the frame), with the values of secret names
redacted. A handler may read it as a mapping (``dict(args[4])``, ``keys()``,
``[name]``).

Its text (what ``%s`` gives) is made only if a handler emits the warning, and
by the rules of the frame records: through the serializer in force when it is
formatted (``dump_msgpack``, or ``dump_msgpack_lightweight_repr`` when the
profiler's ``lightweight_repr`` setting is on), decoded and shown as the
decoded value's repr. So formatting the warning runs no more of the program's
code than recording the frame does; in the lightweight form, none.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping

import msgpack

from pemu import serialize


def _text_of_key(key: object) -> str | None:
    """The characters of a str key (a subclass's too, none of its methods run)."""
    if type(key) is str:
        return key
    if issubclass(type(key), str):
        # The full slice of a str subclass is a plain str copy of its characters.
        return str.__getitem__(key, slice(None))
    return None


def _redacted(snapshot: dict) -> dict:
    if not serialize.redacting():
        return snapshot
    shown = {}
    for key, value in snapshot.items():
        text = _text_of_key(key)
        if text is not None:
            try:
                secret = serialize.is_secret_key(text)
            except Exception:
                secret = True  # when in doubt, the value is not shown
            if secret:
                value = serialize.REDACTED
        shown[key] = value
    return shown


def _type_name(t: type) -> str:
    # Read from type's own descriptor: an exception class's metaclass cannot
    # answer for it.
    name = type.__dict__["__qualname__"].__get__(t)
    return name if type(name) is str else "?"


class FrameLocals(Mapping):
    """A frame's locals, read-only, secret values redacted; text only when shown."""

    __slots__ = ("_items", "_lightweight")

    def __init__(self, snapshot: dict, lightweight_repr: bool = False) -> None:
        self._items = _redacted(dict(snapshot))
        self._lightweight = bool(lightweight_repr)

    def __getitem__(self, name: object) -> object:
        return self._items[name]

    def __iter__(self) -> Iterator[object]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def __str__(self) -> str:
        try:
            # Looked up now: the serializer in force when the warning is shown.
            if self._lightweight:
                dump = serialize.dump_msgpack_lightweight_repr
            else:
                dump = serialize.dump_msgpack
            data = dump(dict(self._items))
            return repr(msgpack.unpackb(data, raw=False, strict_map_key=False))
        except Exception as error:  # a warning must still be shown
            try:
                return f"<locals not shown: {_type_name(type(error))}>"
            except Exception:
                return "<locals not shown>"

    __repr__ = __str__
