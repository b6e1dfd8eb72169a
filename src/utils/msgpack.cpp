#include "utils/msgpack.hpp"

#include "record_types.hpp"
#include "utils/counted_map.hpp"
#include "utils/errors.hpp"

#include <cstdint>
#include <cstring>

namespace pemu {

// MessagePack writers

namespace {

[[noreturn]] void too_long() {
    throw_internal("Writing to memory, not I/O");
}

// A marker byte and a big-endian number of `bytes` bytes (at most 8).
inline size_t encode_be(uint8_t* out, uint8_t marker, uint64_t value, int bytes) {
    // The lowest byte goes last: 300 in 2 bytes gives the marker, 0x01, 0x2c. Higher bytes of the
    // value are dropped, so the caller must pick a width that fits.
    out[0] = marker;
    for (int i = 0; i < bytes; ++i) out[bytes - i] = static_cast<uint8_t>(value >> (8 * i));
    return static_cast<size_t>(bytes) + 1;
}

inline void put_be(Bytes& buf, uint8_t marker, uint64_t value, int bytes) {
    encode_be(buf.extend(static_cast<size_t>(bytes) + 1), marker, value, bytes);
}

// The forms of a header: the fix form's base byte and limit, then the
// 8/16/32-bit forms' markers (form8 < 0: none, as for maps and arrays).
struct HeaderForms {
    uint8_t fix_base;
    size_t fix_limit;
    int form8;
    uint8_t form16;
    uint8_t form32;
};

constexpr HeaderForms kStr = {0xa0, 32, 0xd9, 0xda, 0xdb};
constexpr HeaderForms kBin = {0, 0, 0xc4, 0xc5, 0xc6};
constexpr HeaderForms kArray = {0x90, 16, -1, 0xdc, 0xdd};
constexpr HeaderForms kMap = {0x80, 16, -1, 0xde, 0xdf};

const HeaderForms& container_forms(Container kind) {
    return kind == Container::array ? kArray : kMap;
}

// The header of `n` in the smallest of `forms`, into `out` (5 bytes at most); its size.
size_t encode_header(uint8_t* out, size_t n, const HeaderForms& forms) {
    // With kStr, 31 gives the single byte 0xbf and 32 gives 0xd9 0x20. A map of 16 has no 8-bit
    // form and takes 0xde 0x00 0x10. The limit of 0 in kBin skips this branch.
    if (n < forms.fix_limit) {
        out[0] = static_cast<uint8_t>(forms.fix_base + n);
        return 1;
    }
    if (forms.form8 >= 0 && n < 256) return encode_be(out, static_cast<uint8_t>(forms.form8), n, 1);
    if (n < 65536) return encode_be(out, forms.form16, n, 2);
    if (n > UINT32_MAX) too_long();
    return encode_be(out, forms.form32, n, 4);
}

void write_header(Bytes& buf, size_t n, const HeaderForms& forms) {
    // Encoded on the stack first, so a length past 32 bits throws before the buffer is touched.
    uint8_t header[5];
    buf.append(header, encode_header(header, n, forms));
}

}  // namespace

void write_bool(Bytes& buf, bool value) {
    buf.push_back(value ? 0xc3 : 0xc2);
}

void write_wide_str_header(Bytes& buf, size_t size) {
    write_header(buf, size, kStr);
}

void write_long_str(Bytes& buf, std::string_view text) {
    size_t size = text.size();
    write_header(buf, size, kStr);
    buf.append(text.data(), size);
}

void write_bin(Bytes& buf, const void* data, size_t size) {
    write_header(buf, size, kBin);
    buf.append(data, size);
}

// One growth of the buffer and the bytes stored straight: a frame's locals are
// mostly numbers past 127, and looping over their bytes cost more than the
// rest of writing one.
void write_wide_uint(Bytes& buf, uint64_t value) {
    if (value < 128) {
        buf.push_back(static_cast<uint8_t>(value));
    } else if (value < 256) {
        uint8_t* out = buf.extend(2);
        out[0] = 0xcc;
        out[1] = static_cast<uint8_t>(value);
    } else if (value < 65536) {
        uint8_t* out = buf.extend(3);
        out[0] = 0xcd;
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value);
    } else if (value <= UINT32_MAX) {
        put_be(buf, 0xce, value, 4);
    } else {
        put_be(buf, 0xcf, value, 8);
    }
}

void write_wide_int(Bytes& buf, int64_t value) {
    if (value >= 0) {
        write_wide_uint(buf, static_cast<uint64_t>(value));
    } else if (value >= -32) {
        // The low byte of the two's complement value is the whole encoding: -1 gives 0xff, -32
        // gives 0xe0.
        buf.push_back(static_cast<uint8_t>(value));
    } else if (value >= INT8_MIN) {
        // The cast keeps the two's complement bits and put_be takes the low ones: -33 gives 0xd0
        // 0xdf, and -129 in the next branch 0xd1 0xff 0x7f.
        put_be(buf, 0xd0, static_cast<uint64_t>(value), 1);
    } else if (value >= INT16_MIN) {
        put_be(buf, 0xd1, static_cast<uint64_t>(value), 2);
    } else if (value >= INT32_MIN) {
        put_be(buf, 0xd2, static_cast<uint64_t>(value), 4);
    } else {
        put_be(buf, 0xd3, static_cast<uint64_t>(value), 8);
    }
}

void write_wide_container_header(Bytes& buf, Container kind, size_t count) {
    write_header(buf, count, container_forms(kind));
}

void rewrite_container_header(Bytes& buf, size_t at, Container kind, size_t written_for,
                              size_t count) {
    const HeaderForms& forms = container_forms(kind);
    uint8_t old_header[5], header[5];
    // The old size is worked out again, not read from the buffer, so `written_for` must be the
    // count the header was written with. Going from 15 to 16 array entries turns 0x9f into 0xdc
    // 0x00 0x10 and shifts what follows by 2 bytes, so offsets kept past `at` go stale.
    size_t old_size = encode_header(old_header, written_for, forms);
    buf.replace(at, old_size, header, encode_header(header, count, forms));
}

void write_int_pair(Bytes& buf, std::string_view key, std::optional<uint64_t> value) {
    write_str(buf, key);
    // Either way one value follows the key, so the enclosing map's count does not depend on
    // `value`.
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
    CountedMap map(buf, 2);
    write_str(buf, "call_frame_id");
    write_str(buf, site->call_frame_id.view());
    map.add();
    write_str(buf, "line_number");
    write_int(buf, site->line_number);
    map.add();
    map.close();
}

// Out of the record path in profiler.cpp: the writers it inlines would
// otherwise count against what the compiler inlines there.
void write_exception_record(Bytes& buf, uint64_t line, const std::optional<FrameId>& frame_id,
                            const ThreadInfo& thread, double timestamp) {
    CountedMap map(buf, 7);
    write_str_pair(buf, "type", record_types::exception);
    write_str(buf, "line");
    write_uint(buf, line);
    write_str_pair(buf, "frame_id",
                   frame_id ? std::optional<std::string_view>(frame_id->view()) : std::nullopt);
    map.add(3);
    write_str_pair(buf, "thread", thread.name);
    write_int_pair(buf, "thread_native_id", thread.native_id);
    write_f64_pair(buf, "timestamp", timestamp);
    map.add(3);
    write_str(buf, "user_code_call_site");
    write_nil(buf);
    map.add();
    map.close();
}

}  // namespace pemu
