#include "utils/names.hpp"

#include "utils/errors.hpp"

namespace pemu {

static Names g_names;

bool init_names() noexcept {
    static bool done = false;
    if (done) return true;
#define PEMU_MAKE_NAME(n) \
    if ((g_names.n = PyUnicode_InternFromString(#n)) == nullptr) return false;
#define PEMU_MAKE_MODULE(field, text) \
    if ((g_names.mod_##field = PyUnicode_InternFromString(text)) == nullptr) return false;
    PEMU_INTERNED_NAMES(PEMU_MAKE_NAME)
    PEMU_MODULE_NAMES(PEMU_MAKE_MODULE)
    if ((g_names.event_call = PyUnicode_InternFromString("call")) == nullptr) return false;
    if ((g_names.event_return = PyUnicode_InternFromString("return")) == nullptr) return false;
#undef PEMU_MAKE_NAME
#undef PEMU_MAKE_MODULE
    if (!init_reserved_memory_error()) return false;
    done = true;
    return true;
}

const Names& names() noexcept {
    return g_names;
}

Ref import_module(PyObject* name) {
    // A plain look-up in sys.modules: PyImport_GetModule also inspects the
    // module's spec on every call, which costs more than the rest of a record.
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_CheckExact(modules)) {
        PyObject* loaded = PyDict_GetItemWithError(modules, name);
        // None in sys.modules blocks the module: the real import raises ImportError.
        if (loaded != nullptr && loaded != Py_None) return Ref::borrow(loaded);
        if (PyErr_Occurred()) throw_py_error();
    }
    return check(PyImport_Import(name));
}

Ref stored_item(PyObject* mapping, PyObject* key) {
    if (!PyDict_Check(mapping)) return Ref();
    PyObject* found = PyDict_GetItemWithError(mapping, key);
    if (found == nullptr && PyErr_Occurred()) throw_py_error();
    return Ref::borrow(found);
}

}  // namespace pemu
