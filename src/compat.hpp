// Shims for the C API differences between the supported interpreters (3.9 - 3.13).
// Every version test of the code base lives here, with the version that needs it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <structmember.h>  // PyMemberDef up to 3.11 (descrobject.h from 3.12)

#include <algorithm>
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#include <opcode.h>  // 3.12: RETURN_VALUE, RETURN_CONST, YIELD_VALUE
#endif
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
// 3.11 - 3.13: a frame's slots and namespace are read directly (see
// read_function_locals, unoptimized_namespace), whose layout only the
// interpreter's own headers give.
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#if PY_VERSION_HEX < 0x030D0000
#include <internal/pycore_code.h>  // 3.11, 3.12: the kinds of a code's slots
#endif
#undef Py_BUILD_CORE
#define PEMU_INTERPRETER_FRAME 1
#endif
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define PEMU_FRAME_SLOTS 1
#endif

#if PY_VERSION_HEX < 0x030A0000
// 3.9: Py_NewRef / Py_XNewRef arrived in 3.10.
static inline PyObject* Py_NewRef(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}
static inline PyObject* Py_XNewRef(PyObject* obj) {
    Py_XINCREF(obj);
    return obj;
}
#endif

namespace pemu::compat {

// The exception currently raised on this thread, moved out of the thread state
// (nullptr when none). 3.12 replaced the (type, value, traceback) triple by a
// single exception object; before, the triple is normalised so that the value
// carries its traceback.
inline PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Raises `exc` again on this thread, stealing the reference.
inline void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) return;
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// An exception pending on this thread that is only set aside and put back, as
// it was: before 3.12 it may not be an instance yet, and making it one could
// run code or need memory (for a MemoryError with the interpreter's spare
// instances gone, it is fatal), which its owner would only do later, if at all.
class PendingException {
  public:
    PendingException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &traceback_);
#endif
    }
    PendingException(const PendingException&) = delete;
    PendingException& operator=(const PendingException&) = delete;
    // Replaces whatever is pending now.
    ~PendingException() {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, traceback_);
#endif
    }

  private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
};

// The frame's globals dict, as a new reference. 3.11 made the frame struct opaque.
inline PyObject* frame_globals(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFrame_GetGlobals(frame);
#else
    return Py_NewRef(frame->f_globals);
#endif
}

// The frame's locals as the interpreter presents them, as a new reference: a dict
// up to 3.12 (refreshed from the fast locals), and from 3.13 a live write-through
// proxy for function frames (see is_locals_proxy). NULL with an exception set on
// failure.
inline PyObject* frame_locals(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFrame_GetLocals(frame);
#else
    if (PyFrame_FastToLocalsWithError(frame) < 0) return nullptr;
    if (frame->f_locals == nullptr) return PyDict_New();
    return Py_NewRef(frame->f_locals);
#endif
}

// The offset of the frame's current instruction, which fixes its line, when
// lines are worth keeping per offset: from 3.12 the interpreter finds a line by
// walking the code's location table from its start on every request (3.11
// keeps a line array per code, 3.9 and 3.10 are left as they are). False where
// the line is to be asked for every time.
constexpr bool kLinesByOffset = PY_VERSION_HEX >= 0x030C0000;
inline bool line_offset(PyFrameObject* frame, int* offset) {
#if PY_VERSION_HEX >= 0x030C0000
    *offset = PyFrame_GetLasti(frame);
    return true;
#else
    (void)frame;
    (void)offset;
    return false;
#endif
}

// A plain dict of a 3.13 function frame's variables into `*snapshot`, read in
// one pass over the frame's slots as its locals proxy's items() reads them: the
// code's variables in their order (a cell or free variable by its content),
// unbound ones left out, then the names set through the proxy. Making the
// proxy and its list of pairs cost more than reading them. 1 when read, 0 where
// the proxy is to be asked instead (other versions, code that is not a
// function's, a frame that has not started), -1 with an exception set.
#ifdef PEMU_FRAME_SLOTS
// The value a 3.13 frame's slot `i` shows as a variable, borrowed: a cell or
// free variable by its content; nullptr when unbound. A variable of an inlined
// comprehension may share a cell's name and slot kind without holding a cell.
inline PyObject* slot_variable(_PyInterpreterFrame* slots, PyCodeObject* code, int i) {
    PyObject* value = slots->localsplus[i];
    if (value == nullptr) return nullptr;
    _PyLocals_Kind kind = _PyLocals_GetKind(code->co_localspluskinds, i);
    if ((kind == CO_FAST_FREE || (kind & CO_FAST_CELL)) && PyCell_Check(value)) {
        return PyCell_GET(value);
    }
    return value;
}
#endif

