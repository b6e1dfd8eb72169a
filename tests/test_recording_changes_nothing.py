"""Recording runs none of the program's code: whatever the recorded values are,
the program sees what it would see unrecorded.

The values of tests/fixtures/hostile.py note every method of theirs that runs;
a whole recorder with its defaults (and with ``lightweight_repr``) records a
function holding each of them, and afterwards nothing has been noted, the
iterators still yield everything and the trace describes the value; the program
sees no warning. With reprs allowed (the ``repr`` setting) the counters see
exactly the reprs allowed run, which shows they count. Tests recorded by
``pytest --pemu`` see what they see unrecorded, and a small Django app
(tests/fixtures/library/) runs the same SQL statements recorded and unrecorded,
though its models' ``__str__`` would run a query; with every repr allowed it
runs those queries of its models' text and still never evaluates a query set.
"""

import io
import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import msgpack
import pytest
from conftest import all_records, decode, recording_config
from fixtures import hostile as h
from pemu import db
from pemu.profiler import Profiler

pytest_plugins = ["pytester"]

TESTS = Path(__file__).parent

_type_qualname = type.__dict__["__qualname__"].__get__
_type_module = type.__dict__["__module__"].__get__

# Each case: the value a recorded function holds, and for an iterator what it
# yields afterwards (None for other values). The values are made before
# recording starts: making a dict key or a set member hashes it, which is the
# program's doing.
CASES = [
    pytest.param(h.CountingRepr, None, id="__repr__ counts"),
    pytest.param(h.CountingStr, None, id="__str__ and __format__ count"),
    pytest.param(h.CountingProperty, None, id="a property counts"),
    pytest.param(h.AsksGetattr, None, id="__getattr__ answers any name"),
    pytest.param(h.AsksGetattribute, None, id="__getattribute__ notes every name"),
    pytest.param(h.LyingClass, None, id="a __class__ property says dict"),
    pytest.param(lambda: {h.CountingEq(1): "one"}, None, id="__eq__ and __hash__ of a dict key"),
    pytest.param(lambda: {h.CountingEq(1), h.CountingEq(2)}, None, id="... of set members"),
    pytest.param(h.LyingLen, None, id="__len__ lies"),
    pytest.param(lambda: h.LyingList([1, 2]), None, id="a list whose __len__ and __iter__ lie"),
    pytest.param(h.CountingIter, None, id="__iter__ counts"),
    pytest.param(lambda: h.HookedDict(a=1), None, id="a dict whose __iter__ and items count"),
    pytest.param(h.DictProperty, None, id="__dict__ is a property"),
    pytest.param(h.ShadowedSlot, None, id="a slot hidden by a property"),
    pytest.param(lambda: h.WithCountingMeta, None, id="a class whose metaclass counts"),
    pytest.param(h.WithCountingMeta, None, id="an instance of it"),
    pytest.param(h.Node, None, id="an object that holds itself"),
    pytest.param(h.two_nodes, None, id="two objects that hold each other"),
    pytest.param(
        lambda: h.Order(h.CountingRepr("ordered"), 2, h.CountingStr()),
        None,
        id="a dataclass of counting objects",
    ),
    pytest.param(
        lambda: h.Pair(h.CountingRepr("left"), h.CountingStr()),
        None,
        id="a named tuple of counting objects",
    ),
    pytest.param(h.parcel, None, id="an attrs class of a counting object"),
    pytest.param(
        lambda: {"items": [h.CountingRepr("listed")], "text": h.CountingStr()},
        None,
        id="a dict and a list of counting objects",
    ),
    pytest.param(
        lambda: h.Failure(h.CountingRepr("an argument")),
        None,
        id="an exception whose __str__ and __repr__ count",
    ),
    pytest.param(lambda: h.Mood.HAPPY, None, id="an enum member whose __repr__ counts"),
    pytest.param(lambda: h.Token.ONLY, None, id="an enum member whose value counts"),
    pytest.param(lambda: h.CountingText("text"), None, id="a str subclass whose methods count"),
    pytest.param(
        lambda: {h.CountingText("key"): h.CountingText("value")},
        None,
        id="... as a dict's key and value",
    ),
    pytest.param(
        lambda: {(h.CountingRepr("in a key"), 1): "value"},
        None,
        id="a dict keyed by a tuple of a counting object",
    ),
    pytest.param(lambda: h.lazy_module, None, id="a module whose __getattr__ notes names"),
    pytest.param(
        lambda: h.CountingRepr("owner").method, None, id="a bound method of a counting object"
    ),
    pytest.param(h.partial_of_counting, None, id="a partial of a counting object"),
    pytest.param(
        lambda: h.proxy_of(h.AsksGetattribute), None, id="a weak proxy of an object noting names"
    ),
    pytest.param(h.Everything, None, id="every special method counts"),
    pytest.param(lambda: h.Box(h.CountingEq(1)), None, id="an attribute that hashes and compares"),
    pytest.param(h.box_keyed_by_counting, None, id="an instance dict keyed by counting objects"),
    pytest.param(h.box_with_counting_dict, None, id="an instance dict whose methods count"),
    pytest.param(lambda: h.Renamed, None, id="a class named by counting texts"),
    pytest.param(h.Renamed, None, id="an instance of the class named by texts"),
    pytest.param(h.method_of_callable, None, id="a method of a callable answering any name"),
    pytest.param(h.module_named_by_text, None, id="a module named by a counting text"),
    pytest.param(
        lambda: h.Access.READ | h.Access.WRITE, None, id="a combination of counting flags"
    ),
    pytest.param(lambda: iter([1, 2, 3]), [1, 2, 3], id="a list iterator"),
    pytest.param(lambda: iter({"a": 1}.items()), [("a", 1)], id="a dict's items iterator"),
    pytest.param(lambda: h.numbers(3), [0, 1, 2], id="a generator"),
    pytest.param(lambda: (n for n in h.numbers(3)), [0, 1, 2], id="a generator expression"),
    pytest.param(lambda: map(h.tenfold, [1, 2]), [10, 20], id="a map over the program's function"),
    pytest.param(lambda: h.CountingIterator([1, 2]), [1, 2], id="an iterator of the program"),
    pytest.param(lambda: io.StringIO("a\nb\n"), ["a\n", "b\n"], id="a text stream"),
]

