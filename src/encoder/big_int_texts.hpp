#pragma once

#include "utils/utils.hpp"

#include <array>
#include <string>

namespace pemu::encoder {

// The texts of the big ints encoded lately, by the int object itself: an int is
// immutable, and turning one of a few thousand bits into decimal digits costs
// microseconds, paid again at every event while a list of them sits in a
// generator's locals. Each slot keeps its int alive; only ints of a few pages
// are kept, so the table holds a few MiB at most. Only the encoder, under the
// GIL, touches it, and it lives as long as the process.
class BigIntTexts {
  public:
    // Ints whose full decimal text is longer are not kept.
    static constexpr Py_ssize_t kLongestKept = 10000;

    const std::string* find(PyObject* number) {
        Bucket& bucket = buckets_[index(number)];
        for (int way = 0; way < 2; ++way) {
            if (bucket.slots[way].number.get() == number) {
                bucket.newest = way;
                return &bucket.slots[way].text;
            }
        }
        return nullptr;
    }
    void remember(PyObject* number, const std::string& text) {
        Bucket& bucket = buckets_[index(number)];
        bucket.newest ^= 1;  // the slot not used last
        Slot& slot = bucket.slots[bucket.newest];
        // An exact int's deallocation runs no program code.
        slot.number = Ref::borrow(number);
        slot.text = text;
    }

  private:
    struct Slot {
        Ref number;
        std::string text;
    };
    // Two ways a bucket: a list's ints sit at addresses that often share one.
    struct Bucket {
        Slot slots[2];
        int newest = 0;
    };
    static size_t index(PyObject* number) {
        auto address = reinterpret_cast<uintptr_t>(number);
        return ((address >> 4) ^ (address >> 13)) % kBuckets;
    }
    static constexpr size_t kBuckets = 512;
    std::array<Bucket, kBuckets> buckets_;
};

// Never destroyed: its slots hold references the interpreter may have gone by exit.
inline BigIntTexts& big_int_texts() {
    static auto* texts = new BigIntTexts();
    return *texts;
}

}  // namespace pemu::encoder
