#include "utils/static_lookup.hpp"

#include "utils/errors.hpp"
#include "utils/names.hpp"

// Every read here is of storage: a dict's entries through the PyDict C API
// (which never calls a dict subclass's own methods), a type's tp_dict and MRO,
// an object's dict slot, a member slot. The keys are exact str names, so no
// hash or comparison of the program's runs either. Nothing is called: no
// attribute look-up through tp_getattro, no descriptor's __get__, no
// inspect function (the program may have replaced it).

namespace pemu {

namespace {

// Made once, on first use, and kept for the process's life like names().
struct LookupNames {
    PyObject* dunder_dict;
    PyObject* dunder_get;
    PyObject* dunder_set;
    PyObject* sentinel;
};

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw_py_error();
    return name;
}

const LookupNames& lookup_names() {
    static LookupNames* made = nullptr;
    if (made != nullptr) return *made;
    made = new LookupNames{intern("__dict__"), intern("__get__"), intern("__set__"),
                           intern("_sentinel")};
    return *made;
}

// dict[key] as the dict stores it, borrowed: nullptr when absent.
PyObject* dict_item(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) throw_py_error();
    return found;
}

// inspect's _sentinel, which stands for "not found" in getattr_static: a
// namespace that holds it counts as not holding the name. Read from the loaded
// module's dict (nullptr when inspect is not loaded: nothing can hold it then,
// and the look-up imports nothing).
PyObject* inspect_sentinel() {
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) return nullptr;
    PyObject* inspect = dict_item(modules, names().mod_inspect);
    if (inspect == nullptr || !PyModule_CheckExact(inspect)) return nullptr;
    PyObject* dict = PyModule_GetDict(inspect);
    if (dict == nullptr || !PyDict_Check(dict)) return nullptr;
    return dict_item(dict, lookup_names().sentinel);
}

// The MRO as the type stores it (what type.__dict__['__mro__'] gives).
PyObject* static_mro(PyTypeObject* klass) {
    PyObject* mro = klass->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        throw_py_error();
    }
    return mro;
}

// A class's own namespace, its tp_dict: what type.__dict__["__dict__"] shows,
// whatever its metaclass's __getattribute__ would say.
PyObject* type_namespace(PyObject* entry) {
    if (!PyType_Check(entry)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '__dict__' for 'type' objects doesn't apply to a '%.100s' object",
                     Py_TYPE(entry)->tp_name);
        throw_py_error();
    }
    PyObject* dict = reinterpret_cast<PyTypeObject*>(entry)->tp_dict;
    if (dict == nullptr || !PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw_py_error();
    }
    return dict;
}

bool is_own_dict_descriptor(PyObject* found, PyObject* entry) {
    if (!Py_IS_TYPE(found, &PyGetSetDescr_Type)) return false;
    auto* descr = reinterpret_cast<PyDescrObject*>(found);
    return descr->d_name != nullptr && PyUnicode_Check(descr->d_name) &&
           PyUnicode_CompareWithASCIIString(descr->d_name, "__dict__") == 0 &&
           reinterpret_cast<PyObject*>(descr->d_type) == entry;
}

// A member descriptor's slot of `obj`, as its __get__ reads it (which runs no
// Python code, unless the member's reads are audited: audit hooks are the
// program's).
Lookup member_value(PyObject* descr, PyObject* obj) {
    auto* member = reinterpret_cast<PyMemberDescrObject*>(descr);
    if (!PyObject_TypeCheck(obj, member->d_common.d_type) ||
        (member->d_member->flags & compat::member_audit_read)) {
        return Lookup::unknown();
    }
    PyObject* value = PyMember_GetOne(reinterpret_cast<const char*>(obj), member->d_member);
    if (value != nullptr) return Lookup{Ref::steal(value), true};
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py_error();
    PyErr_Clear();  // an unset slot
    return Lookup::absent();
}

// The per-call state of a static_member look-up.
class StaticLookup {
  public:
    explicit StaticLookup(PyObject* name) : name_(name), sentinel_(inspect_sentinel()) {}

    Lookup member_of(PyObject* obj) {
        Lookup own;  // the instance's own entry, held while it is compared
        PyTypeObject* klass;
        if (!PyType_Check(obj)) {
            klass = Py_TYPE(obj);
            PyObject* dict_attr = shadowed_dict(klass);
            if (!present(dict_attr) || Py_IS_TYPE(dict_attr, &PyMemberDescr_Type)) {
                own = instance_item(obj, klass);
                if (!own.known) return own;
            }
        } else {
            klass = reinterpret_cast<PyTypeObject*>(obj);
        }
        PyObject* instance_result = own.value.get();
        PyObject* klass_result = first_in_namespaces(static_mro(klass), name_);
        if (present(instance_result) && present(klass_result) && is_data_descriptor(klass_result)) {
            return Lookup::found(klass_result);
        }
        if (present(instance_result)) return Lookup::found(instance_result);
        if (present(klass_result)) return Lookup::found(klass_result);
        if (obj == reinterpret_cast<PyObject*>(klass)) {
            // For a class its metaclass is searched too; what it finds is returned as is.
            PyObject* found = first_in_namespaces(static_mro(Py_TYPE(obj)), name_);
            if (found != nullptr) return Lookup::found(found);
        }
        return Lookup::absent();
    }

  private:
    bool present(PyObject* found) const { return found != nullptr && found != sentinel_; }

