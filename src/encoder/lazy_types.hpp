// Which types are lazy (a Django queryset or lazy object, whose repr would run
// a query or resolve it): found by name in the MRO, kept per type.
#pragma once

#include "encoder/state.hpp"

#include <array>

namespace pemu::encoder {

// serialize._is_lazy: a Django queryset or lazy object, found by name in the MRO.
bool lazy_by_name(PyTypeObject* type);

// The answers of lazy_by_name, kept per type while its version tag holds: a
// change of a base's __module__ or __qualname__, or of the bases, gives the type
// and its subclasses new tags (on 3.13 not a new __qualname__: the names of the
// classes in the MRO are kept and compared too). Every object written by its
// repr asks.
class LazyTypes {
  public:
    inline bool is_lazy(PyTypeObject* type) {
        unsigned int version = compat::type_version(type);
        if (version == 0) return lazy_by_name(type);
        Entry& entry = entries_[(reinterpret_cast<uintptr_t>(type) >> 4) % kEntries];
        if (entry.type == type && entry.version == version && same_names(entry, type)) {
            return entry.lazy;
        }
        bool lazy = lazy_by_name(type);
        entry.type = type;
        entry.version = version;
        entry.lazy = lazy;
        if (!keep_names(entry, type)) entry.type = nullptr;
        return lazy;
    }

    void clear() {
        for (Entry& entry : entries_) entry = Entry{};
    }

  private:
    static constexpr size_t kNames = compat::version_covers_qualname ? 0 : 4;
    struct Entry {
        PyTypeObject* type = nullptr;  // not held: a new type at its address has a new tag
        unsigned int version = 0;
        bool lazy = false;
        // The __qualname__ objects of the MRO's classes defined in Python, in
        // order, held so that no other name can take their addresses.
        std::array<Ref, kNames> names{};
    };
    static constexpr size_t kEntries = 64;

    // Calls `visit` with each heap type's name in the MRO, in order; false when
    // the MRO is not a tuple of types.
    template <class Visit>
    static bool each_heap_name(PyTypeObject* type, Visit&& visit) {
        PyObject* mro = type->tp_mro;
        if (mro == nullptr || !PyTuple_Check(mro)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* base = PyTuple_GET_ITEM(mro, i);
            if (!PyType_Check(base)) return false;
            PyObject* name = compat::heap_type_qualname(reinterpret_cast<PyTypeObject*>(base));
            if (name != nullptr && !visit(name)) return false;
        }
        return true;
    }

    static bool same_names(const Entry& entry, PyTypeObject* type) {
        if constexpr (kNames == 0) return true;
        size_t count = 0;
        return each_heap_name(type,
                              [&](PyObject* name) {
                                  return count < kNames && entry.names[count++].get() == name;
                              }) &&
               (count == kNames || !entry.names[count]);
    }

    // False when there are too many names to keep: the answer is not kept.
    static bool keep_names(Entry& entry, PyTypeObject* type) {
        if constexpr (kNames == 0) return true;
        entry.names = {};
        size_t count = 0;
        return each_heap_name(type, [&](PyObject* name) {
            if (count == kNames) return false;
            entry.names[count++] = Ref::borrow(name);
            return true;
        });
    }

    std::array<Entry, kEntries> entries_{};
};

inline LazyTypes& lazy_types() {
    static auto* types = new LazyTypes();  // never freed, as the state
    return *types;
}

inline bool is_lazy(PyTypeObject* type) {
    return lazy_types().is_lazy(type);
}

}  // namespace pemu::encoder
