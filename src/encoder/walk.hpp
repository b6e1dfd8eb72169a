// The walk over a value: what pemu.serialize's writer does, straight into
// MessagePack. Under the interpreter lock, with the encoder set up
// (ensure_ready).
#pragma once

#include "encoder/state.hpp"
#include "utils/utils.hpp"

#include <cstddef>

namespace pemu::encoder {

// Writes `value` after what `out` holds, or returns the packed result when that
// output is not the answer: an error's text, or the Python implementation's
// bytes (then `out` may hold a part of the value, for the caller to cut).
// Under `settings`, which their owner keeps alive, or the defaults when null.
Ref encode_or_describe(Bytes& out, PyObject* value, bool light, const Settings* settings);

// Writes the dict of the `count` pairs (distinct exact str keys) in this
// order, as encode_or_describe would write it, without the dict; false, with
// `out` as it was, when the answer needs the dict itself (an error's or an
// unpackable text's description, the Python fallback, a repr that may run).
bool write_pairs(Bytes& out, PyObject* const* keys, PyObject* const* values, size_t count,
                 bool light, const Settings* settings);

}  // namespace pemu::encoder