    // The first "__dict__" of the MRO that is not the type's own slot
    // descriptor (a class that hides its instances' dict), or nullptr. `type`
    // itself never shadows it, the common case.
    PyObject* shadowed_dict(PyTypeObject* klass) const {
        if (klass == &PyType_Type) return nullptr;
        PyObject* mro = static_mro(klass);
        PyObject* dunder_dict = lookup_names().dunder_dict;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* entry = PyTuple_GET_ITEM(mro, i);
            PyObject* found = dict_item(type_namespace(entry), dunder_dict);
            if (found != nullptr && !is_own_dict_descriptor(found, entry)) return found;
        }
        return nullptr;
    }

    // The first namespace along `mro` whose metaclass does not hide __dict__
    // and that holds `name`, borrowed (the MRO's classes hold it).
    PyObject* first_in_namespaces(PyObject* mro, PyObject* name) const {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* entry = PyTuple_GET_ITEM(mro, i);
            if (present(shadowed_dict(Py_TYPE(entry)))) continue;
            if (PyObject* found = dict_item(type_namespace(entry), name)) return found;
        }
        return nullptr;
    }

    bool is_data_descriptor(PyObject* attribute) const {
        const LookupNames& ln = lookup_names();
        PyObject* mro = static_mro(Py_TYPE(attribute));
        return present(first_in_namespaces(mro, ln.dunder_get)) &&
               present(first_in_namespaces(mro, ln.dunder_set));
    }

    // name in the instance's own dict, the one object.__getattribute__(obj,
    // "__dict__") gives; absent when it has none.
    Lookup instance_item(PyObject* obj, PyTypeObject* klass) const {
        Lookup dict = instance_dict(obj, klass);
        if (!dict.known || !dict.value) return dict;
        // inspect reads it with dict.get, which fails on anything else.
        if (!PyDict_Check(dict.value.get())) return Lookup::unknown();
        PyObject* found = dict_item(dict.value.get(), name_);
        return found != nullptr ? Lookup::found(found) : Lookup::absent();
    }

    // What object.__getattribute__(obj, "__dict__") gives, read from where the
    // descriptor it would use reads it.
    static Lookup instance_dict(PyObject* obj, PyTypeObject* klass) {
        PyObject* descr = _PyType_Lookup(klass, lookup_names().dunder_dict);
        PyObject** slot = _PyObject_GetDictPtr(obj);
        PyObject* dict = slot != nullptr ? *slot : nullptr;
        if (descr == nullptr) {
            // No descriptor: the generic look-up finds "__dict__" in that dict, if any.
            PyObject* found =
                dict != nullptr ? dict_item(dict, lookup_names().dunder_dict) : nullptr;
            return found != nullptr ? Lookup::found(found) : Lookup::absent();
        }
        if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) return member_value(descr, obj);
        auto* owner = reinterpret_cast<PyDescrObject*>(descr)->d_type;
        if (!is_own_dict_descriptor(descr, reinterpret_cast<PyObject*>(owner)) ||
            !PyObject_TypeCheck(obj, owner)) {
            return Lookup::unknown();
        }
        // A class's own __dict__ descriptor gives the dict in the object's slot.
        return dict != nullptr ? Lookup::found(dict) : Lookup::absent();
    }

    PyObject* name_;
    PyObject* sentinel_;
};

// cls.__module__ / cls.__qualname__ while type's own descriptors answer them
// (no metaclass of the program's takes part): the fields they read. A builtin
// type's names are made from its tp_name, never looked for by a naming rule.
Lookup class_name_field(PyObject* cls, PyObject* name) {
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro) return Lookup::unknown();
    PyObject* descr = _PyType_Lookup(meta, name);
    if (descr == nullptr || descr != dict_item(PyType_Type.tp_dict, name)) return Lookup::unknown();
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return Lookup::unknown();
    if (name == names().__qualname__) {
        return Lookup::found(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname);
    }
    if (name == names().__module__) {
        PyObject* module = dict_item(type->tp_dict, name);
        return module != nullptr ? Lookup::found(module) : Lookup::absent();
    }
    return Lookup::unknown();
}

// obj.name through PyObject_GenericGetAttr's steps, read only: a data
// descriptor of the class (a member slot alone is read), then the instance
// dict, then a plain class attribute.
Lookup generic_attribute(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return Lookup::unknown();
    PyObject* descr = _PyType_Lookup(type, name);  // borrowed, held by the MRO's dicts
    descrgetfunc get = descr != nullptr ? Py_TYPE(descr)->tp_descr_get : nullptr;
    if (get != nullptr && Py_TYPE(descr)->tp_descr_set != nullptr) {
        if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) return member_value(descr, obj);
        return Lookup::unknown();
    }
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (slot != nullptr && *slot != nullptr) {
        if (PyObject* found = dict_item(*slot, name)) return Lookup::found(found);
    }
    if (get != nullptr) return Lookup::unknown();  // its __get__ would make the value
    return descr != nullptr ? Lookup::found(descr) : Lookup::absent();
}

}  // namespace

Lookup static_member(PyObject* obj, PyObject* name) {
    return StaticLookup(name).member_of(obj);
}

Lookup stored_attribute(PyObject* obj, PyObject* name) {
    if (PyType_Check(obj)) return class_name_field(obj, name);
    return generic_attribute(obj, name);
}

}  // namespace pemu
