#include "profiler_type.hpp"

#include "monitoring.hpp"

#include <utility>

namespace pemu {

namespace {

// A call or return event past the quick looks of profile_callback. Out of
// line, so that the events those settle pay for nothing of it.
[[gnu::noinline]] int profile_event(PyObject* obj, PyFrameObject* frame, int what,
                                    PyObject* arg) noexcept {
    EventKind kind;
    if (what == PyTrace_CALL) {
        kind = EventKind::call;
    } else if (what == PyTrace_RETURN) {
        kind = EventKind::return_;
    } else {
        return 0;
    }
    if (obj == nullptr || frame == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "pemu's profile hook called without its profiler");
        }
        return -1;
    }
    if (!PyObject_TypeCheck(obj, &PemuProfilerType)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PemuProfiler'",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    // A return without a value: the frame was left by an exception.
    bool raised = arg == nullptr && what == PyTrace_RETURN;
    if (arg == nullptr) arg = Py_None;
    // Held for the event: Python code run by the profiler may drop the last
    // other reference to any of them.
    reinterpret_cast<PemuProfilerObject*>(obj)->profiler->profile(obj, frame, arg, kind, raised);
    return 0;
}

}  // namespace

int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept {
    working_directory::on_event();
    // Calls and returns of built-in functions (codes 4-6) are the most frequent
    // events by far: one comparison sends them back.
    if (what > PyTrace_RETURN) return 0;
    // Then code skipped entirely, the most frequent of the rest.
    if (obj != nullptr && frame != nullptr && Py_IS_TYPE(obj, &PemuProfilerType) &&
        reinterpret_cast<PemuProfilerObject*>(obj)->profiler->skips_at_once(frame)) {
        return 0;
    }
    return profile_event(obj, frame, what, arg);
}

namespace {

Profiler& native(PyObject* self) {
    return *reinterpret_cast<PemuProfilerObject*>(self)->profiler;
}

PyObject* method_save_request_in_db(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&] {
        native(self).save_in_db();
        Py_RETURN_NONE;
    });
}

PyObject* method_build_trace(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&] { return native(self).build_trace().release(); });
}

PyObject* method_register_threading_profiler(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"_frame", "_event", "_arg", nullptr};
    PyObject *frame, *event, *arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:register_threading_profiler",
                                     const_cast<char**>(keywords), &frame, &event, &arg)) {
        return nullptr;
    }
    PyEval_SetProfile(profile_callback, self);
    Py_RETURN_NONE;
}

// Ends the monitoring engine's delivery to this profiler and frees its tool
// id; nothing when the profiler does not hold the engine.
PyObject* method_stop_monitoring(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&] {
        stop_monitoring(self);
        Py_RETURN_NONE;
    });
}

// Whether the monitoring engine delivers its events to this profiler now.
PyObject* method_holds_monitoring(PyObject* self, PyObject*) {
    return PyBool_FromLong(holds_monitoring(self));
}

PyObject* profiler_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

int profiler_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* obj = reinterpret_cast<PemuProfilerObject*>(self);
    if (obj->profiler == nullptr) return 0;
    return obj->profiler->traverse(visit, arg);
}

// Breaking a reference cycle drops the whole native profiler: nothing can reach
// it any more, since every hook holds a reference the collector does not see.
int profiler_clear(PyObject* self) {
    auto* obj = reinterpret_cast<PemuProfilerObject*>(self);
    delete std::exchange(obj->profiler, nullptr);
    return 0;
}

void profiler_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    profiler_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef profiler_methods[] = {
    {"save_request_in_db", method_save_request_in_db, METH_NOARGS,
     "save_request_in_db($self)\n--\n\n"},
    {"build_trace", method_build_trace, METH_NOARGS, "build_trace($self)\n--\n\n"},
    {"register_threading_profiler",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(method_register_threading_profiler)),
     METH_VARARGS | METH_KEYWORDS,
     "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"},
    {"stop_monitoring", method_stop_monitoring, METH_NOARGS, "stop_monitoring($self)\n--\n\n"},
    {"holds_monitoring", method_holds_monitoring, METH_NOARGS, "holds_monitoring($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject PemuProfilerType = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool init_profiler_type() noexcept {
    PyTypeObject& type = PemuProfilerType;
    type.tp_name = "pemu._pemu.PemuProfiler";
    type.tp_basicsize = sizeof(PemuProfilerObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_doc = nullptr;
    type.tp_new = profiler_new;
    type.tp_dealloc = profiler_dealloc;
    type.tp_traverse = profiler_traverse;
    type.tp_clear = profiler_clear;
    type.tp_methods = profiler_methods;
    return PyType_Ready(&type) == 0;
}

Ref new_profiler_object(std::unique_ptr<Profiler> profiler) {
    auto* obj = PyObject_GC_New(PemuProfilerObject, &PemuProfilerType);
    if (obj == nullptr) throw_internal("could not allocate a PemuProfiler object");
    obj->profiler = profiler.release();
    PyObject_GC_Track(obj);
    return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

}  // namespace pemu
