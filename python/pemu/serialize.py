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

``dump_msgpack`` runs none of the recorded program's code either, by default:
it describes another object by what it holds, as a map whose first key is nil
and its value the object's type name ("module.QualName"), then one entry per
attribute, read directly from the object's ``__slots__`` members and instance
dict (never through attribute look-up): ``{None: "shop.Cart", "owner": "ada"}``.
Named tuples, dataclasses and attrs classes give their fields in order. An
object not written whole holds an entry "…" saying why ("too deep": objects
nest at most MAX_OBJECT_DEPTH deep; "size limit"; "recursion"). Types whose
description runs nothing of the program's keep their text (functions, classes,
modules, exceptions by their arguments, dates, Decimal, UUID, paths, enum
members, generators, …). The types the settings trust (``allow_repr``) are
described by their own ``repr``, guarded and cut.

The settings (redaction, extra secret keys, ``allow_repr``) are a
:class:`ValueSettings`, fixed once made: each profiler writes by its own, and
the functions here by those they are given, else by those of the recording
calling them, else by the defaults that :func:`configure` sets.
``dump_msgpack_lightweight_repr`` describes other objects as
``"<module.QualName object at 0x…>"``, except for a few standard types whose
``repr`` is known to be harmless. Known lazy objects (Django querysets and lazy
proxies) are described that way by both, so recording them never evaluates
them.

