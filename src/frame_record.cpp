#include "frame_record.hpp"
#include "record_types.hpp"

#include "serializer_bridge.hpp"

#include <cstring>
#include <initializer_list>
#include <iterator>

namespace pemu {

namespace {

// The line the event's frame is at, as an unsigned number (a negative one fails).
uint64_t frame_line(const Event& ev) {
    int line;
    if constexpr (compat::kLinesByOffset) {
        std::shared_ptr<LineMemo>& lines = ev.info->lines;
        if (!lines) lines = std::make_shared<LineMemo>();
        line = lines->line(ev.frame);
    } else {
        // No memo to keep: the interpreter's own look-up is as quick.
        line = PyFrame_GetLineNumber(ev.frame);
    }
    if (line < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        throw_py_error();
    }
    return static_cast<uint64_t>(line);
}

// The qualified name of code without co_qualname (3.9, 3.10), found from the
// frame's surroundings; none when no rule finds one or a rule fails.
std::optional<std::string> looked_up_qualname(PyFrameObject* frame, PyCodeObject* code) {
    try {
        return get_qualname_inner(frame, code->co_name);
    } catch (const PyErrOccurred&) {
        // No name is no failure: the record is written without one.
        PyErr_Clear();
        return std::nullopt;
    }
}

// Drops "__builtins__" from a dict of our own. Looked up first: a failed
// delete would make and clear a KeyError on every event.
void drop_builtins(PyObject* dict) {
    int has_builtins = PyDict_Contains(dict, names().__builtins__);
    if (has_builtins < 0) throw_py_error();
    if (has_builtins > 0) check_status(PyDict_DelItem(dict, names().__builtins__));
}

// A plain dict copy of a 3.13 locals proxy, taken in one pass over the fast
// locals (its items()): a dict update would read keys() and then look each key
// up again, each look-up a scan of the code's variable names. Same keys, same
// order, same values; the proxy is only read.
Ref proxy_snapshot(PyObject* proxy) {
    Ref items = check(compat::locals_proxy_items(proxy, names().items));
    Ref snapshot = check(PyDict_New());
    if (!PyList_CheckExact(items.get())) {
        check_status(PyDict_MergeFromSeq2(snapshot.get(), items.get(), 1));
    } else {
        // The list is ours: its pairs stay alive while they are copied.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
                throw_internal("the locals proxy's items are (name, value) pairs");
            }
            check_status(PyDict_SetItem(snapshot.get(), PyTuple_GET_ITEM(pair, 0),
                                        PyTuple_GET_ITEM(pair, 1)));
        }
    }
    drop_builtins(snapshot.get());
    return snapshot;
}

// A plain dict of an unoptimized frame's namespace `ns` that is not an exact
// dict (a metaclass's __prepare__ mapping, exec() with a mapping of the
// program's as locals), made without running its code: the interpreter's
// refresh and PyDict_Copy would call its __setitem__, __delitem__, keys().
// A dict subclass's own storage is read (PyDict_Next calls none of its
// methods), exact-str keys only: a key of another type is left out, since
// putting it into a dict runs its __hash__, or with its stored hash, its __eq__
// against any key of equal hash. The frame's cells are then put in as the
// refresh would put them (read from the frame's slots). A mapping that is not
// a dict can only be read through its methods: its frame shows no locals.
// Kept out of line: every other frame takes the path around it.
[[gnu::noinline, gnu::cold]] Ref namespace_snapshot(PyFrameObject* frame, PyObject* ns) {
    Ref snapshot = check(PyDict_New());
    if (!PyDict_Check(ns)) return snapshot;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(ns, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) continue;
        // Held while copied: the copy can make the collector run finalisers
        // that change the namespace.
        Ref held_key = Ref::borrow(key);
        Ref held_value = Ref::borrow(value);
        check_status(PyDict_SetItem(snapshot.get(), held_key.get(), held_value.get()));
    }
    check_status(compat::overlay_namespace_slots(frame, snapshot.get()));
    drop_builtins(snapshot.get());
    return snapshot;
}

