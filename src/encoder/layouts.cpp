/*
 * Works out from a class alone what the encoder may write of its instances, reading the raw
 * namespaces along the MRO so that no `__getattr__`, property or metaclass hook is asked.
 * build_layout() drives it: the helpers gather descriptors, field names and named-tuple fields,
 * and the flags `plain` and `dict_only` are then derived from those results, so the order of its
 * steps matters. The type lists and names in g_state feed the answers, which is why a layout built
 * before those lists change can't be kept.
 */
#include "encoder/layouts.hpp"

#include "encoder/limits.hpp"
#include "encoder/state.hpp"
#include "encoder/texts.hpp"

namespace pemu::encoder {
namespace {

// The namespace of one class of an MRO, as type.__dict__ shows it.
Ref class_namespace(PyObject* base) {
    return check(compat::new_type_dict(reinterpret_cast<PyTypeObject*>(base)));
}

// `name` as the namespaces of the MRO hold it (no descriptor runs); empty when
// none does.
Ref class_attribute(PyTypeObject* type, PyObject* name) {
    // The first class in MRO order that holds the name wins, so a subclass's entry hides its
    // base's. The result has a reference of its own, since the namespace it was found in is let go
    // on return.
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref namespace_ = class_namespace(PyTuple_GET_ITEM(mro, i));
        PyObject* found = PyDict_GetItemWithError(namespace_.get(), name);
        if (found != nullptr) return Ref::borrow(found);
        // A null result means either a missing key or a failed look-up; only the error indicator
        // tells them apart.
        if (PyErr_Occurred()) throw_py_error();
    }
    return Ref();
}

// serialize._attribute_sources.
void find_attribute_sources(PyTypeObject* type, ObjectLayout& layout) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref namespace_ = class_namespace(PyTuple_GET_ITEM(mro, i));
        Py_ssize_t pos = 0;
        PyObject *name, *item;
        while (PyDict_Next(namespace_.get(), &pos, &name, &item)) {
            // A class namespace may hold keys that are not str, and the comparison below needs
            // one.
            if (!PyUnicode_CheckExact(name)) continue;
            bool member = Py_IS_TYPE(item, &PyMemberDescr_Type);
            if (PyUnicode_CompareWithASCIIString(name, "__dict__") == 0) {
                // The most derived `__dict__` descriptor is the one kept. Later ones are dropped
                // and never land in `members`, even when they are member descriptors, so the
                // instance dict can't be taken for a slot.
                if (layout.dict_descr == nullptr &&
                    (member || Py_IS_TYPE(item, &PyGetSetDescr_Type))) {
                    layout.dict_descr = item;
                }
            } else if (member) {
                layout.members.push_back({name, item});
            }
        }
    }
}

// An empty tuple passes too.
bool is_exact_str_tuple(PyObject* names) {
    if (!PyTuple_CheckExact(names)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) return false;
    }
    return true;
}

// A slot of a field object, read through its class's member descriptor.
Ref field_slot(PyObject* field, PyObject* name) {
    // Only the namespace of the field's own class is searched, not its MRO: the caller has already
    // matched that class by identity. A missing descriptor, one of another kind and an unset slot
    // all come back empty, which dataclass_fields() turns into NotOrdinary.
    Ref namespace_ = class_namespace(reinterpret_cast<PyObject*>(Py_TYPE(field)));
    PyObject* descr = PyDict_GetItemWithError(namespace_.get(), name);
    if (descr == nullptr) {
        if (PyErr_Occurred()) throw_py_error();
        return Ref();
    }
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return Ref();
    Ref held = Ref::borrow(descr);
    return descr_get(descr, field);
}

// serialize._dataclass_fields: false when `type` is not a dataclass.
bool dataclass_fields(PyTypeObject* type, std::vector<Ref>& names) {
    Ref fields = class_attribute(type, g_state->name_dataclass_fields.get());
    if (!fields || !PyDict_CheckExact(fields.get())) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *field;
    while (PyDict_Next(fields.get(), &pos, &key, &field)) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(field)) != g_state->field_type.get()) return false;
        // Read in the reference's order: an unset slot it never reads is no fault.
        Ref kind = field_slot(field, g_state->name_field_kind.get());
        if (!kind) throw NotOrdinary{};
        // Compared by identity; an entry of another kind is passed over before its repr flag or
        // name is read.
        if (kind.get() != g_state->field_kind.get()) continue;
        Ref shown = field_slot(field, g_state->name_field_repr.get());
        if (!shown) throw NotOrdinary{};
        // Only the False object itself hides a field, not 0 or another falsy value.
        if (shown.get() == Py_False) continue;
        Ref name = field_slot(field, g_state->name_field_name.get());
        if (!name) throw NotOrdinary{};
        if (PyUnicode_CheckExact(name.get())) names.push_back(std::move(name));
    }
    return true;
}

// Told by module and qualname, unlike the dataclass field type, which is compared by identity.
// Both must be exact str before their text is compared.
bool is_attrs_attribute(PyTypeObject* kind) {
    auto* obj = reinterpret_cast<PyObject*>(kind);
    Ref module = descr_get(g_state->module_descr.get(), obj);
    Ref qualname = descr_get(g_state->qualname_descr.get(), obj);
    if (!module || !qualname) throw NotOrdinary{};
    return PyUnicode_CheckExact(module.get()) && PyUnicode_CheckExact(qualname.get()) &&
           str_equals(module.get(), "attr._make") && str_equals(qualname.get(), "Attribute");
}

