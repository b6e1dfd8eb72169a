// Path filters: substring finders, the fixed finder sets, the file-name
// predicates, the attrs caller check on real frames, and the record decision.
#include "filters.hpp"
#include "python_support.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace pemu {
namespace {

using testing::eval;
using testing::new_namespace;

// ---------------------------------------------------------------------------
// Finder

struct FinderCase {
    // Kept as std::string rather than const char* so that a case can hold a NUL byte. Such a text
    // must be built with its length, as in std::string("b\0c", 3); a bare literal would end at the
    // NUL.
    std::string needle;
    std::string haystack;
    bool expected;
};

// GoogleTest finds this through argument-dependent look-up when it describes a parameter, so it
// has to stay in the namespace of FinderCase. Without it a failing case would be shown as a dump
// of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const FinderCase& c) {
    return os << "needle \"" << c.needle << "\" in \"" << c.haystack << "\"";
}

// Adds nothing to the base but the parameter type; its name is what ties the TEST_P body to the
// table instantiated for it.
class FinderMatch : public ::testing::TestWithParam<FinderCase> {};

TEST_P(FinderMatch, MatchesContiguousBytesAnywhere) {
    const FinderCase& c = GetParam();
    // The finder is built anew for each case, so no case depends on what an earlier one searched.
    EXPECT_EQ(Finder(c.needle).matches(c.haystack), c.expected);
}

// In "abxabyabc" the needle "abc" begins to match at offsets 0 and 3, fails on the third byte each
// time and hits at 6, so a search must start over correctly after a partial match. In the five
// bytes "ab\0cd" the needle "b\0c" lies at offset 1 and "c" at 3; a search that took the text for
// a C string would stop at offset 2 and miss both. The empty needle is found in every text, the
// empty one included.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinderMatch,
    ::testing::Values(FinderCase{"abc", "abc", true}, FinderCase{"abc", "abcxyz", true},
                      FinderCase{"abc", "xyabcz", true}, FinderCase{"abc", "xyzabc", true},
                      FinderCase{"abc", "ab", false}, FinderCase{"abc", "a-b-c", false},
                      FinderCase{"abc", "abxabyabc", true},  // partial matches before the hit
                      FinderCase{"abc", "ABC", false}, FinderCase{"ABC", "abc", false},
                      FinderCase{"abcd", "abc", false}, FinderCase{"abc", "", false},
                      FinderCase{"", "", true}, FinderCase{"", "anything", true},
                      FinderCase{"x", "x", true}, FinderCase{"/", "no slash", false},
                      // Bytes, not characters: a NUL inside the text is searched through.
                      FinderCase{std::string("b\0c", 3), std::string("ab\0cd", 5), true},
                      FinderCase{"c", std::string("ab\0cd", 5), true},
                      // UTF-8 needles match byte-wise.
                      FinderCase{"\xc3\xa9", "caf\xc3\xa9.py", true},
                      FinderCase{"\xc3\xa9", "cafe.py", false}));

// An empty set and a set holding an empty fragment are opposites: the first matches no file name,
// the second matches all of them. Without any configured fragment, the include and ignore lists
// must therefore have no effect.
TEST(FinderSet, EmptyFragmentListGivesEmptySetThatMatchesNothing) {
    FinderSet set = build_finders({});
    EXPECT_TRUE(set.empty());
    for (const char* filename : {"", "/usr/lib/python3.11/os.py", "x"}) {
        // Adds the file name to a failure's message, which would otherwise not tell which round of
        // the loop failed.
        SCOPED_TRACE(filename);
        EXPECT_FALSE(any_match(set, filename));
    }
}