// The frame's variables as a dict without "__builtins__". The frame's own dict
// is never changed: when the key must go, a copy is taken. From 3.13 a function
// frame presents a live proxy that writes through to the frame, so a plain dict
// snapshot of it is taken at once. `shared` tells whether the dict is the
// frame's own (the program may change it later) rather than a copy. `code` is
// the code the frame runs.
Ref frame_locals_dict(PyFrameObject* frame, PyCodeObject* code, bool& shared) {
    shared = false;
    PyObject* read = nullptr;
    int status = compat::read_function_locals(frame, &read);
    if (status < 0) throw_py_error();
    if (status > 0) {
        Ref snapshot = Ref::steal(read);
        drop_builtins(snapshot.get());
        return snapshot;
    }
    PyObject* ns = compat::unoptimized_namespace(frame, code);
    if (ns != nullptr && !PyDict_CheckExact(ns)) return namespace_snapshot(frame, ns);
    Ref locals = check(compat::frame_locals(frame));
    if (compat::is_locals_proxy(locals.get())) return proxy_snapshot(locals.get());
    if (!PyDict_Check(locals.get())) throw_internal("frame locals are always a dict");
    int has_builtins = PyDict_Contains(locals.get(), names().__builtins__);
    if (has_builtins < 0) throw_internal("locals.get(\"__builtins__\") should not raise.");
    if (has_builtins == 0) {
        shared = true;
        return locals;
    }
    Ref copy = Ref::steal(PyDict_Copy(locals.get()));
    if (!copy || PyDict_DelItem(copy.get(), names().__builtins__) < 0) {
        throw_internal("copying the locals without \"__builtins__\" should not fail");
    }
    return copy;
}

// A function frame's locals written from its slots at once into `out`, as
// their snapshot dict is serialized, when the frame's slots tell them (see
// function_local_pairs) and the encoder needs no dict to write them: the dict
// is neither made nor read then, and the frame keeps no copy of its values
// for us. False when the snapshot is to be taken instead.
bool write_locals_from_slots(PyFrameObject* frame, Bytes& out, bool lightweight,
                             const SerializerSettings& settings) {
    // The encoder writes at most this many entries of a dict (more are cut).
    constexpr Py_ssize_t kMostPairs = 100;
    PyObject* keys[kMostPairs];
    PyObject* values[kMostPairs];
    Py_ssize_t count =
        compat::function_local_pairs(frame, names().__builtins__, keys, values, kMostPairs);
    if (count < 0) return false;
    out.clear();
    try {
        return append_serialized_pairs(out, keys, values, static_cast<size_t>(count), lightweight,
                                       settings);
    } catch (const PyErrOccurred&) {
        // The snapshot's own serialization meets the failure again, where the
        // record's error handling expects it.
        PyErr_Clear();
        return false;
    }
}

uintptr_t frame_address(PyFrameObject* frame) {
    return reinterpret_cast<uintptr_t>(frame);
}

// Keys of the frame record with the values that never change between them,
// encoded once as fixstrs back to back, at compile time: most of a record is a
// few copies of these and of what is kept per code object and per thread.
// Keys and values alternate, a key first, so every other text opens an entry.
struct Fixstrs {
    char bytes[64] = {};
    size_t size = 0;
    size_t entries = 0;  // the keys among the texts
    constexpr Fixstrs(std::initializer_list<std::string_view> texts) {
        for (std::string_view text : texts) {
            bytes[size++] = static_cast<char>(0xa0 + text.size());
            for (char c : text) bytes[size++] = c;
        }
        entries = (texts.size() + 1) / 2;
    }
    constexpr std::string_view view() const { return {bytes, size}; }
};
constexpr Fixstrs kPathKey{"path"};
constexpr Fixstrs kCallAndIdKey{"event", "call", "frame_id"};
constexpr Fixstrs kReturnAndIdKey{"event", "return", "frame_id"};
constexpr Fixstrs kArgKey{"arg"};
constexpr Fixstrs kLocalsKey{"locals"};
constexpr Fixstrs kTypeAndCallSiteKey{"type", record_types::frame, "user_code_call_site"};
constexpr Fixstrs kCallFrameIdKey{"call_frame_id"};
constexpr Fixstrs kLineNumberKey{"line_number"};

void append(Bytes& record, const Fixstrs& fixstrs) {
    record.append(fixstrs.bytes, fixstrs.size);
}

// The keys, counted as entries of `map` (their last value follows).
void append(Bytes& record, const Fixstrs& fixstrs, CountedMap& map) {
    append(record, fixstrs);
    map.add(fixstrs.entries);
}

// A frame identifier's text (always 30 characters: one fixstr).
void write_frame_id(Bytes& record, const FrameId& id) {
    static_assert(sizeof id.text < 32, "a frame identifier is a fixstr");
    uint8_t* out = record.extend(1 + sizeof id.text);
    out[0] = static_cast<uint8_t>(0xa0 + sizeof id.text);
    std::memcpy(out + 1, id.text.data(), sizeof id.text);
}

void write_frame_id(Bytes& record, const std::optional<FrameId>& id) {
    if (!id) return write_nil(record);
    write_frame_id(record, *id);
}