// serialize._attrs_fields: false when `type` is not an attrs class.
bool attrs_fields(PyTypeObject* type, std::vector<Ref>& names) {
    Ref attributes = class_attribute(type, g_state->name_attrs_attrs.get());
    if (!attributes || !PyTuple_Check(attributes.get())) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(attributes.get()); ++i) {
        PyObject* attribute = PyTuple_GET_ITEM(attributes.get(), i);
        // One foreign item is enough to make the whole class no attrs class; find_fields() then
        // drops the names gathered so far.
        if (!is_attrs_attribute(Py_TYPE(attribute))) return false;
        Ref namespace_ = class_namespace(reinterpret_cast<PyObject*>(Py_TYPE(attribute)));
        PyObject* name_descr =
            PyDict_GetItemWithError(namespace_.get(), g_state->name_field_name.get());
        // Checked before the next look-up, which must not start with an error set.
        if (name_descr == nullptr && PyErr_Occurred()) throw_py_error();
        PyObject* repr_descr =
            PyDict_GetItemWithError(namespace_.get(), g_state->name_field_repr.get());
        if (repr_descr == nullptr && PyErr_Occurred()) throw_py_error();
        if (name_descr == nullptr || repr_descr == nullptr ||
            !Py_IS_TYPE(name_descr, &PyMemberDescr_Type) ||
            !Py_IS_TYPE(repr_descr, &PyMemberDescr_Type)) {
            return false;
        }
        Ref name = descr_get(name_descr, attribute);
        Ref shown = descr_get(repr_descr, attribute);
        // An unset repr slot leaves `shown` empty, which is not False, so the field is written; in
        // a dataclass the same gap makes the class an ordinary one.
        if (name && PyUnicode_CheckExact(name.get()) && shown.get() != Py_False) {
            names.push_back(std::move(name));
        }
    }
    return true;
}

// serialize._fields_of: class data not as those libraries make it makes an
// ordinary class.
void find_fields(PyTypeObject* type, ObjectLayout& layout) {
    // Gathered aside and moved into the layout only on success, so a reading that fails halfway
    // leaves `fields` empty. A class whose fields are all hidden still gets has_fields, with no
    // names.
    std::vector<Ref> names;
    try {
        layout.has_fields = dataclass_fields(type, names) || attrs_fields(type, names);
    } catch (const NotOrdinary&) {
        layout.has_fields = false;
    } catch (const PyErrOccurred&) {
        // An error that swallow_exception() declines to drop goes on to the caller, and no layout
        // is made.
        if (!swallow_exception()) throw;
        layout.has_fields = false;
    }
    if (layout.has_fields) layout.fields = std::move(names);
}

// An identity scan, so no `__subclasscheck__` runs; a null `base` is in no MRO.
bool mro_holds(PyTypeObject* type, PyObject* base) {
    PyObject* mro = type->tp_mro;
    if (base == nullptr || mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (PyTuple_GET_ITEM(mro, i) == base) return true;
    }
    return false;
}

// Whether no branch of own_text() or harmless_text() applies to an object of
// `type`, nor the deque's: each is decided by the type.
bool plain_object_type(PyTypeObject* type, const ObjectLayout& layout) {
    auto* deque = reinterpret_cast<PyTypeObject*>(g_state->deque.get());
    // Subclasses inherit these flag bits, so one test covers metaclasses and program-defined
    // exceptions alike.
    constexpr unsigned long kTextKinds = Py_TPFLAGS_TYPE_SUBCLASS | Py_TPFLAGS_BASE_EXC_SUBCLASS;
    return !layout.is_enum && !(type->tp_flags & kTextKinds) && type != &PyFunction_Type &&
           type != &PyMethod_Type && type != &PyModule_Type &&
           !is_one_of(type, g_state->own_repr) && !is_one_of(type, g_state->harmless) &&
           !is_one_of(type, g_state->tz_aware) &&
           !(deque != nullptr && PyType_IsSubtype(type, deque));
}

// Whether the encoder writes an instance of `type` as a builtin value, read
// through the base type's data, before it looks at the class at all.
bool builtin_value_kind(PyTypeObject* type) {
    for (PyTypeObject* base :
         {&PyLong_Type, &PyFloat_Type, &PyUnicode_Type, &PyBytes_Type, &PyByteArray_Type,
          &PyList_Type, &PyTuple_Type, &PySet_Type, &PyFrozenSet_Type, &PyDict_Type}) {
        // Subclasses count: bool is caught through int, a named tuple through tuple.
        if (PyType_IsSubtype(type, base)) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<ObjectLayout> build_layout(PyTypeObject* type) {
    auto layout = std::make_shared<ObjectLayout>();
    layout->name = type_name(type);
    find_attribute_sources(type, *layout);
    find_fields(type, *layout);
    // Other classes may have a `_fields` of their own, as the nodes of `ast` do; it means a named
    // tuple's only on a tuple.
    if (PyType_IsSubtype(type, &PyTuple_Type)) {
        Ref names = class_attribute(type, g_state->name_slots_fields.get());
        if (names && is_exact_str_tuple(names.get())) layout->tuple_fields = std::move(names);
    }
    // Must be set before plain_object_type(), which reads it.
    layout->is_enum = mro_holds(type, g_state->enum_base.get());
    layout->plain = plain_object_type(type, *layout);
    // A class that only sets attributes in `__init__` qualifies. With `__slots__ = ("x",)` it has
    // a member and stays merely plain, and an int subclass fails on its kind. One with `__slots__
    // = ()` and no instance dict qualifies too, with dict_descr null.
    layout->dict_only = layout->plain && !layout->has_fields && layout->members.empty() &&
                        !layout->tuple_fields && !builtin_value_kind(type);
    return layout;
}

}  // namespace pemu::encoder
