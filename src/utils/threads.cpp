/*
 * Asks Python's threading module who the running thread is, and picks from a stack of recorded
 * calls the frame and line that made a call. The two functions share no state.
 */
#include "utils/threads.hpp"

#include "utils/errors.hpp"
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
    // Not wrapped in check(), because a missing attribute is an accepted case: AttributeError is
    // cleared and the id stays empty, while other errors are thrown.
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
    // With A below B on the stack, a frame_id of B gives A and one of C gives B; B alone with its
    // own id gives nothing.
    if (chosen->id == *frame_id) {
        if (stack.size() < 2) return std::nullopt;
        chosen = &stack[stack.size() - 2];
        if (chosen->id == *frame_id) return std::nullopt;
    }
    PyObject* frame = chosen->frame.get();
    if (!PyFrame_Check(frame)) throw_conversion_error(frame, "frame");
    auto* caller = reinterpret_cast<PyFrameObject*>(frame);
    int line = chosen->lines ? chosen->lines->line(caller) : PyFrame_GetLineNumber(caller);
    return UserCodeCallSite{chosen->id, static_cast<int32_t>(line)};
}

}  // namespace pemu
