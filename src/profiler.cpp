#include "profiler.hpp"

#include <atomic>

namespace pemu {

namespace {

std::atomic<uint64_t> g_next_serial{1};

// One slot per OS thread remembering the last (profiler, thread state) pair it
// resolved, so that the common event needs no map look-up. Trivially
// destructible, as thread_local objects must be here.
struct ThreadStateCache {
    uint64_t serial;
    uint64_t thread_state_id;
    ThreadState* state;
};
thread_local ThreadStateCache t_state_cache{0, 0, nullptr};

// ---------------------------------------------------------------------------
// Configuration reading

// A dict look-up that is not expected to fail for a text key.
PyObject* config_lookup(PyObject* config, PyObject* key, const char* failure_text) {
    PyObject* value = PyDict_GetItemWithError(config, key);
    if (value == nullptr && PyErr_Occurred()) throw_internal(failure_text);
    return value;
}

// filters[key]: a sequence of str other than a str. A failing item access counts
// as a missing list; a present value of the wrong shape is a TypeError.
std::vector<std::string> read_fragments(PyObject* filters, PyObject* key) {
    PyObject* raw = PyObject_GetItem(filters, key);
    if (raw == nullptr) {
        PyErr_Clear();
        return {};
    }
    Ref value = Ref::steal(raw);
    if (PyUnicode_Check(value.get()) || !PySequence_Check(value.get())) {
        throw_conversion_error(value.get(), "sequence of str");
    }
    Py_ssize_t size = PySequence_Size(value.get());
    if (size < 0) throw_py_error();
    std::vector<std::string> fragments;
    fragments.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = check(PySequence_GetItem(value.get(), i));
        fragments.push_back(require_text(item.get()));
    }
    return fragments;
}

std::optional<uint64_t> read_main_thread_id() {
    Ref threading = import_module(names().mod_threading);
    Ref main_thread = check(PyObject_CallMethodNoArgs(threading.get(), names().main_thread));
    PyObject* native_id = PyObject_GetAttr(main_thread.get(), names().native_id);
    if (native_id == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py_error();
        PyErr_Clear();
        return std::nullopt;
    }
    Ref owned = Ref::steal(native_id);
    if (owned.get() == Py_None) return std::nullopt;
    return to_u64(owned.get());
}

// Only True (or a NumPy True) switches a flag on; anything else means off.
bool read_flag(PyObject* config, PyObject* key, const char* failure_text) {
    PyObject* value = config_lookup(config, key, failure_text);
    if (value == nullptr) return false;
    return bool_value(value).value_or(false);
}

Ref get_attr(PyObject* obj, PyObject* name) { return check(PyObject_GetAttr(obj, name)); }

// ---------------------------------------------------------------------------
// Trace document pieces read before any buffer is touched.

struct TraceMetadata {
    std::string version;
    std::optional<std::string> commit_sha;
    std::vector<std::string> argv;
};

TraceMetadata read_trace_metadata() {
    const Names& n = names();
    TraceMetadata meta;
    Ref version = get_attr(import_module(n.mod_pemu_version).get(), n.__version__);
    meta.version = require_text(version.get());
    Ref sha = get_attr(import_module(n.mod_pemu_git).get(), n.COMMIT_SHA);
    if (sha.get() != Py_None) meta.commit_sha = require_text(sha.get());
    Ref argv = get_attr(import_module(n.mod_sys).get(), n.argv);
    if (PyUnicode_Check(argv.get()) || !PySequence_Check(argv.get())) {
        throw_conversion_error(argv.get(), "sequence of str");
    }
    Py_ssize_t size = PySequence_Size(argv.get());
    if (size < 0) throw_py_error();
    meta.argv.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = check(PySequence_GetItem(argv.get(), i));
        meta.argv.push_back(require_text(item.get()));
    }
    return meta;
}

void write_argv(Bytes& buf, const std::vector<std::string>& argv) {
    write_str(buf, "command_line_args");
    write_array_header(buf, argv.size());
    for (const std::string& arg : argv) write_str(buf, arg);
}

void write_frames(Bytes& buf, std::unordered_map<uint64_t, RecordList>&& table) {
    write_str(buf, "frames");
    write_map_header(buf, table.size());
    for (auto& [native_id, records] : table) {
        write_uint(buf, native_id);
        write_raw_frames(buf, std::move(records));
    }
}

void write_frames_of_interest(Bytes& buf, RecordList&& records) {
    write_str(buf, "frames_of_interest");
    write_raw_frames(buf, std::move(records));
}

