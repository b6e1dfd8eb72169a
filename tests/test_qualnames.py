"""The "qualname" of frame records, for every kind of code, on every interpreter.

From 3.11 on the name comes from the code object's co_qualname; before, it is looked up
through the caller's locals, `self`, `cls`, a class body's namespace and the module globals.
"""

import _thread
import gc
import importlib
import inspect
import logging
import sys
import weakref

import pytest
from conftest import FakeProfiler, all_records, decode, record, recording_config
from fixtures import hostile_names, qualnames, templates
from pemu import _pemu

M = "fixtures.qualnames"
BODY = "fixtures.qualnames_body"
LOOKED_UP = sys.version_info < (3, 11)
lookup_rules_only = pytest.mark.skipif(
    not LOOKED_UP, reason="names come from co_qualname on this interpreter"
)


def names_of(profiler):
    """co_name -> the qualnames of its records, in record order."""
    names = {}
    for rec in all_records(decode(profiler.native_profiler.build_trace())):
        if rec["type"] == "frame":  # not the exception record of a raising call
            names.setdefault(rec["co_name"], []).append(rec["qualname"])
    return names


def run(fn, *args):
    profiler, result = record(fn, *args)
    return names_of(profiler), result


# The classmethod found on the class has no __qualname__ before 3.10.
CLASSMETHOD = None if sys.version_info < (3, 10) else f"{M}.Cart.make"


def both(name):
    """The name of the call record and of the return record."""
    return [name, name]


def class_body(name):
    # Before 3.11 a class body is named by the __qualname__ in its namespace, which its
    # first instructions store: at the call the namespace does not hold it yet, and the
    # class is not a global yet either.
    return [None if LOOKED_UP else name, name]


KINDS = {
    "module-level function called from another function": (
        qualnames.calls_top,
        "top",
        both(f"{M}.top"),
    ),
    "module-level function called from the harness": (qualnames.top, "top", both(f"{M}.top")),
    "method via self": (qualnames.use_cart, "count", both(f"{M}.Cart.count")),
    "__init__ via self": (qualnames.use_cart, "__init__", both(f"{M}.Cart.__init__")),
    "property getter": (qualnames.use_cart, "total", both(f"{M}.Cart.total")),
    "classmethod via cls": (
        qualnames.use_cart,
        "make",
        both(CLASSMETHOD if LOOKED_UP else f"{M}.Cart.make"),
    ),
    # A global of the same name exists: the caller's local decides.
    "nested function called by its definer": (
        qualnames.outer,
        "twin",
        both(f"{M}.outer.<locals>.twin"),
    ),
    "class body": (qualnames.make_nested, "Shell", class_body(f"{M}.make_nested.<locals>.Shell")),
    "nested class body": (
        qualnames.make_nested,
        "Core",
        class_body(f"{M}.make_nested.<locals>.Shell.Core"),
    ),
}


@pytest.mark.parametrize("fn, co_name, expected", list(KINDS.values()), ids=list(KINDS))
def test_kind_of_code(fn, co_name, expected):
    names, _ = run(fn)
    assert names[co_name] == expected


def test_module_body_and_its_calls(monkeypatch):
    monkeypatch.delitem(sys.modules, BODY, raising=False)
    names, module = run(importlib.import_module, BODY)
    assert module.CALLED == 1
    assert names["<module>"] == [f"{BODY}.<module>"] * 2
    # Called from module level: the caller's locals are the module's globals.
    assert names["at_import"] == [f"{BODY}.at_import"] * 2
    assert names["Outer"] == class_body(f"{BODY}.Outer")
    assert names["Inner"] == class_body(f"{BODY}.Outer.Inner")


# (fn, args, co_name, name before 3.11); every record is stored, named or not.
LOOKUP_CASES = {
    "caller's local of the same name is an int": (qualnames.int_shadow, (), "victim", None),
    "self that is not the method's object": (
        qualnames.call_not_a_method,
        (),
        "not_a_method",
        None,
    ),
    "cls holding an instance falls to the globals": (
        qualnames.call_takes_cls,
        (5,),
        "takes_cls",
        f"{M}.takes_cls",
    ),
    "cls holding a class without the function": (
        qualnames.call_takes_cls,
        (int,),
        "takes_cls",
        None,
    ),
    "bound method the caller holds under the name": (
        qualnames.call_bound,
        (),
        "count",
        f"{M}.Cart.count",
    ),
    "staticmethod": (qualnames.call_helper, (), "helper", None),
    "function known only under another name": (qualnames.call_hidden, (), "hidden", None),
    # A function's __module__ is None when its globals had no "__name__".
    "module None": (qualnames.call_orphan, (), "orphan", "orphan"),
    # Its storage is read: its own __getitem__, which would refuse, is not asked.
    "caller's namespace would refuse the lookup": (
        qualnames.make_picky,
        (),
        "picky_target",
        f"{M}.picky_target",
    ),
}


