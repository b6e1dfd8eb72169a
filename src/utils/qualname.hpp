// Qualified names of running code on interpreters without co_qualname.
#pragma once

#include "compat.hpp"

#include <optional>
#include <string>

namespace pemu {

// The qualified name of the code running in `frame`, found without co_qualname
// (3.9, 3.10): through the caller's locals, `self`, `cls`, a class body's
// __qualname__ or the globals. nullopt when no rule finds one; throws
// PyErrOccurred when a rule fails on the way (the caller drops the error).
std::optional<std::string> get_qualname_inner(PyFrameObject* frame, PyObject* co_name);

}  // namespace pemu
