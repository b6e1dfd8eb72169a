import collections
import dataclasses
import enum
import math
import re

import pytest

msgpack = pytest.importorskip("msgpack")

from pemu import serialize  # noqa: E402
from pemu.serialize import (  # noqa: E402
    MAX_DEPTH,
    MAX_ITEMS,
    MAX_STR,
    dump_msgpack,
    dump_msgpack_lightweight_repr,
)

DUMPERS = pytest.mark.parametrize(
    "dump", [dump_msgpack, dump_msgpack_lightweight_repr], ids=["default", "lightweight"]
)
# The default form, from the extension and from the Python reference.
BOTH_IMPLEMENTATIONS = pytest.mark.parametrize(
    "dump", [dump_msgpack, lambda value: serialize._dump(value, False)], ids=["encoder", "python"]
)


def decode(data):
    # unpackb raises on trailing bytes: this also checks for exactly one value.
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


pytestmark = pytest.mark.usefixtures("default_redaction")


class Color(enum.IntEnum):
    RED = 1


class LoudStr(str):
    def __str__(self):
        raise AssertionError("must not be called")

    def __len__(self):
        return 0


Point = collections.namedtuple("Point", "x y")


@DUMPERS
@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, None),
        (True, True),
        (False, False),
        (0, 0),
        (-1, -1),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (2**64 - 1, 2**64 - 1),
        (2**64, "18446744073709551616"),
        (-(2**63) - 1, "-9223372036854775809"),
        (1.5, 1.5),
        (float("-inf"), float("-inf")),
        ("", ""),
        ("héllo ✓", "héllo ✓"),
        (b"\x00\xff", b"\x00\xff"),
        (bytearray(b"ab"), b"ab"),
        ([1, "a", None], [1, "a", None]),
        ((1, (2,)), [1, [2]]),
        ({3}, [3]),
        (frozenset({4}), [4]),
        ({"a": {"b": [1.0]}}, {"a": {"b": [1.0]}}),
        ({1: "x", None: 2, 2.5: 3}, {"1": "x", "None": 2, "2.5": 3}),
        ({True: 4}, {"True": 4}),
        ({(1, "a"): 2}, {"(1, 'a')": 2}),
        ({(1,): 2}, {"(1,)": 2}),
        ({b"k": 1}, {"b'k'": 1}),
        ({1: "int", "1": "str"}, {"1": "int", "1 (2)": "str"}),
        (Color.RED, 1),
        (LoudStr("text"), "text"),
        (collections.OrderedDict([("z", 1), ("a", 2)]), {"z": 1, "a": 2}),
        (collections.Counter("aa"), {"a": 2}),
        (complex(1, 2), "(1+2j)"),
        (range(3), "range(0, 3)"),
    ],
)
def test_values(dump, value, expected):
    assert decode(dump(value)) == expected


@pytest.fixture
def allow_reprs(default_redaction):
    """Lets every type's own repr run, as a user who asks for it does."""
    serialize.configure(allow_repr="all")
    yield
    serialize.configure()


@DUMPERS
def test_nan(dump):
    assert math.isnan(decode(dump(float("nan"))))


@DUMPERS
def test_huge_int_beyond_text_conversion_limit(dump):
    text = decode(dump(1 << 100_000))
    assert isinstance(text, str)
    assert len(text) <= MAX_STR + 1


# --- objects that fight back -----------------------------------------------------


class RaisingRepr:
    def __repr__(self):
        raise ValueError("no repr for you")


class EndlessRepr:
    def __repr__(self):
        return repr(self)


class NonStrRepr:
    def __repr__(self):
        return 42


class ExitingRepr:
    def __repr__(self):
        raise SystemExit(3)


class NastyError(Exception):
    def __str__(self):
        raise RuntimeError("str of the error fails too")


class NastyErrorRepr:
    def __repr__(self):
        raise NastyError(object())


