#include "utils/qualname.hpp"

#include "utils/errors.hpp"
#include "utils/names.hpp"
#include "utils/values.hpp"

namespace pemu {

namespace {

// Looks up `key` in a mapping: the value, nullptr for a KeyError, or
// PyErrOccurred for any other failure.
Ref lookup_item(PyObject* mapping, PyObject* key, bool& other_error) {
    other_error = false;
    PyObject* value = PyObject_GetItem(mapping, key);
    if (value != nullptr) return Ref::steal(value);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    } else {
        PyErr_Clear();
        other_error = true;
    }
    return Ref();
}

std::string module_and_qualname(PyObject* obj) {
    Ref module = check(PyObject_GetAttr(obj, names().__module__));
    Ref qualname = check(PyObject_GetAttr(obj, names().__qualname__));
    return join_names(module.get(), qualname.get());
}

Ref getattr_static(PyObject* obj, PyObject* name) {
    Ref inspect = import_module(names().mod_inspect);
    Ref function = check(PyObject_GetAttr(inspect.get(), names().getattr_static));
    return check(PyObject_CallFunctionObjArgs(function.get(), obj, name, nullptr));
}

}  // namespace

std::optional<std::string> get_qualname_inner(PyFrameObject* frame, PyObject* co_name) {
    const Names& n = names();
    auto* frame_obj = reinterpret_cast<PyObject*>(frame);
    Ref back = check(PyObject_GetAttr(frame_obj, n.f_back));
    if (back.get() == Py_None) return std::nullopt;
    bool failed = false;

    // A nested function called by its definer, or any function called from
    // module level: the caller holds it under its name.
    Ref caller_locals = check(PyObject_GetAttr(back.get(), n.f_locals));
    if (Ref function = lookup_item(caller_locals.get(), co_name, failed)) {
        return module_and_qualname(function.get());
    }
    if (failed) return std::nullopt;

    Ref locals = check(PyObject_GetAttr(frame_obj, n.f_locals));
    if (Ref self = lookup_item(locals.get(), n.self, failed)) {
        Ref attribute = getattr_static(self.get(), co_name);
        Ref builtins = import_module(n.mod_builtins);
        Ref property = check(PyObject_GetAttr(builtins.get(), n.property));
        int is_property = PyObject_IsInstance(attribute.get(), property.get());
        if (is_property < 0) throw_py_error();
        if (is_property) attribute = check(PyObject_GetAttr(attribute.get(), n.fget));
        return module_and_qualname(attribute.get());
    }
    if (failed) return std::nullopt;

    if (Ref cls = lookup_item(locals.get(), n.cls, failed)) {
        if (PyType_Check(cls.get())) {
            return module_and_qualname(getattr_static(cls.get(), co_name).get());
        }
    } else if (failed) {
        return std::nullopt;
    }

    Ref globals = check(PyObject_GetAttr(frame_obj, n.f_globals));
    if (Ref qualname = lookup_item(locals.get(), n.__qualname__, failed)) {
        Ref module_name = get_item(globals.get(), n.__name__);
        return join_names(module_name.get(), qualname.get());
    }
    if (failed) return std::nullopt;
    Ref function = check(PyObject_GetItem(globals.get(), co_name));
    return module_and_qualname(function.get());
}

}  // namespace pemu