// build_finders must neither sort, merge equal fragments nor drop the empty one. Dropping "" would
// change results, since that fragment matches every name.
TEST(FinderSet, KeepsEveryFragmentInOrderIncludingDuplicatesAndEmptyTexts) {
    FinderSet set = build_finders({"b", "a", "b", "", "c"});
    std::vector<std::string> needles;
    for (const Finder& finder : set) needles.push_back(finder.needle());
    // The parentheses around the expected vector are needed: the preprocessor splits macro
    // arguments at commas inside braces, so the list would otherwise arrive as several arguments.
    EXPECT_EQ(needles, (std::vector<std::string>{"b", "a", "b", "", "c"}));
}

// One hit is enough, at whichever position in the set: "/x/one.py" is matched by the first finder
// and "/x/two.py" by the second alone.
TEST(FinderSet, MatchesWhenAnyFinderMatches) {
    FinderSet set = build_finders({"one", "two"});
    EXPECT_TRUE(any_match(set, "/x/one.py"));
    EXPECT_TRUE(any_match(set, "/x/two.py"));
    EXPECT_FALSE(any_match(set, "/x/three.py"));
    // An empty fragment in the set makes every file name match, "" included.
    FinderSet with_empty = build_finders({"one", ""});
    // "one" cannot be found in either of these names, so the hit comes from the empty fragment.
    EXPECT_TRUE(any_match(with_empty, ""));
    EXPECT_TRUE(any_match(with_empty, "/x/three.py"));
}

// ---------------------------------------------------------------------------
// Fixed finder sets

std::vector<std::string> needles_of(const FinderSet& set) {
    // Copies the needles out so that one EXPECT_EQ compares count, order and text together and
    // prints both lists when they differ.
    std::vector<std::string> needles;
    for (const Finder& finder : set) needles.push_back(finder.needle());
    return needles;
}

// Lengths are in bytes and in the set's order, so position i here belongs to position i of
// needles_of.
std::vector<size_t> lengths_of(const FinderSet& set) {
    std::vector<size_t> lengths;
    for (const Finder& finder : set) lengths.push_back(finder.needle().size());
    return lengths;
}

TEST(FixedFinders, PemuSetHoldsTheCompanionFilesInOrder) {
    // The comparison is by position, so a needle added to pemu_finders() needs its entry at the
    // same place both here and in the lengths below. An entry ending in a slash covers what lies
    // under a directory, one ending in .py a single module; "/pemu/db.py" and "/pemu/db/" are both
    // listed because neither contains the other.
    const std::vector<std::string> expected = {"/pemu/config.py",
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
                                               "/pemu/version.py"};
    EXPECT_EQ(needles_of(pemu_finders()), expected);
    // Lengths as well, so that stray blanks or a lost byte in a needle show up.
    const std::vector<size_t> lengths = {15, 11, 9,  22, 14, 21, 21, 12, 17, 17,
                                         19, 16, 17, 22, 22, 16, 16, 18, 14, 16};
    // The numbers are written out by hand rather than computed from the expected texts, which
    // would repeat any typing slip made there. For example "/pemu/config.py" is 6 bytes for
    // "/pemu/" and 9 for "config.py", 15 in all.
    EXPECT_EQ(lengths_of(pemu_finders()), lengths);
}

TEST(FixedFinders, LibraryFrozenAndStringNeedles) {
    EXPECT_EQ(needles_of(library_finders()),
              (std::vector<std::string>{"lib/python", "/site-packages/"}));
    EXPECT_EQ(lengths_of(library_finders()), (std::vector<size_t>{10, 15}));
    // The trailing blank belongs to the needle: "<frozen" has 7 bytes and the blank makes 8. It is
    // what keeps a plain "<frozen>" from matching in the predicate cases.
    EXPECT_EQ(frozen_finder().needle(), "<frozen ");
    EXPECT_EQ(frozen_finder().needle().size(), 8u);
    EXPECT_EQ(string_finder().needle(), "<string>");
    EXPECT_EQ(string_finder().needle().size(), 8u);
}

// ---------------------------------------------------------------------------
// File-name predicates

using Predicate = bool (*)(std::string_view) noexcept;

