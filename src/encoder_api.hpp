// The C interface that pemu._encoder offers the recorder, through the capsule
// "pemu._encoder._C_API". When pemu.serialize's functions are the encoder's own
// builtins, the recorder calls the encoder directly and gets the value's bytes
// appended to its record, with no bytes object and no Python call in between.
#pragma once

#include "compat.hpp"
#include "utils/bytes.hpp"

namespace pemu {

struct EncoderApi {
    int version;  // kEncoderApiVersion
    // The C functions behind pemu._encoder.dump_msgpack and
    // dump_msgpack_lightweight_repr: a builtin with one of them is the encoder.
    PyCFunction dump_msgpack;
    PyCFunction dump_msgpack_lightweight_repr;
    // Appends the encoding of `value` to `out`, exactly the bytes the builtin
    // would return, written there directly; 0 on success, -1 with a Python
    // exception set, or kEncoderOutOfMemory with none set when `out` could not
    // grow (the caller reports it without making a MemoryError). On failure
    // `out` holds what it held before.
    int (*append)(PyObject* value, int lightweight, Bytes* out);
};

constexpr int kEncoderOutOfMemory = -2;
constexpr int kEncoderApiVersion = 2;
constexpr const char kEncoderCapsule[] = "pemu._encoder._C_API";

}  // namespace pemu
