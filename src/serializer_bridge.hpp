// The bridge to the companion's serializer (pemu.serialize): a call of its
// function, or the encoder's C interface when the function is the encoder's own.
#pragma once

#include "utils/utils.hpp"

namespace pemu {

// The companion serializer (pemu.serialize.dump_msgpack or
// dump_msgpack_lightweight_repr) applied to `value`; its result, a bytes object
// or any sequence of integers 0..255, as a byte vector.
Bytes dump_msgpack(PyObject* value);
Bytes dump_msgpack_lightweight_repr(PyObject* value);
// Appends the encoding of `value` by one of the two to `buf`, with no copy in between.
void append_serialized(Bytes& buf, PyObject* value, bool lightweight);

}  // namespace pemu