struct PredicateCase {
    const char* name;
    // Since C++17 noexcept is part of a function's type, so a predicate that lost its noexcept
    // would no longer convert to this pointer and the tables would not compile.
    Predicate predicate;
    std::string filename;
    bool expected;
};

// Prints a case in the form of the call it stands for, such as string_filter("<string>"), which
// names the predicate at fault because several of them share one test body.
std::ostream& operator<<(std::ostream& os, const PredicateCase& c) {
    return os << c.name << "(\"" << c.filename << "\")";
}

// One fixture serves the five tables below, each instantiated under a prefix of its own; two
// tables with the same prefix would clash.
class PathPredicate : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(PathPredicate, Decides) {
    const PredicateCase& c = GetParam();
    EXPECT_EQ(c.predicate(c.filename), c.expected);
}

// Expands to two initialisers, the predicate's name as text and its address, so the printed name
// cannot differ from the function called. PEMU_PREDICATE(library_filter) gives "library_filter",
// &library_filter. They fill the first two members of PredicateCase, whose order must therefore
// stay name, then predicate.
#define PEMU_PREDICATE(fn) #fn, &fn

// Matching is case-sensitive and knows forward slashes only: the Windows path fails "lib/python"
// because it never has that text, and fails "/site-packages/" because backslashes surround the
// directory name.
INSTANTIATE_TEST_SUITE_P(
    Library, PathPredicate,
    ::testing::Values(
        PredicateCase{PEMU_PREDICATE(library_filter), "/usr/lib/python3.9/os.py", true},
        PredicateCase{PEMU_PREDICATE(library_filter), "/x/site-packages/y.py", true},
        PredicateCase{PEMU_PREDICATE(library_filter), "/usr/LIB/python3.9/os.py", false},
        PredicateCase{PEMU_PREDICATE(library_filter), "/x/Site-Packages/y.py", false},
        PredicateCase{PEMU_PREDICATE(library_filter), "C:\\Python\\Lib\\site-packages\\x.py",
                      false},
        // The fragment needs both slashes around site-packages.
        PredicateCase{PEMU_PREDICATE(library_filter), "site-packages/y.py", false},
        PredicateCase{PEMU_PREDICATE(library_filter), "/home/u/project/app.py", false},
        PredicateCase{PEMU_PREDICATE(library_filter), "", false}));

// "<frozen>" is refused because it has '>' where the needle has its blank, and "/home/u/frozen.py"
// because it lacks the '<'.
INSTANTIATE_TEST_SUITE_P(
    Frozen, PathPredicate,
    ::testing::Values(PredicateCase{PEMU_PREDICATE(frozen_filter), "<frozen importlib._bootstrap>",
                                    true},
                      PredicateCase{PEMU_PREDICATE(frozen_filter), "<frozen os>", true},
                      PredicateCase{PEMU_PREDICATE(frozen_filter), "<frozen>", false},
                      PredicateCase{PEMU_PREDICATE(frozen_filter), "<Frozen os>", false},
                      PredicateCase{PEMU_PREDICATE(frozen_filter), "/home/u/frozen.py", false}));

// The slash that opens each needle does the work in the refused cases: "pemu/utils.py" has none
// before "pemu", and in "/venv/site/mypemu/utils.py" the byte before "pemu" is a 'y'.
INSTANTIATE_TEST_SUITE_P(
    Pemu, PathPredicate,
    ::testing::Values(
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/utils.py", true},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/config.py", true},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/version.py", true},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/filters/paths.py", true},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/generate_tests/a.py", true},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/db/sqlite.py", true},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/plugins.py", true},
        // Only the listed companion files: the viewers and the package directory itself are not.
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/view/store.py", false},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/pemu/", false},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "pemu/utils.py", false},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/PEMU/utils.py", false},
        PredicateCase{PEMU_PREDICATE(pemu_filter), "/venv/site/mypemu/utils.py", false}));