inline int read_function_locals(PyFrameObject* frame, PyObject** snapshot) {
#ifdef PEMU_FRAME_SLOTS
    _PyInterpreterFrame* slots = frame->f_frame;
    PyCodeObject* code = _PyFrame_GetCode(slots);
    if (!(code->co_flags & CO_OPTIMIZED) || _PyInterpreterFrame_LASTI(slots) < 0) return 0;
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return -1;
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
        PyObject* value = slot_variable(slots, code, i);
        if (value == nullptr) continue;
        if (PyDict_SetItem(dict, PyTuple_GET_ITEM(code->co_localsplusnames, i), value) < 0) {
            Py_DECREF(dict);
            return -1;
        }
    }
    if (frame->f_extra_locals != nullptr && PyDict_Update(dict, frame->f_extra_locals) < 0) {
        Py_DECREF(dict);
        return -1;
    }
    *snapshot = dict;
    return 1;
#else
    (void)frame;
    (void)snapshot;
    return 0;
#endif
}

// The namespace of a frame running `code`, code without CO_OPTIMIZED (a class
// body, module code, exec'd code), as the frame holds it, borrowed: read from
// the frame, without the refresh that PyFrame_GetLocals makes before 3.13
// (which writes the frame's cells into the namespace through the namespace's
// own __setitem__ / __delitem__ when it is a mapping of the program's).
// nullptr for a function's frame (told by the code the caller holds already:
// every event pays for this test), or a frame without a namespace yet.
inline PyObject* unoptimized_namespace(PyFrameObject* frame, PyCodeObject* code) {
    if (code->co_flags & CO_OPTIMIZED) return nullptr;
#ifdef PEMU_INTERPRETER_FRAME
    return frame->f_frame->f_locals;
#elif PY_VERSION_HEX < 0x030B0000
    return frame->f_locals;
#else
    (void)frame;
    return nullptr;
#endif
}

namespace detail {

// Puts a slot's value under `name` into our own dict `dict` as the refresh puts
// it into the namespace: the value, or the name taken out when the slot is
// empty. The names are the code's own exact strs: no code of the program's is
// run by the look-ups.
inline int put_slot(PyObject* dict, PyObject* name, PyObject* value) {
    if (value != nullptr) return PyDict_SetItem(dict, name, value);
    int present = PyDict_Contains(dict, name);
    if (present <= 0) return present;
    return PyDict_DelItem(dict, name);
}

}  // namespace detail

// Applies to `dict`, a copy of an unoptimized frame's namespace, what the
// interpreter's refresh of that namespace would write into it, read from the
// frame's slots: before 3.13 its fast locals and cells (a cell by its content,
// an empty one taken out), never its free variables (a class body's closure
// variables stay out of the class). 3.12 also leaves out an inlined
// comprehension's hidden variables. 3.13 refreshes no namespace: nothing to
// do. 0 when done, -1 with an exception set.
inline int overlay_namespace_slots(PyFrameObject* frame, PyObject* dict) {
#if PY_VERSION_HEX < 0x030B0000
    PyCodeObject* code = frame->f_code;
    PyObject** fast = frame->f_localsplus;
    Py_ssize_t nlocals =
        std::min<Py_ssize_t>(PyTuple_GET_SIZE(code->co_varnames), code->co_nlocals);
    for (Py_ssize_t i = 0; i < nlocals; ++i) {
        if (detail::put_slot(dict, PyTuple_GET_ITEM(code->co_varnames, i), fast[i]) < 0) return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_cellvars); ++i) {
        PyObject* cell = fast[code->co_nlocals + i];
        PyObject* value = cell != nullptr && PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
        if (detail::put_slot(dict, PyTuple_GET_ITEM(code->co_cellvars, i), value) < 0) return -1;
    }
    return 0;
