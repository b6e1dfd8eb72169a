// The module pemu._encoder: pemu.serialize's dump_msgpack and
// dump_msgpack_lightweight_repr in C++. The output is the same, byte for byte, as
// the Python implementation's (serialize._Writer, then msgpack.packb), which stays
// the reference: serialize._dump is also the fallback for the rare objects the
// lightweight form does not describe here.
//
// Values are written straight into MessagePack; every Python-level step of the
// reference has its counterpart here, in the same order, so that the same user
// code (a repr in the default form) runs the same number of times, and the
// total budget runs out at the same item.
#include "encoder_api.hpp"
#include "module_init.hpp"
#include "utils/utils.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu {
namespace {

constexpr int kMaxDepth = 8;
constexpr Py_ssize_t kMaxItems = 100;
constexpr Py_ssize_t kMaxStr = 1000;
constexpr Py_ssize_t kMaxBytes = 1000;
constexpr int64_t kBudget = 10'000;
constexpr Py_ssize_t kErrorText = 200;
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // "…"
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kQuotedRedacted = "'[redacted]'";  // as repr would show the text
// Objects nested in objects written with their attributes (serialize.MAX_OBJECT_DEPTH).
constexpr int kMaxObjectDepth = 2;
// How far texts are searched for secrets (serialize._REDACT_SCAN).
constexpr Py_ssize_t kRedactScan = kMaxStr + 200;

// ---------------------------------------------------------------------------
// Process-wide state. Heap-allocated and never freed: it holds references that
// must not be released after the interpreter has finalised.

// Redaction settings; a value being written keeps the ones it started with, as
// the reference does, even if a repr calls configure() meanwhile.
struct Settings {
    uint64_t serial = 0;  // unique to these settings: what is kept per settings compares it
    bool redact = true;
    // Whose own repr the default form calls: every type's, or those of the
    // type names the match (a callable, serialize's compiled patterns) accepts.
    bool repr_all = false;
    Ref repr_match;
    Ref fragments;                        // tuple of lowercase str
    std::vector<std::string> ascii;       // the ASCII ones, for texts that are ASCII
    std::vector<uint32_t> by_first[128];  // indices into `ascii` by first character
    // Filters for the scan of an ASCII text: the pairs that start a fragment (bit
    // first * 128 + second), characters that are a fragment alone, the shortest length.
    std::array<uint64_t, 128 * 128 / 64> pairs{};
    std::array<bool, 128> single{};
    size_t shortest = SIZE_MAX;
    // The shortest text a redaction rule can match (serialize._min_secret_text).
    Py_ssize_t min_secret_text = 3;
    // The answers for exact str names met lately, by address: locals' names come
    // back with every event. Each name is held, so its address stays its own.
    struct KnownName {
        PyObject* name = nullptr;
        bool secret = false;
    };
    mutable std::array<KnownName, 256> known{};

    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() {
        for (KnownName& entry : known) Py_XDECREF(entry.name);
    }
};

struct LazyName {
    std::string module;
    std::string qualname;
};

struct State {
    std::shared_ptr<const Settings> settings;
    bool ready = false;  // set up by pemu.serialize
    // type.__dict__["__qualname__"], ["__module__"], BaseException.__dict__["args"]:
    // the slots themselves, never a metaclass's attribute of the same name.
    PyObject* qualname_descr = nullptr;
    PyObject* module_descr = nullptr;
    PyObject* args_descr = nullptr;
    PyObject* str_lower = nullptr;        // str.lower
    PyObject* text_dash = nullptr;        // "-"
    PyObject* text_underscore = nullptr;  // "_"
    PyObject* name_dict = nullptr;        // "__dict__"
    PyObject* name_name = nullptr;        // "__name__"
    PyObject* name_qualname = nullptr;    // "__qualname__"
    PyObject* name_tzinfo = nullptr;
    PyObject* name_bit_length = nullptr;
    PyObject* name_slots_fields = nullptr;      // "_fields"
    PyObject* name_dataclass_fields = nullptr;  // "__dataclass_fields__"
    PyObject* name_attrs_attrs = nullptr;       // "__attrs_attrs__"
    PyObject* name_value = nullptr;             // "_value_"
    PyObject* name_member_name = nullptr;       // "_name_"
    PyObject* name_field_name = nullptr;        // "name"
    PyObject* name_field_repr = nullptr;        // "repr"
    PyObject* name_field_kind = nullptr;        // "_field_type"
    PyObject* serialize_module = nullptr;       // "pemu.serialize"
    // From pemu.serialize, for the default form's objects: the exact types
    // whose own repr is written (generators, patterns...), collections.deque,
    // enum.Enum, dataclasses.Field and the kind of its ordinary fields.
    std::vector<PyObject*> own_repr;
    PyObject* deque = nullptr;
    PyObject* enum_base = nullptr;
    PyObject* field_type = nullptr;
    PyObject* field_kind = nullptr;
    // From pemu.serialize: the reference implementation and its type tables.
    PyObject* fallback = nullptr;    // _dump(value, light)
    PyObject* final_text = nullptr;  // _final_text(text, size, fragments): redacted and cut
    std::vector<PyObject*> harmless;
    std::vector<PyObject*> tz_aware;
    PyObject* timezone = nullptr;
    std::vector<LazyName> lazy;
    // The packed "<unrepresentable>": the answer when not even an error's text
    // can be made, so it needs no memory.
    PyObject* unrepresentable = nullptr;
};

State* g_state = nullptr;

// Keeps `obj` for the life of the process, replacing (and releasing) `slot`.
void keep(PyObject*& slot, PyObject* obj) {
    Ref old = Ref::steal(slot);
    slot = Ref::borrow(obj).release();
}

// Reprs that are a fixed text, the object's address and ">": a generator's or
// coroutine's ("<generator object f at 0x…>"), a function's, and object.__repr__'s
// ("<m.C object at 0x…>"). The text before " at 0x" depends only on the type and
// the qualname object (generators, functions) or on the type while its version tag
// holds (object.__repr__: the type's __module__ and __qualname__), so after one
// real repr the next objects of that kind are written without running it. Most
// locals of generator pipelines and plain classes are of this kind.
class AddressReprs {
  public:
    struct Key {
        PyTypeObject* type = nullptr;
        // The qualname object; for object.__repr__ none, or on 3.13 the class's own.
        PyObject* name = nullptr;
        unsigned int version = 0;  // the type's version tag for object.__repr__
        bool operator==(const Key& other) const {
            return type == other.type && name == other.name && version == other.version;
        }
    };
    struct Entry {
        Key key;
        std::string prefix;   // ASCII, up to " at 0x"
        bool secret = false;  // the prefix may hold a secret under `settings_`
    };

    // The key of `value`'s repr, if it is of this kind; `name` is borrowed.
    static std::optional<Key> key_of(PyObject* value, PyTypeObject* type) {
        if (type == &PyFunction_Type) {
            return named(type, reinterpret_cast<PyFunctionObject*>(value)->func_qualname);
        }
        if (type == &PyGen_Type || type == &PyCoro_Type || type == &PyAsyncGen_Type) {
            return named(type, generator_qualname(value));
        }
        if (type->tp_repr == PyBaseObject_Type.tp_repr) {
            unsigned int version = compat::type_version(type);
            if (version == 0) return std::nullopt;
            if (compat::version_covers_qualname) return Key{type, nullptr, version};
            // The class's name object as well: a rename keeps the tag (3.13).
            PyObject* qualname = compat::heap_type_qualname(type);
            if (qualname != nullptr && !PyUnicode_CheckExact(qualname)) return std::nullopt;
            return Key{type, qualname, version};
        }
        return std::nullopt;
    }

    const Entry* find(const Key& key, const Settings& settings) const {
        if (&settings != settings_.get()) return nullptr;
        const Set& set = sets_[slot(key)];
        if (set.ways[0].key == key) return &set.ways[0];
        return set.ways[1].key == key ? &set.ways[1] : nullptr;
    }

    void remember(const Key& key, std::string_view prefix, bool secret, const Settings& settings) {
        if (settings_.get() != &settings) {
            if (g_state->settings.get() != &settings)
                return;  // a value under settings replaced meanwhile
            clear();
            settings_ = g_state->settings;
        }
        // Two ways a set, the newest first: the generators of a pipeline were
        // seen to share a set and to push each other out on every value.
        Set& set = sets_[slot(key)];
        PyObject* old = set.ways[1].key.name;
        if (!(set.ways[0].key == key)) {
            set.ways[1] = std::move(set.ways[0]);
        } else {
            old = set.ways[0].key.name;
        }
        Entry& entry = set.ways[0];
        Py_XINCREF(key.name);  // held: its address stays its own while it is a key
        entry.key = key;
        entry.prefix.assign(prefix);
        entry.secret = secret;
        Py_XDECREF(old);
    }

    // Forgets everything: the settings or the lazy types changed.
    void clear() {
        for (Set& set : sets_) {
            for (Entry& entry : set.ways) {
                PyObject* old = entry.key.name;
                entry = Entry{};
                Py_XDECREF(old);
            }
        }
        settings_.reset();
    }

  private:
    // Only an exact str: a subclass may print otherwise each time.
    static std::optional<Key> named(PyTypeObject* type, PyObject* name) {
        if (name == nullptr || !PyUnicode_CheckExact(name)) return std::nullopt;
        return Key{type, name, 0};
    }

    // gi_qualname, the object the repr prints, read as the attribute does (the
    // generator's struct is private from 3.13): by the getter of the exact type,
    // which the attribute look-up finds first, as no instance dict or
    // __getattr__ of these types comes before it. Borrowed: the generator holds it.
    static PyObject* generator_qualname(PyObject* value) {
        PyObject* name = nullptr;
        if (const PyGetSetDef* def = qualname_getset(Py_TYPE(value))) {
            name = def->get(value, def->closure);
        } else {
            name = PyObject_GetAttr(value, g_state->name_qualname);
        }
        if (name == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        Py_DECREF(name);
        return name;
    }

    // The type's own "__qualname__" getter, found once per type (none: read
    // the attribute).
    static const PyGetSetDef* qualname_getset(PyTypeObject* type) {
        static const PyGetSetDef* found[3] = {find_getset(&PyGen_Type), find_getset(&PyCoro_Type),
                                              find_getset(&PyAsyncGen_Type)};
        if (type == &PyGen_Type) return found[0];
        if (type == &PyCoro_Type) return found[1];
        return type == &PyAsyncGen_Type ? found[2] : nullptr;
    }

    static const PyGetSetDef* find_getset(PyTypeObject* type) {
        for (const PyGetSetDef* def = type->tp_getset; def != nullptr && def->name != nullptr;
             ++def) {
            if (std::strcmp(def->name, "__qualname__") == 0 && def->get != nullptr) return def;
        }
        return nullptr;
    }

    static size_t slot(const Key& key) {
        auto bits = key.name != nullptr ? reinterpret_cast<uintptr_t>(key.name)
                                        : reinterpret_cast<uintptr_t>(key.type);
        return ((bits >> 4) ^ key.version) % kSets;
    }

    struct Set {
        Entry ways[2];
    };
    static constexpr size_t kSets = 32;
    std::array<Set, kSets> sets_{};
    std::shared_ptr<const Settings> settings_;  // held, so its address stays its own
};

AddressReprs& address_reprs() {
    static auto* reprs = new AddressReprs();  // never freed, as the state
    return *reprs;
}

// " at 0x…>" for `value`, as PyUnicode_FromFormat's "%p" writes the address.
std::string_view address_suffix(PyObject* value, char (&buffer)[32]) {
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

// A lightweight value needs the Python implementation (thrown before any output
// matters: the lightweight form runs no program code, so starting over is safe).
struct NeedsFallback {};

// Class data that is not as the library that makes it makes it (a dataclass
// field object missing a slot): the class is described as an ordinary one.
struct NotOrdinary {};

// ---------------------------------------------------------------------------
// Text helpers. Texts built here are UTF-8, except that lone surrogates (which a
// Python str may hold but UTF-8 cannot) are kept as their 3-byte forms, as the
// "surrogatepass" error handler writes them: a text holding one cannot be packed,
// exactly as msgpack refuses it.

bool has_surrogate(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<uint8_t>(text[i]) == 0xed && static_cast<uint8_t>(text[i + 1]) >= 0xa0) {
            return true;
        }
    }
    return false;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<uint8_t>(c) >= 0x80) return false;
    }
    return true;
}

void ready(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
    // Strings made by the legacy C API may not have their compact form yet.
    if (PyUnicode_READY(str) < 0) throw_py_error();
#else
    (void)str;
#endif
}

// Appends the first `count` code points of `str`.
void append_text(std::string& out, PyObject* str, Py_ssize_t count) {
    ready(str);
    if (PyUnicode_IS_ASCII(str)) {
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
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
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

// str[:limit] + "…" when longer, like serialize._cut_text.
std::string cut_py_text(PyObject* str, Py_ssize_t limit = kMaxStr) {
    ready(str);
    Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    std::string out;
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

// The byte offset after the first `limit` code points, or npos when there are
// no more than `limit`.
size_t code_point_offset(std::string_view text, size_t limit) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<uint8_t>(text[i]) & 0xc0) != 0x80) {
            if (seen == limit) return i;
            ++seen;
        }
    }
    return std::string_view::npos;
}

// serialize._cut_text for a text built here.
std::string cut_text(std::string text) {
    size_t end = code_point_offset(text, kMaxStr);
    if (end != std::string_view::npos) {
        text.resize(end);
        text.append(kEllipsis);
    }
    return text;
}

