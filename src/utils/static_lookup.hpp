// Attributes read where the interpreter stores them, for naming code on 3.9 and
// 3.10 without running any of the program's code.
#pragma once

#include "utils/ref.hpp"

namespace pemu {

// What a read told: `value` when the object has the attribute, empty when it
// has none; `known` is false where only the program's own code could tell (a
// custom __getattribute__ or __getattr__, a property or other descriptor whose
// __get__ would run, a namespace that is no dict). The naming rule gives up
// there, as it does when a read fails.
struct Lookup {
    Ref value;
    bool known = true;

    static Lookup found(PyObject* borrowed) { return Lookup{Ref::borrow(borrowed), true}; }
    static Lookup absent() { return Lookup{}; }
    static Lookup unknown() { return Lookup{Ref(), false}; }
};

// What inspect.getattr_static(obj, name) finds (the instance's own dict, the
// classes of its MRO, the data-descriptor precedence, a class's metaclass), read
// from the namespaces themselves: a class's own dict rather than what its
// metaclass shows as __dict__, the instance dict from its slot rather than
// through a getter. inspect's own not-found mark in a namespace counts as not
// holding the name, as it does for inspect. Throws PyErrOccurred when a
// namespace is broken (an MRO that is no tuple).
Lookup static_member(PyObject* obj, PyObject* name);

// obj.name for the names a naming rule reads (__module__, __qualname__, a
// property's fget), as the interpreter's generic look-up finds it, where that
// runs nothing of the program's: a value in the instance dict or in a class's
// namespace, a slot read by its member descriptor, a class's own name fields.
// Any other descriptor, a custom __getattribute__ / __getattr__ (of the
// object's class or, for a class, of its metaclass) make it unknown.
Lookup stored_attribute(PyObject* obj, PyObject* name);

}  // namespace pemu
