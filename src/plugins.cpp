#include "plugins.hpp"

#include "serializer_bridge.hpp"

namespace pemu {

namespace {

// Runs a step of the companion's contract; a Python failure inside it becomes
// the internal error `text` (with the Python exception as its cause).
template <class Step>
Ref contract_step(const char* text, Step&& step) {
    PyObject* result = step();
    if (result == nullptr) throw_internal(text);
    return Ref::steal(result);
}

Ref fetch_plugin_data(PyObject* config) {
    const Names& n = names();
    Ref module = contract_step("pemu.plugins should always be importable", [&] {
        try {
            return import_module(n.mod_pemu_plugins).release();
        } catch (const PyErrOccurred&) {
            return static_cast<PyObject*>(nullptr);
        }
    });
    Ref loader = contract_step("load_plugin_data should exist",
                               [&] { return PyObject_GetAttr(module.get(), n.load_plugin_data); });
    Ref data = contract_step("load_plugin_data should be callable",
                             [&] { return PyObject_CallOneArg(loader.get(), config); });
    if (!PyList_Check(data.get())) throw_internal("load_plugin_data should return a list");
    return data;
}

// Optional keys are read by dict look-up; None counts as absent for most of them.
PyObject* lookup(PyObject* entry, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(entry, key);
    if (value == nullptr && PyErr_Occurred()) throw_internal("a string is always a valid dict key");
    return value;
}

PyObject* lookup_not_none(PyObject* entry, PyObject* key) {
    PyObject* value = lookup(entry, key);
    return value == Py_None ? nullptr : value;
}

// Required keys are read by subscription, so a missing one raises KeyError.
std::string required_text(PyObject* entry, PyObject* key) {
    Ref value = check(PyObject_GetItem(entry, key));
    return require_text(value.get());
}

Ref entry_context(PyObject* entry, PyObject* config) {
    PyObject* build_context = lookup_not_none(entry, names().build_context);
    if (build_context == nullptr) return check(PyDict_New());
    Ref context = check(PyObject_CallOneArg(build_context, config));
    if (!PyDict_Check(context.get())) throw_conversion_error(context.get(), "dict");
    return context;
}

// The event kinds an entry's "events" list names: both when there is none. Names
// of other events are accepted and never match.
struct ReactsTo {
    bool call = true;
    bool return_ = true;
};

ReactsTo entry_events(PyObject* entry) {
    PyObject* events = lookup_not_none(entry, names().events);
    if (events == nullptr) return {};
    if (PyUnicode_Check(events)) {
        PyErr_SetString(PyExc_TypeError, "\"events\" must be a sequence of str, not a str");
        throw_py_error();
    }
    if (!PySequence_Check(events)) throw_conversion_error(events, "sequence");
    Py_ssize_t size = PySequence_Size(events);
    if (size < 0) throw_py_error();
    ReactsTo reacts{false, false};
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = check(PySequence_GetItem(events, i));
        std::string name = require_text(item.get());
        if (name == "call") reacts.call = true;
        if (name == "return") reacts.return_ = true;
    }
    return reacts;
}

PluginProcessor make_processor(PyObject* entry, PyObject* context) {
    const Names& n = names();
    Finder fragment(required_text(entry, n.path_fragment));
    std::string call_type = required_text(entry, n.call_type);
    std::string return_type = required_text(entry, n.return_type);
    std::optional<std::string> subtype;
    if (PyObject* value = lookup(entry, n.subtype)) subtype = require_text(value);
    Ref call = Ref::borrow(lookup_not_none(entry, n.call));
    Ref process = Ref::borrow(lookup_not_none(entry, n.process));
    ReactsTo reacts = entry_events(entry);
    return PluginProcessor{std::move(fragment),
                           std::move(call_type),
                           std::move(return_type),
                           std::move(subtype),
                           std::move(call),
                           std::move(process),
                           reacts.call,
                           reacts.return_,
                           Ref::borrow(context),
                           {}};
}

void load_entry(PluginMap& plugins, PyObject* entry, PyObject* config) {
    if (!PyDict_Check(entry)) throw_conversion_error(entry, "dict");
    Ref co_names = check(PyObject_GetItem(entry, names().co_names));
    Ref context = entry_context(entry, config);
    Ref iterator = check(PyObject_GetIter(co_names.get()));
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        Ref item = Ref::steal(raw);
        std::string co_name = require_text(item.get());
        // Every name re-reads the entry: the keys are looked at only when a
        // processor is made from them.
        PluginProcessor processor = make_processor(entry, context.get());
        plugins[co_name].push_back(std::move(processor));
    }
    if (PyErr_Occurred()) throw_py_error();
}

}  // namespace

