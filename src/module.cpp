// The module pemu._pemu: its entry point and the two registration functions.
#include "module_init.hpp"
#include "monitoring.hpp"
#include "profiler_type.hpp"
#include "utils/utils.hpp"

namespace pemu {
namespace {

// Returning 0 tells the interpreter to carry on; a nonzero result from a profile function means
// that a Python exception is set.
int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) {
    return 0;
}

// config["threading"] by item access: any failure or any value but True means
// later threads get no hook.
bool threading_requested(PyObject* py_profiler) {
    // Only the item look-up below is forgiven: a profiler object without a config attribute raises
    // out of the registration.
    Ref config = check(PyObject_GetAttr(py_profiler, names().config));
    PyObject* value = PyObject_GetItem(config.get(), names().threading);
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    Ref owned = Ref::steal(value);
    return bool_value(owned.get()).value_or(false);
}

// threading.setprofile only stores the hook, which each thread started later through the threading
// module installs for itself; threads already running are unaffected.
void hook_later_threads(PyObject* native_profiler) {
    Ref threading = import_module(names().mod_threading);
    Ref hook = check(PyObject_GetAttr(native_profiler, names().register_threading_profiler));
    Ref setprofile = check(PyObject_GetAttr(threading.get(), names().setprofile));
    check(PyObject_CallOneArg(setprofile.get(), hook.get()));
}

void register_profiler_impl(PyObject* py_profiler) {
    if (!PyCallable_Check(py_profiler)) {
        PyErr_SetString(PyExc_TypeError, "profiler object is not callable");
        throw_py_error();
    }
    std::unique_ptr<Profiler> profiler = Profiler::new_from_python(py_profiler);
    Engine engine = profiler->engine;
    Ref native_profiler = new_profiler_object(std::move(profiler));
    check_status(PyObject_SetAttr(py_profiler, names().native_profiler, native_profiler.get()));
    working_directory::watch();
    if (engine == Engine::monitoring) {
        // Every thread's events reach the callbacks; the profiler itself keeps
        // to the threads the profile hook would be installed on.
        start_monitoring(native_profiler.get(), threading_requested(py_profiler));
        return;
    }
    PyEval_SetProfile(profile_callback, native_profiler.get());
    if (threading_requested(py_profiler)) hook_later_threads(native_profiler.get());
}

PyObject* register_profiler(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"profiler", nullptr};
    PyObject* py_profiler;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:register_profiler",
                                     const_cast<char**>(keywords), &py_profiler)) {
        return nullptr;
    }
    return guard<PyObject*>(nullptr, [&] {
        register_profiler_impl(py_profiler);
        Py_RETURN_NONE;
    });
}

PyObject* register_noop_profiler(PyObject*, PyObject*) {
    // Replaces this thread's hook with one that ignores its events, rather than removing it; a
    // hook given to threading.setprofile stays.
    PyEval_SetProfile(noop_profile, nullptr);
    Py_RETURN_NONE;
}

// Whether the monitoring engine records this thread: the Django middleware
// then lets a request join that recording, as it does a thread's profile hook.
PyObject* engine_records_this_thread(PyObject*, PyObject*) {
    return PyBool_FromLong(monitoring_records_this_thread());
}

PyMethodDef module_methods[] = {
    {"register_profiler",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_profiler)),
     METH_VARARGS | METH_KEYWORDS, "register_profiler(profiler)\n--\n\n"},
    {"register_noop_profiler", register_noop_profiler, METH_NOARGS,
     "register_noop_profiler()\n--\n\n"},
    {"engine_records_this_thread", engine_records_this_thread, METH_NOARGS,
     "engine_records_this_thread()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = process_module_def("_pemu", "", module_methods);

// Stays null until a creation succeeds, so a failed import can be tried again.
PyObject* g_module = nullptr;

PyObject* init_module() {
    return init_module_once(g_module, "pemu._pemu", [] {
        // The first step to return false stops the rest, and its Python exception becomes the
        // import's error.
        if (!init_names() || !init_profiler_type() || !init_code_cache()) throw_py_error();
        return check(PyModule_Create(&module_def));
    });
}

}  // namespace
}  // namespace pemu

PyMODINIT_FUNC PyInit__pemu(void) {
    return pemu::init_module();
}