// The needle may lie anywhere in the name, as "x<string>y" shows; the closing '>' is required all
// the same.
INSTANTIATE_TEST_SUITE_P(
    String, PathPredicate,
    ::testing::Values(PredicateCase{PEMU_PREDICATE(string_filter), "<string>", true},
                      PredicateCase{PEMU_PREDICATE(string_filter), "x<string>y", true},
                      PredicateCase{PEMU_PREDICATE(string_filter), "<string", false},
                      PredicateCase{PEMU_PREDICATE(string_filter), "<String>", false}));

// Unlike the substring predicates above, this one takes the whole name or nothing: one more byte
// at either end, or a missing '>', makes it false.
INSTANTIATE_TEST_SUITE_P(
    Pytest, PathPredicate,
    ::testing::Values(
        PredicateCase{PEMU_PREDICATE(pytest_filter), "<pytest match expression>", true},
        PredicateCase{PEMU_PREDICATE(pytest_filter), "x<pytest match expression>", false},
        PredicateCase{PEMU_PREDICATE(pytest_filter), "<pytest match expression>x", false},
        PredicateCase{PEMU_PREDICATE(pytest_filter), "<pytest match expression", false},
        // Same length, other text: the length check alone must not decide.
        PredicateCase{PEMU_PREDICATE(pytest_filter), "<pytest match expressioX>", false},
        PredicateCase{PEMU_PREDICATE(pytest_filter), "", false}));

#undef PEMU_PREDICATE

// ---------------------------------------------------------------------------
// Real frames for the attrs check.
//
// A chain of calls is built from code objects compiled with chosen file names,
// innermost first: level0() in files[0] is called by level1() in files[1] ...
// and the last file holds top-level code run straight from C, so its frame has
// no caller.

// Called by the innermost Python function: applies attrs_filter to its caller's
// live frame, as the profile hook does. An internal error surfaces as RuntimeError.
PyObject* probe_attrs(PyObject*, PyObject* filename) {
    // The interpreter calls this function from C, and a C++ exception must not pass through its
    // frames, so both error types are turned into a null return with a Python exception set.
    try {
        std::string text = require_text(filename);
        // A C function has no Python frame of its own, so this is the frame of the Python code
        // that called probe, still executing. The reference is borrowed and is used only before
        // returning.
        PyFrameObject* frame = PyEval_GetFrame();
        if (frame == nullptr) throw_internal("probe called without a Python frame");
        // The caller receives ownership of the result, hence a new reference even for the two
        // singletons.
        return Py_NewRef(attrs_filter(frame, text) ? Py_True : Py_False);
    } catch (const PyErrOccurred&) {
        // The Python exception is already set when PyErrOccurred is thrown; returning null hands
        // it on unchanged.
        return nullptr;
    } catch (const InternalError& error) {
        // An InternalError carries its text but sets no Python exception, and a null return
        // without one would make the interpreter raise SystemError instead.
        PyErr_SetString(PyExc_RuntimeError, error.text);
        return nullptr;
    }
}

// Must live as long as any function object made from it, because PyCFunction_New keeps the pointer
// and does not copy the definition. METH_O passes the single argument directly, not in a tuple.
PyMethodDef probe_def = {"probe", probe_attrs, METH_O, nullptr};

// Compiles `source` under `filename` and runs it in `globals` from C; false
// (test failed) when that raises.
bool run_as(PyObject* globals, const std::string& source, const std::string& filename) {
    // The given name is merely stored as co_filename, in the module code and in the functions
    // defined in it; no such file has to exist.
    Ref code = Ref::steal(Py_CompileString(source.c_str(), filename.c_str(), Py_file_input));
    Ref done;
    // Skipped when compiling failed. Either failure leaves `done` empty with the Python error
    // still set, which the next line prints and clears.
    if (code) done = Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
    if (!done) testing::report_setup_error(source);
    return static_cast<bool>(done);
}

