#include "serializer_bridge.hpp"

#include "encoder_api.hpp"

namespace pemu {

namespace {

[[noreturn]] void serializer_result_error(PyObject* result) {
    PyErr_Format(PyExc_TypeError,
                 "the serializer must return bytes holding one MessagePack value, not '%.200s'",
                 Py_TYPE(result)->tp_name);
    throw_py_error();
}

// The companion returns bytes; any other sequence of integers 0..255 serves too.
Bytes bytes_from_result(PyObject* result) {
    if (PyBytes_Check(result)) {
        const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(result));
        return Bytes(data, data + PyBytes_GET_SIZE(result));
    }
    if (PyUnicode_Check(result) || !PySequence_Check(result)) serializer_result_error(result);
    Py_ssize_t size = PySequence_Size(result);
    if (size < 0) throw_py_error();
    Bytes out;
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = check(PySequence_GetItem(result, i));
        if (!PyLong_Check(item.get())) serializer_result_error(item.get());
        long value = PyLong_AsLong(item.get());
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        if (value < 0 || value > 255) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw_py_error();
        }
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

// The encoder's C interface, found once; null when pemu._encoder is missing.
const EncoderApi* encoder_api() {
    static const EncoderApi* api = nullptr;
    static bool looked = false;
    if (!looked) {
        looked = true;
        auto* found = static_cast<const EncoderApi*>(PyCapsule_Import(kEncoderCapsule, 0));
        if (found != nullptr && found->version == kEncoderApiVersion) api = found;
        PyErr_Clear();
    }
    return api;
}

// Whether `function` is the encoder's builtin for the wanted kind.
bool is_encoder_builtin(PyObject* function, bool lightweight) {
    if (!PyCFunction_Check(function)) return false;
    const EncoderApi* api = encoder_api();
    if (api == nullptr) return false;
    PyCFunction wanted = lightweight ? api->dump_msgpack_lightweight_repr : api->dump_msgpack;
    return PyCFunction_GET_FUNCTION(function) == wanted;
}

// The serializer function of pemu.serialize, as an import and a getattr find
// it, and whether it is the encoder's own. The two dict look-ups were a tenth
// of the cost of a record, so the answer is kept while neither sys.modules nor
// the module's dict has changed: both are plain dicts then, and their versions
// tell.
class SerializerLookup {
  public:
    struct Found {
        Ref function;
        bool builtin;  // the encoder's own function, which writes into the record
    };

    Found find(bool lightweight) {
        Slot& slot = slots_[lightweight ? 1 : 0];
        PyObject* modules = PyImport_GetModuleDict();
        if (slot.function && slot.modules == modules &&
            slot.modules_version == compat::dict_version(modules) &&
            slot.module_dict_version == compat::dict_version(slot.module_dict)) {
            // The encoder's builtin is only written through: it needs no hold.
            return {slot.builtin ? Ref() : Ref::borrow(slot.function.get()), slot.builtin};
        }
        slot.function = Ref();
        const Names& n = names();
        PyObject* name = lightweight ? n.dump_msgpack_lightweight_repr : n.dump_msgpack;
        Ref module = import_module(n.mod_pemu_serialize);
        // Only an entry of a plain module's own dict can be kept: the module type
        // has no attribute of that name that could come first. Another module
        // type, or a module __getattr__, may answer differently every time.
        if (Py_TYPE(module.get()) != &PyModule_Type) {
            return found(check(PyObject_GetAttr(module.get(), name)), lightweight);
        }
        PyObject* dict = PyModule_GetDict(module.get());
        PyObject* function = PyDict_GetItemWithError(dict, name);
        if (function == nullptr) {
            if (PyErr_Occurred()) throw_py_error();
            return found(check(PyObject_GetAttr(module.get(), name)), lightweight);
        }
        if (PyDict_CheckExact(modules) && PyDict_CheckExact(dict)) {
            slot.modules = modules;
            slot.modules_version = compat::dict_version(modules);
            slot.module_dict = dict;
            slot.module_dict_version = compat::dict_version(dict);
            slot.module = std::move(module);
            slot.function = Ref::borrow(function);
            slot.builtin = is_encoder_builtin(function, lightweight);
        }
        return found(Ref::borrow(function), lightweight);
    }

