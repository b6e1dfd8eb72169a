// The native profiler: configuration, per-thread state, the handling of one
// event, record buffers and trace building. The Python type PemuProfiler
// (profiler_type.hpp) wraps it.
#pragma once

#include "event.hpp"
#include "filters.hpp"
#include "plugins.hpp"
#include "utils/utils.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pemu {

// One list of the trace document ("frames_of_interest", or a thread's list in
// "frames") and what the size cap dropped of it.
struct TraceRecords {
    RecordBuffer records;
    size_t dropped_records = 0;
    size_t dropped_bytes = 0;
    double first_drop = 0;  // when the cap first dropped records of this list
    ThreadInfo thread;      // whose records these are (the first one's, when shared)

    // Puts `earlier`, records that came before this list's, back in front.
    void put_back(TraceRecords&& earlier);
};

// Reserves the code objects' extra slot; call once at module initialisation.
bool init_code_cache() noexcept;

// The code objects' extra slot that holds what a profiler knows of each (-1:
// none could be had), and whether it can be read without a call.
struct CodeExtraSlot {
    Py_ssize_t index = -1;
    bool peekable = false;
};
extern CodeExtraSlot g_code_extra;

// What the code's extra slot holds for the profilers (nullptr: nothing yet, or
// no slot): read in place where it can be, else through the interpreter.
inline void* read_code_extra(PyCodeObject* code) noexcept {
    void* extra = nullptr;
    if (g_code_extra.peekable) return compat::peek_code_extra(code, g_code_extra.index);
    if (g_code_extra.index >= 0 && compat::get_code_extra(reinterpret_cast<PyObject*>(code),
                                                          g_code_extra.index, &extra) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    return extra;
}

// A code object that one profiler skips entirely keeps, instead of a CodeInfo,
// that profiler's serial shifted left with the low bit set: deciding to skip
// such a frame then reads no memory beyond the code object's own extra slot.
inline void* skip_mark(uint64_t serial) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(serial << 1 | 1));
}
inline bool is_skip_mark(void* extra) {
    return (reinterpret_cast<uintptr_t>(extra) & 1) != 0;
}

// Which interface of the interpreter delivers the events: the profile hook
// (every version), or sys.monitoring callbacks (3.12 and later).
enum class Engine : uint8_t { profile, monitoring };

// What a sys.monitoring callback answers for one event: nothing, or that the
// event's location is never wanted again (sys.monitoring.DISABLE).
enum class MonitoringVerdict : uint8_t { keep, disable };

class Profiler {
  public:
    // Reads and validates the Python-side profiler's configuration.
    static std::unique_ptr<Profiler> new_from_python(PyObject* profiler);
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

    // One call or return event; never raises into the traced program.
    // `self` is the PemuProfiler object the hook was installed with; `raised`:
    // the interpreter gave a return no value, so the frame was left by an exception.
    void profile(PyObject* self, PyFrameObject* frame, PyObject* arg, EventKind kind,
                 bool raised = false) noexcept;
    // Whether the frame's code is one this profiler skips entirely, told by
    // its extra slot read in place: this look costs less than the rest of the
    // hook together. False means "not known yet", not "recorded": profile()
    // decides.
    bool skips_at_once(PyFrameObject* frame) const noexcept {
        return g_code_extra.peekable &&
               Py_IS_TYPE(reinterpret_cast<PyObject*>(frame), &PyFrame_Type) &&
               compat::peek_code_extra(frame, g_code_extra.index) == skip_mark(serial_);
    }

    // One event delivered by sys.monitoring for `code`, the code of the
    // running frame: "call" for PY_START, PY_RESUME, PY_THROW, "return" for
    // PY_RETURN, PY_YIELD and (with `raised`) PY_UNWIND. The frame is taken
    // only once the code is recorded or shown to a plugin. Never raises.
    MonitoringVerdict profile_code(PyObject* self, PyCodeObject* code, PyObject* arg,
                                   EventKind kind, bool raised) noexcept;
    // Whether this profiler skips `code` entirely, told by its extra slot read
    // in place (false: not known yet).
    bool skips_code_at_once(PyCodeObject* code) const noexcept {
        return g_code_extra.peekable &&
               compat::peek_code_extra(code, g_code_extra.index) == skip_mark(serial_);
    }
    // The settings the skip decision of a code object depends on, as one text:
    // two profilers of equal texts skip the same code.
    std::string skip_settings() const;

    // The trace document as a bytes object; empties the buffers.
    Ref build_trace();
    // Builds the trace and hands it to pemu.db.save_trace_in_sqlite.
    void save_in_db();

    // This thread's state, created on first use.
    ThreadState& thread_state();

    int traverse(visitproc visit, void* arg) const;

