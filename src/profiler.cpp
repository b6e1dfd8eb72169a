#include "profiler.hpp"

#include "frame_record.hpp"
#include "record_types.hpp"
#include "serializer_bridge.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <type_traits>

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
static_assert(std::is_trivially_destructible_v<ThreadStateCache>);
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

Ref get_attr(PyObject* obj, PyObject* name) {
    return check(PyObject_GetAttr(obj, name));
}

// config["engine"]: "profile" or "monitoring" (None: the default). The
// monitoring engine needs sys.monitoring, which came with 3.12.
Engine read_engine(PyObject* value) {
    if (value == Py_None) return Engine::profile;
    if (!PyUnicode_Check(value)) throw_conversion_error(value, "str");
    std::string_view text = utf8_view(value);
    if (text == "profile") return Engine::profile;
    if (text != "monitoring") {
        PyErr_Format(PyExc_ValueError,
                     "config['engine'] must be \"profile\" or \"monitoring\", not %R", value);
        throw_py_error();
    }
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Format(PyExc_RuntimeError,
                 "config['engine'] \"monitoring\" needs sys.monitoring, which Python %d.%d "
                 "lacks (it came with 3.12); use \"profile\"",
                 PY_MAJOR_VERSION, PY_MINOR_VERSION);
    throw_py_error();
#else
    return Engine::monitoring;
#endif
}

// ---------------------------------------------------------------------------
// Trace document pieces read before any buffer is touched.

struct TraceMetadata {
    std::string version;
    std::optional<std::string> commit_sha;
    std::vector<std::string> argv;
};

// The profiler's value settings, None when it has none (a stand-in profiler):
// read once, at registration, so that no event looks them up.
Ref read_value_settings(PyObject* py_profiler) {
    PyObject* found = PyObject_GetAttr(py_profiler, names().value_settings);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py_error();
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
    return Ref::steal(found);
}

// The encoder's settings in `value_settings`, kept alive by them.
const encoder::Settings* read_encoder_settings(PyObject* value_settings) {
    Ref native = get_attr(value_settings, names()._native);
    if (native.get() == Py_None) return nullptr;  // no encoder: the Python serializer
    return encoder_settings(native.get());
}

// `function` of pemu.serialize applied to `value` and the profiler's
// `settings` (None: the defaults); `value` itself when the module in place has no such function (a
// stand-in serializer module, which redacts nothing of the values either).
Ref redacted_by_serializer(PyObject* function, PyObject* value, PyObject* settings) {
    Ref module = import_module(names().mod_pemu_serialize);
    PyObject* found = PyObject_GetAttr(module.get(), function);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py_error();
        PyErr_Clear();
        return Ref::borrow(value);
    }
    Ref callable = Ref::steal(found);
    // A stand-in profiler has no settings to give: the value alone, which a
    // stand-in module's function takes too.
    if (settings == Py_None) return check(PyObject_CallOneArg(callable.get(), value));
    return check(PyObject_CallFunctionObjArgs(callable.get(), value, settings, nullptr));
}

TraceMetadata read_trace_metadata(PyObject* settings) {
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
    Ref items = check(PyList_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = check(PySequence_GetItem(argv.get(), i));
        require_text(item.get());
        PyList_SET_ITEM(items.get(), i, item.release());
    }
    // Every argument keeps its place; the values of secret options
    // (--password X, --token=X) are redacted as the recorded values are.
    Ref shown = redacted_by_serializer(n.redact_argv, items.get(), settings);
    if (!PyList_Check(shown.get()) || PyList_GET_SIZE(shown.get()) != size) {
        throw_conversion_error(shown.get(), "list of str");
    }
    meta.argv.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        meta.argv.push_back(require_text(PyList_GET_ITEM(shown.get(), i)));
    }
    return meta;
}

// The document's "command_line_args" entry.
void write_argv(Bytes& buf, const std::vector<std::string>& argv, CountedMap& document) {
    write_str(buf, "command_line_args");
    write_array_header(buf, argv.size());
    for (const std::string& arg : argv) write_str(buf, arg);
    document.add();
}

// The document's "meta" entry.
void write_meta(Bytes& buf, const std::string& version, const std::string& source,
                CountedMap& document) {
    write_str(buf, "meta");
    CountedMap meta(buf, 3);
    write_str_pair(buf, "version", version);
    write_str_pair(buf, "source", source);
    write_str(buf, "use_frame_boundaries");
    write_bool(buf, true);
    meta.add(3);
    meta.close();
    document.add();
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
    if (PyObject* cap = config_lookup(config.get(), n.max_trace_size,
                                      "config.get(\"max_trace_size\" should not raise.")) {
        if (cap != Py_None) profiler->max_trace_size = to_u64(cap);
    }
    profiler->threading =
        read_flag(config.get(), n.threading, "config.get(\"threading\" should not raise.");
    profiler->lightweight_repr = read_flag(config.get(), n.lightweight_repr,
                                           "config.get(\"lightweight_repr\" should not raise.");
    if (PyObject* engine =
            config_lookup(config.get(), n.engine, "config.get(\"engine\" should not raise.")) {
        profiler->engine = read_engine(engine);
    }
    profiler->plugins_ = load_plugins(config.get());
    profiler->value_settings = read_value_settings(py_profiler);
    if (profiler->value_settings.get() != Py_None) {
        profiler->serializer_settings = {profiler->value_settings.get(),
                                         read_encoder_settings(profiler->value_settings.get())};
    }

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
    // Released after the lock: releasing their frames can run finalisers.
    std::vector<std::unique_ptr<ThreadState>> ended;
    {
        std::lock_guard<std::mutex> lock(thread_states_mutex_);  // native data only
        // A program that starts a thread per task would otherwise pile up the
        // states of ended threads until the next build.
        if (thread_states_.size() >= 2 * states_after_release_ + 16) take_ended_states(ended);
        std::unique_ptr<ThreadState>& slot = thread_states_[thread_state_id];
        if (!slot) slot = std::make_unique<ThreadState>();
        state = slot.get();
    }
    cache = {serial_, thread_state_id, state};
    return *state;
}