void append_number(std::string& out, int64_t value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

std::string concat(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (std::string_view part : parts) out.append(part);
    return out;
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
    if (view.find('\'') != std::string_view::npos && view.find('"') == std::string_view::npos) {
        q = 1;
    }
    const char quote = q == 1 ? '"' : '\'';
    std::string out(4 * size + 3, '\0');
    char* at = out.data();
    *at++ = 'b';
    *at++ = quote;
    for (char ch : view) {
        auto c = static_cast<uint8_t>(ch);
        std::memcpy(at, kReprEscapes.text[q][c], 4);
        at += kReprEscapes.width[q][c];
    }
    *at++ = quote;
    out.resize(static_cast<size_t>(at - out.data()));
    return out;
}

// serialize._bytes_text: the repr of the first MAX_BYTES, then the full size when cut.
std::string bytes_text(const char* data, Py_ssize_t size) {
    std::string out = bytes_repr(data, static_cast<size_t>(std::min(size, kMaxBytes)));
    if (size > kMaxBytes) {
        out.append(kEllipsis);
        out.append(" (");
        append_number(out, size);
        out.append(" bytes)");
    }
    return out;
}

// The texts of the last few cut bytes values, by what they show: the size and
// the first MAX_BYTES. A buffer held in a generator's locals is encoded again
// at every resume, and comparing its first thousand bytes costs a twentieth of
// writing their repr. Only the encoder, under the GIL, touches it.
class CutBytesTexts {
  public:
    const std::string& text(const char* data, Py_ssize_t size) {
        std::string_view shown(data, static_cast<size_t>(kMaxBytes));
        for (Entry& entry : entries_) {
            if (entry.size == size && entry.shown == shown) return entry.text;
        }
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        entry.text = bytes_text(data, size);
        entry.shown.assign(shown);
        entry.size = size;
        return entry.text;
    }

  private:
    struct Entry {
        Py_ssize_t size = -1;
        std::string shown;
        std::string text;
    };
    std::array<Entry, 4> entries_;
    size_t next_ = 0;
};

// The texts of the big ints encoded lately, by the int object itself: an int is
// immutable, and turning one of a few thousand bits into decimal digits costs
// microseconds, paid again at every event while a list of them sits in a
// generator's locals. Each slot keeps its int alive; only ints of a few pages
// are kept, so the table holds a few MiB at most. Only the encoder, under the
// GIL, touches it, and it lives as long as the process.
class BigIntTexts {
  public:
    // Ints whose full decimal text is longer are not kept.
    static constexpr Py_ssize_t kLongestKept = 10000;

    const std::string* find(PyObject* number) {
        Bucket& bucket = buckets_[index(number)];
        for (int way = 0; way < 2; ++way) {
            if (bucket.slots[way].number == number) {
                bucket.newest = way;
                return &bucket.slots[way].text;
            }
        }
        return nullptr;
    }
    void remember(PyObject* number, const std::string& text) {
        Bucket& bucket = buckets_[index(number)];
        bucket.newest ^= 1;  // the slot not used last
        Slot& slot = bucket.slots[bucket.newest];
        // An exact int's deallocation runs no program code.
        Ref old = Ref::steal(slot.number);
        slot.number = Ref::borrow(number).release();
        slot.text = text;
    }

  private:
    struct Slot {
        PyObject* number = nullptr;  // owned
        std::string text;
    };
    // Two ways a bucket: a list's ints sit at addresses that often share one.
    struct Bucket {
        Slot slots[2];
        int newest = 0;
    };
    static size_t index(PyObject* number) {
        auto address = reinterpret_cast<uintptr_t>(number);
        return ((address >> 4) ^ (address >> 13)) % kBuckets;
    }
    static constexpr size_t kBuckets = 512;
    std::array<Bucket, kBuckets> buckets_;
};

// Never destroyed: its slots hold references the interpreter may have gone by exit.
BigIntTexts& big_int_texts() {
    static auto* texts = new BigIntTexts();
    return *texts;
}

// float.__repr__.
std::string float_repr(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw_py_error();
    std::unique_ptr<char, void (*)(void*)> owned(text, PyMem_Free);
    return std::string(text);
}

// A Python exception of a kind the reference catches with `except Exception`.
bool swallow_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// descr.__get__(obj) for a slot descriptor; empty when it raised an Exception.
Ref descr_get(PyObject* descr, PyObject* obj) {
    PyObject* result =
        Py_TYPE(descr)->tp_descr_get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    if (result == nullptr && !swallow_exception()) throw_py_error();
    return Ref::steal(result);
}

// serialize._type_name: "module.QualName", or the qualname alone for builtins.
std::string type_name(PyTypeObject* type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        // A static type's slots derive both names from tp_name ("module.QualName",
        // or "QualName" for builtins), so joining them gives tp_name back.
        std::string_view name = type->tp_name;
        if (name.rfind('.') == 8 && name.substr(0, 9) == "builtins.") name.remove_prefix(9);
        return std::string(name);
    }
    PyObject* obj = reinterpret_cast<PyObject*>(type);
    Ref qualname = descr_get(g_state->qualname_descr, obj);
    Ref module = descr_get(g_state->module_descr, obj);
    std::string out;
    bool has_module = module && PyUnicode_CheckExact(module.get()) &&
                      PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0;
    if (has_module) {
        out = whole_py_text(module.get());
        out.push_back('.');
    }
    if (qualname && PyUnicode_CheckExact(qualname.get())) {
        out.append(whole_py_text(qualname.get()));
    } else {
        out.push_back('?');
    }
    return out;
}

const std::string& known_type_name(PyTypeObject* type);

// serialize._generic_text: "<module.QualName object at 0x…>". A class's name is
// taken from the layouts kept per class: the lightweight form writes this text
// for every object, and making the name anew reads two descriptors and a
// module text each time.
std::string generic_text(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    std::string out = "<";
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        out.append(known_type_name(type));
    } else {
        out.append(type_name(type));
    }
    out.append(" object at 0x");
    char digits[24];
    auto result =
        std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(value), 16);
    out.append(digits, result.ptr);
    out.push_back('>');
    return out;
}

bool str_equals(PyObject* str, std::string_view text) {
    ready(str);
    if (PyUnicode_IS_ASCII(str)) {
        return static_cast<size_t>(PyUnicode_GET_LENGTH(str)) == text.size() &&
               std::memcmp(PyUnicode_DATA(str), text.data(), text.size()) == 0;
    }
    return whole_py_text(str) == text;
}

bool is_lazy_name(std::string_view module, std::string_view qualname) {
    for (const LazyName& lazy : g_state->lazy) {
        if (lazy.qualname == qualname && lazy.module == module) return true;
    }
    return false;
}

// serialize._is_lazy: a Django queryset or lazy object, found by name in the MRO.
bool lazy_by_name(PyTypeObject* type) {
    if (type->tp_mro == nullptr || !PyTuple_Check(type->tp_mro)) return true;
    Ref mro = Ref::borrow(type->tp_mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) return true;
        auto* base_type = reinterpret_cast<PyTypeObject*>(base);
        if (!(base_type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
            std::string_view name = base_type->tp_name;
            size_t dot = name.rfind('.');
            std::string_view module =
                dot == std::string_view::npos ? "builtins" : name.substr(0, dot);
            std::string_view qualname = dot == std::string_view::npos ? name : name.substr(dot + 1);
            if (is_lazy_name(module, qualname)) return true;
            continue;
        }
        Ref module = descr_get(g_state->module_descr, base);
        if (!module) return true;  // a type we can't even inspect is best left alone
        Ref qualname = descr_get(g_state->qualname_descr, base);
        if (!qualname) return true;
        if (!PyUnicode_CheckExact(module.get()) || !PyUnicode_CheckExact(qualname.get())) continue;
        for (const LazyName& lazy : g_state->lazy) {
            if (str_equals(qualname.get(), lazy.qualname) &&
                str_equals(module.get(), lazy.module)) {
                return true;
            }
        }
    }
    return false;
}

// The answers of lazy_by_name, kept per type while its version tag holds: a
// change of a base's __module__ or __qualname__, or of the bases, gives the type
// and its subclasses new tags (on 3.13 not a new __qualname__: the names of the
// classes in the MRO are kept and compared too). Every object written by its
// repr asks.
class LazyTypes {
  public:
    bool is_lazy(PyTypeObject* type) {
        unsigned int version = compat::type_version(type);
        if (version == 0) return lazy_by_name(type);
        Entry& entry = entries_[(reinterpret_cast<uintptr_t>(type) >> 4) % kEntries];
        if (entry.type == type && entry.version == version && same_names(entry, type)) {
            return entry.lazy;
        }
        bool lazy = lazy_by_name(type);
        entry.type = type;
        entry.version = version;
        entry.lazy = lazy;
        if (!keep_names(entry, type)) entry.type = nullptr;
        return lazy;
    }

    void clear() {
        for (Entry& entry : entries_) entry = Entry{};
    }

  private:
    static constexpr size_t kNames = compat::version_covers_qualname ? 0 : 4;
    struct Entry {
        PyTypeObject* type = nullptr;  // not held: a new type at its address has a new tag
        unsigned int version = 0;
        bool lazy = false;
        // The __qualname__ objects of the MRO's classes defined in Python, in
        // order, held so that no other name can take their addresses.
        std::array<Ref, kNames> names{};
    };
    static constexpr size_t kEntries = 64;

    // Calls `visit` with each heap type's name in the MRO, in order; false when
    // the MRO is not a tuple of types.
    template <class Visit>
    static bool each_heap_name(PyTypeObject* type, Visit&& visit) {
        PyObject* mro = type->tp_mro;
        if (mro == nullptr || !PyTuple_Check(mro)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* base = PyTuple_GET_ITEM(mro, i);
            if (!PyType_Check(base)) return false;
            PyObject* name = compat::heap_type_qualname(reinterpret_cast<PyTypeObject*>(base));
            if (name != nullptr && !visit(name)) return false;
        }
        return true;
    }

    static bool same_names(const Entry& entry, PyTypeObject* type) {
        if constexpr (kNames == 0) return true;
        size_t count = 0;
        return each_heap_name(type,
                              [&](PyObject* name) {
                                  return count < kNames && entry.names[count++].get() == name;
                              }) &&
               (count == kNames || !entry.names[count]);
    }

    // False when there are too many names to keep: the answer is not kept.
    static bool keep_names(Entry& entry, PyTypeObject* type) {
        if constexpr (kNames == 0) return true;
        entry.names = {};
        size_t count = 0;
        return each_heap_name(type, [&](PyObject* name) {
            if (count == kNames) return false;
            entry.names[count++] = Ref::borrow(name);
            return true;
        });
    }

    std::array<Entry, kEntries> entries_{};
};

LazyTypes& lazy_types() {
    static auto* types = new LazyTypes();  // never freed, as the state
    return *types;
}

bool is_lazy(PyTypeObject* type) {
    return lazy_types().is_lazy(type);
}

// ---------------------------------------------------------------------------
// What an object holds, read without running any of its code: how the default
// form finds an object's attributes (serialize._attribute_sources, _fields_of
// and _tuple_fields, in the same order), kept per class.

// The namespace of one class of an MRO, as type.__dict__ shows it.
Ref class_namespace(PyObject* base) {
    return check(compat::new_type_dict(reinterpret_cast<PyTypeObject*>(base)));
}

// `name` as the namespaces of the MRO hold it (no descriptor runs); empty when
// none does.
Ref class_attribute(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref namespace_ = class_namespace(PyTuple_GET_ITEM(mro, i));
        PyObject* found = PyDict_GetItemWithError(namespace_.get(), name);
        if (found != nullptr) return Ref::borrow(found);
        if (PyErr_Occurred()) throw_py_error();
    }
    return Ref();
}

struct ObjectLayout {
    std::string name;  // type_name(): the value of the description's first entry
    // The descriptor of the instance dict (a getset, or a C type's member) and
    // those of the slots, in MRO order. Borrowed: the classes of the MRO hold
    // them, and a change there gives the class a new version tag, and with it
    // a new layout.
    PyObject* dict_descr = nullptr;
    struct Member {
        PyObject* name;
        PyObject* descr;
    };
    std::vector<Member> members;
    // A dataclass or attrs class: only these fields are written, in order.
    // Held: the field objects could change without the class knowing.
    bool has_fields = false;
    std::vector<Ref> fields;
    Ref tuple_fields;  // a named tuple's _fields: a tuple of str, or empty
    bool is_enum = false;
    // Written by its attributes whatever it holds: of no kind with a text of its
    // own (serialize._Writer.own_text) and no deque. Told by the class alone, so
    // kept here: most objects a program holds are of such classes, and each
    // of those kinds is a look through a list of types.
    bool plain = false;
    // Plain, of no builtin value's kind, and all its attributes in the instance
    // dict: what Encoder::plain_object() writes.
    bool dict_only = false;
    // Whether the settings of `allowed_serial` let the class's own repr run.
    uint64_t allowed_serial = 0;
    bool allowed = false;
};

// `descr.__get__(value, type)` for a member or getset descriptor (C code):
// empty when it holds nothing (an unset slot) or does not apply. A slot of
// this very class is read in place.
Ref read_descriptor(PyObject* descr, PyObject* value) {
    if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        auto* member = reinterpret_cast<PyMemberDescrObject*>(descr);
        if (member->d_member->type == compat::member_object_ex &&
            !(member->d_member->flags & compat::member_audit_read) &&
            PyObject_TypeCheck(value, PyDescr_TYPE(descr))) {
            PyObject* held = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value) +
                                                           member->d_member->offset);
            return Ref::borrow(held);
        }
    }
    return descr_get(descr, value);
}

// serialize._attribute_sources.
void find_attribute_sources(PyTypeObject* type, ObjectLayout& layout) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref namespace_ = class_namespace(PyTuple_GET_ITEM(mro, i));
        Py_ssize_t pos = 0;
        PyObject *name, *item;
        while (PyDict_Next(namespace_.get(), &pos, &name, &item)) {
            if (!PyUnicode_CheckExact(name)) continue;
            bool member = Py_IS_TYPE(item, &PyMemberDescr_Type);
            if (PyUnicode_CompareWithASCIIString(name, "__dict__") == 0) {
                if (layout.dict_descr == nullptr &&
                    (member || Py_IS_TYPE(item, &PyGetSetDescr_Type))) {
                    layout.dict_descr = item;
                }
            } else if (member) {
                layout.members.push_back({name, item});
            }
        }
    }
}

