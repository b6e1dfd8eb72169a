"""Turns recorded Python values into MessagePack.

The recorder calls these for arguments, locals and return values while its
hook is installed, on objects it knows nothing about, so they must:

- never raise, whatever the object does (a failing or endless ``__repr__``, a
  lying ``__len__``, a container changing under us): a placeholder text
  ``"<unrepresentable T: error>"`` is written instead;
- never change the program's state: iterators, generators and files are
  described, never iterated; only plain lists, tuples, sets, frozensets and
  dicts (and their subclasses, read through the base type's own C methods so
  overridden methods don't run) are walked;
- bound what they write: nesting depth, items per container, text length and
  a total budget per value, every cut marked with "…";
- keep secrets out: values under secret-looking keys become "[redacted]".

Each function returns the bytes of exactly one MessagePack value, made of nil,
bool, int (64-bit; larger ones as text), float, str, bin, array and map with
str keys.

``dump_msgpack`` describes other objects with their ``repr`` (guarded and cut).
``dump_msgpack_lightweight_repr`` never runs code of the recorded program: it
describes other objects as ``"<module.QualName object at 0x…>"``, except for a
few standard types whose ``repr`` is known to be harmless.  Known lazy objects
(Django querysets and lazy proxies) are described that way by both, so
recording them never evaluates them.

Both functions are those of the C++ extension ``pemu._encoder`` when it is built:
the same bytes, written some twenty times faster. The Python implementation here
is the reference it is tested against, and serves alone without the extension.
"""

from __future__ import annotations

import datetime
import decimal
import itertools
import pathlib
import types
import uuid
from collections.abc import Iterable

import msgpack

try:
    from . import _encoder
except ImportError:  # a broken build: the Python implementation below serves alone
    _encoder = None

__all__ = [
    "DEFAULT_SECRET_KEYS",
    "MAX_BYTES",
    "MAX_DEPTH",
    "MAX_ITEMS",
    "MAX_STR",
    "REDACTED",
    "configure",
    "dump_msgpack",
    "dump_msgpack_lightweight_repr",
    "is_secret_key",
]

MAX_DEPTH = 8  # nested containers written; decoders accept far more
MAX_ITEMS = 100  # items per container
MAX_STR = 1000  # characters per text
MAX_BYTES = 1000  # bytes per binary value
_BUDGET = 10_000  # total cost of one value; text costs by length
_ERROR_TEXT = 200

REDACTED = "[redacted]"
DEFAULT_SECRET_KEYS = (
    "password",
    "passwd",
    "secret",
    "token",
    "api_key",
    "apikey",
    "authorization",
    "cookie",
    "session",
    "csrf",
)

_redact = True
_secret_keys: tuple[str, ...] = DEFAULT_SECRET_KEYS

_INT_MIN = -(1 << 63)
_UINT_MAX = (1 << 64) - 1

# The type's own slots, read without going through its metaclass (which could
# define properties of the same name).
_type_qualname = type.__dict__["__qualname__"].__get__
_type_module = type.__dict__["__module__"].__get__
_type_mro = type.__dict__["__mro__"].__get__
_exception_args = BaseException.__dict__["args"].__get__
_method_func = types.MethodType.__dict__["__func__"].__get__
_method_self = types.MethodType.__dict__["__self__"].__get__

# Types known to evaluate themselves when repr'd: (module, qualname).
_LAZY_TYPES = frozenset(
    {
        ("django.db.models.query", "QuerySet"),
        ("django.db.models.query", "RawQuerySet"),
        ("django.utils.functional", "LazyObject"),
        ("django.utils.functional", "Promise"),
    }
)

# Exact types whose repr runs only interpreter or standard library code that
# looks at nothing but the object's own plain data.
_HARMLESS_REPR = frozenset(
    {
        complex,
        range,
        type(Ellipsis),
        type(NotImplemented),
        types.FunctionType,
        types.BuiltinFunctionType,
        datetime.date,
        datetime.timedelta,
        datetime.timezone,
        decimal.Decimal,
        uuid.UUID,
        pathlib.PurePosixPath,
        pathlib.PureWindowsPath,
        pathlib.PosixPath,
        pathlib.WindowsPath,
    }
)
# Harmless too unless their tzinfo is some other class.
_TZ_AWARE = frozenset({datetime.datetime, datetime.time})
# Looked up by identity: `t in _HARMLESS_REPR` would hash `t`, which runs its
# metaclass's __hash__ (the program's code). The types above live for good, so
# their ids stay theirs.
_HARMLESS_REPR_IDS = frozenset(map(id, _HARMLESS_REPR))
_TZ_AWARE_IDS = frozenset(map(id, _TZ_AWARE))


