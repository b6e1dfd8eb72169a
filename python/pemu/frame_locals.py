"""The locals of a frame as a warning on the logger "pemu" carries them.

When the recorder fails to build the record of an event it logs one warning,
``"pemu: ... frame locals: %s"``, whose last argument (``record.args[3]``) is a
:class:`FrameLocals`: a read-only mapping of the frame's locals, made from a
snapshot that the native code takes at once (from 3.13 a function's
``f_locals`` is a live proxy of the frame), with the values under secret names
redacted as the serializer redacts them. A handler may read it as a mapping
(``dict(record.args[3])``, ``keys()``, ``items()``, ``len``, ``in``); its values
are the frame's own objects.

Its text (what ``%s`` and ``repr`` give) is made only when a handler formats
the warning, and by the rules of the frame records: each value is written by
the serializer in force at that moment (``dump_msgpack``, or
``dump_msgpack_lightweight_repr`` when the profiler's ``lightweight_repr``
setting is on) under the profiler's value settings, decoded, and shown as the
decoded value's repr. So showing the warning runs no more of the program's code
than recording the frame would (by default none), and never a value's own
``__repr__`` or ``__str__``.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping

import msgpack

from pemu import serialize

# Entries shown in the text, as many as the serializer writes of a dict: a
# module frame's locals are its globals, hundreds of them.
MAX_SHOWN = serialize.MAX_ITEMS


def _key_text(key: object) -> str | None:
    """The characters of a str key, a subclass's too (none of its methods run), as
    the serializer reads a key to tell whether it is secret; None for other keys."""
    if type(key) is str:
        return key
    if issubclass(type(key), str):
        # The full slice of a str subclass is a plain str of its characters.
        return str.__getitem__(key, slice(None))
    return None


def _redacted(snapshot: dict, settings: serialize.ValueSettings | None) -> dict:
    """The snapshot with the values of secret names replaced, when redaction is on."""
    if not serialize.redacting(settings):
        return snapshot
    shown = {}
    for key, value in snapshot.items():
        text = _key_text(key)
        if text is not None and serialize.is_secret_key(text, settings):
            value = serialize.REDACTED
        shown[key] = value
    return shown


def _error_name(error: BaseException) -> str:
    # Read from type's own descriptor: the error's class cannot answer for itself.
    name = type.__dict__["__qualname__"].__get__(type(error))
    return name if type(name) is str else "?"


class FrameLocals(Mapping):
    """A frame's locals, read-only, secret values redacted; text only when shown."""

    __slots__ = ("_items", "_lightweight", "_settings")

    def __init__(
        self,
        snapshot: dict,
        lightweight_repr: bool = False,
        settings: serialize.ValueSettings | None = None,
    ) -> None:
        # `settings`: the profiler's (None: those of serialize.configure).
        self._settings = settings
        self._items = _redacted(dict(snapshot), settings)
        self._lightweight = bool(lightweight_repr)

    def __getitem__(self, name: object) -> object:
        return self._items[name]

    def __iter__(self) -> Iterator[object]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def _shown(self, value: object) -> str:
        """repr of `value` as the frame record holds it (decoded)."""
        # Looked up now: the serializer in force when the warning is shown.
        if self._lightweight:
            dump = serialize.dump_msgpack_lightweight_repr
        else:
            dump = serialize.dump_msgpack
        try:
            # Given the value alone, as the recorder calls it: a serializer
            # put in place of ours may take nothing else.
            token = serialize._in_force.set(self._settings)
            try:
                packed = dump(value)
            finally:
                serialize._in_force.reset(token)
            return repr(msgpack.unpackb(packed, raw=False, strict_map_key=False))
        except Exception as error:  # a warning must still be shown
            return f"<not shown: {_error_name(error)}>"

    def __str__(self) -> str:
        parts = []
        for key, value in self._items.items():
            if len(parts) == MAX_SHOWN:
                parts.append(f"'…{len(self._items) - MAX_SHOWN} more': '…'")
                break
            text = _key_text(key)
            shown_key = repr(text) if text is not None else self._shown(key)
            parts.append(f"{shown_key}: {self._shown(value)}")
        return "{" + ", ".join(parts) + "}"

    __repr__ = __str__