bool is_exact_str_tuple(PyObject* names) {
    if (!PyTuple_CheckExact(names)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) return false;
    }
    return true;
}

// A slot of a field object, read through its class's member descriptor.
Ref field_slot(PyObject* field, PyObject* name) {
    Ref namespace_ = class_namespace(reinterpret_cast<PyObject*>(Py_TYPE(field)));
    PyObject* descr = PyDict_GetItemWithError(namespace_.get(), name);
    if (descr == nullptr) {
        if (PyErr_Occurred()) throw_py_error();
        return Ref();
    }
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return Ref();
    Ref held = Ref::borrow(descr);
    return descr_get(descr, field);
}

// serialize._dataclass_fields: false when `type` is not a dataclass.
bool dataclass_fields(PyTypeObject* type, std::vector<Ref>& names) {
    Ref fields = class_attribute(type, g_state->name_dataclass_fields);
    if (!fields || !PyDict_CheckExact(fields.get())) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *field;
    while (PyDict_Next(fields.get(), &pos, &key, &field)) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(field)) != g_state->field_type) return false;
        // Read in the reference's order: an unset slot it never reads is no fault.
        Ref kind = field_slot(field, g_state->name_field_kind);
        if (!kind) throw NotOrdinary{};
        if (kind.get() != g_state->field_kind) continue;
        Ref shown = field_slot(field, g_state->name_field_repr);
        if (!shown) throw NotOrdinary{};
        if (shown.get() == Py_False) continue;
        Ref name = field_slot(field, g_state->name_field_name);
        if (!name) throw NotOrdinary{};
        if (PyUnicode_CheckExact(name.get())) names.push_back(std::move(name));
    }
    return true;
}

bool is_attrs_attribute(PyTypeObject* kind) {
    auto* obj = reinterpret_cast<PyObject*>(kind);
    Ref module = descr_get(g_state->module_descr, obj);
    Ref qualname = descr_get(g_state->qualname_descr, obj);
    if (!module || !qualname) throw NotOrdinary{};
    return PyUnicode_CheckExact(module.get()) && PyUnicode_CheckExact(qualname.get()) &&
           str_equals(module.get(), "attr._make") && str_equals(qualname.get(), "Attribute");
}

// serialize._attrs_fields: false when `type` is not an attrs class.
bool attrs_fields(PyTypeObject* type, std::vector<Ref>& names) {
    Ref attributes = class_attribute(type, g_state->name_attrs_attrs);
    if (!attributes || !PyTuple_Check(attributes.get())) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(attributes.get()); ++i) {
        PyObject* attribute = PyTuple_GET_ITEM(attributes.get(), i);
        if (!is_attrs_attribute(Py_TYPE(attribute))) return false;
        Ref namespace_ = class_namespace(reinterpret_cast<PyObject*>(Py_TYPE(attribute)));
        PyObject* name_descr = PyDict_GetItemWithError(namespace_.get(), g_state->name_field_name);
        if (name_descr == nullptr && PyErr_Occurred()) throw_py_error();
        PyObject* repr_descr = PyDict_GetItemWithError(namespace_.get(), g_state->name_field_repr);
        if (repr_descr == nullptr && PyErr_Occurred()) throw_py_error();
        if (name_descr == nullptr || repr_descr == nullptr ||
            !Py_IS_TYPE(name_descr, &PyMemberDescr_Type) ||
            !Py_IS_TYPE(repr_descr, &PyMemberDescr_Type)) {
            return false;
        }
        Ref name = descr_get(name_descr, attribute);
        Ref shown = descr_get(repr_descr, attribute);
        if (name && PyUnicode_CheckExact(name.get()) && shown.get() != Py_False) {
            names.push_back(std::move(name));
        }
    }
    return true;
}

// serialize._fields_of: class data not as those libraries make it makes an
// ordinary class.
void find_fields(PyTypeObject* type, ObjectLayout& layout) {
    std::vector<Ref> names;
    try {
        layout.has_fields = dataclass_fields(type, names) || attrs_fields(type, names);
    } catch (const NotOrdinary&) {
        layout.has_fields = false;
    } catch (const PyErrOccurred&) {
        if (!swallow_exception()) throw;
        layout.has_fields = false;
    }
    if (layout.has_fields) layout.fields = std::move(names);
}

bool mro_holds(PyTypeObject* type, PyObject* base) {
    PyObject* mro = type->tp_mro;
    if (base == nullptr || mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (PyTuple_GET_ITEM(mro, i) == base) return true;
    }
    return false;
}

bool listed(PyTypeObject* type, const std::vector<PyObject*>& types) {
    auto* obj = reinterpret_cast<PyObject*>(type);
    return std::find(types.begin(), types.end(), obj) != types.end();
}

// Whether no branch of own_text() or harmless_text() applies to an object of
// `type`, nor the deque's: each is decided by the type.
bool plain_object_type(PyTypeObject* type, const ObjectLayout& layout) {
    auto* deque = reinterpret_cast<PyTypeObject*>(g_state->deque);
    constexpr unsigned long kTextKinds = Py_TPFLAGS_TYPE_SUBCLASS | Py_TPFLAGS_BASE_EXC_SUBCLASS;
    return !layout.is_enum && !(type->tp_flags & kTextKinds) && type != &PyFunction_Type &&
           type != &PyMethod_Type && type != &PyModule_Type && !listed(type, g_state->own_repr) &&
           !listed(type, g_state->harmless) && !listed(type, g_state->tz_aware) &&
           !(deque != nullptr && PyType_IsSubtype(type, deque));
}

// Whether the encoder writes an instance of `type` as a builtin value, read
// through the base type's data, before it looks at the class at all.
bool builtin_value_kind(PyTypeObject* type) {
    for (PyTypeObject* base :
         {&PyLong_Type, &PyFloat_Type, &PyUnicode_Type, &PyBytes_Type, &PyByteArray_Type,
          &PyList_Type, &PyTuple_Type, &PySet_Type, &PyFrozenSet_Type, &PyDict_Type}) {
        if (PyType_IsSubtype(type, base)) return true;
    }
    return false;
}

std::shared_ptr<ObjectLayout> build_layout(PyTypeObject* type) {
    auto layout = std::make_shared<ObjectLayout>();
    layout->name = type_name(type);
    find_attribute_sources(type, *layout);
    find_fields(type, *layout);
    if (PyType_IsSubtype(type, &PyTuple_Type)) {
        Ref names = class_attribute(type, g_state->name_slots_fields);
        if (names && is_exact_str_tuple(names.get())) layout->tuple_fields = std::move(names);
    }
    layout->is_enum = mro_holds(type, g_state->enum_base);
    layout->plain = plain_object_type(type, *layout);
    layout->dict_only = layout->plain && !layout->has_fields && layout->members.empty() &&
                        !layout->tuple_fields && !builtin_value_kind(type);
    return layout;
}

// The layouts of the classes met lately, by class while its version tag holds
// (on 3.13 also while its __qualname__ is the same object: a rename keeps the
// tag there). Handed out shared: a nested object may take the slot meanwhile.
class ObjectLayouts {
  public:
    std::shared_ptr<ObjectLayout> of(PyTypeObject* type) {
        unsigned int version = compat::assign_type_version(type, g_state->name_dict);
        if (version == 0) return build_layout(type);
        PyObject* qualname =
            compat::version_covers_qualname ? nullptr : compat::heap_type_qualname(type);
        Entry& entry = entries_[(reinterpret_cast<uintptr_t>(type) >> 4) % kEntries];
        if (entry.type == type && entry.version == version && entry.qualname.get() == qualname) {
            return entry.layout;
        }
        std::shared_ptr<ObjectLayout> layout = build_layout(type);
        entry.type = type;
        entry.version = version;
        entry.qualname = Ref::borrow(qualname);
        entry.layout = layout;
        return layout;
    }

    void clear() {
        for (Entry& entry : entries_) entry = Entry{};
    }

  private:
    struct Entry {
        PyTypeObject* type = nullptr;  // not held: a new class at its address has a new tag
        unsigned int version = 0;
        Ref qualname;  // held, so that no other name takes its address
        std::shared_ptr<ObjectLayout> layout;
    };
    static constexpr size_t kEntries = 128;
    std::array<Entry, kEntries> entries_{};
};

ObjectLayouts& object_layouts() {
    static auto* layouts = new ObjectLayouts();  // never freed, as the state
    return *layouts;
}

// The type name of a class, as its layout keeps it. The layout stays alive in
// its cache slot until another class takes the slot, which no caller lets
// happen before it has copied the name; a class that has no version tag gets
// a layout of its own, kept until the next such class.
const std::string& known_type_name(PyTypeObject* type) {
    static auto* last = new std::shared_ptr<ObjectLayout>();  // never freed, as the state
    *last = object_layouts().of(type);
    return (*last)->name;
}

// The pending exception, unless it is a KeyboardInterrupt: that one stays set and
// is thrown on, since the reference lets it through.
Ref take_exception() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error without exception set");
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw_py_error();
    return Ref::steal(compat::fetch_exception());
}

// serialize._error_text: "<unrepresentable T: ErrorType: message>".
std::string error_text(PyObject* value, PyObject* error) {
    std::string message;
    Ref args = descr_get(g_state->args_descr, error);
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 &&
        PyUnicode_CheckExact(PyTuple_GET_ITEM(args.get(), 0))) {
        PyObject* text = PyTuple_GET_ITEM(args.get(), 0);
        ready(text);
        message = ": ";
        append_text(message, text, std::min(PyUnicode_GET_LENGTH(text), kErrorText));
    }
    return concat({"<unrepresentable ", type_name(Py_TYPE(value)), ": ", type_name(Py_TYPE(error)),
                   message, ">"});
}

// ---------------------------------------------------------------------------
// Scratch of an encoding: the references it holds and the entries of the maps
// it is writing. The bytes go to the caller's buffer.

// A vector of trivially copyable items with room for `N` inline: most values
// need no heap memory at all.
template <class T, size_t N>
class SmallVec {
  public:
    SmallVec() = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() {
        if (items_ != inline_) std::free(items_);
    }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    void push_back(const T& item) {
        if (size_ == capacity_) grow();
        items_[size_++] = item;
    }
    void resize_down(size_t n) { size_ = n; }

  private:
    void grow() {
        size_t capacity = capacity_ * 2;
        auto* bigger = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (bigger == nullptr) throw std::bad_alloc();
        std::memcpy(bigger, items_, size_ * sizeof(T));
        if (items_ != inline_) std::free(items_);
        items_ = bigger;
        capacity_ = capacity;
    }

    T inline_[N];
    T* items_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

// Owned references, one stack for all nesting levels: each container pushes the
// items it will write and truncates back when done.
class RefStack {
  public:
    RefStack() = default;
    RefStack(const RefStack&) = delete;
    RefStack& operator=(const RefStack&) = delete;
    ~RefStack() { truncate(0); }
    size_t size() const { return items_.size(); }
    PyObject* operator[](size_t i) const { return items_[i]; }
    void push(Ref ref) {
        items_.push_back(ref.get());
        ref.release();  // owned by the stack from here on
    }
    void truncate(size_t n) {
        for (size_t i = n; i < items_.size(); ++i) Ref::steal(items_[i]);
        items_.resize_down(n);
    }

  private:
    SmallVec<PyObject*, 2 * kMaxItems + 8> items_;
};

// A dict key's text: the key itself when it is an exact str of at most MAX_STR
// characters (then no two keys of the dict can share it), else a built text.
struct KeyText {
    PyObject* str = nullptr;  // borrowed
    std::string text;
};

// One written entry of a map, by offsets into the output.
struct Entry {
    size_t start;  // the key's header
    size_t key;    // the key's bytes
    size_t key_size;
    size_t value;  // the value's first byte
};

// ---------------------------------------------------------------------------
// The writer: serialize._Writer, method by method.

// The kinds of builtin value a class's flags tell, which the encoder writes
// from the base type's data or as their own text.
constexpr unsigned long kBuiltinBases = Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS |
                                        Py_TPFLAGS_TUPLE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS |
                                        Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_DICT_SUBCLASS |
                                        Py_TPFLAGS_BASE_EXC_SUBCLASS | Py_TPFLAGS_TYPE_SUBCLASS;

class Encoder {
  public:
    // Writes into `out` after what it holds.
    Encoder(Bytes& out, bool light, const Settings& settings)
        : out_(out), light_(light), settings_(settings) {}

    bool pack_failed = false;  // a text holds a lone surrogate: msgpack would refuse it

    void convert(PyObject* value, int depth) {
        budget_ -= 1;
        PyTypeObject* type = Py_TYPE(value);
        if (value == Py_None) return write_nil(out_);
        if (type == &PyBool_Type) return write_bool(out_, value == Py_True);
        if (type == &PyFloat_Type) return write_f64(out_, PyFloat_AS_DOUBLE(value));
        if (type == &PyLong_Type) return write_py_int(value);
        if (type == &PyUnicode_Type) {
            ready(value);
            budget_ -= PyUnicode_GET_LENGTH(value) / 32;
            return write_py_text(value);
        }
        if (type == &PyBytes_Type) {
            Py_ssize_t size = PyBytes_GET_SIZE(value);
            budget_ -= size / 32;
            return write_bytes(PyBytes_AS_STRING(value), size);
        }
        if (type == &PyList_Type || type == &PyTuple_Type) return array(value, type, type, depth);
        if (type == &PyDict_Type) return mapping(value, type, depth);
        convert_other(value, type, depth);
    }

    // The values nearly every record holds, written in one pass: a plain value
    // (None, a bool, a float, an int of 64 bits, an ASCII text of at most
    // MAX_STR characters that holds no secret, an object whose own text runs
    // nothing, such as a generator, in the default form), lists and tuples of
    // plain values, a dict of plain values under ASCII str keys (a frame's
    // locals), or, in the default form, an object whose attributes are such a
    // dict. The bytes are convert()'s; what the general path keeps for the
    // cases it handles besides (held references and key entries, for user code
    // that may run, cuts and keys of the same text) is not needed, since no code
    // of the program runs here and a duplicate key text needs a key that is no
    // exact str. The budget is counted as convert() counts it, and a value that
    // would reach its end, a container's cut or a cycle through one goes to
    // the general path (an object's cut for its depth or a cycle is written
    // here). False,
    // with nothing written, when the value is not of this kind; the caller then
    // starts again with convert().
    bool write_plain(PyObject* value) {
        size_t start = out_.size();
        bool written = PyDict_CheckExact(value) ? plain_dict(value) : plain_item(value, 0);
        // A text that cannot be packed is found by the caller, as after convert().
        return written ? true : undo_plain(start);
    }

