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
// the smallest standard form; floats are always float 64.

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
void write_str_header(Bytes& buf, size_t size);
void write_uint(Bytes& buf, uint64_t value);
void write_int(Bytes& buf, int64_t value);
void write_f64(Bytes& buf, double value);
void write_map_header(Bytes& buf, size_t entries);
void write_array_header(Bytes& buf, size_t items);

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