def configure(redact: bool = True, extra_secret_keys: Iterable[str] = ()) -> None:
    """Set how secrets are handled from now on, for every later value written.

    `redact` turns redaction on or off; `extra_secret_keys` adds name
    fragments to :data:`DEFAULT_SECRET_KEYS` (matched case-insensitively as
    substrings of a key's text).
    """
    global _redact, _secret_keys
    if not isinstance(redact, bool):
        raise TypeError(f"redact must be a bool, not {type(redact).__name__}")
    if isinstance(extra_secret_keys, str):
        raise TypeError("extra_secret_keys must be a list of str, not a str")
    extra = tuple(extra_secret_keys)
    for key in extra:
        if not isinstance(key, str) or not key:
            raise TypeError(f"secret keys must be non-empty str, got {key!r}")
    _secret_keys = tuple(dict.fromkeys(DEFAULT_SECRET_KEYS + tuple(k.lower() for k in extra)))
    _redact = redact
    if _encoder is not None:
        _encoder.configure(_redact, _secret_keys)


def is_secret_key(name: str) -> bool:
    """Whether values under a key with this text are redacted (with redaction on)."""
    lowered = name.lower()
    return any(fragment in lowered for fragment in _secret_keys)


def _cut_text(text: str) -> str:
    if len(text) > MAX_STR:
        return text[:MAX_STR] + "…"
    return text


def _type_name(t: type) -> str:
    try:
        qualname = _type_qualname(t)
    except Exception:
        qualname = "?"
    try:
        module = _type_module(t)
    except Exception:
        module = None
    if type(qualname) is not str:
        qualname = "?"
    if type(module) is not str or module == "builtins":
        return qualname
    return f"{module}.{qualname}"


def _generic_text(value: object) -> str:
    return f"<{_type_name(type(value))} object at {id(value):#x}>"


def _is_lazy(t: type) -> bool:
    try:
        for base in _type_mro(t):
            module, qualname = _type_module(base), _type_qualname(base)
            # Checked before hashing: a class can set __module__ to anything.
            if type(module) is str and type(qualname) is str and (module, qualname) in _LAZY_TYPES:
                return True
    except Exception:
        return True  # a type we can't even inspect is best left alone
    return False


def _error_text(value: object, error: BaseException) -> str:
    message = ""
    try:
        args = _exception_args(error)
        if len(args) == 1 and type(args[0]) is str:
            message = ": " + args[0][:_ERROR_TEXT]
    except Exception:
        pass
    return f"<unrepresentable {_type_name(type(value))}: {_type_name(type(error))}{message}>"


def _int_text(value: int) -> str:
    try:
        return _cut_text(int.__repr__(value))
    except ValueError:
        # Too many digits for str() (Python's int conversion limit).
        return f"<int of {value.bit_length()} bits>"


def _bytes_text(data: bytes, size: int) -> str:
    if size > len(data):
        return f"{data!r}… ({size} bytes)"
    return repr(data)