PluginMap load_plugins(PyObject* config) {
    Ref data = fetch_plugin_data(config);
    Py_ssize_t initial_length = PyList_GET_SIZE(data.get());
    PluginMap plugins;
    plugins.reserve(static_cast<size_t>(initial_length));
    // Entry callables may change the list while it is read; never read past the
    // length it had at the start or the length it has now.
    for (Py_ssize_t i = 0; i < initial_length && i < PyList_GET_SIZE(data.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(data.get(), i));
        load_entry(plugins, entry.get(), config);
    }
    return plugins;
}

namespace {

// A callback gets (frame, event name, arg, context).
PyObject* call_callback(PyObject* callback, const Event& event, PyObject* context) {
    PyObject* name = event.is_call() ? names().event_call : names().event_return;
    PyObject* args[] = {reinterpret_cast<PyObject*>(event.frame), name, event.arg, context};
    return PyObject_Vectorcall(callback, args, 4, nullptr);
}

// The filter callback's verdict: True/False (or NumPy's bool), nothing else.
bool filter_verdict(PluginProcessor& processor, const Event& event) {
    Ref result = check(call_callback(processor.call.get(), event, processor.context.get()));
    std::optional<bool> verdict = bool_value(result.get());
    if (!verdict) throw_conversion_error(result.get(), "bool");
    return *verdict;
}

bool reacts_to(const PluginProcessor& processor, const Event& event) {
    return event.is_call() ? processor.on_call : processor.on_return;
}

// A call the processor applies to gets a new identifier, remembered for the
// frame's return.
FrameId remember_call(PluginProcessor& processor, std::mutex& ids_mutex, PyFrameObject* frame) {
    auto address = reinterpret_cast<uintptr_t>(frame);
    FrameId id = new_frame_id();
    CallFrame released;  // dropped after the lock, since dropping a frame runs Python code
    std::lock_guard<std::mutex> lock(ids_mutex);
    CallFrame& entry = processor.plugin_frame_ids[address];
    released = std::move(entry);
    entry = CallFrame{Ref::borrow(reinterpret_cast<PyObject*>(frame)), id};
    return id;
}

// A return ends whatever the processor remembered of the frame, whether or not
// the processor reacts to the return: an entry left behind would keep the frame,
// and everything its locals hold, for the profiler's life.
std::optional<FrameId> forget_call(PluginProcessor& processor, std::mutex& ids_mutex,
                                   PyFrameObject* frame) {
    if (processor.plugin_frame_ids.empty()) return std::nullopt;
    auto address = reinterpret_cast<uintptr_t>(frame);
    CallFrame released;  // dropped after the lock
    std::lock_guard<std::mutex> lock(ids_mutex);
    auto found = processor.plugin_frame_ids.find(address);
    if (found == processor.plugin_frame_ids.end()) return std::nullopt;
    released = std::move(found->second);
    processor.plugin_frame_ids.erase(found);
    return released.id;
}

void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    if (value == nullptr || PyDict_SetItem(dict, key, value) < 0) {
        throw_internal("a string is always a valid dict key");
    }
}

void set_text(PyObject* dict, PyObject* key, std::string_view text) {
    Ref value =
        check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    set_item(dict, key, value.get());
}

