/*
 * Builds the UTF-8 strings the encoder writes, from Python str objects, raw bytes, doubles and
 * texts already assembled in C++. Every str is read through append_text, which takes a count of
 * code points, so cutting and whole conversion differ only in the count they pass. Texts that are
 * already UTF-8 are cut by finding a code point boundary first. Bytes go through an escape table
 * computed at compile time. No state is kept between calls, and Python failures leave as C++
 * exceptions.
 */
#include "encoder/texts.hpp"

#include <algorithm>
#include <memory>

namespace pemu::encoder {
namespace {

// The byte offset after the first `limit` code points, or npos when there are
// no more than `limit`.
size_t code_point_offset(std::string_view text, size_t limit) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are skipped, so only the first byte of each code point
        // counts. For "aéb" (61 c3 a9 62) and a limit of 2, the result is 3, the offset of "b";
        // with a limit of 3 no further code point starts, hence npos.
        if ((static_cast<uint8_t>(text[i]) & 0xc0) != 0x80) {
            if (seen == limit) return i;
            ++seen;
        }
    }
    return std::string_view::npos;
}

// What bytes.__repr__ writes for each byte, quoted with ' or ": up to four
// characters and how many of them count.
struct ReprEscapes {
    char text[2][256][4];
    uint8_t width[2][256];
};
constexpr ReprEscapes make_repr_escapes() {
    ReprEscapes table{};
    const char quotes[2] = {'\'', '"'};
    const char hex[] = "0123456789abcdef";
    for (int q = 0; q < 2; ++q) {
        for (int c = 0; c < 256; ++c) {
            char* text = table.text[q][c];
            uint8_t width = 2;
            text[0] = '\\';
            if (c == '\t') {
                text[1] = 't';
            } else if (c == '\n') {
                text[1] = 'n';
            } else if (c == '\r') {
                text[1] = 'r';
            } else if (c == quotes[q] || c == '\\') {
                text[1] = static_cast<char>(c);
            } else if (c < ' ' || c >= 0x7f) {
                // Two hex digits, high half first: byte 0x7f becomes \x7f, four characters wide.
                text[1] = 'x';
                text[2] = hex[c >> 4];
                text[3] = hex[c & 0xf];
                width = 4;
            } else {
                text[0] = static_cast<char>(c);
                width = 1;
            }
            table.width[q][c] = width;
        }
    }
    return table;
}
constexpr ReprEscapes kReprEscapes = make_repr_escapes();

// repr(bytes(data[:size])), as bytes.__repr__ writes it. Every byte copies its
// four-character escape and moves on by its width: values of a thousand bytes
// (buffers, images) are common, and a byte at a time they cost tens of
// microseconds a record.
std::string bytes_repr(const char* data, size_t size) {
    std::string_view view(data, size);
    int q = 0;
    // Double quotes are used only when the data holds a single quote and no double one; with both
    // present, the single quotes are escaped.
    if (view.find('\'') != std::string_view::npos && view.find('"') == std::string_view::npos) {
        q = 1;
    }
    const char quote = q == 1 ? '"' : '\'';
    // Room for the worst case, four characters a byte, plus the b and two quotes. Since each copy
    // writes four characters whatever the width, this size also keeps the last copy inside the
    // buffer; the resize below drops the surplus.
    std::string out(4 * size + 3, '\0');
    char* at = out.data();
    *at++ = 'b';
    *at++ = quote;
    for (char ch : view) {
        // A plain char may be signed, so bytes from 0x80 up would give negative table indices
        // without this cast.
        auto c = static_cast<uint8_t>(ch);
        std::memcpy(at, kReprEscapes.text[q][c], 4);
        at += kReprEscapes.width[q][c];
    }
    *at++ = quote;
    out.resize(static_cast<size_t>(at - out.data()));
    return out;
}

}  // namespace

void append_text(std::string& out, PyObject* str, Py_ssize_t count) {
    ready(str);
    if (PyUnicode_IS_ASCII(str)) {
        // One byte per character here, so the count of code points is also the byte count. The
        // caller must keep it within the string's length.
        out.append(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<size_t>(count));
        return;
    }
    int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // U+00E9 gives c3 a9: the top five bits, then the low six.
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            // Surrogates take this branch like any other code point: U+D800 gives ed a0 80.
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
}

std::string cut_py_text(PyObject* str, Py_ssize_t limit) {
    ready(str);
    Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    std::string out;
    // Only the part that is kept gets encoded, so a huge str costs no more than its first `limit`
    // characters.
    append_text(out, str, std::min(length, limit));
    if (length > limit) out.append(kEllipsis);
    return out;
}

std::string whole_py_text(PyObject* str) {
    ready(str);
    std::string out;
    append_text(out, str, PyUnicode_GET_LENGTH(str));
    return out;
}

std::string cut_text(std::string text) {
    size_t end = code_point_offset(text, kMaxStr);
    if (end != std::string_view::npos) {
        text.resize(end);
        text.append(kEllipsis);
    }
    return text;
}

std::string concat(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (std::string_view part : parts) out.append(part);
    return out;
}

std::string bytes_text(const char* data, Py_ssize_t size) {
    // The quote style depends on the kept bytes alone, as the rest is never looked at.
    std::string out = bytes_repr(data, static_cast<size_t>(std::min(size, kMaxBytes)));
    if (size > kMaxBytes) {
        out.append(kEllipsis);
        out.append(" (");
        append_number(out, size);
        out.append(" bytes)");
    }
    return out;
}

std::string float_repr(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw_py_error();
    // Frees Python's buffer even if making the std::string throws.
    std::unique_ptr<char, void (*)(void*)> owned(text, PyMem_Free);
    return std::string(text);
}

bool str_equals(PyObject* str, std::string_view text) {
    ready(str);
    if (PyUnicode_IS_ASCII(str)) {
        return static_cast<size_t>(PyUnicode_GET_LENGTH(str)) == text.size() &&
               std::memcmp(PyUnicode_DATA(str), text.data(), text.size()) == 0;
    }
    return whole_py_text(str) == text;
}

}  // namespace pemu::encoder
