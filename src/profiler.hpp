// The native profiler: configuration, per-thread state, record buffers, the
// profile hook and trace building. The Python type PemuProfiler wraps it.
#pragma once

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

// One record of an event on its way to the buffers: its type ("frame", or a
// plugin record's type) and its bytes, owned elsewhere.
struct RecordRef {
    std::string_view type;
    const uint8_t* data;
    size_t size;
};

// State one thread needs on every event; reached only by its own thread.
struct ThreadState {
    CallFrameStack call_frames;  // recorded calls, top at the end
    // Frames whose call record could not be completed after it got its
    // identifier: their return still carries it. An entry holds its frame, so
    // that no other frame can take the address meanwhile, and ends at the
    // frame's return.
    std::unordered_map<uintptr_t, CallFrame> frame_ids;
    std::optional<ThreadInfo> thread_info;  // filled once, never refreshed
    Bytes record;                           // reused for each frame record
    Bytes exception_record;                 // reused for each exception exit
    std::vector<RecordRef> pending;         // reused for each event's records
};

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

// What a profiler makes of one code object, kept in the code object's extra slot.
struct CodeInfo {
    uint64_t serial = 0;          // the profiler the four fields below belong to
    bool fixed_excluded = false;  // the file-name exclusions of the fixed sets
    bool included = false;        // the configured include list matches
    bool ignored = false;         // the configured ignore list matches
    std::vector<PluginProcessor>* processors = nullptr;  // filed under the code's name
    // co_filename and co_name as UTF-8: the texts the code object's own strings
    // keep, valid as long as the code object (which owns this CodeInfo).
    std::string_view filename;
    std::string_view code_name;
    // The file part of "path" for the working directory it was made for.
    std::string path_cwd;
    std::string path_file;
    bool has_path = false;
    // The qualified name joined with this module name (held: compared by identity).
    Ref module_name;
    std::string qualname;
    // The globals dict module_name was last read from, and its version then: while
    // both match, globals["__name__"] is still module_name. Versions are never
    // reused, so a new dict at the same address cannot match.
    PyObject* globals = nullptr;
    uint64_t globals_version = 0;
};

// Reserves the code objects' extra slot; call once at module initialisation.
bool init_code_cache() noexcept;

class Profiler {
  public:
    // Reads and validates the Python-side profiler's configuration.
    static std::unique_ptr<Profiler> new_from_python(PyObject* profiler);
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;

    // One call or return event; never raises into the traced program.
    // `self` is the PemuProfiler object the hook was installed with; `raised`:
    // the interpreter gave a return no value, so the frame was left by an exception.
    void profile(PyObject* self, PyFrameObject* frame, PyObject* arg, const char* event,
                 bool raised = false) noexcept;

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
    // Bytes of records one trace keeps at most (0: no cap). A trace that
    // reaches it keeps its beginning and its latest records.
    uint64_t max_trace_size = 0;

  private:
    struct Event;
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
    void mark_skipped(Event& ev);
    CodeInfo& code_info(PyCodeObject* code, std::unique_ptr<CodeInfo>& scratch);
    void process_event(Event& ev);
    void report_internal_error(Event& ev) noexcept;
    void build_frame_record(ThreadState& thread, const Event& ev, Bytes& record);
    void build_record_or_raise(ThreadState& thread, const Event& ev);
    bool left_by_exception(const Event& ev) const;
    bool build_exception_record_or_log(ThreadState& thread, const Event& ev);
    void build_exception_record(ThreadState& thread, const Event& ev, Bytes& record);
    void write_path(Bytes& record, const Event& ev);
    void write_qualname(Bytes& record, const Event& ev);
    std::optional<FrameId> returning_frame_id(ThreadState& thread, const Event& ev) const;
    void update_call_frames(ThreadState& thread, const Event& ev, const std::optional<FrameId>& id);
    void push_frames(const Event& ev, std::vector<RecordRef>& records);
    void push_frame_data(const ThreadInfo& thread, const std::vector<RecordRef>& records,
                         size_t begin, size_t end);
    void store_records(TraceRecords& target, const ThreadInfo& thread,
                       const std::vector<RecordRef>& records, size_t begin, size_t end);
    void enforce_cap(TraceRecords& target, size_t added, bool holds_frames_lock);
    void release_finished();
    void take_ended_states(std::vector<std::unique_ptr<ThreadState>>& ended);
    void start_new_trace();
    const ThreadInfo& thread_info(ThreadState& thread);
    void apply_plugins(const Event& ev, std::vector<PluginProcessor>& processors,
                       PluginRecords& records);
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

// The Python object.
struct PemuProfilerObject {
    PyObject_HEAD Profiler* profiler;
};

extern PyTypeObject PemuProfilerType;

// Readies the type; false with a Python exception set on failure.
bool init_profiler_type() noexcept;
// A new PemuProfiler object owning `profiler`.
Ref new_profiler_object(std::unique_ptr<Profiler> profiler);

// The C-level profile hook installed with PyEval_SetProfile.
int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;

}  // namespace pemu
