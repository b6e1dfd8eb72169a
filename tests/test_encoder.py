"""The C++ encoder (pemu._encoder) against the Python implementation it stands in for.

For every value: the same bytes as ``serialize._dump`` in every form, whatever the
redaction settings; the same program code run, in the same order (with reprs allowed,
only the reprs of other objects); none at all by default or in the lightweight form.
"""

import collections
import dataclasses
import datetime
import decimal
import enum
import itertools
import math
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import types
import typing
import uuid

import attr
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pemu import _encoder, serialize

msgpack = pytest.importorskip("msgpack")

ENCODERS = {False: _encoder.dump_msgpack, True: _encoder.dump_msgpack_lightweight_repr}
# The three ways of describing an object: by what it holds (the default), by its own
# repr (allowed for every type), and by type and address.
ALLOW_REPR = {"objects": (), "repr": "all", "lightweight": ()}
FORMS = pytest.mark.parametrize("form", list(ALLOW_REPR))


def configure(form, **settings):
    serialize.configure(allow_repr=ALLOW_REPR[form], **settings)


def is_light(form):
    return form == "lightweight"


@pytest.fixture(autouse=True)
def default_redaction(request):
    callspec = getattr(request.node, "callspec", None)
    configure(callspec.params.get("form", "objects") if callspec else "objects")
    yield
    serialize.configure()


# --- recording what the program's code sees -------------------------------------------

CALLS = []  # (what, whose) for every special method of the program that ran
_counter = itertools.count()


def reset_calls():
    global _counter
    CALLS.clear()
    _counter = itertools.count()


class Repr:
    """An object of the program: its repr is given by `how`; other special methods record."""

    def __init__(self, how="plain", tag=0):
        self.how = how
        self.tag = tag

    def __repr__(self):
        CALLS.append(("repr", self.tag))
        how = self.how
        if how == "plain":
            return f"R{self.tag}"
        if how == "counter":  # tells the order of the calls apart
            return f"call {next(_counter)}"
        if how == "long":
            return "r" * 5000
        if how == "long-unicode":
            return "é" * 70_000
        if how == "unicode":
            return "ключ ✓ \U0001f600"
        if how == "not-str":
            return 42
        if how == "str-subclass":
            return RecStr("sub")
        if how == "surrogate":
            return "bad \ud800"
        if how == "surrogate-after-cut":
            return "a" * 1500 + "\udfff"
        if how == "nested-dump":
            return repr(serialize.dump_msgpack([1, "x", None]))
        if how == "value-error":
            raise ValueError("no repr " + "x" * 300)
        if how == "no-args":
            raise RuntimeError()
        if how == "int-arg":
            raise ValueError(1)
        if how == "two-args":
            raise ValueError("a", "b")
        if how == "exit":
            raise SystemExit(2)
        if how == "surrogate-error":
            raise ValueError("\ud800")
        if how == "nasty-error":
            raise NastyError(object())
        raise AssertionError(how)

    def __str__(self):
        CALLS.append(("str", self.tag))
        return "str"

    def __len__(self):
        CALLS.append(("len", self.tag))
        return 1

    def __iter__(self):
        CALLS.append(("iter", self.tag))
        return iter(())

    def __eq__(self, other):
        CALLS.append(("eq", self.tag))
        return self is other

    def __hash__(self):
        CALLS.append(("hash", self.tag))
        return id(self) >> 4

    def __format__(self, form):
        CALLS.append(("format", self.tag))
        return "format"

    def __getattr__(self, name):
        CALLS.append(("getattr " + name, self.tag))
        raise AttributeError(name)

    def method(self):
        pass


REPR_KINDS = [
    "plain",
    "counter",
    "long",
    "long-unicode",
    "unicode",
    "not-str",
    "str-subclass",
    "surrogate",
    "surrogate-after-cut",
    "nested-dump",
    "value-error",
    "no-args",
    "int-arg",
    "two-args",
    "exit",
    "surrogate-error",
    "nasty-error",
]


class NastyError(Exception):
    def __str__(self):
        CALLS.append(("error str", 0))
        raise RuntimeError("str of the error fails too")


def recording(*names):
    """Overrides `names` of the base type with versions that record their calls."""

    def decorate(cls):
        base = cls.__mro__[1]
        for name in names:
            original = getattr(base, name, None)
            if original is None:
                continue

            def method(self, *args, _name=name, _original=original):
                CALLS.append((_name, cls.__name__))
                return _original(self, *args)

            setattr(cls, name, method)
        return cls

    return decorate


SEQUENCE_METHODS = ("__len__", "__iter__", "__getitem__", "__repr__", "__str__", "__contains__")
KEY_METHODS = ("__eq__", "__hash__", "__format__")


@recording(*SEQUENCE_METHODS, "__reversed__", "index", "count")
class RecList(list):
    pass


@recording(*SEQUENCE_METHODS, *KEY_METHODS, "index", "count")
class RecTuple(tuple):
    pass


@recording(*SEQUENCE_METHODS, "__reversed__", "items", "keys", "values", "get")
class RecDict(dict):
    pass


@recording(*SEQUENCE_METHODS)
class RecSet(set):
    pass


@recording(*SEQUENCE_METHODS, *KEY_METHODS)
class RecFrozenset(frozenset):
    pass


@recording(*SEQUENCE_METHODS, *KEY_METHODS, "lower", "casefold", "encode", "__mod__")
class RecStr(str):
    pass


@recording(*SEQUENCE_METHODS, *KEY_METHODS, "decode", "hex")
class RecBytes(bytes):
    pass


@recording(*SEQUENCE_METHODS, "decode", "hex")
class RecBytearray(bytearray):
    pass


@recording("__int__", "__index__", "__repr__", "__str__", "__float__", "bit_length", *KEY_METHODS)
class RecInt(int):
    pass


@recording("__float__", "__repr__", "__str__", "__int__", *KEY_METHODS)
class RecFloat(float):
    pass


class Color(enum.IntEnum):
    RED = 1
    BIG = 2**70


class HashableList(list):
    def __hash__(self):
        CALLS.append(("hash", "HashableList"))
        return 7


Point = collections.namedtuple("Point", "x y")


class RecordingMeta(type):
    def __hash__(cls):
        CALLS.append(("meta hash", cls.__name__))
        return 1

    def __eq__(cls, other):
        CALLS.append(("meta eq", cls.__name__))
        return cls is other

    def __repr__(cls):
        CALLS.append(("meta repr", cls.__name__))
        return "meta"


