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
        return write_pairs(*out, keys, values, count, lightweight != 0) ? 1 : 0;
    });
}

PyObject* setup_redaction(PyObject*, PyObject* final_text) {
    return guard<PyObject*>(nullptr, [&] {
        g_state->final_text = Ref::borrow(final_text);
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
