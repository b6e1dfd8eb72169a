// The monitoring engine: the recorder driven by sys.monitoring callbacks
// instead of the profile hook (3.12 and later).
#pragma once

#include "utils/utils.hpp"

namespace pemu {

// Starts delivering the events of `native_profiler` (a PemuProfiler) through
// sys.monitoring, under a tool id of its own; ends the recording that held
// the engine before, if any (as a new profile hook replaces the one before).
// `threading`: threads started from now on are recorded too. Raises when the
// interpreter has no sys.monitoring or no tool id is free.
void start_monitoring(PyObject* native_profiler, bool threading);
// Stops the engine and gives its tool id back, when `native_profiler` holds
// it; nothing otherwise.
void stop_monitoring(PyObject* native_profiler);
// Whether the engine delivers its events to `native_profiler` now: false once
// a later recording took the engine, or the profiler stopped it.
bool holds_monitoring(PyObject* native_profiler) noexcept;
// Whether the monitoring engine records the calling thread now, for whichever
// recording holds it.
bool monitoring_records_this_thread() noexcept;

}  // namespace pemu
