#include "utils.hpp"

#include "encoder_api.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

namespace pemu {

// ---------------------------------------------------------------------------
// Errors

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyErrOccurred&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const InternalError& err) {
        // A Python exception pending at that point (say, from the call whose
        // result broke the assumption) becomes the cause of the internal error,
        // so its traceback is not lost.
        PyObject* cause = compat::fetch_exception();
        PyErr_SetString(PyExc_SystemError, err.text);
        if (cause != nullptr) {
            PyObject* error = compat::fetch_exception();
            PyException_SetContext(error, Py_NewRef(cause));
            PyException_SetCause(error, cause);
            compat::restore_exception(error);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in pemu");
    }
}

static std::string type_qualname(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    PyObject* qualname = PyObject_GetAttr(type, names().__qualname__);
    if (qualname != nullptr && PyUnicode_Check(qualname)) {
        const char* text = PyUnicode_AsUTF8(qualname);
        if (text != nullptr) {
            std::string result(text);
            Py_DECREF(qualname);
            return result;
        }
    }
    Py_XDECREF(qualname);
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
}

void throw_conversion_error(PyObject* obj, const char* kind) {
    std::string type = type_qualname(obj);
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type.c_str(), kind);
    throw_py_error();
}

// ---------------------------------------------------------------------------
// Names

static Names g_names;
static PyObject* g_reserved_memory_error = nullptr;

bool init_names() noexcept {
    static bool done = false;
    if (done) return true;
#define PEMU_MAKE_NAME(n) \
    if ((g_names.n = PyUnicode_InternFromString(#n)) == nullptr) return false;
#define PEMU_MAKE_MODULE(field, text) \
    if ((g_names.mod_##field = PyUnicode_InternFromString(text)) == nullptr) return false;
    PEMU_INTERNED_NAMES(PEMU_MAKE_NAME)
    PEMU_MODULE_NAMES(PEMU_MAKE_MODULE)
    if ((g_names.event_call = PyUnicode_InternFromString("call")) == nullptr) return false;
    if ((g_names.event_return = PyUnicode_InternFromString("return")) == nullptr) return false;
#undef PEMU_MAKE_NAME
#undef PEMU_MAKE_MODULE
    // BaseException's constructor, not MemoryError's: that one would hand out
    // one of the spare instances, and this one is never given back. (The
    // layout is the same: MemoryError's constructor calls it when it has no
    // spare left.)
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return false;
    auto* base = reinterpret_cast<PyTypeObject*>(PyExc_BaseException);
    auto* type = reinterpret_cast<PyTypeObject*>(PyExc_MemoryError);
    g_reserved_memory_error = base->tp_new(type, no_args.get(), nullptr);
    if (g_reserved_memory_error == nullptr) return false;
    done = true;
    return true;
}

const Names& names() noexcept {
    return g_names;
}

Ref reserved_memory_error() noexcept {
    PyObject* error = g_reserved_memory_error;
    // Whoever got it last may have raised it: what that attached goes.
    PyException_SetTraceback(error, Py_None);
    PyException_SetContext(error, nullptr);
    PyException_SetCause(error, nullptr);
    return Ref::borrow(error);
}

void throw_out_of_memory() {
    compat::restore_exception(reserved_memory_error().release());
    throw_py_error();
}

std::unique_lock<std::mutex> lock_allowing_threads(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The holder may be running Python code and waiting for the interpreter
        // lock: never wait for it while holding the interpreter lock ourselves.
        Py_BEGIN_ALLOW_THREADS lock.lock();
        Py_END_ALLOW_THREADS
    }
    return lock;
}

Ref import_module(PyObject* name) {
    // A plain look-up in sys.modules: PyImport_GetModule also inspects the
    // module's spec on every call, which costs more than the rest of a record.
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_CheckExact(modules)) {
        PyObject* loaded = PyDict_GetItemWithError(modules, name);
        // None in sys.modules blocks the module: the real import raises ImportError.
        if (loaded != nullptr && loaded != Py_None) return Ref::borrow(loaded);
        if (PyErr_Occurred()) throw_py_error();
    }
    return check(PyImport_Import(name));
}

Ref get_item(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* found = PyDict_GetItemWithError(mapping, key);
        if (found != nullptr) return Ref::borrow(found);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw_py_error();
    }
    return check(PyObject_GetItem(mapping, key));
}

// ---------------------------------------------------------------------------
// Python value helpers

std::string_view utf8_view(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw_py_error();
    return {data, static_cast<size_t>(size)};
}

std::string require_text(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw_conversion_error(obj, "str");
    return std::string(utf8_view(obj));
}

std::optional<bool> bool_value(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    // NumPy's scalar is "numpy.bool_" (1.x) or "numpy.bool" (2.x); recognised by
    // name so that NumPy never needs to be imported.
    const char* type_name = Py_TYPE(obj)->tp_name;
    if (std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) throw_py_error();
        return truth != 0;
    }
    return std::nullopt;
}

uint64_t to_u64(PyObject* obj) {
    Ref index = check(PyNumber_Index(obj));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_py_error();
    return value;
}

int32_t to_i32(PyObject* obj) {
    Ref index = check(PyNumber_Index(obj));
    long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) throw_py_error();
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw_py_error();
    }
    return static_cast<int32_t>(value);
}