class WithRecordingMeta(metaclass=RecordingMeta):
    def __repr__(self):
        CALLS.append(("repr", "WithRecordingMeta"))
        return "with meta"


def _raising_property(cls):
    CALLS.append(("meta property", "HostileMeta"))
    raise AssertionError("metaclass property ran")


class HostileMeta(type):
    __module__ = property(_raising_property)
    __mro__ = property(_raising_property)
    __name__ = property(_raising_property)


class WithHostileMeta(metaclass=HostileMeta):
    pass


def _named_class(name, module=None, qualname=None, base=object):
    cls = type(name, (base,), {"__repr__": lambda self: f"<{name} instance>"})
    if module is not None:
        cls.__module__ = module
    if qualname is not None:
        cls.__qualname__ = qualname
    return cls


NonAsciiName = _named_class("NonAscii", qualname="Ключ.Тип", module="модуль")
SurrogateName = _named_class("Surrogate", qualname="bad\ud800")
NumberModule = _named_class("NumberModule", module=5)
BuiltinsModule = _named_class("BuiltinsModule", module="builtins")
StrSubclassQualname = _named_class("StrSubQualname", qualname=RecStr("Sub.Qual"))

# A class without "__module__" of its own: the type's slot raises for it.
_no_module_globals = {"__builtins__": __builtins__}
exec("NoModule = type('NoModule', (), {'__repr__': lambda self: 'no module'})", _no_module_globals)
NoModule = _no_module_globals["NoModule"]

QuerySet = _named_class("QuerySet", module="django.db.models.query")
LazyObject = _named_class("LazyObject", module="django.utils.functional")
CustomQuerySet = _named_class("CustomQuerySet", base=QuerySet)
AlmostLazy = _named_class("QuerySet", module="django.db.models.querx")


class CustomTz(datetime.tzinfo):
    def utcoffset(self, dt):
        CALLS.append(("utcoffset", "CustomTz"))
        return datetime.timedelta(hours=1)

    def __repr__(self):
        CALLS.append(("repr", "CustomTz"))
        return "CustomTz()"


def _module(name):
    module = types.ModuleType("m")
    if name is None:
        del module.__dict__["__name__"]
    else:
        module.__dict__["__name__"] = name
    return module


def _function():
    pass


def _generator():
    yield 1


# --- objects described by what they hold -------------------------------------------------


class Slotted:
    __slots__ = ("a", "b", "__weakref__")

    def __init__(self):
        self.a = Repr()  # b stays unset: it is left out


class SlottedWithDict(Slotted):
    __slots__ = ("c", "__dict__")

    def __init__(self):
        super().__init__()
        self.c = RecStr("c")
        self.d = {"password": 1, "k": [RecInt(2)]}


@dataclasses.dataclass
class Record:
    name: str
    secret_token: str = "t"
    hidden: object = dataclasses.field(default=None, repr=False)
    shared: typing.ClassVar[int] = 5
    start: dataclasses.InitVar[int] = 0

    def __post_init__(self, start):
        self.derived = start  # not a field: the generated repr leaves it out too


@attr.s(hash=True)
class Classic:
    a = attr.ib()
    b = attr.ib(repr=False)


@attr.define
class Defined:
    a: object
    b: int = attr.field(repr=False, default=2)


class DictIsProperty:
    """No interpreter __dict__ descriptor anywhere: the dict is out of reach."""

    @property
    def __dict__(self):
        CALLS.append(("__dict__", "DictIsProperty"))
        return {}


class _HasDict:
    pass


class DictPropertyOverDict(_HasDict):
    """The base's __dict__ descriptor still reaches the dict."""

    @property
    def __dict__(self):
        CALLS.append(("__dict__", "DictPropertyOverDict"))
        return {}


class ClassIsProperty:
    @property
    def __class__(self):
        CALLS.append(("__class__", "ClassIsProperty"))
        return int


class Flag(enum.Enum):
    ON = "on"
    TUPLE = (1, 2)


class Node:
    pass


def _with_attributes(obj, **attributes):
    for name, value in attributes.items():
        object.__setattr__(obj, name, value)
    return obj


def _chain(length):
    head = Node()
    node = head
    for _ in range(length):
        node.next = Node()
        node = node.next
    node.end = Repr()
    return head


def _cycle():
    first, second = Node(), Node()
    first.other, second.other = second, first
    first.me = first
    return first


def _wide(count):
    return _with_attributes(Node(), **{f"a{i}": i for i in range(count)})


OBJECTS = [
    Slotted(),
    SlottedWithDict(),
    Record("n", hidden=Repr()),
    Classic(1, Repr()),
    Defined(Repr()),
    _with_attributes(DictIsProperty(), x=1),
    _with_attributes(DictPropertyOverDict(), x=Repr()),
    _with_attributes(ClassIsProperty(), x=1),
    Flag.ON,
    Flag.TUPLE,
    collections.deque([1, Repr()], maxlen=5),
    collections.namedtuple("Pair", "left right")(Repr(), [1]),
    _with_attributes(Node(), **{"1": 1, "": 2, "ключ": 3, "password": 4}),
    _chain(5),
    _cycle(),
    _wide(150),
]


def _method_with_qualname(qualname):
    def method(self):
        pass

    method.__qualname__ = qualname
    return types.MethodType(method, Repr())