Both functions are those of the C++ extension ``pemu._encoder`` when it is built:
the same bytes, written some twenty times faster. The Python implementation here
is the reference it is tested against, and serves alone without the extension.
"""

from __future__ import annotations

import base64
import binascii
import collections
import contextvars
import dataclasses
import datetime
import decimal
import enum
import fnmatch
import itertools
import pathlib
import re
import types
import uuid
from collections.abc import Callable, Iterable

import msgpack

try:
    from . import _encoder
except ImportError:  # a broken build: the Python implementation below serves alone
    _encoder = None

__all__ = [
    "DEFAULT_SECRET_KEYS",
    "MAX_BYTES",
    "MAX_DEPTH",
    "MAX_OBJECT_DEPTH",
    "MAX_ITEMS",
    "MAX_STR",
    "REDACTED",
    "ValueSettings",
    "configure",
    "dump_msgpack",
    "dump_msgpack_lightweight_repr",
    "is_secret_key",
    "redact_argv",
    "redact_text",
    "redacting",
]

MAX_DEPTH = 8  # nested containers written; decoders accept far more
# Objects nested in objects written with their attributes: deeper ones are cut.
# Object graphs fan out far more than data does (a request, its session, its
# settings...), and a reader wants the first levels.
MAX_OBJECT_DEPTH = 2
MAX_ITEMS = 100  # items per container
MAX_STR = 1000  # characters per text
MAX_BYTES = 1000  # bytes per binary value
_BUDGET = 10_000  # total cost of one value; text costs by length
_ERROR_TEXT = 200

REDACTED = "[redacted]"
_QUOTED_REDACTED = repr(REDACTED)  # where a text shows values as repr would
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


class ValueSettings:
    """How values are written: made once, never changed.

    `redact` turns redaction on or off; `extra_secret_keys` adds name
    fragments to :data:`DEFAULT_SECRET_KEYS` (matched as they are, see
    :func:`is_secret_key`). `allow_repr` names the types whose own ``repr``
    may be called: ``"all"``, or patterns of qualified type names as
    :mod:`fnmatch` reads them (``"myapp.models.*"``, ``"money.Money"``).

    Each :class:`pemu.Profiler` writes its values under settings of its own,
    made from its config, so that one recording started inside another (a
    request's inside a test session's) changes nothing of the other's.
    """

    __slots__ = ("_native", "redact", "repr_all", "repr_match", "secret_keys")

    redact: bool
    secret_keys: tuple[str, ...]  # the fragments in force, as names are compared
    repr_all: bool  # every type's own repr may be called
    repr_match: Callable[[str], object] | None  # else those whose qualified name matches

    def __init__(
        self,
        redact: bool = True,
        extra_secret_keys: Iterable[str] = (),
        allow_repr: str | Iterable[str] = (),
    ) -> None:
        if not isinstance(redact, bool):
            raise TypeError(f"redact must be a bool, not {type(redact).__name__}")
        if isinstance(extra_secret_keys, str):
            raise TypeError("extra_secret_keys must be a list of str, not a str")
        extra = tuple(extra_secret_keys)
        for key in extra:
            if not isinstance(key, str) or not key:
                raise TypeError(f"secret keys must be non-empty str, got {key!r}")
        repr_all, repr_match = _repr_matcher(allow_repr)
        _set_parts(self, redact, secret_fragments(extra), repr_all, repr_match)

    @classmethod
    def _of(
        cls,
        redact: bool,
        secret_keys: tuple[str, ...],
        repr_all: bool,
        repr_match: Callable[[str], object] | None,
        native: object = None,
    ) -> ValueSettings:
        """Settings of these parts as they are, checked already."""
        settings = cls.__new__(cls)
        _set_parts(settings, redact, secret_keys, repr_all, repr_match, native)
        return settings

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("value settings cannot be changed: make new ones")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("value settings cannot be changed: make new ones")

    def __repr__(self) -> str:
        shown = "all" if self.repr_all else ("some" if self.repr_match else "none")
        return f"<pemu.ValueSettings redact={self.redact} repr={shown}>"


def _set_parts(
    settings: ValueSettings,
    redact: bool,
    secret_keys: tuple[str, ...],
    repr_all: bool,
    repr_match: Callable[[str], object] | None,
    native: object = None,
) -> None:
    put = object.__setattr__
    put(settings, "redact", redact)
    put(settings, "secret_keys", secret_keys)
    put(settings, "repr_all", repr_all)
    put(settings, "repr_match", repr_match)
    if native is None and _encoder is not None:
        # The encoder's own copy, made once: a profiler hands it down with
        # every value it writes.
        native = _encoder.make_settings(redact, secret_keys, repr_all, repr_match)
    put(settings, "_native", native)


def configure(
    redact: bool = True,
    extra_secret_keys: Iterable[str] = (),
    allow_repr: str | Iterable[str] = (),
) -> None:
    """Set the defaults: how values are written from now on by the functions
    here when they are given no settings (see :class:`ValueSettings`). A
    profiler's values follow the profiler's own settings instead."""
    global _defaults
    settings = ValueSettings(redact, extra_secret_keys, allow_repr)
    _defaults = settings
    if _encoder is not None:
        _encoder.configure(settings._native)


def _repr_matcher(allow_repr: str | Iterable[str]) -> tuple[bool, Callable[[str], object] | None]:
    """(every type, the match of a type name or None) for `allow_repr`."""
    if isinstance(allow_repr, str):
        if allow_repr != "all":
            raise ValueError(f"allow_repr must be 'all' or a list of patterns, not {allow_repr!r}")
        return True, None
    patterns = tuple(allow_repr)
    for pattern in patterns:
        if not isinstance(pattern, str) or not pattern:
            raise TypeError(f"allow_repr patterns must be non-empty str, got {pattern!r}")
    if not patterns:
        return False, None
    joined = "|".join(f"(?:{fnmatch.translate(p)})" for p in patterns)
    return False, re.compile(joined, re.S).match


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


def redacting(settings: ValueSettings | None = None) -> bool:
    """Whether secrets are redacted by `settings` (default: those of :func:`configure`)."""
    return (settings or _defaults).redact


def is_secret_key(name: str, settings: ValueSettings | None = None) -> bool:
    """Whether values under a key with this text are redacted (with redaction on),
    by `settings` (default: those of :func:`configure`)."""
    return secret_name(name, (settings or _defaults).secret_keys)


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
        fragments = _defaults.secret_keys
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


def redact_argv(argv: list[str], settings: ValueSettings | None = None) -> list[str]:
    """A command line as the trace keeps it: the values of secret options
    (``--password X``, ``--token=X``) and the secrets inside the arguments
    redacted by `settings` (default: those of :func:`configure`), every argument
    in its place. With redaction off, `argv` itself."""
    settings = settings or _defaults
    if not settings.redact:
        return argv
    fragments = settings.secret_keys
    words = _plain_words(argv)
    last = _last_argv
    if words is not None and last is not None and last[0] == words and last[1] == fragments:
        return list(last[2])
    out = _redacted_words(argv, fragments)
    if words is not None:
        _remember_argv(words, fragments, out)
    return out


# The last command line redacted, with its fragments and result: every trace a
# process stores (one a test) redacts the same sys.argv, 17 microseconds each.
_last_argv: tuple[tuple[str, ...], tuple[str, ...], tuple[str, ...]] | None = None


def _plain_words(argv: object) -> tuple[str, ...] | None:
    """`argv` as a tuple to compare when it and its items are exact str lists
    (comparing them then runs nothing of the program); None otherwise."""
    if type(argv) is not list or not all(type(word) is str for word in argv):
        return None
    return tuple(argv)


def _remember_argv(words: tuple[str, ...], fragments: tuple[str, ...], out: list[str]) -> None:
    global _last_argv
    _last_argv = (words, fragments, tuple(out))


def _redacted_words(argv: list[str], fragments: tuple[str, ...]) -> list[str]:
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


# --- what an object holds, read without running any of its code -------------------

_MISSING = object()
_type_namespace = type.__dict__["__dict__"].__get__  # a class's own namespace, read-only
_type_short_name = type.__dict__["__name__"].__get__
_GETSET = types.GetSetDescriptorType
_MEMBER = types.MemberDescriptorType
# dataclasses.Field keeps its data in slots: read through them, not its class.
_field_name = dataclasses.Field.__dict__["name"].__get__
_field_repr = dataclasses.Field.__dict__["repr"].__get__
_field_kind = dataclasses.Field.__dict__["_field_type"].__get__
_DATACLASS_FIELD = dataclasses._FIELD  # type: ignore[attr-defined]
_ATTRS_ATTRIBUTE = ("attr._make", "Attribute")

# Exact types whose repr is the interpreter's own, made of the object's plain
# data, and whose text tells more than their attributes would.
_OWN_REPR = (
    types.GeneratorType,
    types.CoroutineType,
    types.AsyncGeneratorType,
    types.CodeType,
    types.FrameType,
    types.TracebackType,
    re.Pattern,
    re.Match,
)
_OWN_REPR_IDS = frozenset(map(id, _OWN_REPR))


def _class_attribute(t: type, name: str) -> object:
    """`name` as the namespaces of `t`'s MRO hold it (no descriptor runs), or _MISSING."""
    for base in _type_mro(t):
        namespace = _type_namespace(base)
        if name in namespace:
            return namespace[name]
    return _MISSING