// ---------------------------------------------------------------------------
// Time

ClockReading read_clock() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

double timestamp_from(ClockReading reading) {
    if (reading.seconds < 0) throw_internal("System time is before unix epoch");
    return static_cast<double>(reading.seconds) +
           static_cast<double>(reading.nanoseconds) / 1'000'000'000.0;
}

double timestamp() {
    return timestamp_from(read_clock());
}

// ---------------------------------------------------------------------------
// Identifiers

namespace {

// Bumped in a forked child, so that parent and child never mint the same
// identifiers from the copied generator state.
std::atomic<uint64_t> g_fork_generation{1};

void on_fork_child() {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Per-thread xorshift128+ generator. Trivially destructible on purpose: a
// thread_local with a destructor would run after the thread state is gone.
struct ThreadRandom {
    uint64_t state[2];
    uint64_t generation;  // 0: not seeded yet
};
thread_local ThreadRandom t_random{{0, 0}, 0};

uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void seed_thread_random(ThreadRandom& rng, uint64_t generation) {
    static std::once_flag atfork_registered;
    std::call_once(atfork_registered, [] { pthread_atfork(nullptr, nullptr, on_fork_child); });
    uint64_t seed[2] = {0, 0};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        // No entropy source: fall back to the clock and the stack address.
        ClockReading now = read_clock();
        seed[0] = static_cast<uint64_t>(now.seconds) * 1'000'000'000ULL +
                  static_cast<uint64_t>(now.nanoseconds);
        seed[1] = reinterpret_cast<uintptr_t>(&rng);
    }
    uint64_t mix = seed[0] ^ (seed[1] << 1);
    rng.state[0] = splitmix64(mix) ^ seed[1];
    rng.state[1] = splitmix64(mix);
    if ((rng.state[0] | rng.state[1]) == 0) rng.state[1] = 1;
    rng.generation = generation;
}

uint64_t next_random() {
    ThreadRandom& rng = t_random;
    uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (rng.generation != generation) seed_thread_random(rng, generation);
    uint64_t s1 = rng.state[0];
    const uint64_t s0 = rng.state[1];
    rng.state[0] = s0;
    s1 ^= s1 << 23;
    rng.state[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
    return rng.state[1] + s0;
}

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::string prefixed_ulid(const char* prefix) {
    std::string id(prefix);
    id += new_ulid();
    return id;
}

}  // namespace

namespace {

// Writes the 26 characters of a ULID at `out`.
void write_ulid(char* out, uint64_t millis, uint16_t random_high, uint64_t random_low) {
    using u128 = unsigned __int128;
    u128 value = (static_cast<u128>(millis & ((1ULL << 48) - 1)) << 80) |
                 (static_cast<u128>(random_high) << 64) | static_cast<u128>(random_low);
    // Character 1 carries bits 127..125, each later one 5 bits, down to bits 4..0.
    for (int i = 25; i >= 0; --i) {
        out[i] = kCrockford[static_cast<unsigned>(value & 31)];
        value >>= 5;
    }
}

void write_new_ulid(char* out) {
    uint64_t millis = ulid_millis(read_clock());
    auto high = static_cast<uint16_t>(next_random() >> 48);
    uint64_t low = next_random();
    write_ulid(out, millis, high, low);
}

}  // namespace

uint64_t ulid_millis(ClockReading reading) noexcept {
    if (reading.seconds < 0) return 0;
    uint64_t millis = static_cast<uint64_t>(reading.seconds) * 1000ULL +
                      static_cast<uint64_t>(reading.nanoseconds) / 1'000'000ULL;
    return millis & ((1ULL << 48) - 1);
}

std::string ulid_text(uint64_t millis, uint16_t random_high, uint64_t random_low) {
    std::string text(26, '0');
    write_ulid(text.data(), millis, random_high, random_low);
    return text;
}

std::string new_ulid() {
    std::string text(26, '0');
    write_new_ulid(text.data());
    return text;
}

FrameId new_frame_id() {
    FrameId id;
    std::memcpy(id.text.data(), "frm_", 4);
    write_new_ulid(id.text.data() + 4);
    return id;
}

std::string frame_id() {
    return prefixed_ulid("frm_");
}
std::string new_trace_id() {
    return prefixed_ulid("trc_");
}

// ---------------------------------------------------------------------------
// MessagePack writers

namespace {

[[noreturn]] void too_long() {
    throw_internal("Writing to memory, not I/O");
}

inline uint8_t* extend(Bytes& buf, size_t size) {
    return buf.extend(size);
}

inline void put(Bytes& buf, uint8_t byte) {
    buf.push_back(byte);
}

// A marker byte and a big-endian number of `bytes` bytes (at most 8).
inline size_t encode_be(uint8_t* out, uint8_t marker, uint64_t value, int bytes) {
    out[0] = marker;
    for (int i = 0; i < bytes; ++i) out[bytes - i] = static_cast<uint8_t>(value >> (8 * i));
    return static_cast<size_t>(bytes) + 1;
}

inline void put_be(Bytes& buf, uint8_t marker, uint64_t value, int bytes) {
    encode_be(extend(buf, static_cast<size_t>(bytes) + 1), marker, value, bytes);
}

// Header of a str/map/array: the fix form's base byte and maximum, then the
// 8/16/32-bit forms (str 8 has no counterpart for maps and arrays).
void write_header(Bytes& buf, size_t n, uint8_t fix_base, size_t fix_limit, int form8,
                  uint8_t form16, uint8_t form32) {
    if (n < fix_limit) {
        put(buf, static_cast<uint8_t>(fix_base + n));
    } else if (form8 >= 0 && n < 256) {
        put_be(buf, static_cast<uint8_t>(form8), n, 1);
    } else if (n < 65536) {
        put_be(buf, form16, n, 2);
    } else if (n <= UINT32_MAX) {
        put_be(buf, form32, n, 4);
    } else {
        too_long();
    }
}

}  // namespace

void write_bool(Bytes& buf, bool value) {
    put(buf, value ? 0xc3 : 0xc2);
}

void write_str_header(Bytes& buf, size_t size) {
    write_header(buf, size, 0xa0, 32, 0xd9, 0xda, 0xdb);
}

void write_long_str(Bytes& buf, std::string_view text) {
    size_t size = text.size();
    write_str_header(buf, size);
    std::memcpy(extend(buf, size), text.data(), size);
}

void write_uint(Bytes& buf, uint64_t value) {
    if (value < 128) {
        put(buf, static_cast<uint8_t>(value));
    } else if (value < 256) {
        put_be(buf, 0xcc, value, 1);
    } else if (value < 65536) {
        put_be(buf, 0xcd, value, 2);
    } else if (value <= UINT32_MAX) {
        put_be(buf, 0xce, value, 4);
    } else {
        put_be(buf, 0xcf, value, 8);
    }
}

void write_int(Bytes& buf, int64_t value) {
    if (value >= 0) {
        write_uint(buf, static_cast<uint64_t>(value));
    } else if (value >= -32) {
        put(buf, static_cast<uint8_t>(value));
    } else if (value >= INT8_MIN) {
        put_be(buf, 0xd0, static_cast<uint64_t>(value), 1);
    } else if (value >= INT16_MIN) {
        put_be(buf, 0xd1, static_cast<uint64_t>(value), 2);
    } else if (value >= INT32_MIN) {
        put_be(buf, 0xd2, static_cast<uint64_t>(value), 4);
    } else {
        put_be(buf, 0xd3, static_cast<uint64_t>(value), 8);
    }
}

void write_f64(Bytes& buf, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_be(buf, 0xcb, bits, 8);
}

void write_map_header(Bytes& buf, size_t entries) {
    write_header(buf, entries, 0x80, 16, -1, 0xde, 0xdf);
}

void write_array_header(Bytes& buf, size_t items) {
    write_header(buf, items, 0x90, 16, -1, 0xdc, 0xdd);
}

void write_raw_pair(Bytes& buf, std::string_view key, Bytes& encoded) {
    write_str(buf, key);
    if (!encoded.empty()) std::memcpy(extend(buf, encoded.size()), encoded.data(), encoded.size());
    encoded.clear();
}

void write_int_pair(Bytes& buf, std::string_view key, std::optional<uint64_t> value) {
    write_str(buf, key);
    if (value) {
        write_uint(buf, *value);
    } else {
        write_nil(buf);
    }
}

void write_f64_pair(Bytes& buf, std::string_view key, double value) {
    write_str(buf, key);
    write_f64(buf, value);
}

void write_raw_frames(Bytes& buf, RecordList&& records) {
    RecordList owned = std::move(records);
    write_array_header(buf, owned.size());
    size_t total = 0;
    for (const Bytes& record : owned) total += record.size();
    buf.reserve(buf.size() + total);
    for (Bytes& record : owned) {
        buf.append(record.data(), record.size());
        Bytes().swap(record);  // release each record's memory as soon as it is copied
    }
}

// ---------------------------------------------------------------------------
// Record buffers

namespace {

// A thread with a few records keeps a small chunk: some programs start a thread
// per task, thousands of them.
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 4 * 1024 * 1024;

size_t page_rounded(size_t size) {
    const size_t page = 4096;
    return (size + page - 1) / page * page;
}

// Chunks are mapped with their pages in place: one call fills a whole chunk,
// where touching it page by page took a fault per 4 KiB, a tenth of the cost
// of a record.
uint8_t* map_chunk(size_t capacity) {
    void* memory = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(memory);
}

void unmap_chunk(RecordBuffer::Chunk& chunk) noexcept {
    if (chunk.data != nullptr) munmap(chunk.data, chunk.capacity);
    chunk = RecordBuffer::Chunk{};
}

}  // namespace

RecordBuffer::RecordBuffer() noexcept : largest_chunk_(kLargestChunk) {}

RecordBuffer::RecordBuffer(RecordBuffer&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      spare_(std::exchange(other.spare_, Chunk{})),
      count_(std::exchange(other.count_, 0)),
      bytes_(std::exchange(other.bytes_, 0)),
      head_chunks_(std::exchange(other.head_chunks_, 0)),
      head_closed_(std::exchange(other.head_closed_, false)),
      largest_chunk_(other.largest_chunk_) {
    other.chunks_.clear();
}

RecordBuffer& RecordBuffer::operator=(RecordBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        chunks_ = std::move(other.chunks_);
        other.chunks_.clear();
        spare_ = std::exchange(other.spare_, Chunk{});
        count_ = std::exchange(other.count_, 0);
        bytes_ = std::exchange(other.bytes_, 0);
        head_chunks_ = std::exchange(other.head_chunks_, 0);
        head_closed_ = std::exchange(other.head_closed_, false);
        largest_chunk_ = other.largest_chunk_;
    }
    return *this;
}

void RecordBuffer::clear() noexcept {
    for (Chunk& chunk : chunks_) unmap_chunk(chunk);
    chunks_.clear();
    unmap_chunk(spare_);
    count_ = 0;
    bytes_ = 0;
    head_chunks_ = 0;
    head_closed_ = false;
}

void RecordBuffer::close_head() noexcept {
    if (head_closed_) return;
    head_chunks_ = chunks_.size();
    head_closed_ = true;
}

RecordBuffer::Dropped RecordBuffer::drop_oldest_tail(bool keep_newest) noexcept {
    if (!head_closed_ || chunks_.size() < head_chunks_ + (keep_newest ? 2 : 1)) return {};
    auto oldest = chunks_.begin() + static_cast<std::ptrdiff_t>(head_chunks_);
    Dropped dropped{oldest->records, oldest->used};
    count_ -= dropped.records;
    bytes_ -= dropped.bytes;
    if (spare_.data == nullptr) {
        spare_.data = oldest->data;
        spare_.capacity = oldest->capacity;
    } else {
        unmap_chunk(*oldest);
    }
    chunks_.erase(oldest);
    return dropped;
}

RecordBuffer::Chunk& RecordBuffer::chunk_with_room(size_t size) {
    if (!chunks_.empty() && chunks_.back().capacity - chunks_.back().used >= size) {
        return chunks_.back();
    }
    // Chunks grow with the buffer.
    size_t capacity =
        std::min(chunks_.empty() ? kFirstChunk : chunks_.back().capacity * 2, largest_chunk_);
    capacity = page_rounded(std::max(capacity, size));
    chunks_.reserve(chunks_.size() + 1);
    Chunk chunk;
    chunk.data = take_memory(capacity);
    chunk.capacity = capacity;
    chunks_.push_back(chunk);
    return chunks_.back();
}

// The spare chunk when it is the size wanted, else freshly mapped memory.
uint8_t* RecordBuffer::take_memory(size_t capacity) {
    if (spare_.data != nullptr) {
        if (spare_.capacity == capacity) return std::exchange(spare_, Chunk{}).data;
        unmap_chunk(spare_);
    }
    return map_chunk(capacity);
}

void RecordBuffer::append(const uint8_t* data, size_t size) {
    Chunk& chunk = chunk_with_room(size);
    std::memcpy(chunk.data + chunk.used, data, size);
    chunk.used += size;
    chunk.records += 1;
    count_ += 1;
    bytes_ += size;
}

void RecordBuffer::append_run(const uint8_t* data, size_t size, size_t records) {
    if (records == 0) return;
    chunks_.reserve(chunks_.size() + 1);
    Chunk chunk;
    chunk.capacity = page_rounded(std::max<size_t>(size, 1));
    chunk.data = map_chunk(chunk.capacity);
    std::memcpy(chunk.data, data, size);
    chunk.used = size;
    chunk.records = records;
    chunks_.push_back(chunk);
    count_ += records;
    bytes_ += size;
}

void RecordBuffer::prepend(RecordBuffer&& earlier) {
    if (earlier.chunks_.empty()) return;
    // Records put back in front are older than any tail: the head ends where
    // theirs ended, or takes them all in when theirs was still open.
    if (earlier.head_closed_) {
        head_chunks_ = earlier.head_chunks_;
        head_closed_ = true;
    } else if (head_closed_) {
        head_chunks_ += earlier.chunks_.size();
    }
    earlier.chunks_.reserve(earlier.chunks_.size() + chunks_.size());
    for (Chunk& chunk : chunks_) earlier.chunks_.push_back(chunk);
    chunks_ = std::move(earlier.chunks_);
    earlier.chunks_.clear();
    count_ += std::exchange(earlier.count_, 0);
    bytes_ += std::exchange(earlier.bytes_, 0);
}

void RecordBuffer::release_front(size_t n) noexcept {
    n = std::min(n, chunks_.size());
    for (size_t i = 0; i < n; ++i) {
        count_ -= chunks_[i].records;
        bytes_ -= chunks_[i].used;
        unmap_chunk(chunks_[i]);
    }
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(n));
    head_chunks_ -= std::min(n, head_chunks_);
}