OTHER_OBJECTS = [
    object(),
    Repr(),
    WithRecordingMeta(),
    WithRecordingMeta,
    WithHostileMeta(),
    WithHostileMeta,
    NonAsciiName(),
    NonAsciiName,
    SurrogateName(),
    NumberModule(),
    BuiltinsModule(),
    StrSubclassQualname(),
    NoModule(),
    QuerySet(),
    LazyObject(),
    CustomQuerySet(),
    AlmostLazy(),
    math,
    serialize,
    _module(None),
    _module(5),
    _module("ключ"),
    int,
    type,
    RecordingMeta,
    Repr().method,
    [].append,
    _method_with_qualname("Owner.method"),
    _method_with_qualname(RecStr("Owner.recorded")),  # its __format__ must not run
    classmethod(_function).__get__(None, Repr),
    _function,
    len,
    lambda: None,
    ValueError("x", 2),
    KeyError(),
    NastyError("a", Repr()),
    OSError(2, "No such file"),
    datetime.date(2024, 1, 2),
    datetime.datetime(2024, 1, 2, 3, 4, 5),
    datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
    datetime.datetime(2024, 1, 2, tzinfo=CustomTz()),
    datetime.time(1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
    datetime.time(1, 2, tzinfo=CustomTz()),
    datetime.timedelta(days=1),
    datetime.timezone.utc,
    decimal.Decimal("1.5"),
    decimal.Decimal("-Infinity"),
    uuid.UUID(int=5),
    pathlib.PurePosixPath("/a/b"),
    pathlib.PureWindowsPath("c:/x"),
    pathlib.Path("/tmp"),
    range(3),
    complex(1, -2),
    Ellipsis,
    NotImplemented,
    iter([1, 2]),
    _generator(),
    map(str, [1]),
    memoryview(b"abc"),
    Color.RED,
    Color.BIG,
    Point(1, "two"),
    *OBJECTS,
]


# --- strategies ------------------------------------------------------------------------

INT_EDGES = [
    0,
    127,
    128,
    255,
    256,
    65535,
    65536,
    2**31 - 1,
    2**31,
    2**32 - 1,
    2**32,
    2**63 - 1,
    2**63,
    2**64 - 1,
    2**64,
    2**100,
    -1,
    -32,
    -33,
    -128,
    -129,
    -32768,
    -32769,
    -(2**31),
    -(2**31) - 1,
    -(2**63),
    -(2**63) - 1,
    -(2**100),
]
FLOAT_EDGES = [float("nan"), float("inf"), float("-inf"), -0.0, 0.0, 5e-324, 1.7976931348623157e308]
SPECIAL_CHARS = [
    "\ud800",
    "\udfff",
    "\u212a",
    "İ",
    "é",
    "\x00",
    "'",
    '"',
    "\\",
    "\n",
    "…",
    "\U0001f600",
]
SECRET_WORDS = ["password", "passwd", "secret", "token", "api_key", "apikey"]
SECRET_WORDS += ["authorization", "cookie", "session", "csrf", "pin"]

chars = st.one_of(st.characters(), st.sampled_from(SPECIAL_CHARS))
# More digits than str() converts (built lazily: their repr fails).
huge_ints = st.sampled_from([1, -1]).map(lambda sign: sign * 10**5000)
ints = st.one_of(st.integers(), st.sampled_from(INT_EDGES), huge_ints)
floats = st.one_of(st.floats(), st.sampled_from(FLOAT_EDGES))
long_texts = st.builds(
    lambda text, n: text * n, st.text(chars, min_size=1, max_size=3), st.integers(300, 1100)
)
texts = st.one_of(st.text(chars, max_size=30), long_texts)
byte_strings = st.one_of(
    st.binary(max_size=40),
    st.builds(lambda data, n: data * n, st.binary(min_size=1, max_size=3), st.integers(300, 1100)),
    st.sampled_from([b"'", b'"', b"'\"", b"\\\t\n\r\x7f\x80"]),
)


def _mixed_case(word, flips, before, after):
    return before + "".join(c.upper() if f else c for c, f in zip(word, flips)) + after


secret_keys = st.one_of(
    st.builds(
        _mixed_case,
        st.sampled_from(SECRET_WORDS),
        st.lists(st.booleans(), min_size=13, max_size=13),
        st.text("_xX-", max_size=2),
        st.text("_zZ", max_size=2),
    ),
    # str.lower() is Unicode-aware: the Kelvin sign lowers to "k", "İ" to "i̇".
    st.sampled_from(["API_\u212aEY", "\u212aey", "PASSWORDİ", "TOKEN\u0130", "ſecret", "ключ"]),
)
# Reprs allowed for no type, every type, or some (by module, by name, by a pattern
# that matches nothing).
allow_repr = st.sampled_from(
    [(), "all", [f"{__name__}.*"], [f"{__name__}.Repr", "*.RecordingMeta"], ["nomatch.*"]]
)
extra_secret_keys = st.lists(
    st.one_of(
        st.sampled_from(["PIN", "pin", "Ключ", "\u212a", "İ", "é", "\ud800", "x", "_", "1"]),
        st.text(chars, min_size=1, max_size=3),
    ),
    max_size=3,
)
repr_objects = st.builds(Repr, st.sampled_from(REPR_KINDS), st.integers(0, 5))
scalar_subclasses = st.one_of(
    ints.map(RecInt),
    floats.map(RecFloat),
    texts.map(RecStr),
    byte_strings.map(RecBytes),
    byte_strings.map(RecBytearray),
    byte_strings.map(bytearray),
    st.sampled_from([Color.RED, Color.BIG, True, False]),
)
leaves = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    floats,
    texts,
    secret_keys,
    byte_strings,
    scalar_subclasses,
    repr_objects,
    st.sampled_from(range(len(OTHER_OBJECTS))).map(lambda index: OTHER_OBJECTS[index]),
)
hashable_leaves = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    floats,
    texts,
    secret_keys,
    secret_keys.map(RecStr),
    byte_strings,
    ints.map(RecInt),
    repr_objects,
)


def _is_hashable(value):
    try:
        hash(value)
    except TypeError:
        return False
    return True


_HASHABLE_OTHERS = [o for o in OTHER_OBJECTS if _is_hashable(o)]
hashable_others = st.sampled_from(range(len(_HASHABLE_OTHERS))).map(
    lambda index: _HASHABLE_OTHERS[index]
)
hashables = st.recursive(
    st.one_of(hashable_leaves, hashable_others),
    lambda children: st.one_of(
        st.lists(children, max_size=4).map(tuple),
        st.lists(children, max_size=4).map(RecTuple),
        st.frozensets(children, max_size=4),
        st.frozensets(children, max_size=4).map(RecFrozenset),
        st.lists(children, max_size=3).map(lambda args: ValueError(*args)),
        st.builds(HashableList),
    ),
    max_leaves=8,
)


def _exception(args):
    return KeyError(*args) if len(args) % 2 else ValueError(*args)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        st.lists(children, max_size=6).map(RecList),
        st.lists(children, max_size=6).map(RecTuple),
        st.sets(hashables, max_size=5),
        st.sets(hashables, max_size=5).map(RecSet),
        st.frozensets(hashables, max_size=5),
        st.dictionaries(st.one_of(hashables, secret_keys), children, max_size=6),
        st.dictionaries(hashables, children, max_size=6).map(RecDict),
        st.dictionaries(texts, children, max_size=4).map(collections.OrderedDict),
        st.lists(children, max_size=4).map(_exception),
    )


