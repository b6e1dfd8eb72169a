// The clock, and the identifiers minted from it: ULIDs, frame and trace ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pemu {

// One reading of the real-time clock.
struct ClockReading {
    int64_t seconds;
    int64_t nanoseconds;  // 0 .. 999'999'999, also before the epoch
};
ClockReading read_clock() noexcept;

// Seconds since the Unix epoch as a double; InternalError "System time is before
// unix epoch" when the reading lies before it.
double timestamp_from(ClockReading reading);
double timestamp();

// The 48-bit millisecond field of a ULID (0 before the epoch).
uint64_t ulid_millis(ClockReading reading) noexcept;
// The 26-character Crockford base32 text of a ULID.
std::string ulid_text(uint64_t millis, uint16_t random_high, uint64_t random_low);
// "trc_" + a fresh ULID.
std::string new_trace_id();

// A frame identifier kept inline (always 30 characters), so that the call
// stack and the records need no allocation for it.
struct FrameId {
    std::array<char, 30> text;
    std::string_view view() const noexcept { return {text.data(), text.size()}; }
    bool operator==(const FrameId& other) const noexcept { return text == other.text; }
};
FrameId new_frame_id();
// A frame identifier whose time part is `now`, a reading the caller also uses.
FrameId new_frame_id(ClockReading now);

}  // namespace pemu
