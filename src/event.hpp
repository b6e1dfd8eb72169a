// One event on its way through the recorder: what the hook reads once and hands
// down to the plugins and the frame-record writer, and the per-thread and
// per-code state it points to.
#pragma once

#include "utils/utils.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pemu {

struct PluginProcessor;

enum class EventKind : uint8_t { call, return_ };

// The kind as the records and the Python callbacks name it.
inline const char* event_name(EventKind kind) noexcept {
    return kind == EventKind::call ? "call" : "return";
}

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
    // The frame records' "thread" and "thread_native_id" entries and the
    // "timestamp" key, encoded with thread_info.
    Bytes thread_fields;
    Bytes record;                    // reused for each frame record
    Bytes locals;                    // a record's locals, when written before their place
    Bytes exception_record;          // reused for each exception exit
    std::vector<RecordRef> pending;  // reused for each event's records

    const ThreadInfo& info() {
        if (!thread_info) thread_info = current_thread();
        return *thread_info;
    }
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
    // The lines of its frames' offsets, made at its first record.
    std::shared_ptr<LineMemo> lines;
    // The file part of "path" for the working directory it was made for (told
    // by its serial; 0: none made yet).
    uint64_t path_cwd_serial = 0;
    std::string path_file;
    // The qualified name made with this globals["__name__"] (held: compared by
    // identity; None when the globals have none or it is no exact str).
    Ref module_name;
    std::optional<std::string> qualname;
    // The globals dict module_name was last read from, and its version then: while
    // both match, globals["__name__"] is still module_name. Versions are never
    // reused, so a new dict at the same address cannot match.
    PyObject* globals = nullptr;
    uint64_t globals_version = 0;
};

// Whether no frame of the code is recorded, whatever its callers: the decision
// rests on its file name alone.
inline bool always_skipped(const CodeInfo& info) noexcept {
    return !info.included && (info.fixed_excluded || info.ignored);
}

// The event context: built by Profiler::profile, filled by its classification,
// then read by every later step. Borrowed pointers live as long as the event.
struct Event {
    Event(PyFrameObject* frame_, PyObject* arg_, EventKind kind_, bool raised_) noexcept
        : frame(frame_), arg(arg_), kind(kind_), raised(raised_) {}

    bool is_call() const noexcept { return kind == EventKind::call; }

    PyFrameObject* frame;
    PyObject* arg;
    EventKind kind;
    bool raised;  // a return the interpreter gave no value (NULL)
    Ref code;
    PyObject* co_filename = nullptr;  // borrowed from `code`
    PyObject* co_name = nullptr;      // borrowed from `code`
    std::string_view filename;
    std::string_view code_name;
    CodeInfo* info = nullptr;           // what is known of the code (possibly `scratch`)
    std::unique_ptr<CodeInfo> scratch;  // used when the code object cannot keep it
    bool record = false;                // the frame itself is recorded
    ThreadState* thread = nullptr;      // this thread's state, once the event is kept
};

}  // namespace pemu