void write_meta(Bytes& buf, const std::string& version, const std::string& source) {
    write_str(buf, "meta");
    write_map_header(buf, 3);
    write_str_pair(buf, "version", version);
    write_str_pair(buf, "source", source);
    write_str(buf, "use_frame_boundaries");
    write_bool(buf, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Profiler::Profiler() : serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {}

std::unique_ptr<Profiler> Profiler::new_from_python(PyObject* py_profiler) {
    const Names& n = names();
    Ref config = get_attr(py_profiler, n.config);
    if (!PyDict_Check(config.get())) throw_conversion_error(config.get(), "dict");
    std::unique_ptr<Profiler> profiler(new Profiler());

    if (PyObject* filters =
            config_lookup(config.get(), n.filters, "config.get(\"filters\" should not raise.")) {
        profiler->include_finders = build_finders(read_fragments(filters, n.include_frames));
        profiler->ignore_finders = build_finders(read_fragments(filters, n.ignore_frames));
    }
    profiler->main_thread_id = read_main_thread_id();
    if (PyObject* timeout = config_lookup(config.get(), n.sqlite_busy_timeout,
                                          "config.get(\"sqlite_busy_timeout\" should not raise.")) {
        profiler->sqlite_busy_timeout = to_u64(timeout);
    }
    profiler->threading =
        read_flag(config.get(), n.threading, "config.get(\"threading\" should not raise.");
    profiler->lightweight_repr = read_flag(config.get(), n.lightweight_repr,
                                           "config.get(\"lightweight_repr\" should not raise.");
    profiler->plugins_ = load_plugins(config.get());

    Ref db_path = get_attr(py_profiler, n.db_path);
    Ref db_path_text = check(PyObject_Str(db_path.get()));
    profiler->db_path = std::string(utf8_view(db_path_text.get()));

    Ref per_test = get_attr(py_profiler, n.one_trace_per_test);
    std::optional<bool> per_test_flag = bool_value(per_test.get());
    if (!per_test_flag) throw_conversion_error(per_test.get(), "bool");
    profiler->one_trace_per_test = *per_test_flag;

    profiler->trace_id_ = require_text(get_attr(py_profiler, n.trace_id).get());
    profiler->source = require_text(get_attr(py_profiler, n.source).get());
    profiler->timestamp = pemu::timestamp();
    return profiler;
}

// ---------------------------------------------------------------------------
// Per-thread state

ThreadState& Profiler::thread_state() {
    uint64_t thread_state_id = PyThreadState_GetID(PyThreadState_Get());
    ThreadStateCache& cache = t_state_cache;
    if (cache.serial == serial_ && cache.thread_state_id == thread_state_id) return *cache.state;
    ThreadState* state;
    {
        std::lock_guard<std::mutex> lock(thread_states_mutex_);  // native data only
        std::unique_ptr<ThreadState>& slot = thread_states_[thread_state_id];
        if (!slot) slot = std::make_unique<ThreadState>();
        state = slot.get();
    }
    cache = {serial_, thread_state_id, state};
    return *state;
}

int Profiler::traverse(visitproc visit, void* arg) const {
    for (const auto& [id, state] : thread_states_) {
        for (const CallFrame& entry : state->call_frames) Py_VISIT(entry.frame.get());
    }
    return traverse_plugins(plugins_, visit, arg);
}

// ---------------------------------------------------------------------------
// Events

void Profiler::profile(PyFrameObject* frame, PyObject* arg, const char* event) noexcept {
    // Recording of call and return events is not wired up yet.
    (void)frame;
    (void)arg;
    (void)event;
}

// ---------------------------------------------------------------------------
// Trace document

Ref Profiler::build_trace() {
    TraceMetadata meta = read_trace_metadata();

    // The buffer locks guard native data only and are held by code that holds
    // the interpreter lock and runs no Python code, so they are never contended
    // for long; taking them plainly cannot deadlock.
    std::lock_guard<std::mutex> foi_lock(frames_of_interest_mutex_);
    RecordList of_interest = std::move(frames_of_interest_);
    frames_of_interest_ = RecordList();
    std::lock_guard<std::mutex> frames_lock(frames_mutex_);
    std::unordered_map<uint64_t, RecordList> table = std::move(frames_);
    frames_ = std::unordered_map<uint64_t, RecordList>();
    std::string trace_id;
    {
        std::lock_guard<std::mutex> id_lock(trace_id_mutex_);
        trace_id = trace_id_;
    }

    Bytes doc;
    write_map_header(doc, 8);
    write_argv(doc, meta.argv);
    write_str_pair(doc, "current_commit_sha", meta.commit_sha);
    write_frames(doc, std::move(table));
    write_frames_of_interest(doc, std::move(of_interest));
    write_int_pair(doc, "main_thread_id", main_thread_id);
    write_meta(doc, meta.version, source);
    write_f64_pair(doc, "timestamp", timestamp);
    write_str_pair(doc, "trace_id", trace_id);

    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(doc.data()),
                                                static_cast<Py_ssize_t>(doc.size()));
    if (bytes == nullptr) throw_internal("could not allocate the trace document");
    return Ref::steal(bytes);
}

void Profiler::save_in_db() {
    const Names& n = names();
    Ref kwargs = check(PyDict_New());
    Ref timeout = check(PyLong_FromUnsignedLongLong(sqlite_busy_timeout));
    check_status(PyDict_SetItem(kwargs.get(), n.timeout, timeout.get()));
    Ref document = build_trace();
    check_status(PyDict_SetItem(kwargs.get(), n.msgpack, document.get()));
    std::string trace_id;
    {
        std::lock_guard<std::mutex> id_lock(trace_id_mutex_);
        trace_id = trace_id_;
    }
    Ref save = get_attr(import_module(n.mod_pemu_db).get(), n.save_trace_in_sqlite);
    Ref args = check(Py_BuildValue("(s#s#)", db_path.data(), static_cast<Py_ssize_t>(db_path.size()),
                                   trace_id.data(), static_cast<Py_ssize_t>(trace_id.size())));
    check(PyObject_Call(save.get(), args.get(), kwargs.get()));
}

// ---------------------------------------------------------------------------
// The hook

int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept {
    // Calls and returns of built-in functions (codes 4-6) are the most frequent
    // events by far: one comparison sends them back.
    if (what > PyTrace_RETURN) return 0;
    const char* event;
    if (what == PyTrace_CALL) {
        event = "call";
    } else if (what == PyTrace_RETURN) {
        event = "return";
    } else {
        return 0;
    }
    if (obj == nullptr || frame == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "pemu's profile hook called without its profiler");
        }
        return -1;
    }
    if (!PyObject_TypeCheck(obj, &PemuProfilerType)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PemuProfiler'",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (arg == nullptr) arg = Py_None;
    // Held for the event: Python code run by the profiler may drop the last
    // other reference to any of them.
    Ref hold_obj = Ref::borrow(obj);
    Ref hold_frame = Ref::borrow(reinterpret_cast<PyObject*>(frame));
    Ref hold_arg = Ref::borrow(arg);
    reinterpret_cast<PemuProfilerObject*>(obj)->profiler->profile(frame, arg, event);
    return 0;
}