MODES = [
    pytest.param({}, id="defaults"),
    pytest.param({"lightweight_repr": True}, id="lightweight_repr"),
]


@pytest.fixture
def defaults(monkeypatch, default_redaction):
    """No PEMU_* setting of the environment running the tests changes the recorder,
    and the serializer's settings a recording made don't outlive the test."""
    for name in list(os.environ):
        if name.startswith("PEMU_"):
            monkeypatch.delenv(name)


def recorded(fn, value, config, db_path):
    """The decoded trace of fn(value) under a real profiler, and what it returned.
    The program is shown every warning raised while it runs: it must see none."""
    profiler = Profiler(config=recording_config(config), db_path=db_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        profiler.start()
        try:
            result = fn(value)
        finally:
            profiler.stop()
    assert [str(w.message) for w in caught] == [], "recording raised warnings"
    return decode(profiler.build_trace()), result


def shown_name(value):
    """The name a description of `value` carries: its class's, or its own for a class.
    Read from the type's slots, so that no metaclass property runs. A name that
    is a str subclass is shown as "?": reading it could run its methods."""
    named = value if issubclass(type(value), type) else type(value)
    return tuple(
        name if type(name) is str else "?" for name in (_type_qualname(named), _type_module(named))
    )


def describes(recorded_value, value):
    """Whether the trace holds a description of `value`, not an error text."""
    if issubclass(type(value), str):  # written as the text it holds
        return recorded_value == str.__str__(value)
    qualname, module = shown_name(value)
    if isinstance(recorded_value, dict) and None in recorded_value:
        expected = qualname if module in ("builtins", "?") else f"{module}.{qualname}"
        return recorded_value[None] == expected
    if isinstance(recorded_value, str):
        # The interpreter's own text of a weak proxy calls its type "weakproxy".
        names = {qualname, "weakproxy"} if module == "weakref" else {qualname}
        return not recorded_value.startswith("<unrepresentable") and any(
            name in recorded_value for name in names
        )
    # A container of the builtin types, written as its base type.
    # (type(): a __class__ property may say anything.)
    shape = dict if issubclass(type(value), dict) else list
    return isinstance(recorded_value, shape)


@pytest.mark.parametrize("config", MODES)
@pytest.mark.parametrize("make, remaining", CASES)
def test_recording_a_value_runs_none_of_its_code(defaults, tmp_path, config, make, remaining):
    value = make()
    if value is None:
        pytest.skip("attrs is not installed")
    h.seen.clear()
    document, result = recorded(h.hold, value, config, tmp_path / "traces.sqlite3")

    assert dict(h.seen) == {}, "recording ran the program's code"
    assert result is value
    if remaining is not None:
        assert list(value) == remaining, "recording advanced the iterator"
    calls = [r for r in document["frames_of_interest"] if r.get("co_name") == "hold"]
    assert [r["event"] for r in calls] == ["call", "return"]
    call, ret = calls
    assert list(call["locals"]) == ["value"]
    assert list(ret["locals"]) == ["value", "kept"]
    for where, shown in [
        ("argument", call["locals"]["value"]),
        ("local", ret["locals"]["kept"]),
        ("return value", ret["arg"]),
    ]:
        assert describes(shown, value), f"{where}: {shown!r}"


# Values of the table above whose description by repr runs the program's code,
# and the name of what runs (a prefix of it). With every repr allowed the
# counters see it: the table's zeros come from the default form, not from
# counters that never count.
REPR_RUNS = [
    pytest.param(h.CountingRepr, "CountingRepr.__repr__", id="__repr__ counts"),
    pytest.param(lambda: h.WithCountingMeta, "CountingMeta.__repr__", id="a metaclass's __repr__"),
    pytest.param(h.Node, "Node.__repr__", id="an object that holds itself"),
    pytest.param(
        lambda: h.Order(h.CountingRepr("ordered"), 2, h.CountingStr()),
        "CountingRepr.__repr__",
        id="a dataclass of counting objects",
    ),
    pytest.param(
        lambda: h.Failure(h.CountingRepr("an argument")), "Failure.__repr__", id="an exception"
    ),
    pytest.param(lambda: h.Mood.HAPPY, "Mood.__repr__", id="an enum member"),
    pytest.param(lambda: h.Token.ONLY, "CountingRepr.__repr__", id="an enum member's value"),
    pytest.param(
        lambda: h.Access.READ | h.Access.WRITE, "Access.__repr__", id="a combination of flags"
    ),
    pytest.param(
        lambda: {(h.CountingRepr("in a key"), 1): "value"},
        "CountingRepr.__repr__",
        id="a dict keyed by a tuple of a counting object",
    ),
    pytest.param(lambda: h.lazy_module, "module __getattr__ ", id="a module noting names"),
    pytest.param(
        lambda: h.CountingRepr("owner").method, "CountingRepr.__repr__", id="a bound method"
    ),
    pytest.param(h.partial_of_counting, "CountingRepr.__repr__", id="a partial"),
    pytest.param(h.Everything, "Everything.__repr__", id="every special method counts"),
]


@pytest.mark.parametrize("config", MODES)
@pytest.mark.parametrize("make, runs", REPR_RUNS)
def test_every_repr_allowed_runs_them_except_in_the_lightweight_form(
    defaults, tmp_path, config, make, runs
):
    value = make()
    h.seen.clear()
    recorded(h.hold, value, {**config, "repr": "all"}, tmp_path / "traces.sqlite3")

    ran = [name for name in h.seen if name.startswith(runs)]
    if config.get("lightweight_repr"):
        # That form never calls a repr of the program's, whatever the settings say.
        assert dict(h.seen) == {}
    else:
        assert ran, f"no {runs} counted: {dict(h.seen)}"


def allowed_sample():
    """One value holding objects of several types, some of which a setting allows."""
    return {
        "plain": h.CountingRepr("plain"),
        "subclass": h.LoudRepr("a subclass"),
        "every": h.Everything(),
        "class": h.WithCountingMeta,
        "order": h.Order(h.CountingRepr("in an order"), 1, h.CountingStr()),
        "keyed": {(h.CountingRepr("in a key"),): 1},
    }


# Patterns of the repr setting, the program's methods that then run, and the entries of
# allowed_sample() written as their repr's text (the others as what they hold).
ALLOWED = [
    pytest.param(
        ["fixtures.hostile.CountingRepr"],
        {"CountingRepr.__repr__"},
        {"plain"},
        id="one type, not its subclass",
    ),
    pytest.param(
        ["fixtures.hostile.LoudRepr"], {"LoudRepr.__repr__"}, {"subclass"}, id="the subclass alone"
    ),
    # CountingMeta's own __module__ is a property, never run to name it: its name
    # is its qualname alone.
    pytest.param(
        ["CountingMeta"], {"CountingMeta.__repr__"}, {"class"}, id="a metaclass: its classes' text"
    ),
    pytest.param(
        ["fixtures.hostile.Order"],
        {"CountingRepr.__repr__"},  # what Order's repr runs in turn
        {"order"},
        id="a dataclass, whose repr runs its fields'",
    ),
    pytest.param(["fixtures.hostile.Count*"], {"CountingRepr.__repr__"}, {"plain"}, id="a pattern"),
    pytest.param(["CountingRepr", "hostile.*"], set(), set(), id="names without their module"),
]


@pytest.mark.parametrize("patterns, runs, as_text", ALLOWED)
def test_a_repr_runs_exactly_where_the_settings_allow_it(
    defaults, tmp_path, patterns, runs, as_text
):
    value = allowed_sample()
    h.seen.clear()
    document, _ = recorded(h.hold, value, {"repr": patterns}, tmp_path / "traces.sqlite3")

    assert set(h.seen) == runs
    (ret,) = [
        r
        for r in document["frames_of_interest"]
        if r.get("co_name") == "hold" and r["event"] == "return"
    ]
    shown = ret["locals"]["kept"]
    # A class is written as text either way: "<class '…'>" unless its metaclass's
    # repr is allowed. (A dict key is always text.)
    texts = {
        name
        for name, item in shown.items()
        if name not in ("class", "keyed") and isinstance(item, str)
    }
    assert texts == as_text - {"class"}, shown
    assert (shown["class"] == "<counting class>") == ("class" in as_text)


# Objects whose method the program calls: the recorder finds the method's name
# with the object as the frame's `self`.
METHOD_CASES = [
    pytest.param(h.CountingRepr, id="__repr__ counts"),
    pytest.param(h.AsksGetattr, id="__getattr__ answers any name"),
    pytest.param(h.AsksGetattribute, id="__getattribute__ notes every name"),
    pytest.param(h.LyingClass, id="a __class__ property says dict"),
    pytest.param(h.DictProperty, id="__dict__ is a property"),
    pytest.param(h.ShadowedSlot, id="a slot hidden by a property"),
    pytest.param(h.WithCountingMeta, id="its metaclass counts"),
    pytest.param(h.Everything, id="every special method counts"),
]


@pytest.mark.parametrize("config", MODES)
@pytest.mark.parametrize("make", METHOD_CASES)
def test_recording_a_method_runs_none_of_its_objects_code(defaults, tmp_path, config, make):
    h.seen.clear()
    h.ask(make())
    unrecorded = dict(h.seen)  # what the program itself runs (a __getattribute__ of "answer")
    value = make()
    h.seen.clear()
    document, result = recorded(h.ask, value, config, tmp_path / "traces.sqlite3")

    assert dict(h.seen) == unrecorded, "recording ran the program's code"
    assert result == 42
    # (The program's own look-up of "answer" may be a recorded call too.)
    frames = [
        (r["event"], r["qualname"])
        for r in document["frames_of_interest"]
        if r["co_name"] in ("ask", "answer")
    ]
    assert frames == [
        ("call", "fixtures.hostile.ask"),
        ("call", "fixtures.hostile.Answers.answer"),
        ("return", "fixtures.hostile.Answers.answer"),
        ("return", "fixtures.hostile.ask"),
    ]


# Tests as a user writes them, run by `pytest --pemu`: fixtures hand a test an
# object whose every special method counts and a generator of the program; the
# last test asks whether anything counted.
INNER_TESTS = """
import pytest
from fixtures import hostile as h

@pytest.fixture
def everything():
    value = h.Everything()
    h.seen.clear()
    return value

@pytest.fixture
def numbers():
    return h.numbers(3)

def test_holds_them(everything, numbers):
    kept = everything
    assert kept is everything
    assert list(numbers) == [0, 1, 2]

def test_nothing_of_theirs_ran():
    assert dict(h.seen) == {}
"""


@pytest.mark.parametrize(
    "options, settings",
    [([], {}), (["--pemu"], {}), (["--pemu"], {"PEMU_LIGHTWEIGHT_REPR": "1"})],
    ids=["unrecorded", "pytest --pemu", "pytest --pemu, lightweight_repr"],
)
def test_a_recorded_test_session_runs_none_of_the_tests_code(
    pytester, monkeypatch, defaults, options, settings
):
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    db_path = pytester.path / "traces.sqlite3"
    monkeypatch.setenv("PEMU_DB", str(db_path))
    monkeypatch.setenv(
        "PYTHONPATH", os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")]))
    )
    pytester.makepyfile(test_inner=INNER_TESTS)
    result = pytester.runpytest_subprocess(*options)
    result.assert_outcomes(passed=2)
    if not options:
        return
    (document,) = [
        decode(db.load_trace(db_path, t["id"]))
        for t in db.list_traces(db_path)
        if t["source"] == "test_inner.py::test_holds_them"
    ]
    (ret,) = [
        r
        for r in all_records(document)
        if r.get("co_name") == "test_holds_them" and r["event"] == "return"
    ]
    assert describes(ret["locals"]["kept"], h.Everything())
    assert describes(ret["locals"]["numbers"], h.numbers(0))


def library_run(tmp_path, config_env):
    """What tests/fixtures/library/serve.py saw, run in a process of its own (its
    own Django settings) with pemu's defaults and `config_env`."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("PEMU_")}
    env.update(config_env)
    env["PEMU_DB"] = str(tmp_path / "traces.sqlite3")
    env["PEMU_IGNORE"] = "/fixtures/library/serve.py"  # the harness, not the app
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    env.pop("DJANGO_SETTINGS_MODULE", None)
    out = tmp_path / "seen.msgpack"
    done = subprocess.run(
        [sys.executable, "-m", "fixtures.library.serve", str(out)],
        cwd=TESTS,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return msgpack.unpackb(out.read_bytes(), strict_map_key=False)


@pytest.mark.parametrize(
    "config_env", [{}, {"PEMU_LIGHTWEIGHT_REPR": "1"}], ids=["defaults", "lightweight_repr"]
)
def test_a_recorded_django_request_runs_the_same_statements(tmp_path, config_env):
    pytest.importorskip("django")
    seen = library_run(tmp_path, config_env)
    quiet, loud = seen["responses"]
    assert quiet[0] == 200 and loud == quiet

    assert seen["traced"] == seen["untraced"], "recording ran statements of its own"
    # The book, the slim book, the page's count, the titles, the authors.
    assert len(seen["untraced"]) == 5

    (document,) = [decode(data) for data in seen["traces"]]
    assert document["meta"]["source"] == "GET /shelf/1/"
    records = all_records(document)
    queries = [[q["sql"], q["params"]] for q in records if q["type"] == "django_query"]
    assert queries == seen["traced"]
    assert len([r for r in records if r["type"] == "django_query_end"]) == len(queries)
    (view,) = [r for r in records if r.get("co_name") == "shelf" and r["event"] == "return"]
    shown = view["locals"]
    for name, kind in [
        ("book", "Book"),
        ("books", "QuerySet"),
        ("narrow", "method"),
        ("reader", "SimpleLazyObject"),
        ("slim", "Book"),
        ("page", "Page"),
    ]:
        text = shown[name][None] if isinstance(shown[name], dict) else shown[name]
        assert kind in text and not text.startswith("<unrepresentable"), (name, shown[name])


def table_and_params(statement):
    sql, params = statement
    return re.search(r'FROM "(\w+)"', sql).group(1), params


def test_with_every_repr_allowed_a_request_runs_its_models_text_and_no_query_set(tmp_path):
    """The counterpart of the test above: the same request recorded with
    PEMU_REPR=all runs the models' __str__, so the statements counted differ."""
    pytest.importorskip("django")
    seen = library_run(tmp_path, {"PEMU_REPR": "all"})
    quiet, loud = seen["responses"]
    assert loud == quiet

    program, extra = list(seen["untraced"]), []
    for statement in seen["traced"]:
        if program and statement == program[0]:
            program.pop(0)
        else:
            extra.append(table_and_params(statement))
    assert program == [], "a statement of the program's went missing"
    # The book's author, loaded once and then kept by it; the slim book's deferred
    # author_id, then its author. Never the query sets, nor the lazy reader.
    assert extra == [("library_author", [1]), ("library_book", [2]), ("library_author", [1])]

    (document,) = [decode(data) for data in seen["traces"]]
    records = all_records(document)
    # The trace holds the program's statements, not those its reprs ran.
    queries = [[q["sql"], q["params"]] for q in records if q["type"] == "django_query"]
    assert queries == seen["untraced"]
    (view,) = [r for r in records if r.get("co_name") == "shelf" and r["event"] == "return"]
    shown = view["locals"]
    assert shown["book"] == "<Book: Emma by Jane Austen>"
    for name in ("books", "narrow", "reader"):
        assert shown[name].endswith(">") and " object at 0x" in shown[name], (name, shown[name])