class _Writer:
    """One value's conversion: plain Python data made only of msgpack's exact types."""

    __slots__ = ("budget", "light", "path", "redact", "secret_keys")

    def __init__(self, light: bool) -> None:
        self.light = light
        self.redact = _redact
        self.secret_keys = _secret_keys
        self.budget = _BUDGET
        self.path: set[int] = set()  # ids of containers being written, to catch cycles

    def is_secret(self, key: str) -> bool:
        lowered = key.lower()
        return any(fragment in lowered for fragment in self.secret_keys)

    def convert(self, value: object, depth: int) -> object:
        self.budget -= 1
        t = type(value)
        if value is None or t is bool or t is float:
            return value
        if t is int:
            return value if _INT_MIN <= value <= _UINT_MAX else _int_text(value)
        if t is str:
            return self.text_value(value, len(value))
        if t is bytes:
            return self.bytes_value(value, len(value))
        if t is list or t is tuple:
            return self.array(value, t, t, depth)
        if t is dict:
            return self.mapping(value, t, depth)
        return self.convert_other(value, t, depth)

    def convert_other(self, value: object, t: type, depth: int) -> object:
        # Subclasses of the basic types are read through the base type's
        # methods: overrides in the subclass never run.
        if issubclass(t, int):
            number = int.__int__(value)
            return number if _INT_MIN <= number <= _UINT_MAX else _int_text(number)
        if issubclass(t, float):
            return float.__float__(value)
        if issubclass(t, str):
            return self.text_value(
                str.__getitem__(value, slice(0, MAX_STR + 1)), str.__len__(value)
            )
        if issubclass(t, bytes):
            return self.bytes_value(
                bytes.__getitem__(value, slice(0, MAX_BYTES + 1)), bytes.__len__(value)
            )
        if issubclass(t, bytearray):
            size = bytearray.__len__(value)
            return self.bytes_value(
                bytes(bytearray.__getitem__(value, slice(0, MAX_BYTES + 1))), size
            )
        for base in (list, tuple, set, frozenset):
            if issubclass(t, base):
                return self.array(value, t, base, depth)
        if issubclass(t, dict):
            return self.mapping(value, t, depth)
        return self.object_text(value, t, depth)

    def text_value(self, text: str, size: int) -> str:
        self.budget -= len(text) // 32
        if size > MAX_STR:
            return text[:MAX_STR] + "…"
        return text

    def bytes_value(self, data: bytes, size: int) -> object:
        self.budget -= len(data) // 32
        if size > MAX_BYTES:
            # A cut can't be marked inside binary data: write it as text instead.
            return _bytes_text(data[:MAX_BYTES], size)
        return data

    def cut_container(self, t: type, size: int, why: str) -> str:
        return f"<{_type_name(t)} of {size} items: {why}>"

    def snapshot(self, value: object, base: type) -> tuple[list, int]:
        # Only C code runs here, so the container can't change while it is read.
        if base is list or base is tuple:
            items = list(base.__getitem__(value, slice(0, MAX_ITEMS)))
        elif base is dict:
            items = list(itertools.islice(dict.items(value), MAX_ITEMS))
        else:
            items = list(itertools.islice(base.__iter__(value), MAX_ITEMS))
        return items, base.__len__(value)

    def array(self, value: object, t: type, base: type, depth: int) -> object:
        size = base.__len__(value)
        if depth >= MAX_DEPTH:
            return self.cut_container(t, size, "too deep")
        if self.budget <= 0:
            return self.cut_container(t, size, "size limit")
        key = id(value)
        if key in self.path:
            return f"<recursion: {_type_name(t)}>"
        items, size = self.snapshot(value, base)
        self.path.add(key)
        try:
            out = []
            for item in items:
                if self.budget <= 0:
                    break
                out.append(self.convert(item, depth + 1))
        finally:
            self.path.discard(key)
        if size > len(out):
            out.append(f"…{size - len(out)} more")
        return out

    def mapping(self, value: object, t: type, depth: int) -> object:
        size = dict.__len__(value)
        if depth >= MAX_DEPTH:
            return self.cut_container(t, size, "too deep")
        if self.budget <= 0:
            return self.cut_container(t, size, "size limit")
        key_id = id(value)
        if key_id in self.path:
            return f"<recursion: {_type_name(t)}>"
        pairs, size = self.snapshot(value, dict)
        self.path.add(key_id)
        out: dict[str, object] = {}
        try:
            for key, item in pairs:
                if self.budget <= 0:
                    break
                text = self.key_text(key, depth + 1)
                if self.redact and self.is_secret(text):
                    converted: object = REDACTED
                    self.budget -= 1
                else:
                    converted = self.convert(item, depth + 1)
                if text in out:
                    # Distinct keys with the same text (1 and "1"): keep both.
                    n = 2
                    while f"{text} ({n})" in out:
                        n += 1
                    text = f"{text} ({n})"
                out[text] = converted
        finally:
            self.path.discard(key_id)
        written = len(out)
        if size > written:
            out[f"…{size - written} more"] = "…"
        return out

    def key_text(self, key: object, depth: int, nested: bool = False) -> str:
        """A dict key as text; the same bounds and guards as values.

        Inside a tuple key or an exception's arguments (`nested`) text is
        quoted, as repr would show it.
        """
        t = type(key)
        if t is str:
            return _cut_text(repr(key[: MAX_STR + 1]) if nested else key)
        if issubclass(t, str):
            text = str.__str__(str.__getitem__(key, slice(0, MAX_STR + 1)))
            return _cut_text(repr(text) if nested else text)
        if key is None or t is bool or t is float:
            return repr(key)
        if issubclass(t, int):
            return _int_text(int.__int__(key))
        if issubclass(t, float):
            return float.__repr__(float.__float__(key))
        if issubclass(t, bytes):
            size = bytes.__len__(key)
            return _bytes_text(bytes.__getitem__(key, slice(0, MAX_BYTES)), size)
        if issubclass(t, (tuple, frozenset)):
            base = tuple if issubclass(t, tuple) else frozenset
            return self.sequence_text(key, t, base, depth)
        return self.object_text(key, t, depth)

    def sequence_text(self, value: object, t: type, base: type, depth: int) -> str:
        size = base.__len__(value)
        if depth >= MAX_DEPTH or self.budget <= 0:
            return self.cut_container(t, size, "too deep" if depth >= MAX_DEPTH else "size limit")
        items, size = self.snapshot(value, base)
        parts = [self.key_text(item, depth + 1, nested=True) for item in items]
        if size > len(parts):
            parts.append(f"…{size - len(parts)} more")
        if base is tuple:
            inner = ", ".join(parts) + ("," if size == 1 else "")
            return _cut_text(f"({inner})")
        return _cut_text(f"frozenset({{{', '.join(parts)}}})")

    def object_text(self, value: object, t: type, depth: int) -> str:
        if self.light:
            return self.harmless_text(value, t, depth)
        if _is_lazy(t):
            return _generic_text(value)
        try:
            text = repr(value)
            text = str.__getitem__(text, slice(0, MAX_STR + 1))
        except KeyboardInterrupt:
            raise
        except BaseException as error:  # noqa: BLE001 - any failure is recorded, not raised
            return _error_text(value, error)
        self.budget -= len(text) // 32
        return _cut_text(text)

    def harmless_text(self, value: object, t: type, depth: int) -> str:
        """Describes `value` without running any of the recorded program's code."""
        if id(t) in _HARMLESS_REPR_IDS:
            return _cut_text(repr(value))
        if id(t) in _TZ_AWARE_IDS:
            tz = value.tzinfo  # a slot of the C type
            if tz is None or type(tz) is datetime.timezone:
                return _cut_text(repr(value))
            return _generic_text(value)
        if t is types.ModuleType:
            name = value.__dict__.get("__name__")
            return f"<module {name!r}>" if type(name) is str else _generic_text(value)
        if issubclass(t, type):
            return f"<class '{_type_name(value)}'>"
        if t is types.MethodType:
            func = _method_func(value)
            if type(func) is types.FunctionType:
                owner = _method_self(value)
                # str.__str__: a str subclass's own __format__ or __str__ must not run.
                qualname = str.__str__(func.__qualname__)
                return f"<bound method {qualname} of {_generic_text(owner)}>"
            return _generic_text(value)
        if issubclass(t, BaseException):
            args = _exception_args(value)
            if depth >= MAX_DEPTH:
                return f"{_type_name(t)}(…)"
            parts = [self.key_text(arg, depth + 1, nested=True) for arg in args[:MAX_ITEMS]]
            if len(args) > MAX_ITEMS:
                parts.append(f"…{len(args) - MAX_ITEMS} more")
            return _cut_text(f"{_type_name(t)}({', '.join(parts)})")
        return _generic_text(value)


