// Text helpers. Texts built here are UTF-8, except that lone surrogates (which a
// Python str may hold but UTF-8 cannot) are kept as their 3-byte forms, as the
// "surrogatepass" error handler writes them: a text holding one cannot be packed,
// exactly as msgpack refuses it. The small ones the walk calls for every value
// are inline here.
#pragma once

#include "encoder/limits.hpp"
#include "utils/utils.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pemu::encoder {

inline bool has_surrogate(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<uint8_t>(text[i]) == 0xed && static_cast<uint8_t>(text[i + 1]) >= 0xa0) {
            return true;
        }
    }
    return false;
}

inline bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<uint8_t>(c) >= 0x80) return false;
    }
    return true;
}

inline void ready(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
    // Strings made by the legacy C API may not have their compact form yet.
    if (PyUnicode_READY(str) < 0) throw_py_error();
#else
    (void)str;
#endif
}

inline void append_number(std::string& out, int64_t value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// " at 0x…>" for `value`, as PyUnicode_FromFormat's "%p" writes the address.
inline std::string_view address_suffix(PyObject* value, char (&buffer)[32]) {
    auto address = reinterpret_cast<uintptr_t>(value);
    char* end = buffer + sizeof buffer;
    char* out = end;
    *--out = '>';
    do {
        *--out = "0123456789abcdef"[address & 15];
        address >>= 4;
    } while (address != 0);
    static constexpr std::string_view kAt = " at 0x";
    out -= kAt.size();
    std::memcpy(out, kAt.data(), kAt.size());
    return std::string_view(out, static_cast<size_t>(end - out));
}

// Appends the first `count` code points of `str`.
void append_text(std::string& out, PyObject* str, Py_ssize_t count);
// str[:limit] + "…" when longer, like serialize._cut_text.
std::string cut_py_text(PyObject* str, Py_ssize_t limit = kMaxStr);
std::string whole_py_text(PyObject* str);
// serialize._cut_text for a text built here.
std::string cut_text(std::string text);
std::string concat(std::initializer_list<std::string_view> parts);
// serialize._bytes_text: the repr of the first MAX_BYTES, then the full size when cut.
std::string bytes_text(const char* data, Py_ssize_t size);
// float.__repr__.
std::string float_repr(double value);
// Whether the exact str `str` is `text`.
bool str_equals(PyObject* str, std::string_view text);

}  // namespace pemu::encoder