namespace {

// The interpreter's thread states that exist now, by id.
std::vector<uint64_t> live_thread_ids() {
    std::vector<uint64_t> ids;
    PyInterpreterState* interpreter = PyThreadState_GetInterpreter(PyThreadState_Get());
    for (PyThreadState* state = PyInterpreterState_ThreadHead(interpreter); state != nullptr;
         state = PyThreadState_Next(state)) {
        ids.push_back(PyThreadState_GetID(state));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

// Moves the states of threads that have ended out of the map; the caller holds
// the map's lock and releases them after it.
void Profiler::take_ended_states(std::vector<std::unique_ptr<ThreadState>>& ended) {
    std::vector<uint64_t> live = live_thread_ids();
    for (auto it = thread_states_.begin(); it != thread_states_.end();) {
        if (std::binary_search(live.begin(), live.end(), it->first)) {
            ++it;
            continue;
        }
        ended.push_back(std::move(it->second));
        it = thread_states_.erase(it);
    }
    states_after_release_ = thread_states_.size();
}

int Profiler::traverse(visitproc visit, void* arg) const {
    for (const auto& [id, state] : thread_states_) {
        for (const CallFrame& entry : state->call_frames) Py_VISIT(entry.frame.get());
        for (const auto& [address, entry] : state->frame_ids) Py_VISIT(entry.frame.get());
    }
    Py_VISIT(value_settings.get());
    return traverse_plugins(plugins_, visit, arg);
}

// ---------------------------------------------------------------------------
// Events

namespace {

std::string_view code_text(PyObject* text, const char* failure_text) {
    if (text == nullptr || !PyUnicode_Check(text)) throw_internal(failure_text);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        throw_internal(failure_text);
    }
    return {data, static_cast<size_t>(size)};
}

}  // namespace

CodeExtraSlot g_code_extra;

namespace {

void free_code_info(void* info) {
    if (!is_skip_mark(info)) delete static_cast<CodeInfo*>(info);
}

}  // namespace

void Profiler::profile(PyObject* self, PyFrameObject* frame, PyObject* arg, EventKind kind,
                       bool raised) noexcept {
    Event ev(frame, arg, kind, raised);
    try {
        // Most events are settled here by what is known of their code object:
        // they run no Python code and change nothing.
        if (!classify(ev)) return;
    } catch (...) {
        report_internal_error(ev);
        return;
    }
    // Python code runs from here on and may drop the last other reference to
    // the profiler (a new hook), the frame or the argument: hold them.
    Ref hold_self = Ref::borrow(self);
    Ref hold_frame = Ref::borrow(reinterpret_cast<PyObject*>(frame));
    Ref hold_arg = Ref::borrow(arg);
    // An exception may be pending when the hook runs (a generator entered through
    // throw()); it must reach the traced program unchanged. Putting it back also
    // drops whatever the event left set.
    compat::PendingException pending;
    try {
        process_event(ev);
    } catch (...) {
        report_internal_error(ev);
    }
}

namespace {

// The exception that reports the C++ exception being handled. Memory that ran
// out in native code is reported with the reserved MemoryError: a fresh one
// would need memory, and would take one of the interpreter's spare instances.
Ref current_failure() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return reserved_memory_error();
    } catch (...) {
    }
    set_error_from_current_exception();
    return Ref::steal(compat::fetch_exception());
}

}  // namespace

// An internal error ends the event. It is reported like any other failure, as a
// SystemError carrying its text, when the frame can still be read.
void Profiler::report_internal_error(Event& ev) noexcept {
    compat::PendingException pending;
    Ref error = current_failure();
    // The monitoring engine may fail before it has taken a frame.
    if (ev.frame != nullptr && Py_IS_TYPE(reinterpret_cast<PyObject*>(ev.frame), &PyFrame_Type)) {
        if (!ev.code) ev.code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(ev.frame)));
        auto* code = reinterpret_cast<PyCodeObject*>(ev.code.get());
        ev.co_filename = code->co_filename;
        ev.co_name = code->co_name;
        log_error(std::move(error), ev);
    }
    PyErr_Clear();
}

