// The frame record: the record of one recorded call or return (path, names,
// locals, identifiers, thread and call site), the exception record before the
// return of a frame left by an exception, and the thread's call-frame stack
// they keep up to date. Everything here runs under the interpreter lock.
#pragma once

#include "event.hpp"
#include "serializer_bridge.hpp"

#include <optional>

namespace pemu {

// Writes the frame record of `ev` into its thread's `record` and updates the
// thread's call-frame stack. Throws PyErrOccurred when a value cannot be read
// or serialized (a call then keeps its identifier for its return) and
// std::bad_alloc when the record cannot grow. Its values are written under the
// profiler's `settings` (null: the encoder's defaults).
void build_frame_record(const Event& ev, bool lightweight_repr, const SerializerSettings& settings);

// The frame's variables as the frame record holds them ("__builtins__" left
// out), in a dict of its own: a snapshot that later changes of the frame's do
// not reach (from 3.13 a function's f_locals is a live proxy of the frame).
Ref frame_locals_snapshot(PyFrameObject* frame);

// Writes the exception record of a return left by an exception into its
// thread's `exception_record`; built before the frame's own record, while the
// frame's identifier is still on the stack.
void build_exception_record(const Event& ev);

// A call pushes the frame with `id`; a return pops the frame's entry (and every
// entry above it) and ends a kept identifier of the frame.
void update_call_frames(const Event& ev, const std::optional<FrameId>& id);

}  // namespace pemu
