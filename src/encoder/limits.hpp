// How much of a value the encoder writes, and the fixed texts it writes in its
// place: the same numbers as pemu.serialize's, which the byte-for-byte tests hold
// the two implementations to.
#pragma once

#include "compat.hpp"

#include <cstdint>
#include <string_view>

namespace pemu::encoder {

constexpr int kMaxDepth = 8;
constexpr Py_ssize_t kMaxItems = 100;
constexpr Py_ssize_t kMaxStr = 1000;
constexpr Py_ssize_t kMaxBytes = 1000;
constexpr int64_t kBudget = 10'000;
constexpr Py_ssize_t kErrorText = 200;
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // "…"
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kQuotedRedacted = "'[redacted]'";  // as repr would show the text
// Objects nested in objects written with their attributes (serialize.MAX_OBJECT_DEPTH).
constexpr int kMaxObjectDepth = 2;
// How far texts are searched for secrets (serialize._REDACT_SCAN).
constexpr Py_ssize_t kRedactScan = kMaxStr + 200;

// A lightweight value needs the Python implementation (thrown before any output
// matters: the lightweight form runs no program code, so starting over is safe).
struct NeedsFallback {};

// Class data that is not as the library that makes it makes it (a dataclass
// field object missing a slot): the class is described as an ordinary one.
struct NotOrdinary {};

}  // namespace pemu::encoder