def _attribute_sources(t: type) -> tuple[list[tuple[str, object]], object]:
    """The member descriptors of `t`'s instances (their ``__slots__``, in MRO
    order) and the descriptor of their instance dict (None if they have none).

    A ``__dict__`` that a class defines itself (a property) does not hide the
    real one: the descriptor the interpreter made for it is further down the MRO.
    """
    members: list[tuple[str, object]] = []
    dict_descr: object = None
    for base in _type_mro(t):
        for name, item in _type_namespace(base).items():
            if type(name) is not str:
                continue
            kind = type(item)
            if name == "__dict__":
                if dict_descr is None and (kind is _GETSET or kind is _MEMBER):
                    dict_descr = item
            elif kind is _MEMBER:
                members.append((name, item))
    return members, dict_descr


def _read(descr: object, value: object, t: type) -> object:
    """What a member or getset descriptor (C code) holds for `value`; _MISSING
    when it holds nothing (an unset slot) or does not apply."""
    try:
        return descr.__get__(value, t)  # type: ignore[attr-defined]
    except Exception:
        return _MISSING


def _instance_dict(value: object, t: type, dict_descr: object) -> dict | None:
    if dict_descr is None:
        return None
    found = _read(dict_descr, value, t)
    return found if issubclass(type(found), dict) else None  # type: ignore[return-value]