// ---------------------------------------------------------------------------
// Companion serializer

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

Ref serialize(PyObject* function_name, PyObject* value) {
    Ref module = import_module(names().mod_pemu_serialize);
    Ref function = check(PyObject_GetAttr(module.get(), function_name));
    return check(PyObject_CallOneArg(function.get(), value));
}

Bytes call_serializer(PyObject* function_name, PyObject* value) {
    Ref result = serialize(function_name, value);
    try {
        return bytes_from_result(result.get());
    } catch (const std::bad_alloc&) {
        throw_out_of_memory();
    }
}

}  // namespace

namespace {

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
// it. The two dict look-ups were a tenth of the cost of a record, so the answer
// is kept while neither sys.modules nor the module's dict has changed: both are
// plain dicts then, and their versions tell.
class SerializerLookup {
  public:
    Ref find(bool lightweight) {
        Slot& slot = slots_[lightweight ? 1 : 0];
        PyObject* modules = PyImport_GetModuleDict();
        if (slot.function && slot.modules == modules &&
            slot.modules_version == compat::dict_version(modules) &&
            slot.module_dict_version == compat::dict_version(slot.module_dict)) {
            return Ref::borrow(slot.function.get());
        }
        slot.function = Ref();
        const Names& n = names();
        PyObject* name = lightweight ? n.dump_msgpack_lightweight_repr : n.dump_msgpack;
        Ref module = import_module(n.mod_pemu_serialize);
        // Only an entry of a plain module's own dict can be kept: the module type
        // has no attribute of that name that could come first. Another module
        // type, or a module __getattr__, may answer differently every time.
        if (Py_TYPE(module.get()) != &PyModule_Type)
            return check(PyObject_GetAttr(module.get(), name));
        PyObject* dict = PyModule_GetDict(module.get());
        PyObject* found = PyDict_GetItemWithError(dict, name);
        if (found == nullptr) {
            if (PyErr_Occurred()) throw_py_error();
            return check(PyObject_GetAttr(module.get(), name));
        }
        if (PyDict_CheckExact(modules) && PyDict_CheckExact(dict)) {
            slot.modules = modules;
            slot.modules_version = compat::dict_version(modules);
            slot.module_dict = dict;
            slot.module_dict_version = compat::dict_version(dict);
            slot.module = std::move(module);
            slot.function = Ref::borrow(found);
        }
        return Ref::borrow(found);
    }

