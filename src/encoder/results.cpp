/*
 * Builds the bytes objects an encoding hands back, above all those that stand in for a value that
 * failed. take_exception pulls the pending error out of the interpreter, error_text words it, and
 * text_result packs the wording or falls back to an object prepared in init_state.
 * KeyboardInterrupt is not turned into a result.
 */
#include "encoder/results.hpp"

#include "encoder/limits.hpp"
#include "encoder/state.hpp"
#include "encoder/texts.hpp"
#include "encoder/type_names.hpp"

#include <algorithm>

namespace pemu::encoder {
namespace {

// serialize._dump's fallback: the packed text `make_text()` gives; the kept
// "<unrepresentable>" when even that can't be made (memory may be out).
template <class MakeText>
Ref text_result(MakeText&& make_text) {
    try {
        std::string text = make_text();
        if (!has_surrogate(text)) return packed_text(text);
    } catch (const PyErrOccurred&) {
        // The interrupt is rethrown with its Python error still set. Other errors are cleared,
        // since a result must not be returned while an error is pending.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        PyErr_Clear();
    } catch (const InternalError&) {
    } catch (const std::bad_alloc&) {
    }
    // Also reached when the text holds a surrogate. The object was packed once at start-up, so no
    // text has to be built here.
    return g_state->unrepresentable.copy();
}

}  // namespace

Ref bytes_object(const Bytes& packed) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packed.data()),
                                           static_cast<Py_ssize_t>(packed.size())));
}

Ref packed_text(std::string_view text) {
    Bytes packed;
    write_str(packed, text);
    return bytes_object(packed);
}

Ref take_exception() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error without exception set");
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw_py_error();
    return Ref::steal(compat::fetch_exception());
}

std::string error_text(PyObject* value, PyObject* error) {
    std::string message;
    // Read through BaseException's own descriptor, so a property named args on a subclass does not
    // run.
    Ref args = descr_get(g_state->args_descr.get(), error);
    // An error raised with the single str "bad" adds ": bad"; one with no arguments, two arguments
    // or an int adds nothing.
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 &&
        PyUnicode_CheckExact(PyTuple_GET_ITEM(args.get(), 0))) {
        PyObject* text = PyTuple_GET_ITEM(args.get(), 0);
        ready(text);
        message = ": ";
        append_text(message, text, std::min(PyUnicode_GET_LENGTH(text), kErrorText));
    }
    return concat({"<unrepresentable ", type_name(Py_TYPE(value)), ": ", type_name(Py_TYPE(error)),
                   message, ">"});
}

Ref error_result(PyObject* value, PyObject* error) {
    return text_result([&] { return error_text(value, error); });
}

Ref error_type_result(PyObject* value, std::string_view error_type) {
    return text_result([&] {
        return concat({"<unrepresentable ", type_name(Py_TYPE(value)), ": ", error_type, ">"});
    });
}

}  // namespace pemu::encoder