#elif PY_VERSION_HEX < 0x030D0000
    _PyInterpreterFrame* slots = frame->f_frame;
    PyCodeObject* code = slots->f_code;
    const char* kinds = PyBytes_AS_STRING(code->co_localspluskinds);
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
        unsigned char kind = static_cast<unsigned char>(kinds[i]);
        if (kind & CO_FAST_FREE) continue;
#if PY_VERSION_HEX >= 0x030C0000
        if (kind & CO_FAST_HIDDEN) continue;
#endif
        // A frame that has not started holds nothing yet.
        PyObject* value = slots->stacktop != 0 ? slots->localsplus[i] : nullptr;
        if (value != nullptr && (kind & CO_FAST_CELL) && PyCell_Check(value)) {
            value = PyCell_GET(value);
        }
        if (detail::put_slot(dict, PyTuple_GET_ITEM(code->co_localsplusnames, i), value) < 0) {
            return -1;
        }
    }
    return 0;
#else
    (void)frame;
    (void)dict;
    return 0;
#endif
}

namespace detail {
// Adds one variable to the pairs of function_local_pairs; false where the dict
// is to be made instead (see there).
inline bool add_local_pair(PyObject* name, PyObject* value, PyObject* skip, PyObject** names,
                           PyObject** values, Py_ssize_t capacity, Py_ssize_t& count) {
    if (!PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name)) return false;
    if (name == skip) return true;
    if (count == capacity || std::find(names, names + count, name) != names + count) return false;
    names[count] = name;
    values[count] = value;
    ++count;
    return true;
}

#if defined(PEMU_INTERPRETER_FRAME) && !defined(PEMU_FRAME_SLOTS)
#ifdef CO_FAST_HIDDEN
constexpr int fast_hidden = CO_FAST_HIDDEN;  // 3.12: a module or class comprehension's
#else
constexpr int fast_hidden = 0;
#endif

// What the 3.11 / 3.12 refresh (PyFrame_FastToLocals) writes of slot `i` of a
// started or starting function frame into its dict, borrowed: nullptr when
// unbound. A free variable holds its cell once COPY_FREE_VARS has run, which
// the refresh of a frame that has not started runs itself (`known` false: the
// dict is to be made); a cell variable holds its cell once MAKE_CELL has run,
// and before that an argument's own value.
inline PyObject* refreshed_slot(_PyInterpreterFrame* slots, PyCodeObject* code, int i, bool started,
                                bool& known) {
    PyObject* value = slots->localsplus[i];
    _PyLocals_Kind kind = _PyLocals_GetKind(code->co_localspluskinds, i);
    if (kind & fast_hidden) {
        known = value == nullptr;  // left out when unbound; else shown in some readings only
        return nullptr;
    }
    if (kind & CO_FAST_FREE) {
        known = started && value != nullptr && PyCell_Check(value);
        return known ? PyCell_GET(value) : nullptr;
    }
    if ((kind & CO_FAST_CELL) && started && value != nullptr && PyCell_Check(value)) {
        return PyCell_GET(value);
    }
    return value;
}
#endif
}  // namespace detail

// The pairs a function frame's locals dict would hold, read from the frame's
// slots in the same pass, when they can be told without the dict: into
// `names` and `values` (borrowed from the frame, valid while it is not
// running), `skip` left out. The number of pairs, or -1 where the dict is to
// be made: other versions and frames, as read_function_locals's 0; more than
// `capacity` pairs; and a name not interned or met twice (a dict would keep one
// entry for both), as names compare by identity here.
// - 3.13: as the locals proxy's items(); not for names set through the proxy,
//   whose update could move or replace entries.
// - 3.9 - 3.12: as the refresh would fill a new dict, only while the frame has
//   none: a dict once made (by the program's locals(), or a reader before)
//   keeps its own order and any names put into it, and is read instead. The
//   frame is left as it is, where the refresh would make and fill its dict,
//   which then held the frame's values until the next refresh: a variable the
//   program deleted stayed alive for as long.
inline Py_ssize_t function_local_pairs(PyFrameObject* frame, PyObject* skip, PyObject** names,
                                       PyObject** values, Py_ssize_t capacity) {
#ifdef PEMU_FRAME_SLOTS
    _PyInterpreterFrame* slots = frame->f_frame;
    PyCodeObject* code = _PyFrame_GetCode(slots);
    if (!(code->co_flags & CO_OPTIMIZED) || _PyInterpreterFrame_LASTI(slots) < 0 ||
        frame->f_extra_locals != nullptr) {
        return -1;
    }
    Py_ssize_t count = 0;
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
        PyObject* value = slot_variable(slots, code, i);
        if (value == nullptr) continue;
        PyObject* name = PyTuple_GET_ITEM(code->co_localsplusnames, i);
        if (!detail::add_local_pair(name, value, skip, names, values, capacity, count)) return -1;
    }
    return count;
