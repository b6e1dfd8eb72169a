#include "utils/msgpack.hpp"

#include "utils/errors.hpp"

#include <cstdint>
#include <cstring>

namespace pemu {

// MessagePack writers

namespace {

[[noreturn]] void too_long() {
    throw_internal("Writing to memory, not I/O");
}

inline uint8_t* extend(Bytes& buf, size_t size) {
    return buf.extend(size);
}

inline void put(Bytes& buf, uint8_t byte) {
    buf.push_back(byte);
}

// A marker byte and a big-endian number of `bytes` bytes (at most 8).
inline size_t encode_be(uint8_t* out, uint8_t marker, uint64_t value, int bytes) {
    out[0] = marker;
    for (int i = 0; i < bytes; ++i) out[bytes - i] = static_cast<uint8_t>(value >> (8 * i));
    return static_cast<size_t>(bytes) + 1;
}

inline void put_be(Bytes& buf, uint8_t marker, uint64_t value, int bytes) {
    encode_be(extend(buf, static_cast<size_t>(bytes) + 1), marker, value, bytes);
}

// Header of a str/map/array: the fix form's base byte and maximum, then the
// 8/16/32-bit forms (str 8 has no counterpart for maps and arrays).
void write_header(Bytes& buf, size_t n, uint8_t fix_base, size_t fix_limit, int form8,
                  uint8_t form16, uint8_t form32) {
    if (n < fix_limit) {
        put(buf, static_cast<uint8_t>(fix_base + n));
    } else if (form8 >= 0 && n < 256) {
        put_be(buf, static_cast<uint8_t>(form8), n, 1);
    } else if (n < 65536) {
        put_be(buf, form16, n, 2);
    } else if (n <= UINT32_MAX) {
        put_be(buf, form32, n, 4);
    } else {
        too_long();
    }
}

}  // namespace

void write_bool(Bytes& buf, bool value) {
    put(buf, value ? 0xc3 : 0xc2);
}

void write_str_header(Bytes& buf, size_t size) {
    write_header(buf, size, 0xa0, 32, 0xd9, 0xda, 0xdb);
}

void write_long_str(Bytes& buf, std::string_view text) {
    size_t size = text.size();
    write_str_header(buf, size);
    std::memcpy(extend(buf, size), text.data(), size);
}

void write_uint(Bytes& buf, uint64_t value) {
    if (value < 128) {
        put(buf, static_cast<uint8_t>(value));
    } else if (value < 256) {
        put_be(buf, 0xcc, value, 1);
    } else if (value < 65536) {
        put_be(buf, 0xcd, value, 2);
    } else if (value <= UINT32_MAX) {
        put_be(buf, 0xce, value, 4);
    } else {
        put_be(buf, 0xcf, value, 8);
    }
}

void write_int(Bytes& buf, int64_t value) {
    if (value >= 0) {
        write_uint(buf, static_cast<uint64_t>(value));
    } else if (value >= -32) {
        put(buf, static_cast<uint8_t>(value));
    } else if (value >= INT8_MIN) {
        put_be(buf, 0xd0, static_cast<uint64_t>(value), 1);
    } else if (value >= INT16_MIN) {
        put_be(buf, 0xd1, static_cast<uint64_t>(value), 2);
    } else if (value >= INT32_MIN) {
        put_be(buf, 0xd2, static_cast<uint64_t>(value), 4);
    } else {
        put_be(buf, 0xd3, static_cast<uint64_t>(value), 8);
    }
}

void write_f64(Bytes& buf, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_be(buf, 0xcb, bits, 8);
}

void write_map_header(Bytes& buf, size_t entries) {
    write_header(buf, entries, 0x80, 16, -1, 0xde, 0xdf);
}

void write_array_header(Bytes& buf, size_t items) {
    write_header(buf, items, 0x90, 16, -1, 0xdc, 0xdd);
}

void write_int_pair(Bytes& buf, std::string_view key, std::optional<uint64_t> value) {
    write_str(buf, key);
    if (value) {
        write_uint(buf, *value);
    } else {
        write_nil(buf);
    }
}

void write_f64_pair(Bytes& buf, std::string_view key, double value) {
    write_str(buf, key);
    write_f64(buf, value);
}

void write_call_site(Bytes& buf, const std::optional<UserCodeCallSite>& site) {
    if (!site) {
        write_nil(buf);
        return;
    }
    write_map_header(buf, 2);
    write_str(buf, "call_frame_id");
    write_str(buf, site->call_frame_id.view());
    write_str(buf, "line_number");
    write_int(buf, site->line_number);
}

// Out of the record path in profiler.cpp: the writers it inlines would
// otherwise count against what the compiler inlines there.
void write_exception_record(Bytes& buf, uint64_t line, const std::optional<FrameId>& frame_id,
                            const ThreadInfo& thread, double timestamp) {
    write_map_header(buf, 7);
    write_str_pair(buf, "type", "exception");
    write_str(buf, "line");
    write_uint(buf, line);
    write_str_pair(buf, "frame_id",
                   frame_id ? std::optional<std::string_view>(frame_id->view()) : std::nullopt);
    write_str_pair(buf, "thread", thread.name);
    write_int_pair(buf, "thread_native_id", thread.native_id);
    write_f64_pair(buf, "timestamp", timestamp);
    write_str(buf, "user_code_call_site");
    write_nil(buf);
}

}  // namespace pemu