    // write_plain() of a dict holding the `count` pairs (distinct exact str
    // keys) in this order, without the dict.
    bool write_plain_pairs(PyObject* const* keys, PyObject* const* values, size_t count) {
        size_t start = out_.size();
        budget_ -= 1;  // the dict's own count
        if (count > static_cast<size_t>(kMaxItems)) return undo_plain(start);
        write_map_header(out_, count);
        for (size_t i = 0; i < count; ++i) {
            if (!plain_entry(keys[i], values[i])) return undo_plain(start);
        }
        return pack_failed ? undo_plain(start) : true;
    }

    // mapping() of a dict holding the `count` pairs (distinct exact str keys, at
    // most MAX_ITEMS) in this order, at depth 0, without the dict: the same
    // entries, held while they are written. Nothing can hold the missing dict,
    // so it stands on no path.
    void write_pairs_mapping(PyObject* const* keys, PyObject* const* values, size_t count) {
        budget_ -= 1;  // the dict's own count
        size_t start = held_.size();
        for (size_t i = 0; i < count; ++i) {
            held_.push(Ref::borrow(keys[i]));
            held_.push(Ref::borrow(values[i]));
        }
        size_t header_at = out_.size();
        write_map_header(out_, count);
        auto size = static_cast<Py_ssize_t>(count);
        size_t total = write_entries(start, count, size, 0, true);
        held_.truncate(start);
        patch_container_header(out_, header_at, Container::map, count, total);
    }

  private:
    // --- plain values, for write_plain ---

    // Takes back what a plain attempt wrote; always false. A text that cannot be
    // packed is left to the general path too, which describes the whole value.
    bool undo_plain(size_t start) {
        out_.resize(start);
        budget_ = kBudget;
        pack_failed = false;
        path_size_ = 0;
        objects_ = 0;
        return false;
    }

    // Whether write_plain may write a value of this type: a method's `self`
    // ends the attempt before anything of its entry is written.
    [[gnu::always_inline]] bool plain_type(PyObject* value) const {
        PyTypeObject* type = Py_TYPE(value);
        return value == Py_None || type == &PyLong_Type || type == &PyUnicode_Type ||
               type == &PyTuple_Type || type == &PyBool_Type || type == &PyFloat_Type ||
               type == &PyList_Type || own_text_object(type) || light_generic_object(type) ||
               attribute_object(type);
    }

    // An instance of a class of the program, in the default form with no repr
    // allowed: object_map() may write it by its attributes. Whether its class
    // is plain is the layout's to tell.
    bool attribute_object(PyTypeObject* type) const {
        return !light_ && !settings_.repr_all && !settings_.repr_match &&
               (type->tp_flags & Py_TPFLAGS_HEAPTYPE) && !(type->tp_flags & kBuiltinBases);
    }

    // An object the lightweight form writes as "<T object at 0x…>", as
    // convert_other() does for what is neither a builtin value nor of a kind
    // harmless_text() knows: a generator and the other kinds with an own text,
    // or an instance of a plain class. The lightweight form is the cheapest:
    // its commonest objects take the one pass too.
    bool light_generic_object(PyTypeObject* type) const {
        if (!light_) return false;
        if (is_one_of(type, g_state->own_repr)) return true;
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || (type->tp_flags & kBuiltinBases)) {
            return false;
        }
        return !PyType_IsSubtype(type, &PyFloat_Type) && !PyType_IsSubtype(type, &PySet_Type) &&
               !PyType_IsSubtype(type, &PyFrozenSet_Type) &&
               !PyType_IsSubtype(type, &PyByteArray_Type) &&
               !PyType_IsSubtype(type, &PyModule_Type) && !is_one_of(type, g_state->harmless) &&
               !is_one_of(type, g_state->tz_aware);
    }

    // An object that describe() writes as its own text, run by no code: the
    // default form, no repr allowed that could come first.
    bool own_text_object(PyTypeObject* type) const {
        return !light_ && !settings_.repr_all && !settings_.repr_match &&
               is_one_of(type, g_state->own_repr);
    }

