#include "utils/static_lookup.hpp"

#include "utils/errors.hpp"
#include "utils/names.hpp"

#include <array>

// The native lookup follows inspect.getattr_static of 3.9 / 3.10 step by step,
// with the same C calls its Python makes (so that a custom __dict__ getter,
// metaclass or mapping behaves the same): _shadowed_dict, _check_instance,
// _check_class, the data-descriptor precedence and the metaclass pass.

namespace pemu {

namespace {

// Made once, on first use, and kept for the process's life like names().
struct LookupNames {
    PyObject* dunder_dict;
    PyObject* dunder_get;
    PyObject* dunder_set;
    PyObject* sentinel;
    PyObject* types;
    PyObject* getset_type;
    PyObject* member_type;
    std::array<PyObject*, 6> functions;  // getattr_static first, then its helpers
    std::array<PyObject*, 6> builtins;   // type, object, dict, and the exceptions caught
};

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw_py_error();
    return name;
}

const LookupNames& lookup_names() {
    static LookupNames* made = nullptr;
    if (made != nullptr) return *made;
    auto* fresh = new LookupNames{
        intern("__dict__"),
        intern("__get__"),
        intern("__set__"),
        intern("_sentinel"),
        intern("types"),
        intern("GetSetDescriptorType"),
        intern("MemberDescriptorType"),
        {intern("getattr_static"), intern("_is_type"), intern("_static_getmro"),
         intern("_shadowed_dict"), intern("_check_instance"), intern("_check_class")},
        {intern("type"), intern("object"), intern("dict"), intern("KeyError"),
         intern("AttributeError"), intern("TypeError")},
    };
    made = fresh;
    return *made;
}

// --- the lookup ---------------------------------------------------------------

// inspect's _sentinel, which stands for "not found" in every step: a namespace
// that holds the object itself counts as not holding the name.
PyObject* g_sentinel = nullptr;

bool present(const Ref& found) {
    return found && found.get() != g_sentinel;
}

// type.__dict__['__mro__'].__get__(klass): None (not iterable) when unset.
PyObject* static_mro(PyTypeObject* klass) {
    PyObject* mro = klass->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        throw_py_error();
    }
    return mro;
}

// A type's own namespace, as type.__dict__["__dict__"].__get__(entry) shows it.
PyObject* type_namespace(PyObject* entry) {
    if (!PyType_Check(entry)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '__dict__' for 'type' objects doesn't apply to a '%.100s' object",
                     Py_TYPE(entry)->tp_name);
        throw_py_error();
    }
    PyObject* dict = reinterpret_cast<PyTypeObject*>(entry)->tp_dict;
    if (dict == nullptr || !PyDict_CheckExact(dict)) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw_py_error();
    }
    return dict;
}

// dict[key] of a plain dict, borrowed: nullptr for a KeyError.
PyObject* dict_item(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) throw_py_error();
    return found;
}

bool is_own_dict_descriptor(PyObject* found, PyObject* entry) {
    if (!Py_IS_TYPE(found, &PyGetSetDescr_Type)) return false;
    auto* descr = reinterpret_cast<PyDescrObject*>(found);
    return descr->d_name != nullptr && PyUnicode_Check(descr->d_name) &&
           PyUnicode_CompareWithASCIIString(descr->d_name, "__dict__") == 0 &&
           reinterpret_cast<PyObject*>(descr->d_type) == entry;
}

// _shadowed_dict(klass): the first "__dict__" of the MRO that is not the
// type's own slot descriptor, or empty. `type` itself never shadows it (its
// namespace and object's are fixed), the common case.
Ref shadowed_dict(PyTypeObject* klass) {
    if (klass == &PyType_Type) return Ref();
    Ref mro = Ref::borrow(static_mro(klass));
    PyObject* dunder_dict = lookup_names().dunder_dict;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(mro.get(), i);
        PyObject* found = dict_item(type_namespace(entry), dunder_dict);
        if (found != nullptr && !is_own_dict_descriptor(found, entry)) return Ref::borrow(found);
    }
    return Ref();
}

bool shadows_dict(PyTypeObject* klass) {
    return present(shadowed_dict(klass));
}

// entry.__dict__[name] inside `try: ... except KeyError: pass`: empty for a KeyError.
Ref class_dict_item(PyObject* entry, PyObject* name) {
    if (Py_IS_TYPE(entry, &PyType_Type)) {
        // type's own __dict__ descriptor answers: the namespace itself.
        return Ref::borrow(dict_item(type_namespace(entry), name));
    }
    Ref found = Ref::steal(PyObject_GetAttr(entry, lookup_names().dunder_dict));
    if (found) found = Ref::steal(PyObject_GetItem(found.get(), name));
    if (found) return found;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_py_error();
    PyErr_Clear();
    return Ref();
}