@pytest.mark.usefixtures("allow_reprs")
@pytest.mark.parametrize(
    ("cls", "error"),
    [
        (RaisingRepr, "ValueError: no repr for you>"),
        (EndlessRepr, "RecursionError"),
        (NonStrRepr, "TypeError"),
        (ExitingRepr, "SystemExit"),
        (NastyErrorRepr, f"{__name__}.NastyError>"),
    ],
)
def test_failing_repr_is_recorded_not_raised(cls, error):
    obj = cls()
    alone = decode(dump_msgpack(obj))
    in_list = decode(dump_msgpack([obj]))[0]
    as_value = decode(dump_msgpack({"k": obj}))["k"]
    (as_key,) = decode(dump_msgpack({obj: 1}))
    for text in (alone, in_list, as_value, as_key):
        assert text.startswith(f"<unrepresentable {__name__}.{cls.__qualname__}: {error}")


class LyingList(list):
    def __len__(self):
        return 10**9

    def __iter__(self):
        raise AssertionError("must not be called")

    def __getitem__(self, item):
        raise AssertionError("must not be called")


class LyingDict(dict):
    def __len__(self):
        return -1

    def items(self):
        raise AssertionError("must not be called")

    def __iter__(self):
        raise AssertionError("must not be called")

    def keys(self):
        raise AssertionError("must not be called")


class LyingSet(set):
    def __iter__(self):
        raise AssertionError("must not be called")


@DUMPERS
@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (LyingList([1, 2]), [1, 2]),
        (LyingDict(a=1), {"a": 1}),
        (LyingSet([5]), [5]),
    ],
)
def test_overridden_container_methods_are_not_used(dump, value, expected):
    assert decode(dump(value)) == expected


class Mutator:
    """Its repr changes the dict and list it lives in."""

    def __init__(self, target_dict, target_list):
        self.target_dict = target_dict
        self.target_list = target_list

    def __repr__(self):
        for i in range(50):
            self.target_dict[f"new{i}"] = i
        self.target_list.clear()
        return "mutator"


@pytest.mark.usefixtures("allow_reprs")
def test_container_changing_while_written():
    d, items = {}, []
    d["m"] = Mutator(d, [])
    d["after"] = 1
    assert decode(dump_msgpack(d)) == {"m": "mutator", "after": 1}
    assert len(d) == 52
    items.extend([Mutator({}, items), 2, 3])
    assert decode(dump_msgpack(items)) == ["mutator", 2, 3]
    assert items == []


def _must_not_run(cls):
    raise AssertionError("metaclass property must not run")


class HostileMeta(type):
    # Data descriptors on the metaclass win over the class's own attributes.
    __module__ = property(_must_not_run)
    __mro__ = property(_must_not_run)
    __name__ = property(_must_not_run)


class WithHostileMeta(metaclass=HostileMeta):
    pass


@DUMPERS
def test_metaclass_properties_are_bypassed(dump):
    text = decode(dump(WithHostileMeta()))
    if dump is dump_msgpack_lightweight_repr:
        assert re.fullmatch(rf"<{__name__}\.WithHostileMeta object at 0x[0-9a-f]+>", text)
    else:
        assert text == {None: f"{__name__}.WithHostileMeta"}


# --- nothing is consumed ---------------------------------------------------------------


def _gen():
    yield "first"
    yield "second"


@DUMPERS
@pytest.mark.parametrize(
    "make",
    [lambda: _gen(), lambda: iter(["first", "x"]), lambda: map(str, ["first"])],
    ids=["generator", "list-iterator", "map"],
)
def test_iterators_are_not_advanced(dump, make):
    it = make()
    decode(dump(it))
    decode(dump([it, {"k": it}]))
    assert next(it) == "first"


