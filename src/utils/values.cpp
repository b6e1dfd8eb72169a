#include "utils/values.hpp"

#include "utils/errors.hpp"

#include <climits>
#include <cstring>

namespace pemu {

// Python value helpers

std::string_view utf8_view(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw_py_error();
    return {data, static_cast<size_t>(size)};
}

std::string require_text(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw_conversion_error(obj, "str");
    return std::string(utf8_view(obj));
}

std::optional<bool> bool_value(PyObject* obj) {
    // Compared by identity, so the integers 1 and 0 are not taken for booleans.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // NumPy's scalar is "numpy.bool_" (1.x) or "numpy.bool" (2.x); recognised by
    // name so that NumPy never needs to be imported.
    const char* type_name = Py_TYPE(obj)->tp_name;
    if (std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) throw_py_error();
        return truth != 0;
    }
    return std::nullopt;
}

uint64_t to_u64(PyObject* obj) {
    Ref index = check(PyNumber_Index(obj));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // 2**64-1 has the same bits as the error mark, so only a pending exception tells the two
    // apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_py_error();
    return value;
}

std::optional<std::string> str_text(PyObject* obj) {
    // Only an exact str: an instance of a str subclass may stand for another
    // text through its own methods (__str__, __eq__), which are the program's
    // code and are not run; its characters alone could name it wrongly.
    if (!PyUnicode_CheckExact(obj)) return std::nullopt;
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(obj, &size)) {
        return std::string(data, static_cast<size_t>(size));
    }
    // Lone surrogates: pass them through the encoder, then decode leniently.
    PyErr_Clear();
    Ref raw = Ref::steal(PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass"));
    if (raw) {
        Ref lenient = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()),
                                                      PyBytes_GET_SIZE(raw.get()), "replace"));
        if (lenient) {
            if (const char* data = PyUnicode_AsUTF8AndSize(lenient.get(), &size)) {
                return std::string(data, static_cast<size_t>(size));
            }
        }
    }
    PyErr_Clear();
    return std::nullopt;
}

std::optional<std::string> qualified_name(PyObject* module, PyObject* qualname) {
    std::optional<std::string> name = str_text(qualname);
    if (!name) return std::nullopt;
    std::optional<std::string> prefix = module != nullptr ? str_text(module) : std::nullopt;
    if (!prefix) return name;
    *prefix += '.';
    *prefix += *name;
    return prefix;
}

}  // namespace pemu