def _nest(value, depth, kinds):
    for kind in kinds[:depth]:
        if kind == "list":
            value = [value]
        elif kind == "tuple":
            value = (value, 1)
        elif kind == "dict":
            value = {"k": value}
        elif kind == "key":
            value = {(value,): 1} if _is_hashable(value) else {"v": value}
        elif kind == "set":
            value = frozenset([value]) if _is_hashable(value) else [value]
        else:
            value = ValueError(value)
    return value


def _self_referencing(kind, filler):
    if kind == "list":
        value = [filler]
        value.append(value)
    elif kind == "dict":
        value = {"a": filler}
        value["self"] = value
    elif kind == "indirect":
        value = {"list": [filler]}
        value["list"].append(value)
    else:
        value = RecList([filler])
        value.append({"back": value})
    return value


def _big(kind, n, filler):
    if kind == "list":
        return [filler] * n
    if kind == "range":
        return list(range(n))
    if kind == "str-keys":
        return {f"k{i}": filler for i in range(n)}
    if kind == "int-keys":
        return {i: filler for i in range(n)}
    if kind == "colliding-keys":  # 1 and "1" share a text
        return {**{i: filler for i in range(n // 2)}, **{str(i): i for i in range(n // 2)}}
    if kind == "set":
        return set(range(n))
    if kind == "tuple-key":
        return {tuple(range(n)): filler}
    return ValueError(*range(n))


def _budget_eater(text, size, count, kind):
    long_text = text * size
    if kind == "list":
        return [long_text] * count
    if kind == "subclass":  # costs by its cut length only
        return [RecStr(long_text)] * count
    if kind == "bytes":
        return [long_text.encode("utf-8", "surrogatepass")] * count
    if kind == "dict":
        return {f"k{i}": long_text for i in range(count)}
    if kind == "secrets":  # a redacted value costs 1: the budget ends near 100 * 100
        return [{f"Token{i}": long_text for i in range(100)}] * (count // 3 + 70)
    return [[long_text, Repr("long")]] * count


specials = st.one_of(
    st.builds(
        _nest,
        st.one_of(leaves, st.just([1, "x"])),
        st.integers(5, 14),
        st.lists(
            st.sampled_from(["list", "tuple", "dict", "key", "set", "error"]),
            min_size=14,
            max_size=14,
        ),
    ),
    st.builds(_self_referencing, st.sampled_from(["list", "dict", "indirect", "subclass"]), leaves),
    st.builds(
        _big,
        st.sampled_from(
            ["list", "range", "str-keys", "int-keys", "colliding-keys", "set", "tuple-key", "error"]
        ),
        st.integers(95, 130),
        leaves,
    ),
    st.builds(
        _budget_eater,
        st.text(chars, min_size=1, max_size=2),
        st.integers(32, 50_000),
        st.integers(1, 150),
        st.sampled_from(["list", "subclass", "bytes", "dict", "secrets", "mixed"]),
    ),
)
values = st.one_of(st.recursive(leaves, containers, max_leaves=25), specials, containers(specials))


def assert_same(value, form):
    light = is_light(form)
    reset_calls()
    expected = serialize._dump(value, light)
    expected_calls = list(CALLS)
    reset_calls()
    actual = ENCODERS[light](value)
    actual_calls = list(CALLS)
    if actual != expected:
        pytest.fail(f"{form}\nencoder: {_decoded(actual)!r}\npython:  {_decoded(expected)!r}")
    # With reprs allowed, reprs (and whatever they call) only, as many and in the
    # same order; otherwise nothing at all.
    assert actual_calls == expected_calls
    if form != "repr":
        assert actual_calls == []


def _decoded(data):
    try:
        return msgpack.unpackb(data, raw=False, strict_map_key=False)
    except Exception as error:  # noqa: BLE001 - shown in the failure message only
        return f"undecodable ({error}): {data[:200]!r}"


# Hypothesis describes the strategy in some of its notes; that text is large, not a fault.
@pytest.mark.filterwarnings("ignore:Generating overly large repr")
@settings(
    # PEMU_HYPOTHESIS_EXAMPLES=20000 for a longer hunt.
    max_examples=int(os.environ.get("PEMU_HYPOTHESIS_EXAMPLES", "400")),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(value=values, redact=st.booleans(), extra=extra_secret_keys, allow=allow_repr)
def test_same_bytes_as_python(value, redact, extra, allow):
    serialize.configure(redact=redact, extra_secret_keys=extra, allow_repr=allow)
    assert_same(value, "repr" if allow else "objects")
    assert_same(value, "lightweight")


# --- explicit cases --------------------------------------------------------------------


class KeyStr(str):
    """A str key distinct from the equal exact str."""

    def __hash__(self):
        return id(self) >> 4

    def __eq__(self, other):
        return self is other


def _nested_tuple_key(depth):
    key = ("leaf",)
    for _ in range(depth):
        key = (key, 1)
    return {key: "value"}


def _marker_collision(marker_value):
    # 151 keys, 100 written: the marker "…51 more" is also a written key.
    keys = [f"k{i}" for i in range(50)] + ["…51 more"] + [f"k{i}" for i in range(50, 150)]
    return {key: (marker_value if key.startswith("…") else i) for i, key in enumerate(keys)}


def _counting():
    yield 1


def _surrogate_generator():
    def named():
        yield 1

    named.__qualname__ = "named\ud800"
    return named()


def _list_holding_itself():
    items = [1, "a"]
    items.append(items)
    return {"items": items}


def _nested_tuple(depth):
    value = (1,)
    for _ in range(depth):
        value = (value, "x")
    return value


CASES = {
    "int boundaries": lambda: INT_EDGES + [10**5000, -(10**5000), RecInt(2**64), Color.BIG],
    "int keys": lambda: {i: i for i in INT_EDGES + [10**5000]},
    "float keys": lambda: {math.nan: 1, math.inf: 2, -0.0: 3, 1e16: 4, 0.1: 5, RecFloat(2.5): 6},
    "None and bool keys": lambda: {None: 1, True: 2, False: 3},
    "marker is a key": lambda: _marker_collision("real"),
    "marker is a key with a container": lambda: _marker_collision([1, {"a": 2}]),
    "texts shared by keys": lambda: {1: "a", "1": "b", "1 (2)": "c", KeyStr("1"): "d", 1.0j: 1},
    "long keys cut alike": lambda: {"x" * 1001: 1, "x" * 1002: 2, KeyStr("x" * 1000 + "…"): 3},
    "secret cut off a long key": lambda: {"a" * 1000 + "password": 1, "a" * 990 + "password": 2},
    "secrets by Unicode lowering": lambda: {"API_\u212aEY": 1, "PASSWORDİ": 2, "ſecret": 3},
    "secret in a tuple key": lambda: {("token", 1): 1, (("Session",),): 2},
    "tuple keys": lambda: {
        (1,): 1,
        (): 2,
        ("a", b"b", None, 1.5, (2,), "\ud800"): 3,
        (frozenset({1}),): 4,
        Point(1, 2): 5,
        frozenset(): 6,
        frozenset({"x", b"y"}): 7,
    },
    "tuple key deeper than the limit": lambda: _nested_tuple_key(12),
    "tuple key of many items": lambda: {tuple(range(150)): 1, tuple(["z" * 50] * 40): 2},
    "bytes keys": lambda: {b"'": 1, b'"': 2, b"'\"": 3, b"x" * 1001: 4, RecBytes(b"\x00\xff"): 5},
    "texts around the cut": lambda: ["x" * 1000, "x" * 1001, "é" * 1001, RecStr("x" * 1001)],
    "bytes around the cut": lambda: [
        b"x" * 1000,
        b"x" * 1001,
        RecBytes(b"y" * 1001),
        bytearray(1001),
    ],
    "bytes cut with quotes": lambda: [b"'" * 1001, b'"' * 1001, b"'\"" * 600, b"\\\x00" * 600],
    "subclasses of the basic types": lambda: [
        RecList([1]),
        RecTuple((2,)),
        RecSet({3}),
        RecFrozenset({4}),
        RecDict(a=5),
        collections.OrderedDict(b=6),
        collections.Counter("aa"),
        collections.defaultdict(int, c=7),
        Point(1, 2),
        RecStr("s"),
        RecBytes(b"b"),
        RecBytearray(b"c"),
        RecInt(5),
        RecFloat(1.5),
        Color.RED,
    ],
    "surrogate in a key": lambda: {"\ud800": 1},
    "surrogate in a value": lambda: ["fine", "\udfff"],
    "surrogate cut off a repr": lambda: {
        (Repr("surrogate-after-cut"),): [Repr("surrogate-after-cut")]
    },
    "surrogate in a type name": lambda: [SurrogateName, SurrogateName()],
    "surrogate in the top type's name": lambda: SurrogateName(),
    "exception of many arguments": lambda: ValueError(*range(150)),
    "exceptions nested deeper than the limit": lambda: _nest("x", 12, ["error"] * 12),
    "exception arguments of every kind": lambda: KeyError(
        "s", b"b", 1, None, (1,), [2], {3: 4}, Repr()
    ),
    "reprs in order": lambda: [
        Repr("counter"),
        {Repr("counter"): Repr("counter")},
        (Repr("counter"),),
    ],
    "repr that writes a value itself": lambda: [Repr("nested-dump")],
    "budget spent by long texts": lambda: ["x" * 100_000] * 5 + [Repr("counter")],
    "budget spent by a subclass": lambda: [RecStr("x" * 100_000)] * 200,
    "budget spent by reprs": lambda: [[Repr("long")] * 100] * 5,
    "budget spent by redacted values": lambda: [{f"Token{i}": 1 for i in range(100)}] * 101,
    "budget spent in keys": lambda: {(Repr("long"),) * 40: 1, "after": Repr("counter")},
    "self-referencing": lambda: _self_referencing("indirect", 1),
    "objects in containers and keys": lambda: {
        (Classic(1, 2), Point(1, _cycle())): [_chain(2), {"k": Record("r")}],
        "wide": [_wide(20)] * 30,
    },
    "objects spending the budget": lambda: [_with_attributes(Plain(), t="x" * 50_000)] * 30,
    "objects deeper than the limit": lambda: _nest(_chain(3), 9, ["list", "dict"] * 7),
    "shared, not recursive": lambda: [[1], [1]] * 2,
    # A frame's locals of plain values are written in one pass: its limits.
    "plain values": lambda: {
        "text": "x" * 1000,
        "texts": ("", "x" * 31, "x" * 32, "ab:cd"),
        "ints": (2**63 - 1, -(2**63), -33, -32, 127, 128, 65536),
        "token": "hunter2",
        "flags": [True, False, None, math.nan, -0.0, 1.5],
        "option": ("--password", "x", "--user", "y"),
        "pair": ["token", "y"],
        "not a pair": ("a", "token", "b"),
    },
    "plain values nested, and objects whose own text runs nothing": lambda: {
        "pairs": ((1, "a"), [2, ("b", None)]),
        "generator": _counting(),
        "generators": (_counting(), [_counting()]),
        "code": _counting.__code__,
        "as deep as written": _nested_tuple(6),
        "deeper than written": _nested_tuple(9),
    },
    "a generator named with a lone surrogate": lambda: {"a": 1, "g": _surrogate_generator()},
    "a list holding itself": _list_holding_itself,
    "plain dict at the item limit": lambda: {f"k{i}": i for i in range(100)},
    "plain tuple at the item limit": lambda: tuple(range(100)),
    "budget spent by plain tuples": lambda: {f"k{i}": ("x" * 1000,) * 30 for i in range(100)},
    "budget spent by a plain list's texts": lambda: ["x" * 1000] * 100,
}


def _plain_then(odd):
    return lambda: {"a": 1, "b": ("x",), "odd": odd}


# Plain values written, then one that is not: the value is written again whole.
CASES.update(
    {
        f"plain values, then {what}": _plain_then(odd)
        for what, odd in {
            "a long text": "x" * 1001,
            "a text that may hold a secret": "password=hunter2",
            "a non-ASCII text": "é",
            "an int past 64 bits": 2**64,
            "a negative int past 64 bits": -(2**63) - 1,
            "an int subclass": RecInt(3),
            "a nested tuple": ((1,),),
            "a dict": {"c": 1},
            "a tuple past the item limit": tuple(range(101)),
        }.items()
    }
)
CASES.update(
    {
        "plain dict past the item limit": lambda: {f"k{i}": i for i in range(101)},
        "plain tuple past the item limit": lambda: tuple(range(101)),
        "plain dict of a non-ASCII key": lambda: {"a": 1, "é": 2},
        "plain dict of a key that is no exact str": lambda: {"a": 1, KeyStr("b"): 2, 3: 4},
    }
)


def _odd_attribute_keys():
    node = _with_attributes(Node(), a=1)
    node.__dict__.update({KeyStr("b"): 2, 3: 4})
    return node


def _among_plain_values(make):
    return lambda: {"a": 1, "obj": make(), "b": [2]}


# Objects whose attributes are all plain values are written in one pass too,
# their cuts included; anything else in them sends the whole value back.
CASES.update(
    {
        f"plain objects: {what}": _among_plain_values(make)
        for what, make in {
            "nested past the object limit": lambda: _chain(4),
            "holding each other": _cycle,
            "in a list in an object": lambda: _with_attributes(Node(), items=[Node(), (1, Node())]),
            "empty": Node,
            "a secret attribute": lambda: _with_attributes(Node(), password="x", user="ada"),
            "an attribute key that is no exact str": _odd_attribute_keys,
            "at the attribute limit": lambda: _wide(100),
            "past the attribute limit": lambda: _wide(101),
            "an attribute of another kind": lambda: _with_attributes(Node(), x=Repr(), y=1),
            "a slotted object inside": lambda: _with_attributes(Node(), inner=Slotted()),
            "a set subclass": lambda: RecSet({1}),
            "deeper than containers are written": lambda: _nest(Node(), 9, ["list"] * 9),
        }.items()
    }
)


@pytest.mark.parametrize("redact", [True, False], ids=["redacted", "plain"])
@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
@FORMS
def test_cases(make, form, redact):
    configure(form, redact=redact, extra_secret_keys=["PIN", "ключ"])
    assert_same(make(), form)


@FORMS
def test_long_buffer_encoded_again_after_changes(form):
    """A buffer kept across events is encoded again and again: every change in
    its shown part or its size shows, however many other buffers came between."""
    buffer = bytearray(b"\x00\x01" * 1500)
    assert_same(buffer, form)
    buffer[10] = 0x41
    assert_same(buffer, form)
    buffer[2999] = 0x42  # past the shown part: only the same text again
    assert_same(buffer, form)
    buffer.append(0x43)
    assert_same(buffer, form)
    others = [bytes([i]) * 1001 for i in range(6)]
    for value in others + [buffer] + others[::-1] + [buffer]:
        assert_same(value, form)
    buffer[0] = 0x27  # a quote changes how the whole repr is quoted
    assert_same(buffer, form)


@FORMS
def test_big_ints_encoded_again(form):
    """Big ints come back event after event, and new ones take the places of
    freed ones: each is written as its own digits."""
    kept = [3**k for k in range(100, 700)]
    for _ in range(2):
        assert_same(kept, form)
    for k in range(700):
        assert_same([7**k + 1, -(7**k)], form)  # made and freed at once
    assert_same(kept[::-1] + [10**5000, 10**5000 + 1], form)


@pytest.mark.parametrize("how", REPR_KINDS)
@FORMS
def test_failing_and_odd_reprs(how, form):
    obj = Repr(how)
    assert_same(obj, form)
    assert_same([obj, {"k": obj}, {obj: 1}, {(obj,): 2}, ValueError(obj)], form)


@pytest.mark.parametrize("index", range(len(OTHER_OBJECTS)))
@FORMS
def test_other_objects(index, form):
    obj = OTHER_OBJECTS[index]
    assert_same(obj, form)
    assert_same({"v": [obj], "t": (obj,)} if not _is_hashable(obj) else {obj: obj}, form)


def test_objects_described_again_after_changes():
    """What is kept per class (its attribute sources, fields, whether its repr is
    allowed) follows the class and the settings as they change."""

    class Changing:
        pass

    @dataclasses.dataclass
    class Fields:
        a: int = 1
        b: int = 2

    obj = _with_attributes(Changing(), a=1)
    fields = Fields()
    name = f"{__name__}.test_objects_described_again_after_changes.<locals>"
    changes = [
        lambda: setattr(obj, "b", [2]),
        lambda: delattr(obj, "a"),
        lambda: setattr(Changing, "__qualname__", "Renamed"),
        lambda: setattr(Changing, "__module__", "elsewhere"),
        lambda: serialize.configure(allow_repr=[f"{name}.Fields"]),
        lambda: serialize.configure(allow_repr=["elsewhere.*"]),
        lambda: serialize.configure(),
        lambda: setattr(Fields, "__dataclass_fields__", {"b": Fields.__dataclass_fields__["b"]}),
        lambda: setattr(Changing, "__slots__", ("late",)),  # too late for slots: no change
    ]
    for change in changes:
        change()
        form = "repr" if serialize._defaults.repr_match else "objects"
        assert_same([obj, fields, {(obj,): fields}], form)


# --- how pemu.serialize uses it --------------------------------------------------------


def test_serialize_functions_are_the_encoders():
    assert serialize.dump_msgpack is _encoder.dump_msgpack
    assert serialize.dump_msgpack_lightweight_repr is _encoder.dump_msgpack_lightweight_repr


def test_configure_reaches_the_encoder():
    value = {"pin_code": 1234, "password": "x", "other": 1}
    serialize.configure(redact=True, extra_secret_keys=["PIN"])
    assert _decoded(serialize.dump_msgpack(value)) == {
        "pin_code": "[redacted]",
        "password": "[redacted]",
        "other": 1,
    }
    serialize.configure(redact=False)
    assert _decoded(serialize.dump_msgpack(value)) == value


@pytest.mark.parametrize(
    "args",
    [("yes", ()), (True, ["password"]), (True, (1,)), (True, ("",))],
    ids=["redact not bool", "keys not tuple", "key not str", "empty key"],
)
def test_encoder_configure_rejects(args):
    with pytest.raises(TypeError):
        _encoder.configure(*args)


class ConfigureInRepr:
    def __repr__(self):
        serialize.configure(redact=False)
        return "configured"


def test_settings_hold_for_the_whole_value():
    # As in the Python implementation: a value is written with the settings it started with.
    value = {"a": ConfigureInRepr(), "password": "x"}
    for dump in (lambda v: serialize._dump(v, False), _encoder.dump_msgpack):
        serialize.configure(redact=True, allow_repr="all")
        assert _decoded(dump(value)) == {"a": "configured", "password": "[redacted]"}
        assert _decoded(dump({"password": "x"})) == {"password": "x"}


@pytest.mark.parametrize(
    "settings",
    [
        serialize.ValueSettings(redact=False),
        serialize.ValueSettings(extra_secret_keys=["pin"], allow_repr="all"),
        serialize.ValueSettings(allow_repr=[f"{__name__}.Repr"]),
    ],
    ids=["redaction off", "extra key, every repr", "one repr"],
)
@pytest.mark.parametrize("light", [False, True], ids=["objects", "lightweight"])
def test_given_settings_write_the_same_bytes_and_leave_the_defaults(settings, light):
    value = {"pin": "1", "password": "x", "r": Repr("plain"), "url": "postgres://u:pw@h/db"}
    dump = ENCODERS[light]
    defaults = dump(value)
    assert dump(value, settings) == serialize._dump(value, light, settings)
    assert dump(value) == defaults == serialize._dump(value, light)
    if not light:
        assert dump(value, settings) != defaults


def test_value_settings_cannot_change():
    settings = serialize.ValueSettings()
    with pytest.raises(AttributeError):
        settings.redact = False
    with pytest.raises(TypeError):
        _encoder.dump_msgpack(1, settings, None)


def test_python_functions_serve_without_the_encoder():
    script = textwrap.dedent(
        """
        import sys
        import msgpack
        sys.modules["pemu._encoder"] = None  # as if the extension failed to build
        from pemu import serialize
        assert serialize._encoder is None
        assert serialize.dump_msgpack.__module__ == "pemu.serialize"
        serialize.configure(extra_secret_keys=["pin"])
        expected = msgpack.packb({"pin": "[redacted]", "a": [1]})
        assert serialize.dump_msgpack({"pin": 1, "a": [1]}) == expected
        assert serialize.dump_msgpack_lightweight_repr(int) == msgpack.packb("<class 'int'>")
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True)


class Interrupting:
    def __init__(self, error=KeyboardInterrupt):
        self.error = error

    def __repr__(self):
        raise self.error()


class MyInterrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("error", [KeyboardInterrupt, MyInterrupt])
@pytest.mark.parametrize(
    "wrap",
    [lambda o: o, lambda o: [1, o], lambda o: {"k": o}, lambda o: {o: 1}, lambda o: {(1, o): 2}],
    ids=["value", "item", "dict value", "key", "in a tuple key"],
)
def test_keyboard_interrupt_goes_through(wrap, error):
    serialize.configure(allow_repr="all")
    value = wrap(Interrupting(error))
    with pytest.raises(error):
        serialize._dump(value, False)
    with pytest.raises(error):
        _encoder.dump_msgpack(value)
    _decoded(_encoder.dump_msgpack_lightweight_repr(value))  # never calls the repr


def _setup_args(fallback):
    return (
        fallback,
        tuple(serialize._HARMLESS_REPR),
        tuple(serialize._TZ_AWARE),
        datetime.timezone,
        tuple(serialize._LAZY_TYPES),
    )


def test_lightweight_falls_back_to_python_for_the_unexpected():
    # An exception whose args slot is empty (only C code can do that): its getter
    # gives None, which the encoder leaves to the Python implementation.
    import ctypes

    error = ValueError("x")
    args = error.args
    slot = ctypes.c_void_p.from_address(id(error) + 3 * ctypes.sizeof(ctypes.c_void_p))
    if slot.value != id(args):
        pytest.skip("unexpected layout of exception objects")
    used = []

    def fallback(value, light, *settings):
        used.append(value)
        return serialize._fallback(value, light, *settings)

    _encoder.setup(*_setup_args(fallback))
    slot.value = None
    try:
        expected = serialize._dump([error], True)
        assert _encoder.dump_msgpack_lightweight_repr([error]) == expected
        assert "TypeError" in _decoded(expected)
        assert len(used) == 1
        _encoder.dump_msgpack_lightweight_repr([ValueError("y"), {"a": 1}])
        assert len(used) == 1  # ordinary values never fall back
    finally:
        slot.value = id(args)
        _encoder.setup(*_setup_args(serialize._fallback))


@FORMS
def test_references_are_not_leaked(form):
    objects = [Repr(how) for how in ("plain", "value-error", "surrogate", "long")]
    value = [objects, {"k": objects[0], objects[1]: objects[2]}, (objects[3], "x" * 2000), {1, 2}]
    counts = [sys.getrefcount(o) for o in [value, *value, *objects]]
    light = is_light(form)
    for _ in range(50):
        ENCODERS[light](value)
        ENCODERS[light](objects[2])  # a text that can't be packed
    assert [sys.getrefcount(o) for o in [value, *value, *objects]] == counts


class ThreadSwitchingRepr:
    def __repr__(self):
        os.sched_yield()  # lets other threads write meanwhile
        return "switch"


@FORMS
def test_threads_write_at_once(form):
    value = {"a": [ThreadSwitchingRepr()] * 20, "password": 1, "b": {"c": ThreadSwitchingRepr()}}
    light = is_light(form)
    expected = serialize._dump(value, light)
    results = []

    def work():
        results.extend(ENCODERS[light](value) for _ in range(50))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 200


# --- through the recorder --------------------------------------------------------------

_TRACED_SOURCE = """
def traced(values, secret_token):
    text = "é" * 1500
    return len(values)
"""


def test_encoder_offers_its_c_interface():
    assert type(_encoder._C_API).__name__ == "PyCapsule"
    assert 'capsule object "pemu._encoder._C_API"' in repr(_encoder._C_API)


@FORMS
def test_recorder_writes_the_same_values(form):
    # The recorder writes values into its records through the encoder's C interface.
    from conftest import all_records, decode, record

    namespace = {"__name__": "encoder_fixture"}
    exec(compile(_TRACED_SOURCE, "/pemu-encoder-fixture/traced.py", "exec"), namespace)
    values = [
        Repr("plain"),
        Repr("value-error"),
        {"password": 1, 1: 2, "1": 3, (1, "token"): 4},
        list(range(150)),
        "x" * 2000,
        ValueError("e", Repr()),
        b"\x00" * 1001,
        2**70,
        WithRecordingMeta(),
    ]
    light = is_light(form)
    config = {"lightweight_repr": True} if light else {"repr": ALLOW_REPR[form]}
    profiler, result = record(namespace["traced"], values, "hunter2", config=config)
    records = all_records(decode(profiler.native_profiler.build_trace()))
    call, ret = [r for r in records if r["co_name"] == "traced"]
    text = "é" * 1500
    expected_call = {"values": values, "secret_token": "hunter2"}
    assert call["locals"] == _decoded(serialize._dump(expected_call, light))
    assert ret["locals"] == _decoded(serialize._dump({**expected_call, "text": text}, light))
    assert ret["arg"] == result == len(values)


_HOLDING_SOURCE = """
def holding(returned, failing, counted):
    return returned
"""


def test_recorder_runs_allowed_reprs_once_each_and_in_order():
    # A return's value is written before its frame's locals, and a repr that
    # fails among the locals is not run again.
    from conftest import all_records, decode, record

    namespace = {"__name__": "encoder_fixture"}
    exec(compile(_HOLDING_SOURCE, "/pemu-encoder-fixture/holding.py", "exec"), namespace)
    returned, failing, counted = Repr("counter", 1), Repr("value-error", 2), Repr("counter", 3)
    configure("repr")
    reset_calls()
    profiler, _ = record(namespace["holding"], returned, failing, counted)
    repr_calls = [tag for what, tag in CALLS if what == "repr"]
    # The call's locals, then the return's value and its locals.
    assert repr_calls == [1, 2, 3, 1, 1, 2, 3]
    records = all_records(decode(profiler.native_profiler.build_trace()))
    ret = [r for r in records if r["co_name"] == "holding"][-1]
    assert ret["arg"] == "call 2"
    assert ret["locals"]["counted"] == "call 4"


_RETURNING_SOURCE = """
def returning(value):
    return value
"""


@FORMS
def test_recorder_keeps_only_the_description_of_a_value_described_whole(form):
    # A lone surrogate met after a long text was written into the record: the
    # value is described as a whole, and what the record holds after it still reads.
    from conftest import all_records, decode, record

    namespace = {"__name__": "encoder_fixture"}
    exec(compile(_RETURNING_SOURCE, "/pemu-encoder-fixture/returning.py", "exec"), namespace)
    value = ["x" * 3000, "\ud800"]
    light = is_light(form)
    config = {"lightweight_repr": True} if light else {"repr": ALLOW_REPR[form]}
    profiler, _ = record(namespace["returning"], value, config=config)
    records = all_records(decode(profiler.native_profiler.build_trace()))
    call, ret = [r for r in records if r["co_name"] == "returning"]
    described = _decoded(serialize._dump(value, light))
    assert described == "<unrepresentable list: UnicodeEncodeError>"
    assert ret["arg"] == described
    assert call["locals"] == ret["locals"] == _decoded(serialize._dump({"value": value}, light))
    assert ret["event"] == "return"


# --- reprs known by their text before the address -----------------------------------
#
# A generator's, a function's and object.__repr__'s text is kept after the first repr
# of its kind, and whether a class is lazy after the first object of it; what is written
# later must stay what the repr would say, after the names it prints change too.


class Plain:
    pass


class Bearer:
    """object.__repr__ prints "<…Bearer object at 0x…>": "Bearer " starts a secret."""


def _address_repr_generator():
    yield 1


async def _address_repr_coroutine():
    pass


async def _address_repr_async_generator():
    yield 1


def _rename(obj, qualname):
    """Renames `obj`; returns what undoes it."""
    old, obj.__qualname__ = obj.__qualname__, qualname
    return lambda: setattr(obj, "__qualname__", old)


def _remodule(obj, module):
    old, obj.__module__ = obj.__module__, module
    return lambda: setattr(obj, "__module__", old)


def _make_lazy(cls):
    undo_module = _remodule(cls, "django.db.models.query")
    undo_name = _rename(cls, "QuerySet")

    def undo():
        undo_module()
        undo_name()

    return undo


TurnsLazy = _named_class("TurnsLazy")
# Already in a lazy class's module: only a new __qualname__ makes them lazy.
NamedLazy = _named_class("NamedLazy", module="django.db.models.query")
BaseNamedLazy = _named_class("BaseNamedLazy", module="django.db.models.query")
OfBaseNamedLazy = _named_class("OfBaseNamedLazy", base=BaseNamedLazy)

ADDRESS_REPRS = {
    "generator": (_address_repr_generator, lambda gen: _rename(gen, "renamed.gen")),
    "coroutine": (_address_repr_coroutine, lambda coro: _rename(coro, "renamed.coro")),
    "async generator": (_address_repr_async_generator, lambda gen: _rename(gen, "renamed")),
    "function": (lambda: _function, lambda function: _rename(function, "password=x")),
    "plain object": (Plain, lambda obj: _rename(type(obj), "Token: x")),
    "object of a moved class": (Plain, lambda obj: _remodule(type(obj), "elsewhere")),
    "object whose class turns secret": (Bearer, lambda obj: _rename(type(obj), "Plain")),
    # Whether a type is lazy is kept per type too.
    "object whose class turns lazy": (TurnsLazy, lambda obj: _make_lazy(type(obj))),
    "object whose class is renamed lazy": (NamedLazy, lambda obj: _rename(type(obj), "QuerySet")),
    "object whose base is renamed lazy": (
        OfBaseNamedLazy,
        lambda obj: _rename(BaseNamedLazy, "QuerySet"),
    ),
}


@pytest.mark.parametrize("form", ["objects", "repr", "lightweight"])
@pytest.mark.parametrize("redact", [True, False], ids=["redacted", "plain"])
@pytest.mark.parametrize("make, change", ADDRESS_REPRS.values(), ids=list(ADDRESS_REPRS))
def test_reprs_known_by_their_prefix_stay_true(make, change, redact, form):
    configure(form, redact=redact)
    first, second = make(), make()
    for value in (first, second, [first, second], {"a": first}):
        assert_same(value, form)
    undo = change(first)
    # Any attribute look-up gives a changed class a new version tag at once.
    hasattr(first, "anything")
    try:
        for value in (first, second, [second, first]):
            assert_same(value, form)
        configure(form, redact=not redact)
        assert_same([first, second], form)
    finally:
        undo()
        for value in (first, second):
            if hasattr(value, "close"):
                value.close()