def _object_attributes(value: object, t: type) -> tuple[list[tuple[object, object]], int]:
    """The first MAX_ITEMS attributes of `value` (slots, then its instance dict)
    and how many it has."""
    members, dict_descr = _attribute_sources(t)
    pairs: list[tuple[object, object]] = []
    for name, descr in members:
        item = _read(descr, value, t)
        if item is not _MISSING:
            pairs.append((name, item))
    size = len(pairs)
    del pairs[MAX_ITEMS:]
    attributes = _instance_dict(value, t, dict_descr)
    if attributes is not None:
        size += dict.__len__(attributes)
        pairs.extend(itertools.islice(dict.items(attributes), MAX_ITEMS - len(pairs)))
    return pairs, size


def _dataclass_fields(t: type) -> list[str] | None:
    """The fields a dataclass's generated repr shows, in order; None for other classes."""
    fields = _class_attribute(t, "__dataclass_fields__")
    if type(fields) is not dict:
        return None
    names = []
    for field in dict.values(fields):
        if type(field) is not dataclasses.Field:
            return None
        if _field_kind(field) is _DATACLASS_FIELD and _field_repr(field) is not False:
            name = _field_name(field)
            if type(name) is str:
                names.append(name)
    return names


def _attrs_fields(t: type) -> list[str] | None:
    """The fields an attrs class's generated repr shows, in order; None for other classes."""
    attributes = _class_attribute(t, "__attrs_attrs__")
    if not issubclass(type(attributes), tuple):
        return None
    names = []
    for attribute in tuple.__iter__(attributes):  # type: ignore[arg-type]
        kind = type(attribute)
        module, qualname = _type_module(kind), _type_qualname(kind)
        if type(module) is not str or type(qualname) is not str:
            return None
        if (module, qualname) != _ATTRS_ATTRIBUTE:
            return None
        namespace = _type_namespace(kind)
        name_descr, repr_descr = namespace.get("name"), namespace.get("repr")
        if type(name_descr) is not _MEMBER or type(repr_descr) is not _MEMBER:
            return None
        name = _read(name_descr, attribute, kind)
        if type(name) is str and _read(repr_descr, attribute, kind) is not False:
            names.append(name)
    return names


_Pairs = tuple[list[tuple[object, object]], int]  # the first pairs, and how many there are


def _field_values(value: object, t: type, names: list[str]) -> _Pairs:
    """The first MAX_ITEMS of the fields `names` that `value` holds (a slot
    first, as attribute look-up would find it, then its instance dict), and how many."""
    members, dict_descr = _attribute_sources(t)
    by_name: dict[str, object] = {}
    for name, descr in members:
        by_name.setdefault(name, descr)
    attributes = _instance_dict(value, t, dict_descr)
    pairs: list[tuple[object, object]] = []
    for name in names:
        descr = by_name.get(name)
        item = _MISSING if descr is None else _read(descr, value, t)
        if item is _MISSING and attributes is not None:
            item = dict.get(attributes, name, _MISSING)
        if item is not _MISSING:
            pairs.append((name, item))
    return pairs[:MAX_ITEMS], len(pairs)


def _fields_of(t: type) -> list[str] | None:
    """The fields of a dataclass or attrs class, None for other classes."""
    try:
        names = _dataclass_fields(t)
        return _attrs_fields(t) if names is None else names
    except Exception:  # class data not as those libraries make it: an ordinary class
        return None


def _tuple_fields(t: type, size: int) -> tuple[str, ...] | None:
    """A named tuple's field names, when `t` is one and they name its `size` items."""
    fields = _class_attribute(t, "_fields")
    if type(fields) is not tuple or len(fields) != size:
        return None
    for name in fields:
        if type(name) is not str:
            return None
    return fields


# Containers as the default form writes them inside a text, and their brackets.
_TEXT_CONTAINERS: dict[type, tuple[str, str]] = {
    dict: ("{", "}"),
    list: ("[", "]"),
    set: ("{", "}"),
    collections.deque: ("deque([", "])"),
}


