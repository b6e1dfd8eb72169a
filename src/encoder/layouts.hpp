// What an object holds, read without running any of its code: how the default
// form finds an object's attributes (serialize._attribute_sources, _fields_of
// and _tuple_fields, in the same order), kept per class. The walk asks for the
// layout of every object it writes by its attributes: the look-up is inline.
#pragma once

#include "encoder/state.hpp"
#include "encoder/type_names.hpp"
#include "utils/utils.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pemu::encoder {

struct ObjectLayout {
    std::string name;  // type_name(): the value of the description's first entry
    // The descriptor of the instance dict (a getset, or a C type's member) and
    // those of the slots, in MRO order. Borrowed: the classes of the MRO hold
    // them, and a change there gives the class a new version tag, and with it
    // a new layout.
    PyObject* dict_descr = nullptr;
    struct Member {
        PyObject* name;
        PyObject* descr;
    };
    std::vector<Member> members;
    // A dataclass or attrs class: only these fields are written, in order.
    // Held: the field objects could change without the class knowing.
    bool has_fields = false;
    std::vector<Ref> fields;
    Ref tuple_fields;  // a named tuple's _fields: a tuple of str, or empty
    bool is_enum = false;
    // Written by its attributes whatever it holds: of no kind with a text of its
    // own (serialize._Writer.own_text) and no deque. Told by the class alone, so
    // kept here: most objects a program holds are of such classes, and each
    // of those kinds is a look through a list of types.
    bool plain = false;
    // Plain, of no builtin value's kind, and all its attributes in the instance
    // dict: what Encoder::plain_object() writes.
    bool dict_only = false;
    // Whether the settings of `allowed_serial` let the class's own repr run.
    uint64_t allowed_serial = 0;
    bool allowed = false;
};

// `descr.__get__(value, type)` for a member or getset descriptor (C code):
// empty when it holds nothing (an unset slot) or does not apply. A slot of
// this very class is read in place.
inline Ref read_descriptor(PyObject* descr, PyObject* value) {
    if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        auto* member = reinterpret_cast<PyMemberDescrObject*>(descr);
        if (member->d_member->type == compat::member_object_ex &&
            !(member->d_member->flags & compat::member_audit_read) &&
            PyObject_TypeCheck(value, PyDescr_TYPE(descr))) {
            PyObject* held = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value) +
                                                           member->d_member->offset);
            return Ref::borrow(held);
        }
    }
    return descr_get(descr, value);
}

// The layout of `type`, made anew.
std::shared_ptr<ObjectLayout> build_layout(PyTypeObject* type);

// The layouts of the classes met lately, by class while its version tag holds
// (on 3.13 also while its __qualname__ is the same object: a rename keeps the
// tag there). Handed out shared: a nested object may take the slot meanwhile.
class ObjectLayouts {
  public:
    std::shared_ptr<ObjectLayout> of(PyTypeObject* type) {
        unsigned int version = compat::assign_type_version(type, g_state->name_dict.get());
        if (version == 0) return build_layout(type);
        PyObject* qualname =
            compat::version_covers_qualname ? nullptr : compat::heap_type_qualname(type);
        Entry& entry = entries_[(reinterpret_cast<uintptr_t>(type) >> 4) % kEntries];
        if (entry.type == type && entry.version == version && entry.qualname.get() == qualname) {
            return entry.layout;
        }
        std::shared_ptr<ObjectLayout> layout = build_layout(type);
        entry.type = type;
        entry.version = version;
        entry.qualname = Ref::borrow(qualname);
        entry.layout = layout;
        return layout;
    }

    void clear() {
        for (Entry& entry : entries_) entry = Entry{};
    }

  private:
    struct Entry {
        PyTypeObject* type = nullptr;  // not held: a new class at its address has a new tag
        unsigned int version = 0;
        Ref qualname;  // held, so that no other name takes its address
        std::shared_ptr<ObjectLayout> layout;
    };
    static constexpr size_t kEntries = 128;
    std::array<Entry, kEntries> entries_{};
};

inline ObjectLayouts& object_layouts() {
    static auto* layouts = new ObjectLayouts();  // never freed, as the state
    return *layouts;
}

// The type name of a class, as its layout keeps it. The layout stays alive in
// its cache slot until another class takes the slot, which no caller lets
// happen before it has copied the name; a class that has no version tag gets
// a layout of its own, kept until the next such class.
inline const std::string& known_type_name(PyTypeObject* type) {
    static auto* last = new std::shared_ptr<ObjectLayout>();  // never freed, as the state
    *last = object_layouts().of(type);
    return (*last)->name;
}

}  // namespace pemu::encoder