    // Fixed after construction, read without a lock.
    std::optional<uint64_t> main_thread_id;
    std::string db_path;
    std::string source;
    FinderSet include_finders;
    FinderSet ignore_finders;
    double timestamp = 0;
    uint64_t sqlite_busy_timeout = 60;
    bool one_trace_per_test = false;
    bool threading = false;
    bool lightweight_repr = false;
    // The profiler's value settings (pemu.serialize.ValueSettings, immutable),
    // or None; and the encoder's settings in them, which every value it writes
    // is written under (null: the encoder's defaults).
    Ref value_settings;
    SerializerSettings serializer_settings;
    // Bytes of records one trace keeps at most (0: no cap). A trace that
    // reaches it keeps its beginning and its latest records.
    uint64_t max_trace_size = 0;
    Engine engine = Engine::profile;
    // The threads the monitoring engine records, by interpreter thread-state
    // id: the one that started it, and, with threading on, every thread whose
    // state is newer than all that existed then (0: none). Set before the
    // first event, read without a lock.
    uint64_t monitored_thread = 0;
    uint64_t later_threads_after = 0;
    bool monitors_this_thread() const noexcept {
        uint64_t id = PyThreadState_GetID(PyThreadState_Get());
        return id == monitored_thread || (later_threads_after != 0 && id > later_threads_after);
    }

  private:
    struct PluginRecords;
    // Where the records of a built document lie in it, one run per chunk, so
    // that they can be put back into the buffers when the document cannot be
    // saved.
    struct DocumentLayout {
        struct Run {
            bool of_interest;  // frames_of_interest, else the thread `native_id`
            uint64_t native_id;
            size_t offset, size, records;
        };
        std::vector<Run> runs;
        // What the cap had dropped of each list, so that a document put back
        // still says so.
        struct Cut {
            bool of_interest;
            uint64_t native_id;
            size_t head_runs;      // the list's runs before the cut
            TraceRecords dropped;  // no records, only what was dropped
        };
        std::vector<Cut> cuts;
    };

    Profiler();
    bool classify(Event& ev);
    MonitoringVerdict classify_code(Event& ev, PyCodeObject* code, bool& wanted);
    void run_event(PyObject* self, Event& ev) noexcept;
    void mark_skipped(Event& ev);
    CodeInfo& code_info(PyCodeObject* code, void* extra, std::unique_ptr<CodeInfo>& scratch);
    void process_event(Event& ev);
    void report_internal_error(Event& ev) noexcept;
    bool left_by_exception(const Event& ev) const;
    void build_record_or_raise(const Event& ev);
    bool build_exception_record_or_log(const Event& ev);
    void push_frames(const Event& ev, std::vector<RecordRef>& records);
    void push_frame_data(const ThreadInfo& thread, const std::vector<RecordRef>& records,
                         size_t begin, size_t end);
    void store_records(TraceRecords& target, const ThreadInfo& thread,
                       const std::vector<RecordRef>& records, size_t begin, size_t end);
    void enforce_cap(TraceRecords& target, size_t added, bool holds_frames_lock);
    void release_finished();
    void take_ended_states(std::vector<std::unique_ptr<ThreadState>>& ended);
    void start_new_trace();
    void apply_plugins(const Event& ev, PluginRecords& records);
    void push_event_records(const Event& ev, std::vector<RecordRef>& records);
    void log_error(Ref error, const Event& ev) noexcept;
    void defer_memory_failure(const Event& ev) noexcept;
    void report_memory_failures() noexcept;
    template <class Step>
    bool step_or_log(const Event& ev, Step&& step);
    Ref build_document(DocumentLayout* layout);
    void restore_records(const uint8_t* document, const DocumentLayout& layout);

    // Each guarded by the mutex declared before it. Lock orders: a test start
    // takes trace_id, frames_of_interest, frames; a trace build takes
    // frames_of_interest, frames, trace_id. All of them guard native data only:
    // no Python code runs and no reference count changes while one is held.
    std::mutex plugins_mutex_;
    PluginMap plugins_;
    std::mutex trace_id_mutex_;
    std::string trace_id_;
    std::mutex frames_of_interest_mutex_;
    TraceRecords frames_of_interest_;
    std::mutex frames_mutex_;
    std::unordered_map<uint64_t, TraceRecords> frames_;
    // Bytes held by both buffers, kept only under a cap. Every change happens
    // under one of the two buffer locks and the interpreter lock, which orders
    // them: relaxed loads and stores suffice.
    std::atomic<size_t> trace_bytes_{0};

    // Per-thread states keyed by the interpreter's thread-state id, which is
    // never reused (native ids and thread idents are). The state of a thread
    // that has ended is released at the next trace build. The map is touched
    // only on a thread's first event and at builds.
    std::mutex thread_states_mutex_;
    std::unordered_map<uint64_t, std::unique_ptr<ThreadState>> thread_states_;
    size_t states_after_release_ = 0;
    // Failures for lack of memory since the last build, reported then.
    struct MemoryFailures {
        size_t count = 0;
        Ref co_filename;  // of the first one
        Ref co_name;
        const char* event = nullptr;
    };
    MemoryFailures memory_failures_;
    uint64_t serial_;  // unique per profiler in this process, never reused
};

}  // namespace pemu