    bool plain_scalar(PyObject* value, int depth) {
        budget_ -= 1;
        PyTypeObject* type = Py_TYPE(value);
        if (value == Py_None) {
            write_nil(out_);
        } else if (type == &PyBool_Type) {
            write_bool(out_, value == Py_True);
        } else if (type == &PyLong_Type) {
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0) return false;  // an exact int can't fail otherwise
            write_int(out_, number);
        } else if (type == &PyUnicode_Type) {
            ready(value);
            Py_ssize_t length = PyUnicode_GET_LENGTH(value);
            if (!PyUnicode_IS_ASCII(value) || length > kMaxStr || may_hold_secret(value)) {
                return false;
            }
            budget_ -= length / 32;
            write_str(out_, {static_cast<const char*>(PyUnicode_DATA(value)),
                             static_cast<size_t>(length)});
        } else if (type == &PyFloat_Type) {
            write_f64(out_, PyFloat_AS_DOUBLE(value));
        } else if (own_text_object(type) && !is_lazy(type)) {
            return write_own_text(value, type, 0);
        } else if (light_generic_object(type)) {
            write_generic_text(value);
        } else if (attribute_object(type)) {
            return plain_object(value, type, depth);
        } else {
            return false;
        }
        return true;
    }

    // object_map() of an instance of a plain class whose attributes all live in
    // its instance dict under ASCII str keys and are plain values themselves:
    // the same bytes in one pass. An object cut for its depth or a cycle is
    // written here too, as it is what a tree nested deeper than objects are
    // written meets at every record.
    bool plain_object(PyObject* value, PyTypeObject* type, int depth) {
        if (is_lazy(type)) return false;
        std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
        if (!layout->dict_only) return false;
        if (budget_ <= 0) return false;  // "size limit" is the general path's
        const char* why = depth >= kMaxDepth || objects_ >= kMaxObjectDepth ? "too deep"
                          : on_path(value)                                  ? "recursion"
                                                                            : nullptr;
        if (why != nullptr) {
            write_map_header(out_, 2);
            write_object_head(*layout);
            write_text(kEllipsis);
            write_text(why);
            return true;
        }
        Ref attributes = instance_dict(value, *layout);
        Py_ssize_t size = attributes ? PyDict_GET_SIZE(attributes.get()) : 0;
        if (size > kMaxItems) return false;
        write_map_header(out_, 1 + static_cast<size_t>(size));
        write_object_head(*layout);
        if (size == 0) return true;
        path_[path_size_++] = value;
        ++objects_;
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(attributes.get(), &pos, &key, &item)) {
            if (!plain_entry(key, item, depth + 1)) return false;
        }
        --objects_;
        --path_size_;
        return true;
    }

    // An object's first entry: nil, then its type name.
    void write_object_head(const ObjectLayout& layout) {
        write_nil(out_);
        write_text(layout.name);
    }

    // A plain value, or a list or tuple of them, at `depth`.
    bool plain_item(PyObject* value, int depth) {
        PyTypeObject* type = Py_TYPE(value);
        if (type == &PyTuple_Type || type == &PyList_Type) {
            return plain_array(value, type == &PyTuple_Type, depth);
        }
        return plain_scalar(value, depth);
    }

    // A list or tuple as array() writes it: the value after a secret option or
    // pair name is redacted.
    bool plain_array(PyObject* value, bool is_tuple, int depth) {
        budget_ -= 1;
        Py_ssize_t size = is_tuple ? PyTuple_GET_SIZE(value) : PyList_GET_SIZE(value);
        if (size > kMaxItems || depth >= kMaxDepth || budget_ <= 0 || on_path(value)) return false;
        write_array_header(out_, static_cast<size_t>(size));
        path_[path_size_++] = value;
        bool secret_next = false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (budget_ <= 0) return false;
            if (secret_next) {
                write_str(out_, kRedacted);
                budget_ -= 1;
                secret_next = false;
                continue;
            }
            PyObject* item = is_tuple ? PyTuple_GET_ITEM(value, i) : PyList_GET_ITEM(value, i);
            if (!plain_item(item, depth + 1)) return false;
            secret_next = settings_.redact && option_secret(item, static_cast<size_t>(i), size);
        }
        --path_size_;
        return true;
    }

    // A dict as mapping() writes it, its keys exact ASCII str.
    bool plain_dict(PyObject* dict) {
        budget_ -= 1;
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        if (size > kMaxItems) return false;
        write_map_header(out_, static_cast<size_t>(size));
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            if (!plain_entry(key, item)) return false;
        }
        return true;
    }

    // One entry of a plain dict or object at `depth`: the key as write_simple_key()
    // writes it, then its value, redacted under a secret key.
    bool plain_entry(PyObject* key, PyObject* item, int depth = 0) {
        if (budget_ <= 0 || !PyUnicode_CheckExact(key) || !plain_type(item)) return false;
        ready(key);
        Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        if (!PyUnicode_IS_ASCII(key) || length > kMaxStr) return false;
        write_str(out_,
                  {static_cast<const char*>(PyUnicode_DATA(key)), static_cast<size_t>(length)});
        KeyText text;
        text.str = key;
        if (settings_.redact && is_secret(text)) {
            write_str(out_, kRedacted);
            budget_ -= 1;
            return true;
        }
        return plain_item(item, depth + 1);
    }

    // Subclasses of the basic types are read through the base type's C data: no
    // override runs. The order of the tests is the reference's.
    void convert_other(PyObject* value, PyTypeObject* type, int depth) {
        if (PyLong_Check(value)) return write_py_int(value);
        if (PyFloat_Check(value)) return write_f64(out_, PyFloat_AS_DOUBLE(value));
        if (PyUnicode_Check(value)) {
            ready(value);
            budget_ -= std::min(PyUnicode_GET_LENGTH(value), kMaxStr + 1) / 32;
            return write_py_text(value);
        }
        if (PyBytes_Check(value)) {
            Py_ssize_t size = PyBytes_GET_SIZE(value);
            budget_ -= std::min(size, kMaxBytes + 1) / 32;
            return write_bytes(PyBytes_AS_STRING(value), size);
        }
        if (PyByteArray_Check(value)) {
            Py_ssize_t size = PyByteArray_GET_SIZE(value);
            budget_ -= std::min(size, kMaxBytes + 1) / 32;
            return write_bytes(PyByteArray_AS_STRING(value), size);
        }
        if (PyList_Check(value)) return array(value, type, &PyList_Type, depth);
        if (PyTuple_Check(value)) {
            if (!light_ && !repr_allowed(type)) {
                std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
                if (layout->tuple_fields &&
                    PyTuple_GET_SIZE(layout->tuple_fields.get()) == PyTuple_GET_SIZE(value)) {
                    return object_map(value, *layout, depth, true);
                }
            }
            return array(value, type, &PyTuple_Type, depth);
        }
        if (PySet_Check(value)) return array(value, type, &PySet_Type, depth);
        if (PyFrozenSet_Check(value)) return array(value, type, &PyFrozenSet_Type, depth);
        if (PyDict_Check(value)) return mapping(value, type, depth);
        if (light_) {
            std::optional<std::string> text = harmless_text(value, type, depth);
            return text ? write_text(*text) : write_generic_text(value);
        }
        describe(value, type, depth);
    }

    // write_text(generic_text(value)), written in place: the lightweight
    // form's commonest text, for most of the objects it meets.
    void write_generic_text(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        std::string_view name;
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
            name = known_type_name(type);
        } else {
            name = type->tp_name;  // as type_name() reads a static type's
            if (name.rfind('.') == 8 && name.substr(0, 9) == "builtins.") name.remove_prefix(9);
        }
        if (has_surrogate(name)) pack_failed = true;
        char buffer[32];
        std::string_view suffix = address_suffix(value, buffer);  // " at 0x…>"
        constexpr std::string_view kObject = "<", kKind = " object";
        write_str_header(out_, kObject.size() + name.size() + kKind.size() + suffix.size());
        out_.append(kObject.data(), kObject.size());
        out_.append(name.data(), name.size());
        out_.append(kKind.data(), kKind.size());
        out_.append(suffix.data(), suffix.size());
    }

    std::string lightweight_text(PyObject* value, PyTypeObject* type, int depth) {
        std::optional<std::string> text = harmless_text(value, type, depth);
        return text ? std::move(*text) : generic_text(value);
    }

    // --- scalars ---

    // An int (or subclass, by its value): 64-bit ones as numbers, others as text.
    void write_py_int(PyObject* value) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0) {
            if (number == -1 && PyErr_Occurred()) throw_py_error();
            return write_int(out_, number);
        }
        // Sized first: an OverflowError raised and cleared for every big int
        // cost more than the rest of its encoding.
        if (overflow > 0 && _PyLong_NumBits(value) <= 64) {
            return write_uint(out_, PyLong_AsUnsignedLongLong(value));
        }
        PyErr_Clear();  // _PyLong_NumBits fails only for ints too big to size
        // Digits, a sign, "…" or "<int of N bits>": no surrogate to look for.
        write_str(out_, big_int_text(value));
    }

    // serialize._int_text: int.__repr__, cut; too many digits for str() gives the size.
    static std::string int_text(PyObject* value) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && !(small == -1 && PyErr_Occurred())) {
            std::string out;
            append_number(out, small);
            return out;
        }
        PyErr_Clear();
        return big_int_text(value);
    }

    // int_text of an int beyond 64 bits.
    static std::string big_int_text(PyObject* value) {
        const bool exact = Py_TYPE(value) == &PyLong_Type;
        if (exact) {
            if (const std::string* known = big_int_texts().find(value)) return *known;
        }
        // int.__int__: an exact int, without a subclass's __int__.
        Ref number = check(PyLong_Type.tp_as_number->nb_int(value));
        PyObject* text = PyLong_Type.tp_repr(number.get());
        if (text != nullptr) {
            Ref owned = Ref::steal(text);
            std::string cut = cut_py_text(owned.get());
            if (exact && PyUnicode_GET_LENGTH(text) <= BigIntTexts::kLongestKept) {
                big_int_texts().remember(value, cut);
            }
            return cut;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_py_error();
        PyErr_Clear();
        Ref bits = check(PyObject_CallMethodNoArgs(number.get(), g_state->name_bit_length));
        Ref bits_text = check(PyObject_Str(bits.get()));
        return concat({"<int of ", whole_py_text(bits_text.get()), " bits>"});
    }

    // --- texts and bytes ---

    void write_text(std::string_view text) {
        if (has_surrogate(text)) pack_failed = true;
        write_str(out_, text);
    }

    // A str value: its first MAX_STR characters, then "…" when longer; redacted
    // by serialize._final_text when it may hold a secret.
    void write_py_text(PyObject* str) {
        if (may_hold_secret(str)) return write_text(final_text(str, PyUnicode_GET_LENGTH(str)));
        write_plain_text(str);
    }

    // A str value known to hold no secret: straight from its data when ASCII.
    void write_plain_text(PyObject* str) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(str);
        if (PyUnicode_IS_ASCII(str)) {
            Py_ssize_t count = std::min(length, kMaxStr);
            bool cut = length > kMaxStr;
            write_str_header(out_, static_cast<size_t>(count) + (cut ? kEllipsis.size() : 0));
            out_.append(PyUnicode_DATA(str), static_cast<size_t>(count));
            if (cut) out_.append(kEllipsis.data(), kEllipsis.size());
            return;
        }
        write_text(cut_py_text(str));
    }

    // serialize._Writer.bytes_value after the budget: binary data, or a text when cut.
    void write_bytes(const char* data, Py_ssize_t size) {
        if (size > kMaxBytes) {
            // A repr is ASCII and the rest of the text is ours: no surrogate to look for.
            static CutBytesTexts cut_texts;
            return write_str(out_, cut_texts.text(data, size));
        }
        write_bin(out_, data, static_cast<size_t>(size));
    }

    // --- containers ---

    std::string cut_container(PyTypeObject* type, Py_ssize_t size, const char* why) {
        std::string out = concat({"<", type_name(type), " of "});
        append_number(out, size);
        out.append(" items: ");
        out.append(why);
        out.push_back('>');
        return out;
    }

    static std::string more_text(Py_ssize_t count) {
        std::string out(kEllipsis);
        append_number(out, count);
        out.append(" more");
        return out;
    }

    static Py_ssize_t base_size(PyObject* value, PyTypeObject* base) {
        if (base == &PyList_Type) return PyList_GET_SIZE(value);
        if (base == &PyTuple_Type) return PyTuple_GET_SIZE(value);
        if (base == &PyDict_Type) return PyDict_GET_SIZE(value);
        if (base == reinterpret_cast<PyTypeObject*>(g_state->deque)) {
            // deque.__len__, not a subclass's.
            Py_ssize_t size = base->tp_as_sequence->sq_length(value);
            if (size < 0) throw_py_error();
            return size;
        }
        return PySet_GET_SIZE(value);
    }

    bool on_path(PyObject* value) const {
        return std::find(path_, path_ + path_size_, value) != path_ + path_size_;
    }

    // The first MAX_ITEMS items, held while they are written (only C code runs
    // here, so the container can't change while it is read); a tuple's items are
    // its own and can't change. Returns where they start on `held_`.
    size_t snapshot(PyObject* value, PyTypeObject* base) {
        size_t start = held_.size();
        if (base == &PyList_Type) {
            Py_ssize_t n = std::min(PyList_GET_SIZE(value), kMaxItems);
            for (Py_ssize_t i = 0; i < n; ++i) held_.push(Ref::borrow(PyList_GET_ITEM(value, i)));
        } else if (base == &PyDict_Type) {
            Py_ssize_t pos = 0, n = 0;
            PyObject *key, *item;
            while (n < kMaxItems && PyDict_Next(value, &pos, &key, &item)) {
                held_.push(Ref::borrow(key));
                held_.push(Ref::borrow(item));
                ++n;
            }
        } else if (base != &PyTuple_Type) {
            // set.__iter__ / frozenset.__iter__ of the base type, not an override.
            Ref iterator = check(base->tp_iter(value));
            for (Py_ssize_t n = 0; n < kMaxItems; ++n) {
                PyObject* item = PyIter_Next(iterator.get());
                if (item == nullptr) {
                    if (PyErr_Occurred()) throw_py_error();
                    break;
                }
                held_.push(Ref::steal(item));
            }
        }
        return start;
    }

    size_t item_count(PyObject* value, PyTypeObject* base, size_t start) const {
        if (base == &PyTuple_Type) {
            return static_cast<size_t>(std::min(PyTuple_GET_SIZE(value), kMaxItems));
        }
        return held_.size() - start;
    }

    PyObject* item(PyObject* value, PyTypeObject* base, size_t start, size_t i) const {
        return base == &PyTuple_Type ? PyTuple_GET_ITEM(value, static_cast<Py_ssize_t>(i))
                                     : held_[start + i];
    }

    // Cut markers ahead of writing a container; true when one was written.
    bool cut_before_writing(PyObject* value, PyTypeObject* type, Py_ssize_t size, int depth) {
        if (depth >= kMaxDepth) {
            write_text(cut_container(type, size, "too deep"));
        } else if (budget_ <= 0) {
            write_text(cut_container(type, size, "size limit"));
        } else if (on_path(value)) {
            write_text(concat({"<recursion: ", type_name(type), ">"}));
        } else {
            return false;
        }
        return true;
    }

    void array(PyObject* value, PyTypeObject* type, PyTypeObject* base, int depth) {
        Py_ssize_t size = base_size(value, base);
        if (cut_before_writing(value, type, size, depth)) return;
        size_t start = snapshot(value, base);
        size = base_size(value, base);
        size_t count = item_count(value, base, start);
        size_t expected = count + (static_cast<size_t>(size) > count ? 1 : 0);
        size_t header_at = out_.size();
        write_array_header(out_, expected);
        path_[path_size_++] = value;
        // ("password", x), ["--token", x]: the value after a secret name.
        bool pairs = settings_.redact && (base == &PyList_Type || base == &PyTuple_Type);
        bool secret_next = false;
        size_t written = 0;
        for (; written < count; ++written) {
            if (budget_ <= 0) break;
            if (secret_next) {
                write_text(kRedacted);
                budget_ -= 1;
                secret_next = false;
                continue;
            }
            PyObject* it = item(value, base, start, written);
            convert(it, depth + 1);
            secret_next = pairs && option_secret(it, written, size);
        }
        --path_size_;
        held_.truncate(start);
        size_t total = written;
        if (static_cast<size_t>(size) > written) {
            write_text(more_text(size - static_cast<Py_ssize_t>(written)));
            ++total;
        }
        patch_container_header(out_, header_at, Container::array, expected, total);
    }

    std::string_view entry_key(const Entry& entry) const {
        return std::string_view(reinterpret_cast<const char*>(out_.data()) + entry.key,
                                entry.key_size);
    }

    bool key_written(size_t first_entry, std::string_view text) const {
        for (size_t i = first_entry; i < entries_.size(); ++i) {
            if (entry_key(entries_[i]) == text) return true;
        }
        return false;
    }

    // Writes a key, recording where it lies.
    void write_key(std::string_view text) {
        Entry entry{};
        entry.start = out_.size();
        write_text(text);
        entry.key = out_.size() - text.size();
        entry.key_size = text.size();
        entry.value = out_.size();
        entries_.push_back(entry);
    }

    void write_simple_key(PyObject* str) {
        if (PyUnicode_IS_ASCII(str)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(str);
            Entry entry{};
            entry.start = out_.size();
            write_str_header(out_, static_cast<size_t>(n));
            entry.key = out_.size();
            entry.key_size = static_cast<size_t>(n);
            out_.append(PyUnicode_DATA(str), entry.key_size);
            entry.value = out_.size();
            entries_.push_back(entry);
            return;
        }
        write_key(whole_py_text(str));
    }

    void mapping(PyObject* value, PyTypeObject* type, int depth) {
        Py_ssize_t size = PyDict_GET_SIZE(value);
        if (cut_before_writing(value, type, size, depth)) return;
        size_t start = snapshot(value, &PyDict_Type);
        size = PyDict_GET_SIZE(value);
        size_t count = (held_.size() - start) / 2;
        size_t expected = count + (static_cast<size_t>(size) > count ? 1 : 0);
        size_t header_at = out_.size();
        write_map_header(out_, expected);
        path_[path_size_++] = value;
        // The keys of one dict: no two are the same object, so a key that is
        // its own text can't repeat another's.
        size_t total = write_entries(start, count, size, depth, true);
        --path_size_;
        held_.truncate(start);
        patch_container_header(out_, header_at, Container::map, expected, total);
    }

    // Writes the `count` key/item pairs held from `start` as a map's entries,
    // then "…N more" when `size` is more than were written; returns how many
    // entries it wrote. `distinct_keys`: no two keys are the same object.
    size_t write_entries(size_t start, size_t count, Py_ssize_t size, int depth,
                         bool distinct_keys) {
        size_t first_entry = entries_.size();
        bool all_simple = distinct_keys;  // every key so far its own text: no duplicate possible
        for (size_t i = 0; i < count; ++i) {
            if (budget_ <= 0) break;
            PyObject* key = held_[start + 2 * i];
            KeyText text = map_key_text(key, depth + 1);
            bool secret = settings_.redact && is_secret(text);
            if (text.str != nullptr && all_simple) {
                write_simple_key(text.str);
            } else {
                if (text.str != nullptr) text.text = whole_py_text(text.str);
                all_simple = false;
                if (key_written(first_entry, text.text)) {
                    // Distinct keys with the same text (1 and "1"): keep both.
                    for (int64_t n = 2;; ++n) {
                        std::string numbered = text.text + " (";
                        append_number(numbered, n);
                        numbered.push_back(')');
                        if (!key_written(first_entry, numbered)) {
                            text.text = std::move(numbered);
                            break;
                        }
                    }
                }
                write_key(text.text);
            }
            if (secret) {
                write_text(kRedacted);
                budget_ -= 1;
            } else {
                convert(held_[start + 2 * i + 1], depth + 1);
            }
        }
        size_t written = entries_.size() - first_entry;
        size_t total = written;
        if (static_cast<size_t>(size) > written) {
            std::string more = more_text(size - static_cast<Py_ssize_t>(written));
            size_t found = first_entry;
            while (found < entries_.size() && entry_key(entries_[found]) != more) ++found;
            if (found < entries_.size()) {
                // A key with the marker's very text: the marker's value replaces its value.
                size_t end = found + 1 < entries_.size() ? entries_[found + 1].start : out_.size();
                uint8_t marker[4] = {0xa3, 0xe2, 0x80, 0xa6};
                out_.replace(entries_[found].value, end - entries_[found].value, marker, 4);
            } else {
                write_text(more);
                write_text(kEllipsis);
                ++total;
            }
        }
        entries_.resize_down(first_entry);
        return total;
    }

    // --- other objects, in the default form ---

    bool repr_allowed(PyTypeObject* type) {
        if (settings_.repr_all) return true;
        if (!settings_.repr_match) return false;
        std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
        if (layout->allowed_serial != settings_.serial) {
            Ref name = check(PyUnicode_DecodeUTF8(layout->name.data(),
                                                  static_cast<Py_ssize_t>(layout->name.size()),
                                                  "surrogatepass"));
            Ref match = check(PyObject_CallOneArg(settings_.repr_match.get(), name.get()));
            layout->allowed = match.get() != Py_None;
            layout->allowed_serial = settings_.serial;
        }
        return layout->allowed;
    }

    // A bound method of a lazy object: its repr would be the object's.
    static bool lazy_method(PyObject* value, PyTypeObject* type) {
        return type == &PyMethod_Type && is_lazy(Py_TYPE(PyMethod_GET_SELF(value)));
    }

    // serialize._Writer.describe: an object by what it holds; its own text where
    // that runs nothing of the program's, or its repr where the settings allow it.
    void describe(PyObject* value, PyTypeObject* type, int depth) {
        if (is_lazy(type)) return write_text(generic_text(value));
        if (repr_allowed(type) && !lazy_method(value, type)) {
            if (write_known_address_repr(value, type)) return;
            // The repr written from its own data, not copied into a text first.
            Repr repr = object_repr(value, type);
            if (repr.str) return write_plain_text(repr.str.get());
            return write_text(repr.text);
        }
        std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
        if (!layout->plain) {
            auto* deque = reinterpret_cast<PyTypeObject*>(g_state->deque);
            if (deque != nullptr && PyType_IsSubtype(type, deque)) {
                return array(value, type, deque, depth);
            }
            if (write_own_text(value, type, depth)) return;
        }
        object_map(value, *layout, depth, false);
    }

    // The own text of an object of a kind whose text runs nothing of the
    // program's, searched as a repr is (an exception's message may hold a
    // secret); false for other objects.
    bool write_own_text(PyObject* value, PyTypeObject* type, int depth) {
        if (is_one_of(type, g_state->own_repr) || type == &PyFunction_Type) {
            // Their reprs are a fixed text and an address: kept by prefix.
            if (write_known_address_repr(value, type)) return true;
            Ref text = check(PyObject_Repr(value));
            remember_address_repr(value, type, text.get());
            write_searched_text(cut_py_text(text.get()));
            return true;
        }
        std::optional<std::string> text = own_text(value, type, depth);
        if (!text) return false;
        write_searched_text(*text);
        return true;
    }

    // A text made here, written as a repr's is: counted, redacted and cut.
    void write_searched_text(const std::string& text) {
        Ref str = check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                             "surrogatepass"));
        budget_ -= std::min(PyUnicode_GET_LENGTH(str.get()), kMaxStr + 1) / 32;
        write_py_text(str.get());
    }

    // serialize._Writer.own_text.
    std::optional<std::string> own_text(PyObject* value, PyTypeObject* type, int depth) {
        if (is_one_of(type, g_state->own_repr)) return repr_text(value);
        if (std::optional<std::string> text = harmless_text(value, type, depth)) return text;
        std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
        if (layout->is_enum) return enum_text(value, type, *layout, depth);
        return std::nullopt;
    }

    // "<Color.RED: 1>", from the member's own data.
    std::optional<std::string> enum_text(PyObject* value, PyTypeObject* type,
                                         const ObjectLayout& layout, int depth) {
        Ref attributes = instance_dict(value, layout);
        if (!attributes) return std::nullopt;
        Ref item = dict_item(attributes.get(), g_state->name_value);
        if (!item) return std::nullopt;
        Ref name = dict_item(attributes.get(), g_state->name_member_name);
        std::string shown = key_text(item.get(), depth + 1, true);
        std::string label = short_type_name(type);
        if (name && PyUnicode_Check(name.get())) {
            label.push_back('.');
            label.append(whole_py_text(name.get()));
        }
        return cut_text(concat({"<", label, ": ", shown, ">"}));
    }

    // type.__name__: the heap type's own name, or a static type's after its module.
    static std::string short_type_name(PyTypeObject* type) {
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
            return whole_py_text(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
        }
        std::string_view name = type->tp_name;
        size_t dot = name.rfind('.');
        return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
    }

    // dict[key] for an exact str key, held; empty when absent.
    static Ref dict_item(PyObject* dict, PyObject* key) {
        PyObject* found = PyDict_GetItemWithError(dict, key);
        if (found == nullptr && PyErr_Occurred()) throw_py_error();
        return Ref::borrow(found);
    }

    // The object's instance dict, read through its class's descriptor for it.
    static Ref instance_dict(PyObject* value, const ObjectLayout& layout) {
        if (layout.dict_descr == nullptr) return Ref();
        Ref found = read_descriptor(layout.dict_descr, value);
        return found && PyDict_Check(found.get()) ? std::move(found) : Ref();
    }

    // Why an object is not written with its attributes, or nullptr.
    const char* object_cut(PyObject* value, int depth) const {
        if (depth >= kMaxDepth || objects_ >= kMaxObjectDepth) return "too deep";
        if (budget_ <= 0) return "size limit";
        if (on_path(value)) return "recursion";
        return nullptr;
    }

    void hold_pair(PyObject* key, Ref item) {
        held_.push(Ref::borrow(key));
        held_.push(std::move(item));
    }

    // serialize._object_attributes: the first MAX_ITEMS attributes, slots
    // first, onto `held_`; returns how many there are. `distinct` tells
    // whether they all came from the instance dict.
    Py_ssize_t hold_attributes(PyObject* value, const ObjectLayout& layout, bool& distinct) {
        Py_ssize_t size = 0;
        Py_ssize_t held = 0;
        for (const ObjectLayout::Member& member : layout.members) {
            Ref item = read_descriptor(member.descr, value);
            if (!item) continue;
            ++size;
            if (held < kMaxItems) {
                hold_pair(member.name, std::move(item));
                ++held;
            }
        }
        distinct = size == 0;
        Ref attributes = instance_dict(value, layout);
        if (!attributes) return size;
        size += PyDict_GET_SIZE(attributes.get());
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (held < kMaxItems && PyDict_Next(attributes.get(), &pos, &key, &item)) {
            hold_pair(key, Ref::borrow(item));
            ++held;
        }
        return size;
    }

    // serialize._field_values: each field from its slot, else the instance dict.
    Py_ssize_t hold_fields(PyObject* value, const ObjectLayout& layout) {
        Ref attributes = instance_dict(value, layout);
        Py_ssize_t size = 0;
        for (const Ref& name : layout.fields) {
            Ref item;
            for (const ObjectLayout::Member& member : layout.members) {
                if (member.name == name.get() || PyUnicode_Compare(member.name, name.get()) == 0) {
                    item = read_descriptor(member.descr, value);
                    break;
                }
            }
            if (!item && attributes) item = dict_item(attributes.get(), name.get());
            if (!item) continue;
            if (size < kMaxItems) hold_pair(name.get(), std::move(item));
            ++size;
        }
        return size;
    }

    // A named tuple's items under their field names.
    Py_ssize_t hold_tuple_fields(PyObject* value, const ObjectLayout& layout) {
        PyObject* names = layout.tuple_fields.get();
        Py_ssize_t size = PyTuple_GET_SIZE(names);
        for (Py_ssize_t i = 0; i < std::min(size, kMaxItems); ++i) {
            hold_pair(PyTuple_GET_ITEM(names, i), Ref::borrow(PyTuple_GET_ITEM(value, i)));
        }
        return size;
    }

    // The attributes to write of `value` onto `held_` (serialize._Writer.attributes).
    Py_ssize_t hold_object(PyObject* value, const ObjectLayout& layout, bool from_tuple,
                           bool& distinct) {
        distinct = false;
        if (from_tuple) return hold_tuple_fields(value, layout);
        if (layout.has_fields) return hold_fields(value, layout);
        return hold_attributes(value, layout, distinct);
    }

    // serialize._Writer.object_map: {nil: type name, attribute: value, ...}. No
    // dict is written with a nil key, so a reader tells an object from a dict.
    void object_map(PyObject* value, const ObjectLayout& layout, int depth, bool from_tuple) {
        if (const char* why = object_cut(value, depth)) {
            write_map_header(out_, 2);
            write_object_head(layout);
            write_text(kEllipsis);
            write_text(why);
            return;
        }
        size_t start = held_.size();
        bool distinct = false;
        Py_ssize_t size = hold_object(value, layout, from_tuple, distinct);
        size_t count = (held_.size() - start) / 2;
        size_t expected = 1 + count + (static_cast<size_t>(size) > count ? 1 : 0);
        size_t header_at = out_.size();
        write_map_header(out_, expected);
        write_object_head(layout);
        path_[path_size_++] = value;
        ++objects_;
        size_t total = 1 + write_entries(start, count, size, depth, distinct);
        --objects_;
        --path_size_;
        held_.truncate(start);
        patch_container_header(out_, header_at, Container::map, expected, total);
    }

    // serialize._Writer.described_text: what the default form writes of
    // `value`, as text, where a text is wanted.
    std::string described_text(PyObject* value, PyTypeObject* type, int depth) {
        if (PyByteArray_Check(value)) {
            return concat({"bytearray(",
                           bytes_text(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value)),
                           ")"});
        }
        auto* deque = reinterpret_cast<PyTypeObject*>(g_state->deque);
        PyTypeObject* base = nullptr;
        std::string opener, closer;
        if (PyDict_Check(value)) {
            base = &PyDict_Type, opener = "{", closer = "}";
        } else if (PyList_Check(value)) {
            base = &PyList_Type, opener = "[", closer = "]";
        } else if (PySet_Check(value)) {
            if (PySet_GET_SIZE(value) == 0) return "set()";
            base = &PySet_Type, opener = "{", closer = "}";
        } else if (deque != nullptr && PyType_IsSubtype(type, deque)) {
            base = deque, opener = "deque([", closer = "])";
        } else {
            opener = type_name(type) + "(", closer = ")";
        }
        bool too_deep = depth >= kMaxDepth || (base == nullptr && objects_ >= kMaxObjectDepth);
        if (too_deep || budget_ <= 0 || on_path(value)) {
            return concat({opener, kEllipsis, closer});
        }
        std::string out = std::move(opener);
        append_text_parts(out, value, type, base, depth);
        out.append(closer);
        return cut_text(std::move(out));
    }

    // The texts of the items of `value`, joined, and "…N more".
    void append_text_parts(std::string& out, PyObject* value, PyTypeObject* type,
                           PyTypeObject* base, int depth) {
        bool is_object = base == nullptr;
        size_t start = held_.size();
        Py_ssize_t size;
        bool pairs = is_object || base == &PyDict_Type;
        if (is_object) {
            std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
            bool distinct = false;
            size = hold_object(value, *layout, false, distinct);
        } else {
            snapshot(value, base);
            size = base_size(value, base);
        }
        size_t count = (held_.size() - start) / (pairs ? 2 : 1);
        path_[path_size_++] = value;
        objects_ += is_object;
        size_t written = 0;
        for (; written < count; ++written) {
            if (budget_ <= 0) break;
            budget_ -= 1;
            if (written > 0) out.append(", ");
            if (!pairs) {
                out.append(key_text(held_[start + written], depth + 1, true));
            } else {
                append_item_text(out, held_[start + 2 * written], held_[start + 2 * written + 1],
                                 depth, is_object);
            }
        }
        objects_ -= is_object;
        --path_size_;
        held_.truncate(start);
        if (static_cast<size_t>(size) > written) {
            if (written > 0) out.append(", ");
            out.append(more_text(size - static_cast<Py_ssize_t>(written)));
        }
    }

    // "'key': item", or "name=item" for an object's attribute.
    void append_item_text(std::string& out, PyObject* key, PyObject* item, int depth,
                          bool is_object) {
        KeyText plain;
        plain.text = key_text(key, depth + 1, false);
        std::string shown = settings_.redact && is_secret(plain) ? std::string(kQuotedRedacted)
                                                                 : key_text(item, depth + 1, true);
        if (is_object) {
            out.append(plain.text);
            out.push_back('=');
        } else {
            out.append(key_text(key, depth + 1, true));
            out.append(": ");
        }
        out.append(shown);
    }

    // --- dict keys ---

    KeyText map_key_text(PyObject* key, int depth) {
        KeyText text;
        if (PyUnicode_CheckExact(key)) {
            ready(key);
            if (PyUnicode_GET_LENGTH(key) <= kMaxStr) {
                text.str = key;
                return text;
            }
        }
        text.text = key_text(key, depth, false);
        return text;
    }

    // serialize._Writer.key_text. Inside a tuple key or an exception's arguments
    // (`nested`) texts are quoted, as repr shows them.
    std::string key_text(PyObject* key, int depth, bool nested) {
        PyTypeObject* type = Py_TYPE(key);
        if (PyUnicode_Check(key)) {
            ready(key);
            if (!nested) return cut_py_text(key);
            Ref head = check(PyUnicode_Substring(key, 0, kMaxStr + 1));
            Ref quoted = check(PyUnicode_Type.tp_repr(head.get()));
            return cut_py_text(quoted.get());
        }
        if (key == Py_None) return "None";
        if (type == &PyBool_Type) return key == Py_True ? "True" : "False";
        if (PyLong_Check(key)) return int_text(key);
        if (PyFloat_Check(key)) return float_repr(PyFloat_AS_DOUBLE(key));
        if (PyBytes_Check(key)) return bytes_text(PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
        if (PyTuple_Check(key)) return sequence_text(key, type, &PyTuple_Type, depth);
        if (PyFrozenSet_Check(key)) return sequence_text(key, type, &PyFrozenSet_Type, depth);
        return object_text(key, type, depth);
    }

    std::string sequence_text(PyObject* value, PyTypeObject* type, PyTypeObject* base, int depth) {
        Py_ssize_t size = base_size(value, base);
        if (depth >= kMaxDepth || budget_ <= 0) {
            return cut_container(type, size, depth >= kMaxDepth ? "too deep" : "size limit");
        }
        size_t start = snapshot(value, base);
        size = base_size(value, base);
        size_t count = item_count(value, base, start);
        std::string out = base == &PyTuple_Type ? "(" : "frozenset({";
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) out.append(", ");
            out.append(key_text(item(value, base, start, i), depth + 1, true));
        }
        held_.truncate(start);
        if (static_cast<size_t>(size) > count) {
            if (count > 0) out.append(", ");
            out.append(more_text(size - static_cast<Py_ssize_t>(count)));
        }
        if (base == &PyTuple_Type) {
            if (size == 1) out.push_back(',');
            out.push_back(')');
        } else {
            out.append("})");
        }
        return cut_text(std::move(out));
    }

    // --- redaction ---
    //
    // Names are compared as serialize.secret_name does: lowercased, "-" as "_",
    // between two "_". Texts are searched here only for what every rule of
    // serialize._TEXT_RULES needs; a text that has it goes to serialize._final_text,
    // so both implementations redact with the same code.

    static bool name_char(Py_UCS4 c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    }

    static char normal_char(Py_UCS4 c) {
        if (c >= 'A' && c <= 'Z') return static_cast<char>(c + ('a' - 'A'));
        return c == '-' ? '_' : static_cast<char>(c);
    }

    // Whether the wrapped, normalised ASCII name holds a fragment.
    bool normal_secret(const char* text, size_t size) const {
        const Settings& s = settings_;
        if (size < s.shortest) return false;
        size_t last = size - s.shortest;  // no fragment fits past it
        for (size_t i = 0; i <= last; ++i) {
            auto c = static_cast<uint8_t>(text[i]) & 127;
            if (s.single[c]) return true;
            if (i + 1 == size) break;
            size_t pair = size_t{c} * 128 + (static_cast<uint8_t>(text[i + 1]) & 127);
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
    bool ascii_name_secret(const Char* text, size_t size) const {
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
        return normal_secret(wrapped, size + 2);
    }

    // str.lower() is Unicode-aware (the Kelvin sign lowers to "k"): non-ASCII
    // names are normalised and searched by Python's own str methods.
    bool unicode_secret(PyObject* text) const {
        Ref lowered = check(PyObject_CallOneArg(g_state->str_lower, text));
        Ref normal = check(
            PyUnicode_Replace(lowered.get(), g_state->text_dash, g_state->text_underscore, -1));
        Ref left = check(PyUnicode_Concat(g_state->text_underscore, normal.get()));
        Ref wrapped = check(PyUnicode_Concat(left.get(), g_state->text_underscore));
        PyObject* fragments = settings_.fragments.get();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fragments); ++i) {
            int found = PyUnicode_Contains(wrapped.get(), PyTuple_GET_ITEM(fragments, i));
            if (found < 0) throw_py_error();
            if (found) return true;
        }
        return false;
    }

    // Inlined into both of its callers (the general path and the one pass): as
    // an outlined call it cost the general path a tenth of a method's event.
    [[gnu::always_inline]] bool is_secret(const KeyText& key) const {
        if (key.str != nullptr) {
            auto slot = reinterpret_cast<uintptr_t>(key.str) >> 4;
            Settings::KnownName& known = settings_.known[slot % settings_.known.size()];
            if (known.name == key.str) return known.secret;
            bool secret =
                PyUnicode_IS_ASCII(key.str)
                    ? ascii_name_secret(static_cast<const char*>(PyUnicode_DATA(key.str)),
                                        static_cast<size_t>(PyUnicode_GET_LENGTH(key.str)))
                    : unicode_secret(key.str);
            Py_XDECREF(known.name);  // a str: its release runs no Python code
            known.name = Py_NewRef(key.str);
            known.secret = secret;
            return secret;
        }
        if (is_ascii(key.text)) return ascii_name_secret(key.text.data(), key.text.size());
        Ref text = check(PyUnicode_DecodeUTF8(
            key.text.data(), static_cast<Py_ssize_t>(key.text.size()), "surrogatepass"));
        return unicode_secret(text.get());
    }

    // serialize._option_secret: `item` (at `index` of a list of `size`) is an
    // option such as "--password", or the name of a pair ("token", value).
    bool option_secret(PyObject* item, size_t index, Py_ssize_t size) const {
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
        return ascii_name_secret(name, static_cast<size_t>(length));
    }

    // Whether a redaction rule may match `text[from, to)`; false is sure, true
    // is checked by serialize._final_text.
    // The characters where a rule's match can be recognised, all at most '='.
    static constexpr std::array<bool, 256> kMarks = [] {
        std::array<bool, 256> marks{};
        for (char c : {':', '=', ' ', '\t', '-'}) marks[static_cast<uint8_t>(c)] = true;
        return marks;
    }();

    template <typename Char>
    bool text_may_hold_secret(const Char* text, size_t size) const {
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
                if (begin < end && ascii_name_secret(text + begin, end - begin)) return true;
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

    bool may_hold_secret(PyObject* str) const {
        if (!settings_.redact) return false;
        Py_ssize_t length = PyUnicode_GET_LENGTH(str);
        if (length < settings_.min_secret_text) return false;
        auto size = static_cast<size_t>(std::min(length, kRedactScan));
        const void* data = PyUnicode_DATA(str);
        switch (PyUnicode_KIND(str)) {
            case PyUnicode_1BYTE_KIND:
                return text_may_hold_secret(static_cast<const Py_UCS1*>(data), size);
            case PyUnicode_2BYTE_KIND:
                return text_may_hold_secret(static_cast<const Py_UCS2*>(data), size);
            default:
                return text_may_hold_secret(static_cast<const Py_UCS4*>(data), size);
        }
    }

    // serialize._final_text of a text of `size` characters (`str` holds at least
    // the first kRedactScan of them).
    std::string final_text(PyObject* str, Py_ssize_t size) const {
        if (g_state->final_text == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "pemu._encoder is not set up by pemu.serialize");
            throw_py_error();
        }
        // What is searched, as an exact str: a subclass's own methods never run.
        Ref head =
            check(PyUnicode_Substring(str, 0, std::min(PyUnicode_GET_LENGTH(str), kRedactScan)));
        Ref length = check(PyLong_FromSsize_t(size));
        Ref text = check(PyObject_CallFunctionObjArgs(g_state->final_text, head.get(), length.get(),
                                                      settings_.fragments.get(), nullptr));
        if (!PyUnicode_Check(text.get())) {
            PyErr_SetString(PyExc_TypeError, "_final_text must return a str");
            throw_py_error();
        }
        return whole_py_text(text.get());
    }

    // --- other objects ---

    // A repr to write: the str when it holds no secret, otherwise the text that
    // stands for it (a lazy object's, a failed repr's, a redacted one).
    struct Repr {
        Ref str;
        std::string text;
    };

    Repr object_repr(PyObject* value, PyTypeObject* type) {
        if (is_lazy(type)) return {Ref(), generic_text(value)};
        PyObject* text = PyObject_Repr(value);
        if (text == nullptr) {
            Ref error = take_exception();
            return {Ref(), error_text(value, error.get())};
        }
        Ref owned = Ref::steal(text);
        remember_address_repr(value, type, text);
        budget_ -= std::min(PyUnicode_GET_LENGTH(text), kMaxStr + 1) / 32;
        // A repr is searched like any text ("User(password='…')"), never parsed.
        if (may_hold_secret(text)) {
            return {Ref(), final_text(text, std::min(PyUnicode_GET_LENGTH(text), kRedactScan))};
        }
        return {std::move(owned), {}};
    }

    // serialize._Writer.object_text: another object as text, where a text is
    // wanted (inside a dict key or an exception's arguments).
    std::string object_text(PyObject* value, PyTypeObject* type, int depth) {
        if (light_) return lightweight_text(value, type, depth);
        if (is_lazy(type)) return generic_text(value);
        if (repr_allowed(type) && !lazy_method(value, type)) {
            Repr repr = object_repr(value, type);
            return repr.str ? cut_py_text(repr.str.get()) : std::move(repr.text);
        }
        if (std::optional<std::string> text = own_text(value, type, depth)) return std::move(*text);
        return described_text(value, type, depth);
    }

    // The text object_text would write for a repr of AddressReprs' kind already
    // met: the same bytes and budget, with no repr run. False when unknown, or
    // when the text is cut or searched for secrets (object_text does that).
    bool write_known_address_repr(PyObject* value, PyTypeObject* type) {
        std::optional<AddressReprs::Key> key = AddressReprs::key_of(value, type);
        if (!key) return false;
        const AddressReprs::Entry* entry = address_reprs().find(*key, settings_);
        if (entry == nullptr) return false;
        char buffer[32];
        std::string_view suffix = address_suffix(value, buffer);
        auto length = static_cast<Py_ssize_t>(entry->prefix.size() + suffix.size());
        if (length > kMaxStr) return false;
        if (entry->secret && settings_.redact && length >= settings_.min_secret_text) return false;
        budget_ -= length / 32;
        write_str_header(out_, static_cast<size_t>(length));
        out_.append(entry->prefix.data(), entry->prefix.size());
        out_.append(suffix.data(), suffix.size());
        return true;
    }

    // Keeps the text before the address of a repr of AddressReprs' kind. Whether
    // the whole may hold a secret is decided by the prefix and the space after
    // it: the rest (" at 0x", hex digits, ">") starts and ends no match.
    void remember_address_repr(PyObject* value, PyTypeObject* type, PyObject* text) {
        if (!PyUnicode_IS_ASCII(text) || PyUnicode_GET_LENGTH(text) > kMaxStr) return;
        std::optional<AddressReprs::Key> key = AddressReprs::key_of(value, type);
        if (!key) return;
        char buffer[32];
        std::string_view suffix = address_suffix(value, buffer);
        std::string_view whole(static_cast<const char*>(PyUnicode_DATA(text)),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
        if (whole.size() <= suffix.size() || whole.substr(whole.size() - suffix.size()) != suffix) {
            return;
        }
        std::string scanned(whole.substr(0, whole.size() - suffix.size()));
        scanned.push_back(' ');
        bool secret =
            text_may_hold_secret(reinterpret_cast<const Py_UCS1*>(scanned.data()), scanned.size());
        scanned.pop_back();
        address_reprs().remember(*key, scanned, secret, settings_);
    }

    static std::string repr_text(PyObject* value) {
        return cut_py_text(check(PyObject_Repr(value)).get());
    }

    static bool is_one_of(PyTypeObject* type, const std::vector<PyObject*>& types) {
        auto* obj = reinterpret_cast<PyObject*>(type);
        return std::find(types.begin(), types.end(), obj) != types.end();
    }

    // serialize._Writer.harmless_text: describes `value` without running any of
    // the recorded program's code, if it is of a kind known to be harmless.
    std::optional<std::string> harmless_text(PyObject* value, PyTypeObject* type, int depth) {
        if (is_one_of(type, g_state->harmless)) return repr_text(value);
        if (is_one_of(type, g_state->tz_aware)) {
            Ref tz = check(PyObject_GetAttr(value, g_state->name_tzinfo));  // a slot of the C type
            if (tz.get() == Py_None ||
                Py_TYPE(tz.get()) == reinterpret_cast<PyTypeObject*>(g_state->timezone)) {
                return repr_text(value);
            }
            return generic_text(value);
        }
        if (type == &PyModule_Type) {
            Ref dict = check(PyObject_GetAttr(value, g_state->name_dict));
            if (!PyDict_Check(dict.get())) throw NeedsFallback{};
            PyObject* name = PyDict_GetItemWithError(dict.get(), g_state->name_name);
            if (name == nullptr && PyErr_Occurred()) throw_py_error();
            if (name == nullptr || !PyUnicode_CheckExact(name)) return generic_text(value);
            Ref held = Ref::borrow(name);
            return concat(
                {"<module ", whole_py_text(check(PyUnicode_Type.tp_repr(name)).get()), ">"});
        }
        if (PyType_Check(value)) {
            return concat({"<class '", type_name(reinterpret_cast<PyTypeObject*>(value)), "'>"});
        }
        if (type == &PyMethod_Type) {
            PyObject* function = PyMethod_GET_FUNCTION(value);
            if (Py_TYPE(function) != &PyFunction_Type) return generic_text(value);
            // Always a str (the setter checks), read as such even from a subclass.
            PyObject* qualname = reinterpret_cast<PyFunctionObject*>(function)->func_qualname;
            return concat({"<bound method ", whole_py_text(qualname), " of ",
                           generic_text(PyMethod_GET_SELF(value)), ">"});
        }
        if (PyExceptionInstance_Check(value)) {
            Ref args = descr_get(g_state->args_descr, value);
            if (!args) throw NeedsFallback{};
            if (depth >= kMaxDepth) return concat({type_name(type), "(", kEllipsis, ")"});
            if (!PyTuple_Check(args.get())) throw NeedsFallback{};
            Py_ssize_t size = PyTuple_GET_SIZE(args.get());
            std::string out = type_name(type) + "(";
            for (Py_ssize_t i = 0; i < std::min(size, kMaxItems); ++i) {
                if (i > 0) out.append(", ");
                out.append(key_text(PyTuple_GET_ITEM(args.get(), i), depth + 1, true));
            }
            if (size > kMaxItems) {
                out.append(", ");
                out.append(more_text(size - kMaxItems));
            }
            out.push_back(')');
            return cut_text(std::move(out));
        }
        return std::nullopt;
    }

    Bytes& out_;  // the output, maybe after a record's first bytes
    const bool light_;
    const Settings& settings_;
    int64_t budget_ = kBudget;
    PyObject* path_[kMaxDepth + 1];  // containers being written, to catch cycles
    int path_size_ = 0;
    int objects_ = 0;  // objects being written with their attributes
    RefStack held_;
    SmallVec<Entry, kMaxItems + 28> entries_;  // keys of the maps being written, innermost last
};

