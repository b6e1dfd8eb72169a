// Conversions of Python values to C++ ones.
#pragma once

#include "utils/ref.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pemu {

// UTF-8 view of a str; valid as long as the str lives. A str that UTF-8 cannot
// encode (lone surrogate) raises.
std::string_view utf8_view(PyObject* str);
// UTF-8 copy of a str; TypeError (text kind) when `obj` is no str.
std::string require_text(PyObject* obj);
// True/False, or a NumPy boolean scalar by its truth value; nullopt otherwise.
std::optional<bool> bool_value(PyObject* obj);
// An integer (or object with __index__) from 0 to 2**64-1; TypeError or OverflowError.
uint64_t to_u64(PyObject* obj);

// str(obj) as UTF-8 for joining into names: a lone surrogate comes out as
// U+FFFD replacement characters, and an object whose str() raises as
// "<unprintable TYPE object>" (the error goes to the unraisable hook).
std::string display_text(PyObject* obj);
// display_text(first) + "." + display_text(second).
std::string join_names(PyObject* first, PyObject* second);

}  // namespace pemu
