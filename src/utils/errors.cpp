#include "utils/errors.hpp"

#include "utils/names.hpp"

#include <string>

namespace pemu {

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyErrOccurred&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const InternalError& err) {
        // A Python exception pending at that point (say, from the call whose
        // result broke the assumption) becomes the cause of the internal error,
        // so its traceback is not lost.
        PyObject* cause = compat::fetch_exception();
        PyErr_SetString(PyExc_SystemError, err.text);
        if (cause != nullptr) {
            PyObject* error = compat::fetch_exception();
            PyException_SetContext(error, Py_NewRef(cause));
            PyException_SetCause(error, cause);
            compat::restore_exception(error);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in pemu");
    }
}

static std::string type_qualname(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    PyObject* qualname = PyObject_GetAttr(type, names().__qualname__);
    if (qualname != nullptr && PyUnicode_Check(qualname)) {
        const char* text = PyUnicode_AsUTF8(qualname);
        if (text != nullptr) {
            std::string result(text);
            Py_DECREF(qualname);
            return result;
        }
    }
    Py_XDECREF(qualname);
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
}

void throw_conversion_error(PyObject* obj, const char* kind) {
    std::string type = type_qualname(obj);
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type.c_str(), kind);
    throw_py_error();
}

static PyObject* g_reserved_memory_error = nullptr;

bool init_reserved_memory_error() noexcept {
    if (g_reserved_memory_error != nullptr) return true;
    // BaseException's constructor, not MemoryError's: that one would hand out
    // one of the spare instances, and this one is never given back. (The
    // layout is the same: MemoryError's constructor calls it when it has no
    // spare left.)
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return false;
    auto* base = reinterpret_cast<PyTypeObject*>(PyExc_BaseException);
    auto* type = reinterpret_cast<PyTypeObject*>(PyExc_MemoryError);
    g_reserved_memory_error = base->tp_new(type, no_args.get(), nullptr);
    if (g_reserved_memory_error == nullptr) return false;
    return true;
}

Ref reserved_memory_error() noexcept {
    PyObject* error = g_reserved_memory_error;
    // Whoever got it last may have raised it: what that attached goes.
    PyException_SetTraceback(error, Py_None);
    PyException_SetContext(error, nullptr);
    PyException_SetCause(error, nullptr);
    return Ref::borrow(error);
}

void throw_out_of_memory() {
    compat::restore_exception(reserved_memory_error().release());
    throw_py_error();
}

}  // namespace pemu
