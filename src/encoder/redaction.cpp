/*
 * Covers the parts of the secret check that need Python objects. A non-ASCII name is normalised
 * into a new str and searched for each fragment of the settings, while an ASCII one goes to the
 * table search in ascii_name_secret. A text goes to the callable kept in g_state, which must be in
 * place before final_text is called.
 */
#include "encoder/redaction.hpp"

#include <algorithm>

namespace pemu::encoder {

bool unicode_secret(const Settings& settings, PyObject* text) {
    Ref lowered = check(PyObject_CallOneArg(g_state->str_lower.get(), text));
    Ref normal = check(PyUnicode_Replace(lowered.get(), g_state->text_dash.get(),
                                         g_state->text_underscore.get(), -1));
    // With both ends wrapped, the fragment "_key_" is found in "Api-Key", searched as "_api_key_",
    // but not in "monkey", searched as "_monkey_".
    Ref left = check(PyUnicode_Concat(g_state->text_underscore.get(), normal.get()));
    Ref wrapped = check(PyUnicode_Concat(left.get(), g_state->text_underscore.get()));
    PyObject* fragments = settings.fragments.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fragments); ++i) {
        int found = PyUnicode_Contains(wrapped.get(), PyTuple_GET_ITEM(fragments, i));
        // The error value is -1, which the next test would take for a match.
        if (found < 0) throw_py_error();
        if (found) return true;
    }
    return false;
}

bool text_name_secret(const Settings& settings, const std::string& text) {
    if (is_ascii(text)) return ascii_name_secret(settings, text.data(), text.size());
    // Strict decoding would raise on an encoded lone surrogate; "surrogatepass" lets such a name
    // be checked too.
    Ref str = check(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
    return unicode_secret(settings, str.get());
}

std::string final_text(const Settings& settings, PyObject* str, Py_ssize_t size) {
    if (g_state->final_text.get() == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "pemu._encoder is not set up by pemu.serialize");
        throw_py_error();
    }
    // What is searched, as an exact str: a subclass's own methods never run.
    Ref head = check(PyUnicode_Substring(str, 0, std::min(PyUnicode_GET_LENGTH(str), kRedactScan)));
    Ref length = check(PyLong_FromSsize_t(size));
    Ref text = check(PyObject_CallFunctionObjArgs(g_state->final_text.get(), head.get(),
                                                  length.get(), settings.fragments.get(), nullptr));
    if (!PyUnicode_Check(text.get())) {
        PyErr_SetString(PyExc_TypeError, "_final_text must return a str");
        throw_py_error();
    }
    return whole_py_text(text.get());
}

}  // namespace pemu::encoder