@lookup_rules_only
@pytest.mark.parametrize(
    "fn, args, co_name, expected", list(LOOKUP_CASES.values()), ids=list(LOOKUP_CASES)
)
def test_lookup_rules(fn, args, co_name, expected):
    names, _ = run(fn, *args)
    assert names[co_name] == [expected, expected]


@lookup_rules_only
def test_module_name_that_is_no_str(monkeypatch):
    # Its str() is the program's code: the module part is left out, nothing is run.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    names, _ = run(qualnames.call_unprintable_module)
    assert names["unprintable_module"] == ["unprintable_module"] * 2
    assert unraisable == []
    assert qualnames.Unprintable.calls == 0


class Counted:
    """Counts every method of its own that the recorder could run."""

    calls = []

    def __init__(self, text="counted"):
        self.text = text

    def __str__(self):
        Counted.calls.append("__str__")
        return self.text

    def __repr__(self):
        Counted.calls.append("__repr__")
        return self.text

    def __eq__(self, other):
        Counted.calls.append("__eq__")
        return NotImplemented

    def __hash__(self):
        Counted.calls.append("__hash__")
        return 0


class HostileName(str):
    """A str whose own methods say another text than its characters."""

    def __str__(self):
        Counted.calls.append("str.__str__")
        return "hostile"

    def __eq__(self, other):
        Counted.calls.append("str.__eq__")
        return False

    def __hash__(self):
        Counted.calls.append("str.__hash__")
        return 0


TEMPLATE = """
def f():
    return 1

class C:
    pass

f()
"""

# globals the code runs with -> the module part of its names. Only an exact str names
# the module: code run by exec() with a namespace of its own, a template engine's
# compiled template or generated code is named by its qualified name alone.
MODULE_NAMES = {
    "no __name__": ({}, ""),
    "__name__ None": ({"__name__": None}, ""),
    "__name__ an int": ({"__name__": 42}, ""),
    "__name__ an object of the program's": ({"__name__": Counted("tmpl")}, ""),
    "__name__ a str subclass with its own methods": ({"__name__": HostileName("tmpl")}, ""),
    "__name__ a str": ({"__name__": "tmpl"}, "tmpl."),
}


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("namespace, prefix", list(MODULE_NAMES.values()), ids=list(MODULE_NAMES))
def test_code_run_without_a_module_name(caplog, namespace, prefix):
    caplog.set_level(logging.DEBUG, logger="pemu")
    Counted.calls.clear()
    code = compile(TEMPLATE, "<template>", "exec")
    names, _ = run(exec, code, dict(namespace))
    assert names == {
        "<module>": [f"{prefix}<module>"] * 2,
        "f": [f"{prefix}f"] * 2,
        "C": class_body(f"{prefix}C"),
    }
    assert [r.getMessage() for r in caplog.records if r.name == "pemu"] == []
    assert Counted.calls == []


def test_module_name_object_is_not_kept_alive():
    name = Counted("tmpl")
    gone = weakref.ref(name)
    code = compile(TEMPLATE, "<template>", "exec")
    run(exec, code, {"__name__": name})
    del name
    gc.collect()
    assert gone() is None  # while the code, and what the recorder keeps of it, lives on
    assert code.co_name == "<module>"


def test_template_rendered_by_jinja2():
    profiler, html = record(templates.render_page, ["a", "b"])
    assert html == "<ul><li>a</li><li>b</li></ul>"
    records = all_records(decode(profiler.native_profiler.build_trace()))
    by_name = {}
    for rec in records:
        by_name.setdefault(rec["co_name"], []).append(rec)
    page = by_name["render_page"][0]
    # The engine's own frames between them are library code: the template's frames
    # are children of the frame that rendered it, and its macro's of the template's.
    assert {r["qualname"] for r in by_name["root"]} == {"root"}
    assert {r["user_code_call_site"]["call_frame_id"] for r in by_name["root"]} == {
        page["frame_id"]
    }
    root_ids = {r["frame_id"] for r in by_name["root"]}
    assert len(by_name["macro"]) == 4  # a call and a return per item
    for rec in by_name["macro"]:
        assert rec["user_code_call_site"]["call_frame_id"] in root_ids
        assert rec["qualname"] == (None if LOOKED_UP else "root.<locals>.macro")


