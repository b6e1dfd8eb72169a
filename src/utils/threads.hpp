// The running thread as threading sees it, and the recorded calls on its stack.
#pragma once

#include "utils/ids.hpp"
#include "utils/ref.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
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

// The lines of a code object's instruction offsets, as far as they were asked
// for: an offset's line never changes, and finding it costs a walk of the
// code's location table on 3.12+ (see compat::line_offset). Shared by the
// code's CodeInfo and the stack entries of its frames, which may outlive it.
class LineMemo {
  public:
    int line(PyFrameObject* frame) {
        int offset;
        if (!compat::line_offset(frame, &offset)) return PyFrame_GetLineNumber(frame);
        // Two offsets a set: a call site's offset (inside its call instruction)
        // and a return's often fall into the same one.
        Set& set = sets_[static_cast<unsigned>(offset) / 2 % kSets];
        if (set.ways[0].offset == offset) return set.ways[0].line;
        if (set.ways[1].offset == offset) return set.ways[1].line;
        set.ways[1] = set.ways[0];
        set.ways[0] = {offset, PyFrame_GetLineNumber(frame)};
        return set.ways[0].line;
    }

  private:
    static constexpr size_t kSets = 16;
    struct Slot {
        int offset = INT_MIN;  // no instruction has it
        int line = 0;
    };
    struct Set {
        std::array<Slot, 2> ways{};
    };
    std::array<Set, kSets> sets_{};
};

// One recorded call that has not returned yet, on its thread's call-frame stack.
struct CallFrame {
    Ref frame;   // strong reference: the frame stays alive while on the stack
    FrameId id;  // its "frm_" identifier
    // Its code's lines, for the call sites of the calls it makes (none: asked
    // for every time).
    std::shared_ptr<LineMemo> lines{};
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
