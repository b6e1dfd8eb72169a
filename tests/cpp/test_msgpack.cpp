// MessagePack writers, byte for byte and against an independent decoder, and the
// bridge to the companion serializer.
#include "python_support.hpp"
#include "serializer_bridge.hpp"
#include "utils/utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace pemu {
namespace {

using testing::eval_in;
using testing::exec_in;
using testing::new_namespace;
using testing::raised_by;
using testing::RaisedError;

// Taking int lets a call mix hex numbers and character literals in one list without casts:
// bytes({0xa1, 'k', 0xa0}) gives the three bytes a1 6b a0. The cast keeps the low eight bits, so
// values belong in 0 .. 255.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int value : values) out.push_back(static_cast<uint8_t>(value));
    return out;
}

// The head is taken by value, so a parameter's const header can be extended without changing the
// case itself. A plain literal passed as the tail ends at its first NUL; a tail holding one needs
// an explicit length.
Bytes concat(Bytes head, std::string_view tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Hex text, so that a mismatch shows which byte differs.
std::string hex(const Bytes& data) {
    std::string text;
    // Room for two hex digits, the space and the terminating NUL, which is exactly what one "%02x
    // " produces.
    char digits[4];
    for (uint8_t byte : data) {
        std::snprintf(digits, sizeof digits, "%02x ", byte);
        text += digits;
    }
    // Drops the space after the last byte, so 0x81 0xa1 reads "81 a1" and can be compared with a
    // literal. The check matters for an empty buffer, since pop_back on an empty string is
    // undefined.
    if (!text.empty()) text.pop_back();
    return text;
}

// A text whose bytes vary, so that a shifted or truncated copy is noticed.
std::string pattern_text(size_t length) {
    std::string text(length, '\0');
    // The letters repeat every 26 bytes: index 25 is 'z', index 26 is 'a' again. The decoder tests
    // build the same text in Python as chr(97 + i % 26), so both formulas have to change together.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// ---------------------------------------------------------------------------
// Strings

struct StrCase {
    size_t length;
    Bytes header;
};

// GoogleTest prints a parameter through this operator, so a failure names the length rather than
// dumping the object's raw bytes.
std::ostream& operator<<(std::ostream& os, const StrCase& c) {
    return os << "length " << c.length;
}

class StrLength : public ::testing::TestWithParam<StrCase> {};

TEST_P(StrLength, SmallestHeaderThenTheBytesUnchanged) {
    const StrCase& c = GetParam();
    std::string text = pattern_text(c.length);
    Bytes buf;
    write_str(buf, text);
    EXPECT_EQ(hex(buf), hex(concat(c.header, text)));
}

// Each pair of neighbours straddles a change of form. Length 31 is the last that fits the low five
// bits of the type byte (0xa0 | 31 = 0xbf); 32 needs 0xd9 and one length byte, 256 needs 0xda and
// two, 65536 needs 0xdb and four, high byte first.
INSTANTIATE_TEST_SUITE_P(Boundaries, StrLength,
                         ::testing::Values(StrCase{0, bytes({0xa0})}, StrCase{1, bytes({0xa1})},
                                           StrCase{31, bytes({0xbf})},
                                           StrCase{32, bytes({0xd9, 0x20})},
                                           StrCase{255, bytes({0xd9, 0xff})},
                                           StrCase{256, bytes({0xda, 0x01, 0x00})},
                                           StrCase{65535, bytes({0xda, 0xff, 0xff})},
                                           StrCase{65536, bytes({0xdb, 0x00, 0x01, 0x00, 0x00})}));

TEST(StrPair, KeyThenValueOrNil) {
    Bytes absent;
    // With no value the key is still written and nil follows it, so the pair keeps counting as one
    // entry of its map. The key's header is 0xa0 | 8 = 0xa8 for the eight letters of "qualname".
    write_str_pair(absent, "qualname", std::nullopt);
    EXPECT_EQ(hex(absent), hex(concat(concat(bytes({0xa8}), "qualname"), "\xc0")));

    // The empty text is a value, not an absence.
    Bytes empty;
    write_str_pair(empty, "k", std::string_view(""));
    EXPECT_EQ(hex(empty), hex(bytes({0xa1, 'k', 0xa0})));

    // Embedded NUL and UTF-8 bytes are copied as they are.
    Bytes value;
    // The explicit length 4 is needed because a view made from the bare literal would stop at the
    // NUL. The header 0xa4 counts bytes, not characters: 'a', NUL and the two bytes of one
    // accented letter.
    write_str_pair(value, "k", std::string_view("a\0\xc3\xa9", 4));
    EXPECT_EQ(hex(value), hex(bytes({0xa1, 'k', 0xa4, 'a', 0x00, 0xc3, 0xa9})));
}

TEST(Writers, AppendToWhatTheBufferHolds) {
    // Two bytes unrelated to the writers stand first, so a writer that cleared the buffer or wrote
    // from its start would show in the comparison.
    Bytes buf = bytes({0x01, 0x02});
    write_nil(buf);
    write_bool(buf, true);
    write_bool(buf, false);
    write_str(buf, "ab");
    EXPECT_EQ(hex(buf), hex(bytes({0x01, 0x02, 0xc0, 0xc3, 0xc2, 0xa2, 'a', 'b'})));
}

// ---------------------------------------------------------------------------
// Integers

struct IntPairCase {
    std::optional<uint64_t> value;
    Bytes encoded;  // after the key
};

std::ostream& operator<<(std::ostream& os, const IntPairCase& c) {
    if (!c.value) return os << "absent";
    return os << *c.value;
}

class IntPair : public ::testing::TestWithParam<IntPairCase> {};

TEST_P(IntPair, SmallestUnsignedForm) {
    const IntPairCase& c = GetParam();
    Bytes buf;
    write_int_pair(buf, "n", c.value);
    Bytes expected = bytes({0xa1, 'n'});
    expected.insert(expected.end(), c.encoded.begin(), c.encoded.end());
    EXPECT_EQ(hex(buf), hex(expected));
}

// The last value of each width is paired with the first of the next: 127 is its own byte, 128
// takes 0xcc, 256 takes 0xcd, 65536 takes 0xce and 2^32 takes 0xcf. 0x0102030405060708 has eight
// different bytes, so a swapped order cannot go unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, IntPair,
    ::testing::Values(IntPairCase{0, bytes({0x00})}, IntPairCase{127, bytes({0x7f})},
                      IntPairCase{128, bytes({0xcc, 0x80})}, IntPairCase{255, bytes({0xcc, 0xff})},
                      IntPairCase{256, bytes({0xcd, 0x01, 0x00})},
                      IntPairCase{65535, bytes({0xcd, 0xff, 0xff})},
                      IntPairCase{65536, bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
                      IntPairCase{UINT32_MAX, bytes({0xce, 0xff, 0xff, 0xff, 0xff})},
                      IntPairCase{uint64_t{1} << 32, bytes({0xcf, 0, 0, 0, 0x01, 0, 0, 0, 0})},
                      IntPairCase{0x0102030405060708, bytes({0xcf, 1, 2, 3, 4, 5, 6, 7, 8})},
                      IntPairCase{UINT64_MAX,
                                  bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
                      IntPairCase{std::nullopt, bytes({0xc0})}));

struct IntCase {
    int64_t value;
    Bytes encoded;
};

std::ostream& operator<<(std::ostream& os, const IntCase& c) {
    return os << c.value;
}

class SignedInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(SignedInt, SmallestForm) {
    Bytes buf;
    write_int(buf, GetParam().value);
    EXPECT_EQ(hex(buf), hex(GetParam().encoded));
}

// Negative values are two's complement in the narrowest width. -32 is the last to fit one byte
// (0xe0); -33 becomes 0xd0 and 256 - 33 = 223 = 0xdf. INT16_MIN - 1 is computed in int and fits,
// while INT32_MIN has to be widened to int64_t before 1 is taken off, or the subtraction would
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, SignedInt,
    ::testing::Values(
        IntCase{-1, bytes({0xff})}, IntCase{-32, bytes({0xe0})}, IntCase{-33, bytes({0xd0, 0xdf})},
        IntCase{-128, bytes({0xd0, 0x80})}, IntCase{-129, bytes({0xd1, 0xff, 0x7f})},
        IntCase{INT16_MIN, bytes({0xd1, 0x80, 0x00})},
        IntCase{INT16_MIN - 1, bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
        IntCase{INT32_MIN, bytes({0xd2, 0x80, 0x00, 0x00, 0x00})},
        IntCase{int64_t{INT32_MIN} - 1,
                bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
        IntCase{INT64_MIN, bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        // Positive values take the unsigned forms.
        IntCase{0, bytes({0x00})}, IntCase{127, bytes({0x7f})}, IntCase{128, bytes({0xcc, 0x80})},
        IntCase{65536, bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
        IntCase{INT64_MAX, bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}));

// ---------------------------------------------------------------------------
// Floats

TEST(Float, AlwaysFloat64BigEndian) {
    struct Case {
        double value;
        Bytes encoded;
    };
    // The bytes are the IEEE 754 bit pattern, high byte first: 1.5 is 0x3ff8 followed by zeros.
    // -0.0 compares equal to 0.0 as a double, so its sign bit (0x80) can be verified only in the
    // bytes.
    const Case cases[] = {
        {1.5, bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
        // Exactly representable as float 32, still written as float 64.
        {0.5, bytes({0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0})},
        {0.0, bytes({0xcb, 0, 0, 0, 0, 0, 0, 0, 0})},
        {-0.0, bytes({0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {1.0 / 3.0, bytes({0xcb, 0x3f, 0xd5, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55})},
        {HUGE_VAL, bytes({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes buf;
        write_f64(buf, c.value);
        EXPECT_EQ(hex(buf), hex(c.encoded));
    }
    Bytes pair;
    write_f64_pair(pair, "timestamp", 1.5);
    // hex() leaves no trailing space, so the two halves are joined with one by hand. The key
    // "timestamp" has nine letters, hence 0xa0 | 9 = 0xa9.
    EXPECT_EQ(hex(pair), hex(concat(bytes({0xa9}), "timestamp")) + " " +
                             hex(bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})));
}

// ---------------------------------------------------------------------------
// Map and array headers

struct HeaderCase {
    size_t count;
    Bytes map;
    Bytes array;
};

std::ostream& operator<<(std::ostream& os, const HeaderCase& c) {
    return os << c.count;
}

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, SmallestForm) {
    const HeaderCase& c = GetParam();
    Bytes map;
    write_map_header(map, c.count);
    EXPECT_EQ(hex(map), hex(c.map));
    Bytes array;
    write_array_header(array, c.count);
    EXPECT_EQ(hex(array), hex(c.array));
}

// Maps and arrays have no 8-bit length form: 16 .. 255 take the 16-bit one.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Header,
    ::testing::Values(HeaderCase{0, bytes({0x80}), bytes({0x90})},
                      HeaderCase{15, bytes({0x8f}), bytes({0x9f})},
                      HeaderCase{16, bytes({0xde, 0x00, 0x10}), bytes({0xdc, 0x00, 0x10})},
                      HeaderCase{255, bytes({0xde, 0x00, 0xff}), bytes({0xdc, 0x00, 0xff})},
                      HeaderCase{65535, bytes({0xde, 0xff, 0xff}), bytes({0xdc, 0xff, 0xff})},
                      HeaderCase{65536, bytes({0xdf, 0x00, 0x01, 0x00, 0x00}),
                                 bytes({0xdd, 0x00, 0x01, 0x00, 0x00})},
                      HeaderCase{UINT32_MAX, bytes({0xdf, 0xff, 0xff, 0xff, 0xff}),
                                 bytes({0xdd, 0xff, 0xff, 0xff, 0xff})}));

// 2^32 is one more than the largest count the four-byte form can state. Both writers have to
// refuse it before appending anything: a header left half written would corrupt the record, which
// is why the buffer must still be empty after the exception.
TEST(Header, CountBeyond32BitsIsAnInternalError) {
    for (auto write : {&write_map_header, &write_array_header}) {
        Bytes buf;
        try {
            write(buf, size_t{1} << 32);
            ADD_FAILURE() << "no exception";
        } catch (const InternalError& error) {
            EXPECT_STREQ(error.text, "Writing to memory, not I/O");
        }
        EXPECT_TRUE(buf.empty());
    }
}

// A header written before the items are counted, patched once they are: when
// its form shrinks, the items after it move up.
struct PatchCase {
    Container kind;
    // The count the header was first written with. It fixes how many bytes the old header takes
    // up, and patch_container_header gets it together with the final count.
    size_t written_for;
    size_t count;
    Bytes header;
};

std::ostream& operator<<(std::ostream& os, const PatchCase& c) {
    return os << (c.kind == Container::map ? "map " : "array ") << c.written_for << " -> "
              << c.count;
}

class PatchedHeader : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchedHeader, RewrittenBetweenWhatCameBeforeAndAfter) {
    const PatchCase& c = GetParam();
    Bytes buf = bytes({0x01, 0x02});
    write_container_header(buf, c.kind, c.written_for);
    write_str(buf, "items");
    // The 2 is the offset at which the header starts, just after the leading bytes. Going from 101
    // to 15 shrinks the header from three bytes to one, so "items" has to move up by two and the
    // bytes before the offset must stay as they were.
    patch_container_header(buf, 2, c.kind, c.written_for, c.count);
    Bytes expected = bytes({0x01, 0x02});
    expected.append(c.header.data(), c.header.size());
    write_str(expected, "items");
    EXPECT_EQ(hex(buf), hex(expected));
}

// The cases cover an unchanged count, a new count in the same form and a change to a shorter form.
// 101 is 0x65 in the 16-bit form; 16 is the smallest count that keeps that form and 15 the largest
// that leaves it. No case grows the header.
INSTANTIATE_TEST_SUITE_P(
    Forms, PatchedHeader,
    ::testing::Values(PatchCase{Container::array, 3, 3, bytes({0x93})},
                      PatchCase{Container::array, 3, 2, bytes({0x92})},
                      PatchCase{Container::array, 101, 101, bytes({0xdc, 0x00, 0x65})},
                      PatchCase{Container::array, 101, 16, bytes({0xdc, 0x00, 0x10})},
                      PatchCase{Container::array, 101, 15, bytes({0x9f})},
                      PatchCase{Container::map, 16, 0, bytes({0x80})},
                      PatchCase{Container::map, 2, 1, bytes({0x81})}));

// A map whose header is written before its entries: the header is the plain
// one, and in the builds the tests run (PEMU_CHECK_INVARIANTS) entries added
// in other numbers than it states are caught when the map is closed.
struct CountedCase {
    // Also becomes the suffix of the generated test's name, so it must be unique among the cases
    // and use only letters, digits and underscores.
    const char* name;
    size_t header;
    std::vector<size_t> added;  // the entries each segment adds, in order
    bool miscounted;
};

std::ostream& operator<<(std::ostream& os, const CountedCase& c) {
    return os << c.name;
}

class CountedMapClose : public ::testing::TestWithParam<CountedCase> {};

TEST_P(CountedMapClose, HeaderAsWrittenAndMiscountCaught) {
    const CountedCase& c = GetParam();
    Bytes buf = bytes({0x01});
    // The header is in the buffer as soon as the map is constructed, which is why it is compared
    // before the first add(). The test writes no entries at all: the numbers passed to add() are
    // enough for close() to judge the count.
    CountedMap map(buf, c.header);
    Bytes expected = bytes({0x01});
    write_map_header(expected, c.header);
    EXPECT_EQ(hex(buf), hex(expected));
    for (size_t entries : c.added) map.add(entries);
    if (!c.miscounted) {
        EXPECT_NO_THROW(map.close());
        return;
    }
    try {
        map.close();
        ADD_FAILURE() << "no exception";
    } catch (const InternalError& error) {
        EXPECT_STREQ(error.text, "a map's entries differ in number from its header's count");
    }
}

// In frame_record the segments add up to the header's count, 3 + 2 + 1 + 1 + 3 + 2 = 12. Without
// the last segment the sum is 10, and in entry_too_many it is 3 against 2, so both too few and too
// many have to be caught. The count 16 in wide_header takes the three-byte header.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountedMapClose,
    ::testing::Values(CountedCase{"empty", 0, {}, false},
                      // The frame record's segments: path, co_name and qualname; event and
                      // frame_id; arg; locals; the thread's fields; type and call site.
                      CountedCase{"frame_record", 12, {3, 2, 1, 1, 3, 2}, false},
                      CountedCase{"wide_header", 16, {8, 8}, false},
                      CountedCase{"segment_missing", 12, {3, 2, 1, 1, 3}, true},
                      CountedCase{"entry_too_many", 2, {1, 1, 1}, true},
                      CountedCase{"nothing_added", 3, {}, true}),
    [](const ::testing::TestParamInfo<CountedCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Binary data

TEST(Bin, SmallestHeaderThenTheBytes) {
    struct Case {
        size_t size;
        Bytes header;
    };
    // Binary data has no form that packs the length into the type byte, so even an empty value
    // takes two bytes, 0xc4 0x00. The width of the length grows at 256 and at 65536, as it does
    // for strings.
    for (const Case& c :
         {Case{0, bytes({0xc4, 0x00})}, Case{255, bytes({0xc4, 0xff})},
          Case{256, bytes({0xc5, 0x01, 0x00})}, Case{65535, bytes({0xc5, 0xff, 0xff})},
          Case{65536, bytes({0xc6, 0x00, 0x01, 0x00, 0x00})}}) {
        std::string data = pattern_text(c.size);
        Bytes buf;
        write_bin(buf, data.data(), data.size());
        EXPECT_EQ(hex(buf), hex(concat(c.header, data))) << "size " << c.size;
    }
}

// ---------------------------------------------------------------------------
// Cross-check with the msgpack package, a decoder written independently.

class Decoder : public ::testing::Test {
  protected:
    void SetUp() override {
        PyObject* module = PyImport_ImportModule("msgpack");
        if (module == nullptr) {
            // The import error is cleared before skipping; left pending, it would surface in some
            // later, unrelated call into the interpreter.
            PyErr_Clear();
            GTEST_SKIP() << "the msgpack package is not importable by this interpreter";
        }
        namespace_ = new_namespace();
        PyDict_SetItemString(namespace_.get(), "msgpack", module);
        // PyDict_SetItemString took its own reference, so the one returned by the import is given
        // up here and the namespace alone keeps the module for the test.
        Py_DECREF(module);
    }

    // Whether msgpack decodes `data` to the value of `expected` (a Python expression).
    ::testing::AssertionResult decodes_to(const Bytes& data, const std::string& expected) {
        Ref packed = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                     static_cast<Py_ssize_t>(data.size())));
        check_status(PyDict_SetItemString(namespace_.get(), "data", packed.get()));
        // The types are compared as well because Python holds 1 == True and 1 == 1.0, which would
        // hide a value written in the wrong kind. That check covers the outermost value; nested
        // ones are compared by equality. strict_map_key=False admits integer keys, and `expected`
        // is pasted in as an argument, so it must be a single expression.
        Ref verdict = eval_in(namespace_.get(),
                              "(lambda got, want: (type(got) is type(want) and got == want, "
                              "repr(got)))(msgpack.unpackb(data, raw=False, "
                              "strict_map_key=False), " +
                                  expected + ")");
        if (!verdict) return ::testing::AssertionFailure() << "decoding raised";
        // The items are borrowed from the tuple, so `verdict` has to stay alive until both are
        // read.
        bool same = PyTuple_GET_ITEM(verdict.get(), 0) == Py_True;
        std::string got = require_text(PyTuple_GET_ITEM(verdict.get(), 1));
        if (same) return ::testing::AssertionSuccess();
        // A decoded value can hold 65536 items, so its text is cut to 200 bytes to keep the
        // failure message readable.
        std::string shown = got.size() > 200 ? got.substr(0, 200) + "..." : got;
        return ::testing::AssertionFailure() << "decoded " << shown << ", want " << expected;
    }

    Ref namespace_;
};

TEST_F(Decoder, MixedDocument) {
    Bytes encoded_map;
    write_map_header(encoded_map, 1);
    write_str(encoded_map, "k");
    write_uint(encoded_map, 1);

    Bytes buf;
    // The count must equal the number of keys written below, from "name" to "frames". With a wrong
    // one, the decoder would stop early or take later bytes for entries.
    write_map_header(buf, 10);
    write_str_pair(buf, "name", std::string_view("caf\xc3\xa9"));
    write_str_pair(buf, "none", std::nullopt);
    write_str_pair(buf, "empty", std::string_view(""));
    write_int_pair(buf, "big", UINT64_MAX);
    write_int_pair(buf, "absent", std::nullopt);
    write_f64_pair(buf, "ts", 1.25);
    write_str(buf, "neg");
    write_int(buf, INT64_MIN);
    write_str(buf, "list");
    write_array_header(buf, 5);
    write_bool(buf, true);
    write_bool(buf, false);
    write_int(buf, -33);
    write_str(buf, std::string(300, 'x'));
    write_nil(buf);
    write_str(buf, "raw");
    // An encoded value carries its own extent, so bytes produced in another buffer can be spliced
    // in as the value of "raw" with no extra length or wrapper.
    buf.append(encoded_map.data(), encoded_map.size());
    write_str(buf, "frames");
    // 17 items are past the 15 that fit the type byte, so this array takes the 16-bit form inside
    // the map. Its numbers mix widths too: 0 is one byte, 1000 takes three.
    write_array_header(buf, 17);
    for (uint64_t i = 0; i < 17; ++i) write_uint(buf, i * 1000);

    EXPECT_TRUE(decodes_to(buf,
                           "{'name': 'caf\\u00e9', 'none': None, 'empty': '', 'big': 2**64 - 1, "
                           "'absent': None, 'ts': 1.25, 'neg': -2**63, "
                           "'list': [True, False, -33, 'x' * 300, None], 'raw': {'k': 1}, "
                           "'frames': [i * 1000 for i in range(17)]}"));
}

TEST_F(Decoder, IntegersAtEveryFormBoundary) {
    const int64_t values[] = {
        0,         1,         127,           128,       255,
        256,       65535,     65536,         INT32_MAX, UINT32_MAX,
        INT64_MAX, -1,        -32,           -33,       -128,
        -129,      INT16_MIN, INT16_MIN - 1, INT32_MIN, int64_t{INT32_MIN} - 1,
        INT64_MIN};
    for (int64_t value : values) {
        SCOPED_TRACE(value);
        Bytes buf;
        write_int(buf, value);
        EXPECT_TRUE(decodes_to(buf, std::to_string(value)));
    }
    // These two values exceed INT64_MAX and so cannot go through write_int; they are written with
    // write_uint, and their decimal text is the Python literal to compare with.
    for (uint64_t value : {uint64_t{1} << 63, UINT64_MAX}) {
        SCOPED_TRACE(value);
        Bytes buf;
        write_uint(buf, value);
        EXPECT_TRUE(decodes_to(buf, std::to_string(value)));
    }
}

TEST_F(Decoder, StringsAndContainersAtEveryFormBoundary) {
    for (size_t length : {0, 31, 32, 255, 256, 65535, 65536}) {
        SCOPED_TRACE(length);
        Bytes str;
        write_str(str, pattern_text(length));
        std::string expected =
            "''.join(chr(97 + i % 26) for i in range(" + std::to_string(length) + "))";
        EXPECT_TRUE(decodes_to(str, expected));

        Bytes array;
        write_array_header(array, length);
        // Values below 128 take one byte each, so the items add exactly `length` bytes after the
        // header, and their changing values reveal a header that is too long or too short.
        for (size_t i = 0; i < length; ++i) write_uint(array, i % 128);
        EXPECT_TRUE(decodes_to(array, "[i % 128 for i in range(" + std::to_string(length) + ")]"));
    }
    for (size_t entries : {0, 15, 16, 300, 65536}) {
        SCOPED_TRACE(entries);
        Bytes map;
        write_map_header(map, entries);
        // The keys must differ: equal ones would merge in the decoded dict and hide a wrong number
        // of entries. Nil as the value matches the None that dict.fromkeys assigns.
        for (size_t i = 0; i < entries; ++i) {
            write_uint(map, i);
            write_nil(map);
        }
        EXPECT_TRUE(decodes_to(map, "dict.fromkeys(range(" + std::to_string(entries) + "))"));
    }
}

// ---------------------------------------------------------------------------
// The companion serializer, replaced by a stand-in package installed in
// sys.modules for each test; the previous entries are restored afterwards.

// What append_serialized appends to an empty buffer.
Bytes serialized(PyObject* value, bool lightweight = false) {
    Bytes out;
    append_serialized(out, value, lightweight, SerializerSettings{});
    return out;
}

class Serializer : public ::testing::Test {
  protected:
    void SetUp() override {
        ns_ = new_namespace();
        ASSERT_TRUE(exec_in(ns_.get(),
                            "import sys, types\n"
                            "saved = {k: sys.modules.pop(k, None) for k in ('pemu', "
                            "'pemu.serialize')}\n"
                            "def new_serializer():\n"
                            "    module = types.ModuleType('pemu.serialize')\n"
                            "    sys.modules['pemu.serialize'] = module\n"
                            "    sys.modules['pemu'].serialize = module\n"
                            "    return module\n"
                            "package = types.ModuleType('pemu')\n"
                            "package.__path__ = []\n"
                            "sys.modules['pemu'] = package\n"
                            "serializer = new_serializer()\n"));
    }

    void TearDown() override {
        // `saved` lives in the namespace SetUp filled, so the restore has to run in that same one.
        exec_in(ns_.get(),
                "for k, v in saved.items():\n"
                "    if v is None:\n"
                "        sys.modules.pop(k, None)\n"
                "    else:\n"
                "        sys.modules[k] = v\n");
    }

    // Defines serializer.<function>(value) with the given body.
    bool define(const char* function, const std::string& body) {
        // The body is placed after a single indent, so it must fit on one line, with semicolons
        // between statements. Reusing the name _f is harmless: the serializer holds the earlier
        // function object itself, so two functions defined in turn stay separate.
        return exec_in(ns_.get(), std::string("def _f(value):\n    ") + body + "\nserializer." +
                                      function + " = _f\n");
    }

    Ref ns_;
};

struct SerializerCase {
    const char* body;
    Bytes expected;
    const char* error_type;  // nullptr: succeeds with `expected`
    const char* message;     // checked when not nullptr
};

std::ostream& operator<<(std::ostream& os, const SerializerCase& c) {
    return os << c.body;
}

// TestWithParam would bring in its own plain Test base, so the parameter interface is added to the
// existing fixture instead.
class SerializerResult : public Serializer, public ::testing::WithParamInterface<SerializerCase> {};

TEST_P(SerializerResult, ConvertedToBytesOrRejected) {
    const SerializerCase& c = GetParam();
    ASSERT_TRUE(define("dump_msgpack", c.body));
    Ref value = check(Py_BuildValue("[iii]", 4, 5, 6));
    Bytes result;
    std::optional<RaisedError> error = raised_by([&] { result = serialized(value.get()); });
    // The bytes are compared only when expect_outcome returns true; the error cases leave
    // `expected` empty.
    if (expect_outcome(error, c.error_type, c.message)) {
        EXPECT_EQ(hex(result), hex(c.expected));
    }
    // Holds for success and failure alike: once the error has been turned into a C++ exception,
    // none may stay pending in the interpreter.
    EXPECT_FALSE(PyErr_Occurred());
}

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// A result may be bytes, a bytearray, or a list or tuple of integers from 0 to 255. A str and a
// dict are rejected although both can be iterated, and 1.0 is rejected although it is a whole
// number. Backslashes are doubled so that Python, not C++, reads the escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerializerResult,
    ::testing::Values(
        SerializerCase{"return b'\\x92\\x01\\xc0'", bytes({0x92, 0x01, 0xc0}), nullptr, nullptr},
        SerializerCase{"return b''", {}, nullptr, nullptr},
        // The value reaches the function.
        SerializerCase{"return bytes(value)", bytes({4, 5, 6}), nullptr, nullptr},
        SerializerCase{"return bytearray(b'\\x00\\xff')", bytes({0x00, 0xff}), nullptr, nullptr},
        SerializerCase{"return [0, 127, 128, 255]", bytes({0, 127, 128, 255}), nullptr, nullptr},
        SerializerCase{"return (1, 2)", bytes({1, 2}), nullptr, nullptr},
        SerializerCase{"return 'abc'", {}, "TypeError", nullptr},
        SerializerCase{"return 5", {}, "TypeError", nullptr},
        SerializerCase{"return None", {}, "TypeError", nullptr},
        SerializerCase{"return {0: 1}", {}, "TypeError", nullptr},
        SerializerCase{"return [1, 256]", {}, "OverflowError", kOutOfRange},
        SerializerCase{"return [-1]", {}, "OverflowError", kOutOfRange},
        SerializerCase{"return [2**70]", {}, "OverflowError", kOutOfRange},
        SerializerCase{"return [1, 'x']", {}, "TypeError", nullptr},
        SerializerCase{"return [1.0]", {}, "TypeError", nullptr},
        SerializerCase{"raise ValueError('boom')", {}, "ValueError", "boom"}));

TEST_F(Serializer, ExceptionFromTheSerializerPassesUnchanged) {
    ASSERT_TRUE(define("dump_msgpack", "global raised; raised = ValueError('boom'); raise raised"));
    std::optional<RaisedError> error = raised_by([] { serialized(Py_None); });
    ASSERT_TRUE(error);
    // `raised` is a global of the namespace the function was defined in.
    PyObject* raised = PyDict_GetItemString(ns_.get(), "raised");
    ASSERT_NE(raised, nullptr);
    // Compares object identity: an equal ValueError with the same text, raised anew, would not
    // pass.
    EXPECT_EQ(error->exception.get(), raised);
}

TEST_F(Serializer, EachVariantCallsItsOwnFunction) {
    ASSERT_TRUE(define("dump_msgpack", "return b'\\x01'"));
    ASSERT_TRUE(define("dump_msgpack_lightweight_repr", "return b'\\x02'"));
    EXPECT_EQ(hex(serialized(Py_None)), "01");
    EXPECT_EQ(hex(serialized(Py_None, true)), "02");
}

TEST_F(Serializer, AppendsAfterWhatTheBufferHolds) {
    ASSERT_TRUE(define("dump_msgpack", "return [1, 2]"));
    Bytes record{0x81, 0xa1, 0x61};
    append_serialized(record, Py_None, false, SerializerSettings{});
    EXPECT_EQ(hex(record), "81 a1 61 01 02");
}

TEST_F(Serializer, LightweightVariantGetsTheValueAndChecksTheResult) {
    ASSERT_TRUE(define("dump_msgpack_lightweight_repr", "return bytes(value)"));
    Ref value = check(Py_BuildValue("[ii]", 7, 8));
    EXPECT_EQ(hex(serialized(value.get(), true)), "07 08");
    // 300 does not fit a byte, so the lightweight path has to apply the same range check as the
    // full one.
    ASSERT_TRUE(define("dump_msgpack_lightweight_repr", "return [300]"));
    std::optional<RaisedError> error = raised_by([] { serialized(Py_None, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "OverflowError");
}

TEST_F(Serializer, ReplacedFunctionOrModuleIsUsedOnTheNextCall) {
    ASSERT_TRUE(define("dump_msgpack", "return b'\\x01'"));
    EXPECT_EQ(hex(serialized(Py_None)), "01");
    // A function remembered from the first call would return 01 again, so this fails if the lookup
    // is cached across calls.
    ASSERT_TRUE(define("dump_msgpack", "return b'\\x02'"));
    EXPECT_EQ(hex(serialized(Py_None)), "02");
    // A new module object under the same name in sys.modules.
    ASSERT_TRUE(exec_in(ns_.get(), "serializer = new_serializer()"));
    ASSERT_TRUE(define("dump_msgpack", "return b'\\x03'"));
    EXPECT_EQ(hex(serialized(Py_None)), "03");
}

TEST_F(Serializer, MissingFunctionOrModuleRaises) {
    std::optional<RaisedError> error = raised_by([] { serialized(Py_None); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "AttributeError");

    // Not loaded and not importable (the stand-in package has no files).
    ASSERT_TRUE(exec_in(ns_.get(), "del sys.modules['pemu.serialize'], package.serialize"));
    error = raised_by([] { serialized(Py_None, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "ModuleNotFoundError");
}

TEST_F(Serializer, NoneInSysModulesBlocksTheModuleAsAnImportWould) {
    ASSERT_TRUE(define("dump_msgpack", "return b'\\x01'"));
    // The module and its function are still reachable as the package's attribute; the call must
    // fail all the same, which shows that the sys.modules entry decides.
    ASSERT_TRUE(exec_in(ns_.get(), "sys.modules['pemu.serialize'] = None"));
    std::optional<RaisedError> error = raised_by([] { serialized(Py_None); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(error->exception.get(), PyExc_ImportError))
        << error->type << ": " << error->message;
}

}  // namespace
}  // namespace pemu
