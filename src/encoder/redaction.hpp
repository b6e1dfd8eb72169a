// Redaction: which names are secret and which texts may hold one.
// Names are compared as serialize.secret_name does: lowercased, "-" as "_",
// between two "_". Texts are searched here only for what every rule of
// serialize._TEXT_RULES needs; a text that has it goes to serialize._final_text,
// so both implementations redact with the same code.
//
// The checks the walk makes for every key and text are inline here; what runs
// Python code (non-ASCII names, the redaction of a text) is out of line.
#pragma once

#include "encoder/limits.hpp"
#include "encoder/state.hpp"
#include "encoder/texts.hpp"

#include <array>
#include <cstring>
#include <string>

namespace pemu::encoder {

inline bool name_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

inline char normal_char(Py_UCS4 c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c + ('a' - 'A'));
    return c == '-' ? '_' : static_cast<char>(c);
}

// Whether the wrapped, normalised ASCII name holds a fragment.
inline bool normal_secret(const Settings& s, const char* text, size_t size) {
    if (size < s.shortest) return false;
    size_t last = size - s.shortest;  // no fragment fits past it
    for (size_t i = 0; i <= last; ++i) {
        size_t c = static_cast<uint8_t>(text[i]) & 127;
        if (s.single[c]) return true;
        if (i + 1 == size) break;
        size_t pair = c * 128 + (static_cast<uint8_t>(text[i + 1]) & 127);
        if (!(s.pairs[pair >> 6] >> (pair & 63) & 1)) continue;
        for (uint32_t index : s.by_first[c]) {
            const std::string& fragment = s.ascii[index];
            if (fragment.size() <= size - i &&
                std::memcmp(text + i, fragment.data(), fragment.size()) == 0) {
                return true;
            }
        }
    }
    return false;
}

// An ASCII name (any code units holding ASCII values).
template <typename Char>
bool ascii_name_secret(const Settings& settings, const Char* text, size_t size) {
    char small[130];
    std::string large;
    char* wrapped = small;
    if (size + 2 > sizeof small) {
        large.resize(size + 2);
        wrapped = large.data();
    }
    wrapped[0] = '_';
    for (size_t i = 0; i < size; ++i) wrapped[i + 1] = normal_char(text[i]);
    wrapped[size + 1] = '_';
    return normal_secret(settings, wrapped, size + 2);
}

// str.lower() is Unicode-aware (the Kelvin sign lowers to "k"): non-ASCII
// names are normalised and searched by Python's own str methods.
bool unicode_secret(const Settings& settings, PyObject* text);

// Whether the exact str `name` is a secret name, answered from the names met
// lately. Inlined into both of the walk's paths (the general one and the one
// pass): as an outlined call it cost the general path a tenth of a method's event.
[[gnu::always_inline]] inline bool str_name_secret(const Settings& settings, PyObject* name) {
    auto slot = reinterpret_cast<uintptr_t>(name) >> 4;
    Settings::KnownName& known = settings.known[slot % settings.known.size()];
    if (known.name.get() == name) return known.secret;
    bool secret = PyUnicode_IS_ASCII(name)
                      ? ascii_name_secret(settings, static_cast<const char*>(PyUnicode_DATA(name)),
                                          static_cast<size_t>(PyUnicode_GET_LENGTH(name)))
                      : unicode_secret(settings, name);
    known.name = Ref::borrow(name);
    known.secret = secret;
    return secret;
}

// Whether a name the walk made (a key that is no exact str) is a secret name.
bool text_name_secret(const Settings& settings, const std::string& text);

// serialize._option_secret: `item` (at `index` of a list of `size`) is an
// option such as "--password", or the name of a pair ("token", value).
inline bool option_secret(const Settings& settings, PyObject* item, size_t index, Py_ssize_t size) {
    if (!PyUnicode_Check(item)) return false;
    ready(item);
    Py_ssize_t length = PyUnicode_GET_LENGTH(item);
    if (length == 0 || length > 100) return false;
    int kind = PyUnicode_KIND(item);
    const void* data = PyUnicode_DATA(item);
    char name[100];
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!name_char(c)) return false;
        name[i] = static_cast<char>(c);
    }
    if (!(name[0] == '-' || (index == 0 && size == 2))) return false;
    return ascii_name_secret(settings, name, static_cast<size_t>(length));
}

// Whether a redaction rule may match `text[from, to)`; false is sure, true
// is checked by serialize._final_text.
// The characters where a rule's match can be recognised, all at most '='.
inline constexpr std::array<bool, 256> kMarks = [] {
    std::array<bool, 256> marks{};
    for (char c : {':', '=', ' ', '\t', '-'}) marks[static_cast<uint8_t>(c)] = true;
    return marks;
}();

template <typename Char>
bool text_may_hold_secret(const Settings& settings, const Char* text, size_t size) {
    static constexpr char kBegin[] = "-----BEGIN";
    for (size_t i = 0; i < size; ++i) {
        Char c = text[i];
        // Letters, the most of any text, are past every mark: one comparison.
        if (c > '=' || !kMarks[c]) continue;
        if (c == ':' || c == '=') {
            // "://", or a secret name right before: name=, Name:, "name":
            if (c == ':' && i + 2 < size && text[i + 1] == '/' && text[i + 2] == '/') {
                return true;
            }
            size_t end = i;
            while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
            if (end > 0 && (text[end - 1] == '"' || text[end - 1] == '\'')) --end;
            size_t begin = end;
            while (begin > 0 && name_char(text[begin - 1])) --begin;
            if (begin < end && ascii_name_secret(settings, text + begin, end - begin)) return true;
        } else if (c == ' ' || c == '\t') {
            // "Bearer x", "Basic x"
            if (i >= 5 && text[i - 1] == 'r' && text[i - 2] == 'e' && text[i - 3] == 'r' &&
                text[i - 4] == 'a' && text[i - 5] == 'e') {
                return true;
            }
            if (i >= 4 && text[i - 1] == 'c' && text[i - 2] == 'i' && text[i - 3] == 's' &&
                text[i - 4] == 'a') {
                return true;
            }
        } else if (c == '-' && size - i >= sizeof kBegin - 1) {
            size_t k = 1;
            while (k < sizeof kBegin - 1 && text[i + k] == static_cast<Char>(kBegin[k])) ++k;
            if (k == sizeof kBegin - 1) return true;
        }
    }
    return false;
}

inline bool may_hold_secret(const Settings& settings, PyObject* str) {
    if (!settings.redact) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    if (length < settings.min_secret_text) return false;
    auto size = static_cast<size_t>(std::min(length, kRedactScan));
    const void* data = PyUnicode_DATA(str);
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND:
            return text_may_hold_secret(settings, static_cast<const Py_UCS1*>(data), size);
        case PyUnicode_2BYTE_KIND:
            return text_may_hold_secret(settings, static_cast<const Py_UCS2*>(data), size);
        default:
            return text_may_hold_secret(settings, static_cast<const Py_UCS4*>(data), size);
    }
}

// serialize._final_text of a text of `size` characters (`str` holds at least
// the first kRedactScan of them).
std::string final_text(const Settings& settings, PyObject* str, Py_ssize_t size);

}  // namespace pemu::encoder
