// The encoder's process-wide state: what pemu.serialize hands over when it is
// imported, the names and descriptors looked up once, and the settings every
// value is written under. Heap-allocated and never freed: it holds references
// that must not be released after the interpreter has finalised. Read and
// changed under the interpreter lock only.
#pragma once

#include "utils/utils.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pemu::encoder {

// Redaction settings, fixed once made. Each profiler writes its values under
// its own (pemu.serialize.ValueSettings); pemu.serialize.configure sets the
// defaults for the rest. A value being written keeps the ones it started with,
// as the reference does, even if a repr calls configure() meanwhile. Shared:
// what is remembered per settings holds them, so that their address stays theirs.
struct Settings : std::enable_shared_from_this<Settings> {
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
    // back with every event. Each name is held, so its address stays its own
    // (a str: its release runs no Python code).
    struct KnownName {
        Ref name;
        bool secret = false;
    };
    mutable std::array<KnownName, 256> known{};

    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
};

// Settings for every later value (pemu._encoder.configure); raises TypeError
// for fragments that are not non-empty str, or a match that is not callable.
std::shared_ptr<const Settings> make_settings(bool redact, PyObject* fragments, bool repr_all,
                                              PyObject* repr_match);

// A capsule holding `settings`, for pemu.serialize.ValueSettings to hand to
// its profilers; and the settings of such a capsule (a TypeError for any other
// object). The settings live as long as the capsule.
Ref settings_capsule(std::shared_ptr<const Settings> settings);
const Settings& capsule_settings(PyObject* capsule);

struct LazyName {
    std::string module;
    std::string qualname;
};

// Every member that holds an object owns it: a set-up that fails half-way
// releases what it had made.
struct State {
    std::shared_ptr<const Settings> settings;
    bool ready = false;  // set up by pemu.serialize
    // type.__dict__["__qualname__"], ["__module__"], BaseException.__dict__["args"]:
    // the slots themselves, never a metaclass's attribute of the same name.
    Ref qualname_descr;
    Ref module_descr;
    Ref args_descr;
    Ref str_lower;        // str.lower
    Ref text_dash;        // "-"
    Ref text_underscore;  // "_"
    Ref name_dict;        // "__dict__"
    Ref name_name;        // "__name__"
    Ref name_qualname;    // "__qualname__"
    Ref name_tzinfo;
    Ref name_bit_length;
    Ref name_slots_fields;      // "_fields"
    Ref name_dataclass_fields;  // "__dataclass_fields__"
    Ref name_attrs_attrs;       // "__attrs_attrs__"
    Ref name_value;             // "_value_"
    Ref name_member_name;       // "_name_"
    Ref name_field_name;        // "name"
    Ref name_field_repr;        // "repr"
    Ref name_field_kind;        // "_field_type"
    Ref name_native;            // "_native", a ValueSettings' capsule
    Ref serialize_module;       // "pemu.serialize"
    // From pemu.serialize, for the default form's objects: the exact types
    // whose own repr is written (generators, patterns...), collections.deque,
    // enum.Enum, dataclasses.Field and the kind of its ordinary fields.
    std::vector<Ref> own_repr;
    Ref deque;
    Ref enum_base;
    Ref field_type;
    Ref field_kind;
    // From pemu.serialize: the reference implementation and its type tables.
    Ref fallback;    // _fallback(value, light, redact, fragments, repr_all, repr_match)
    Ref final_text;  // _final_text(text, size, fragments): redacted and cut
    // _in_force, the ContextVar of the settings of the recording that calls a
    // builtin with the value alone (None outside one).
    Ref in_force;
    std::vector<Ref> harmless;
    std::vector<Ref> tz_aware;
    Ref timezone;
    std::vector<LazyName> lazy;
    // The packed "<unrepresentable>": the answer when not even an error's text
    // can be made, so it needs no memory.
    Ref unrepresentable;
};

// Set by init_state, for the life of the process.
extern State* g_state;

// Makes g_state; nothing is kept when it fails (a Python error is thrown).
void init_state();

// Imports pemu.serialize unless it has set the encoder up already.
void ensure_ready();

// Whether `type` is one of `types` (exact types, compared by identity).
inline bool is_one_of(PyTypeObject* type, const std::vector<Ref>& types) {
    auto* obj = reinterpret_cast<PyObject*>(type);
    for (const Ref& listed : types) {
        if (listed.get() == obj) return true;
    }
    return false;
}

inline PyTypeObject* as_type(const Ref& type) {
    return reinterpret_cast<PyTypeObject*>(type.get());
}

}  // namespace pemu::encoder
