// Identifiers, timestamps, Python value conversions and thread identity.
#include "python_support.hpp"
#include "utils/record_buffer.hpp"
#include "utils/utils.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pemu {
namespace {

using testing::eval;
using testing::raised_by;
using testing::RaisedError;

// ---------------------------------------------------------------------------
// ULID text: an independent decoder checks the encoder bit by bit.

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

using u128 = unsigned __int128;

// The parts a ULID's 128 bits split into: 48 bits of time in milliseconds and 80 random bits, held
// as a high 16 and a low 64.
struct DecodedUlid {
    uint64_t millis;
    uint16_t random_high;
    uint64_t random_low;
};

// Maps the 26 characters back to 130 bits; the two highest must be zero.
std::optional<DecodedUlid> decode_ulid(std::string_view text) {
    // Twenty-six characters of 5 bits make 130 bits, two more than the 128 that u128 holds, so the
    // length is fixed here and the first digit is limited in the loop.
    if (text.size() != 26) return std::nullopt;
    u128 value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t digit = kAlphabet.find(text[i]);
        if (digit == std::string_view::npos) return std::nullopt;
        // A first digit of 8 or more needs bit 128 or 129. The shifts would push those off the top
        // unnoticed, and a malformed text would decode to a plausible value.
        if (i == 0 && digit > 7) return std::nullopt;
        value = (value << 5) | digit;
    }
    // The casts do the masking: shifting by 64 leaves the time above the 16 random bits, and the
    // narrowing to uint16_t drops it.
    return DecodedUlid{static_cast<uint64_t>(value >> 80), static_cast<uint16_t>(value >> 64),
                       static_cast<uint64_t>(value)};
}

// One encoder input with the text expected for it. The time may be wider than the 48 bits a ULID
// stores; two of the vectors rely on that.
struct UlidVector {
    uint64_t millis;
    uint16_t high;
    uint64_t low;
    const char* text;
};

// GoogleTest prints a parameter through this operator when a case fails. Without it the report
// would show the raw bytes of the struct, pointer included.
std::ostream& operator<<(std::ostream& os, const UlidVector& v) {
    return os << v.text;
}

// Both TEST_P bodies run once per vector in the instantiation below, so a new row there is checked
// against its literal text and through the decoder.
class UlidText : public ::testing::TestWithParam<UlidVector> {};

TEST_P(UlidText, EncodesKnownVectors) {
    const UlidVector& v = GetParam();
    EXPECT_EQ(ulid_text(v.millis, v.high, v.low), v.text);
}

TEST_P(UlidText, DecodesBackToTheTimeAndRandomParts) {
    const UlidVector& v = GetParam();
    std::optional<DecodedUlid> decoded = decode_ulid(ulid_text(v.millis, v.high, v.low));
    ASSERT_TRUE(decoded);
    // The expected time is masked because the encoder drops the higher bits: an input of 2^48 +
    // 1500 comes back as 1500, and UINT64_MAX as 2^48 - 1.
    EXPECT_EQ(decoded->millis, v.millis & ((uint64_t{1} << 48) - 1));
    EXPECT_EQ(decoded->random_high, v.high);
    EXPECT_EQ(decoded->random_low, v.low);
}