def test_frame_without_caller():
    profiler = FakeProfiler(config=recording_config())
    _pemu.register_profiler(profiler)
    _pemu.register_noop_profiler()
    done = _thread.allocate_lock()
    done.acquire()

    class ReleasedAfterTheReturn:
        def __del__(self):
            done.release()

    def install():
        sys.setprofile(profiler.native_profiler.register_threading_profiler)

    finished = []
    # The function is the first frame of the new thread: its f_back is None.
    _thread.start_new_thread(qualnames.first_frame, (install, finished, ReleasedAfterTheReturn()))
    assert done.acquire(timeout=60)
    assert finished
    names = names_of(profiler)
    # The hook was installed while first_frame ran: only its return is recorded.
    expected = None if LOOKED_UP else f"{M}.first_frame"
    assert names["first_frame"] == [expected]


def named_by_python(obj, name):
    """The name the self rule gives, computed with inspect.getattr_static itself."""
    try:
        attribute = inspect.getattr_static(obj, name)
        if isinstance(attribute, property):
            attribute = attribute.fget
        return f"{attribute.__module__}.{attribute.__qualname__}"
    except Exception:
        return None


def stand_in_instance(cls):
    obj = cls()
    obj.probe = qualnames.stand_in  # an ordinary attribute: the instance's real dict
    return obj


# obj -> the name of the frame of probe(obj), and whether inspect.getattr_static finds
# the same without running the program's code; each shows one step of the static lookup.
SELF_LOOKUPS = {
    "plain method": (qualnames.Plain, f"{M}.Plain.probe", True),
    "inherited method": (qualnames.Derived, f"{M}.Plain.probe", True),
    "instance attribute before a method": (
        lambda: qualnames.with_own(qualnames.Plain(), qualnames.stand_in),
        f"{M}.stand_in",
        True,
    ),
    "instance attribute that is the lookup's own not-found mark": (
        lambda: qualnames.with_own(qualnames.Plain(), inspect._sentinel),
        f"{M}.Plain.probe",
        True,
    ),
    "property before an instance attribute": (
        lambda: qualnames.with_own(qualnames.WithProperty(), 5),
        f"{M}.WithProperty.probe",
        True,
    ),
    "__slots__, no instance dict": (qualnames.Slotted, f"{M}.Slotted.probe", True),
    "metaclass other than type": (qualnames.WithMeta, f"{M}.WithMeta.probe", True),
    "class hiding the instance dict": (
        lambda: stand_in_instance(qualnames.ShadowedDict),
        f"{M}.ShadowedDict.probe",
        True,
    ),
    # inspect asks the metaclass's __getattribute__ for the class's __dict__; the
    # class's own namespace is read instead.
    "metaclass showing another __dict__": (qualnames.Lying, f"{M}.Lying.probe", False),
    "class found through its metaclass": (
        lambda: qualnames.Probed,
        f"{M}.ProbingMeta.probe",
        True,
    ),
    "module object": (qualnames.module_holding_probe, f"{M}.stand_in", True),
    "object without the name": (object, None, True),
}


@lookup_rules_only
@pytest.mark.parametrize(
    "make, expected, as_inspect", list(SELF_LOOKUPS.values()), ids=list(SELF_LOOKUPS)
)
def test_self_lookup_as_getattr_static(make, expected, as_inspect):
    obj = make()
    assert (named_by_python(obj, "probe") == expected) is as_inspect
    names, _ = run(qualnames.call_probe, obj)
    assert names["probe"] == [expected, expected]


def note_call(calls):
    return lambda *args: calls.append(args)


# What the program may have done to inspect: the recorder neither calls its functions
# (the program's own, once replaced) nor imports it.
INSPECT_CHANGES = {
    "getattr_static replaced": lambda mp, calls: mp.setattr(
        inspect, "getattr_static", note_call(calls)
    ),
    "one of its helpers replaced": lambda mp, calls: mp.setattr(
        inspect, "_check_instance", note_call(calls)
    ),
    "not imported": lambda mp, calls: mp.delitem(sys.modules, "inspect"),
}


@lookup_rules_only
@pytest.mark.parametrize("change", list(INSPECT_CHANGES.values()), ids=list(INSPECT_CHANGES))
def test_self_lookup_leaves_inspect_alone(monkeypatch, change):
    calls = []
    change(monkeypatch, calls)
    loaded = "inspect" in sys.modules
    obj = qualnames.with_own(qualnames.Plain(), qualnames.stand_in)
    names, _ = run(qualnames.call_probe, obj)
    assert names["probe"] == [f"{M}.stand_in"] * 2
    assert calls == []
    assert ("inspect" in sys.modules) is loaded


