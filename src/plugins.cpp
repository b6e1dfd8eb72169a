#include "plugins.hpp"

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

std::optional<std::vector<std::string>> entry_events(PyObject* entry) {
    PyObject* events = lookup_not_none(entry, names().events);
    if (events == nullptr) return std::nullopt;
    if (PyUnicode_Check(events)) {
        PyErr_SetString(PyExc_TypeError, "\"events\" must be a sequence of str, not a str");
        throw_py_error();
    }
    if (!PySequence_Check(events)) throw_conversion_error(events, "sequence");
    Py_ssize_t size = PySequence_Size(events);
    if (size < 0) throw_py_error();
    std::vector<std::string> names_list;
    names_list.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = check(PySequence_GetItem(events, i));
        names_list.push_back(require_text(item.get()));
    }
    return names_list;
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
    auto events = entry_events(entry);
    return PluginProcessor{std::move(fragment), std::move(call_type), std::move(return_type),
                           std::move(subtype),  std::move(call),      std::move(process),
                           std::move(events),   Ref::borrow(context), {}};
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

int traverse_plugins(const PluginMap& plugins, visitproc visit, void* arg) {
    for (const auto& [name, processors] : plugins) {
        for (const PluginProcessor& processor : processors) {
            Py_VISIT(processor.call.get());
            Py_VISIT(processor.process.get());
            Py_VISIT(processor.context.get());
        }
    }
    return 0;
}

}  // namespace pemu
