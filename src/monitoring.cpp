#include "monitoring.hpp"

#include "filters.hpp"
#include "profiler_type.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemu {

// The engine's members of Profiler live here, apart from the profile hook's
// path: a larger unit of profiler.cpp made the compiler inline less of it.

std::string Profiler::skip_settings() const {
    std::string text;
    auto add_list = [&text](const FinderSet& finders) {
        for (const Finder& finder : finders) {
            text += std::to_string(finder.needle().size());
            text += ':';
            text += finder.needle();
        }
        text += ';';
    };
    add_list(include_finders);
    add_list(ignore_finders);
    // The map never changes after construction: read without its lock.
    std::vector<std::string_view> plugin_names;
    for (const auto& [name, processors] : plugins_) {
        if (!processors.empty()) plugin_names.push_back(name);
    }
    std::sort(plugin_names.begin(), plugin_names.end());
    for (std::string_view name : plugin_names) {
        text += std::to_string(name.size());
        text += ':';
        text += name;
    }
    return text;
}

// The monitoring engine's counterpart of profile(): the code object comes
// first, the frame only when the event is kept. Skipped code answers DISABLE
// for its local events, so that the interpreter stops delivering them.
MonitoringVerdict Profiler::profile_code(PyObject* self, PyCodeObject* code, PyObject* arg,
                                         EventKind kind, bool raised) noexcept {
    // PY_UNWIND gives `raised`. A return of None is told from an exit by an
    // exception as on the profile hook (on 3.12 by the instruction the frame
    // stands at, which is the return or yield for PY_RETURN and PY_YIELD).
    Event ev(nullptr, arg, kind, raised);
    try {
        bool wanted = false;
        MonitoringVerdict verdict = classify_code(ev, code, wanted);
        if (!wanted) return verdict;
    } catch (...) {
        report_internal_error(ev);
        return MonitoringVerdict::keep;
    }
    run_event(self, ev);
    return MonitoringVerdict::keep;
}

// Decides an event of the monitoring engine from its code object, then from
// its thread and frame: `wanted` when the event goes on to process_event.
// DISABLE only for code whose every frame is skipped whatever its callers and
// thread: the attrs filter (which reads the caller's file) and code with
// plugins filed under its name (whose filter callbacks see the frame) are
// decided event by event.
MonitoringVerdict Profiler::classify_code(Event& ev, PyCodeObject* code, bool& wanted) {
    auto* code_object = reinterpret_cast<PyObject*>(code);
    void* extra = read_code_extra(code);
    if (extra == skip_mark(serial_)) return MonitoringVerdict::disable;
    ev.code = Ref::borrow(code_object);
    ev.info = &code_info(code, extra, ev.scratch);
    const CodeInfo& info = *ev.info;
    if (info.processors == nullptr && always_skipped(info)) {
        mark_skipped(ev);
        return MonitoringVerdict::disable;
    }
    // Recorded or plugin code on a thread this recording leaves alone.
    if (!monitors_this_thread()) return MonitoringVerdict::keep;
    // The running frame is the one of the event's code (made here if it was
    // not yet): the engine is not given it.
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame == nullptr || !Py_IS_TYPE(reinterpret_cast<PyObject*>(frame), &PyFrame_Type)) {
        throw_internal("Python gives us a PyFrame");
    }
    // Never seen: a frame of other code would be recorded under this code's name.
    if (Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame))).get() != code_object) {
        return MonitoringVerdict::keep;
    }
    ev.frame = frame;
    ev.record = decide_recording(info.included, info.fixed_excluded, info.ignored, frame);
    if (!ev.record && info.processors == nullptr) return MonitoringVerdict::keep;
    ev.co_filename = code->co_filename;
    ev.co_name = code->co_name;
    ev.filename = info.filename;
    ev.code_name = info.code_name;
    wanted = true;
    return MonitoringVerdict::keep;
}

void Profiler::run_event(PyObject* self, Event& ev) noexcept {
    // As in profile(): Python code runs from here on.
    Ref hold_self = Ref::borrow(self);
    Ref hold_frame = Ref::borrow(reinterpret_cast<PyObject*>(ev.frame));
    Ref hold_arg = Ref::borrow(ev.arg);
    compat::PendingException pending;
    try {
        process_event(ev);
    } catch (...) {
        report_internal_error(ev);
    }
}

#if PY_VERSION_HEX >= 0x030C0000

