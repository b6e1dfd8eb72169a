// The walk: serialize._Writer in C++, method by method. The output is the same,
// byte for byte, as the Python implementation's (serialize._Writer, then
// msgpack.packb), which stays the reference: serialize._dump is also the
// fallback for the rare objects the lightweight form does not describe here.
//
// Values are written straight into MessagePack; every Python-level step of the
// reference has its counterpart here, in the same order, so that the same user
// code (a repr in the default form) runs the same number of times, and the
// total budget runs out at the same item. The whole class is in this one unit:
// the compiler sees every call the walk makes per value.
#include "encoder/walk.hpp"

#include "encoder/address_reprs.hpp"
#include "encoder/big_int_texts.hpp"
#include "encoder/cut_bytes_texts.hpp"
#include "encoder/layouts.hpp"
#include "encoder/lazy_types.hpp"
#include "encoder/limits.hpp"
#include "encoder/redaction.hpp"
#include "encoder/results.hpp"
#include "encoder/scratch.hpp"
#include "encoder/state.hpp"
#include "encoder/texts.hpp"
#include "encoder/type_names.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::encoder {
namespace {

// ---------------------------------------------------------------------------
// The writer: serialize._Writer, method by method.

// The kinds of builtin value a class's flags tell, which the encoder writes
// from the base type's data or as their own text.
constexpr unsigned long kBuiltinBases = Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS |
                                        Py_TPFLAGS_TUPLE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS |
                                        Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_DICT_SUBCLASS |
                                        Py_TPFLAGS_BASE_EXC_SUBCLASS | Py_TPFLAGS_TYPE_SUBCLASS;

class Encoder {
  public:
    // Writes into `out` after what it holds.
    Encoder(Bytes& out, bool light, const Settings& settings)
        : out_(out), light_(light), settings_(settings) {}

    bool pack_failed = false;  // a text holds a lone surrogate: msgpack would refuse it

    void convert(PyObject* value, int depth) {
        budget_ -= 1;
        PyTypeObject* type = Py_TYPE(value);
        if (value == Py_None) return write_nil(out_);
        if (type == &PyBool_Type) return write_bool(out_, value == Py_True);
        if (type == &PyFloat_Type) return write_f64(out_, PyFloat_AS_DOUBLE(value));
        if (type == &PyLong_Type) return write_py_int(value);
        if (type == &PyUnicode_Type) {
            ready(value);
            budget_ -= PyUnicode_GET_LENGTH(value) / 32;
            return write_py_text(value);
        }
        if (type == &PyBytes_Type) {
            Py_ssize_t size = PyBytes_GET_SIZE(value);
            budget_ -= size / 32;
            return write_bytes(PyBytes_AS_STRING(value), size);
        }
        if (type == &PyList_Type || type == &PyTuple_Type) return array(value, type, type, depth);
        if (type == &PyDict_Type) return mapping(value, type, depth);
        convert_other(value, type, depth);
    }

    // The values nearly every record holds, written in one pass: a plain value
    // (None, a bool, a float, an int of 64 bits, an ASCII text of at most
    // MAX_STR characters that holds no secret, an object whose own text runs
    // nothing, such as a generator, in the default form), lists and tuples of
    // plain values, a dict of plain values under ASCII str keys (a frame's
    // locals), or, in the default form, an object whose attributes are such a
    // dict. The bytes are convert()'s; what the general path keeps for the
    // cases it handles besides (held references and key entries, for user code
    // that may run, cuts and keys of the same text) is not needed, since no code
    // of the program runs here and a duplicate key text needs a key that is no
    // exact str. The budget is counted as convert() counts it, and a value that
    // would reach its end, a container's cut or a cycle through one goes to
    // the general path (an object's cut for its depth or a cycle is written
    // here). False,
    // with nothing written, when the value is not of this kind; the caller then
    // starts again with convert().
    bool write_plain(PyObject* value) {
        size_t start = out_.size();
        bool written = PyDict_CheckExact(value) ? plain_dict(value) : plain_item(value, 0);
        // A text that cannot be packed is found by the caller, as after convert().
        return written ? true : undo_plain(start);
    }

    // write_plain() of a dict holding the `count` pairs (distinct exact str
    // keys) in this order, without the dict.
    bool write_plain_pairs(PyObject* const* keys, PyObject* const* values, size_t count) {
        size_t start = out_.size();
        budget_ -= 1;  // the dict's own count
        if (count > static_cast<size_t>(kMaxItems)) return undo_plain(start);
        write_map_header(out_, count);
        for (size_t i = 0; i < count; ++i) {
            if (!plain_entry(keys[i], values[i])) return undo_plain(start);
        }
        return pack_failed ? undo_plain(start) : true;
    }

    // mapping() of a dict holding the `count` pairs (distinct exact str keys, at
    // most MAX_ITEMS) in this order, at depth 0, without the dict: the same
    // entries, held while they are written. Nothing can hold the missing dict,
    // so it stands on no path.
    void write_pairs_mapping(PyObject* const* keys, PyObject* const* values, size_t count) {
        budget_ -= 1;  // the dict's own count
        size_t start = held_.size();
        for (size_t i = 0; i < count; ++i) {
            held_.push(Ref::borrow(keys[i]));
            held_.push(Ref::borrow(values[i]));
        }
        size_t header_at = out_.size();
        write_map_header(out_, count);
        auto size = static_cast<Py_ssize_t>(count);
        size_t total = write_entries(start, count, size, 0, true);
        held_.truncate(start);
        patch_container_header(out_, header_at, Container::map, count, total);
    }

  private:
    // --- plain values, for write_plain ---

    // Takes back what a plain attempt wrote; always false. A text that cannot be
    // packed is left to the general path too, which describes the whole value.
    bool undo_plain(size_t start) {
        out_.resize(start);
        budget_ = kBudget;
        pack_failed = false;
        path_size_ = 0;
        objects_ = 0;
        return false;
    }

    // Whether write_plain may write a value of this type: a method's `self`
    // ends the attempt before anything of its entry is written.
    [[gnu::always_inline]] bool plain_type(PyObject* value) const {
        PyTypeObject* type = Py_TYPE(value);
        return value == Py_None || type == &PyLong_Type || type == &PyUnicode_Type ||
               type == &PyTuple_Type || type == &PyBool_Type || type == &PyFloat_Type ||
               type == &PyList_Type || own_text_object(type) || light_generic_object(type) ||
               attribute_object(type);
    }

    // An instance of a class of the program, in the default form with no repr
    // allowed: object_map() may write it by its attributes. Whether its class
    // is plain is the layout's to tell.
    bool attribute_object(PyTypeObject* type) const {
        return !light_ && !settings_.repr_all && !settings_.repr_match &&
               (type->tp_flags & Py_TPFLAGS_HEAPTYPE) && !(type->tp_flags & kBuiltinBases);
    }