// Runs the chain; returns what the innermost code evaluated (`innermost` is a
// Python expression), or an empty Ref after a reported failure.
Ref run_chain(const std::vector<std::string>& files, const std::string& innermost) {
    // All levels run in this one namespace: each function finds the one below it, as well as sys
    // and probe, by global look-up at the time of the call. `files` must hold at least one name,
    // since the last one is read unconditionally.
    Ref globals = new_namespace();
    Ref sys = check(PyImport_ImportModule("sys"));
    Ref probe = check(PyCFunction_New(&probe_def, nullptr));
    check_status(PyDict_SetItemString(globals.get(), "sys", sys.get()));
    check_status(PyDict_SetItemString(globals.get(), "probe", probe.get()));
    std::string call = innermost;
    // Every file but the last gets a function; nothing is called until the last one runs. For
    // files {a, b, c}, level0 in a returns the innermost expression, level1 in b returns level0(),
    // and c runs "result = level1()". With a single file the loop does nothing and the expression
    // is evaluated at top level.
    for (size_t level = 0; level + 1 < files.size(); ++level) {
        std::string name = "level" + std::to_string(level);
        if (!run_as(globals.get(), "def " + name + "():\n    return " + call + "\n", files[level]))
            return Ref();
        // The next level, or the final statement, calls the function just defined, which makes
        // that level its direct caller.
        call = name + "()";
    }
    if (!run_as(globals.get(), "result = " + call + "\n", files.back())) return Ref();
    // The look-up gives a borrowed reference that the namespace owns; the Ref takes its own before
    // `globals` is released on return.
    return Ref::borrow(PyDict_GetItemString(globals.get(), "result"));
}

// The innermost frame of a finished chain.
Ref finished_frame(const std::vector<std::string>& files) {
    // With no argument, sys._getframe() gives the frame that evaluates the expression, the one in
    // files[0]. Being returned as the result keeps the frame object alive after its code has
    // ended.
    Ref frame = run_chain(files, "sys._getframe()");
    // An empty Ref is passed on untested: run_chain has reported that failure, and PyFrame_Check
    // would dereference a null pointer.
    if (frame && !PyFrame_Check(frame.get())) {
        ADD_FAILURE() << "not a frame";
        return Ref();
    }
    return frame;
}

// Gives no new reference: the pointer is good for as long as the Ref passed in holds the frame.
PyFrameObject* as_frame(const Ref& frame) {
    return reinterpret_cast<PyFrameObject*>(frame.get());
}

TEST(FrameChain, TopLevelCodeRunFromCHasNoCaller) {
    // The cases below rely on this: the outermost file's frame ends the chain.
    Ref frame = finished_frame({"/app/top.py"});
    ASSERT_TRUE(frame);
    // PyFrame_GetBack returns a new reference, or null at the end of the chain, so the Ref steals
    // it; an empty Ref is the expected outcome.
    Ref back = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(as_frame(frame))));
    EXPECT_FALSE(back);
}

// Live asks the filter from inside the chain, with every caller still on the stack; Finished asks
// after the whole chain has returned, when callers can be reached only through the kept frame
// object.
enum class FrameState { Live, Finished };

std::ostream& operator<<(std::ostream& os, FrameState state) {
    return os << (state == FrameState::Live ? "live frame" : "finished frame");
}

struct AttrsCase {
    const char* what;
    // The first entry is the file name given to the filter, the second its direct caller's, and so
    // on outwards.
    std::vector<std::string> files;  // innermost first
    bool expected;
};

std::ostream& operator<<(std::ostream& os, const AttrsCase& c) {
    return os << c.what;
}

// Pairs each chain with both frame states, so a difference between them shows as a failure of one
// and not the other.
class AttrsFilter : public ::testing::TestWithParam<std::tuple<AttrsCase, FrameState>> {};

