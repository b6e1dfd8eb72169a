// The running thread as threading sees it, and the recorded calls on its stack.
#pragma once

#include "utils/ids.hpp"
#include "utils/ref.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pemu {

// Thread identity: the running thread's name and native id, as threading sees them.
struct ThreadInfo {
    std::string name;
    std::optional<uint64_t> native_id;
};
ThreadInfo current_thread();

// The lines of the last few instruction offsets asked about, for one code
// object or one frame: an offset's line never changes, and finding it costs a
// walk of the code's location table on 3.12+ (see compat::line_offset).
template <size_t N>
class LineMemo {
  public:
    int line(PyFrameObject* frame) {
        int offset;
        if (!compat::line_offset(frame, &offset)) return PyFrame_GetLineNumber(frame);
        for (size_t i = 0; i < N; ++i) {
            if (offsets_[i] == offset) return lines_[i];
        }
        int line = PyFrame_GetLineNumber(frame);
        offsets_[next_] = offset;
        lines_[next_] = line;
        next_ = (next_ + 1) % N;
        return line;
    }

  private:
    std::array<int, N> offsets_ = filled(INT_MIN);  // no instruction has this offset
    std::array<int, N> lines_ = filled(0);
    size_t next_ = 0;

    static constexpr std::array<int, N> filled(int value) {
        std::array<int, N> values{};
        values.fill(value);
        return values;
    }
};

// One recorded call that has not returned yet, on its thread's call-frame stack.
struct CallFrame {
    Ref frame;   // strong reference: the frame stays alive while on the stack
    FrameId id;  // its "frm_" identifier
    // The line of its call sites: a frame calling in a loop asks for the same
    // offset again and again, and each call is asked for at its call and return.
    mutable LineMemo<1> call_site_lines{};
};
using CallFrameStack = std::vector<CallFrame>;

// The nearest recorded enclosing frame and the line it is executing.
struct UserCodeCallSite {
    FrameId call_frame_id;
    int32_t line_number;
};
// Looks at the top two entries of `stack` only: the top one unless it carries
// `frame_id` itself (a return), else the one beneath it.
std::optional<UserCodeCallSite> user_code_call_site(const CallFrameStack& stack,
                                                    const std::optional<FrameId>& frame_id);

}  // namespace pemu
