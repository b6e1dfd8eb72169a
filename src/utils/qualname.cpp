#include "utils/qualname.hpp"

#include "utils/errors.hpp"
#include "utils/names.hpp"
#include "utils/static_lookup.hpp"
#include "utils/values.hpp"

#include <array>

namespace pemu {

namespace {

// Looks up `key` in a mapping: the value, nullptr for a KeyError, or
// PyErrOccurred for any other failure.
Ref lookup_item(PyObject* mapping, PyObject* key, bool& other_error) {
    other_error = false;
    if (PyDict_CheckExact(mapping)) {
        // A missing key is the common answer: no KeyError is made for it.
        PyObject* found = PyDict_GetItemWithError(mapping, key);
        if (found != nullptr) return Ref::borrow(found);
        other_error = PyErr_Occurred() != nullptr;
        if (other_error) PyErr_Clear();
        return Ref();
    }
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

// obj.name; empty when the read raises AttributeError (which only ends the
// look-up, without a name).
Ref attribute_or_none(PyObject* obj, PyObject* name) {
    PyObject* value = nullptr;
    if (compat::lookup_attr(obj, name, &value) < 0) throw_py_error();
    return Ref::steal(value);
}

// "module.qualname" of the functions met last, kept while the entry holds both
// exact str objects: their text cannot change, and the same function is met on
// every call of the code.
class JoinedNames {
  public:
    const std::optional<std::string>& of(PyObject* module, PyObject* qualname) {
        auto hash =
            reinterpret_cast<uintptr_t>(module) ^ (reinterpret_cast<uintptr_t>(qualname) >> 4);
        Entry& entry = entries_[(hash >> 4) % kEntries];
        if (entry.module.get() != module || entry.qualname.get() != qualname) {
            entry.text = qualified_name(module, qualname);
            entry.module = Ref::borrow(module);
            entry.qualname = Ref::borrow(qualname);
        }
        return entry.text;
    }

  private:
    struct Entry {
        Ref module;
        Ref qualname;
        std::optional<std::string> text;
    };
    static constexpr size_t kEntries = 64;
    std::array<Entry, kEntries> entries_{};
};

JoinedNames& joined_names() {
    static auto* names = new JoinedNames();  // kept for the process, as names() is
    return *names;
}

// "module.qualname" of the object a look-up rule found, from its __module__ and
// __qualname__; only exact str values are joined (see qualified_name).
std::optional<std::string> module_and_qualname(PyObject* obj) {
    if (PyFunction_Check(obj)) {  // an exact type check
        // The function type is fixed and both attributes are data descriptors
        // over these fields (an unset __module__ reads as None: a function
        // defined in globals without "__name__").
        auto* function = reinterpret_cast<PyFunctionObject*>(obj);
        PyObject* module = function->func_module != nullptr ? function->func_module : Py_None;
        PyObject* qualname = function->func_qualname;
        if (PyUnicode_CheckExact(module) && PyUnicode_CheckExact(qualname)) {
            return joined_names().of(module, qualname);
        }
        return qualified_name(module, qualname);
    }
    Ref module = attribute_or_none(obj, names().__module__);
    if (!module) return std::nullopt;
    Ref qualname = attribute_or_none(obj, names().__qualname__);
    if (!qualname) return std::nullopt;
    return qualified_name(module.get(), qualname.get());
}

// globals[name]; empty when a plain dict does not hold it (a KeyError would
// only end the look-up).
Ref global_named(PyObject* globals, PyObject* name) {
    if (!PyDict_CheckExact(globals)) return check(PyObject_GetItem(globals, name));
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found == nullptr && PyErr_Occurred()) throw_py_error();
    return Ref::borrow(found);
}

// frame.f_locals[key], with lookup_item's outcomes. Before 3.11 reading f_locals
// copies all of the frame's fast locals into its dict: one slot is read instead
// where that gives the same answer.
Ref frame_local(PyFrameObject* frame, PyObject* key, bool& other_error) {
    other_error = false;
    PyObject* value = nullptr;
    switch (compat::frame_local_slot(frame, key, &value)) {
        case compat::LocalSlot::bound:
            return Ref::borrow(value);
        case compat::LocalSlot::unbound:
            return Ref();
        case compat::LocalSlot::in_dict:
            // Without a dict yet, the refresh would make one of fast locals only.
            return value != nullptr ? lookup_item(value, key, other_error) : Ref();
        case compat::LocalSlot::unknown:
            break;
    }
    Ref locals = check(PyObject_GetAttr(reinterpret_cast<PyObject*>(frame), names().f_locals));
    return lookup_item(locals.get(), key, other_error);
}

}  // namespace

std::optional<std::string> get_qualname_inner(PyFrameObject* frame, PyObject* co_name) {
    const Names& n = names();
    auto* back = PyFrame_GetBack(frame);
    if (back == nullptr) return std::nullopt;
    Ref hold_back = Ref::steal(reinterpret_cast<PyObject*>(back));
    bool failed = false;

    // A nested function called by its definer, or any function called from
    // module level: the caller holds it under its name.
    if (Ref function = frame_local(back, co_name, failed)) {
        return module_and_qualname(function.get());
    }
    if (failed) return std::nullopt;

    if (Ref self = frame_local(frame, n.self, failed)) {
        Ref inspect = import_module(n.mod_inspect);
        Ref attribute = getattr_static(inspect.get(), self.get(), co_name);
        if (!attribute) return std::nullopt;
        Ref builtins = import_module(n.mod_builtins);
        Ref property = check(PyObject_GetAttr(builtins.get(), n.property));
        int is_property = PyObject_IsInstance(attribute.get(), property.get());
        if (is_property < 0) throw_py_error();
        if (is_property) {
            attribute = attribute_or_none(attribute.get(), n.fget);
            if (!attribute) return std::nullopt;
        }
        return module_and_qualname(attribute.get());
    }
    if (failed) return std::nullopt;

    if (Ref cls = frame_local(frame, n.cls, failed)) {
        if (PyType_Check(cls.get())) {
            Ref inspect = import_module(n.mod_inspect);
            Ref attribute = getattr_static(inspect.get(), cls.get(), co_name);
            if (!attribute) return std::nullopt;
            return module_and_qualname(attribute.get());
        }
    } else if (failed) {
        return std::nullopt;
    }

    Ref globals = check(compat::frame_globals(frame));
    if (Ref qualname = frame_local(frame, n.__qualname__, failed)) {
        // Globals without "__name__" name the class by its __qualname__ alone.
        Ref module_name = stored_item(globals.get(), n.__name__);
        return qualified_name(module_name.get(), qualname.get());
    }
    if (failed) return std::nullopt;
    Ref function = global_named(globals.get(), co_name);
    if (!function) return std::nullopt;
    return module_and_qualname(function.get());
}

}  // namespace pemu