  private:
    struct Slot {
        PyObject* modules = nullptr;
        uint64_t modules_version = 0;
        Ref module;  // keeps module_dict alive
        PyObject* module_dict = nullptr;
        uint64_t module_dict_version = 0;
        Ref function;
    };

    Slot slots_[2];
};

}  // namespace

void append_serialized(Bytes& buf, PyObject* value, bool lightweight) {
    // Kept for the life of the process, like the interned names it uses.
    static auto* lookup = new SerializerLookup();
    Ref function = lookup->find(lightweight);
    if (is_encoder_builtin(function.get(), lightweight)) {
        // The same bytes the call would return, written straight into the record.
        int status = encoder_api()->append(value, lightweight ? 1 : 0, &buf);
        if (status == kEncoderOutOfMemory) throw_out_of_memory();
        if (status < 0) throw_py_error();
        return;
    }
    Ref result = check(PyObject_CallOneArg(function.get(), value));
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

Bytes dump_msgpack(PyObject* value) {
    return call_serializer(names().dump_msgpack, value);
}

Bytes dump_msgpack_lightweight_repr(PyObject* value) {
    return call_serializer(names().dump_msgpack_lightweight_repr, value);
}

// ---------------------------------------------------------------------------
// Names and places

std::string display_text(PyObject* obj) {
    PyObject* text = PyObject_Str(obj);
    if (text == nullptr) {
        PyErr_WriteUnraisable(obj);
        const char* type_name = Py_TYPE(obj)->tp_name;
        if (type_name == nullptr) return "<unprintable object>";
        return std::string("<unprintable ") + type_name + " object>";
    }
    Ref owned = Ref::steal(text);
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
        return std::string(data, static_cast<size_t>(size));
    }
    // Lone surrogates: pass them through the encoder, then decode leniently.
    PyErr_Clear();
    Ref raw = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (raw) {
        Ref lenient = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()),
                                                      PyBytes_GET_SIZE(raw.get()), "replace"));
        if (lenient) {
            if (const char* data = PyUnicode_AsUTF8AndSize(lenient.get(), &size)) {
                return std::string(data, static_cast<size_t>(size));
            }
        }
    }
    PyErr_Clear();
    return "<unprintable object>";
}

