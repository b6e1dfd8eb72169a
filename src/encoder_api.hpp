// The C interface that pemu._encoder offers the recorder, through the capsule
// "pemu._encoder._C_API". When pemu.serialize's functions are the encoder's own
// builtins, the recorder calls the encoder directly and gets the value's bytes
// appended to its record, with no bytes object and no Python call in between.
#pragma once

#include "compat.hpp"
#include "utils/bytes.hpp"

namespace pemu {

namespace encoder {
// A profiler's value settings, made by pemu._encoder.make_settings; opaque here.
struct Settings;
}  // namespace encoder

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
    // `out` holds what it held before. `settings` are those of the profiler
    // the value is written for, kept alive by it; null for the defaults that
    // pemu._encoder.configure sets.
    int (*append)(PyObject* value, int lightweight, const encoder::Settings* settings, Bytes* out);
    // Appends what `append` writes for a dict of the `count` pairs keys[i]:
    // values[i] in this order (the keys distinct exact str), when that can be
    // told without the dict: 1 then; 0, with nothing written, when the dict is
    // to be made and encoded instead (an error or an unpackable text describes
    // the dict itself, an allowed repr must not run twice); -1 with a Python
    // exception set when the encoder cannot be set up.
    int (*append_map)(PyObject* const* keys, PyObject* const* values, size_t count, int lightweight,
                      const encoder::Settings* settings, Bytes* out);
    // The settings a capsule of pemu._encoder.make_settings holds (alive as
    // long as the capsule is); null with a Python exception set for any other object.
    const encoder::Settings* (*settings_of)(PyObject* capsule);
};

constexpr int kEncoderOutOfMemory = -2;
constexpr int kEncoderApiVersion = 4;
constexpr const char kEncoderCapsule[] = "pemu._encoder._C_API";

}  // namespace pemu