// The first namespace along `mro` whose metaclass does not shadow __dict__
// and that holds `name` (_check_class, and getattr_static's metaclass pass).
Ref first_in_namespaces(PyObject* mro_tuple, PyObject* name) {
    Ref mro = Ref::borrow(mro_tuple);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(mro.get(), i);
        if (shadows_dict(Py_TYPE(entry))) continue;
        if (Ref found = class_dict_item(entry, name)) return found;
    }
    return Ref();
}

Ref check_class(PyTypeObject* klass, PyObject* name) {
    return first_in_namespaces(static_mro(klass), name);
}

// _check_instance: object.__getattribute__(obj, "__dict__"), {} when it has
// none, then dict.get.
Ref check_instance(PyObject* obj, PyObject* name) {
    Ref dict = Ref::steal(PyObject_GenericGetAttr(obj, lookup_names().dunder_dict));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py_error();
        PyErr_Clear();
        return Ref();
    }
    if (!PyDict_Check(dict.get())) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor 'get' for 'dict' objects doesn't apply to a '%.100s' object",
                     Py_TYPE(dict.get())->tp_name);
        throw_py_error();
    }
    return Ref::borrow(dict_item(dict.get(), name));
}

bool is_data_descriptor(PyObject* attribute) {
    const LookupNames& ln = lookup_names();
    return present(check_class(Py_TYPE(attribute), ln.dunder_get)) &&
           present(check_class(Py_TYPE(attribute), ln.dunder_set));
}

Ref native_getattr_static(PyObject* obj, PyObject* name) {
    Ref instance_result;
    PyTypeObject* klass;
    if (!PyType_Check(obj)) {
        klass = Py_TYPE(obj);
        Ref dict_attr = shadowed_dict(klass);
        if (!present(dict_attr) || Py_IS_TYPE(dict_attr.get(), &PyMemberDescr_Type)) {
            instance_result = check_instance(obj, name);
        }
    } else {
        klass = reinterpret_cast<PyTypeObject*>(obj);
    }
    Ref klass_result = check_class(klass, name);
    if (present(instance_result) && present(klass_result) &&
        is_data_descriptor(klass_result.get())) {
        return klass_result;
    }
    if (present(instance_result)) return instance_result;
    if (present(klass_result)) return klass_result;
    if (obj == reinterpret_cast<PyObject*>(klass)) {
        // For types the metaclass is searched too; what it finds is returned as is.
        if (Ref found = first_in_namespaces(static_mro(Py_TYPE(obj)), name)) return found;
    }
    return Ref();  // where inspect's raises AttributeError
}

// --- whether inspect's own function is the one mirrored ---------------------------

// What the native lookup relies on in `inspect`, checked again whenever one of
// the namespaces involved changes. The references keep the identities
// compared valid; the state is never released, like names().
struct InspectState {
    Ref module;
    Ref namespace_dict;
    uint64_t namespace_version = 0;
    Ref builtins;
    uint64_t builtins_version = 0;
    Ref types;
    uint64_t types_version = 0;
    std::array<Ref, 6> functions;
    std::array<Ref, 6> codes;
    Ref defaults;
    bool mirrored = false;
};

InspectState& inspect_state() {
    static auto* state = new InspectState();
    return *state;
}

bool unchanged(const InspectState& st, PyObject* module, PyObject* dict) {
    if (st.module.get() != module || st.namespace_dict.get() != dict ||
        st.namespace_version != compat::dict_version(dict)) {
        return false;
    }
    if (!st.mirrored) return true;
    if (st.builtins_version != compat::dict_version(st.builtins.get()) ||
        st.types_version != compat::dict_version(st.types.get())) {
        return false;
    }
    for (size_t i = 0; i < st.functions.size(); ++i) {
        if (PyFunction_GET_CODE(st.functions[i].get()) != st.codes[i].get()) return false;
    }
    return PyFunction_GET_DEFAULTS(st.functions[0].get()) == st.defaults.get();
}

// The builtins inspect's functions run with: the module's "__builtins__" (its
// dict when a module), which 3.10 also stores in each function.
PyObject* namespace_builtins(PyObject* dict) {
    PyObject* builtins = PyDict_GetItemWithError(dict, names().__builtins__);
    if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    return builtins != nullptr && PyDict_CheckExact(builtins) ? builtins : nullptr;
}

