"""The "qualname" of frame records, for every kind of code, on every interpreter.

From 3.11 on the name comes from the code object's co_qualname; before, it is looked up
through the caller's locals, `self`, `cls`, a class body's namespace and the module globals.
"""

import _thread
import importlib
import inspect
import sys

import pytest
from conftest import FakeProfiler, all_records, decode, record, recording_config
from fixtures import qualnames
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
    "staticmethod": (qualnames.call_helper, (), "helper", None),
    "function known only under another name": (qualnames.call_hidden, (), "hidden", None),
    "module None": (qualnames.call_orphan, (), "orphan", "None.orphan"),
    "caller's namespace refuses the lookup": (qualnames.make_picky, (), "picky_target", None),
}


@lookup_rules_only
@pytest.mark.parametrize(
    "fn, args, co_name, expected", list(LOOKUP_CASES.values()), ids=list(LOOKUP_CASES)
)
def test_lookup_rules(fn, args, co_name, expected):
    names, _ = run(fn, *args)
    assert names[co_name] == [expected, expected]


@lookup_rules_only
def test_unprintable_module_name(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    names, _ = run(qualnames.call_unprintable_module)
    expected = "<unprintable Unprintable object>.unprintable_module"
    assert names["unprintable_module"] == [expected, expected]
    assert [type(u.exc_value) for u in unraisable] == [RuntimeError, RuntimeError]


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


# obj -> the name of the frame of probe(obj); each shows one step of the static lookup.
SELF_LOOKUPS = {
    "plain method": (qualnames.Plain, f"{M}.Plain.probe"),
    "inherited method": (qualnames.Derived, f"{M}.Plain.probe"),
    "instance attribute before a method": (
        lambda: qualnames.with_own(qualnames.Plain(), qualnames.stand_in),
        f"{M}.stand_in",
    ),
    "instance attribute that is the lookup's own not-found mark": (
        lambda: qualnames.with_own(qualnames.Plain(), inspect._sentinel),
        f"{M}.Plain.probe",
    ),
    "property before an instance attribute": (
        lambda: qualnames.with_own(qualnames.WithProperty(), 5),
        f"{M}.WithProperty.probe",
    ),
    "__slots__, no instance dict": (qualnames.Slotted, f"{M}.Slotted.probe"),
    "metaclass other than type": (qualnames.WithMeta, f"{M}.WithMeta.probe"),
    "class hiding the instance dict": (
        lambda: stand_in_instance(qualnames.ShadowedDict),
        f"{M}.ShadowedDict.probe",
    ),
    "metaclass showing another __dict__": (qualnames.Lying, f"{M}.stand_in"),
    "class found through its metaclass": (lambda: qualnames.Probed, f"{M}.ProbingMeta.probe"),
    "module object": (qualnames.module_holding_probe, f"{M}.stand_in"),
    "object without the name": (object, None),
}


@lookup_rules_only
@pytest.mark.parametrize("make, expected", list(SELF_LOOKUPS.values()), ids=list(SELF_LOOKUPS))
def test_self_lookup_as_getattr_static(make, expected):
    obj = make()
    assert named_by_python(obj, "probe") == expected
    names, _ = run(qualnames.call_probe, obj)
    assert names["probe"] == [expected, expected]


# Replacements in inspect: the recorder's names follow them as the Python function would.
REPLACED = {
    "getattr_static itself": ("getattr_static", lambda obj, name: qualnames.top),
    "one of its helpers": ("_check_instance", lambda obj, name: inspect._sentinel),
}


@lookup_rules_only
@pytest.mark.parametrize("attribute, replacement", list(REPLACED.values()), ids=list(REPLACED))
def test_self_lookup_with_inspect_replaced(monkeypatch, attribute, replacement):
    obj = qualnames.with_own(qualnames.Plain(), qualnames.stand_in)
    names, _ = run(qualnames.call_probe, obj)  # inspect's own functions, looked at once
    assert names["probe"] == [f"{M}.stand_in"] * 2
    monkeypatch.setattr(inspect, attribute, replacement)
    expected = named_by_python(obj, "probe")
    assert expected != f"{M}.stand_in"
    names, _ = run(qualnames.call_probe, obj)
    assert names["probe"] == [expected, expected]