#elif defined(PEMU_INTERPRETER_FRAME)
    _PyInterpreterFrame* slots = frame->f_frame;
    PyCodeObject* code = slots->f_code;
    if (!(code->co_flags & CO_OPTIMIZED) || slots->f_locals != nullptr || slots->stacktop == 0) {
        return -1;
    }
    bool started = _PyInterpreterFrame_LASTI(slots) >= 0;
    Py_ssize_t count = 0;
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
        bool known = true;
        PyObject* value = detail::refreshed_slot(slots, code, i, started, known);
        if (!known) return -1;
        if (value == nullptr) continue;
        PyObject* name = PyTuple_GET_ITEM(code->co_localsplusnames, i);
        if (!detail::add_local_pair(name, value, skip, names, values, capacity, count)) return -1;
    }
    return count;
#else
    // 3.9, 3.10: the refresh's order, its variables, then its cell and free
    // variables by their cells' contents (cells are made with the frame).
    PyCodeObject* code = frame->f_code;
    if (!(code->co_flags & CO_OPTIMIZED) || frame->f_locals != nullptr) return -1;
    PyObject** fast = frame->f_localsplus;
    Py_ssize_t nlocals =
        std::min<Py_ssize_t>(PyTuple_GET_SIZE(code->co_varnames), code->co_nlocals);
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < nlocals; ++i) {
        if (fast[i] == nullptr) continue;
        PyObject* name = PyTuple_GET_ITEM(code->co_varnames, i);
        if (!detail::add_local_pair(name, fast[i], skip, names, values, capacity, count)) return -1;
    }
    PyObject** cells = fast + code->co_nlocals;
    Py_ssize_t ncells = PyTuple_GET_SIZE(code->co_cellvars);
    for (Py_ssize_t i = 0; i < ncells + PyTuple_GET_SIZE(code->co_freevars); ++i) {
        if (cells[i] == nullptr || !PyCell_Check(cells[i])) return -1;
        PyObject* value = PyCell_GET(cells[i]);
        if (value == nullptr) continue;
        PyObject* name = i < ncells ? PyTuple_GET_ITEM(code->co_cellvars, i)
                                    : PyTuple_GET_ITEM(code->co_freevars, i - ncells);
        if (!detail::add_local_pair(name, value, skip, names, values, capacity, count)) return -1;
    }
    return count;
#endif
}

// 3.13: a function frame's locals are a FrameLocalsProxy, not a dict.
inline bool is_locals_proxy(PyObject* locals) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyFrameLocalsProxy_Check(locals);
#else
    (void)locals;
    return false;
#endif
}

// What `frame.f_locals[name]` finds, told from one fast-local slot where that
// gives the same answer: before 3.11 reading f_locals first copies every fast
// local of the frame into its locals dict, which costs more than the look-up.
enum class LocalSlot {
    bound,    // the name's slot holds `*value` (borrowed)
    unbound,  // the refresh would take the name out of the dict: KeyError
    in_dict,  // not a fast-local name: the frame's own dict `*value` (NULL: none) decides
    unknown,  // the frame's layout is not known (3.11 and later)
};

#if PY_VERSION_HEX < 0x030B0000
namespace detail {

inline bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_CHECK_INTERNED(a) && PyUnicode_CHECK_INTERNED(b)) return false;
    return PyUnicode_Compare(a, b) == 0;
}