bool holds(PyObject* dict, PyObject* key, PyObject* expected) {
    return PyDict_GetItemWithError(dict, key) == expected;
}

// Whether inspect's namespace holds the functions mirrored, unchanged, and
// the builtins and `types` they use are the real ones. Fills `st` when so.
bool check_mirrored(InspectState& st, PyObject* dict) {
    const LookupNames& ln = lookup_names();
    PyObject* builtins = namespace_builtins(dict);
    if (builtins == nullptr) return false;
    const std::array<PyObject*, 6> real_builtins = {reinterpret_cast<PyObject*>(&PyType_Type),
                                                    reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                                    reinterpret_cast<PyObject*>(&PyDict_Type),
                                                    PyExc_KeyError,
                                                    PyExc_AttributeError,
                                                    PyExc_TypeError};
    for (size_t i = 0; i < real_builtins.size(); ++i) {
        if (!holds(builtins, ln.builtins[i], real_builtins[i])) return false;
    }
    PyObject* types = PyDict_GetItemWithError(dict, ln.types);
    if (types == nullptr || !PyModule_CheckExact(types)) return false;
    PyObject* types_dict = PyModule_GetDict(types);
    if (types_dict == nullptr || !PyDict_CheckExact(types_dict) ||
        !holds(types_dict, ln.getset_type, reinterpret_cast<PyObject*>(&PyGetSetDescr_Type)) ||
        !holds(types_dict, ln.member_type, reinterpret_cast<PyObject*>(&PyMemberDescr_Type))) {
        return false;
    }
    std::array<PyObject*, 6> functions{};
    for (size_t i = 0; i < functions.size(); ++i) {
        PyObject* function = PyDict_GetItemWithError(dict, ln.functions[i]);
        if (function == nullptr || !PyFunction_Check(function) ||
            PyFunction_GET_GLOBALS(function) != dict ||
            PyFunction_GET_CLOSURE(function) != nullptr) {
            return false;
        }
        PyObject* own_builtins = compat::function_builtins(function);
        if (own_builtins != nullptr && own_builtins != builtins) return false;
        auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
        if (PyUnicode_Compare(code->co_name, ln.functions[i]) != 0) return false;
        functions[i] = function;
    }
    // getattr_static(obj, attr, default=_sentinel): raises when nothing is found.
    PyObject* defaults = PyFunction_GET_DEFAULTS(functions[0]);
    PyObject* sentinel = PyDict_GetItemWithError(dict, ln.sentinel);
    if (defaults == nullptr || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 1 ||
        sentinel == nullptr || PyTuple_GET_ITEM(defaults, 0) != sentinel) {
        return false;
    }
    st.builtins = Ref::borrow(builtins);
    st.builtins_version = compat::dict_version(builtins);
    st.types = Ref::borrow(types_dict);
    st.types_version = compat::dict_version(types_dict);
    for (size_t i = 0; i < functions.size(); ++i) {
        st.functions[i] = Ref::borrow(functions[i]);
        st.codes[i] = Ref::borrow(PyFunction_GET_CODE(functions[i]));
    }
    st.defaults = Ref::borrow(defaults);
    g_sentinel = sentinel;
    return true;
}

bool mirrored(PyObject* inspect) {
    if (!compat::native_getattr_static || !PyModule_CheckExact(inspect)) return false;
    PyObject* dict = PyModule_GetDict(inspect);
    if (dict == nullptr || !PyDict_CheckExact(dict)) return false;
    InspectState& st = inspect_state();
    if (unchanged(st, inspect, dict)) return st.mirrored;
    st.mirrored = false;
    bool ok = check_mirrored(st, dict);
    if (PyErr_Occurred()) throw_py_error();
    // Held so that neither can be replaced by another at the same address.
    st.module = Ref::borrow(inspect);
    st.namespace_dict = Ref::borrow(dict);
    st.namespace_version = compat::dict_version(dict);
    st.mirrored = ok;
    return ok;
}

Ref python_getattr_static(PyObject* inspect, PyObject* obj, PyObject* name) {
    Ref function = check(PyObject_GetAttr(inspect, names().getattr_static));
    return check(PyObject_CallFunctionObjArgs(function.get(), obj, name, nullptr));
}

}  // namespace

Ref getattr_static(PyObject* inspect, PyObject* obj, PyObject* name) {
    if (mirrored(inspect)) return native_getattr_static(obj, name);
    return python_getattr_static(inspect, obj, name);
}

}  // namespace pemu