namespace {

// The tool ids the engine may take, in this order: the two no well-known tool
// is named for. 0 (debuggers), 1 (coverage.py), 2 (cProfile) and 5
// (optimizers) stay free for the tools that expect them and fail when theirs
// is taken.
constexpr int kToolIds[] = {3, 4};
constexpr int kToolIdCount = 6;  // ids 0 - 5
constexpr const char kToolName[] = "pemu";

// The recording that holds the engine, one at a time. Touched only with the
// interpreter lock held.
struct Session {
    int tool_id = -1;
    Ref owner;       // the PemuProfiler fed by the callbacks
    Ref monitoring;  // sys.monitoring
};
// Never destroyed: a release at the process's exit would come after the
// interpreter is gone.
Session& g_session = *new Session();

// A location a callback answered DISABLE for stays disabled for its tool id
// after the id is freed and taken again. Such answers are right for the next
// recording only if it skips the same code: the skip settings of the last
// recording on each id.
struct ToolHistory {
    bool ours = false;  // the last session on this id was pemu's
    std::string skip_settings;
};
ToolHistory g_history[kToolIdCount];

// sys.monitoring.DISABLE, kept for the process's life (never released, as the
// session above).
Ref& g_disable = *new Ref();

PyObject* new_reference(PyObject* obj) noexcept {
    return Ref::borrow(obj).release();
}

PyObject* answer(MonitoringVerdict verdict, bool local) noexcept {
    // DISABLE is refused (ValueError) for events that are not local.
    if (local && verdict == MonitoringVerdict::disable) return new_reference(g_disable.get());
    return new_reference(Py_None);
}

// One event: skipped code is told by its extra slot before anything else, so
// that the events that cannot be disabled (PY_THROW, PY_UNWIND) stay cheap.
PyObject* deliver(PyObject* self, PyObject* code, PyObject* arg, EventKind kind, bool raised,
                  bool local) noexcept {
    working_directory::on_event();
    auto* profiler = reinterpret_cast<PemuProfilerObject*>(self)->profiler;
    if (profiler == nullptr || !PyCode_Check(code)) return new_reference(Py_None);
    auto* code_object = reinterpret_cast<PyCodeObject*>(code);
    if (profiler->skips_code_at_once(code_object)) {
        return answer(MonitoringVerdict::disable, local);
    }
    return answer(profiler->profile_code(self, code_object, arg, kind, raised), local);
}

// PY_START, PY_RESUME: (code, offset).
PyObject* on_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) return new_reference(Py_None);
    return deliver(self, args[0], Py_None, EventKind::call, false, true);
}

// PY_RETURN, PY_YIELD: (code, offset, value).
PyObject* on_return(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 3) return new_reference(Py_None);
    return deliver(self, args[0], args[2], EventKind::return_, false, true);
}

// PY_THROW: (code, offset, exception). A generator or coroutine entered by
// throw() or close(): a call, as the profile hook reports it, with the same
// argument: the exception on 3.12, None from 3.13.
PyObject* on_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 3) return new_reference(Py_None);
#if PY_VERSION_HEX < 0x030D0000
    PyObject* arg = args[2];
#else
    PyObject* arg = Py_None;
#endif
    return deliver(self, args[0], arg, EventKind::call, false, false);
}

// PY_UNWIND: (code, offset, exception). The frame is left by the exception: a
// return without a value, as the profile hook reports it.
PyObject* on_unwind(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) return new_reference(Py_None);
    return deliver(self, args[0], Py_None, EventKind::return_, true, false);
}

template <PyObject* (*Callback)(PyObject*, PyObject* const*, Py_ssize_t) noexcept>
constexpr PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        static_cast<PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t)>(Callback)));
}

PyMethodDef g_start_def = {"pemu_start", as_cfunction<on_start>(), METH_FASTCALL, nullptr};
PyMethodDef g_return_def = {"pemu_return", as_cfunction<on_return>(), METH_FASTCALL, nullptr};
PyMethodDef g_throw_def = {"pemu_throw", as_cfunction<on_throw>(), METH_FASTCALL, nullptr};
PyMethodDef g_unwind_def = {"pemu_unwind", as_cfunction<on_unwind>(), METH_FASTCALL, nullptr};

struct EventCallback {
    const char* event;  // the name in sys.monitoring.events
    PyMethodDef* callback;
};
const EventCallback kEventCallbacks[] = {
    {"PY_START", &g_start_def},   {"PY_RESUME", &g_start_def}, {"PY_THROW", &g_throw_def},
    {"PY_RETURN", &g_return_def}, {"PY_YIELD", &g_return_def}, {"PY_UNWIND", &g_unwind_def},
};

Ref event_value(PyObject* monitoring, const char* event) {
    Ref events = check(PyObject_GetAttrString(monitoring, "events"));
    return check(PyObject_GetAttrString(events.get(), event));
}

// A free id of kToolIds, taken; RuntimeError naming the holders when none is.
int take_tool_id(PyObject* monitoring) {
    Ref holders[std::size(kToolIds)];
    for (size_t i = 0; i < std::size(kToolIds); ++i) {
        int id = kToolIds[i];
        holders[i] = check(PyObject_CallMethod(monitoring, "get_tool", "i", id));
        if (holders[i].get() != Py_None) continue;
        check(PyObject_CallMethod(monitoring, "use_tool_id", "is", id, kToolName));
        return id;
    }
    PyErr_Format(PyExc_RuntimeError,
                 "pemu's monitoring engine found no free sys.monitoring tool id: %d is held by "
                 "%R, %d by %R; record with config['engine'] \"profile\" instead",
                 kToolIds[0], holders[0].get(), kToolIds[1], holders[1].get());
    throw_py_error();
}