@DUMPERS
def test_files_are_not_read(dump, tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("line one\nline two\n")
    with open(path) as f, open(path, "rb") as fb:
        decode(dump([f, fb]))
        assert f.readline() == "line one\n"
        assert fb.read(4) == b"line"


# --- bounds -------------------------------------------------------------------------


def _depth(value):
    depth = 0
    while isinstance(value, (list, dict)):
        depth += 1
        value = value[0] if isinstance(value, list) else next(iter(value.values()))
    return depth, value


@DUMPERS
@pytest.mark.parametrize("kind", ["list", "dict"])
def test_depth_is_bounded(dump, kind):
    value = 1
    for _ in range(50):
        value = [value] if kind == "list" else {"k": value}
    depth, innermost = _depth(decode(dump(value)))
    assert depth == MAX_DEPTH
    assert "too deep" in innermost


@DUMPERS
def test_items_are_bounded(dump):
    assert decode(dump(list(range(250)))) == list(range(MAX_ITEMS)) + ["…150 more"]
    as_map = decode(dump({f"k{i}": i for i in range(250)}))
    assert len(as_map) == MAX_ITEMS + 1
    assert as_map["…150 more"] == "…"
    assert len(decode(dump(set(range(250))))) == MAX_ITEMS + 1


@DUMPERS
def test_text_and_bytes_are_bounded(dump):
    assert decode(dump("x" * MAX_STR)) == "x" * MAX_STR
    assert decode(dump("x" * 5000)) == "x" * MAX_STR + "…"
    assert decode(dump(b"y" * 1000)) == b"y" * 1000
    cut = decode(dump(b"y" * 5000))
    assert isinstance(cut, str) and cut.endswith("… (5000 bytes)")
    assert decode(dump(["z" * 5000]))[0].endswith("…")


@pytest.mark.usefixtures("allow_reprs")
def test_long_repr_is_cut():
    class Long:
        def __repr__(self):
            return "r" * 100_000

    assert decode(dump_msgpack(Long())) == "r" * MAX_STR + "…"


@DUMPERS
def test_total_size_is_bounded(dump):
    wide = [["w" * MAX_STR] * MAX_ITEMS] * MAX_ITEMS
    data = dump(wide)
    assert len(data) < 2_000_000
    decoded = decode(data)
    assert decoded[-1].endswith("more")


# --- recursion -------------------------------------------------------------------


@DUMPERS
def test_self_references_end(dump):
    items = [1]
    items.append(items)
    mapping = {"a": 1}
    mapping["self"] = mapping
    mixed = {"list": [0]}
    mixed["list"].append(mixed)
    assert decode(dump(items)) == [1, "<recursion: list>"]
    assert decode(dump(mapping)) == {"a": 1, "self": "<recursion: dict>"}
    assert decode(dump(mixed)) == {"list": [0, "<recursion: dict>"]}


@DUMPERS
def test_shared_but_not_recursive_is_written_twice(dump):
    shared = [1]
    assert decode(dump([shared, shared])) == [[1], [1]]


# --- secrets -----------------------------------------------------------------------


@DUMPERS
@pytest.mark.parametrize(
    ("key", "redacted"),
    [
        ("password", True),
        ("DB_PASSWORD", True),
        ("passwd", True),
        ("client_secret", True),
        ("access_token", True),
        ("apiKey", True),
        ("API_KEY", True),
        ("Authorization", True),
        ("cookies", True),
        ("sessionid", True),
        ("csrfmiddlewaretoken", True),
        (("token", 1), True),
        ("username", False),
        ("key", False),
        ("pass", False),
    ],
)
def test_secret_keys_are_redacted(dump, key, redacted):
    value = {key: "hunter2", "other": "visible"}
    nested = {"locals": [{"deep": value}]}
    for decoded in (decode(dump(value)), decode(dump(nested))["locals"][0]["deep"]):
        assert ("[redacted]" in decoded.values()) is redacted
        assert "visible" in decoded.values()
        assert ("hunter2" in decoded.values()) is not redacted


def test_redaction_hides_whole_values():
    decoded = decode(dump_msgpack({"session": {"user": 1, "cart": [1, 2]}}))
    assert decoded == {"session": "[redacted]"}


def test_configure_redaction():
    serialize.configure(redact=True, extra_secret_keys=["PIN"])
    assert decode(dump_msgpack({"pin_code": 1234, "password": "x"})) == {
        "pin_code": "[redacted]",
        "password": "[redacted]",
    }
    serialize.configure(redact=False)
    assert decode(dump_msgpack({"pin_code": 1234, "password": "x"})) == {
        "pin_code": 1234,
        "password": "x",
    }


@pytest.mark.parametrize(
    "kwargs",
    [
        {"redact": "yes"},
        {"extra_secret_keys": "pin"},
        {"extra_secret_keys": [1]},
        {"extra_secret_keys": [""]},
    ],
)
def test_configure_rejects(kwargs):
    with pytest.raises(TypeError):
        serialize.configure(**kwargs)


# --- objects: described by what they hold -----------------------------------------------


class Cart:
    def __init__(self, owner, *items):
        self.owner = owner
        self.items = list(items)


class Slotted:
    __slots__ = ("x", "y", "unset")

    def __init__(self):
        self.x, self.y = 1, 2


@dataclasses.dataclass
class Money:
    amount: int
    currency: str = "EUR"
    note: str = dataclasses.field(default="", repr=False)


class Shade(enum.Enum):
    DARK = "dark"


def _linked(length):
    head = node = Cart("0")
    for i in range(1, length):
        node.items.append(Cart(str(i)))
        node = node.items[0]
    return head


def _holding_itself():
    cart = Cart("ada")
    cart.items.append(cart)
    return cart


def _wide():
    cart = Cart("w")
    for i in range(MAX_ITEMS + 5):
        setattr(cart, f"a{i}", i)
    return cart


CART = f"{__name__}.Cart"


@BOTH_IMPLEMENTATIONS
@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (lambda: Cart("ada", 1, 2), {None: CART, "owner": "ada", "items": [1, 2]}),
        (Slotted, {None: f"{__name__}.Slotted", "x": 1, "y": 2}),
        (lambda: Money(5, note="n"), {None: f"{__name__}.Money", "amount": 5, "currency": "EUR"}),
        (lambda: Point(1, [2]), {None: f"{__name__}.Point", "x": 1, "y": [2]}),
        (lambda: Shade.DARK, "<Shade.DARK: 'dark'>"),
        (
            _holding_itself,
            {None: CART, "owner": "ada", "items": [{None: CART, "…": "recursion"}]},
        ),
        (
            lambda: _linked(5),
            {
                None: CART,
                "owner": "0",
                "items": [{None: CART, "owner": "1", "items": [{None: CART, "…": "too deep"}]}],
            },
        ),
        (lambda: {(Cart("k"),): 1}, {f"({CART}(owner='k', items=[]),)": 1}),
    ],
    ids=["instance dict", "slots", "dataclass", "named tuple", "enum", "cycle", "depth", "key"],
)
def test_objects(dump, make, expected):
    assert decode(dump(make())) == expected


