// The names the encoder writes for types, read from the type's own slots and
// never through a metaclass's attributes.
#pragma once

#include "utils/utils.hpp"

#include <string>

namespace pemu::encoder {

// A Python exception of a kind the reference catches with `except Exception`.
inline bool swallow_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// descr.__get__(obj) for a slot descriptor; empty when it raised an Exception.
inline Ref descr_get(PyObject* descr, PyObject* obj) {
    PyObject* result =
        Py_TYPE(descr)->tp_descr_get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    if (result == nullptr && !swallow_exception()) throw_py_error();
    return Ref::steal(result);
}

// serialize._type_name: "module.QualName", or the qualname alone for builtins.
std::string type_name(PyTypeObject* type);

// serialize._generic_text: "<module.QualName object at 0x…>".
std::string generic_text(PyObject* value);

}  // namespace pemu::encoder