// The last slot among `count` names of `map` that is called `name` (the refresh
// maps in order, so a later map of the same name wins), or -1.
inline Py_ssize_t last_slot(PyObject* map, Py_ssize_t count, PyObject* name) {
    for (Py_ssize_t i = count; i-- > 0;) {
        if (same_name(PyTuple_GET_ITEM(map, i), name)) return i;
    }
    return -1;
}

}  // namespace detail
#endif

inline LocalSlot frame_local_slot(PyFrameObject* frame, PyObject* name, PyObject** value) {
#if PY_VERSION_HEX < 0x030B0000
    // Mirrors PyFrame_FastToLocalsWithError: the fast locals (co_varnames, at
    // most co_nlocals of them), then the cells, then (optimized code only) the
    // free variables, each overwriting the one before.
    PyCodeObject* code = frame->f_code;
    bool optimized = (code->co_flags & CO_OPTIMIZED) != 0;
    Py_ssize_t nlocals =
        std::min<Py_ssize_t>(PyTuple_GET_SIZE(code->co_varnames), code->co_nlocals);
    Py_ssize_t ncells = PyTuple_GET_SIZE(code->co_cellvars);
    Py_ssize_t nfree = PyTuple_GET_SIZE(code->co_freevars);
    // A class body or exec namespace with locals or cells is answered the
    // same way: the slot holds what the refresh would write into the namespace
    // (through its own __setitem__, which is not run here).
    PyObject** fast = frame->f_localsplus;
    PyObject* slot = nullptr;
    bool found = false;
    Py_ssize_t i;
    if (optimized && (i = detail::last_slot(code->co_freevars, nfree, name)) >= 0) {
        slot = fast[code->co_nlocals + ncells + i];
        found = true;
    } else if ((i = detail::last_slot(code->co_cellvars, ncells, name)) >= 0) {
        slot = fast[code->co_nlocals + i];
        found = true;
    }
    if (found) {
        if (slot != nullptr) slot = PyCell_GET(slot);
    } else if (code->co_nlocals > 0 &&
               (i = detail::last_slot(code->co_varnames, nlocals, name)) >= 0) {
        slot = fast[i];
        found = true;
    }
    if (!found) {
        *value = frame->f_locals;
        return LocalSlot::in_dict;
    }
    *value = slot;
    return slot != nullptr ? LocalSlot::bound : LocalSlot::unbound;
#else
    (void)frame;
    (void)name;
    *value = nullptr;
    return LocalSlot::unknown;
#endif
}

// obj.name without an AttributeError made for a missing attribute: 1 with
// `*result` set, 0 when missing, -1 with another exception set.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// A 3.13 locals proxy's items(): a new list of (name, value) pairs, read in one
// pass over the frame's variables. The type's method is looked up once and
// called directly: the look-up through the instance cost a third of the call.
// NULL with an exception set on failure (and before 3.13, where no proxy exists).
inline PyObject* locals_proxy_items(PyObject* proxy, PyObject* items_name) {
#if PY_VERSION_HEX >= 0x030D0000
    static PyObject* items = nullptr;  // kept for the process, as the type is
    if (items == nullptr) {
        items = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyFrameLocalsProxy_Type), items_name);
        if (items == nullptr) return nullptr;
    }
    return PyObject_Vectorcall(items, &proxy, 1, nullptr);
#else
    (void)proxy;
    (void)items_name;
    PyErr_SetString(PyExc_SystemError, "no locals proxy before 3.13");
    return nullptr;
#endif
}

// The code object's qualified name (borrowed), or nullptr on 3.9 and 3.10, whose
// code objects have none.
inline PyObject* code_qualname(PyCodeObject* code) {
#if PY_VERSION_HEX >= 0x030B0000
    return code->co_qualname;
#else
    (void)code;
    return nullptr;
#endif
}

// Whether a frame whose return the 3.12 profile hook reports with None was in
// fact left by an exception: 3.12 passes None, not NULL, on an unwind. A frame
// that returned or yielded stands at that instruction; any other means it
// raised. (A generator closed or thrown into at a yield stands at the yield,
// so that case stays unseen on 3.12.) Other versions pass NULL instead.
inline bool none_return_raised(PyFrameObject* frame, PyCodeObject* code) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    int lasti = PyFrame_GetLasti(frame);
    PyObject* bytecode = PyCode_GetCode(code);  // made once per code object, then kept
    if (bytecode == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool raised = false;
    if (lasti >= 0 && lasti < PyBytes_GET_SIZE(bytecode)) {
        int op = static_cast<unsigned char>(PyBytes_AS_STRING(bytecode)[lasti]);
        raised = op != RETURN_VALUE && op != RETURN_CONST && op != YIELD_VALUE;
    }
    Py_DECREF(bytecode);
    return raised;
#else
    (void)frame;
    (void)code;
    return false;
#endif
}

