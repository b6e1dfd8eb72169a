// Small helpers for tests that need Python values from the embedded interpreter.
#pragma once

#include "utils/utils.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pemu::testing {

// A fresh module namespace with builtins, so that test snippets never share state.
inline Ref new_namespace() {
    Ref globals = check(PyDict_New());
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    return globals;
}

// Prints and clears a Python error raised by test set-up code, and fails the test.
inline void report_setup_error(const std::string& what) {
    if (PyErr_Occurred()) PyErr_Print();
    ADD_FAILURE() << "Python set-up failed: " << what;
}

// Runs statements in `globals`; false (test failed) when they raise.
inline bool exec_in(PyObject* globals, const std::string& code) {
    PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
    if (result == nullptr) {
        report_setup_error(code);
        return false;
    }
    Py_DECREF(result);
    return true;
}

// Evaluates an expression in `globals` (a fresh namespace by default); an empty
// Ref (test failed) when it raises.
inline Ref eval_in(PyObject* globals, const std::string& expression) {
    PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
    if (result == nullptr) report_setup_error(expression);
    return Ref::steal(result);
}

inline Ref eval(const std::string& expression) {
    Ref globals = new_namespace();
    return eval_in(globals.get(), expression);
}

// The exception set on this thread, taken off it.
struct RaisedError {
    std::string type;  // the exception class's __name__
    std::string message;
    Ref exception;
};

inline std::optional<RaisedError> take_error() {
    PyObject* raised = compat::fetch_exception();
    if (raised == nullptr) return std::nullopt;
    RaisedError error{Py_TYPE(raised)->tp_name, "", Ref::steal(raised)};
    // Builtin exception types carry a bare name; keep the part after the last dot anyway.
    size_t dot = error.type.rfind('.');
    if (dot != std::string::npos) error.type.erase(0, dot + 1);
    PyObject* text = PyObject_Str(raised);
    if (text != nullptr) {
        const char* utf8 = PyUnicode_AsUTF8(text);
        if (utf8 != nullptr) error.message = utf8;
        Py_DECREF(text);
    }
    PyErr_Clear();
    return error;
}

// Runs `body`; when it throws PyErrOccurred, returns the Python exception it left
// set (and clears it). nullopt when it returns normally. A PyErrOccurred without
// an exception set is reported as a failure.
template <class Body>
std::optional<RaisedError> raised_by(Body&& body) {
    try {
        body();
    } catch (const PyErrOccurred&) {
        std::optional<RaisedError> error = take_error();
        if (!error) ADD_FAILURE() << "PyErrOccurred thrown without a Python exception set";
        return error;
    }
    return std::nullopt;
}

// Checks what a table case expects of a call: no error when `type` is null,
// else an error of that type (and that message, when one is given). True when
// the call succeeded, so that the caller checks its result.
inline bool expect_outcome(const std::optional<RaisedError>& error, const char* type,
                           const char* message = nullptr) {
    if (type == nullptr) {
        EXPECT_FALSE(error) << error->type << ": " << error->message;
        return !error;
    }
    EXPECT_TRUE(error);
    if (!error) return false;
    EXPECT_EQ(error->type, type);
    if (message != nullptr) {
        EXPECT_EQ(error->message, message);
    }
    return false;
}

}  // namespace pemu::testing