// The thread's "thread" and "thread_native_id" entries and the "timestamp" key,
// encoded at its first record.
constexpr size_t kThreadFieldEntries = 3;
const Bytes& thread_fields(ThreadState& thread) {
    if (thread.thread_fields.empty()) {
        const ThreadInfo& info = thread.info();
        Bytes fields;
        write_str_pair(fields, "thread", info.name);
        write_int_pair(fields, "thread_native_id", info.native_id);
        write_str(fields, "timestamp");
        thread.thread_fields = std::move(fields);
    }
    return thread.thread_fields;
}

// "user_code_call_site": a map of the caller's identifier and line, or nil.
void write_record_call_site(Bytes& record, const std::optional<UserCodeCallSite>& site) {
    if (!site) return write_nil(record);
    CountedMap map(record, 2);
    append(record, kCallFrameIdKey, map);
    write_frame_id(record, site->call_frame_id);
    append(record, kLineNumberKey, map);
    write_int(record, site->line_number);
    map.close();
}

size_t decimal_digits(uint64_t value) {
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// "path": the file part (relative to the working directory when it leads the
// file name) + ":" + the line. The file part is kept per code object for the
// working directory it was made for.
void write_path(Bytes& record, const Event& ev) {
    uint64_t line = frame_line(ev);
    // A working directory that cannot be read (deleted, too long) leaves the
    // file name as it is rather than losing the record.
    working_directory::Reading cwd = working_directory::read();
    CodeInfo& info = *ev.info;
    if (info.path_cwd_serial != cwd.serial) {
        info.path_file = relative_file(cwd.path, ev.filename);
        info.path_cwd_serial = cwd.serial;
    }
    char digits[24];
    size_t count = decimal_digits(line);
    for (size_t i = count; i-- > 0; line /= 10) digits[i] = static_cast<char>('0' + line % 10);
    append(record, kPathKey);
    write_str_header(record, info.path_file.size() + 1 + count);
    uint8_t* out = record.extend(info.path_file.size() + 1 + count);
    std::memcpy(out, info.path_file.data(), info.path_file.size());
    out[info.path_file.size()] = ':';
    std::memcpy(out + info.path_file.size() + 1, digits, count);
}

bool unchanged_globals(const CodeInfo& info, PyObject* globals) {
    return info.globals == globals && info.module_name &&
           info.globals_version == compat::dict_version(globals);
}

// "qualname": with co_qualname (3.11+) the module name and it, joined once per
// module name object; otherwise found from the frame's surroundings. The module
// name is globals["__name__"] as the dict stores it, used only when it is an
// exact str. Code run with globals that have none, or whose "__name__" is some
// other object (a template engine's compiled template, `exec(code, {})`,
// generated code), is named by its co_qualname alone ("root", "<module>"): the
// module part could only come from str() of that object, which would run the
// program's code, and the code's own qualified name still tells it apart.
void write_qualname(Bytes& record, const Event& ev) {
    auto* code = reinterpret_cast<PyCodeObject*>(ev.code.get());
    PyObject* qualname = compat::code_qualname(code);
    if (qualname == nullptr && ev.code_name != "<module>") {
        write_str_pair(record, "qualname", looked_up_qualname(ev.frame, code));
        return;
    }
    Ref globals = check(compat::frame_globals(ev.frame));
    CodeInfo& info = *ev.info;
    if (!unchanged_globals(info, globals.get())) {
        Ref module_name = stored_item(globals.get(), names().__name__);
        // Anything but an exact str names no module and is kept as None: the
        // kept name is still compared by identity, and no object of the
        // program's is kept alive by the recorder.
        if (!module_name || !PyUnicode_CheckExact(module_name.get())) {
            module_name = Ref::borrow(Py_None);
        }
        if (info.module_name.get() != module_name.get()) {
            info.qualname =
                qualified_name(module_name.get(), qualname != nullptr ? qualname : code->co_name);
            info.module_name = std::move(module_name);
        }
        info.globals = PyDict_CheckExact(globals.get()) ? globals.get() : nullptr;
        if (info.globals != nullptr) info.globals_version = compat::dict_version(info.globals);
    }
    write_str_pair(record, "qualname", info.qualname);
}

// The identifier of a returning frame's call: its entry on the stack (the top
// one, unless frames above it never returned), or the one kept for a call whose
// record failed.
// Inlined into the frame record's build even though the exception record uses
// it too: the record path must not pay for the second caller.
[[gnu::always_inline]] inline std::optional<FrameId> returning_frame_id(const ThreadState& thread,
                                                                        const Event& ev) {
    auto* frame = reinterpret_cast<PyObject*>(ev.frame);
    const CallFrameStack& stack = thread.call_frames;
    for (size_t i = stack.size(); i-- > 0;) {
        if (stack[i].frame.get() == frame) return stack[i].id;
    }
    auto found = thread.frame_ids.find(frame_address(ev.frame));
    if (found != thread.frame_ids.end()) return found->second.id;
    return std::nullopt;
}

}  // namespace

