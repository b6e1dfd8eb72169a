// A MessagePack map whose header is written before its entries, with the
// entries counted as they are written where invariants are checked.
#pragma once

#include "utils/errors.hpp"
#include "utils/msgpack.hpp"

#include <cstddef>

namespace pemu {

// The records and the trace document are maps whose entries are written over
// many lines, some in pre-encoded runs of several keys, some in other buffers,
// after a header that states their number. A header that disagrees with what
// follows makes every later byte read as something else, with no error where
// the mistake is. So each entry written is added here, next to its bytes, and
// close() compares the sum with the header's: in the builds made for testing
// (PEMU_CHECK_INVARIANTS: the C++ unit tests, the sanitizer build) a miscount
// throws InternalError; a release build keeps nothing and pays nothing, the
// header being the plain write_map_header.
class CountedMap {
  public:
    // Writes the header of a map of `entries` entries at the end of `buf`.
    CountedMap(Bytes& buf, size_t entries) {
        write_map_header(buf, entries);
#ifdef PEMU_CHECK_INVARIANTS
        expected_ = entries;
#endif
    }
    CountedMap(const CountedMap&) = delete;
    CountedMap& operator=(const CountedMap&) = delete;

    // `entries` more entries are written (or are being written: a key whose
    // value follows counts from when it is written).
    void add(size_t entries = 1) noexcept {
#ifdef PEMU_CHECK_INVARIANTS
        written_ += entries;
#else
        (void)entries;
#endif
    }

    // Every entry is written. Not called when writing stopped half-way (an
    // exception): such a map is thrown away with its buffer.
    void close() const {
#ifdef PEMU_CHECK_INVARIANTS
        if (written_ != expected_) {
            throw_internal("a map's entries differ in number from its header's count");
        }
#endif
    }

  private:
#ifdef PEMU_CHECK_INVARIANTS
    size_t expected_ = 0;
    size_t written_ = 0;
#endif
};

}  // namespace pemu