Ref call_site_value(const std::optional<UserCodeCallSite>& site) {
    if (!site) return Ref::borrow(Py_None);
    const Names& n = names();
    Ref dict = check(PyDict_New());
    set_text(dict.get(), n.call_frame_id, site->call_frame_id.view());
    Ref line = check(PyLong_FromLong(site->line_number));
    set_item(dict.get(), n.line_number, line.get());
    return dict;
}

// A dict, or any instance of collections.abc.Mapping.
bool is_mapping(PyObject* value) {
    if (PyDict_Check(value)) return true;
    try {
        Ref abc = import_module(names().mod_collections_abc);
        Ref mapping = check(PyObject_GetAttr(abc.get(), names().Mapping));
        int is_instance = PyObject_IsInstance(value, mapping.get());
        if (is_instance >= 0) return is_instance == 1;
    } catch (const PyErrOccurred&) {
    }
    PyErr_WriteUnraisable(value);
    return false;
}

void merge_process_result(PluginProcessor& processor, const Event& event, PyObject* data) {
    Ref extra = check(call_callback(processor.process.get(), event, processor.context.get()));
    if (!is_mapping(extra.get())) throw_conversion_error(extra.get(), "Mapping");
    check_status(PyDict_Update(data, extra.get()));
}

}  // namespace

std::optional<PluginRecord> apply_processor(PluginProcessor& processor, std::mutex& ids_mutex,
                                            const Event& event, bool lightweight_repr,
                                            const SerializerSettings& settings) {
    if (!processor.path_fragment.matches(event.filename)) return std::nullopt;
    std::optional<FrameId> call_id;
    if (!event.is_call()) call_id = forget_call(processor, ids_mutex, event.frame);
    // The filter runs before anything else, even before the event test.
    if (processor.call && !filter_verdict(processor, event)) return std::nullopt;
    if (!reacts_to(processor, event)) return std::nullopt;

    const Names& n = names();
    Ref data = check(PyDict_New());
    // A return whose call the processor did not see gets an identifier no
    // other record shares.
    FrameId id = event.is_call() ? remember_call(processor, ids_mutex, event.frame)
                 : call_id       ? *call_id
                                 : new_frame_id();
    set_text(data.get(), n.frame_id, id.view());
    Ref now = check(PyFloat_FromDouble(timestamp()));
    set_item(data.get(), n.timestamp, now.get());
    ThreadInfo thread = current_thread();
    set_text(data.get(), n.thread, thread.name);
    Ref native_id = thread.native_id ? check(PyLong_FromUnsignedLongLong(*thread.native_id))
                                     : Ref::borrow(Py_None);
    set_item(data.get(), n.thread_native_id, native_id.get());
    Ref site = call_site_value(user_code_call_site(event.thread->call_frames, id));
    set_item(data.get(), n.user_code_call_site, site.get());
    set_text(data.get(), n.type, event.is_call() ? processor.call_type : processor.return_type);
    if (processor.subtype) set_text(data.get(), n.subtype, *processor.subtype);
    if (processor.process) merge_process_result(processor, event, data.get());

    PyObject* type = PyDict_GetItemWithError(data.get(), n.type);
    if (type == nullptr) {
        if (PyErr_Occurred()) throw_internal("data[\"type\"] should not raise.");
        throw_internal("data[\"type\"] should not be missing.");
    }
    std::string type_text = require_text(type);
    // The frame records' path: the serializer found through its cached look-up,
    // and the encoder writing straight into the record when it is in place.
    Bytes bytes;
    append_serialized(bytes, data.get(), lightweight_repr, settings);
    return PluginRecord{std::move(type_text), std::move(bytes)};
}

int traverse_plugins(const PluginMap& plugins, visitproc visit, void* arg) {
    for (const auto& [name, processors] : plugins) {
        for (const PluginProcessor& processor : processors) {
            Py_VISIT(processor.call.get());
            Py_VISIT(processor.process.get());
            Py_VISIT(processor.context.get());
            for (const auto& [address, entry] : processor.plugin_frame_ids) {
                Py_VISIT(entry.frame.get());
            }
        }
    }
    return 0;
}

}  // namespace pemu