    // An object the lightweight form writes as "<T object at 0x…>", as
    // convert_other() does for what is neither a builtin value nor of a kind
    // harmless_text() knows: a generator and the other kinds with an own text,
    // or an instance of a plain class. The lightweight form is the cheapest:
    // its commonest objects take the one pass too.
    bool light_generic_object(PyTypeObject* type) const {
        if (!light_) return false;
        if (is_one_of(type, g_state->own_repr)) return true;
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || (type->tp_flags & kBuiltinBases)) {
            return false;
        }
        return !PyType_IsSubtype(type, &PyFloat_Type) && !PyType_IsSubtype(type, &PySet_Type) &&
               !PyType_IsSubtype(type, &PyFrozenSet_Type) &&
               !PyType_IsSubtype(type, &PyByteArray_Type) &&
               !PyType_IsSubtype(type, &PyModule_Type) && !is_one_of(type, g_state->harmless) &&
               !is_one_of(type, g_state->tz_aware);
    }

    // An object that describe() writes as its own text, run by no code: the
    // default form, no repr allowed that could come first.
    bool own_text_object(PyTypeObject* type) const {
        return !light_ && !settings_.repr_all && !settings_.repr_match &&
               is_one_of(type, g_state->own_repr);
    }

    bool plain_scalar(PyObject* value, int depth) {
        budget_ -= 1;
        PyTypeObject* type = Py_TYPE(value);
        if (value == Py_None) {
            write_nil(out_);
        } else if (type == &PyBool_Type) {
            write_bool(out_, value == Py_True);
        } else if (type == &PyLong_Type) {
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0) return false;  // an exact int can't fail otherwise
            write_int(out_, number);
        } else if (type == &PyUnicode_Type) {
            ready(value);
            Py_ssize_t length = PyUnicode_GET_LENGTH(value);
            if (!PyUnicode_IS_ASCII(value) || length > kMaxStr ||
                may_hold_secret(settings_, value)) {
                return false;
            }
            budget_ -= length / 32;
            write_str(out_, {static_cast<const char*>(PyUnicode_DATA(value)),
                             static_cast<size_t>(length)});
        } else if (type == &PyFloat_Type) {
            write_f64(out_, PyFloat_AS_DOUBLE(value));
        } else if (own_text_object(type) && !is_lazy(type)) {
            return write_own_text(value, type, 0);
        } else if (light_generic_object(type)) {
            write_generic_text(value);
        } else if (attribute_object(type)) {
            return plain_object(value, type, depth);
        } else {
            return false;
        }
        return true;
    }

    // object_map() of an instance of a plain class whose attributes all live in
    // its instance dict under ASCII str keys and are plain values themselves:
    // the same bytes in one pass. An object cut for its depth or a cycle is
    // written here too, as it is what a tree nested deeper than objects are
    // written meets at every record.
    bool plain_object(PyObject* value, PyTypeObject* type, int depth) {
        if (is_lazy(type)) return false;
        std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
        if (!layout->dict_only) return false;
        if (budget_ <= 0) return false;  // "size limit" is the general path's
        const char* why = depth >= kMaxDepth || objects_ >= kMaxObjectDepth ? "too deep"
                          : on_path(value)                                  ? "recursion"
                                                                            : nullptr;
        if (why != nullptr) {
            write_map_header(out_, 2);
            write_object_head(*layout);
            write_text(kEllipsis);
            write_text(why);
            return true;
        }
        Ref attributes = instance_dict(value, *layout);
        Py_ssize_t size = attributes ? PyDict_GET_SIZE(attributes.get()) : 0;
        if (size > kMaxItems) return false;
        write_map_header(out_, 1 + static_cast<size_t>(size));
        write_object_head(*layout);
        if (size == 0) return true;
        path_[path_size_++] = value;
        ++objects_;
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(attributes.get(), &pos, &key, &item)) {
            if (!plain_entry(key, item, depth + 1)) return false;
        }
        --objects_;
        --path_size_;
        return true;
    }

    // An object's first entry: nil, then its type name.
    void write_object_head(const ObjectLayout& layout) {
        write_nil(out_);
        write_text(layout.name);
    }

    // A plain value, or a list or tuple of them, at `depth`.
    bool plain_item(PyObject* value, int depth) {
        PyTypeObject* type = Py_TYPE(value);
        if (type == &PyTuple_Type || type == &PyList_Type) {
            return plain_array(value, type == &PyTuple_Type, depth);
        }
        return plain_scalar(value, depth);
    }

    // A list or tuple as array() writes it: the value after a secret option or
    // pair name is redacted.
    bool plain_array(PyObject* value, bool is_tuple, int depth) {
        budget_ -= 1;
        Py_ssize_t size = is_tuple ? PyTuple_GET_SIZE(value) : PyList_GET_SIZE(value);
        if (size > kMaxItems || depth >= kMaxDepth || budget_ <= 0 || on_path(value)) return false;
        write_array_header(out_, static_cast<size_t>(size));
        path_[path_size_++] = value;
        bool secret_next = false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (budget_ <= 0) return false;
            if (secret_next) {
                write_str(out_, kRedacted);
                budget_ -= 1;
                secret_next = false;
                continue;
            }
            PyObject* item = is_tuple ? PyTuple_GET_ITEM(value, i) : PyList_GET_ITEM(value, i);
            if (!plain_item(item, depth + 1)) return false;
            secret_next =
                settings_.redact && option_secret(settings_, item, static_cast<size_t>(i), size);
        }
        --path_size_;
        return true;
    }

    // A dict as mapping() writes it, its keys exact ASCII str.
    bool plain_dict(PyObject* dict) {
        budget_ -= 1;
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        if (size > kMaxItems) return false;
        write_map_header(out_, static_cast<size_t>(size));
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            if (!plain_entry(key, item)) return false;
        }
        return true;
    }

    // One entry of a plain dict or object at `depth`: the key as write_simple_key()
    // writes it, then its value, redacted under a secret key.
    bool plain_entry(PyObject* key, PyObject* item, int depth = 0) {
        if (budget_ <= 0 || !PyUnicode_CheckExact(key) || !plain_type(item)) return false;
        ready(key);
        Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        if (!PyUnicode_IS_ASCII(key) || length > kMaxStr) return false;
        write_str(out_,
                  {static_cast<const char*>(PyUnicode_DATA(key)), static_cast<size_t>(length)});
        KeyText text;
        text.str = key;
        if (settings_.redact && is_secret(text)) {
            write_str(out_, kRedacted);
            budget_ -= 1;
            return true;
        }
        return plain_item(item, depth + 1);
    }

    // Subclasses of the basic types are read through the base type's C data: no
    // override runs. The order of the tests is the reference's.
    void convert_other(PyObject* value, PyTypeObject* type, int depth) {
        if (PyLong_Check(value)) return write_py_int(value);
        if (PyFloat_Check(value)) return write_f64(out_, PyFloat_AS_DOUBLE(value));
        if (PyUnicode_Check(value)) {
            ready(value);
            budget_ -= std::min(PyUnicode_GET_LENGTH(value), kMaxStr + 1) / 32;
            return write_py_text(value);
        }
        if (PyBytes_Check(value)) {
            Py_ssize_t size = PyBytes_GET_SIZE(value);
            budget_ -= std::min(size, kMaxBytes + 1) / 32;
            return write_bytes(PyBytes_AS_STRING(value), size);
        }
        if (PyByteArray_Check(value)) {
            Py_ssize_t size = PyByteArray_GET_SIZE(value);
            budget_ -= std::min(size, kMaxBytes + 1) / 32;
            return write_bytes(PyByteArray_AS_STRING(value), size);
        }
        if (PyList_Check(value)) return array(value, type, &PyList_Type, depth);
        if (PyTuple_Check(value)) {
            if (!light_ && !repr_allowed(type)) {
                std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
                if (layout->tuple_fields &&
                    PyTuple_GET_SIZE(layout->tuple_fields.get()) == PyTuple_GET_SIZE(value)) {
                    return object_map(value, *layout, depth, true);
                }
            }
            return array(value, type, &PyTuple_Type, depth);
        }
        if (PySet_Check(value)) return array(value, type, &PySet_Type, depth);
        if (PyFrozenSet_Check(value)) return array(value, type, &PyFrozenSet_Type, depth);
        if (PyDict_Check(value)) return mapping(value, type, depth);
        if (light_) {
            std::optional<std::string> text = harmless_text(value, type, depth);
            return text ? write_text(*text) : write_generic_text(value);
        }
        describe(value, type, depth);
    }

    // write_text(generic_text(value)), written in place: the lightweight
    // form's commonest text, for most of the objects it meets.
    void write_generic_text(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        std::string_view name;
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
            name = known_type_name(type);
        } else {
            name = type->tp_name;  // as type_name() reads a static type's
            if (name.rfind('.') == 8 && name.substr(0, 9) == "builtins.") name.remove_prefix(9);
        }
        if (has_surrogate(name)) pack_failed = true;
        char buffer[32];
        std::string_view suffix = address_suffix(value, buffer);  // " at 0x…>"
        constexpr std::string_view kObject = "<", kKind = " object";
        write_str_header(out_, kObject.size() + name.size() + kKind.size() + suffix.size());
        out_.append(kObject.data(), kObject.size());
        out_.append(name.data(), name.size());
        out_.append(kKind.data(), kKind.size());
        out_.append(suffix.data(), suffix.size());
    }

    std::string lightweight_text(PyObject* value, PyTypeObject* type, int depth) {
        std::optional<std::string> text = harmless_text(value, type, depth);
        return text ? std::move(*text) : generic_text(value);
    }

    // --- scalars ---

    // An int (or subclass, by its value): 64-bit ones as numbers, others as text.
    void write_py_int(PyObject* value) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0) {
            if (number == -1 && PyErr_Occurred()) throw_py_error();
            return write_int(out_, number);
        }
        // Sized first: an OverflowError raised and cleared for every big int
        // cost more than the rest of its encoding.
        if (overflow > 0 && _PyLong_NumBits(value) <= 64) {
            return write_uint(out_, PyLong_AsUnsignedLongLong(value));
        }
        PyErr_Clear();  // _PyLong_NumBits fails only for ints too big to size
        // Digits, a sign, "…" or "<int of N bits>": no surrogate to look for.
        write_str(out_, big_int_text(value));
    }

    // serialize._int_text: int.__repr__, cut; too many digits for str() gives the size.
    static std::string int_text(PyObject* value) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && !(small == -1 && PyErr_Occurred())) {
            std::string out;
            append_number(out, small);
            return out;
        }
        PyErr_Clear();
        return big_int_text(value);
    }

    // int_text of an int beyond 64 bits.
    static std::string big_int_text(PyObject* value) {
        const bool exact = Py_TYPE(value) == &PyLong_Type;
        if (exact) {
            if (const std::string* known = big_int_texts().find(value)) return *known;
        }
        // int.__int__: an exact int, without a subclass's __int__.
        Ref number = check(PyLong_Type.tp_as_number->nb_int(value));
        PyObject* text = PyLong_Type.tp_repr(number.get());
        if (text != nullptr) {
            Ref owned = Ref::steal(text);
            std::string cut = cut_py_text(owned.get());
            if (exact && PyUnicode_GET_LENGTH(text) <= BigIntTexts::kLongestKept) {
                big_int_texts().remember(value, cut);
            }
            return cut;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_py_error();
        PyErr_Clear();
        Ref bits = check(PyObject_CallMethodNoArgs(number.get(), g_state->name_bit_length.get()));
        Ref bits_text = check(PyObject_Str(bits.get()));
        return concat({"<int of ", whole_py_text(bits_text.get()), " bits>"});
    }

    // --- texts and bytes ---

    void write_text(std::string_view text) {
        if (has_surrogate(text)) pack_failed = true;
        write_str(out_, text);
    }

    // A str value: its first MAX_STR characters, then "…" when longer; redacted
    // by serialize._final_text when it may hold a secret.
    void write_py_text(PyObject* str) {
        if (may_hold_secret(settings_, str))
            return write_text(final_text(settings_, str, PyUnicode_GET_LENGTH(str)));
        write_plain_text(str);
    }

    // A str value known to hold no secret: straight from its data when ASCII.
    void write_plain_text(PyObject* str) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(str);
        if (PyUnicode_IS_ASCII(str)) {
            Py_ssize_t count = std::min(length, kMaxStr);
            bool cut = length > kMaxStr;
            write_str_header(out_, static_cast<size_t>(count) + (cut ? kEllipsis.size() : 0));
            out_.append(PyUnicode_DATA(str), static_cast<size_t>(count));
            if (cut) out_.append(kEllipsis.data(), kEllipsis.size());
            return;
        }
        write_text(cut_py_text(str));
    }

    // serialize._Writer.bytes_value after the budget: binary data, or a text when cut.
    void write_bytes(const char* data, Py_ssize_t size) {
        if (size > kMaxBytes) {
            // A repr is ASCII and the rest of the text is ours: no surrogate to look for.
            static CutBytesTexts cut_texts;
            return write_str(out_, cut_texts.text(data, size));
        }
        write_bin(out_, data, static_cast<size_t>(size));
    }

    // --- containers ---

    std::string cut_container(PyTypeObject* type, Py_ssize_t size, const char* why) {
        std::string out = concat({"<", type_name(type), " of "});
        append_number(out, size);
        out.append(" items: ");
        out.append(why);
        out.push_back('>');
        return out;
    }

    static std::string more_text(Py_ssize_t count) {
        std::string out(kEllipsis);
        append_number(out, count);
        out.append(" more");
        return out;
    }

    static Py_ssize_t base_size(PyObject* value, PyTypeObject* base) {
        if (base == &PyList_Type) return PyList_GET_SIZE(value);
        if (base == &PyTuple_Type) return PyTuple_GET_SIZE(value);
        if (base == &PyDict_Type) return PyDict_GET_SIZE(value);
        if (base == reinterpret_cast<PyTypeObject*>(g_state->deque.get())) {
            // deque.__len__, not a subclass's.
            Py_ssize_t size = base->tp_as_sequence->sq_length(value);
            if (size < 0) throw_py_error();
            return size;
        }
        return PySet_GET_SIZE(value);
    }

    bool on_path(PyObject* value) const {
        return std::find(path_, path_ + path_size_, value) != path_ + path_size_;
    }

    // The first MAX_ITEMS items, held while they are written (only C code runs
    // here, so the container can't change while it is read); a tuple's items are
    // its own and can't change. Returns where they start on `held_`.
    size_t snapshot(PyObject* value, PyTypeObject* base) {
        size_t start = held_.size();
        if (base == &PyList_Type) {
            Py_ssize_t n = std::min(PyList_GET_SIZE(value), kMaxItems);
            for (Py_ssize_t i = 0; i < n; ++i) held_.push(Ref::borrow(PyList_GET_ITEM(value, i)));
        } else if (base == &PyDict_Type) {
            Py_ssize_t pos = 0, n = 0;
            PyObject *key, *item;
            while (n < kMaxItems && PyDict_Next(value, &pos, &key, &item)) {
                held_.push(Ref::borrow(key));
                held_.push(Ref::borrow(item));
                ++n;
            }
        } else if (base != &PyTuple_Type) {
            // set.__iter__ / frozenset.__iter__ of the base type, not an override.
            Ref iterator = check(base->tp_iter(value));
            for (Py_ssize_t n = 0; n < kMaxItems; ++n) {
                PyObject* item = PyIter_Next(iterator.get());
                if (item == nullptr) {
                    if (PyErr_Occurred()) throw_py_error();
                    break;
                }
                held_.push(Ref::steal(item));
            }
        }
        return start;
    }

    size_t item_count(PyObject* value, PyTypeObject* base, size_t start) const {
        if (base == &PyTuple_Type) {
            return static_cast<size_t>(std::min(PyTuple_GET_SIZE(value), kMaxItems));
        }
        return held_.size() - start;
    }

    PyObject* item(PyObject* value, PyTypeObject* base, size_t start, size_t i) const {
        return base == &PyTuple_Type ? PyTuple_GET_ITEM(value, static_cast<Py_ssize_t>(i))
                                     : held_[start + i];
    }

    // Cut markers ahead of writing a container; true when one was written.
    bool cut_before_writing(PyObject* value, PyTypeObject* type, Py_ssize_t size, int depth) {
        if (depth >= kMaxDepth) {
            write_text(cut_container(type, size, "too deep"));
        } else if (budget_ <= 0) {
            write_text(cut_container(type, size, "size limit"));
        } else if (on_path(value)) {
            write_text(concat({"<recursion: ", type_name(type), ">"}));
        } else {
            return false;
        }
        return true;
    }

    void array(PyObject* value, PyTypeObject* type, PyTypeObject* base, int depth) {
        Py_ssize_t size = base_size(value, base);
        if (cut_before_writing(value, type, size, depth)) return;
        size_t start = snapshot(value, base);
        size = base_size(value, base);
        size_t count = item_count(value, base, start);
        size_t expected = count + (static_cast<size_t>(size) > count ? 1 : 0);
        size_t header_at = out_.size();
        write_array_header(out_, expected);
        path_[path_size_++] = value;
        // ("password", x), ["--token", x]: the value after a secret name.
        bool pairs = settings_.redact && (base == &PyList_Type || base == &PyTuple_Type);
        bool secret_next = false;
        size_t written = 0;
        for (; written < count; ++written) {
            if (budget_ <= 0) break;
            if (secret_next) {
                write_text(kRedacted);
                budget_ -= 1;
                secret_next = false;
                continue;
            }
            PyObject* it = item(value, base, start, written);
            convert(it, depth + 1);
            secret_next = pairs && option_secret(settings_, it, written, size);
        }
        --path_size_;
        held_.truncate(start);
        size_t total = written;
        if (static_cast<size_t>(size) > written) {
            write_text(more_text(size - static_cast<Py_ssize_t>(written)));
            ++total;
        }
        patch_container_header(out_, header_at, Container::array, expected, total);
    }

    std::string_view entry_key(const MapEntry& entry) const {
        return std::string_view(reinterpret_cast<const char*>(out_.data()) + entry.key,
                                entry.key_size);
    }

    bool key_written(size_t first_entry, std::string_view text) const {
        for (size_t i = first_entry; i < entries_.size(); ++i) {
            if (entry_key(entries_[i]) == text) return true;
        }
        return false;
    }

    // Writes a key, recording where it lies.
    void write_key(std::string_view text) {
        MapEntry entry{};
        entry.start = out_.size();
        write_text(text);
        entry.key = out_.size() - text.size();
        entry.key_size = text.size();
        entry.value = out_.size();
        entries_.push_back(entry);
    }

    void write_simple_key(PyObject* str) {
        if (PyUnicode_IS_ASCII(str)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(str);
            MapEntry entry{};
            entry.start = out_.size();
            write_str_header(out_, static_cast<size_t>(n));
            entry.key = out_.size();
            entry.key_size = static_cast<size_t>(n);
            out_.append(PyUnicode_DATA(str), entry.key_size);
            entry.value = out_.size();
            entries_.push_back(entry);
            return;
        }
        write_key(whole_py_text(str));
    }

    void mapping(PyObject* value, PyTypeObject* type, int depth) {
        Py_ssize_t size = PyDict_GET_SIZE(value);
        if (cut_before_writing(value, type, size, depth)) return;
        size_t start = snapshot(value, &PyDict_Type);
        size = PyDict_GET_SIZE(value);
        size_t count = (held_.size() - start) / 2;
        size_t expected = count + (static_cast<size_t>(size) > count ? 1 : 0);
        size_t header_at = out_.size();
        write_map_header(out_, expected);
        path_[path_size_++] = value;
        // The keys of one dict: no two are the same object, so a key that is
        // its own text can't repeat another's.
        size_t total = write_entries(start, count, size, depth, true);
        --path_size_;
        held_.truncate(start);
        patch_container_header(out_, header_at, Container::map, expected, total);
    }

    // Writes the `count` key/item pairs held from `start` as a map's entries,
    // then "…N more" when `size` is more than were written; returns how many
    // entries it wrote. `distinct_keys`: no two keys are the same object.
    size_t write_entries(size_t start, size_t count, Py_ssize_t size, int depth,
                         bool distinct_keys) {
        size_t first_entry = entries_.size();
        bool all_simple = distinct_keys;  // every key so far its own text: no duplicate possible
        for (size_t i = 0; i < count; ++i) {
            if (budget_ <= 0) break;
            PyObject* key = held_[start + 2 * i];
            KeyText text = map_key_text(key, depth + 1);
            bool secret = settings_.redact && is_secret(text);
            if (text.str != nullptr && all_simple) {
                write_simple_key(text.str);
            } else {
                if (text.str != nullptr) text.text = whole_py_text(text.str);
                all_simple = false;
                if (key_written(first_entry, text.text)) {
                    // Distinct keys with the same text (1 and "1"): keep both.
                    for (int64_t n = 2;; ++n) {
                        std::string numbered = text.text + " (";
                        append_number(numbered, n);
                        numbered.push_back(')');
                        if (!key_written(first_entry, numbered)) {
                            text.text = std::move(numbered);
                            break;
                        }
                    }
                }
                write_key(text.text);
            }
            if (secret) {
                write_text(kRedacted);
                budget_ -= 1;
            } else {
                convert(held_[start + 2 * i + 1], depth + 1);
            }
        }
        size_t written = entries_.size() - first_entry;
        size_t total = written;
        if (static_cast<size_t>(size) > written) {
            std::string more = more_text(size - static_cast<Py_ssize_t>(written));
            size_t found = first_entry;
            while (found < entries_.size() && entry_key(entries_[found]) != more) ++found;
            if (found < entries_.size()) {
                // A key with the marker's very text: the marker's value replaces its value.
                size_t end = found + 1 < entries_.size() ? entries_[found + 1].start : out_.size();
                uint8_t marker[4] = {0xa3, 0xe2, 0x80, 0xa6};
                out_.replace(entries_[found].value, end - entries_[found].value, marker, 4);
            } else {
                write_text(more);
                write_text(kEllipsis);
                ++total;
            }
        }
        entries_.resize_down(first_entry);
        return total;
    }

    // --- other objects, in the default form ---

    bool repr_allowed(PyTypeObject* type) {
        if (settings_.repr_all) return true;
        if (!settings_.repr_match) return false;
        std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
        if (layout->allowed_serial != settings_.serial) {
            Ref name = check(PyUnicode_DecodeUTF8(layout->name.data(),
                                                  static_cast<Py_ssize_t>(layout->name.size()),
                                                  "surrogatepass"));
            Ref match = check(PyObject_CallOneArg(settings_.repr_match.get(), name.get()));
            layout->allowed = match.get() != Py_None;
            layout->allowed_serial = settings_.serial;
        }
        return layout->allowed;
    }

    // A bound method of a lazy object: its repr would be the object's.
    static bool lazy_method(PyObject* value, PyTypeObject* type) {
        return type == &PyMethod_Type && is_lazy(Py_TYPE(PyMethod_GET_SELF(value)));
    }

    // serialize._Writer.describe: an object by what it holds; its own text where
    // that runs nothing of the program's, or its repr where the settings allow it.
    void describe(PyObject* value, PyTypeObject* type, int depth) {
        if (is_lazy(type)) return write_text(generic_text(value));
        if (repr_allowed(type) && !lazy_method(value, type)) {
            if (write_known_address_repr(value, type)) return;
            // The repr written from its own data, not copied into a text first.
            Repr repr = object_repr(value, type);
            if (repr.str) return write_plain_text(repr.str.get());
            return write_text(repr.text);
        }
        std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
        if (!layout->plain) {
            auto* deque = reinterpret_cast<PyTypeObject*>(g_state->deque.get());
            if (deque != nullptr && PyType_IsSubtype(type, deque)) {
                return array(value, type, deque, depth);
            }
            if (write_own_text(value, type, depth)) return;
        }
        object_map(value, *layout, depth, false);
    }

    // The own text of an object of a kind whose text runs nothing of the
    // program's, searched as a repr is (an exception's message may hold a
    // secret); false for other objects.
    bool write_own_text(PyObject* value, PyTypeObject* type, int depth) {
        if (is_one_of(type, g_state->own_repr) || type == &PyFunction_Type) {
            // Their reprs are a fixed text and an address: kept by prefix.
            if (write_known_address_repr(value, type)) return true;
            Ref text = check(PyObject_Repr(value));
            remember_address_repr(value, type, text.get());
            write_searched_text(cut_py_text(text.get()));
            return true;
        }
        std::optional<std::string> text = own_text(value, type, depth);
        if (!text) return false;
        write_searched_text(*text);
        return true;
    }

    // A text made here, written as a repr's is: counted, redacted and cut.
    void write_searched_text(const std::string& text) {
        Ref str = check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                             "surrogatepass"));
        budget_ -= std::min(PyUnicode_GET_LENGTH(str.get()), kMaxStr + 1) / 32;
        write_py_text(str.get());
    }

    // serialize._Writer.own_text.
    std::optional<std::string> own_text(PyObject* value, PyTypeObject* type, int depth) {
        if (is_one_of(type, g_state->own_repr)) return repr_text(value);
        if (std::optional<std::string> text = harmless_text(value, type, depth)) return text;
        std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
        if (layout->is_enum) return enum_text(value, type, *layout, depth);
        return std::nullopt;
    }

    // "<Color.RED: 1>", from the member's own data.
    std::optional<std::string> enum_text(PyObject* value, PyTypeObject* type,
                                         const ObjectLayout& layout, int depth) {
        Ref attributes = instance_dict(value, layout);
        if (!attributes) return std::nullopt;
        Ref item = dict_item(attributes.get(), g_state->name_value.get());
        if (!item) return std::nullopt;
        Ref name = dict_item(attributes.get(), g_state->name_member_name.get());
        std::string shown = key_text(item.get(), depth + 1, true);
        std::string label = short_type_name(type);
        if (name && PyUnicode_Check(name.get())) {
            label.push_back('.');
            label.append(whole_py_text(name.get()));
        }
        return cut_text(concat({"<", label, ": ", shown, ">"}));
    }

    // type.__name__: the heap type's own name, or a static type's after its module.
    static std::string short_type_name(PyTypeObject* type) {
        if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
            return whole_py_text(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
        }
        std::string_view name = type->tp_name;
        size_t dot = name.rfind('.');
        return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
    }

    // dict[key] for an exact str key, held; empty when absent.
    static Ref dict_item(PyObject* dict, PyObject* key) {
        PyObject* found = PyDict_GetItemWithError(dict, key);
        if (found == nullptr && PyErr_Occurred()) throw_py_error();
        return Ref::borrow(found);
    }

    // The object's instance dict, read through its class's descriptor for it.
    static Ref instance_dict(PyObject* value, const ObjectLayout& layout) {
        if (layout.dict_descr == nullptr) return Ref();
        Ref found = read_descriptor(layout.dict_descr, value);
        return found && PyDict_Check(found.get()) ? std::move(found) : Ref();
    }

    // Why an object is not written with its attributes, or nullptr.
    const char* object_cut(PyObject* value, int depth) const {
        if (depth >= kMaxDepth || objects_ >= kMaxObjectDepth) return "too deep";
        if (budget_ <= 0) return "size limit";
        if (on_path(value)) return "recursion";
        return nullptr;
    }

    void hold_pair(PyObject* key, Ref item) {
        held_.push(Ref::borrow(key));
        held_.push(std::move(item));
    }

    // serialize._object_attributes: the first MAX_ITEMS attributes, slots
    // first, onto `held_`; returns how many there are. `distinct` tells
    // whether they all came from the instance dict.
    Py_ssize_t hold_attributes(PyObject* value, const ObjectLayout& layout, bool& distinct) {
        Py_ssize_t size = 0;
        Py_ssize_t held = 0;
        for (const ObjectLayout::Member& member : layout.members) {
            Ref item = read_descriptor(member.descr, value);
            if (!item) continue;
            ++size;
            if (held < kMaxItems) {
                hold_pair(member.name, std::move(item));
                ++held;
            }
        }
        distinct = size == 0;
        Ref attributes = instance_dict(value, layout);
        if (!attributes) return size;
        size += PyDict_GET_SIZE(attributes.get());
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (held < kMaxItems && PyDict_Next(attributes.get(), &pos, &key, &item)) {
            hold_pair(key, Ref::borrow(item));
            ++held;
        }
        return size;
    }

    // serialize._field_values: each field from its slot, else the instance dict.
    Py_ssize_t hold_fields(PyObject* value, const ObjectLayout& layout) {
        Ref attributes = instance_dict(value, layout);
        Py_ssize_t size = 0;
        for (const Ref& name : layout.fields) {
            Ref item;
            for (const ObjectLayout::Member& member : layout.members) {
                if (member.name == name.get() || PyUnicode_Compare(member.name, name.get()) == 0) {
                    item = read_descriptor(member.descr, value);
                    break;
                }
            }
            if (!item && attributes) item = dict_item(attributes.get(), name.get());
            if (!item) continue;
            if (size < kMaxItems) hold_pair(name.get(), std::move(item));
            ++size;
        }
        return size;
    }

    // A named tuple's items under their field names.
    Py_ssize_t hold_tuple_fields(PyObject* value, const ObjectLayout& layout) {
        PyObject* names = layout.tuple_fields.get();
        Py_ssize_t size = PyTuple_GET_SIZE(names);
        for (Py_ssize_t i = 0; i < std::min(size, kMaxItems); ++i) {
            hold_pair(PyTuple_GET_ITEM(names, i), Ref::borrow(PyTuple_GET_ITEM(value, i)));
        }
        return size;
    }

    // The attributes to write of `value` onto `held_` (serialize._Writer.attributes).
    Py_ssize_t hold_object(PyObject* value, const ObjectLayout& layout, bool from_tuple,
                           bool& distinct) {
        distinct = false;
        if (from_tuple) return hold_tuple_fields(value, layout);
        if (layout.has_fields) return hold_fields(value, layout);
        return hold_attributes(value, layout, distinct);
    }

    // serialize._Writer.object_map: {nil: type name, attribute: value, ...}. No
    // dict is written with a nil key, so a reader tells an object from a dict.
    void object_map(PyObject* value, const ObjectLayout& layout, int depth, bool from_tuple) {
        if (const char* why = object_cut(value, depth)) {
            write_map_header(out_, 2);
            write_object_head(layout);
            write_text(kEllipsis);
            write_text(why);
            return;
        }
        size_t start = held_.size();
        bool distinct = false;
        Py_ssize_t size = hold_object(value, layout, from_tuple, distinct);
        size_t count = (held_.size() - start) / 2;
        size_t expected = 1 + count + (static_cast<size_t>(size) > count ? 1 : 0);
        size_t header_at = out_.size();
        write_map_header(out_, expected);
        write_object_head(layout);
        path_[path_size_++] = value;
        ++objects_;
        size_t total = 1 + write_entries(start, count, size, depth, distinct);
        --objects_;
        --path_size_;
        held_.truncate(start);
        patch_container_header(out_, header_at, Container::map, expected, total);
    }

    // serialize._Writer.described_text: what the default form writes of
    // `value`, as text, where a text is wanted.
    std::string described_text(PyObject* value, PyTypeObject* type, int depth) {
        if (PyByteArray_Check(value)) {
            return concat({"bytearray(",
                           bytes_text(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value)),
                           ")"});
        }
        auto* deque = reinterpret_cast<PyTypeObject*>(g_state->deque.get());
        PyTypeObject* base = nullptr;
        std::string opener, closer;
        if (PyDict_Check(value)) {
            base = &PyDict_Type, opener = "{", closer = "}";
        } else if (PyList_Check(value)) {
            base = &PyList_Type, opener = "[", closer = "]";
        } else if (PySet_Check(value)) {
            if (PySet_GET_SIZE(value) == 0) return "set()";
            base = &PySet_Type, opener = "{", closer = "}";
        } else if (deque != nullptr && PyType_IsSubtype(type, deque)) {
            base = deque, opener = "deque([", closer = "])";
        } else {
            opener = type_name(type) + "(", closer = ")";
        }
        bool too_deep = depth >= kMaxDepth || (base == nullptr && objects_ >= kMaxObjectDepth);
        if (too_deep || budget_ <= 0 || on_path(value)) {
            return concat({opener, kEllipsis, closer});
        }
        std::string out = std::move(opener);
        append_text_parts(out, value, type, base, depth);
        out.append(closer);
        return cut_text(std::move(out));
    }

    // The texts of the items of `value`, joined, and "…N more".
    void append_text_parts(std::string& out, PyObject* value, PyTypeObject* type,
                           PyTypeObject* base, int depth) {
        bool is_object = base == nullptr;
        size_t start = held_.size();
        Py_ssize_t size;
        bool pairs = is_object || base == &PyDict_Type;
        if (is_object) {
            std::shared_ptr<ObjectLayout> layout = object_layouts().of(type);
            bool distinct = false;
            size = hold_object(value, *layout, false, distinct);
        } else {
            snapshot(value, base);
            size = base_size(value, base);
        }
        size_t count = (held_.size() - start) / (pairs ? 2 : 1);
        path_[path_size_++] = value;
        objects_ += is_object;
        size_t written = 0;
        for (; written < count; ++written) {
            if (budget_ <= 0) break;
            budget_ -= 1;
            if (written > 0) out.append(", ");
            if (!pairs) {
                out.append(key_text(held_[start + written], depth + 1, true));
            } else {
                append_item_text(out, held_[start + 2 * written], held_[start + 2 * written + 1],
                                 depth, is_object);
            }
        }
        objects_ -= is_object;
        --path_size_;
        held_.truncate(start);
        if (static_cast<size_t>(size) > written) {
            if (written > 0) out.append(", ");
            out.append(more_text(size - static_cast<Py_ssize_t>(written)));
        }
    }

    // "'key': item", or "name=item" for an object's attribute.
    void append_item_text(std::string& out, PyObject* key, PyObject* item, int depth,
                          bool is_object) {
        KeyText plain;
        plain.text = key_text(key, depth + 1, false);
        std::string shown = settings_.redact && is_secret(plain) ? std::string(kQuotedRedacted)
                                                                 : key_text(item, depth + 1, true);
        if (is_object) {
            out.append(plain.text);
            out.push_back('=');
        } else {
            out.append(key_text(key, depth + 1, true));
            out.append(": ");
        }
        out.append(shown);
    }

    // --- dict keys ---

    KeyText map_key_text(PyObject* key, int depth) {
        KeyText text;
        if (PyUnicode_CheckExact(key)) {
            ready(key);
            if (PyUnicode_GET_LENGTH(key) <= kMaxStr) {
                text.str = key;
                return text;
            }
        }
        text.text = key_text(key, depth, false);
        return text;
    }

    // serialize._Writer.key_text. Inside a tuple key or an exception's arguments
    // (`nested`) texts are quoted, as repr shows them.
    std::string key_text(PyObject* key, int depth, bool nested) {
        PyTypeObject* type = Py_TYPE(key);
        if (PyUnicode_Check(key)) {
            ready(key);
            if (!nested) return cut_py_text(key);
            Ref head = check(PyUnicode_Substring(key, 0, kMaxStr + 1));
            Ref quoted = check(PyUnicode_Type.tp_repr(head.get()));
            return cut_py_text(quoted.get());
        }
        if (key == Py_None) return "None";
        if (type == &PyBool_Type) return key == Py_True ? "True" : "False";
        if (PyLong_Check(key)) return int_text(key);
        if (PyFloat_Check(key)) return float_repr(PyFloat_AS_DOUBLE(key));
        if (PyBytes_Check(key)) return bytes_text(PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
        if (PyTuple_Check(key)) return sequence_text(key, type, &PyTuple_Type, depth);
        if (PyFrozenSet_Check(key)) return sequence_text(key, type, &PyFrozenSet_Type, depth);
        return object_text(key, type, depth);
    }

    std::string sequence_text(PyObject* value, PyTypeObject* type, PyTypeObject* base, int depth) {
        Py_ssize_t size = base_size(value, base);
        if (depth >= kMaxDepth || budget_ <= 0) {
            return cut_container(type, size, depth >= kMaxDepth ? "too deep" : "size limit");
        }
        size_t start = snapshot(value, base);
        size = base_size(value, base);
        size_t count = item_count(value, base, start);
        std::string out = base == &PyTuple_Type ? "(" : "frozenset({";
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) out.append(", ");
            out.append(key_text(item(value, base, start, i), depth + 1, true));
        }
        held_.truncate(start);
        if (static_cast<size_t>(size) > count) {
            if (count > 0) out.append(", ");
            out.append(more_text(size - static_cast<Py_ssize_t>(count)));
        }
        if (base == &PyTuple_Type) {
            if (size == 1) out.push_back(',');
            out.push_back(')');
        } else {
            out.append("})");
        }
        return cut_text(std::move(out));
    }

    // --- redaction ---

    // Inlined into both of its callers (the general path and the one pass): as
    // an outlined call it cost the general path a tenth of a method's event.
    [[gnu::always_inline]] bool is_secret(const KeyText& key) const {
        if (key.str != nullptr) return str_name_secret(settings_, key.str);
        return text_name_secret(settings_, key.text);
    }

    // --- other objects ---

    // A repr to write: the str when it holds no secret, otherwise the text that
    // stands for it (a lazy object's, a failed repr's, a redacted one).
    struct Repr {
        Ref str;
        std::string text;
    };

    Repr object_repr(PyObject* value, PyTypeObject* type) {
        if (is_lazy(type)) return {Ref(), generic_text(value)};
        PyObject* text = PyObject_Repr(value);
        if (text == nullptr) {
            Ref error = take_exception();
            return {Ref(), error_text(value, error.get())};
        }
        Ref owned = Ref::steal(text);
        remember_address_repr(value, type, text);
        budget_ -= std::min(PyUnicode_GET_LENGTH(text), kMaxStr + 1) / 32;
        // A repr is searched like any text ("User(password='…')"), never parsed.
        if (may_hold_secret(settings_, text)) {
            return {Ref(),
                    final_text(settings_, text, std::min(PyUnicode_GET_LENGTH(text), kRedactScan))};
        }
        return {std::move(owned), {}};
    }

    // serialize._Writer.object_text: another object as text, where a text is
    // wanted (inside a dict key or an exception's arguments).
    std::string object_text(PyObject* value, PyTypeObject* type, int depth) {
        if (light_) return lightweight_text(value, type, depth);
        if (is_lazy(type)) return generic_text(value);
        if (repr_allowed(type) && !lazy_method(value, type)) {
            Repr repr = object_repr(value, type);
            return repr.str ? cut_py_text(repr.str.get()) : std::move(repr.text);
        }
        if (std::optional<std::string> text = own_text(value, type, depth)) return std::move(*text);
        return described_text(value, type, depth);
    }

    // The text object_text would write for a repr of AddressReprs' kind already
    // met: the same bytes and budget, with no repr run. False when unknown, or
    // when the text is cut or searched for secrets (object_text does that).
    bool write_known_address_repr(PyObject* value, PyTypeObject* type) {
        std::optional<AddressReprs::Key> key = AddressReprs::key_of(value, type);
        if (!key) return false;
        const AddressReprs::Entry* entry = address_reprs().find(*key, settings_);
        if (entry == nullptr) return false;
        char buffer[32];
        std::string_view suffix = address_suffix(value, buffer);
        auto length = static_cast<Py_ssize_t>(entry->prefix.size() + suffix.size());
        if (length > kMaxStr) return false;
        if (entry->secret && settings_.redact && length >= settings_.min_secret_text) return false;
        budget_ -= length / 32;
        write_str_header(out_, static_cast<size_t>(length));
        out_.append(entry->prefix.data(), entry->prefix.size());
        out_.append(suffix.data(), suffix.size());
        return true;
    }

    // Keeps the text before the address of a repr of AddressReprs' kind. Whether
    // the whole may hold a secret is decided by the prefix and the space after
    // it: the rest (" at 0x", hex digits, ">") starts and ends no match.
    void remember_address_repr(PyObject* value, PyTypeObject* type, PyObject* text) {
        if (!PyUnicode_IS_ASCII(text) || PyUnicode_GET_LENGTH(text) > kMaxStr) return;
        std::optional<AddressReprs::Key> key = AddressReprs::key_of(value, type);
        if (!key) return;
        char buffer[32];
        std::string_view suffix = address_suffix(value, buffer);
        std::string_view whole(static_cast<const char*>(PyUnicode_DATA(text)),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
        if (whole.size() <= suffix.size() || whole.substr(whole.size() - suffix.size()) != suffix) {
            return;
        }
        std::string scanned(whole.substr(0, whole.size() - suffix.size()));
        scanned.push_back(' ');
        bool secret = text_may_hold_secret(
            settings_, reinterpret_cast<const Py_UCS1*>(scanned.data()), scanned.size());
        scanned.pop_back();
        address_reprs().remember(*key, scanned, secret, settings_);
    }

    static std::string repr_text(PyObject* value) {
        return cut_py_text(check(PyObject_Repr(value)).get());
    }

    // serialize._Writer.harmless_text: describes `value` without running any of
    // the recorded program's code, if it is of a kind known to be harmless.
    std::optional<std::string> harmless_text(PyObject* value, PyTypeObject* type, int depth) {
        if (is_one_of(type, g_state->harmless)) return repr_text(value);
        if (is_one_of(type, g_state->tz_aware)) {
            Ref tz =
                check(PyObject_GetAttr(value, g_state->name_tzinfo.get()));  // a slot of the C type
            if (tz.get() == Py_None ||
                Py_TYPE(tz.get()) == reinterpret_cast<PyTypeObject*>(g_state->timezone.get())) {
                return repr_text(value);
            }
            return generic_text(value);
        }
        if (type == &PyModule_Type) {
            Ref dict = check(PyObject_GetAttr(value, g_state->name_dict.get()));
            if (!PyDict_Check(dict.get())) throw NeedsFallback{};
            PyObject* name = PyDict_GetItemWithError(dict.get(), g_state->name_name.get());
            if (name == nullptr && PyErr_Occurred()) throw_py_error();
            if (name == nullptr || !PyUnicode_CheckExact(name)) return generic_text(value);
            Ref held = Ref::borrow(name);
            return concat(
                {"<module ", whole_py_text(check(PyUnicode_Type.tp_repr(name)).get()), ">"});
        }
        if (PyType_Check(value)) {
            return concat({"<class '", type_name(reinterpret_cast<PyTypeObject*>(value)), "'>"});
        }
        if (type == &PyMethod_Type) {
            PyObject* function = PyMethod_GET_FUNCTION(value);
            if (Py_TYPE(function) != &PyFunction_Type) return generic_text(value);
            // Always a str (the setter checks), read as such even from a subclass.
            PyObject* qualname = reinterpret_cast<PyFunctionObject*>(function)->func_qualname;
            return concat({"<bound method ", whole_py_text(qualname), " of ",
                           generic_text(PyMethod_GET_SELF(value)), ">"});
        }
        if (PyExceptionInstance_Check(value)) {
            Ref args = descr_get(g_state->args_descr.get(), value);
            if (!args) throw NeedsFallback{};
            if (depth >= kMaxDepth) return concat({type_name(type), "(", kEllipsis, ")"});
            if (!PyTuple_Check(args.get())) throw NeedsFallback{};
            Py_ssize_t size = PyTuple_GET_SIZE(args.get());
            std::string out = type_name(type) + "(";
            for (Py_ssize_t i = 0; i < std::min(size, kMaxItems); ++i) {
                if (i > 0) out.append(", ");
                out.append(key_text(PyTuple_GET_ITEM(args.get(), i), depth + 1, true));
            }
            if (size > kMaxItems) {
                out.append(", ");
                out.append(more_text(size - kMaxItems));
            }
            out.push_back(')');
            return cut_text(std::move(out));
        }
        return std::nullopt;
    }

    Bytes& out_;  // the output, maybe after a record's first bytes
    const bool light_;
    const Settings& settings_;
    int64_t budget_ = kBudget;
    PyObject* path_[kMaxDepth + 1];  // containers being written, to catch cycles
    int path_size_ = 0;
    int objects_ = 0;  // objects being written with their attributes
    RefStack held_;
    SmallVec<MapEntry, kMaxItems + 28> entries_;  // keys of the maps being written, innermost last
};