std::string join_names(PyObject* first, PyObject* second) {
    std::string joined = display_text(first);
    joined += '.';
    joined += display_text(second);
    return joined;
}

namespace {

// Looks up `key` in a mapping: the value, nullptr for a KeyError, or
// PyErrOccurred for any other failure.
Ref lookup_item(PyObject* mapping, PyObject* key, bool& other_error) {
    other_error = false;
    PyObject* value = PyObject_GetItem(mapping, key);
    if (value != nullptr) return Ref::steal(value);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    } else {
        PyErr_Clear();
        other_error = true;
    }
    return Ref();
}

std::string module_and_qualname(PyObject* obj) {
    Ref module = check(PyObject_GetAttr(obj, names().__module__));
    Ref qualname = check(PyObject_GetAttr(obj, names().__qualname__));
    return join_names(module.get(), qualname.get());
}

Ref getattr_static(PyObject* obj, PyObject* name) {
    Ref inspect = import_module(names().mod_inspect);
    Ref function = check(PyObject_GetAttr(inspect.get(), names().getattr_static));
    return check(PyObject_CallFunctionObjArgs(function.get(), obj, name, nullptr));
}

}  // namespace

std::optional<std::string> get_qualname_inner(PyFrameObject* frame, PyObject* co_name) {
    const Names& n = names();
    auto* frame_obj = reinterpret_cast<PyObject*>(frame);
    Ref back = check(PyObject_GetAttr(frame_obj, n.f_back));
    if (back.get() == Py_None) return std::nullopt;
    bool failed = false;

    // A nested function called by its definer, or any function called from
    // module level: the caller holds it under its name.
    Ref caller_locals = check(PyObject_GetAttr(back.get(), n.f_locals));
    if (Ref function = lookup_item(caller_locals.get(), co_name, failed)) {
        return module_and_qualname(function.get());
    }
    if (failed) return std::nullopt;

    Ref locals = check(PyObject_GetAttr(frame_obj, n.f_locals));
    if (Ref self = lookup_item(locals.get(), n.self, failed)) {
        Ref attribute = getattr_static(self.get(), co_name);
        Ref builtins = import_module(n.mod_builtins);
        Ref property = check(PyObject_GetAttr(builtins.get(), n.property));
        int is_property = PyObject_IsInstance(attribute.get(), property.get());
        if (is_property < 0) throw_py_error();
        if (is_property) attribute = check(PyObject_GetAttr(attribute.get(), n.fget));
        return module_and_qualname(attribute.get());
    }
    if (failed) return std::nullopt;

    if (Ref cls = lookup_item(locals.get(), n.cls, failed)) {
        if (PyType_Check(cls.get())) {
            return module_and_qualname(getattr_static(cls.get(), co_name).get());
        }
    } else if (failed) {
        return std::nullopt;
    }

    Ref globals = check(PyObject_GetAttr(frame_obj, n.f_globals));
    if (Ref qualname = lookup_item(locals.get(), n.__qualname__, failed)) {
        Ref module_name = get_item(globals.get(), n.__name__);
        return join_names(module_name.get(), qualname.get());
    }
    if (failed) return std::nullopt;
    Ref function = check(PyObject_GetItem(globals.get(), co_name));
    return module_and_qualname(function.get());
}

