/*
 * Tells whether a type is lazy by comparing the module and qualname of each class in its MRO with
 * the pairs in g_state->lazy. Static types are named by their tp_name, heap types through the
 * descriptors kept in the state. An MRO or name that can't be read counts as lazy, which keeps the
 * object's repr from running.
 */
#include "encoder/lazy_types.hpp"

#include "encoder/texts.hpp"
#include "encoder/type_names.hpp"

#include <string_view>

namespace pemu::encoder {
namespace {

bool is_lazy_name(std::string_view module, std::string_view qualname) {
    for (const LazyName& lazy : g_state->lazy) {
        if (lazy.qualname == qualname && lazy.module == module) return true;
    }
    return false;
}

}  // namespace

bool lazy_by_name(PyTypeObject* type) {
    if (type->tp_mro == nullptr || !PyTuple_Check(type->tp_mro)) return true;
    Ref mro = Ref::borrow(type->tp_mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) return true;
        auto* base_type = reinterpret_cast<PyTypeObject*>(base);
        if (!(base_type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
            // Split at the last dot: "collections.deque" gives "collections" and "deque", while
            // "int" has no dot and belongs to "builtins".
            std::string_view name = base_type->tp_name;
            size_t dot = name.rfind('.');
            std::string_view module =
                dot == std::string_view::npos ? "builtins" : name.substr(0, dot);
            std::string_view qualname = dot == std::string_view::npos ? name : name.substr(dot + 1);
            if (is_lazy_name(module, qualname)) return true;
            continue;
        }
        Ref module = descr_get(g_state->module_descr.get(), base);
        if (!module) return true;  // a type we can't even inspect is best left alone
        Ref qualname = descr_get(g_state->qualname_descr.get(), base);
        if (!qualname) return true;
        // Such a name can match no pair; the remaining bases are still looked at.
        if (!PyUnicode_CheckExact(module.get()) || !PyUnicode_CheckExact(qualname.get())) continue;
        for (const LazyName& lazy : g_state->lazy) {
            if (str_equals(qualname.get(), lazy.qualname) &&
                str_equals(module.get(), lazy.module)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace pemu::encoder
