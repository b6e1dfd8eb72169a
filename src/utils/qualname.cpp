#include "utils/qualname.hpp"

#include "utils/errors.hpp"
#include "utils/names.hpp"
#include "utils/static_lookup.hpp"
#include "utils/values.hpp"

#include <array>

namespace pemu {

namespace {

// mapping[key] as a dict stores it: a dict subclass's own __getitem__ or
// __missing__ is not asked (its answer is the program's code), and a mapping
// that is no dict cannot be read without running it.
Lookup stored_entry(PyObject* mapping, PyObject* key) {
    if (!PyDict_Check(mapping)) return Lookup::unknown();
    // A missing key is the common answer: no KeyError is made for it.
    PyObject* found = PyDict_GetItemWithError(mapping, key);
    if (found != nullptr) return Lookup::found(found);
    if (PyErr_Occurred()) throw_py_error();
    return Lookup::absent();
}

// "module.qualname" of the functions met last, kept while the entry holds both
// exact str objects: their text cannot change, and the same function is met on
// every call of the code.
class JoinedNames {
  public:
    const std::optional<std::string>& of(PyObject* module, PyObject* qualname) {
        auto hash =
            reinterpret_cast<uintptr_t>(module) ^ (reinterpret_cast<uintptr_t>(qualname) >> 4);
        Entry& entry = entries_[(hash >> 4) % kEntries];
        if (entry.module.get() != module || entry.qualname.get() != qualname) {
            entry.text = qualified_name(module, qualname);
            entry.module = Ref::borrow(module);
            entry.qualname = Ref::borrow(qualname);
        }
        return entry.text;
    }

  private:
    struct Entry {
        Ref module;
        Ref qualname;
        std::optional<std::string> text;
    };
    static constexpr size_t kEntries = 64;
    std::array<Entry, kEntries> entries_{};
};

JoinedNames& joined_names() {
    static auto* names = new JoinedNames();  // kept for the process, as names() is
    return *names;
}

// "module.qualname" of the object a look-up rule found, from its __module__ and
// __qualname__; only exact str values are joined (see qualified_name). None
// when either is missing or could only be read by running the program's code.
std::optional<std::string> module_and_qualname(PyObject* obj) {
    // A bound method hands both names to its function: the method type (fixed,
    // and not subclassable) has neither of its own.
    if (PyMethod_Check(obj)) obj = PyMethod_GET_FUNCTION(obj);
    if (PyFunction_Check(obj)) {  // an exact type check
        // The function type is fixed and both attributes are data descriptors
        // over these fields (an unset __module__ reads as None: a function
        // defined in globals without "__name__").
        auto* function = reinterpret_cast<PyFunctionObject*>(obj);
        PyObject* module = function->func_module != nullptr ? function->func_module : Py_None;
        PyObject* qualname = function->func_qualname;
        if (PyUnicode_CheckExact(module) && PyUnicode_CheckExact(qualname)) {
            return joined_names().of(module, qualname);
        }
        return qualified_name(module, qualname);
    }
    Lookup module = stored_attribute(obj, names().__module__);
    if (!module.value) return std::nullopt;
    Lookup qualname = stored_attribute(obj, names().__qualname__);
    if (!qualname.value) return std::nullopt;
    return qualified_name(module.value.get(), qualname.value.get());
}

// frame.f_locals[key] as the refreshed namespace would hold it, read without
// the refresh: before 3.11 reading f_locals copies all of the frame's fast
// locals and cells into its namespace, through the namespace's own
// __setitem__ / __delitem__ when it is a class body's mapping of the
// program's. The name's own slot gives the value the refresh would store; any
// other name is the namespace's entry.
Lookup frame_local(PyFrameObject* frame, PyObject* key) {
    PyObject* value = nullptr;
    switch (compat::frame_local_slot(frame, key, &value)) {
        case compat::LocalSlot::bound:
            return Lookup::found(value);
        case compat::LocalSlot::unbound:
            return Lookup::absent();
        case compat::LocalSlot::in_dict:
            // Without a dict yet, the refresh would make one of fast locals only.
            return value != nullptr ? stored_entry(value, key) : Lookup::absent();
        case compat::LocalSlot::unknown:
            break;
    }
    return Lookup::unknown();  // a frame whose layout is not known (3.11+, named by co_qualname)
}

// The name of the code run with `self` (a method): the attribute of that name
// on it, or a property's getter.
std::optional<std::string> named_through_self(PyObject* self, PyObject* co_name) {
    Lookup attribute = static_member(self, co_name);
    if (!attribute.value) return std::nullopt;
    // The real type: isinstance() would read a __class__ of the program's.
    if (PyObject_TypeCheck(attribute.value.get(), &PyProperty_Type)) {
        attribute = stored_attribute(attribute.value.get(), names().fget);
        if (!attribute.value) return std::nullopt;
    }
    return module_and_qualname(attribute.value.get());
}

}  // namespace

std::optional<std::string> get_qualname_inner(PyFrameObject* frame, PyObject* co_name) {
    const Names& n = names();
    // A name of the program's own str type would hash and compare by its code.
    if (!PyUnicode_CheckExact(co_name)) return std::nullopt;
    auto* back = PyFrame_GetBack(frame);
    if (back == nullptr) return std::nullopt;
    Ref hold_back = Ref::steal(reinterpret_cast<PyObject*>(back));

    // A nested function called by its definer, or any function called from
    // module level: the caller holds it under its name.
    Lookup function = frame_local(back, co_name);
    if (function.value) return module_and_qualname(function.value.get());
    if (!function.known) return std::nullopt;

    Lookup self = frame_local(frame, n.self);
    if (self.value) return named_through_self(self.value.get(), co_name);
    if (!self.known) return std::nullopt;

    Lookup cls = frame_local(frame, n.cls);
    if (cls.value && PyType_Check(cls.value.get())) {
        Lookup attribute = static_member(cls.value.get(), co_name);
        if (!attribute.value) return std::nullopt;
        return module_and_qualname(attribute.value.get());
    }
    if (!cls.known) return std::nullopt;

    Ref globals = check(compat::frame_globals(frame));
    Lookup qualname = frame_local(frame, n.__qualname__);
    if (qualname.value) {
        // Globals without "__name__" name the class by its __qualname__ alone.
        Ref module_name = stored_item(globals.get(), n.__name__);
        return qualified_name(module_name.get(), qualname.value.get());
    }
    if (!qualname.known) return std::nullopt;
    Lookup global = stored_entry(globals.get(), co_name);
    if (!global.value) return std::nullopt;
    return module_and_qualname(global.value.get());
}

}  // namespace pemu