def _is_enum(t: type) -> bool:
    return any(base is enum.Enum for base in _type_mro(t))


def _lazy_method(value: object, t: type) -> bool:
    """A bound method of a lazy object: its repr would be the object's."""
    return t is types.MethodType and _is_lazy(type(_method_self(value)))


class _Writer:
    """One value's conversion: plain Python data made only of msgpack's exact types."""

    __slots__ = (
        "budget",
        "light",
        "min_secret",
        "objects",
        "path",
        "redact",
        "repr_all",
        "repr_match",
        "secret_keys",
    )

    def __init__(self, light: bool, settings: ValueSettings) -> None:
        self.light = light
        self.redact = settings.redact
        self.secret_keys = settings.secret_keys
        self.repr_all = settings.repr_all
        self.repr_match = settings.repr_match
        self.min_secret = _min_secret_text(settings.secret_keys)
        self.budget = _BUDGET
        self.path: set[int] = set()  # ids of containers being written, to catch cycles
        self.objects = 0  # objects being written with their attributes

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
                if base is tuple and not self.light and not self.repr_allowed(t):
                    fields = _tuple_fields(t, tuple.__len__(value))
                    if fields is not None:
                        return self.object_map(value, t, depth, self.tuple_items(value, fields))
                return self.array(value, t, base, depth)
        if issubclass(t, dict):
            return self.mapping(value, t, depth)
        if self.light:
            text = self.harmless_text(value, t, depth)
            return _generic_text(value) if text is None else text
        return self.describe(value, t, depth)

    # --- other objects, in the default form -------------------------------------

    def repr_allowed(self, t: type) -> bool:
        """Whether the settings let `t`'s own repr run."""
        if self.repr_all:
            return True
        return self.repr_match is not None and self.repr_match(_type_name(t)) is not None

    def describe(self, value: object, t: type, depth: int) -> object:
        """An object by what it holds; its own text where that runs nothing of the
        program's, or its repr where the settings allow it."""
        if _is_lazy(t):
            return _generic_text(value)
        if self.repr_allowed(t) and not _lazy_method(value, t):
            return self.repr_text(value)
        if issubclass(t, collections.deque):
            return self.array(value, t, collections.deque, depth)
        text = self.own_text(value, t, depth)
        if text is not None:
            # Searched as a repr is: an exception's message may hold a secret.
            self.budget -= min(len(text), MAX_STR + 1) // 32
            return self.final_text(text, len(text))
        return self.object_map(value, t, depth, None)

    def own_text(self, value: object, t: type, depth: int) -> str | None:
        """The text of an object whose description runs nothing of the program's
        (None for other objects)."""
        if id(t) in _OWN_REPR_IDS:
            return _cut_text(repr(value))
        text = self.harmless_text(value, t, depth)
        if text is None and _is_enum(t):
            return self.enum_text(value, t, depth)
        return text

    def enum_text(self, value: object, t: type, depth: int) -> str | None:
        """ "<Color.RED: 1>", from the member's own data."""
        attributes = _instance_dict(value, t, _attribute_sources(t)[1])
        if attributes is None or "_value_" not in attributes:
            return None
        name = dict.get(attributes, "_name_")
        shown = self.key_text(dict.__getitem__(attributes, "_value_"), depth + 1, nested=True)
        label = str.__str__(_type_short_name(t))
        if issubclass(type(name), str):
            label = f"{label}.{str.__str__(name)}"
        return _cut_text(f"<{label}: {shown}>")

    def tuple_items(self, value: object, fields: tuple[str, ...]) -> tuple[list, int]:
        items = tuple.__getitem__(value, slice(0, MAX_ITEMS))  # type: ignore[call-overload]
        return list(zip(fields, items)), len(fields)

    def object_cut(self, value: object, depth: int) -> str | None:
        """Why an object is not written with its attributes, or None."""
        if depth >= MAX_DEPTH or self.objects >= MAX_OBJECT_DEPTH:
            return "too deep"
        if self.budget <= 0:
            return "size limit"
        if id(value) in self.path:
            return "recursion"
        return None

    def attributes(self, value: object, t: type) -> tuple[list[tuple[object, object]], int]:
        names = _fields_of(t)
        if names is not None:
            return _field_values(value, t, names)
        return _object_attributes(value, t)

    def object_map(
        self,
        value: object,
        t: type,
        depth: int,
        pairs_size: tuple[list[tuple[object, object]], int] | None,
    ) -> dict:
        """{None: type name, attribute: value, ...}: a str never keys None, so a
        reader tells an object from a dict."""
        name = _type_name(t)
        why = self.object_cut(value, depth)
        if why is not None:
            return {None: name, "…": why}
        pairs, size = self.attributes(value, t) if pairs_size is None else pairs_size
        key_id = id(value)
        self.path.add(key_id)
        self.objects += 1
        out: dict[object, object] = {None: name}
        try:
            self.add_entries(out, pairs, size, depth, written_before=1)
        finally:
            self.path.discard(key_id)
            self.objects -= 1
        return out

    def add_entries(
        self, out: dict, pairs: Iterable, size: int, depth: int, written_before: int = 0
    ) -> None:
        """The entries of a dict or an object's attributes into `out` (which
        holds `written_before` entries already), until the budget is spent; the
        ones left out counted in a last "…N more" entry."""
        for key, item in pairs:
            if self.budget <= 0:
                break
            self.add_entry(out, key, item, depth)
        written = len(out) - written_before
        if size > written:
            out[f"…{size - written} more"] = "…"

    def add_entry(self, out: dict, key: object, item: object, depth: int) -> None:
        """Writes `key: item` into a map being built, as a dict's items are written."""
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

    def repr_text(self, value: object) -> str:
        """The object's own repr, guarded, redacted and cut."""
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
            self.add_entries(out, pairs, size, depth)
        finally:
            self.path.discard(key_id)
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
        """Another object as text, where a text is wanted (inside a dict key or an
        exception's arguments)."""
        if self.light:
            text = self.harmless_text(value, t, depth)
            return _generic_text(value) if text is None else text
        if _is_lazy(t):
            return _generic_text(value)
        if self.repr_allowed(t) and not _lazy_method(value, t):
            return self.repr_text(value)
        text = self.own_text(value, t, depth)
        if text is not None:
            return text
        return self.described_text(value, t, depth)

    def described_text(self, value: object, t: type, depth: int) -> str:
        """What the default form writes of `value`, as text: "[1, 2]", "{'a': 1}",
        "shop.Cart(owner='ada')". Each item costs a unit of the budget, as an
        object's attributes may nest and repeat without end."""
        if issubclass(t, bytearray):
            data = bytes(bytearray.__getitem__(value, slice(0, MAX_BYTES)))
            return f"bytearray({_bytes_text(data, bytearray.__len__(value))})"
        base = next((b for b in _TEXT_CONTAINERS if issubclass(t, b)), None)
        if base is None:
            opener, closer = f"{_type_name(t)}(", ")"
        elif base is set and not set.__len__(value):
            return "set()"
        else:
            opener, closer = _TEXT_CONTAINERS[base]
        too_deep = depth >= MAX_DEPTH or (base is None and self.objects >= MAX_OBJECT_DEPTH)
        if too_deep or self.budget <= 0 or id(value) in self.path:
            return f"{opener}…{closer}"
        parts = self.text_parts(value, t, base, depth)
        return _cut_text(f"{opener}{', '.join(parts)}{closer}")

    def text_parts(self, value: object, t: type, base: type | None, depth: int) -> list[str]:
        """The texts of the items of `value` (see described_text), and "…N more"."""
        key_id = id(value)
        is_object = base is None
        self.path.add(key_id)
        self.objects += is_object
        parts: list[str] = []
        try:
            if is_object:
                pairs, size = self.attributes(value, t)
            elif base is dict:
                pairs, size = self.snapshot(value, dict)
            else:
                items, size = self.snapshot(value, base)  # type: ignore[arg-type]
                pairs = [(_MISSING, item) for item in items]
            for key, item in pairs:
                if self.budget <= 0:
                    break
                self.budget -= 1
                parts.append(self.item_text(key, item, depth, is_object))
        finally:
            self.path.discard(key_id)
            self.objects -= is_object
        if size > len(parts):
            parts.append(f"…{size - len(parts)} more")
        return parts

    def item_text(self, key: object, item: object, depth: int, is_object: bool) -> str:
        """ "item", "'key': item" or "name=item" (an object's attribute)."""
        if key is _MISSING:
            return self.key_text(item, depth + 1, nested=True)
        plain = self.key_text(key, depth + 1)
        if self.redact and self.is_secret(plain):
            shown = _QUOTED_REDACTED
        else:
            shown = self.key_text(item, depth + 1, nested=True)
        if is_object:
            return f"{plain}={shown}"
        return f"{self.key_text(key, depth + 1, nested=True)}: {shown}"

    def harmless_text(self, value: object, t: type, depth: int) -> str | None:
        """Describes `value` without running any of the recorded program's code,
        if it is of a kind known to be harmless (None for other objects)."""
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
        return None


