// The module pemu._encoder: pemu.serialize's dump_msgpack and
// dump_msgpack_lightweight_repr in C++, the settings and tables pemu.serialize
// hands over, and the capsule through which the recorder writes its values.
#include "encoder/address_reprs.hpp"
#include "encoder/layouts.hpp"
#include "encoder/lazy_types.hpp"
#include "encoder/results.hpp"
#include "encoder/state.hpp"
#include "encoder/texts.hpp"
#include "encoder/walk.hpp"
#include "encoder_api.hpp"
#include "module_init.hpp"
#include "utils/utils.hpp"

#include <memory>
#include <new>
#include <vector>

namespace pemu::encoder {
namespace {

// encode_or_describe, with `out` cut back to what it held unless it holds the answer.
Ref encode(Bytes& out, PyObject* value, bool light, const Settings* settings) {
    size_t start = out.size();
    try {
        Ref packed = encode_or_describe(out, value, light, settings);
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

// The pemu.serialize.ValueSettings the builtins write under when given none:
// those of the recording calling them (the warning's locals), or None.
Ref settings_in_force() {
    if (!g_state->in_force) return Ref::borrow(Py_None);
    PyObject* found = nullptr;
    check_status(PyContextVar_Get(g_state->in_force.get(), Py_None, &found));
    return Ref::steal(found);
}

// `settings`: a pemu.serialize.ValueSettings (its `_native` capsule), held
// while the value is written; when null or None, those in force, else the defaults.
Ref dump(PyObject* value, bool light, PyObject* settings) {
    ensure_ready();
    Ref given =
        settings != nullptr && settings != Py_None ? Ref::borrow(settings) : settings_in_force();
    Ref held;
    const Settings* chosen = nullptr;
    if (given.get() != Py_None) {
        held = check(PyObject_GetAttr(given.get(), g_state->name_native.get()));
        chosen = &capsule_settings(held.get());
    }
    DumpBuffer out;
    if (Ref packed = encode(out.bytes, value, light, chosen)) return packed;
    return bytes_object(out.bytes);
}

// The recorder's way in (EncoderApi::append): the same bytes, appended to its record.
int append_encoded(PyObject* value, int lightweight, const Settings* settings, Bytes* out) {
    return guard<int>(-1, [&] {
        try {
            // Every call record's argument is None: its byte needs no encoder set up.
            if (value == Py_None) {
                out->push_back(0xc0);
                return 0;
            }
            ensure_ready();
            // Straight into the record: no copy of the bytes on the common path.
            if (Ref packed = encode(*out, value, lightweight != 0, settings)) {
                out->append(PyBytes_AS_STRING(packed.get()),
                            static_cast<size_t>(PyBytes_GET_SIZE(packed.get())));
            }
            return 0;
        } catch (const std::bad_alloc&) {
            return kEncoderOutOfMemory;  // the record could not grow
        }
    });
}

// (value, settings=None): the builtins' arguments.
bool dump_arguments(PyObject* const* args, Py_ssize_t nargs, const char* name) {
    if (nargs == 1 || nargs == 2) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes 1 or 2 positional arguments (%zd given)", name,
                 nargs);
    return false;
}

PyObject* dump_msgpack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!dump_arguments(args, nargs, "dump_msgpack")) return nullptr;
    return guard<PyObject*>(
        nullptr, [&] { return dump(args[0], false, nargs == 2 ? args[1] : nullptr).release(); });
}

PyObject* dump_msgpack_lightweight_repr(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (!dump_arguments(args, nargs, "dump_msgpack_lightweight_repr")) return nullptr;
    return guard<PyObject*>(
        nullptr, [&] { return dump(args[0], true, nargs == 2 ? args[1] : nullptr).release(); });
}

// The recorder's way in for a frame's locals read from its slots
// (EncoderApi::append_map): what append_encoded writes for their dict, when it
// can be told without the dict. Whatever needs the dict itself (an error's or
// an unpackable text's description, the Python fallback) leaves `out` as it
// was, for the caller to make the dict and encode that: starting over is safe
// where no code of the program has run, so the pairs go the general way only
// when no repr is allowed.
int append_map(PyObject* const* keys, PyObject* const* values, size_t count, int lightweight,
               const Settings* settings, Bytes* out) {
    return guard<int>(-1, [&] {
        ensure_ready();
        return write_pairs(*out, keys, values, count, lightweight != 0, settings) ? 1 : 0;
    });
}

// The recorder's way to its profiler's settings (EncoderApi::settings_of).
const Settings* settings_of(PyObject* capsule) {
    return guard<const Settings*>(nullptr, [&] { return &capsule_settings(capsule); });
}

PyObject* setup_redaction(PyObject*, PyObject* args) {
    PyObject *final_text, *in_force;
    if (!PyArg_ParseTuple(args, "OO!:setup_redaction", &final_text, &PyContextVar_Type,
                          &in_force)) {
        return nullptr;
    }
    return guard<PyObject*>(nullptr, [&] {
        g_state->final_text = Ref::borrow(final_text);
        g_state->in_force = Ref::borrow(in_force);
        Py_RETURN_NONE;
    });
}

// (redact, fragments, repr_all=False, repr_match=None): the settings' parts.
std::shared_ptr<const Settings> settings_from(PyObject* args, const char* format) {
    PyObject *redact, *fragments, *repr_all = Py_False, *repr_match = Py_None;
    if (!PyArg_ParseTuple(args, format, &PyBool_Type, &redact, &PyTuple_Type, &fragments,
                          &PyBool_Type, &repr_all, &repr_match)) {
        throw_py_error();
    }
    return make_settings(redact == Py_True, fragments, repr_all == Py_True, repr_match);
}

PyObject* make_settings_capsule(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&] {
        return settings_capsule(settings_from(args, "O!O!|O!O:make_settings")).release();
    });
}

