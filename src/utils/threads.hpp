// The running thread as threading sees it, and the recorded calls on its stack.
#pragma once

#include "utils/ids.hpp"
#include "utils/ref.hpp"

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

// One recorded call that has not returned yet, on its thread's call-frame stack.
struct CallFrame {
    Ref frame;   // strong reference: the frame stays alive while on the stack
    FrameId id;  // its "frm_" identifier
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