H = "fixtures.hostile_names"
# Before 3.11, names that only the program's code could give are left out.
GIVEN_UP = LOOKED_UP
# The classmethod object carries its function's names from 3.10 on.
LOUD_MAKE = None if sys.version_info < (3, 10) else f"{H}.Loud.make"

# fn -> {co_name: the qualnames of its records}. Each surrounding would run the
# program's code if a name were read through attribute or item access.
HOSTILE_SURROUNDINGS = {
    "class body in a namespace of the program's (__prepare__), with a cell": (
        hostile_names.make_body,
        {
            "target": both(f"{H}.make_body.<locals>.Body.target"),
            "Body": class_body(f"{H}.make_body.<locals>.Body"),
        },
    ),
    "method, property, classmethod, staticmethod of a class whose metaclass counts": (
        hostile_names.use_loud,
        {
            "method": both(f"{H}.Loud.method"),
            "total": both(f"{H}.Loud.total"),
            "make": both(LOUD_MAKE if LOOKED_UP else f"{H}.Loud.make"),
            "helper": both(None if LOOKED_UP else f"{H}.Loud.helper"),
        },
    ),
    # The caller holds the first class under the name: its names are the metaclass's
    # properties.
    "class body whose name holds a class of that metaclass": (
        hostile_names.redefine,
        {
            "Again": class_body(f"{H}.redefine.<locals>.Again")
            + both(None if GIVEN_UP else f"{H}.redefine.<locals>.Again"),
        },
    ),
    "class body whose name holds a class of type itself": (
        hostile_names.redefine_plain,
        {
            "Again": class_body(f"{H}.redefine_plain.<locals>.Again")
            + both(f"{H}.redefine_plain.<locals>.Again")
        },
    ),
    "method of a global object with __getattr__": (
        hostile_names.use_service,
        {"handle": both(f"{H}.Service.handle")},
    ),
    "function whose global is a wrapper answering by __getattr__": (
        hostile_names.delegated,
        {
            "delegated": both(None if GIVEN_UP else f"{H}.delegated"),
            "__call__": both(f"{H}.Delegating.__call__"),
        },
    ),
    "function decorated with functools.wraps": (
        hostile_names.greeted,
        {"greeted": both(f"{H}.greeted")},
    ),
    "function whose global is an update_wrapper object": (
        hostile_names.named_by_object,
        {"named_by_object": both(f"{H}.named_by_object")},
    ),
    "function whose global is an update_wrapper object with a __module__ property": (
        hostile_names.wrapped_by_object,
        {"wrapped_by_object": both(None if GIVEN_UP else f"{H}.wrapped_by_object")},
    ),
    "method held by a descriptor with a counting __get__": (
        hostile_names.use_host,
        {"run": both(f"{H}.Host.run")},
    ),
}


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    "fn, expected", list(HOSTILE_SURROUNDINGS.values()), ids=list(HOSTILE_SURROUNDINGS)
)
def test_names_in_hostile_surroundings(caplog, fn, expected):
    caplog.set_level(logging.DEBUG, logger="pemu")
    hostile_names.RAN.clear()
    names, _ = run(fn)
    assert hostile_names.RAN == []
    assert {co_name: names.get(co_name) for co_name in expected} == expected
    assert [r.getMessage() for r in caplog.records if r.name == "pemu"] == []


# What a look-up by attribute or item access would run: each notes its call.
NAIVE_READS = {
    "the class namespace's item": lambda: hostile_names.CountingNamespace(a=1)["a"],
    "a class's name through its metaclass": lambda: hostile_names.Loud.__qualname__,
    "a class's module property": lambda: type.__getattribute__(hostile_names.Loud, "__module__"),
    "the global object's __getattr__": lambda: getattr(hostile_names.service, "__qualname__", 0),
    "the wrapper's __getattr__": lambda: hostile_names.delegated.__qualname__,
    "the wrapper's __module__ property": lambda: hostile_names.wrapped_by_object.__module__,
    "the descriptor's __get__": lambda: hostile_names.Host().run,
}


@pytest.mark.parametrize("read", list(NAIVE_READS.values()), ids=list(NAIVE_READS))
def test_the_hostile_surroundings_note_what_runs(read):
    hostile_names.RAN.clear()
    read()
    assert hostile_names.RAN != []