    // The pemu.serialize whose function find() kept, borrowed; nullptr when it
    // kept none (the module could not be kept: ask the import system).
    PyObject* kept_module(bool lightweight) const {
        const Slot& slot = slots_[lightweight ? 1 : 0];
        return slot.function ? slot.module.get() : nullptr;
    }

  private:
    struct Slot {
        PyObject* modules = nullptr;
        uint64_t modules_version = 0;
        Ref module;  // keeps module_dict alive
        PyObject* module_dict = nullptr;
        uint64_t module_dict_version = 0;
        Ref function;
        bool builtin = false;
    };

    static Found found(Ref function, bool lightweight) {
        bool builtin = is_encoder_builtin(function.get(), lightweight);
        return {std::move(function), builtin};
    }

    Slot slots_[2];
};

SerializerLookup& serializer_lookup() {
    // Kept for the life of the process, like the interned names it uses.
    static auto* lookup = new SerializerLookup();
    return *lookup;
}

// A serializer put in place of the encoder's (the Python implementation, a
// test's) is called with the value alone, as before: the profiler's settings
// are in force around the call (pemu.serialize._in_force, this thread's
// context only), for pemu.serialize's functions to write under. The module is
// the one the function was found in, as kept by the look-up when it could be.
Ref call_with_settings_in_force(PyObject* function, bool lightweight, PyObject* value,
                                PyObject* settings) {
    if (settings == nullptr || settings == Py_None) {
        return check(PyObject_CallOneArg(function, value));
    }
    PyObject* kept = serializer_lookup().kept_module(lightweight);
    Ref module = kept != nullptr ? Ref::borrow(kept) : import_module(names().mod_pemu_serialize);
    PyObject* found = PyObject_GetAttr(module.get(), names()._in_force);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py_error();
        PyErr_Clear();  // a stand-in module: no settings to set
        return check(PyObject_CallOneArg(function, value));
    }
    Ref var = Ref::steal(found);
    if (!PyContextVar_CheckExact(var.get())) return check(PyObject_CallOneArg(function, value));
    Ref token = check(PyContextVar_Set(var.get(), settings));
    Ref result = Ref::steal(PyObject_CallOneArg(function, value));
    if (result) {
        check_status(PyContextVar_Reset(var.get(), token.get()));
    } else {
        // The serializer's error is the one reported.
        Ref error = Ref::steal(compat::fetch_exception());
        if (PyContextVar_Reset(var.get(), token.get()) < 0) PyErr_Clear();
        compat::restore_exception(error.release());
        throw_py_error();
    }
    return result;
}

}  // namespace

const encoder::Settings* encoder_settings(PyObject* capsule) {
    const EncoderApi* api = encoder_api();
    if (api == nullptr) return nullptr;
    const encoder::Settings* settings = api->settings_of(capsule);
    if (settings == nullptr) throw_py_error();
    return settings;
}

bool append_serialized_pairs(Bytes& buf, PyObject* const* keys, PyObject* const* values,
                             size_t count, bool lightweight, const SerializerSettings& settings) {
    if (!serializer_lookup().find(lightweight).builtin) return false;
    int status =
        encoder_api()->append_map(keys, values, count, lightweight ? 1 : 0, settings.encoder, &buf);
    if (status < 0) throw_py_error();
    return status == 1;
}

void append_serialized(Bytes& buf, PyObject* value, bool lightweight,
                       const SerializerSettings& settings) {
    SerializerLookup::Found serializer = serializer_lookup().find(lightweight);
    if (serializer.builtin) {
        // The same bytes the call would return, written straight into the record.
        int status = encoder_api()->append(value, lightweight ? 1 : 0, settings.encoder, &buf);
        if (status == kEncoderOutOfMemory) throw_out_of_memory();
        if (status < 0) throw_py_error();
        return;
    }
    Ref result = call_with_settings_in_force(serializer.function.get(), lightweight, value,
                                             settings.value_settings);
    try {
        if (PyBytes_Check(result.get())) {
            auto size = static_cast<size_t>(PyBytes_GET_SIZE(result.get()));
            buf.append(PyBytes_AS_STRING(result.get()), size);
            return;
        }
        Bytes converted = bytes_from_result(result.get());
        buf.append(converted.data(), converted.size());
    } catch (const std::bad_alloc&) {
        throw_out_of_memory();
    }
}

}  // namespace pemu
