#include "filters.hpp"

#include <cstring>

namespace pemu {

bool Finder::matches(std::string_view haystack) const noexcept {
    const size_t size = needle_.size();
    if (size > haystack.size()) return false;
    if (size == 0) return true;
    // File names are a few dozen bytes: a vectorised scan for the first byte and
    // a compare at each candidate beats memmem, which prepares its search tables
    // anew on every call.
    const char* data = haystack.data();
    const char* last = data + (haystack.size() - size);
    const char first = needle_[0];
    for (const char* at = data; at <= last; ++at) {
        at = static_cast<const char*>(std::memchr(at, first, static_cast<size_t>(last - at) + 1));
        if (at == nullptr) return false;
        if (std::memcmp(at + 1, needle_.data() + 1, size - 1) == 0) return true;
    }
    return false;
}

FinderSet build_finders(std::vector<std::string> fragments) {
    FinderSet finders;
    if (fragments.empty()) return finders;
    finders.reserve(fragments.size());
    for (std::string& fragment : fragments) finders.emplace_back(std::move(fragment));
    return finders;
}

bool any_match(const FinderSet& finders, std::string_view filename) noexcept {
    for (const Finder& finder : finders) {
        if (finder.matches(filename)) return true;
    }
    return false;
}

// Function-local statics: built once under the compiler's thread-safe guard,
// then read with a single acquire load. None of them calls Python, so the
// guard can never wait on a thread that waits for the interpreter lock.
const FinderSet& library_finders() noexcept {
    static const FinderSet set = build_finders({"lib/python", "/site-packages/"});
    return set;
}

const FinderSet& pemu_finders() noexcept {
    // One fragment a line, by name, so that a new module is one line more.
    // clang-format off
    static const FinderSet set = build_finders({
        "/pemu/config.py",
        "/pemu/db.py",
        "/pemu/db/",
        "/pemu/django_schema.py",
        "/pemu/filters/",
        "/pemu/frame_locals.py",
        "/pemu/generate_tests/",
        "/pemu/git.py",
        "/pemu/__init__.py",
        "/pemu/__main__.py",
        "/pemu/middleware.py",
        "/pemu/plugins.py",
        "/pemu/profiler.py",
        "/pemu/pytest_plugin.py",
        "/pemu/pytest_switch.py",
        "/pemu/reading.py",
        "/pemu/records.py",
        "/pemu/serialize.py",
        "/pemu/utils.py",
        "/pemu/version.py",
    });
    // clang-format on
    return set;
}

const Finder& frozen_finder() noexcept {
    static const Finder finder("<frozen ");
    return finder;
}

const Finder& string_finder() noexcept {
    static const Finder finder("<string>");
    return finder;
}

bool library_filter(std::string_view filename) noexcept {
    return any_match(library_finders(), filename);
}

bool frozen_filter(std::string_view filename) noexcept {
    return frozen_finder().matches(filename);
}

bool pemu_filter(std::string_view filename) noexcept {
    return any_match(pemu_finders(), filename);
}

bool string_filter(std::string_view filename) noexcept {
    return string_finder().matches(filename);
}

bool pytest_filter(std::string_view filename) noexcept {
    constexpr std::string_view expression = "<pytest match expression>";
    return filename.size() == expression.size() && filename == expression;
}

namespace {

// The file name of the code running in `frame`, viewed in place: `code` keeps
// the code object (and so the text) alive. The frame's code and the code's file
// name are interpreter invariants; a violation is an internal error.
std::string_view frame_filename(PyFrameObject* frame, Ref& code) {
    code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (!code) throw_internal("A frame has a code object.");
    PyObject* filename = reinterpret_cast<PyCodeObject*>(code.get())->co_filename;
    if (filename == nullptr) throw_internal("A code object has a filename.");
    if (!PyUnicode_Check(filename)) throw_internal("A filename is a string.");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(filename, &size);
    if (data == nullptr) {
        PyErr_Clear();
        throw_internal("A filename is a string.");
    }
    return {data, static_cast<size_t>(size)};
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool attrs_prefix(std::string_view filename) noexcept {
    constexpr std::string_view generated = "<attrs generated";
    return filename.size() >= generated.size() && filename.substr(0, generated.size()) == generated;
}

namespace {

// The answer for the file name object of the last caller looked at: a recorded
// frame's caller is mostly the same code as the previous one's, and reading
// and comparing its file name cost as much as the rest of classifying an event.
// The name is held, so that its address stays its own; kept for the life of
// the process, like the interned names. Used under the interpreter lock.
struct CallerFileAnswer {
    Ref filename;
    bool from_attrs = false;
};

CallerFileAnswer& last_caller_file() {
    static auto* answer = new CallerFileAnswer();
    return *answer;
}

}  // namespace

bool attrs_caller_filter(PyFrameObject* frame) {
    // PyFrame_GetBack cannot fail: every frame has a back link (None at the bottom).
    Ref caller = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    if (!caller) return false;
    auto* caller_frame = reinterpret_cast<PyFrameObject*>(caller.get());
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(caller_frame)));
    PyObject* filename = code ? reinterpret_cast<PyCodeObject*>(code.get())->co_filename : nullptr;
    CallerFileAnswer& last = last_caller_file();
    if (filename != nullptr && last.filename.get() == filename) return last.from_attrs;
    std::string_view caller_file = frame_filename(caller_frame, code);
    if (caller_file.empty()) {
        // The look goes one frame further out: not kept.
        Ref outer = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(caller_frame)));
        if (!outer) return false;
        return ends_with(frame_filename(reinterpret_cast<PyFrameObject*>(outer.get()), code),
                         "attr/_make.py");
    }
    bool from_attrs = ends_with(caller_file, "attr/_make.py");
    last.filename = Ref::borrow(reinterpret_cast<PyCodeObject*>(code.get())->co_filename);
    last.from_attrs = from_attrs;
    return from_attrs;
}

bool attrs_filter(PyFrameObject* frame, std::string_view filename) {
    return attrs_prefix(filename) || attrs_caller_filter(frame);
}

bool fixed_exclusion(std::string_view filename) noexcept {
    return library_filter(filename) || frozen_filter(filename) || pemu_filter(filename) ||
           string_filter(filename) || pytest_filter(filename) || attrs_prefix(filename);
}

bool decide_recording(bool included, bool fixed_excluded, bool ignored, PyFrameObject* frame) {
    if (included) return true;
    if (fixed_excluded || ignored) return false;
    return !attrs_caller_filter(frame);
}

bool should_record(const FinderSet& include, const FinderSet& ignore, std::string_view filename,
                   PyFrameObject* frame) {
    return decide_recording(any_match(include, filename), fixed_exclusion(filename),
                            any_match(ignore, filename), frame);
}

}  // namespace pemu
