// MessagePack writers. The small ones a record calls a dozen times are inline
// here: the record path lives in another unit and must not pay a call for them.
#pragma once

#include "utils/bytes.hpp"
#include "utils/ids.hpp"
#include "utils/threads.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace pemu {

// All writers append to a byte buffer owned by the caller and use
// the smallest standard form (the one msgpack.packb picks); floats are always
// float 64. The forms that fit one byte are inline, the wider ones out of line.

inline void write_nil(Bytes& buf) {
    buf.push_back(0xc0);
}
void write_bool(Bytes& buf, bool value);
void write_long_str(Bytes& buf, std::string_view text);
inline void write_str(Bytes& buf, std::string_view text) {
    size_t size = text.size();
    if (size >= 32) return write_long_str(buf, text);
    // fixstr, the form of every key: inline, since a record writes a dozen
    uint8_t* out = buf.extend(size + 1);
    out[0] = static_cast<uint8_t>(0xa0 + size);
    std::memcpy(out + 1, text.data(), size);
}
// The header of a string of `size` bytes; the caller appends the bytes.
void write_wide_str_header(Bytes& buf, size_t size);
inline void write_str_header(Bytes& buf, size_t size) {
    if (size >= 32) return write_wide_str_header(buf, size);
    buf.push_back(static_cast<uint8_t>(0xa0 + size));
}
void write_wide_uint(Bytes& buf, uint64_t value);
inline void write_uint(Bytes& buf, uint64_t value) {
    if (value >= 128) return write_wide_uint(buf, value);
    buf.push_back(static_cast<uint8_t>(value));
}
void write_wide_int(Bytes& buf, int64_t value);
inline void write_int(Bytes& buf, int64_t value) {
    // The positive and the negative fixint are both the number's low byte.
    if (value < -32 || value >= 128) return write_wide_int(buf, value);
    buf.push_back(static_cast<uint8_t>(value));
}
inline void write_f64(Bytes& buf, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t* out = buf.extend(9);
    out[0] = 0xcb;
    for (int i = 0; i < 8; ++i) out[8 - i] = static_cast<uint8_t>(bits >> (8 * i));
}
// Binary data: its header (bin 8/16/32), then the bytes.
void write_bin(Bytes& buf, const void* data, size_t size);

enum class Container : uint8_t { array, map };
void write_wide_container_header(Bytes& buf, Container kind, size_t count);
inline void write_container_header(Bytes& buf, Container kind, size_t count) {
    if (count >= 16) return write_wide_container_header(buf, kind, count);
    buf.push_back(static_cast<uint8_t>((kind == Container::array ? 0x90 : 0x80) + count));
}
inline void write_map_header(Bytes& buf, size_t entries) {
    write_container_header(buf, Container::map, entries);
}
inline void write_array_header(Bytes& buf, size_t items) {
    write_container_header(buf, Container::array, items);
}
// For a container whose items are counted only once written: the header at
// `at`, written for `written_for` items, is rewritten for `count`, and what
// follows moves when the header's size changes. Mostly the count was right.
void rewrite_container_header(Bytes& buf, size_t at, Container kind, size_t written_for,
                              size_t count);
inline void patch_container_header(Bytes& buf, size_t at, Container kind, size_t written_for,
                                   size_t count) {
    if (count != written_for) rewrite_container_header(buf, at, kind, written_for, count);
}

inline void write_str_pair(Bytes& buf, std::string_view key,
                           std::optional<std::string_view> value) {
    write_str(buf, key);
    if (value) {
        write_str(buf, *value);
    } else {
        write_nil(buf);
    }
}
void write_int_pair(Bytes& buf, std::string_view key, std::optional<uint64_t> value);
void write_f64_pair(Bytes& buf, std::string_view key, double value);

// Pieces of records written the same way by the frame records, the exception
// records and the plugins. Defined in the writers' own unit, where the writers
// they use are inlined: a record writes a call site on every event.
// Writes a call site as a 2-entry map, or nil.
void write_call_site(Bytes& buf, const std::optional<UserCodeCallSite>& site);
// Writes the record that comes before the return of a frame left by an
// exception: "type" "exception", the line, the frame's identifier, the thread,
// the time, and a nil call site.
void write_exception_record(Bytes& buf, uint64_t line, const std::optional<FrameId>& frame_id,
                            const ThreadInfo& thread, double timestamp);

}  // namespace pemu
