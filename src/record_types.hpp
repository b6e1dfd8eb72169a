// The record types the recorder writes or reads itself. The companion's
// pemu.records lists every type of a trace with its fields; a test holds this
// header to that list.
#pragma once

#include <string_view>

namespace pemu::record_types {

// Written by the recorder.
inline constexpr std::string_view frame = "frame";
inline constexpr std::string_view exception = "exception";
inline constexpr std::string_view trace_cut = "trace_cut";

// Written by the pytest plugin's entries; the recorder starts and ends a
// per-test trace at them.
inline constexpr std::string_view start_test = "start_test";
inline constexpr std::string_view end_test = "end_test";

}  // namespace pemu::record_types
