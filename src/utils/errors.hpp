// The error kinds that travel through native code, and the boundary that turns
// them into Python exceptions.
#pragma once

#include "utils/ref.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace pemu {

// Native code may use C++ control flow internally. Two exception types travel
// through it; every entry point from Python ends in `guard`, which turns them
// into a NULL/-1 return with a Python exception set:
//  - PyErrOccurred: a Python exception is set on the thread (a C API call failed).
//  - InternalError: an assumption about the interpreter's own objects failed; it
//    carries a fixed text and surfaces as SystemError(text).
struct PyErrOccurred {};
struct InternalError {
    const char* text;
};

[[noreturn]] inline void throw_py_error() {
    throw PyErrOccurred{};
}
[[noreturn]] inline void throw_internal(const char* text) {
    throw InternalError{text};
}

// Takes a new reference returned by the C API; a NULL result means a Python
// exception is set, and is thrown as PyErrOccurred.
inline Ref check(PyObject* result) {
    if (result == nullptr) throw_py_error();
    return Ref::steal(result);
}
inline void check_status(int status) {
    if (status < 0) throw_py_error();
}

// Sets the Python exception for a caught C++ exception (for `guard`).
void set_error_from_current_exception() noexcept;

template <class Result, class Body>
Result guard(Result on_error, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return on_error;
    }
}

// Checks that the calling thread holds the interpreter lock, where code relies
// on it to order its own state. Active in the builds made for testing
// (PEMU_CHECK_INVARIANTS: the C++ unit tests, the sanitizer build); a release
// build pays nothing for it on the hook's path.
inline void assert_interpreter_lock() noexcept {
#ifdef PEMU_CHECK_INVARIANTS
    if (!PyGILState_Check()) {
        std::fputs("pemu: the interpreter lock is not held where it must be\n", stderr);
        std::abort();
    }
#endif
}

// Raises TypeError "'{type qualname}' object cannot be converted to '{kind}'".
[[noreturn]] void throw_conversion_error(PyObject* obj, const char* kind);

// A MemoryError made by init_names, never raised: reports of memory running out
// in the hook carry it, so that reporting needs no memory, and the warnings a
// handler keeps hold none of the few instances the interpreter sets aside for
// raising MemoryError (once those are gone, it dies raising the next one).
// Returned with no traceback, context or cause, as a new reference.
Ref reserved_memory_error() noexcept;
// For native memory that ran out while the hook builds a record: the reserved
// MemoryError becomes the pending exception, thrown as PyErrOccurred, so the
// event fails like any failed Python call, without allocating.
[[noreturn]] void throw_out_of_memory();
// Makes the reserved MemoryError, once per process at module initialisation;
// false with a Python exception set on failure.
bool init_reserved_memory_error() noexcept;

}  // namespace pemu
