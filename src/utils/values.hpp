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

// The text of an exact str as UTF-8, a lone surrogate as U+FFFD; nullopt for
// any other object (a str subclass included), whose text could only come from
// the program's own code. Names are made of these only.
std::optional<std::string> str_text(PyObject* obj);
// "module.qualname" from the two objects a name is made of. A module that is
// absent (nullptr) or no exact str (None, an int, a str subclass, any object of
// the program's) leaves the qualname alone: code run with globals that have no
// usable "__name__" (a template engine's compiled template, `exec(code, {})`)
// is named by its qualname only, the most that can be told of it without
// running the program. nullopt when the qualname is no exact str.
std::optional<std::string> qualified_name(PyObject* module, PyObject* qualname);

}  // namespace pemu
