#include "utils/threads.hpp"

#include "utils/errors.hpp"
#include "utils/msgpack.hpp"
#include "utils/names.hpp"
#include "utils/values.hpp"

namespace pemu {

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