namespace {

// Whether a direct read of the extra slot finds what get_code_extra finds,
// tried on a throwaway code object (its mark is freed as a skip mark: not at all).
bool peek_matches() {
    if (g_code_extra.index < 0) return false;
    Ref code = Ref::steal(Py_CompileString("None", "<pemu>", Py_eval_input));
    if (!code) return false;
    void* mark = skip_mark(0x5a5a);
    void* read = nullptr;
    return compat::set_code_extra(code.get(), g_code_extra.index, mark) == 0 &&
           compat::get_code_extra(code.get(), g_code_extra.index, &read) == 0 && read == mark &&
           compat::peek_code_extra(reinterpret_cast<PyCodeObject*>(code.get()),
                                   g_code_extra.index) == mark;
}

}  // namespace

bool init_code_cache() noexcept {
    if (g_code_extra.index < 0) {
        g_code_extra.index = compat::request_code_extra_index(free_code_info);
        PyErr_Clear();
        g_code_extra.peekable = peek_matches();
    }
    // Without a free slot every event computes its verdicts afresh: slower, not wrong.
    PyErr_Clear();
    return true;
}

// The verdicts for a code object, from its extra slot when this profiler filled
// it. The fixed sets' file-name verdicts hold for every profiler and are kept
// once; the rest is recomputed when another profiler's serial is found.
CodeInfo& Profiler::code_info(PyCodeObject* code, void* extra, std::unique_ptr<CodeInfo>& scratch) {
    auto* code_object = reinterpret_cast<PyObject*>(code);
    // Another profiler's skip mark says nothing for this one: start afresh.
    CodeInfo* info = is_skip_mark(extra) ? nullptr : static_cast<CodeInfo*>(extra);
    if (info != nullptr && info->serial == serial_) return *info;
    if (code->co_filename == nullptr) throw_internal("`f_code` always has `co_filename`");
    if (code->co_name == nullptr) throw_internal("`f_code` always has `co_name`");
    std::string_view filename = code_text(code->co_filename, "`co_filename` is always a string");
    std::string_view name = code_text(code->co_name, "`co_name` is always a string");
    if (info == nullptr) {
        auto fresh = std::make_unique<CodeInfo>();
        fresh->fixed_excluded = fixed_exclusion(filename);
        fresh->filename = filename;
        fresh->code_name = name;
        if (g_code_extra.index >= 0 &&
            compat::set_code_extra(code_object, g_code_extra.index, fresh.get()) == 0) {
            info = fresh.release();  // owned by the code object from now on
        } else {
            PyErr_Clear();
            scratch = std::move(fresh);
            info = scratch.get();
        }
    }
    info->serial = serial_;
    info->included = any_match(include_finders, filename);
    info->ignored = any_match(ignore_finders, filename);
    auto found = plugins_.find(name);
    info->processors = found != plugins_.end() && !found->second.empty() ? &found->second : nullptr;
    return *info;
}

// A code object whose frames this profiler never records nor shows to a plugin,
// whatever the frame (the decision did not depend on the callers), gets the
// skip mark in place of its CodeInfo.
void Profiler::mark_skipped(Event& ev) {
    if (!always_skipped(*ev.info) || ev.scratch || g_code_extra.index < 0) return;
    // Setting the slot hands the CodeInfo it held to free_code_info.
    if (compat::set_code_extra(ev.code.get(), g_code_extra.index, skip_mark(serial_)) < 0) {
        PyErr_Clear();
        return;
    }
    ev.info = nullptr;
}

bool Profiler::classify(Event& ev) {
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(ev.frame), &PyFrame_Type)) {
        throw_internal("Python gives us a PyFrame");
    }
    ev.code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(ev.frame)));
    if (!ev.code) throw_internal("A frame always has an `f_code`");
    auto* code = reinterpret_cast<PyCodeObject*>(ev.code.get());
    // The extra slot is read once: the skip mark settles the event here, a
    // CodeInfo goes on to code_info.
    void* extra = read_code_extra(code);
    if (extra == skip_mark(serial_)) return false;
    ev.info = &code_info(code, extra, ev.scratch);
    const CodeInfo& info = *ev.info;
    ev.record = decide_recording(info.included, info.fixed_excluded, info.ignored, ev.frame);
    if (!ev.record && info.processors == nullptr) {
        mark_skipped(ev);
        return false;
    }
    // The names as text were read (and checked) when the CodeInfo was made.
    ev.co_filename = code->co_filename;
    ev.co_name = code->co_name;
    ev.filename = info.filename;
    ev.code_name = info.code_name;
    return true;
}

// Plugin records of one event, in the order the processors produced them.
struct Profiler::PluginRecords {
    std::vector<PluginRecord> records;
};

namespace {

constexpr size_t kLargestKeptRecord = 1024 * 1024;

}  // namespace

