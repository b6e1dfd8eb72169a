// The encoder's process-wide state and the settings values are written under.
#include "encoder/state.hpp"

#include "encoder/results.hpp"
#include "encoder/texts.hpp"

#include <algorithm>

namespace pemu::encoder {

// Null until init_state has finished. Code here and in the redaction functions dereferences it
// unchecked, so init_state must come first.
State* g_state = nullptr;

// Turns the fragments into the tables normal_secret reads. `fragments` must be a tuple, as it is
// read with unchecked macros. Its items are stored as given, while names are lowercased and have
// "-" turned into "_" before the search, so fragments have to arrive in that form.
std::shared_ptr<const Settings> make_settings(bool redact, PyObject* fragments, bool repr_all,
                                              PyObject* repr_match) {
    static uint64_t serials = 0;  // under the GIL
    auto settings = std::make_shared<Settings>();
    // Incremented before use: the first settings get 1, and 0 is not handed out.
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
        // An empty fragment would be found in every name and has no first character for the tables
        // below.
        if (!PyUnicode_CheckExact(fragment) || PyUnicode_GET_LENGTH(fragment) == 0) {
            PyErr_SetString(PyExc_TypeError, "secret keys must be non-empty str");
            throw_py_error();
        }
        ready(fragment);
        Py_ssize_t length = PyUnicode_GET_LENGTH(fragment);
        Py_ssize_t first_kept = 0, last_kept = length;
        int kind = PyUnicode_KIND(fragment);
        const void* data = PyUnicode_DATA(fragment);
        // Outer underscores are left out of the length because the search adds them around a name
        // itself; the text need not contain them.
        while (first_kept < last_kept && PyUnicode_READ(kind, data, first_kept) == '_')
            ++first_kept;
        while (last_kept > first_kept && PyUnicode_READ(kind, data, last_kept - 1) == '_') {
            --last_kept;
        }
        // "_token_" strips to 5 characters and gives 7, and "___" strips to nothing, counts as 1
        // and gives 3. The smallest result over all fragments is kept, and may_hold_secret skips
        // shorter texts without a scan. Non-ASCII fragments count here too, so this has to stay
        // above the `continue`.
        Py_ssize_t core = std::max<Py_ssize_t>(last_kept - first_kept, 1) + 2;
        settings->min_secret_text = i == 0 ? core : std::min(settings->min_secret_text, core);
        if (!PyUnicode_IS_ASCII(fragment)) continue;  // can only match non-ASCII texts
        std::string text = whole_py_text(fragment);
        auto first = static_cast<uint8_t>(text[0]);
        // A one-character fragment matches on that character alone. Longer ones set a bit for
        // their first two characters, which lets normal_secret pass over most positions without
        // comparing strings. For "_k" the pair is 95 * 128 + 107 = 12267, which is bit 43 of word
        // 191. The same formula is used in normal_secret, so both must change together.
        if (text.size() == 1) {
            settings->single[first] = true;
        } else {
            size_t pair = size_t{first} * 128 + static_cast<uint8_t>(text[1]);
            settings->pairs[pair >> 6] |= uint64_t{1} << (pair & 63);
        }
        settings->shortest = std::min(settings->shortest, text.size());
        // The index is taken before the push below, when the size is still the position this
        // fragment will get.
        settings->by_first[first].push_back(static_cast<uint32_t>(settings->ascii.size()));
        settings->ascii.push_back(std::move(text));
    }
    return settings;
}

namespace {

constexpr const char kSettingsCapsule[] = "pemu._encoder.Settings";

// Drops only the capsule's share; the settings live on while another shared_ptr holds them.
void release_settings(PyObject* capsule) {
    delete static_cast<std::shared_ptr<const Settings>*>(PyCapsule_GetContext(capsule));
}

}  // namespace

// The capsule points straight at the settings for quick reading, and its context holds a
// heap-allocated shared_ptr that keeps them alive. `settings` must not be null, as PyCapsule_New
// refuses a null pointer.
Ref settings_capsule(std::shared_ptr<const Settings> settings) {
    const Settings* pointer = settings.get();
    auto owner = std::make_unique<std::shared_ptr<const Settings>>(std::move(settings));
    Ref capsule = check(PyCapsule_New(const_cast<Settings*>(pointer), kSettingsCapsule, nullptr));
    check_status(PyCapsule_SetContext(capsule.get(), owner.get()));
    // Installed as the last step that can fail. Until then `owner` frees the shared_ptr on an
    // error, and afterwards the capsule does, so it is freed exactly once.
    check_status(PyCapsule_SetDestructor(capsule.get(), release_settings));
    owner.release();  // the capsule's destructor frees it
    return capsule;
}

// The reference is borrowed: it holds only while the capsule or another owner of the settings is
// alive. The name check keeps a foreign capsule's pointer from being cast to Settings.
const Settings& capsule_settings(PyObject* capsule) {
    if (!PyCapsule_IsValid(capsule, kSettingsCapsule)) {
        PyErr_Format(PyExc_TypeError, "value settings must be made by make_settings, not '%.200s'",
                     Py_TYPE(capsule)->tp_name);
        throw_py_error();
    }
    return *static_cast<const Settings*>(PyCapsule_GetPointer(capsule, kSettingsCapsule));
}

namespace {

// A slot descriptor of a type, e.g. type.__dict__["__qualname__"].
Ref slot_descriptor(PyObject* type, const char* name) {
    // Looked up in `__dict__` because plain attribute access would run the descriptor:
    // `type.__qualname__` gives the str "type", not the getter wanted here.
    Ref dict = check(PyObject_GetAttrString(type, "__dict__"));
    Ref descr = check(PyMapping_GetItemString(dict.get(), name));
    if (Py_TYPE(descr.get())->tp_descr_get == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s has no getter", name);
        throw_py_error();
    }
    return descr;
}

Ref interned(const char* text) {
    return check(PyUnicode_InternFromString(text));
}

}  // namespace

// Must run with the interpreter up and before anything else here uses g_state. It does not import
// pemu.serialize; ensure_ready does that on first need.
void init_state() {
    auto state = std::make_unique<State>();
    auto* type = reinterpret_cast<PyObject*>(&PyType_Type);
    state->qualname_descr = slot_descriptor(type, "__qualname__");
    state->module_descr = slot_descriptor(type, "__module__");
    state->args_descr = slot_descriptor(PyExc_BaseException, "args");
    // The unbound method, called with the text as its argument, so a str subclass's own lower() is
    // not used.
    state->str_lower =
        check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower"));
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
    state->name_native = interned("_native");
    state->serialize_module = interned("pemu.serialize");
    Ref defaults = check(PyTuple_New(0));
    state->settings = make_settings(true, defaults.get(), false, nullptr);
    state->unrepresentable = packed_text("<unrepresentable>");
    // Only a whole state is kept (for the life of the process): one that
    // failed half-way released what it held as it unwound.
    g_state = state.release();
}

// Once `ready` is set, a call costs one flag test.
void ensure_ready() {
    if (g_state->ready) return;
    // pemu.serialize hands over its tables when it is imported.
    check(PyImport_Import(g_state->serialize_module.get()));
    // A successful import is not proof of set-up: a module already in sys.modules, perhaps still
    // half-way through its own import, is returned without running its code again.
    if (!g_state->ready) {
        PyErr_SetString(PyExc_RuntimeError, "pemu._encoder is not set up by pemu.serialize");
        throw_py_error();
    }
}

}  // namespace pemu::encoder