// The Python implementation's bytes for `value`, written under `settings`.
Ref fallback_result(PyObject* value, bool light, const Settings& settings) {
    PyObject* repr_match = settings.repr_match ? settings.repr_match.get() : Py_None;
    Ref result = check(
        PyObject_CallFunctionObjArgs(g_state->fallback.get(), value, light ? Py_True : Py_False,
                                     settings.redact ? Py_True : Py_False, settings.fragments.get(),
                                     settings.repr_all ? Py_True : Py_False, repr_match, nullptr));
    if (!PyBytes_Check(result.get())) {
        PyErr_SetString(PyExc_TypeError, "the fallback must return bytes");
        throw_py_error();
    }
    return result;
}

}  // namespace

// Writes `value` after what `out` holds, or returns the packed result when that
// output is not the answer: an error's text, or the Python implementation's bytes.
Ref encode_or_describe(Bytes& out, PyObject* value, bool light, const Settings* given) {
    // A repr may call configure(): a value under the defaults keeps the ones it
    // started with. A plain value runs no Python code, so it needs no hold on
    // them; given settings are held by their owner.
    std::shared_ptr<const Settings> held;
    const Settings& settings = given != nullptr ? *given : *g_state->settings;
    Encoder encoder(out, light, settings);
    try {
        if (!encoder.write_plain(value)) {
            if (given == nullptr) held = g_state->settings;  // the same: nothing ran meanwhile
            encoder.convert(value, 0);
        }
    } catch (const PyErrOccurred&) {
        Ref error = take_exception();
        return error_result(value, error.get());
    } catch (const std::bad_alloc&) {
        // The reference sees a MemoryError here. Its text is written without
        // making one: memory is short, and the interpreter's spare instances
        // are better left to the program.
        return error_type_result(value, "MemoryError");
    } catch (const NeedsFallback&) {
        return fallback_result(value, light, settings);
    }
    if (encoder.pack_failed) return error_type_result(value, "UnicodeEncodeError");
    return Ref();
}

bool write_pairs(Bytes& out, PyObject* const* keys, PyObject* const* values, size_t count,
                 bool light, const Settings* given) {
    size_t start = out.size();
    // No repr runs here (those values go the general way), so nothing can
    // replace the defaults meanwhile: they need no hold.
    const Settings& settings = given != nullptr ? *given : *g_state->settings;
    Encoder encoder(out, light, settings);
    try {
        if (encoder.write_plain_pairs(keys, values, count)) return true;
        if (settings.repr_all || settings.repr_match || count > static_cast<size_t>(kMaxItems)) {
            return false;
        }
        encoder.write_pairs_mapping(keys, values, count);
        if (!encoder.pack_failed) return true;
    } catch (const PyErrOccurred&) {
        PyErr_Clear();
    } catch (const std::bad_alloc&) {
    } catch (const NeedsFallback&) {
    }
    out.resize(start);
    return false;
}

}  // namespace pemu::encoder