// The defaults, from their parts or a capsule of make_settings.
PyObject* configure(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&] {
        if (PyTuple_GET_SIZE(args) == 1) {
            g_state->settings = capsule_settings(PyTuple_GET_ITEM(args, 0)).shared_from_this();
        } else {
            g_state->settings = settings_from(args, "O!O!|O!O:configure");
        }
        Py_RETURN_NONE;
    });
}

// The types of `types`, held for the life of the process (the ones they
// replace are released by the caller's assignment).
std::vector<Ref> kept_types(PyObject* types) {
    std::vector<Ref> out;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); ++i) {
        PyObject* type = PyTuple_GET_ITEM(types, i);
        if (!PyType_Check(type)) {
            PyErr_SetString(PyExc_TypeError, "setup() wants tuples of types");
            throw_py_error();
        }
        out.push_back(Ref::borrow(type));
    }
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
        state.harmless = kept_types(harmless);
        state.tz_aware = kept_types(tz_aware);
        state.lazy = std::move(lazy_names);
        address_reprs().clear();
        lazy_types().clear();
        object_layouts().clear();  // whether a class is plain follows the lists
        state.timezone = Ref::borrow(timezone);
        state.fallback = Ref::borrow(fallback);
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
        state.own_repr = kept_types(own_repr);
        state.deque = Ref::borrow(deque);
        state.enum_base = Ref::borrow(enum_base);
        state.field_type = Ref::borrow(field_type);
        state.field_kind = Ref::borrow(field_kind);
        object_layouts().clear();
        address_reprs().clear();
        Py_RETURN_NONE;
    });
}

PyMethodDef module_methods[] = {
    {"dump_msgpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack)),
     METH_FASTCALL,
     "dump_msgpack(value, settings=None, /)\n--\n\n"
     "One MessagePack value describing `value`; other objects by their (guarded) repr.\n"
     "Under `settings` (a pemu.serialize.ValueSettings), else the configured defaults."},
    {"dump_msgpack_lightweight_repr",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack_lightweight_repr)),
     METH_FASTCALL,
     "dump_msgpack_lightweight_repr(value, settings=None, /)\n--\n\n"
     "Like dump_msgpack, but never runs the recorded program's code."},
    {"make_settings", make_settings_capsule, METH_VARARGS,
     "make_settings(redact, secret_keys, repr_all=False, repr_match=None, /)\n--\n\n"
     "Value settings, to pass to the functions or to a profiler: redaction on or off, the\n"
     "lowercase key fragments, and whose own repr may run (every type's, or those of the\n"
     "type names repr_match accepts)."},
    {"configure", configure, METH_VARARGS,
     "configure(redact, secret_keys, repr_all=False, repr_match=None, /)\n"
     "configure(settings, /)\n--\n\n"
     "The settings of every later value written without settings of its own."},
    {"setup_objects", setup_objects, METH_VARARGS,
     "setup_objects(own_repr_types, deque, enum, field_type, field_kind, /)\n--\n\n"
     "Called by pemu.serialize: the types the default form treats specially."},
    {"setup_redaction", setup_redaction, METH_VARARGS,
     "setup_redaction(final_text, in_force, /)\n--\n\n"
     "Called by pemu.serialize: how a text that may hold a secret is written, and the\n"
     "ContextVar of the settings in force when none are given."},
    {"setup", setup, METH_VARARGS,
     "setup(fallback, harmless_types, tz_aware_types, timezone, lazy_names, /)\n--\n\n"
     "Called by pemu.serialize: its fallback and the types it treats specially."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def =
    process_module_def("_encoder", "The MessagePack writer behind pemu.serialize.", module_methods);

PyObject* g_module = nullptr;

const EncoderApi g_api = {
    kEncoderApiVersion,
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack)),
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dump_msgpack_lightweight_repr)),
    append_encoded,
    append_map,
    settings_of,
};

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
}  // namespace pemu::encoder

PyMODINIT_FUNC PyInit__encoder(void) {
    return pemu::encoder::init_module();
}