def _pack(obj: object) -> bytes:
    return msgpack.packb(obj, use_bin_type=True, strict_types=True)


# Packed once: the last answer must not need memory, which may be what ran out.
_UNREPRESENTABLE = _pack("<unrepresentable>")


def _dump(value: object, light: bool, settings: ValueSettings | None = None) -> bytes:
    if settings is None:
        settings = _in_force.get() or _defaults
    try:
        return _pack(_Writer(light, settings).convert(value, 0))
    except KeyboardInterrupt:
        raise
    except BaseException as error:  # noqa: BLE001 - recording must never break the program
        try:
            return _pack(_error_text(value, error))
        except Exception:
            return _UNREPRESENTABLE


def dump_msgpack(value: object, settings: ValueSettings | None = None) -> bytes:
    """One MessagePack value describing `value`; other objects by their (guarded) repr.
    Written by `settings`, by default those of :func:`configure`."""
    return _dump(value, False, settings)


def dump_msgpack_lightweight_repr(value: object, settings: ValueSettings | None = None) -> bytes:
    """Like :func:`dump_msgpack`, but never runs the recorded program's code."""
    return _dump(value, True, settings)


def _fallback(
    value: object,
    light: bool,
    redact: bool,
    secret_keys: tuple[str, ...],
    repr_all: bool,
    repr_match: Callable[[str], object] | None,
) -> bytes:
    """The encoder's way back here, for the values it leaves to this
    implementation, with the parts of the settings it writes under."""
    return _dump(value, light, ValueSettings._of(redact, secret_keys, repr_all, repr_match, False))