// ---------------------------------------------------------------------------
// Entry points

Ref bytes_object(const Bytes& packed) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packed.data()),
                                           static_cast<Py_ssize_t>(packed.size())));
}

Ref packed_text(std::string_view text) {
    Bytes packed;
    write_str(packed, text);
    return bytes_object(packed);
}

// serialize._dump's fallback: the packed text `make_text()` gives; the kept
// "<unrepresentable>" when even that can't be made (memory may be out).
template <class MakeText>
Ref text_result(MakeText&& make_text) {
    try {
        std::string text = make_text();
        if (!has_surrogate(text)) return packed_text(text);
    } catch (const PyErrOccurred&) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        PyErr_Clear();
    } catch (const InternalError&) {
    } catch (const std::bad_alloc&) {
    }
    return Ref::borrow(g_state->unrepresentable);
}

Ref error_result(PyObject* value, PyObject* error) {
    return text_result([&] { return error_text(value, error); });
}

// The text of an error the reference would catch, without the error itself:
// "<unrepresentable T: ErrorType>".
Ref error_type_result(PyObject* value, std::string_view error_type) {
    return text_result([&] {
        return concat({"<unrepresentable ", type_name(Py_TYPE(value)), ": ", error_type, ">"});
    });
}

void ensure_ready() {
    if (g_state->ready) return;
    // pemu.serialize hands over its tables when it is imported.
    check(PyImport_Import(g_state->serialize_module));
    if (!g_state->ready) {
        PyErr_SetString(PyExc_RuntimeError, "pemu._encoder is not set up by pemu.serialize");
        throw_py_error();
    }
}