@BOTH_IMPLEMENTATIONS
def test_object_attributes_are_bounded(dump):
    described = decode(dump(_wide()))
    assert list(described)[:3] == [None, "owner", "items"]
    assert len(described) == MAX_ITEMS + 2
    assert described["…7 more"] == "…"


# --- no form runs the program's code unless it is allowed -------------------------------


class Spy:
    """Records every special method called on it."""

    calls = []

    def __repr__(self):
        Spy.calls.append("repr")
        return "spy"

    def __str__(self):
        Spy.calls.append("str")
        return "spy"

    def __len__(self):
        Spy.calls.append("len")
        return 1

    def __eq__(self, other):
        Spy.calls.append("eq")
        return False

    def __hash__(self):
        Spy.calls.append("hash")
        return 1

    def __iter__(self):
        Spy.calls.append("iter")
        return iter(())

    def method(self):
        pass

    @property
    def __class__(self):
        Spy.calls.append("__class__")
        return Spy


class SpyMeta(type):
    def __repr__(cls):
        Spy.calls.append("meta repr")
        return "meta"


class SpyClass(metaclass=SpyMeta):
    pass


class SpyError(Exception):
    def __repr__(self):
        Spy.calls.append("error repr")
        return "err"

    def __str__(self):
        Spy.calls.append("error str")
        return "err"


def _spied_values():
    spy = Spy()
    values = [
        spy,
        [spy, (spy,), {spy}],
        {"k": spy},
        {spy: 1},
        {(1, spy): 1},
        SpyClass,
        SpyClass(),
        spy.method,
        SpyError("bad", spy),
    ]
    Spy.calls.clear()
    return values