# The defaults: what values are written by when no settings are given.
_defaults = ValueSettings()

# The settings of the profiler whose value a serializer here is writing when
# it is called by name, with the value alone (one put in place of the encoder's:
# the Python implementation, or a test's): the recorder sets them around the
# call, in the calling thread's context only.
_in_force: contextvars.ContextVar[ValueSettings | None] = contextvars.ContextVar(
    "pemu_value_settings", default=None
)


# The warnings' serializer: the one in force now, whatever replaces the module's
# attribute later.
if _encoder is not None:
    # The same functions in C++ (same bytes, much faster). They call back into
    # _dump only for the rare values of the lightweight form they leave to it.
    _encoder.setup_redaction(_final_text, _in_force)
    _encoder.setup(
        _fallback, tuple(_HARMLESS_REPR), tuple(_TZ_AWARE), datetime.timezone, tuple(_LAZY_TYPES)
    )
    _encoder.setup_objects(
        _OWN_REPR, collections.deque, enum.Enum, dataclasses.Field, _DATACLASS_FIELD
    )
    _encoder.configure(_defaults._native)
    dump_msgpack = _encoder.dump_msgpack  # noqa: F811
    dump_msgpack_lightweight_repr = _encoder.dump_msgpack_lightweight_repr  # noqa: F811