// Writes `value` after what `out` holds, or returns the packed result when that
// output is not the answer: an error's text, or the Python implementation's bytes.
Ref encode_or_describe(Bytes& out, PyObject* value, bool light) {
    // A repr may call configure(): the value keeps the settings it started with.
    // A plain value runs no Python code, so it needs no hold on them.
    std::shared_ptr<const Settings> held;
    Encoder encoder(out, light, *g_state->settings);
    try {
        if (!encoder.write_plain(value)) {
            held = g_state->settings;  // the same settings: nothing ran meanwhile
            encoder.convert(value, 0);
        }
    } catch (const PyErrOccurred&) {
        Ref error = take_exception();
        return error_result(value, error.get());
    } catch (const std::bad_alloc&) {
        // The reference sees a MemoryError here. Its text is written without
        // making one: memory is short, and the interpreter's spare instances
        // are better left to the program.
        return error_type_result(value, "MemoryError");
    } catch (const NeedsFallback&) {
        Ref result = check(PyObject_CallFunctionObjArgs(g_state->fallback, value,
                                                        light ? Py_True : Py_False, nullptr));
        if (!PyBytes_Check(result.get())) {
            PyErr_SetString(PyExc_TypeError, "the fallback must return bytes");
            throw_py_error();
        }
        return result;
    }
    if (encoder.pack_failed) return error_type_result(value, "UnicodeEncodeError");
    return Ref();
}