namespace {

// Splits a path into its components, skipping empty ones (redundant
// separators) and "." ones, so that "/srv//app/./x" and "/srv/app/x" compare equal.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string relative_file(std::string_view cwd, std::string_view filename) {
    // Only an absolute file name can lie under the (absolute) working directory.
    if (!cwd.empty() && !filename.empty() && filename[0] == '/' && cwd[0] == '/') {
        std::vector<std::string_view> dir = path_components(cwd);
        std::vector<std::string_view> file = path_components(filename);
        if (dir.size() <= file.size() && std::equal(dir.begin(), dir.end(), file.begin())) {
            std::string path;
            for (size_t i = dir.size(); i < file.size(); ++i) {
                if (i > dir.size()) path += '/';
                path += file[i];
            }
            return path;
        }
    }
    return std::string(filename);
}

// ---------------------------------------------------------------------------
// Working directory
//
// The kept value is read and written only by the profile hook, under the
// interpreter lock. The announcements can also come from a subinterpreter with
// a lock of its own (the working directory is the whole process's), so what
// they touch is atomic or under its own mutex.

namespace working_directory {

std::atomic<bool> g_changes_in_flight{false};

namespace {

constexpr int64_t kExpiryNs = 10'000'000;

std::atomic<bool> g_watching{false};
std::atomic<uint64_t> g_generation{0};  // bumped by every announced or settled change
std::mutex g_announcers_mutex;
std::vector<PyThreadState*> g_announcers;

struct Kept {
    std::string value;
    uint64_t generation = 0;
    int64_t read_at = 0;
    bool valid = false;
};
Kept g_kept;

int64_t coarse_now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void announce(PyThreadState* thread) {
    std::lock_guard<std::mutex> lock(g_announcers_mutex);
    // Once per thread: a thread that is not traced never settles, and its
    // changes must not pile up.
    if (std::find(g_announcers.begin(), g_announcers.end(), thread) == g_announcers.end()) {
        g_announcers.push_back(thread);
    }
    g_generation.fetch_add(1);
    g_changes_in_flight.store(true);
}

int audit_hook(const char* event, PyObject*, void*) noexcept {
    std::string_view name(event);
    if (name == "pemu.watch_working_directory") {
        g_watching.store(true);
    } else if (name == "os.chdir") {  // os.fchdir announces itself so too
        try {
            announce(PyThreadState_Get());
        } catch (...) {
            // No memory to note the thread: nothing may be kept from now on.
            g_watching.store(false);
        }
    }
    return 0;
}

std::string_view read_fresh(std::string& into) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        into.clear();
    } else {
        into.assign(buffer);
    }
    return into;
}

}  // namespace

