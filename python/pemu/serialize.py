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
- keep secrets out (see :func:`redact_text` and :func:`is_secret_key`): values
  under secret-looking names (dict keys, and the first item of pairs such as
  ``("password", x)`` or ``["--token", x]``) become "[redacted]", and the
  credentials inside texts (a URL's password, ``Bearer``/``Basic``
  credentials, private-key blocks, ``token=…`` pairs and ``Password: …`` lines)
  are cut out of them.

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

import base64
import binascii
import contextlib
import datetime
import decimal
import itertools
import pathlib
import re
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
    "redact_argv",
    "redact_text",
    "redacted_locals",
    "redacting",
]

MAX_DEPTH = 8  # nested containers written; decoders accept far more
MAX_ITEMS = 100  # items per container
MAX_STR = 1000  # characters per text
MAX_BYTES = 1000  # bytes per binary value
_BUDGET = 10_000  # total cost of one value; text costs by length
_ERROR_TEXT = 200

REDACTED = "[redacted]"
# Name fragments marking a secret. A name matches when, lowercased, with "-"
# as "_" and between two "_", it holds one of them: "_sig_" is the name "sig"
# or "x-sig", never "design"; "auth_" is "auth", "basic_auth" or "oauth", never
# "author".
DEFAULT_SECRET_KEYS = (
    "secret",
    "passw",
    "passphrase",
    "pwd",
    "token",
    "api_key",
    "apikey",
    "private_key",
    "privatekey",
    "credential",
    "auth_",
    "authent",
    "authoriz",
    "authoris",
    "session",
    "cookie",
    "csrf",
    "xsrf",
    "signature",
    "_sig_",
    "dsn",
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
    fragments to :data:`DEFAULT_SECRET_KEYS` (matched as they are, see
    :func:`is_secret_key`).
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
    _secret_keys = secret_fragments(extra)
    _redact = redact
    if _encoder is not None:
        _encoder.configure(_redact, _secret_keys)


def _normal_name(name: str) -> str:
    return name.lower().replace("-", "_")


def secret_fragments(extra: Iterable[str] = ()) -> tuple[str, ...]:
    """The fragments in force with `extra` ones added, as names are compared."""
    return tuple(dict.fromkeys(DEFAULT_SECRET_KEYS + tuple(_normal_name(k) for k in extra)))


def secret_name(name: str, fragments: tuple[str, ...]) -> bool:
    """Whether `name` holds a secret by `fragments`: case does not matter, "-" and
    "_" are alike, and a name starts and ends with "_"."""
    wrapped = f"_{_normal_name(name)}_"
    return any(fragment in wrapped for fragment in fragments)


def redacting() -> bool:
    """Whether secrets are redacted now (see :func:`configure`)."""
    return _redact


def is_secret_key(name: str) -> bool:
    """Whether values under a key with this text are redacted (with redaction on)."""
    return secret_name(name, _secret_keys)


# --- secrets inside texts ---------------------------------------------------------

# A name, in a ``name=value`` pair, a ``Name: value`` line or a quoted key.
_NAME_CHARS = r"[A-Za-z0-9_.\-]"
_OPTION_NAME = re.compile(f"{_NAME_CHARS}{{1,100}}")
# Texts are searched this far; what lies beyond is cut anyway.
_REDACT_SCAN = MAX_STR + 200
# No rule matches without one of these: most texts are let go after one search.
_TRIGGER = re.compile(r"[:=]|-----BEGIN|earer[ \t]|asic[ \t]")


def _basic_credentials(text: str) -> bool:
    try:
        return b":" in base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return False


# (pattern, when): the group "v" of each match is redacted; `when` is "name"
# when the group "n" must be a secret name, or a test of the value.
_TEXT_RULES: tuple[tuple[re.Pattern[str], object], ...] = (
    # A private key block, up to its end line or the end of the text.
    (
        re.compile(
            r"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?P<v>.+?)"
            r"(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\Z)",
            re.S,
        ),
        None,
    ),
    # A URL's password: scheme://user:password@host
    (
        re.compile(r"(?<![A-Za-z0-9+.\-])[A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:]*:(?P<v>[^\s/?#]+)@"),
        None,
    ),
    (re.compile(r"(?<![A-Za-z0-9])[Bb]earer[ \t]+(?P<v>[A-Za-z0-9\-._~+/]+=*)"), None),
    (
        re.compile(r"(?<![A-Za-z0-9])[Bb]asic[ \t]+(?P<v>[A-Za-z0-9+/]+={0,2})(?![A-Za-z0-9+/=])"),
        _basic_credentials,
    ),
    # A header line: "Authorization: …", "X-Api-Key: …".
    (re.compile(rf"^[ \t]*(?P<n>{_NAME_CHARS}+)[ \t]*:[ \t]*(?P<v>[^\r\n]*[^\s])", re.M), "name"),
    # A quoted key, as JSON or a dict's repr write it: "password": "…"
    (
        re.compile(
            rf"(?P<q>[\"'])(?P<n>{_NAME_CHARS}+)(?P=q)[ \t]*:[ \t]*"
            r"(?P<q2>[\"'])(?P<v>(?:\\.|(?!(?P=q2))[^\\])+)(?P=q2)"
        ),
        "name",
    ),
    (
        re.compile(rf"(?P<q>[\"'])(?P<n>{_NAME_CHARS}+)(?P=q)[ \t]*:[ \t]*(?P<v>[^\s,}}\]\"']+)"),
        "name",
    ),
    # name=value in a query string, a cookie, a command line or a repr.
    (
        re.compile(
            rf"(?<!{_NAME_CHARS})(?P<n>{_NAME_CHARS}+)="
            r"(?P<v>\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*'|[^&;,#\s\"'<>()\[\]{}]+)"
        ),
        "name",
    ),
)


def _secret_spans(text: str, fragments: tuple[str, ...]) -> list[tuple[int, int]]:
    spans = []
    for pattern, when in _TEXT_RULES:
        for match in pattern.finditer(text):
            if when == "name":
                if not secret_name(match.group("n"), fragments):
                    continue
            elif when is not None and not when(match.group("v")):  # type: ignore[operator]
                continue
            spans.append(match.span("v"))
    return spans


def redact_text(text: str, fragments: tuple[str, ...] | None = None) -> str:
    """`text` with the secrets it holds replaced by "[redacted]": a URL's
    password, ``Bearer`` and ``Basic`` credentials, private-key blocks, and
    the values of secret names in ``name=value`` pairs, ``Name: value`` lines
    and quoted keys (``"password": "…"``). Returns `text` itself when it holds
    none."""
    if fragments is None:
        fragments = _secret_keys
    if _TRIGGER.search(text) is None:
        return text
    spans = sorted(_secret_spans(text, fragments))
    if not spans:
        return text
    parts = []
    done = 0
    end = -1
    for start, stop in spans:
        if start <= end:  # overlapping spans (a Bearer credential on an Authorization line)
            end = max(end, stop)
            continue
        if end >= 0:
            parts.append(REDACTED)
            done = end
        parts.append(text[done:start])
        end = stop
    parts.append(REDACTED)
    parts.append(text[end:])
    return "".join(parts)


def _min_secret_text(fragments: tuple[str, ...]) -> int:
    """The shortest text a rule can match: "pwd=x"."""
    return max(1, min(len(f.strip("_")) for f in fragments)) + 2


def _final_text(text: str, size: int, fragments: tuple[str, ...]) -> str:
    """A text as written: redacted, then cut to MAX_STR characters. `text` holds
    the first characters of a text of `size`, at least as many as are searched."""
    head = text[:_REDACT_SCAN]
    redacted = redact_text(head, fragments)
    if size > MAX_STR or len(redacted) > MAX_STR:
        return redacted[:MAX_STR] + "…"
    return redacted


def _option_secret(item: object, index: int, size: int, fragments: tuple[str, ...]) -> bool:
    """Whether the item after `item` in a list is its secret value: `item` is an
    option such as "--password", or the name of a pair ("token", value)."""
    if not issubclass(type(item), str):  # isinstance would read a __class__ property
        return False
    text = str.__getitem__(item, slice(0, 101))
    if _OPTION_NAME.fullmatch(text) is None:
        return False
    if not (text[0] == "-" or (index == 0 and size == 2)):
        return False
    return secret_name(text, fragments)


def redact_argv(argv: list[str]) -> list[str]:
    """A command line as the trace keeps it: the values of secret options
    (``--password X``, ``--token=X``) and the secrets inside the arguments
    redacted, every argument in its place. With redaction off, `argv` itself."""
    if not _redact:
        return argv
    fragments = _secret_keys
    out = []
    secret_next = False
    for index, arg in enumerate(argv):
        if secret_next:
            out.append(REDACTED)
            secret_next = False
            continue
        out.append(redact_text(arg, fragments))
        secret_next = index > 0 and _option_secret(arg, index, len(argv), fragments)
    return out


class _RedactedLocals:
    """A frame's locals for a warning: written as text only if the warning is
    shown, with the serializer's redaction (and bounds)."""

    __slots__ = ("locals",)

    def __init__(self, frame_locals: object) -> None:
        self.locals = frame_locals

    def __str__(self) -> str:
        value = self.locals
        if type(value) is not dict:
            # From 3.13 f_locals is a proxy of the frame: shown as the dict it reads as.
            with contextlib.suppress(Exception):
                value = dict(value)
        try:
            data = _dump_locals(value)
            return repr(msgpack.unpackb(data, raw=False, strict_map_key=False))
        except Exception as error:  # a warning must still be shown
            return f"<locals not shown: {_type_name(type(error))}>"

    __repr__ = __str__


def redacted_locals(frame_locals: object) -> object:
    """What a warning shows of a frame's locals (see :class:`_RedactedLocals`)."""
    return _RedactedLocals(frame_locals)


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

    __slots__ = ("budget", "light", "min_secret", "path", "redact", "secret_keys")

    def __init__(self, light: bool) -> None:
        self.light = light
        self.redact = _redact
        self.secret_keys = _secret_keys
        self.min_secret = _min_secret_text(_secret_keys)
        self.budget = _BUDGET
        self.path: set[int] = set()  # ids of containers being written, to catch cycles

    def is_secret(self, key: str) -> bool:
        return secret_name(key, self.secret_keys)

    def convert(self, value: object, depth: int) -> object:
        self.budget -= 1
        t = type(value)
        if value is None or t is bool or t is float:
            return value
        if t is int:
            return value if _INT_MIN <= value <= _UINT_MAX else _int_text(value)
        if t is str:
            self.budget -= len(value) // 32
            return self.final_text(value, len(value))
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
            head = str.__getitem__(value, slice(0, _REDACT_SCAN))
            self.budget -= min(len(head), MAX_STR + 1) // 32
            return self.final_text(head, str.__len__(value))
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

    def final_text(self, text: str, size: int) -> str:
        """A text of `size` characters (`text` holds at least the first
        _REDACT_SCAN of them), redacted and cut."""
        if self.redact and size >= self.min_secret:
            return _final_text(text, size, self.secret_keys)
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
        # ("password", x), ["--token", x]: the value after a secret name.
        pairs = self.redact and (base is list or base is tuple)
        secret_next = False
        try:
            out = []
            for index, item in enumerate(items):
                if self.budget <= 0:
                    break
                if secret_next:
                    out.append(REDACTED)
                    self.budget -= 1
                    secret_next = False
                    continue
                out.append(self.convert(item, depth + 1))
                secret_next = pairs and _option_secret(item, index, size, self.secret_keys)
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
            text = str.__getitem__(text, slice(0, _REDACT_SCAN))
        except KeyboardInterrupt:
            raise
        except BaseException as error:  # noqa: BLE001 - any failure is recorded, not raised
            return _error_text(value, error)
        self.budget -= min(len(text), MAX_STR + 1) // 32
        # A repr is searched like any text ("User(password='…')"), never parsed.
        return self.final_text(text, len(text))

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


# The warnings' serializer: the one in force now, whatever replaces the module's
# attribute later.
_dump_locals = dump_msgpack

if _encoder is not None:
    # The same functions in C++ (same bytes, much faster). They call back into
    # _dump only for the rare values of the lightweight form they leave to it.
    _encoder.setup_redaction(_final_text)
    _encoder.setup(
        _dump, tuple(_HARMLESS_REPR), tuple(_TZ_AWARE), datetime.timezone, tuple(_LAZY_TYPES)
    )
    _encoder.configure(_redact, _secret_keys)
    dump_msgpack = _encoder.dump_msgpack  # noqa: F811
    dump_msgpack_lightweight_repr = _encoder.dump_msgpack_lightweight_repr  # noqa: F811
    _dump_locals = _encoder.dump_msgpack