void Profiler::process_event(Event& ev) {
    // Looked up once: the plugins and the frame record reach it through the event.
    ThreadState& thread = thread_state();
    ev.thread = &thread;
    // Plugin records of the event come first; the frame's own record follows.
    PluginRecords plugin_records;
    if (ev.info->processors != nullptr) apply_plugins(ev, plugin_records);
    std::vector<RecordRef>& pending = thread.pending;
    pending.clear();
    for (const PluginRecord& record : plugin_records.records) {
        pending.push_back({record.type, record.bytes.data(), record.bytes.size()});
    }
    if (ev.record) {
        bool raised = left_by_exception(ev);
        if (raised) [[unlikely]] {
            raised = build_exception_record_or_log(ev);
        }
        try {
            build_record_or_raise(ev);
        } catch (const PyErrOccurred&) {
            Ref failure = Ref::steal(compat::fetch_exception());
            // The frame has returned whatever became of its record: its entry, if
            // it has one, leaves the stack all the same.
            if (!ev.is_call()) update_call_frames(ev, std::nullopt);
            log_error(std::move(failure), ev);
            return;
        }
        pending.push_back({record_types::frame, thread.record.data(), thread.record.size()});
        // A return's records are stored in reverse: this one lands before the frame's.
        if (raised) [[unlikely]] {
            pending.push_back({record_types::exception, thread.exception_record.data(),
                               thread.exception_record.size()});
        }
    }
    if (!pending.empty()) push_event_records(ev, pending);
    // One huge value must not keep its buffer's memory for the thread's life.
    if (thread.record.capacity() > kLargestKeptRecord) Bytes().swap(thread.record);
}

// A record buffer that cannot grow fails the event like any Python failure, so
// that a return still leaves the stack.
void Profiler::build_record_or_raise(const Event& ev) {
    try {
        build_frame_record(ev, lightweight_repr, serializer_settings);
    } catch (const std::bad_alloc&) {
        throw_out_of_memory();
    }
}

bool Profiler::left_by_exception(const Event& ev) const {
    if (ev.is_call()) return false;
    if (ev.raised) return true;
    return ev.arg == Py_None &&
           compat::none_return_raised(ev.frame, reinterpret_cast<PyCodeObject*>(ev.code.get()));
}

// Runs one step of an event that may fail on its own: a failed Python call in
// it is logged, and the event goes on without what the step would have added.
// False when it failed.
template <class Step>
bool Profiler::step_or_log(const Event& ev, Step&& step) {
    try {
        step();
        return true;
    } catch (const PyErrOccurred&) {
        log_error(Ref::steal(compat::fetch_exception()), ev);
        return false;
    }
}

// Built before the frame's record, while its identifier is still on the stack,
// and out of line: the record path of every other event stays as it was. A
// failure is logged and leaves the frame's own record to be stored alone.
[[gnu::noinline]] bool Profiler::build_exception_record_or_log(const Event& ev) {
    return step_or_log(ev, [&] {
        try {
            build_exception_record(ev);
        } catch (const std::bad_alloc&) {
            throw_out_of_memory();
        }
    });
}

void Profiler::apply_plugins(const Event& ev, PluginRecords& records) {
    for (PluginProcessor& processor : *ev.info->processors) {
        step_or_log(ev, [&] {
            if (auto record = apply_processor(processor, plugins_mutex_, ev, lightweight_repr,
                                              serializer_settings)) {
                records.records.push_back(std::move(*record));
            }
        });
    }
}

void Profiler::push_event_records(const Event& ev, std::vector<RecordRef>& records) {
    step_or_log(ev, [&] { push_frames(ev, records); });
}

void Profiler::push_frames(const Event& ev, std::vector<RecordRef>& records) {
    if (records.empty()) return;
    // A return stores its frame record first, then its plugin records in reverse.
    if (!ev.is_call()) std::reverse(records.begin(), records.end());
    const ThreadInfo& thread = ev.thread->info();
    if (!one_trace_per_test) {
        push_frame_data(thread, records, 0, records.size());
        return;
    }
    size_t stored = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].type == record_types::start_test) {
            push_frame_data(thread, records, stored, i);
            stored = i;
            start_new_trace();
        } else if (records[i].type == record_types::end_test) {
            push_frame_data(thread, records, stored, i + 1);
            stored = i + 1;
            try {
                save_in_db();
            } catch (const PyErrOccurred&) {
                // The save put its records back; the ones after the marker are
                // kept as well, for the next save.
                PyObject* error = compat::fetch_exception();
                push_frame_data(thread, records, stored, records.size());
                compat::restore_exception(error);
                throw;
            }
        }
    }
    push_frame_data(thread, records, stored, records.size());
}

void Profiler::push_frame_data(const ThreadInfo& thread, const std::vector<RecordRef>& records,
                               size_t begin, size_t end) {
    // Native data only under these locks: no Python code, no reference counts.
    const std::optional<uint64_t>& native_id = thread.native_id;
    if (!native_id || !threading || (main_thread_id && *main_thread_id == *native_id)) {
        std::lock_guard<std::mutex> lock(frames_of_interest_mutex_);
        store_records(frames_of_interest_, thread, records, begin, end);
        return;
    }
    std::lock_guard<std::mutex> lock(frames_mutex_);
    store_records(frames_[*native_id], thread, records, begin, end);
}

namespace {

// Seconds since the epoch, for a record written under a buffer lock (0 for a
// clock before the epoch: nothing may throw there).
double clock_seconds() noexcept {
    ClockReading now = read_clock();
    return now.seconds < 0 ? 0 : timestamp_from(now);
}

// The ring of a capped trace drops whole chunks: small enough that a chunk is a
// small part of the cap, large enough that a chunk takes many records.
constexpr size_t kSmallestCapChunk = 64 * 1024;

}  // namespace