void watch() noexcept {
    static bool tried = false;
    if (tried) return;
    tried = true;
    // Another audit hook may veto ours silently: the hook proves it is in place
    // by seeing an event of its own.
    if (PySys_AddAuditHook(audit_hook, nullptr) != 0 ||
        PySys_Audit("pemu.watch_working_directory", nullptr) != 0) {
        PyErr_Clear();
    }
}

void settle(PyThreadState* thread) noexcept {
    std::lock_guard<std::mutex> lock(g_announcers_mutex);
    auto found = std::find(g_announcers.begin(), g_announcers.end(), thread);
    if (found == g_announcers.end()) return;
    g_announcers.erase(found);
    g_generation.fetch_add(1);
    g_changes_in_flight.store(!g_announcers.empty());
}

std::string_view read() {
    static std::string fresh;
    if (!g_watching.load() || g_changes_in_flight.load()) return read_fresh(fresh);
    uint64_t generation = g_generation.load();
    int64_t now = coarse_now();
    if (!g_kept.valid || g_kept.generation != generation || now - g_kept.read_at >= kExpiryNs) {
        read_fresh(g_kept.value);
        g_kept.generation = generation;
        g_kept.read_at = now;
        g_kept.valid = true;
    }
    return g_kept.value;
}

}  // namespace working_directory

