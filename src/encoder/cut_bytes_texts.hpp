#pragma once

#include "encoder/limits.hpp"
#include "encoder/texts.hpp"

#include <array>
#include <string>
#include <string_view>

namespace pemu::encoder {

// The texts of the last few cut bytes values, by what they show: the size and
// the first MAX_BYTES. A buffer held in a generator's locals is encoded again
// at every resume, and comparing its first thousand bytes costs a twentieth of
// writing their repr. Only the encoder, under the GIL, touches it.
class CutBytesTexts {
  public:
    const std::string& text(const char* data, Py_ssize_t size) {
        std::string_view shown(data, static_cast<size_t>(kMaxBytes));
        for (Entry& entry : entries_) {
            if (entry.size == size && entry.shown == shown) return entry.text;
        }
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        entry.text = bytes_text(data, size);
        entry.shown.assign(shown);
        entry.size = size;
        return entry.text;
    }

  private:
    struct Entry {
        Py_ssize_t size = -1;
        std::string shown;
        std::string text;
    };
    std::array<Entry, 4> entries_;
    size_t next_ = 0;
};

}  // namespace pemu::encoder
