// Reprs that are a fixed text, the object's address and ">": a generator's or
// coroutine's ("<generator object f at 0x…>"), a function's, and object.__repr__'s
// ("<m.C object at 0x…>"). The text before " at 0x" depends only on the type and
// the qualname object (generators, functions) or on the type while its version tag
// holds (object.__repr__: the type's __module__ and __qualname__), so after one
// real repr the next objects of that kind are written without running it. Most
// locals of generator pipelines and plain classes are of this kind. Looked up for
// every such value: the look-up is inline here. Under the interpreter lock.
#pragma once

#include "encoder/state.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::encoder {

class AddressReprs {
  public:
    struct Key {
        PyTypeObject* type = nullptr;
        // The qualname object; for object.__repr__ none, or on 3.13 the class's own.
        PyObject* name = nullptr;
        unsigned int version = 0;  // the type's version tag for object.__repr__
        bool operator==(const Key& other) const {
            return type == other.type && name == other.name && version == other.version;
        }
    };
    struct Entry {
        Key key;
        Ref held_name;        // key.name, held: its address stays its own while it is a key
        std::string prefix;   // ASCII, up to " at 0x"
        bool secret = false;  // the prefix may hold a secret under `settings_`
    };

    // The key of `value`'s repr, if it is of this kind; `name` is borrowed.
    static std::optional<Key> key_of(PyObject* value, PyTypeObject* type) {
        if (type == &PyFunction_Type) {
            return named(type, reinterpret_cast<PyFunctionObject*>(value)->func_qualname);
        }
        if (type == &PyGen_Type || type == &PyCoro_Type || type == &PyAsyncGen_Type) {
            return named(type, generator_qualname(value));
        }
        if (type->tp_repr == PyBaseObject_Type.tp_repr) {
            unsigned int version = compat::type_version(type);
            if (version == 0) return std::nullopt;
            if (compat::version_covers_qualname) return Key{type, nullptr, version};
            // The class's name object as well: a rename keeps the tag (3.13).
            PyObject* qualname = compat::heap_type_qualname(type);
            if (qualname != nullptr && !PyUnicode_CheckExact(qualname)) return std::nullopt;
            return Key{type, qualname, version};
        }
        return std::nullopt;
    }

    const Entry* find(const Key& key, const Settings& settings) const {
        if (&settings != settings_.get()) return nullptr;
        const Set& set = sets_[slot(key)];
        if (set.ways[0].key == key) return &set.ways[0];
        return set.ways[1].key == key ? &set.ways[1] : nullptr;
    }

    void remember(const Key& key, std::string_view prefix, bool secret, const Settings& settings);

    // Forgets everything: the settings or the lazy types changed.
    void clear();

  private:
    // Only an exact str: a subclass may print otherwise each time.
    static std::optional<Key> named(PyTypeObject* type, PyObject* name) {
        if (name == nullptr || !PyUnicode_CheckExact(name)) return std::nullopt;
        return Key{type, name, 0};
    }

    // gi_qualname, the object the repr prints, read as the attribute does (the
    // generator's struct is private from 3.13): by the getter of the exact type,
    // which the attribute look-up finds first, as no instance dict or
    // __getattr__ of these types comes before it. Borrowed: the generator holds it.
    static PyObject* generator_qualname(PyObject* value) {
        PyObject* name = nullptr;
        if (const PyGetSetDef* def = qualname_getset(Py_TYPE(value))) {
            name = def->get(value, def->closure);
        } else {
            name = PyObject_GetAttr(value, g_state->name_qualname.get());
        }
        if (name == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        Ref::steal(name);  // released at once: the generator keeps its own
        return name;
    }

    // The type's own "__qualname__" getter, found once per type (none: read
    // the attribute).
    static const PyGetSetDef* qualname_getset(PyTypeObject* type) {
        static const PyGetSetDef* found[3] = {find_getset(&PyGen_Type), find_getset(&PyCoro_Type),
                                              find_getset(&PyAsyncGen_Type)};
        if (type == &PyGen_Type) return found[0];
        if (type == &PyCoro_Type) return found[1];
        return type == &PyAsyncGen_Type ? found[2] : nullptr;
    }

    static const PyGetSetDef* find_getset(PyTypeObject* type);

    static size_t slot(const Key& key) {
        auto bits = key.name != nullptr ? reinterpret_cast<uintptr_t>(key.name)
                                        : reinterpret_cast<uintptr_t>(key.type);
        return ((bits >> 4) ^ key.version) % kSets;
    }

    struct Set {
        Entry ways[2];
    };
    static constexpr size_t kSets = 32;
    std::array<Set, kSets> sets_{};
    std::shared_ptr<const Settings> settings_;  // held, so its address stays its own
};

// Never freed, as the state.
inline AddressReprs& address_reprs() {
    static auto* reprs = new AddressReprs();
    return *reprs;
}

}  // namespace pemu::encoder