// Per-code-object storage slots ("co_extra"): public but unstable from 3.12.
inline Py_ssize_t request_code_extra_index(freefunc free_function) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Eval_RequestCodeExtraIndex(free_function);
#else
    return _PyEval_RequestCodeExtraIndex(free_function);
#endif
}

inline int get_code_extra(PyObject* code, Py_ssize_t index, void** extra) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_GetExtra(code, index, extra);
#else
    return _PyCode_GetExtra(code, index, extra);
#endif
}

inline int set_code_extra(PyObject* code, Py_ssize_t index, void* extra) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_SetExtra(code, index, extra);
#else
    return _PyCode_SetExtra(code, index, extra);
#endif
}

// The code extra slot `index` of the frame's code, read straight from the
// code object (no call, no new reference) for the quick look at the start of an
// event; nullptr where the layout is not known or the slot is unset. The
// layout is the interpreter's own private one, so its use is checked once
// against get_code_extra (see peek_matches).
inline void* peek_code_extra(PyCodeObject* code, Py_ssize_t index) {
    struct CodeExtra {
        Py_ssize_t size;
        void* extras[1];
    };
    auto* extra = static_cast<const CodeExtra*>(code->co_extra);
    if (extra == nullptr || index < 0 || extra->size <= index) return nullptr;
    return extra->extras[index];
}

// The same for the code a frame runs. From 3.11 the frame struct is opaque: the
// code comes by a call, as a reference the frame's own keeps alive meanwhile.
inline void* peek_code_extra(PyFrameObject* frame, Py_ssize_t index) {
#if PY_VERSION_HEX < 0x030B0000
    return peek_code_extra(frame->f_code, index);
#else
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);
    return peek_code_extra(code, index);
#endif
}

// The type's version tag while it holds, else 0: any change to the type or to a
// base gives it a new one. Up to 3.12 a flag says whether the tag holds; 3.13
// no longer sets that flag and clears the tag itself instead.
inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// Whether a class's new __qualname__ gives it a new version tag: up to 3.12
// every attribute set on a class does; 3.13 writes the name in place and keeps
// the tag, so what is kept by tag must also be kept by the name object.
constexpr bool version_covers_qualname = PY_VERSION_HEX < 0x030D0000;

// The __qualname__ object of a class defined in Python (borrowed), nullptr for
// a static type, whose name is fixed.
inline PyObject* heap_type_qualname(PyTypeObject* type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
}

// Gives the type a version tag if it has none yet, as the interpreter's own
// attribute look-up does (the look-up of a name runs no Python code): what is
// kept per class by tag can then be kept for it too. Returns the tag (0 when
// the interpreter has run out of them).
inline unsigned int assign_type_version(PyTypeObject* type, PyObject* any_name) {
    if (unsigned int version = type_version(type)) return version;
    (void)_PyType_Lookup(type, any_name);  // borrowed or NULL, no error set
    return type_version(type);
}

// The namespace of a class, as `type.__dict__` shows it. From 3.12 a static
// builtin type keeps it per interpreter, not in tp_dict.
inline PyObject* new_type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

// A member holding an object, raising AttributeError when unset: what a class's
// __slots__ make (T_OBJECT_EX up to 3.11, Py_T_OBJECT_EX from 3.12; both 16).
constexpr int member_object_ex = 16;
// A member whose reads go through the audit hooks (READ_RESTRICTED, then PY_AUDIT_READ).
constexpr int member_audit_read = 2;

// A dict's version: every change of the dict renews it, and no other dict of
// the interpreter ever carries the same one. The field is deprecated from 3.12
// (dict watchers replace it there) but kept up to date on every interpreter
// supported.
inline uint64_t dict_version(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

}  // namespace pemu::compat