// Turns the id's events off, drops its callbacks and frees it: 3.12 frees an
// id without clearing either. Best effort; an exception already set is kept.
void release_tool_id(PyObject* monitoring, int tool_id) noexcept {
    compat::PendingException pending;
    try {
        check(PyObject_CallMethod(monitoring, "set_events", "ii", tool_id, 0));
        for (const EventCallback& entry : kEventCallbacks) {
            Ref event = event_value(monitoring, entry.event);
            check(PyObject_CallMethod(monitoring, "register_callback", "iOO", tool_id, event.get(),
                                      Py_None));
        }
    } catch (...) {
        PyErr_Clear();
    }
    Ref freed = Ref::steal(PyObject_CallMethod(monitoring, "free_tool_id", "i", tool_id));
    PyErr_Clear();
}

// Locations disabled on this id by someone else, or by a recording that
// skipped other code, would hide code this recording wants: they are turned
// back on. The interpreter offers that only for every tool at once
// (restart_events), so it is done only when the id's disabled locations
// cannot be vouched for: other tools then see their disabled events once more
// and disable them again.
void clear_stale_disables(PyObject* monitoring, int tool_id, std::string skip_settings) {
    ToolHistory& history = g_history[tool_id];
    if (!history.ours || history.skip_settings != skip_settings) {
        check(PyObject_CallMethod(monitoring, "restart_events", nullptr));
    }
    history.ours = true;
    history.skip_settings = std::move(skip_settings);
}

// The newest thread-state id among the threads that exist now: every thread
// started later gets a greater one (ids are never reused).
uint64_t newest_thread_id() {
    uint64_t newest = 0;
    PyInterpreterState* interpreter = PyThreadState_GetInterpreter(PyThreadState_Get());
    for (PyThreadState* state = PyInterpreterState_ThreadHead(interpreter); state != nullptr;
         state = PyThreadState_Next(state)) {
        newest = std::max<uint64_t>(newest, PyThreadState_GetID(state));
    }
    return newest;
}

void register_callbacks(PyObject* monitoring, int tool_id, PyObject* native_profiler) {
    long mask = 0;
    for (const EventCallback& entry : kEventCallbacks) {
        Ref event = event_value(monitoring, entry.event);
        long bit = PyLong_AsLong(event.get());
        if (bit == -1 && PyErr_Occurred()) throw_py_error();
        mask |= bit;
        Ref callback = check(PyCFunction_NewEx(entry.callback, native_profiler, nullptr));
        check(PyObject_CallMethod(monitoring, "register_callback", "iOO", tool_id, event.get(),
                                  callback.get()));
    }
    check(PyObject_CallMethod(monitoring, "set_events", "il", tool_id, mask));
}

void end_session() noexcept {
    Session ended = std::exchange(g_session, Session());
    if (ended.tool_id >= 0) release_tool_id(ended.monitoring.get(), ended.tool_id);
    // The callbacks' references to the profiler are gone; `ended` drops its own.
}

}  // namespace

void start_monitoring(PyObject* native_profiler, bool threading) {
    Ref sys = import_module(names().mod_sys);
    Ref monitoring = check(PyObject_GetAttrString(sys.get(), "monitoring"));
    if (!g_disable) g_disable = check(PyObject_GetAttrString(monitoring.get(), "DISABLE"));
    Profiler& profiler = *reinterpret_cast<PemuProfilerObject*>(native_profiler)->profiler;
    // Like a new profile hook on this thread: the recording before stops
    // receiving events, and keeps what it has.
    end_session();
    int tool_id = take_tool_id(monitoring.get());
    try {
        clear_stale_disables(monitoring.get(), tool_id, profiler.skip_settings());
        // Read by the callbacks from their first event on.
        profiler.monitored_thread = PyThreadState_GetID(PyThreadState_Get());
        profiler.later_threads_after = threading ? newest_thread_id() : 0;
        register_callbacks(monitoring.get(), tool_id, native_profiler);
    } catch (...) {
        release_tool_id(monitoring.get(), tool_id);
        throw;
    }
    g_session.tool_id = tool_id;
    g_session.owner = Ref::borrow(native_profiler);
    g_session.monitoring = std::move(monitoring);
}

void stop_monitoring(PyObject* native_profiler) {
    if (g_session.owner.get() == native_profiler) end_session();
}

bool holds_monitoring(PyObject* native_profiler) noexcept {
    return g_session.owner.get() == native_profiler;
}

bool monitoring_records_this_thread() noexcept {
    if (!g_session.owner) return false;
    const Profiler* profiler =
        reinterpret_cast<PemuProfilerObject*>(g_session.owner.get())->profiler;
    return profiler != nullptr && profiler->monitors_this_thread();
}

#else

void start_monitoring(PyObject*, bool) {
    PyErr_Format(PyExc_RuntimeError,
                 "pemu's monitoring engine needs sys.monitoring (Python 3.12 "
                 "and later)");
    throw_py_error();
}

void stop_monitoring(PyObject*) {}

bool holds_monitoring(PyObject*) noexcept {
    return false;
}

bool monitoring_records_this_thread() noexcept {
    return false;
}

#endif

}  // namespace pemu
