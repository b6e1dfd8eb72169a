// inspect.getattr_static without the Python call, for the qualified-name look-up.
#pragma once

#include "utils/ref.hpp"

namespace pemu {

// inspect.getattr_static(obj, name) with two arguments: the same object, or the
// same failure (thrown as PyErrOccurred); when the native lookup finds the name
// nowhere, empty instead of its AttributeError. Computed natively while `inspect`
// holds the function the native code mirrors, untouched (as do the helpers and
// builtins it relies on); otherwise inspect's function is called.
Ref getattr_static(PyObject* inspect, PyObject* obj, PyObject* name);

}  // namespace pemu