def test_lightweight_never_calls_user_code():
    decoded = [decode(dump_msgpack_lightweight_repr(v)) for v in _spied_values()]
    assert Spy.calls == []
    assert re.fullmatch(rf"<{__name__}\.Spy object at 0x[0-9a-f]+>", decoded[0])
    assert decoded[5] == f"<class '{__name__}.SpyClass'>"
    assert decoded[7].startswith("<bound method Spy.method of <")
    assert decoded[8].startswith(f"{__name__}.SpyError('bad', <{__name__}.Spy object at")


def test_default_form_describes_without_calling_user_code():
    decoded = [decode(dump_msgpack(v)) for v in _spied_values()]
    assert Spy.calls == []
    spy = {None: f"{__name__}.Spy"}
    assert decoded[:3] == [spy, [spy, [spy], [spy]], {"k": spy}]
    # Keys are texts: an object in a key is the same description, written out.
    assert decoded[3:5] == [{f"{__name__}.Spy()": 1}, {f"(1, {__name__}.Spy())": 1}]
    assert decoded[5:7] == [f"<class '{__name__}.SpyClass'>", {None: f"{__name__}.SpyClass"}]
    assert decoded[7].startswith("<bound method Spy.method of <")
    assert decoded[8] == f"{__name__}.SpyError('bad', {__name__}.Spy())"


@pytest.mark.parametrize(
    ("allow", "calls"),
    [
        ((), []),
        ("all", ["repr"]),
        ([f"{__name__}.Spy"], ["repr"]),
        (["test_companion_*"], ["repr"]),
        ([f"{__name__}.Sp"], []),  # a pattern matches the whole name
        (["other.Spy"], []),
    ],
)
def test_reprs_run_only_where_allowed(allow, calls):
    spy = Spy()
    serialize.configure(allow_repr=allow)
    Spy.calls.clear()
    decoded = decode(dump_msgpack([spy]))
    assert Spy.calls == calls
    assert decoded == (["spy"] if calls else [{None: f"{__name__}.Spy"}])


@pytest.mark.parametrize(
    ("allow", "error"), [("some", ValueError), ([1], TypeError), ([""], TypeError), (5, TypeError)]
)
def test_configure_rejects_bad_allow_repr(allow, error):
    with pytest.raises(error):
        serialize.configure(allow_repr=allow)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (__import__("datetime").date(2024, 1, 2), "datetime.date(2024, 1, 2)"),
        (__import__("decimal").Decimal("1.5"), "Decimal('1.5')"),
        (len, "<built-in function len>"),
        (int, "<class 'int'>"),
        (math, "<module 'math'>"),
        (ValueError("x", 2), "ValueError('x', 2)"),
    ],
)
def test_lightweight_keeps_harmless_reprs(value, expected):
    assert decode(dump_msgpack_lightweight_repr(value)) == expected


# --- lazy objects stay lazy ------------------------------------------------------------


def _lazy_classes():
    evaluated = []

    class QuerySet:
        def __repr__(self):
            evaluated.append("queryset")
            return "<QuerySet [...]>"

        def __len__(self):
            evaluated.append("len")
            return 0

    QuerySet.__module__ = "django.db.models.query"
    QuerySet.__qualname__ = "QuerySet"

    class CustomQuerySet(QuerySet):
        pass

    class LazyObject:
        def __repr__(self):
            evaluated.append("lazy")
            return "<LazyObject>"

    LazyObject.__module__ = "django.utils.functional"
    LazyObject.__qualname__ = "LazyObject"

    class SimpleLazyObject(LazyObject):
        @property
        def __class__(self):
            evaluated.append("__class__")
            return dict

    return evaluated, [QuerySet(), CustomQuerySet(), SimpleLazyObject()]


@DUMPERS
def test_lazy_objects_are_not_evaluated(dump):
    evaluated, objects = _lazy_classes()
    for obj in objects:
        text = decode(dump(obj))
        assert re.fullmatch(r"<[\w.<>]+ object at 0x[0-9a-f]+>", text), text
    assert evaluated == []


@DUMPERS
def test_no_exception_at_the_recursion_limit(dump):
    # The recorder may call in from the deepest frame the program reached.
    def deepest():
        try:
            return deepest()
        except RecursionError:
            return dump([[["x"]], {"k": RaisingRepr()}])

    decoded = decode(deepest())
    assert isinstance(decoded, (str, list))