void Profiler::store_records(TraceRecords& target, const ThreadInfo& thread,
                             const std::vector<RecordRef>& records, size_t begin, size_t end) {
    RecordBuffer& buffer = target.records;
    if (buffer.chunks().empty()) {
        if (target.dropped_records == 0) target.thread = thread;
        if (max_trace_size != 0) {
            buffer.limit_chunk_size(std::max<size_t>(max_trace_size / 16, kSmallestCapChunk));
            // A list begun once the head is spent has no head of its own.
            if (trace_bytes_.load(std::memory_order_relaxed) >= max_trace_size / 4) {
                buffer.close_head();
            }
        }
    }
    size_t added = 0;
    for (size_t i = begin; i < end; ++i) {
        buffer.append(records[i].data, records[i].size);
        added += records[i].size;
    }
    if (max_trace_size != 0) enforce_cap(target, added, &target != &frames_of_interest_);
}

namespace {

void count_drop(TraceRecords& list, RecordBuffer::Dropped dropped, size_t& total) {
    if (list.dropped_records == 0) list.first_drop = clock_seconds();
    list.dropped_records += dropped.records;
    list.dropped_bytes += dropped.bytes;
    total -= dropped.bytes;
}

}  // namespace

// A quarter of the cap keeps the trace's beginning; the rest is a ring of its
// latest records, since what led to a test's failure happens at its end. The
// list that grows drops its own oldest tail first; when it has none to drop
// (many threads with a few records each), other threads' lists give up theirs.
void Profiler::enforce_cap(TraceRecords& target, size_t added, bool holds_frames_lock) {
    assert_interpreter_lock();  // orders the changes of trace_bytes_
    size_t total = trace_bytes_.load(std::memory_order_relaxed) + added;
    RecordBuffer& buffer = target.records;
    if (!buffer.head_closed() && total >= max_trace_size / 4) buffer.close_head();
    while (total > max_trace_size) {
        RecordBuffer::Dropped dropped = buffer.drop_oldest_tail(true);
        if (dropped.records == 0) break;
        count_drop(target, dropped, total);
    }
    if (total > max_trace_size) {
        // Lock order as in a build: frames_of_interest, then frames.
        std::unique_lock<std::mutex> frames_lock(frames_mutex_, std::defer_lock);
        if (!holds_frames_lock) frames_lock.lock();
        for (auto& [native_id, list] : frames_) {
            if (&list == &target) continue;
            while (total > max_trace_size) {
                RecordBuffer::Dropped dropped = list.records.drop_oldest_tail(false);
                if (dropped.records == 0) break;
                count_drop(list, dropped, total);
            }
            if (total <= max_trace_size) break;
        }
    }
    trace_bytes_.store(total, std::memory_order_relaxed);
}

void TraceRecords::put_back(TraceRecords&& earlier) {
    if (earlier.records.count() != 0 || earlier.dropped_records != 0) {
        thread = std::move(earlier.thread);
    }
    records.prepend(std::move(earlier.records));
    if (earlier.dropped_records == 0) return;
    if (dropped_records == 0) first_drop = earlier.first_drop;
    dropped_records += earlier.dropped_records;
    dropped_bytes += earlier.dropped_bytes;
}

void Profiler::start_new_trace() {
    std::string id = new_trace_id();
    TraceRecords old_of_interest;
    std::unordered_map<uint64_t, TraceRecords> old_frames;
    {
        std::lock_guard<std::mutex> id_lock(trace_id_mutex_);
        trace_id_ = std::move(id);
        std::lock_guard<std::mutex> foi_lock(frames_of_interest_mutex_);
        old_of_interest = std::move(frames_of_interest_);
        frames_of_interest_ = TraceRecords();
        std::lock_guard<std::mutex> frames_lock(frames_mutex_);
        old_frames.swap(frames_);
        trace_bytes_.store(0, std::memory_order_relaxed);
    }
    // The discarded records are freed here, outside the locks.
}

namespace {

const char kWarningMessage[] =
    "pemu: an unexpected exception occurred in the profiler's native code\n"
    "    co_filename: %s\n"
    "    co_name: %s\n"
    "    event: %s\n"
    "    frame locals: %s\n";

// Logs one warning on the "pemu" logger, with `error` as its exc_info.
void warn(PyObject* error, PyObject* args) {
    const Names& n = names();
    Ref logging = import_module(n.mod_logging);
    Ref logger = check(PyObject_CallMethod(logging.get(), "getLogger", "s", "pemu"));
    Ref kwargs = check(PyDict_New());
    check_status(PyDict_SetItem(kwargs.get(), n.exc_info, error != nullptr ? error : Py_None));
    Ref warning = check(PyObject_GetAttr(logger.get(), n.warning));
    check(PyObject_Call(warning.get(), args, kwargs.get()));
}

// The fifth argument of the warning: a read-only mapping of the frame's locals
// (pemu.frame_locals.FrameLocals), secret values redacted, turned into text by
// the frame record's serializer only if a handler formats the warning; so
// logging runs no __repr__ or __str__ of the program's. Made from a snapshot of
// ours, so that neither formatting later nor a handler reads the live frame (a
// write-through proxy from 3.13). When it cannot be made, a text stands in its
// place: the warning is still logged.
Ref locals_for_warning(PyFrameObject* frame, bool lightweight_repr, PyObject* settings) {
    const Names& n = names();
    try {
        Ref snapshot = frame_locals_snapshot(frame);
        Ref module = import_module(n.mod_pemu_frame_locals);
        Ref type = check(PyObject_GetAttr(module.get(), n.FrameLocals));
        return check(PyObject_CallFunctionObjArgs(
            type.get(), snapshot.get(), lightweight_repr ? Py_True : Py_False, settings, nullptr));
    } catch (const PyErrOccurred&) {
        PyErr_Clear();
    }
    return check(PyUnicode_FromString("<locals not shown>"));
}

bool is_memory_error(PyObject* error) {
    return error != nullptr && PyErr_GivenExceptionMatches(
                                   reinterpret_cast<PyObject*>(Py_TYPE(error)), PyExc_MemoryError);
}

}  // namespace