// The recorder's way in for a frame's locals read from its slots
// (EncoderApi::append_map): what append_encoded writes for their dict, when it
// can be told without the dict. Whatever needs the dict itself (an error's or
// an unpackable text's description, the Python fallback) leaves `out` as it
// was, for the caller to make the dict and encode that: starting over is safe
// where no code of the program has run, so the pairs go the general way only
// when no repr is allowed.
int append_map(PyObject* const* keys, PyObject* const* values, size_t count, int lightweight,
               Bytes* out) {
    return guard<int>(-1, [&] {
        ensure_ready();
        size_t start = out->size();
        std::shared_ptr<const Settings> settings = g_state->settings;
        Encoder encoder(*out, lightweight != 0, *settings);
        try {
            if (encoder.write_plain_pairs(keys, values, count)) return 1;
            if (settings->repr_all || settings->repr_match ||
                count > static_cast<size_t>(kMaxItems)) {
                return 0;
            }
            encoder.write_pairs_mapping(keys, values, count);
            if (!encoder.pack_failed) return 1;
        } catch (const PyErrOccurred&) {
            PyErr_Clear();
        } catch (const std::bad_alloc&) {
        } catch (const NeedsFallback&) {
        }
        out->resize(start);
        return 0;
    });
}

// encode_or_describe, with `out` cut back to what it held unless it holds the answer.
Ref encode(Bytes& out, PyObject* value, bool light) {
    size_t start = out.size();
    try {
        Ref packed = encode_or_describe(out, value, light);
        if (packed) out.resize(start);
        return packed;
    } catch (...) {
        out.resize(start);
        throw;
    }
}

// The builtins' output buffer, kept between calls so that most values need no
// new memory. A call made meanwhile (by a repr, or by another thread while a
// repr runs) finds it taken and uses a buffer of its own. Under the GIL.
class DumpBuffer {
  public:
    DumpBuffer() { bytes.swap(kept()); }
    ~DumpBuffer() {
        if (bytes.capacity() > kLargestKept) return;
        bytes.clear();
        bytes.swap(kept());
    }
    DumpBuffer(const DumpBuffer&) = delete;
    DumpBuffer& operator=(const DumpBuffer&) = delete;

    Bytes bytes;

  private:
    static constexpr size_t kLargestKept = 64 * 1024;
    // Never destroyed, like the rest of the process-wide state.
    static Bytes& kept() {
        static auto* buffer = new Bytes();
        return *buffer;
    }
};

Ref dump(PyObject* value, bool light) {
    ensure_ready();
    DumpBuffer out;
    if (Ref packed = encode(out.bytes, value, light)) return packed;
    return bytes_object(out.bytes);
}

// The recorder's way in (EncoderApi::append): the same bytes, appended to its record.
int append_encoded(PyObject* value, int lightweight, Bytes* out) {
    return guard<int>(-1, [&] {
        try {
            // Every call record's argument is None: its byte needs no encoder set up.
            if (value == Py_None) {
                out->push_back(0xc0);
                return 0;
            }
            ensure_ready();
            // Straight into the record: no copy of the bytes on the common path.
            if (Ref packed = encode(*out, value, lightweight != 0)) {
                out->append(PyBytes_AS_STRING(packed.get()),
                            static_cast<size_t>(PyBytes_GET_SIZE(packed.get())));
            }
            return 0;
        } catch (const std::bad_alloc&) {
            return kEncoderOutOfMemory;  // the record could not grow
        }
    });
}

PyObject* dump_msgpack(PyObject*, PyObject* value) {
    return guard<PyObject*>(nullptr, [&] { return dump(value, false).release(); });
}

PyObject* dump_msgpack_lightweight_repr(PyObject*, PyObject* value) {
    return guard<PyObject*>(nullptr, [&] { return dump(value, true).release(); });
}

std::shared_ptr<const Settings> make_settings(bool redact, PyObject* fragments, bool repr_all,
                                              PyObject* repr_match) {
    static uint64_t serials = 0;  // under the GIL
    auto settings = std::make_shared<Settings>();
    settings->serial = ++serials;
    settings->redact = redact;
    settings->repr_all = repr_all;
    if (repr_match != nullptr && repr_match != Py_None) {
        if (!PyCallable_Check(repr_match)) {
            PyErr_SetString(PyExc_TypeError, "the repr match must be callable or None");
            throw_py_error();
        }
        settings->repr_match = Ref::borrow(repr_match);
    }
    settings->fragments = Ref::borrow(fragments);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fragments); ++i) {
        PyObject* fragment = PyTuple_GET_ITEM(fragments, i);
        if (!PyUnicode_CheckExact(fragment) || PyUnicode_GET_LENGTH(fragment) == 0) {
            PyErr_SetString(PyExc_TypeError, "secret keys must be non-empty str");
            throw_py_error();
        }
        ready(fragment);
        Py_ssize_t length = PyUnicode_GET_LENGTH(fragment);
        Py_ssize_t first_kept = 0, last_kept = length;
        int kind = PyUnicode_KIND(fragment);
        const void* data = PyUnicode_DATA(fragment);
        while (first_kept < last_kept && PyUnicode_READ(kind, data, first_kept) == '_')
            ++first_kept;
        while (last_kept > first_kept && PyUnicode_READ(kind, data, last_kept - 1) == '_') {
            --last_kept;
        }
        Py_ssize_t core = std::max<Py_ssize_t>(last_kept - first_kept, 1) + 2;
        settings->min_secret_text = i == 0 ? core : std::min(settings->min_secret_text, core);
        if (!PyUnicode_IS_ASCII(fragment)) continue;  // can only match non-ASCII texts
        std::string text = whole_py_text(fragment);
        auto first = static_cast<uint8_t>(text[0]);
        if (text.size() == 1) {
            settings->single[first] = true;
        } else {
            size_t pair = size_t{first} * 128 + static_cast<uint8_t>(text[1]);
            settings->pairs[pair >> 6] |= uint64_t{1} << (pair & 63);
        }
        settings->shortest = std::min(settings->shortest, text.size());
        settings->by_first[first].push_back(static_cast<uint32_t>(settings->ascii.size()));
        settings->ascii.push_back(std::move(text));
    }
    return settings;
}

PyObject* setup_redaction(PyObject*, PyObject* final_text) {
    return guard<PyObject*>(nullptr, [&] {
        keep(g_state->final_text, final_text);
        Py_RETURN_NONE;
    });
}

PyObject* configure(PyObject*, PyObject* args) {
    PyObject *redact, *fragments, *repr_all = Py_False, *repr_match = Py_None;
    if (!PyArg_ParseTuple(args, "O!O!|O!O:configure", &PyBool_Type, &redact, &PyTuple_Type,
                          &fragments, &PyBool_Type, &repr_all, &repr_match)) {
        return nullptr;
    }
    return guard<PyObject*>(nullptr, [&] {
        g_state->settings =
            make_settings(redact == Py_True, fragments, repr_all == Py_True, repr_match);
        address_reprs().clear();
        Py_RETURN_NONE;
    });
}

// The types of `types`, kept for the life of the process; `previous` ones are released.
std::vector<PyObject*> kept_types(PyObject* types, std::vector<PyObject*>& previous) {
    std::vector<PyObject*> out;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); ++i) {
        PyObject* type = PyTuple_GET_ITEM(types, i);
        if (!PyType_Check(type)) {
            PyErr_SetString(PyExc_TypeError, "setup() wants tuples of types");
            throw_py_error();
        }
        out.push_back(Ref::borrow(type).release());
    }
    for (PyObject* old : previous) Ref::steal(old);
    return out;
}

PyObject* setup(PyObject*, PyObject* args) {
    PyObject *fallback, *harmless, *tz_aware, *timezone, *lazy;
    if (!PyArg_ParseTuple(args, "OO!O!O!O!:setup", &fallback, &PyTuple_Type, &harmless,
                          &PyTuple_Type, &tz_aware, &PyType_Type, &timezone, &PyTuple_Type,
                          &lazy)) {
        return nullptr;
    }
    return guard<PyObject*>(nullptr, [&] {
        std::vector<LazyName> lazy_names;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lazy); ++i) {
            PyObject* pair = PyTuple_GET_ITEM(lazy, i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
                !PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 0)) ||
                !PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 1))) {
                PyErr_SetString(PyExc_TypeError, "lazy types are (module, qualname) pairs of str");
                throw_py_error();
            }
            lazy_names.push_back({whole_py_text(PyTuple_GET_ITEM(pair, 0)),
                                  whole_py_text(PyTuple_GET_ITEM(pair, 1))});
        }
        State& state = *g_state;
        state.harmless = kept_types(harmless, state.harmless);
        state.tz_aware = kept_types(tz_aware, state.tz_aware);
        state.lazy = std::move(lazy_names);
        address_reprs().clear();
        lazy_types().clear();
        object_layouts().clear();  // whether a class is plain follows the lists
        keep(state.timezone, timezone);
        keep(state.fallback, fallback);
        state.ready = true;
        Py_RETURN_NONE;
    });
}

PyObject* setup_objects(PyObject*, PyObject* args) {
    PyObject *own_repr, *deque, *enum_base, *field_type, *field_kind;
    if (!PyArg_ParseTuple(args, "O!O!O!O!O:setup_objects", &PyTuple_Type, &own_repr, &PyType_Type,
                          &deque, &PyType_Type, &enum_base, &PyType_Type, &field_type,
                          &field_kind)) {
        return nullptr;
    }
    return guard<PyObject*>(nullptr, [&] {
        State& state = *g_state;
        state.own_repr = kept_types(own_repr, state.own_repr);
        keep(state.deque, deque);
        keep(state.enum_base, enum_base);
        keep(state.field_type, field_type);
        keep(state.field_kind, field_kind);
        object_layouts().clear();
        address_reprs().clear();
        Py_RETURN_NONE;
    });
}

PyMethodDef module_methods[] = {
    {"dump_msgpack", dump_msgpack, METH_O,
     "dump_msgpack(value, /)\n--\n\n"
     "One MessagePack value describing `value`; other objects by their (guarded) repr."},
    {"dump_msgpack_lightweight_repr", dump_msgpack_lightweight_repr, METH_O,
     "dump_msgpack_lightweight_repr(value, /)\n--\n\n"
     "Like dump_msgpack, but never runs the recorded program's code."},
    {"configure", configure, METH_VARARGS,
     "configure(redact, secret_keys, repr_all=False, repr_match=None, /)\n--\n\n"
     "Settings for every later value: redaction on or off, the lowercase key fragments, and\n"
     "whose own repr may run (every type's, or those of the type names repr_match accepts)."},
    {"setup_objects", setup_objects, METH_VARARGS,
     "setup_objects(own_repr_types, deque, enum, field_type, field_kind, /)\n--\n\n"
     "Called by pemu.serialize: the types the default form treats specially."},
    {"setup_redaction", setup_redaction, METH_O,
     "setup_redaction(final_text, /)\n--\n\n"
     "Called by pemu.serialize: how a text that may hold a secret is written."},
    {"setup", setup, METH_VARARGS,
     "setup(fallback, harmless_types, tz_aware_types, timezone, lazy_names, /)\n--\n\n"
     "Called by pemu.serialize: its fallback and the types it treats specially."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def =
    process_module_def("_encoder", "The MessagePack writer behind pemu.serialize.", module_methods);

PyObject* g_module = nullptr;

const EncoderApi g_api = {
    kEncoderApiVersion, dump_msgpack, dump_msgpack_lightweight_repr, append_encoded, append_map,
};

// A slot descriptor of a type, e.g. type.__dict__["__qualname__"].
PyObject* slot_descriptor(PyObject* type, const char* name) {
    Ref dict = check(PyObject_GetAttrString(type, "__dict__"));
    Ref descr = check(PyMapping_GetItemString(dict.get(), name));
    if (Py_TYPE(descr.get())->tp_descr_get == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s has no getter", name);
        throw_py_error();
    }
    return descr.release();
}

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw_py_error();
    return name;
}

void init_state() {
    auto state = std::make_unique<State>();
    auto* type = reinterpret_cast<PyObject*>(&PyType_Type);
    state->qualname_descr = slot_descriptor(type, "__qualname__");
    state->module_descr = slot_descriptor(type, "__module__");
    state->args_descr = slot_descriptor(PyExc_BaseException, "args");
    state->str_lower =
        check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower"))
            .release();
    state->text_dash = interned("-");
    state->text_underscore = interned("_");
    state->name_dict = interned("__dict__");
    state->name_name = interned("__name__");
    state->name_qualname = interned("__qualname__");
    state->name_tzinfo = interned("tzinfo");
    state->name_bit_length = interned("bit_length");
    state->name_slots_fields = interned("_fields");
    state->name_dataclass_fields = interned("__dataclass_fields__");
    state->name_attrs_attrs = interned("__attrs_attrs__");
    state->name_value = interned("_value_");
    state->name_member_name = interned("_name_");
    state->name_field_name = interned("name");
    state->name_field_repr = interned("repr");
    state->name_field_kind = interned("_field_type");
    state->serialize_module = interned("pemu.serialize");
    Ref defaults = check(PyTuple_New(0));
    state->settings = make_settings(true, defaults.get(), false, nullptr);
    state->unrepresentable = packed_text("<unrepresentable>").release();
    g_state = state.release();  // kept for the life of the process
}

PyObject* init_module() {
    return init_module_once(g_module, "pemu._encoder", [] {
        if (g_state == nullptr) init_state();
        Ref module = check(PyModule_Create(&module_def));
        Ref capsule =
            check(PyCapsule_New(const_cast<EncoderApi*>(&g_api), kEncoderCapsule, nullptr));
        check_status(PyModule_AddObject(module.get(), "_C_API", capsule.get()));
        capsule.release();  // PyModule_AddObject took it
        return module;
    });
}

}  // namespace
}  // namespace pemu

PyMODINIT_FUNC PyInit__encoder(void) {
    return pemu::init_module();
}
