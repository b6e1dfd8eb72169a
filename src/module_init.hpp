// The entry point both extension modules share: single-phase initialisation
// with one module object per process.
#pragma once

#include "utils/utils.hpp"

namespace pemu {

// The definition of a module initialised in a single phase, without per-module
// state: one module object per process, kept by init_module_once.
inline PyModuleDef process_module_def(const char* name, const char* doc, PyMethodDef* methods) {
    return {PyModuleDef_HEAD_INIT, name, doc, 0, methods, nullptr, nullptr, nullptr, nullptr};
}

// Returns the module `cached` holds, or the one `create` makes the first time
// (kept in `cached` for the life of the process): the modules keep process-wide
// state, so a second import in the same interpreter gets the same object and a
// sub-interpreter is refused. `name` is the module's full name, for the error.
template <class Create>
PyObject* init_module_once(PyObject*& cached, const char* name, Create&& create) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, "%s does not support sub-interpreters", name);
        return nullptr;
    }
    if (cached != nullptr) return Py_NewRef(cached);
    return guard<PyObject*>(nullptr, [&] {
        Ref module = create();
        cached = Ref::borrow(module.get()).release();
        return module.release();
    });
}

}  // namespace pemu