void Profiler::log_error(Ref error, const Event& ev) noexcept {
    if (is_memory_error(error.get())) {
        defer_memory_failure(ev);
        return;
    }
    try {
        Ref locals = locals_for_warning(ev.frame, lightweight_repr, value_settings.get());
        Ref args = check(Py_BuildValue("(sOOsO)", kWarningMessage, ev.co_filename, ev.co_name,
                                       event_name(ev.kind), locals.get()));
        warn(error.get(), args.get());
    } catch (...) {
        // Reporting is best effort: a failure here is not reported again.
    }
    PyErr_Clear();
}

// Logging runs Python code that needs memory of its own: run from inside the
// hook with memory exhausted, it has killed or hung the traced program. A
// failure for lack of memory is counted instead, and the first one's code kept
// (references only: nothing is allocated), to be reported at the next build.
void Profiler::defer_memory_failure(const Event& ev) noexcept {
    MemoryFailures& failures = memory_failures_;
    if (failures.count++ != 0) return;
    failures.co_filename = Ref::borrow(ev.co_filename != nullptr ? ev.co_filename : Py_None);
    failures.co_name = Ref::borrow(ev.co_name != nullptr ? ev.co_name : Py_None);
    failures.event = event_name(ev.kind);
}

// The warnings of the failures deferred since the last build: the first one
// as any failure is reported (its frame's locals are gone by now), and how
// many followed it. Both carry the reserved MemoryError, which costs nothing
// to keep.
void Profiler::report_memory_failures() noexcept {
    MemoryFailures failures = std::exchange(memory_failures_, MemoryFailures());
    if (failures.count == 0) return;
    compat::PendingException pending;
    Ref error = reserved_memory_error();
    try {
        Ref first = check(Py_BuildValue("(sOOss)", kWarningMessage, failures.co_filename.get(),
                                        failures.co_name.get(), failures.event,
                                        "<not kept: memory had run out>"));
        warn(error.get(), first.get());
        if (failures.count > 1) {
            size_t later = failures.count - 1;
            const char* text = later == 1 ? "pemu: memory also ran out in %d later event; what "
                                            "it was recording was dropped"
                                          : "pemu: memory also ran out in %d later events; what "
                                            "they were recording was dropped";
            Ref more = check(Py_BuildValue("(sn)", text, static_cast<Py_ssize_t>(later)));
            warn(error.get(), more.get());
        }
    } catch (...) {
        // Best effort, as for any warning.
    }
    PyErr_Clear();
}

// ---------------------------------------------------------------------------
// Trace document

Ref Profiler::build_trace() {
    return build_document(nullptr);
}

