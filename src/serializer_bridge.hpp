// The bridge to the companion's serializer (pemu.serialize): a call of its
// function, or the encoder's C interface when the function is the encoder's own.
#pragma once

#include "utils/utils.hpp"

namespace pemu {

namespace encoder {
struct Settings;
}  // namespace encoder

// A profiler's value settings as its values are written under them.
struct SerializerSettings {
    // pemu.serialize.ValueSettings, held by the profiler; null: the defaults.
    PyObject* value_settings = nullptr;
    // The encoder's copy in them (null: its defaults), read once.
    const encoder::Settings* encoder = nullptr;
};

// The settings a capsule of pemu._encoder.make_settings holds, alive as long as
// the capsule; null when the encoder is missing. Throws PyErrOccurred for
// another object.
const encoder::Settings* encoder_settings(PyObject* capsule);

// Appends the encoding of `value` by the companion serializer
// (pemu.serialize.dump_msgpack, or dump_msgpack_lightweight_repr when
// `lightweight`) to `buf`. Its result, a bytes object or any sequence of
// integers 0..255, is appended as it is; the encoder's own function writes
// straight into `buf`. Throws PyErrOccurred when the serializer fails or
// returns anything else. The encoder writes under `settings` (a profiler's,
// kept alive by it); a serializer that is not the encoder's own is given the
// value alone, with the settings in force around the call
// (pemu.serialize._in_force).
void append_serialized(Bytes& buf, PyObject* value, bool lightweight,
                       const SerializerSettings& settings);

// Appends what append_serialized writes for a dict of the `count` pairs
// keys[i]: values[i] in this order (distinct exact str keys), when the
// serializer is the encoder's own and can write them without the dict; false,
// with nothing written, when a dict is to be made and serialized instead.
// Throws as append_serialized.
bool append_serialized_pairs(Bytes& buf, PyObject* const* keys, PyObject* const* values,
                             size_t count, bool lightweight, const SerializerSettings& settings);

}  // namespace pemu