// Hand-computed: the time fills characters 1-10 (3 + 9*5 bits), the random part
// characters 11-26. 1500 = 1*32^2 + 14*32 + 28 -> "1EW".
INSTANTIATE_TEST_SUITE_P(
    Vectors, UlidText,
    ::testing::Values(UlidVector{0, 0, 0, "00000000000000000000000000"},
                      UlidVector{(uint64_t{1} << 48) - 1, 0xffff, UINT64_MAX,
                                 "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
                      UlidVector{1500, 0, 0, "00000001EW0000000000000000"},
                      UlidVector{0, 0, 1, "00000000000000000000000001"},
                      UlidVector{0, 0, 31, "0000000000000000000000000Z"},
                      UlidVector{0, 0, 32, "00000000000000000000000010"},
                      // The random part's top bit (79) is the top bit of the 11th character; its
                      // high half ends at bit 64, the top bit of the 14th.
                      UlidVector{0, 0xffff, 0, "0000000000ZZZG000000000000"},
                      UlidVector{0, 0x8000, 0, "0000000000G000000000000000"},
                      // Bit 47 of the time is the top bit of the first character.
                      UlidVector{uint64_t{1} << 47, 0, 0, "40000000000000000000000000"},
                      // Bits above 48 are dropped rather than spilling into the first character.
                      UlidVector{(uint64_t{1} << 48) | 1500, 0, 0, "00000001EW0000000000000000"},
                      UlidVector{UINT64_MAX, 0, 0, "7ZZZZZZZZZ0000000000000000"}));

TEST(UlidMillis, CombinesSecondsAndNanoseconds) {
    // 1 s gives 1000 ms and 500,000,000 ns gives another 500, hence 1500.
    EXPECT_EQ(ulid_millis({1, 500'000'000}), 1500u);
    // Truncated, not rounded.
    EXPECT_EQ(ulid_millis({1, 999'999'999}), 1999u);
    EXPECT_EQ(ulid_millis({0, 0}), 0u);
}

TEST(UlidMillis, IsZeroBeforeTheEpoch) {
    EXPECT_EQ(ulid_millis({-1, 0}), 0u);
    // One nanosecond before the epoch. Plain arithmetic gives -1000 + 999 = -1, which cut to 48
    // bits would become the latest possible time instead of the earliest, so negative seconds must
    // decide the result whatever the nanoseconds are.
    EXPECT_EQ(ulid_millis({-1, 999'999'999}), 0u);
    // Multiplying this value by 1000 overflows a signed 64-bit integer, so the negative case has
    // to be settled before the conversion to milliseconds.
    EXPECT_EQ(ulid_millis({INT64_MIN, 0}), 0u);
}

TEST(UlidMillis, KeepsTheLowFortyEightBits) {
    // 281474976711 s = 281474976711000 ms = 2^48 + 344 ms.
    EXPECT_EQ(ulid_millis({281'474'976'711, 0}), 344u);
    // 281474976710 s and 655 ms are 2^48 - 1 ms, the last time that fits; one millisecond more
    // wraps to 0.
    EXPECT_EQ(ulid_millis({281'474'976'710, 655'000'000}), (uint64_t{1} << 48) - 1);
}

// ---------------------------------------------------------------------------
// Identifiers

// A frame identifier as the records carry it.
std::string minted_frame_id() {
    // The characters are copied within the same expression, so the returned string does not depend
    // on the temporary identifier behind the view.
    return std::string(new_frame_id().view());
}

// "prefix" + a ULID whose first character carries only 3 bits.
void expect_prefixed_ulid(const std::string& id, const std::string& prefix) {
    SCOPED_TRACE(id);
    // 4 prefix characters plus 26 of ULID. This has to be fatal, since the checks below index into
    // the text; it ends this helper but not the test that called it.
    ASSERT_EQ(id.size(), 30u);
    EXPECT_EQ(id.substr(0, 4), prefix);
    EXPECT_NE(std::string_view("01234567").find(id[4]), std::string_view::npos);
    for (size_t i = 5; i < id.size(); ++i) {
        EXPECT_NE(kAlphabet.find(id[i]), std::string_view::npos) << "at " << i;
    }
}

TEST(Identifiers, HaveThePrefixAndAValidUlid) {
    for (int i = 0; i < 100; ++i) {
        expect_prefixed_ulid(minted_frame_id(), "frm_");
        expect_prefixed_ulid(new_trace_id(), "trc_");
    }
}

// The identifier is minted between two clock readings, so its time must lie between them. The
// bounds are inclusive because all three can fall in the same millisecond. A clock set back during
// the test would break the ordering.
TEST(Identifiers, TimePartIsTheClockReading) {
    uint64_t before = ulid_millis(read_clock());
    std::string id = minted_frame_id();
    uint64_t after = ulid_millis(read_clock());
    std::optional<DecodedUlid> decoded = decode_ulid(std::string_view(id).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_GE(decoded->millis, before);
    EXPECT_LE(decoded->millis, after);
}

TEST(Identifiers, SameMillisecondSharesTimePartButNotRandomPart) {
    // Retried when a millisecond boundary falls between the two ids.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string first = minted_frame_id();
        std::string second = minted_frame_id();
        // The first 14 characters are the 4 of the prefix and the 10 of the time. If they differ,
        // the ids come from different milliseconds and say nothing about the random part, so the
        // pair is discarded.
        if (first.compare(0, 14, second, 0, 14) != 0) continue;
        EXPECT_NE(first.substr(14), second.substr(14));
        return;
    }
    FAIL() << "no two ids minted within one millisecond in 100 attempts";
}

TEST(Identifiers, AreUniqueAcrossManyMintsAndThreads) {
    std::set<std::string> ids;
    for (int i = 0; i < 10'000; ++i) ids.insert(minted_frame_id());
    // Another thread has its own generator; it must not repeat this one's output.
    std::vector<std::string> other;
    // The worker alone touches its vector until the join, so no lock is needed. It also does not
    // acquire the GIL, so minting a frame identifier must work without it.
    std::thread worker([&other] {
        for (int i = 0; i < 1'000; ++i) other.push_back(minted_frame_id());
    });
    worker.join();
    ids.insert(other.begin(), other.end());
    // The set drops duplicates, so 10,000 + 1,000 entries remain only if no identifier was
    // repeated within a thread or between the two.
    EXPECT_EQ(ids.size(), 11'000u);
}

TEST(Identifiers, ForkedChildDoesNotRepeatTheParentsSequence) {
    // Were this first mint left out, both processes could seed their generators after the fork,
    // and the test would pass without exercising inherited state.
    minted_frame_id();  // the parent's generator is seeded before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No Python and no test macros in the child: it only reports its id.
        std::string id = minted_frame_id();
        ssize_t written = write(fds[1], id.data(), id.size());
        // _exit skips the exit handlers and stdio flushing inherited from the parent, so the test
        // program's output and cleanup do not happen twice. The status is 0 only if the whole
        // identifier was written.
        _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    // The parent's copy of the write end must be closed before reading. While it stays open the
    // pipe never reports end of file, and the loop below would block forever.
    close(fds[1]);
    // This is the parent's second identifier, as the child's is its second along that branch. With
    // plainly copied generator state, the two would have equal random parts.
    std::string parent_id = minted_frame_id();
    char buffer[64] = {};
    ssize_t size = 0;
    // A read may return part of the data, so the loop continues until end of file or an error. At
    // most 63 bytes are stored; a full buffer makes the requested size 0, which also ends the
    // loop.
    for (ssize_t got; (got = read(fds[0], buffer + size, sizeof buffer - 1 - size)) > 0;) {
        size += got;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string child_id(buffer, static_cast<size_t>(size));
    ASSERT_EQ(child_id.size(), 30u);
    // Just the random part is compared. The time part may differ between the processes and would
    // hide a repeated random sequence.
    EXPECT_NE(child_id.substr(14), parent_id.substr(14))
        << "the child continued the parent's generator state";
}

// ---------------------------------------------------------------------------
// Timestamps

TEST(Timestamp, SecondsWithFraction) {
    EXPECT_DOUBLE_EQ(timestamp_from({1, 250'000'000}), 1.25);
    EXPECT_DOUBLE_EQ(timestamp_from({0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(timestamp_from({1'700'000'000, 500'000'000}), 1'700'000'000.5);
}

TEST(Timestamp, BeforeTheEpochIsAnInternalError) {
    // The exception is caught by hand because its text is checked as well as its type.
    try {
        timestamp_from({-1, 0});
        FAIL() << "no exception";
    } catch (const InternalError& error) {
        EXPECT_STREQ(error.text, "System time is before unix epoch");
    }
}

TEST(Timestamp, FollowsTheClock) {
    double before = timestamp_from(read_clock());
    double now = timestamp();
    double after = timestamp_from(read_clock());
    // Equality is allowed at both ends, since the clock need not advance between two readings.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// ---------------------------------------------------------------------------
// Python value conversions

// A class with __index__ stands for the integer-like objects (NumPy integers and such).
constexpr const char* kIndexable = "type('I', (), {'__index__': lambda self: 7})()";

TEST(Conversions, ToU64) {
    struct Case {
        std::string expression;
        uint64_t expected;
        // Null marks a row that must convert; in the others the expected value is filler and is
        // not meant to be compared.
        const char* error_type;
    };
    const Case cases[] = {
        {"0", 0, nullptr},
        {"2**64 - 1", UINT64_MAX, nullptr},
        {"True", 1, nullptr},
        {kIndexable, 7, nullptr},
        {"2**64", 0, "OverflowError"},
        {"-1", 0, "OverflowError"},
        {"1.5", 0, "TypeError"},
        {"'3'", 0, "TypeError"},
        {"None", 0, "TypeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Ref value = eval(c.expression);
        ASSERT_TRUE(value);
        uint64_t result = 0;
        std::optional<RaisedError> error = raised_by([&] { result = to_u64(value.get()); });
        if (expect_outcome(error, c.error_type)) {
            EXPECT_EQ(result, c.expected);
        }
        // Checked for successes and failures alike: an exception left pending would leak into the
        // next row's eval and conversion.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

TEST(Conversions, RequireText) {
    struct Case {
        std::string expression;
        // A std::string rather than a C string, because one row contains a NUL byte: its three
        // bytes "a\0b" would otherwise end after the "a".
        std::string expected;
        const char* error_type;
        const char* message;
    };
    const Case cases[] = {
        {"'abc'", "abc", nullptr, nullptr},
        {"''", "", nullptr, nullptr},
        {"'caf\\u00e9'", "caf\xc3\xa9", nullptr, nullptr},
        {"'a\\x00b'", std::string("a\0b", 3), nullptr, nullptr},
        {"b'abc'", "", "TypeError", "'bytes' object cannot be converted to 'str'"},
        {"None", "", "TypeError", "'NoneType' object cannot be converted to 'str'"},
        // The type's qualified name, not its bare name.
        {"type('B', (), {'__qualname__': 'A.B'})()", "", "TypeError",
         "'A.B' object cannot be converted to 'str'"},
        // A lone surrogate has no UTF-8 form.
        {"'\\ud800'", "", "UnicodeEncodeError", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Ref value = eval(c.expression);
        ASSERT_TRUE(value);
        std::string result;
        std::optional<RaisedError> error = raised_by([&] { result = require_text(value.get()); });
        if (expect_outcome(error, c.error_type, c.message)) {
            EXPECT_EQ(result, c.expected);
        }
        EXPECT_FALSE(PyErr_Occurred());
    }
}

// NumPy's boolean scalar is recognised by its type name; these stand-ins carry
// the same names without NumPy. Their truth is stored in the object.
struct FakeScalar {
    // The object header has to come first, as the code casts between PyObject* and FakeScalar*.
    PyObject_HEAD int truth;  // 1, 0, or -1 to raise
};

// Follows the nb_bool contract: 1 or 0 is the answer, and -1 is valid only with an exception set.
int fake_scalar_bool(PyObject* self) {
    int truth = reinterpret_cast<FakeScalar*>(self)->truth;
    if (truth < 0) PyErr_SetString(PyExc_ValueError, "no truth");
    return truth;
}

Ref fake_scalar_type(const char* name) {
    static PyType_Slot slots[] = {{Py_nb_bool, reinterpret_cast<void*>(fake_scalar_bool)},
                                  {0, nullptr}};
    // PyType_FromSpec splits the name at its last dot, so "numpy.bool_" yields a type named
    // "bool_" whose module is "numpy".
    PyType_Spec spec = {name, sizeof(FakeScalar), 0, Py_TPFLAGS_DEFAULT, slots};
    return check(PyType_FromSpec(&spec));
}

Ref fake_scalar(PyObject* type, int truth) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    // Allocating through tp_alloc bypasses any constructor. The memory arrives zeroed with its
    // header set up, so the truth field is all that remains to be filled in.
    Ref obj = check(tp->tp_alloc(tp, 0));
    reinterpret_cast<FakeScalar*>(obj.get())->truth = truth;
    return obj;
}

// Truthiness is not enough: 1 and 0 give no value at all. Comparing with an explicit optional
// keeps "false" apart from "not a boolean".
TEST(Conversions, BoolValue) {
    EXPECT_EQ(bool_value(Py_True), std::optional<bool>(true));
    EXPECT_EQ(bool_value(Py_False), std::optional<bool>(false));
    for (const char* expression : {"1", "0", "None", "'True'", "[]"}) {
        SCOPED_TRACE(expression);
        Ref value = eval(expression);
        ASSERT_TRUE(value);
        EXPECT_EQ(bool_value(value.get()), std::nullopt);
    }
}

TEST(Conversions, BoolValueOfNumpyScalarsByTypeName) {
    // The last two rows each miss in one half of the name: "numpy.bool8" has the right module,
    // "other.bool_" the right type name. Both halves must therefore match.
    struct Case {
        const char* type_name;
        int truth;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"numpy.bool_", 1, true},         {"numpy.bool_", 0, false},
        {"numpy.bool", 1, true},          {"numpy.bool", 0, false},
        {"numpy.bool8", 1, std::nullopt}, {"other.bool_", 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type_name) + " " + std::to_string(c.truth));
        Ref type = fake_scalar_type(c.type_name);
        Ref value = fake_scalar(type.get(), c.truth);
        EXPECT_EQ(bool_value(value.get()), c.expected);
    }
    // A truth test that raises is passed on.
    Ref type = fake_scalar_type("numpy.bool_");
    Ref broken = fake_scalar(type.get(), -1);
    std::optional<RaisedError> error = raised_by([&] { bool_value(broken.get()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "ValueError");
    EXPECT_EQ(error->message, "no truth");
}

// ---------------------------------------------------------------------------
// guard: the C++ exceptions become a Python exception at an entry point.

struct GuardCase {
    const char* what;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing. Each of them leaves by throwing.
    void (*body)();
    const char* type;
    const char* message;
};

TEST(Guard, TurnsEachExceptionKindIntoAPythonException) {
    const GuardCase cases[] = {
        {"Python error passes through",
         [] {
             PyErr_SetString(PyExc_KeyError, "k");
             throw_py_error();
         },
         "KeyError", "'k'"},
        {"Python error claimed but none set", [] { throw_py_error(); }, "SystemError",
         "error return without exception set"},
        {"internal error", [] { throw_internal("An invariant broke."); }, "SystemError",
         "An invariant broke."},
        {"out of memory", [] { throw std::bad_alloc(); }, "MemoryError", ""},
        {"anything else", [] { throw 42; }, "SystemError", "unexpected C++ exception in pemu"},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.what);
        int result = guard(-1, [&] {
            c.body();
            // Not reached for these rows, but it gives the lambda an int result that agrees with
            // the -1 returned on failure.
            return 0;
        });
        EXPECT_EQ(result, -1);
        std::optional<RaisedError> error = testing::take_error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->type, c.type);
        // The text is that of str() on the exception, which explains two rows: a KeyError shows
        // the repr of its key, quotes included, and a MemoryError without arguments is empty.
        EXPECT_EQ(error->message, c.message);
    }
    EXPECT_EQ(guard(-1, [] { return 7; }), 7);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(Guard, InternalErrorKeepsThePendingExceptionAsItsCause) {
    // The return type is spelled out because the body has no return statement, and the lambda's
    // type would otherwise be deduced as void.
    PyObject* result = guard<PyObject*>(nullptr, []() -> PyObject* {
        PyErr_SetString(PyExc_ValueError, "bad result");
        throw_internal("A result has the right type.");
    });
    EXPECT_EQ(result, nullptr);
    std::optional<RaisedError> error = testing::take_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "SystemError");
    EXPECT_EQ(error->message, "A result has the right type.");
    // PyException_GetCause returns a new reference, or null when there is no cause, so the result
    // is stolen rather than borrowed and then asserted.
    Ref cause = Ref::steal(PyException_GetCause(error->exception.get()));
    ASSERT_TRUE(cause);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(cause.get(), PyExc_ValueError));
    Ref cause_text = check(PyObject_Str(cause.get()));
    EXPECT_EQ(require_text(cause_text.get()), "bad result");
    // The cause keeps the traceback it had, so nothing is lost from the report.
    Ref context = Ref::steal(PyException_GetContext(error->exception.get()));
    // Cause and context are separate slots on a Python exception. Comparing pointers shows that
    // both refer to the very same object.
    EXPECT_EQ(context.get(), cause.get());
}

// ---------------------------------------------------------------------------
// Thread identity

TEST(CurrentThread, MainThreadNameAndNativeId) {
    // Holds only when the test runs on the interpreter's main thread and nothing has renamed it.
    ThreadInfo info = current_thread();
    EXPECT_EQ(info.name, "MainThread");
    Ref expected = eval("__import__('threading').get_native_id()");
    ASSERT_TRUE(expected);
    ASSERT_TRUE(info.native_id.has_value());
    EXPECT_EQ(*info.native_id, PyLong_AsUnsignedLongLong(expected.get()));
    // The OS thread id as well, so the value is not just consistent with itself.
    EXPECT_EQ(*info.native_id, static_cast<uint64_t>(gettid()));
}

// ---------------------------------------------------------------------------
// Record buffers: the first chunks given back serve the next buffers, which
// must then hold their own records and nothing of the earlier ones.

std::string contents(const RecordBuffer& buffer) {
    std::string text;
    for (const RecordBuffer::Chunk& chunk : buffer.chunks()) {
        text.append(reinterpret_cast<const char*>(chunk.data), chunk.used);
    }
    return text;
}

void append_text(RecordBuffer& buffer, const std::string& record) {
    buffer.append(reinterpret_cast<const uint8_t*>(record.data()), record.size());
}

TEST(RecordBuffer, ChunksUsedAgainHoldOnlyTheNewRecords) {
    // More buffers at once than chunks are kept, round after round; some grow
    // past their first chunk, some give theirs back early.
    for (int round = 0; round < 5; ++round) {
        // All twelve buffers live until the end of the round and are then destroyed together, so a
        // later round can be served from chunks that an earlier one filled.
        std::vector<RecordBuffer> buffers(12);
        std::vector<std::string> expected(buffers.size());
        for (size_t i = 0; i < buffers.size(); ++i) {
            // Buffers 0, 3, 6 and 9 are the large ones. In round 0, buffer 0 receives 60,890
            // bytes, while buffer 1 gets three records of 28 bytes, 84 in all.
            const size_t records = i % 3 == 0 ? 2000 : 3;
            for (size_t r = 0; r < records; ++r) {
                // Every record names its round, buffer and position, so a stale or misplaced one
                // shows in the comparison and tells where it came from.
                std::string record = "round " + std::to_string(round) + ", buffer " +
                                     std::to_string(i) + ", record " + std::to_string(r) + ";";
                append_text(buffers[i], record);
                expected[i] += record;
            }
        }
        // Checking waits until all buffers are filled; two buffers sharing a chunk by mistake
        // could still look right while just one had been written.
        for (size_t i = 0; i < buffers.size(); ++i) {
            EXPECT_EQ(contents(buffers[i]), expected[i]) << "round " << round << ", buffer " << i;
            EXPECT_EQ(buffers[i].size_bytes(), expected[i].size());
        }
        // Releases every chunk while the other buffers are still alive. The buffer must then count
        // no records and accept new ones as if it had just been created.
        buffers[1].release_front(buffers[1].chunks().size());
        EXPECT_EQ(buffers[1].count(), 0u);
        append_text(buffers[1], "after release;");
        EXPECT_EQ(contents(buffers[1]), "after release;");
    }
}

}  // namespace
}  // namespace pemu