namespace {

// One piece of a document: encoded bytes of its own, or the first `chunks`
// chunks of a buffer's records.
struct Segment {
    Bytes bytes;
    RecordBuffer* records = nullptr;
    size_t chunks = 0;
    bool of_interest = false;
    uint64_t native_id = 0;
};

// The record standing where the cap left records out: how many, and when and
// on which thread that began.
void write_cut_record(Bytes& buf, const TraceRecords& list) {
    CountedMap map(buf, 8);
    write_str_pair(buf, "type", record_types::trace_cut);
    write_str(buf, "dropped_records");
    write_uint(buf, list.dropped_records);
    write_str(buf, "dropped_bytes");
    write_uint(buf, list.dropped_bytes);
    map.add(3);
    write_str_pair(buf, "thread", list.thread.name);
    write_int_pair(buf, "thread_native_id", list.thread.native_id);
    write_f64_pair(buf, "timestamp", list.first_drop);
    map.add(3);
    write_str_pair(buf, "frame_id", std::nullopt);
    write_str(buf, "user_code_call_site");
    write_nil(buf);
    map.add(2);
    map.close();
}

// Counts the profiler's own references to each frame it holds.
using HeldFrames = std::unordered_map<PyObject*, Py_ssize_t>;

void count_held(const CallFrameStack& stack, HeldFrames& held) {
    for (const CallFrame& entry : stack) ++held[entry.frame.get()];
}

void count_held(const std::unordered_map<uintptr_t, CallFrame>& frames, HeldFrames& held) {
    for (const auto& [address, entry] : frames) ++held[entry.frame.get()];
}

// A frame that only the profiler still holds has returned (or was dropped)
// without the hook seeing it: the hook was removed meanwhile, or its thread
// ended. A frame still running is held by the interpreter too.
struct Finished {
    const HeldFrames& held;
    bool operator()(const CallFrame& entry) const {
        auto found = held.find(entry.frame.get());
        return found != held.end() && Py_REFCNT(entry.frame.get()) <= found->second;
    }
};

// Moves the entries of finished frames out of `stack` into `released`.
void take_finished(CallFrameStack& stack, Finished finished, CallFrameStack& released) {
    if (std::none_of(stack.begin(), stack.end(), finished)) return;
    CallFrameStack kept;
    kept.reserve(stack.size());
    for (CallFrame& entry : stack) (finished(entry) ? released : kept).push_back(std::move(entry));
    stack.swap(kept);
}

void take_finished(std::unordered_map<uintptr_t, CallFrame>& frames, Finished finished,
                   CallFrameStack& released) {
    for (auto it = frames.begin(); it != frames.end();) {
        if (finished(it->second)) {
            released.push_back(std::move(it->second));
            it = frames.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// Releases what the profiler holds for threads and frames that are gone: the
// state of every thread that has ended, and the frames whose return the hook
// never saw. Entries are taken out under the locks and released after them,
// since releasing a frame can run finalisers. Both locks guard native data
// only and are never taken the other way round.
void Profiler::release_finished() {
    CallFrameStack released;
    std::vector<std::unique_ptr<ThreadState>> ended;
    std::lock_guard<std::mutex> states_lock(thread_states_mutex_);
    std::lock_guard<std::mutex> plugins_lock(plugins_mutex_);
    HeldFrames held;
    for (const auto& [id, state] : thread_states_) {
        count_held(state->call_frames, held);
        count_held(state->frame_ids, held);
    }
    for (const auto& [name, processors] : plugins_) {
        for (const PluginProcessor& processor : processors) {
            count_held(processor.plugin_frame_ids, held);
        }
    }
    take_ended_states(ended);
    Finished finished{held};
    for (auto& [id, state] : thread_states_) {
        take_finished(state->call_frames, finished, released);
        take_finished(state->frame_ids, finished, released);
    }
    for (auto& [name, processors] : plugins_) {
        for (PluginProcessor& processor : processors) {
            take_finished(processor.plugin_frame_ids, finished, released);
        }
    }
}

// The document is written straight into the bytes object, whose size is known
// beforehand, and each chunk of records is released as soon as it is copied:
// building a trace needs little more memory than the records themselves.
Ref Profiler::build_document(DocumentLayout* layout) {
    assert_interpreter_lock();
    report_memory_failures();
    release_finished();
    TraceMetadata meta = read_trace_metadata(value_settings.get());

    // The buffer locks guard native data only and are held by code that holds
    // the interpreter lock and runs no Python code, so they are never contended
    // for long; taking them plainly cannot deadlock.
    std::lock_guard<std::mutex> foi_lock(frames_of_interest_mutex_);
    TraceRecords of_interest = std::move(frames_of_interest_);
    frames_of_interest_ = TraceRecords();
    std::lock_guard<std::mutex> frames_lock(frames_mutex_);
    std::unordered_map<uint64_t, TraceRecords> table;
    table.swap(frames_);
    trace_bytes_.store(0, std::memory_order_relaxed);
    std::string trace_id;
    {
        std::lock_guard<std::mutex> id_lock(trace_id_mutex_);
        trace_id = trace_id_;
    }

    std::vector<Segment> segments;
    segments.reserve(4 * table.size() + 8);
    auto bytes_segment = [&segments]() -> Bytes& { return segments.emplace_back().bytes; };
    // A list's records, with the cut record between its head and its tail
    // when the cap dropped some.
    auto list_segments = [&](TraceRecords& list, bool is_of_interest, uint64_t native_id) {
        auto records_segment = [&](size_t chunks) {
            Segment& body = segments.emplace_back();
            body.records = &list.records;
            body.chunks = chunks;
            body.of_interest = is_of_interest;
            body.native_id = native_id;
        };
        if (list.dropped_records == 0) return records_segment(SIZE_MAX);
        records_segment(list.records.head_chunks());
        write_cut_record(bytes_segment(), list);
        records_segment(SIZE_MAX);
        if (layout != nullptr) {
            TraceRecords dropped;
            dropped.dropped_records = list.dropped_records;
            dropped.dropped_bytes = list.dropped_bytes;
            dropped.first_drop = list.first_drop;
            dropped.thread = list.thread;
            layout->cuts.push_back(
                {is_of_interest, native_id, list.records.head_chunks(), std::move(dropped)});
        }
    };
    auto record_count = [](const TraceRecords& list) {
        return list.records.count() + (list.dropped_records != 0 ? 1 : 0);
    };
    // The document's entries are written over several segments: its header
    // counts them all.
    Bytes& head = bytes_segment();
    CountedMap entries(head, 8);
    write_argv(head, meta.argv, entries);
    write_str_pair(head, "current_commit_sha", meta.commit_sha);
    entries.add();
    write_str(head, "frames");
    entries.add();
    CountedMap frames(head, table.size());
    for (auto& [native_id, records] : table) {
        Bytes& thread_head = bytes_segment();
        write_uint(thread_head, native_id);
        write_array_header(thread_head, record_count(records));
        list_segments(records, false, native_id);
        frames.add();
    }
    frames.close();
    Bytes& foi_head = bytes_segment();
    write_str(foi_head, "frames_of_interest");
    write_array_header(foi_head, record_count(of_interest));
    list_segments(of_interest, true, 0);
    entries.add();
    Bytes& tail = bytes_segment();
    write_int_pair(tail, "main_thread_id", main_thread_id);
    entries.add();
    write_meta(tail, meta.version, source, entries);
    write_f64_pair(tail, "timestamp", timestamp);
    write_str_pair(tail, "trace_id", trace_id);
    entries.add(2);
    entries.close();

    size_t total = 0;
    for (const Segment& segment : segments) total += segment.bytes.size();
    total += of_interest.records.size_bytes();
    for (const auto& [native_id, records] : table) total += records.records.size_bytes();
    PyObject* document = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (document == nullptr) {
        // Nothing was consumed yet: the records go back for the next build.
        PyErr_Clear();
        frames_of_interest_.put_back(std::move(of_interest));
        for (auto& [native_id, records] : table) frames_[native_id].put_back(std::move(records));
        trace_bytes_.store(total, std::memory_order_relaxed);
        throw_internal("could not allocate the trace document");
    }
    auto* out = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(document));
    size_t offset = 0;
    for (Segment& segment : segments) {
        if (segment.records == nullptr) {
            std::memcpy(out + offset, segment.bytes.data(), segment.bytes.size());
            offset += segment.bytes.size();
            continue;
        }
        RecordBuffer& records = *segment.records;
        for (size_t copied = 0; copied < segment.chunks && !records.chunks().empty(); ++copied) {
            const RecordBuffer::Chunk& chunk = records.chunks().front();
            std::memcpy(out + offset, chunk.data, chunk.used);
            if (layout != nullptr) {
                layout->runs.push_back(
                    {segment.of_interest, segment.native_id, offset, chunk.used, chunk.records});
            }
            offset += chunk.used;
            records.release_front(1);
        }
    }
    return Ref::steal(document);
}

// Puts the records of a document that could not be saved back in front of
// whatever was stored meanwhile, in their original order.
void Profiler::restore_records(const uint8_t* document, const DocumentLayout& layout) {
    TraceRecords of_interest;
    std::unordered_map<uint64_t, TraceRecords> threads;
    auto list_of = [&](bool is_of_interest, uint64_t native_id) -> TraceRecords& {
        return is_of_interest ? of_interest : threads[native_id];
    };
    // A list that was cut gets its cut back where it was: its head closes after
    // as many runs as it had before the cut.
    std::vector<std::pair<TraceRecords*, size_t>> heads;
    for (const DocumentLayout::Cut& cut : layout.cuts) {
        TraceRecords& target = list_of(cut.of_interest, cut.native_id);
        target.dropped_records = cut.dropped.dropped_records;
        target.dropped_bytes = cut.dropped.dropped_bytes;
        target.first_drop = cut.dropped.first_drop;
        target.thread = cut.dropped.thread;
        if (cut.head_runs == 0) target.records.close_head();
        heads.emplace_back(&target, cut.head_runs);
    }
    size_t restored = 0;
    for (const DocumentLayout::Run& run : layout.runs) {
        TraceRecords& target = list_of(run.of_interest, run.native_id);
        target.records.append_run(document + run.offset, run.size, run.records);
        restored += run.size;
        for (const auto& [list, head_runs] : heads) {
            if (list == &target && target.records.chunks().size() == head_runs) {
                target.records.close_head();
            }
        }
    }
    std::lock_guard<std::mutex> foi_lock(frames_of_interest_mutex_);
    frames_of_interest_.put_back(std::move(of_interest));
    std::lock_guard<std::mutex> frames_lock(frames_mutex_);
    for (auto& [native_id, records] : threads) frames_[native_id].put_back(std::move(records));
    if (max_trace_size != 0) {
        trace_bytes_.store(trace_bytes_.load(std::memory_order_relaxed) + restored,
                           std::memory_order_relaxed);
    }
}

void Profiler::save_in_db() {
    const Names& n = names();
    Ref kwargs = check(PyDict_New());
    Ref timeout = check(PyLong_FromUnsignedLongLong(sqlite_busy_timeout));
    check_status(PyDict_SetItem(kwargs.get(), n.timeout, timeout.get()));
    DocumentLayout layout;
    Ref document = build_document(&layout);
    try {
        check_status(PyDict_SetItem(kwargs.get(), n.msgpack, document.get()));
        std::string trace_id;
        {
            std::lock_guard<std::mutex> id_lock(trace_id_mutex_);
            trace_id = trace_id_;
        }
        Ref save = get_attr(import_module(n.mod_pemu_db).get(), n.save_trace_in_sqlite);
        Ref args =
            check(Py_BuildValue("(s#s#)", db_path.data(), static_cast<Py_ssize_t>(db_path.size()),
                                trace_id.data(), static_cast<Py_ssize_t>(trace_id.size())));
        check(PyObject_Call(save.get(), args.get(), kwargs.get()));
    } catch (...) {
        // A trace that could not be stored is not lost: its records go back to
        // the buffers, so the next build or save carries them.
        restore_records(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(document.get())),
                        layout);
        throw;
    }
}

}  // namespace pemu