def _pack(obj: object) -> bytes:
    return msgpack.packb(obj, use_bin_type=True, strict_types=True)


# Packed once: the last answer must not need memory, which may be what ran out.
_UNREPRESENTABLE = _pack("<unrepresentable>")


def _dump(value: object, light: bool) -> bytes:
    try:
        return _pack(_Writer(light).convert(value, 0))
    except KeyboardInterrupt:
        raise
    except BaseException as error:  # noqa: BLE001 - recording must never break the program
        try:
            return _pack(_error_text(value, error))
        except Exception:
            return _UNREPRESENTABLE


def dump_msgpack(value: object) -> bytes:
    """One MessagePack value describing `value`; other objects by their (guarded) repr."""
    return _dump(value, light=False)


def dump_msgpack_lightweight_repr(value: object) -> bytes:
    """Like :func:`dump_msgpack`, but never runs the recorded program's code."""
    return _dump(value, light=True)


if _encoder is not None:
    # The same functions in C++ (same bytes, much faster). They call back into
    # _dump only for the rare values of the lightweight form they leave to it.
    _encoder.setup(
        _dump, tuple(_HARMLESS_REPR), tuple(_TZ_AWARE), datetime.timezone, tuple(_LAZY_TYPES)
    )
    _encoder.configure(_redact, _secret_keys)
    dump_msgpack = _encoder.dump_msgpack  # noqa: F811
    dump_msgpack_lightweight_repr = _encoder.dump_msgpack_lightweight_repr  # noqa: F811