TEST_P(AttrsFilter, DecidesFromFileNameAndCallers) {
    const AttrsCase& c = std::get<0>(GetParam());
    const std::string& filename = c.files.front();
    if (std::get<1>(GetParam()) == FrameState::Live) {
        // The name is taken from the running code object itself, which run_as compiled under
        // files.front(), so both branches ask about the same name.
        Ref verdict = run_chain(c.files, "probe(sys._getframe().f_code.co_filename)");
        ASSERT_TRUE(verdict);
        // Comparing by identity suffices because probe returns one of the two boolean singletons;
        // if it raised, the verdict is empty and the assertion above has ended the test.
        EXPECT_EQ(verdict.get() == Py_True, c.expected);
    } else {
        Ref frame = finished_frame(c.files);
        ASSERT_TRUE(frame);
        EXPECT_EQ(attrs_filter(as_frame(frame), filename), c.expected);
    }
}

// The 14 chains run in two states, 28 tests. A name starting with "<attrs generated" decides
// alone; otherwise the caller's name must end in "attr/_make.py", 13 bytes, which the 8 of
// "_make.py" cannot. An empty caller name passes the question one frame outwards. In the last
// chain "/app/views.py" is not empty, so the look stops there and the attrs file behind it does
// not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttrsFilter,
    ::testing::Combine(
        ::testing::Values(
            AttrsCase{"generated name, no caller", {"<attrs generated init Point>"}, true},
            AttrsCase{"bare generated prefix", {"<attrs generated"}, true},
            AttrsCase{"generated name not at start", {" <attrs generated init Point>"}, false},
            AttrsCase{"plain file, no caller", {"/app/models.py"}, false},
            AttrsCase{"caller in attr/_make.py", {"/app/models.py", "/venv/attr/_make.py"}, true},
            AttrsCase{"caller exactly attr/_make.py", {"/app/models.py", "attr/_make.py"}, true},
            AttrsCase{
                "caller _make.py, shorter than the suffix", {"/app/models.py", "_make.py"}, false},
            AttrsCase{
                "caller in attrs/_make.py", {"/app/models.py", "/venv/attrs/_make.py"}, false},
            AttrsCase{"caller suffix followed by more text",
                      {"/app/models.py", "/venv/attr/_make.pyc"},
                      false},
            AttrsCase{"caller is an ordinary file", {"/app/models.py", "/app/views.py"}, false},
            AttrsCase{"empty caller name, its caller in attr/_make.py",
                      {"/app/models.py", "", "/venv/attr/_make.py"},
                      true},
            AttrsCase{"empty caller name, no further caller", {"/app/models.py", ""}, false},
            AttrsCase{"empty caller name, its caller an ordinary file",
                      {"/app/models.py", "", "/app/views.py"},
                      false},
            AttrsCase{"only the direct caller or, when unnamed, the next one counts",
                      {"/app/models.py", "/app/views.py", "/venv/attr/_make.py"},
                      false}),
        ::testing::Values(FrameState::Live, FrameState::Finished)));

// ---------------------------------------------------------------------------
// should_record

enum class Caller { None, AttrsMake };

struct RecordCase {
    const char* what;
    // Fragments for build_finders, not whole paths: "app" covers "/home/u/app.py".
    std::vector<std::string> include;
    std::vector<std::string> ignore;
    // Handed to should_record separately from the frame, whose own code keeps the file name
    // "/home/u/app.py" in every case; a case with "<string>" here tests the name, not the frame.
    std::string filename;
    Caller caller;
    bool expected;
};

std::ostream& operator<<(std::ostream& os, const RecordCase& c) {
    return os << c.what;
}

class ShouldRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ShouldRecord, Decides) {
    const RecordCase& c = GetParam();
    // The two chains differ just in the caller, so the AttrsMake cases are decided by the frame's
    // caller while the file name stays that of an ordinary user file.
    Ref frame = c.caller == Caller::None
                    ? finished_frame({"/home/u/app.py"})
                    : finished_frame({"/home/u/app.py", "/venv/attr/_make.py"});
    ASSERT_TRUE(frame);
    // Include comes first and ignore second; both are finder sets, so swapping them would still
    // compile.
    EXPECT_EQ(should_record(build_finders(c.include), build_finders(c.ignore), c.filename,
                            as_frame(frame)),
              c.expected);
}

