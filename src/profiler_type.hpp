// The Python type pemu._pemu.PemuProfiler, which owns a native Profiler, and
// the C profile hook installed with it.
#pragma once

#include "profiler.hpp"

#include <memory>

namespace pemu {

struct PemuProfilerObject {
    PyObject_HEAD Profiler* profiler;
};

extern PyTypeObject PemuProfilerType;

// Readies the type; false with a Python exception set on failure.
bool init_profiler_type() noexcept;
// A new PemuProfiler object owning `profiler`.
Ref new_profiler_object(std::unique_ptr<Profiler> profiler);

// The C-level profile hook installed with PyEval_SetProfile: hands calls and
// returns to the object's profiler.
int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;

}  // namespace pemu