// ---------------------------------------------------------------------------
// The Python type

namespace {

Profiler& native(PyObject* self) { return *reinterpret_cast<PemuProfilerObject*>(self)->profiler; }

PyObject* method_save_request_in_db(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&] {
        native(self).save_in_db();
        Py_RETURN_NONE;
    });
}

PyObject* method_build_trace(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&] { return native(self).build_trace().release(); });
}

PyObject* method_register_threading_profiler(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"_frame", "_event", "_arg", nullptr};
    PyObject *frame, *event, *arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:register_threading_profiler",
                                     const_cast<char**>(keywords), &frame, &event, &arg)) {
        return nullptr;
    }
    PyEval_SetProfile(profile_callback, self);
    Py_RETURN_NONE;
}

PyObject* profiler_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

int profiler_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* obj = reinterpret_cast<PemuProfilerObject*>(self);
    if (obj->profiler == nullptr) return 0;
    return obj->profiler->traverse(visit, arg);
}

// Breaking a reference cycle drops the whole native profiler: nothing can reach
// it any more, since every hook holds a reference the collector does not see.
int profiler_clear(PyObject* self) {
    auto* obj = reinterpret_cast<PemuProfilerObject*>(self);
    delete std::exchange(obj->profiler, nullptr);
    return 0;
}

void profiler_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    profiler_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef profiler_methods[] = {
    {"save_request_in_db", method_save_request_in_db, METH_NOARGS,
     "save_request_in_db($self)\n--\n\n"},
    {"build_trace", method_build_trace, METH_NOARGS, "build_trace($self)\n--\n\n"},
    {"register_threading_profiler",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_register_threading_profiler)),
     METH_VARARGS | METH_KEYWORDS, "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject PemuProfilerType = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool init_profiler_type() noexcept {
    PyTypeObject& type = PemuProfilerType;
    type.tp_name = "pemu._pemu.PemuProfiler";
    type.tp_basicsize = sizeof(PemuProfilerObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_doc = nullptr;
    type.tp_new = profiler_new;
    type.tp_dealloc = profiler_dealloc;
    type.tp_traverse = profiler_traverse;
    type.tp_clear = profiler_clear;
    type.tp_methods = profiler_methods;
    return PyType_Ready(&type) == 0;
}

Ref new_profiler_object(std::unique_ptr<Profiler> profiler) {
    auto* obj = PyObject_GC_New(PemuProfilerObject, &PemuProfilerType);
    if (obj == nullptr) throw_internal("could not allocate a PemuProfiler object");
    obj->profiler = profiler.release();
    PyObject_GC_Track(obj);
    return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

}  // namespace pemu
