// Interned names and modules, made once per process, and look-ups through them.
#pragma once

#include "utils/ref.hpp"

namespace pemu {

// Interned names, created once per process at module initialisation and kept
// for its whole life (never released: they may outlive the interpreter's
// finalisation, when a release would touch freed memory).
// clang-format off
#define PEMU_INTERNED_NAMES(X)                                                         \
    X(COMMIT_SHA) X(__builtins__) X(__module__) X(__name__) X(__qualname__)            \
    X(__version__) X(argv) X(co_filename) X(co_name) X(co_names) X(co_qualname)        \
    X(config) X(current_thread) X(db_path) X(dump_msgpack)                             \
    X(dump_msgpack_lightweight_repr) X(exc_info) X(f_back) X(f_code) X(f_globals)      \
    X(f_lineno) X(f_locals) X(fget) X(getLogger) X(items)                              \
    X(load_plugin_data) X(main_thread) X(msgpack) X(name) X(native_id)                 \
    X(native_profiler) X(one_trace_per_test)                                           \
    X(register_threading_profiler) X(save_trace_in_sqlite) X(setprofile) X(source)     \
    X(timeout) X(trace_id) X(warning) X(filters) X(include_frames) X(ignore_frames)    \
    X(sqlite_busy_timeout) X(max_trace_size) X(threading) X(lightweight_repr) X(build_context)           \
    X(path_fragment) X(call_type) X(return_type) X(subtype) X(call) X(process)         \
    X(events) X(frame_id) X(timestamp) X(thread) X(thread_native_id)                   \
    X(user_code_call_site) X(type) X(call_frame_id) X(line_number) X(self) X(cls)      \
    X(Mapping) X(redact_argv) X(FrameLocals) X(value_settings) X(_native) X(_in_force) X(engine)

#define PEMU_MODULE_NAMES(X)                                                           \
    X(threading, "threading")                                                          \
    X(logging, "logging")                                                              \
    X(sys, "sys")                                                                      \
    X(inspect, "inspect")                                                              \
    X(collections_abc, "collections.abc")                                              \
    X(pemu_serialize, "pemu.serialize")                                                \
    X(pemu_frame_locals, "pemu.frame_locals")                                          \
    X(pemu_db, "pemu.db")                                                              \
    X(pemu_plugins, "pemu.plugins")                                                    \
    X(pemu_version, "pemu.version")                                                    \
    X(pemu_git, "pemu.git")
// clang-format on

struct Names {
    PyObject* event_call;    // "call"
    PyObject* event_return;  // "return"
#define PEMU_DECLARE_NAME(n) PyObject* n;
#define PEMU_DECLARE_MODULE(field, text) PyObject* mod_##field;
    PEMU_INTERNED_NAMES(PEMU_DECLARE_NAME)
    PEMU_MODULE_NAMES(PEMU_DECLARE_MODULE)
#undef PEMU_DECLARE_NAME
#undef PEMU_DECLARE_MODULE
};

// Creates the names; false with a Python exception set on failure.
bool init_names() noexcept;
const Names& names() noexcept;

// The module `name` (an interned module name of `names()`): a sys.modules
// look-up when it is loaded already, a real import otherwise. Same result as an
// import every time, including a module replaced in sys.modules.
Ref import_module(PyObject* name);
// mapping[key] as a dict stores it, for reading the program's namespaces
// without running its code: a dict subclass's own __getitem__ or __missing__ is
// not called, and a mapping that is no dict (whose look-up is the program's
// code) holds nothing. Empty when absent; throws PyErrOccurred only when the
// dict look-up itself fails.
Ref stored_item(PyObject* mapping, PyObject* key);

}  // namespace pemu
