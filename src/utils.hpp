// Infrastructure shared by every unit: owned references, the three error kinds,
// interned names, module look-up, identifiers, timestamps and the MessagePack writers.
#pragma once

#include "compat.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemu {

// ---------------------------------------------------------------------------
// Owned references.
//
// A Ref owns one strong reference (or nothing). It is made only through a named
// factory: Ref::steal for a new reference returned by the C API, Ref::borrow to
// take a fresh strong reference to a borrowed pointer. It is move-only; its
// destructor releases the reference, and release() hands the pointer back out.
// This is the only place in the code base that touches reference counts.
class Ref {
  public:
    Ref() noexcept = default;
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(Ref&& other) noexcept : obj_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    Ref copy() const noexcept { return borrow(obj_); }
    void reset(PyObject* obj = nullptr) noexcept {
        PyObject* old = std::exchange(obj_, obj);
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

  private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors.
//
// Native code may use C++ control flow internally. Two exception types travel
// through it; every entry point from Python ends in `guard`, which turns them
// into a NULL/-1 return with a Python exception set:
//  - PyErrOccurred: a Python exception is set on the thread (a C API call failed).
//  - InternalError: an assumption about the interpreter's own objects failed; it
//    carries a fixed text and surfaces as SystemError(text).
struct PyErrOccurred {};
struct InternalError {
    const char* text;
};

[[noreturn]] inline void throw_py_error() {
    throw PyErrOccurred{};
}
[[noreturn]] inline void throw_internal(const char* text) {
    throw InternalError{text};
}

// Takes a new reference returned by the C API; a NULL result means a Python
// exception is set, and is thrown as PyErrOccurred.
inline Ref check(PyObject* result) {
    if (result == nullptr) throw_py_error();
    return Ref::steal(result);
}
inline void check_status(int status) {
    if (status < 0) throw_py_error();
}

// Sets the Python exception for a caught C++ exception (for `guard`).
void set_error_from_current_exception() noexcept;

template <class Result, class Body>
Result guard(Result on_error, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return on_error;
    }
}

// Raises TypeError "'{type qualname}' object cannot be converted to '{kind}'".
[[noreturn]] void throw_conversion_error(PyObject* obj, const char* kind);

// ---------------------------------------------------------------------------
// Interned names, created once per process at module initialisation and kept
// for its whole life (never released: they may outlive the interpreter's
// finalisation, when a release would touch freed memory).
// clang-format off
#define PEMU_INTERNED_NAMES(X)                                                         \
    X(COMMIT_SHA) X(__builtins__) X(__module__) X(__name__) X(__qualname__)            \
    X(__version__) X(argv) X(co_filename) X(co_name) X(co_names) X(co_qualname)        \
    X(config) X(current_thread) X(db_path) X(dump_msgpack)                             \
    X(dump_msgpack_lightweight_repr) X(exc_info) X(f_back) X(f_code) X(f_globals)      \
    X(f_lineno) X(f_locals) X(fget) X(getLogger) X(getattr_static)                     \
    X(load_plugin_data) X(main_thread) X(msgpack) X(name) X(native_id)                 \
    X(native_profiler) X(one_trace_per_test) X(property)                               \
    X(register_threading_profiler) X(save_trace_in_sqlite) X(setprofile) X(source)     \
    X(timeout) X(trace_id) X(warning) X(filters) X(include_frames) X(ignore_frames)    \
    X(sqlite_busy_timeout) X(max_trace_size) X(threading) X(lightweight_repr) X(build_context)           \
    X(path_fragment) X(call_type) X(return_type) X(subtype) X(call) X(process)         \
    X(events) X(frame_id) X(timestamp) X(thread) X(thread_native_id)                   \
    X(user_code_call_site) X(type) X(call_frame_id) X(line_number) X(self) X(cls)      \
    X(Mapping) X(redact_argv) X(redacted_locals)

#define PEMU_MODULE_NAMES(X)                                                           \
    X(threading, "threading")                                                          \
    X(logging, "logging")                                                              \
    X(sys, "sys")                                                                      \
    X(inspect, "inspect")                                                              \
    X(builtins, "builtins")                                                            \
    X(collections_abc, "collections.abc")                                              \
    X(pemu_serialize, "pemu.serialize")                                                \
    X(pemu_db, "pemu.db")                                                              \
    X(pemu_plugins, "pemu.plugins")                                                    \
    X(pemu_version, "pemu.version")                                                    \
    X(pemu_git, "pemu.git")
// clang-format on

struct Names {
    PyObject* event_call;    // "call"
    PyObject* event_return;  // "return"
#define PEMU_DECLARE_NAME(n) PyObject* n;
#define PEMU_DECLARE_MODULE(field, text) PyObject* mod_##field;
    PEMU_INTERNED_NAMES(PEMU_DECLARE_NAME)
    PEMU_MODULE_NAMES(PEMU_DECLARE_MODULE)
#undef PEMU_DECLARE_NAME
#undef PEMU_DECLARE_MODULE
};

// Creates the names; false with a Python exception set on failure.
bool init_names() noexcept;
const Names& names() noexcept;

// A MemoryError made by init_names, never raised: reports of memory running out
// in the hook carry it, so that reporting needs no memory, and the warnings a
// handler keeps hold none of the few instances the interpreter sets aside for
// raising MemoryError (once those are gone, it dies raising the next one).
// Returned with no traceback, context or cause, as a new reference.
Ref reserved_memory_error() noexcept;
// For native memory that ran out while the hook builds a record: the reserved
// MemoryError becomes the pending exception, thrown as PyErrOccurred, so the
// event fails like any failed Python call, without allocating.
[[noreturn]] void throw_out_of_memory();

// The module `name` (an interned module name of `names()`): a sys.modules
// look-up when it is loaded already, a real import otherwise. Same result as an
// import every time, including a module replaced in sys.modules.
Ref import_module(PyObject* name);
// mapping[key]; a plain dict is read directly, with the KeyError the subscript
// would raise.
Ref get_item(PyObject* mapping, PyObject* key);

// Locks `mutex` from a thread that holds the interpreter lock. When the mutex
// is taken, the wait happens with the interpreter lock released.
std::unique_lock<std::mutex> lock_allowing_threads(std::mutex& mutex);

// ---------------------------------------------------------------------------
// Python value helpers.

// UTF-8 view of a str; valid as long as the str lives. A str that UTF-8 cannot
// encode (lone surrogate) raises.
std::string_view utf8_view(PyObject* str);
// UTF-8 copy of a str; TypeError (text kind) when `obj` is no str.
std::string require_text(PyObject* obj);
// True/False, or a NumPy boolean scalar by its truth value; nullopt otherwise.
std::optional<bool> bool_value(PyObject* obj);
// An integer (or object with __index__) from 0 to 2**64-1; TypeError or OverflowError.
uint64_t to_u64(PyObject* obj);
// An integer (or object with __index__) in the signed 32-bit range.
int32_t to_i32(PyObject* obj);

// ---------------------------------------------------------------------------
// Time and identifiers.

// One reading of the real-time clock.
struct ClockReading {
    int64_t seconds;
    int64_t nanoseconds;  // 0 .. 999'999'999, also before the epoch
};
ClockReading read_clock() noexcept;

// Seconds since the Unix epoch as a double; InternalError "System time is before
// unix epoch" when the reading lies before it.
double timestamp_from(ClockReading reading);
double timestamp();

// The 48-bit millisecond field of a ULID (0 before the epoch).
uint64_t ulid_millis(ClockReading reading) noexcept;
// The 26-character Crockford base32 text of a ULID.
std::string ulid_text(uint64_t millis, uint16_t random_high, uint64_t random_low);
// A fresh ULID from the clock and this thread's generator.
std::string new_ulid();
// "frm_" + ULID, "trc_" + ULID.
std::string frame_id();
std::string new_trace_id();

// A frame identifier kept inline (always 30 characters), so that the call
// stack and the records need no allocation for it.
struct FrameId {
    std::array<char, 30> text;
    std::string_view view() const noexcept { return {text.data(), text.size()}; }
    bool operator==(const FrameId& other) const noexcept { return text == other.text; }
};
FrameId new_frame_id();

// ---------------------------------------------------------------------------
// MessagePack writers. All append to a byte buffer owned by the caller and use
// the smallest standard form; floats are always float 64.
// A growable byte buffer. Like std::vector<uint8_t>, but growing it by a few
// bytes neither zero-fills them nor leaves the inline path: records are written
// a handful of bytes at a time on every traced event.
class Bytes {
  public:
    using value_type = uint8_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    Bytes() noexcept = default;
    Bytes(std::initializer_list<uint8_t> values) { append(values.begin(), values.size()); }
    template <class Iterator>
    Bytes(Iterator first, Iterator last) {
        for (; first != last; ++first) push_back(static_cast<uint8_t>(*first));
    }
    Bytes(const Bytes& other) { append(other.data_, other.size_); }
    Bytes(Bytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(const Bytes& other) {
        if (this != &other) {
            clear();
            append(other.data_, other.size_);
        }
        return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
        Bytes moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Bytes() { std::free(data_); }

    // Grows the buffer by `count` bytes and returns where they start; their
    // content is left to the caller.
    uint8_t* extend(size_t count) {
        if (capacity_ - size_ < count) grow(size_ + count);
        uint8_t* at = data_ + size_;
        size_ += count;
        return at;
    }
    void append(const void* bytes, size_t count) {
        if (count != 0) std::memcpy(extend(count), bytes, count);
    }
    void push_back(uint8_t byte) { *extend(1) = byte; }
    template <class Iterator>
    void insert(const_iterator position, Iterator first, Iterator last) {
        Bytes tail(position, cend());
        size_ = static_cast<size_t>(position - data_);
        for (; first != last; ++first) push_back(static_cast<uint8_t>(*first));
        append(tail.data_, tail.size_);
    }
    void reserve(size_t capacity) {
        if (capacity > capacity_) grow(capacity);
    }
    void resize(size_t size) {
        if (size > size_) std::memset(extend(size - size_), 0, size - size_);
        size_ = size;
    }
    void clear() noexcept { size_ = 0; }
    void swap(Bytes& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t& operator[](size_t i) noexcept { return data_[i]; }
    uint8_t operator[](size_t i) const noexcept { return data_[i]; }
    uint8_t& front() noexcept { return data_[0]; }
    uint8_t& back() noexcept { return data_[size_ - 1]; }
    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }
    const_iterator cbegin() const noexcept { return data_; }
    const_iterator cend() const noexcept { return data_ + size_; }
    bool operator==(const Bytes& other) const noexcept {
        return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
    }
    bool operator!=(const Bytes& other) const noexcept { return !(*this == other); }

  private:
    void grow(size_t needed) {
        size_t capacity = std::max<size_t>({needed, 2 * capacity_, 64});
        void* grown = std::realloc(data_, capacity);
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = capacity;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
using RecordList = std::vector<Bytes>;

inline void write_nil(Bytes& buf) {
    buf.push_back(0xc0);
}
void write_bool(Bytes& buf, bool value);
void write_long_str(Bytes& buf, std::string_view text);
inline void write_str(Bytes& buf, std::string_view text) {
    size_t size = text.size();
    if (size >= 32) return write_long_str(buf, text);
    // fixstr, the form of every key: inline, since a record writes a dozen
    uint8_t* out = buf.extend(size + 1);
    out[0] = static_cast<uint8_t>(0xa0 + size);
    std::memcpy(out + 1, text.data(), size);
}
// The header of a string of `size` bytes; the caller appends the bytes.
void write_str_header(Bytes& buf, size_t size);
void write_uint(Bytes& buf, uint64_t value);
void write_int(Bytes& buf, int64_t value);
void write_f64(Bytes& buf, double value);
void write_map_header(Bytes& buf, size_t entries);
void write_array_header(Bytes& buf, size_t items);

inline void write_str_pair(Bytes& buf, std::string_view key,
                           std::optional<std::string_view> value) {
    write_str(buf, key);
    if (value) {
        write_str(buf, *value);
    } else {
        write_nil(buf);
    }
}
// Appends the key and the already encoded value; `encoded` is left empty.
void write_raw_pair(Bytes& buf, std::string_view key, Bytes& encoded);
void write_int_pair(Bytes& buf, std::string_view key, std::optional<uint64_t> value);
void write_f64_pair(Bytes& buf, std::string_view key, double value);
// An array header and every record verbatim; consumes the list.
void write_raw_frames(Bytes& buf, RecordList&& records);

// Encoded records stored back to back in large chunks of memory mapped for them
// alone: a record costs its own bytes and nothing more, and a chunk's pages go
// back to the system as soon as the chunk is released (written into a document
// or discarded), so building a trace does not double the memory it needs.
class RecordBuffer {
  public:
    // A run of whole records, back to back.
    struct Chunk {
        uint8_t* data = nullptr;
        size_t used = 0;
        size_t capacity = 0;
        size_t records = 0;
    };

    RecordBuffer() noexcept;
    RecordBuffer(RecordBuffer&& other) noexcept;
    RecordBuffer& operator=(RecordBuffer&& other) noexcept;
    RecordBuffer(const RecordBuffer&) = delete;
    RecordBuffer& operator=(const RecordBuffer&) = delete;
    ~RecordBuffer() { clear(); }

    // Copies one record to the end.
    void append(const uint8_t* data, size_t size);
    // Copies `records` whole records held in `data` to the end, as one run.
    void append_run(const uint8_t* data, size_t size, size_t records);
    // Puts every record of `earlier` in front of this buffer's records.
    void prepend(RecordBuffer&& earlier);
    void clear() noexcept;

    size_t count() const noexcept { return count_; }
    size_t size_bytes() const noexcept { return bytes_; }
    const std::vector<Chunk>& chunks() const noexcept { return chunks_; }
    // Releases the first `n` chunks (their records were copied elsewhere).
    void release_front(size_t n) noexcept;

    // Under a size cap a buffer keeps its beginning (the head) and a ring of its
    // latest records (the tail). Closing the head makes every later chunk part
    // of the tail; until then there is no tail.
    void close_head() noexcept;
    bool head_closed() const noexcept { return head_closed_; }
    // Chunks of the head, at the front; all chunks while the head is open.
    size_t head_chunks() const noexcept { return head_closed_ ? head_chunks_ : chunks_.size(); }
    // Releases the oldest chunk of the tail; the newest one only when
    // `keep_newest` is false (it is being filled). What it held, or nothing.
    struct Dropped {
        size_t records = 0;
        size_t bytes = 0;
    };
    Dropped drop_oldest_tail(bool keep_newest) noexcept;
    // Caps the size of chunks mapped from now on (a small size cap wants a
    // finer ring than the default chunks give).
    void limit_chunk_size(size_t largest) noexcept { largest_chunk_ = largest; }

  private:
    Chunk& chunk_with_room(size_t size);
    uint8_t* take_memory(size_t capacity);
    std::vector<Chunk> chunks_;
    // The last chunk the ring dropped, kept for the next one: a capped trace
    // drops a chunk each time it fills one, and mapping a fresh one each time
    // cost a quarter of the recording's time in page faults.
    Chunk spare_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    size_t head_chunks_ = 0;
    bool head_closed_ = false;
    size_t largest_chunk_;
};

// The companion serializer (pemu.serialize.dump_msgpack or
// dump_msgpack_lightweight_repr) applied to `value`; its result, a bytes object
// or any sequence of integers 0..255, as a byte vector.
Bytes dump_msgpack(PyObject* value);
Bytes dump_msgpack_lightweight_repr(PyObject* value);
// Appends the encoding of `value` by one of the two to `buf`, with no copy in between.
void append_serialized(Bytes& buf, PyObject* value, bool lightweight);

// ---------------------------------------------------------------------------
// Names and places.

// str(obj) as UTF-8 for joining into names: a lone surrogate comes out as
// U+FFFD replacement characters, and an object whose str() raises as
// "<unprintable TYPE object>" (the error goes to the unraisable hook).
std::string display_text(PyObject* obj);
// display_text(first) + "." + display_text(second).
std::string join_names(PyObject* first, PyObject* second);

// The qualified name of the code running in `frame`, found without co_qualname
// (3.9, 3.10): through the caller's locals, `self`, `cls`, a class body's
// __qualname__ or the globals. nullopt when no rule finds one; throws
// PyErrOccurred when a rule fails on the way (the caller drops the error).
std::optional<std::string> get_qualname_inner(PyFrameObject* frame, PyObject* co_name);

// The file part of a record's "path": the file name relative to the working
// directory `cwd` when the directory leads it (whole components; redundant
// separators do not count), else the file name as it is. An empty `cwd` means
// unknown.
std::string relative_file(std::string_view cwd, std::string_view filename);

// ---------------------------------------------------------------------------
// Working directory

// Reading the working directory takes a system call, a quarter of the cost of a
// record, so it is kept between records. The interpreter announces every change
// it makes (os.chdir, os.fchdir) with an audit event before the change happens;
// the kept directory is read again after each one. A change is in flight from
// its announcement until the announcing thread's next profile event, and the
// directory is read afresh at every record meanwhile. Changes the interpreter
// never sees (C code calling chdir itself, ctypes included; the directory or a
// parent renamed) are picked up when the kept value expires, within 10 ms.
namespace working_directory {

// Starts watching the announcements, once per process; until it succeeds every
// read is a fresh one. Needs the interpreter lock.
void watch() noexcept;
// The directory as getcwd gives it; empty when it cannot be read (deleted, too
// long). Valid until the next call. Needs the interpreter lock.
std::string_view read();
// Whether a change is in flight, and the profile hook's report that `thread`
// goes on (so any change it announced is done).
extern std::atomic<bool> g_changes_in_flight;
void settle(PyThreadState* thread) noexcept;
inline void on_event() noexcept {
    if (g_changes_in_flight.load(std::memory_order_relaxed)) settle(PyThreadState_Get());
}

}  // namespace working_directory

// ---------------------------------------------------------------------------
// Thread identity: the running thread's name and native id, as threading sees them.
struct ThreadInfo {
    std::string name;
    std::optional<uint64_t> native_id;
};
ThreadInfo current_thread();

// One recorded call that has not returned yet, on its thread's call-frame stack.
struct CallFrame {
    Ref frame;   // strong reference: the frame stays alive while on the stack
    FrameId id;  // its "frm_" identifier
};
using CallFrameStack = std::vector<CallFrame>;

// The nearest recorded enclosing frame and the line it is executing.
struct UserCodeCallSite {
    FrameId call_frame_id;
    int32_t line_number;
};
// Looks at the top two entries of `stack` only: the top one unless it carries
// `frame_id` itself (a return), else the one beneath it.
std::optional<UserCodeCallSite> user_code_call_site(const CallFrameStack& stack,
                                                    const std::optional<FrameId>& frame_id);
// Writes a call site as a 2-entry map, or nil.
void write_call_site(Bytes& buf, const std::optional<UserCodeCallSite>& site);
// Writes the record that comes before the return of a frame left by an
// exception: "type" "exception", the line, the frame's identifier, the thread,
// the time, and a nil call site.
void write_exception_record(Bytes& buf, uint64_t line, const std::optional<FrameId>& frame_id,
                            const ThreadInfo& thread, double timestamp);

}  // namespace pemu
