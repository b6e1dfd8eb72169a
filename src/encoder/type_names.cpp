#include "encoder/type_names.hpp"

#include "encoder/layouts.hpp"
#include "encoder/state.hpp"
#include "encoder/texts.hpp"

#include <charconv>

namespace pemu::encoder {

std::string type_name(PyTypeObject* type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        // A static type's slots derive both names from tp_name ("module.QualName",
        // or "QualName" for builtins), so joining them gives tp_name back.
        std::string_view name = type->tp_name;
        if (name.rfind('.') == 8 && name.substr(0, 9) == "builtins.") name.remove_prefix(9);
        return std::string(name);
    }
    PyObject* obj = reinterpret_cast<PyObject*>(type);
    Ref qualname = descr_get(g_state->qualname_descr.get(), obj);
    Ref module = descr_get(g_state->module_descr.get(), obj);
    std::string out;
    bool has_module = module && PyUnicode_CheckExact(module.get()) &&
                      PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0;
    if (has_module) {
        out = whole_py_text(module.get());
        out.push_back('.');
    }
    if (qualname && PyUnicode_CheckExact(qualname.get())) {
        out.append(whole_py_text(qualname.get()));
    } else {
        out.push_back('?');
    }
    return out;
}

// A class's name is taken from the layouts kept per class: the lightweight
// form writes this text for every object, and making the name anew reads two
// descriptors and a module text each time.
std::string generic_text(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    std::string out = "<";
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        out.append(known_type_name(type));
    } else {
        out.append(type_name(type));
    }
    out.append(" object at 0x");
    char digits[24];
    auto result =
        std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(value), 16);
    out.append(digits, result.ptr);
    out.push_back('>');
    return out;
}

}  // namespace pemu::encoder