// A matching include settles the answer as true before anything else is asked; one that does not
// match is no restriction, so {"other"} still records "/home/u/app.py". After that a match by
// ignore or by any fixed filter gives false, and their mutual order cannot be seen from the
// result. For "/home/u/app.py" with include {"nomatch", "app"} and ignore {"u/"}, both lists match
// and the file is recorded. An empty fragment makes its list match every name, "" included.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShouldRecord,
    ::testing::Values(
        RecordCase{"plain user file", {}, {}, "/home/u/app.py", Caller::None, true},
        RecordCase{"include that does not match excludes nothing",
                   {"other"},
                   {},
                   "/home/u/app.py",
                   Caller::None,
                   true},
        RecordCase{"ignore only", {}, {"app"}, "/home/u/app.py", Caller::None, false},
        RecordCase{"ignore that does not match", {}, {"zzz"}, "/home/u/app.py", Caller::None, true},
        RecordCase{"include beats ignore", {"app"}, {"app"}, "/home/u/app.py", Caller::None, true},
        RecordCase{"any include of several",
                   {"nomatch", "app"},
                   {"u/"},
                   "/home/u/app.py",
                   Caller::None,
                   true},
        RecordCase{"library", {}, {}, "/usr/lib/python3.11/os.py", Caller::None, false},
        RecordCase{"site-packages", {}, {}, "/v/site-packages/m.py", Caller::None, false},
        RecordCase{"include beats library",
                   {"os.py"},
                   {},
                   "/usr/lib/python3.11/os.py",
                   Caller::None,
                   true},
        RecordCase{"string", {}, {}, "<string>", Caller::None, false},
        RecordCase{"include beats string", {"<string>"}, {}, "<string>", Caller::None, true},
        RecordCase{"frozen", {}, {}, "<frozen x>", Caller::None, false},
        RecordCase{"include beats frozen", {"frozen"}, {}, "<frozen x>", Caller::None, true},
        RecordCase{"pytest expression", {}, {}, "<pytest match expression>", Caller::None, false},
        RecordCase{"include beats pytest expression",
                   {"pytest"},
                   {},
                   "<pytest match expression>",
                   Caller::None,
                   true},
        RecordCase{"companion file", {}, {}, "/venv/pemu/config.py", Caller::None, false},
        RecordCase{"include beats companion file",
                   {"pemu/config"},
                   {},
                   "/venv/pemu/config.py",
                   Caller::None,
                   true},
        RecordCase{"attrs generated name", {}, {}, "<attrs generated init A>", Caller::None, false},
        RecordCase{"called from attr/_make.py", {}, {}, "/home/u/app.py", Caller::AttrsMake, false},
        RecordCase{
            "include beats attrs caller", {"app"}, {}, "/home/u/app.py", Caller::AttrsMake, true},
        RecordCase{"include beats ignore and library at once",
                   {"os.py"},
                   {"lib"},
                   "/usr/lib/python3.11/os.py",
                   Caller::None,
                   true},
        RecordCase{"empty include records a library file",
                   {""},
                   {},
                   "/usr/lib/python3/x.py",
                   Caller::None,
                   true},
        RecordCase{
            "empty include records everything ignored", {""}, {""}, "<string>", Caller::None, true},
        RecordCase{"empty include records an empty name", {""}, {}, "", Caller::None, true},
        RecordCase{
            "empty ignore drops a user file", {}, {""}, "/home/u/app.py", Caller::None, false},
        RecordCase{"empty ignore drops an empty name", {}, {""}, "", Caller::None, false},
        RecordCase{"empty name, no lists", {}, {}, "", Caller::None, true}));

}  // namespace
}  // namespace pemu