// ---------------------------------------------------------------------------
// Thread identity

ThreadInfo current_thread() {
    Ref threading = import_module(names().mod_threading);
    Ref getter = check(PyObject_GetAttr(threading.get(), names().current_thread));
    Ref thread = check(PyObject_CallNoArgs(getter.get()));
    Ref name = check(PyObject_GetAttr(thread.get(), names().name));
    ThreadInfo info{require_text(name.get()), std::nullopt};
    PyObject* native_id = PyObject_GetAttr(thread.get(), names().native_id);
    if (native_id == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py_error();
        PyErr_Clear();
        return info;
    }
    Ref owned = Ref::steal(native_id);
    if (owned.get() != Py_None) info.native_id = to_u64(owned.get());
    return info;
}

}  // namespace pemu

namespace pemu {

std::optional<UserCodeCallSite> user_code_call_site(const CallFrameStack& stack,
                                                    const std::optional<FrameId>& frame_id) {
    if (!frame_id || stack.empty()) return std::nullopt;
    const CallFrame* chosen = &stack.back();
    if (chosen->id == *frame_id) {
        if (stack.size() < 2) return std::nullopt;
        chosen = &stack[stack.size() - 2];
        if (chosen->id == *frame_id) return std::nullopt;
    }
    PyObject* frame = chosen->frame.get();
    if (!PyFrame_Check(frame)) throw_conversion_error(frame, "frame");
    int line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame));
    return UserCodeCallSite{chosen->id, static_cast<int32_t>(line)};
}

void write_call_site(Bytes& buf, const std::optional<UserCodeCallSite>& site) {
    if (!site) {
        write_nil(buf);
        return;
    }
    write_map_header(buf, 2);
    write_str(buf, "call_frame_id");
    write_str(buf, site->call_frame_id.view());
    write_str(buf, "line_number");
    write_int(buf, site->line_number);
}

// Kept here, away from the record path in profiler.cpp: the writers it inlines
// would otherwise count against what the compiler inlines there.
void write_exception_record(Bytes& buf, uint64_t line, const std::optional<FrameId>& frame_id,
                            const ThreadInfo& thread, double timestamp) {
    write_map_header(buf, 7);
    write_str_pair(buf, "type", "exception");
    write_str(buf, "line");
    write_uint(buf, line);
    write_str_pair(buf, "frame_id",
                   frame_id ? std::optional<std::string_view>(frame_id->view()) : std::nullopt);
    write_str_pair(buf, "thread", thread.name);
    write_int_pair(buf, "thread_native_id", thread.native_id);
    write_f64_pair(buf, "timestamp", timestamp);
    write_str(buf, "user_code_call_site");
    write_nil(buf);
}

}  // namespace pemu