void build_frame_record(const Event& ev, bool lightweight_repr,
                        const SerializerSettings& settings) {
    ThreadState& thread = *ev.thread;
    const Bytes& fields = thread_fields(thread);
    Bytes& record = thread.record;
    record.clear();
    CountedMap map(record, 12);
    write_path(record, ev);
    write_str_pair(record, "co_name", ev.code_name);
    write_qualname(record, ev);
    map.add(3);
    // The locals are read at once, before any value of the record is written:
    // a 3.13 frame's are live.
    bool locals_written =
        write_locals_from_slots(ev.frame, thread.locals, lightweight_repr, settings);
    bool shared = false;
    Ref locals =
        locals_written
            ? Ref()
            : frame_locals_dict(ev.frame, reinterpret_cast<PyCodeObject*>(ev.code.get()), shared);
    // One reading of the clock serves the call's identifier and the timestamp.
    ClockReading now = read_clock();
    std::optional<FrameId> id = ev.is_call() ? new_frame_id(now) : returning_frame_id(thread, ev);
    append(record, ev.is_call() ? kCallAndIdKey : kReturnAndIdKey, map);
    write_frame_id(record, id);
    std::optional<UserCodeCallSite> call_site;
    try {
        call_site = user_code_call_site(thread.call_frames, id);
        append(record, kArgKey, map);
        append_serialized(record, ev.arg, lightweight_repr, settings);
        append(record, kLocalsKey, map);
        if (locals_written) {
            record.append(thread.locals.data(), thread.locals.size());
        } else {
            append_serialized(record, locals.get(), lightweight_repr, settings);
        }
    } catch (const PyErrOccurred&) {
        // The call has its identifier now: its return will carry it.
        if (ev.is_call()) {
            CallFrame& entry = thread.frame_ids[frame_address(ev.frame)];
            CallFrame replaced = std::move(entry);  // released once the map is consistent
            entry = CallFrame{Ref::borrow(reinterpret_cast<PyObject*>(ev.frame)), *id};
        }
        throw;
    }
    update_call_frames(ev, id);
    record.append(fields.data(), fields.size());
    map.add(kThreadFieldEntries);
    write_f64(record, timestamp_from(now));
    append(record, kTypeAndCallSiteKey, map);
    write_record_call_site(record, call_site);
    map.close();
}

Ref frame_locals_snapshot(PyFrameObject* frame) {
    bool shared = false;
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    Ref locals = frame_locals_dict(frame, reinterpret_cast<PyCodeObject*>(code.get()), shared);
    if (!shared) return locals;
    return check(PyDict_Copy(locals.get()));
}

// The record of a recorded frame left by an exception: the line it was left at
// and the frame's identifier. The profile hook is not shown the exception
// itself on 3.9 - 3.13, so its type and message are not known here.
void build_exception_record(const Event& ev) {
    ThreadState& thread = *ev.thread;
    const ThreadInfo& info = thread.info();
    std::optional<FrameId> id = returning_frame_id(thread, ev);
    int line = PyFrame_GetLineNumber(ev.frame);
    Bytes& record = thread.exception_record;
    record.clear();
    write_exception_record(record, line < 0 ? 0 : static_cast<uint64_t>(line), id, info,
                           pemu::timestamp());
}

// A return pops the stack by identity: the frame's own entry and every entry
// above it, which belong to frames that will not return any more; a frame that
// is not on the stack leaves it unchanged.
void update_call_frames(const Event& ev, const std::optional<FrameId>& id) {
    ThreadState& thread = *ev.thread;
    CallFrameStack& stack = thread.call_frames;
    auto* frame = reinterpret_cast<PyObject*>(ev.frame);
    if (ev.is_call()) {
        if (!id) return;
        std::shared_ptr<LineMemo> lines = ev.info != nullptr ? ev.info->lines : nullptr;
        stack.push_back(CallFrame{Ref::borrow(frame), *id, std::move(lines)});
        return;
    }
    if (!thread.frame_ids.empty()) {
        auto known = thread.frame_ids.find(frame_address(ev.frame));
        if (known != thread.frame_ids.end()) {
            CallFrame released = std::move(known->second);
            thread.frame_ids.erase(known);
        }
    }
    for (size_t i = stack.size(); i-- > 0;) {
        if (stack[i].frame.get() != frame) continue;
        // Releasing a frame can run finalisers: take the entries off the stack
        // first, so that the stack is consistent whatever that code does.
        if (i + 1 == stack.size()) {
            CallFrame popped = std::move(stack.back());
            stack.pop_back();
            return;
        }
        auto first = stack.begin() + static_cast<std::ptrdiff_t>(i);
        CallFrameStack popped(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
        stack.erase(first, stack.end());
        return;
    }
}

}  // namespace pemu
