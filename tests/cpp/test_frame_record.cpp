// The call-frame stack a thread keeps through its events: which entries a
// return takes off, and that it lets go of the frames it held.
#include "frame_record.hpp"
#include "python_support.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace pemu {
namespace {

using testing::eval;

// Stand-ins for frames: the stack compares and holds them by identity only.
constexpr size_t kFrames = 4;  // A, B, C are called in that order; D never is

struct StackCase {
    const char* name;
    size_t returning;             // index of the frame that returns
    bool kept_id;                 // the returning frame has a kept identifier
    std::vector<size_t> remains;  // the stack afterwards, bottom first
};

std::ostream& operator<<(std::ostream& os, const StackCase& c) {
    return os << c.name;
}

class CallFrames : public ::testing::TestWithParam<StackCase> {
  protected:
    void SetUp() override {
        for (size_t i = 0; i < kFrames; ++i) {
            frames_.push_back(eval("object()"));
            ASSERT_TRUE(frames_.back());
            baseline_.push_back(Py_REFCNT(frames_.back().get()));
        }
    }

    Event event(size_t frame, EventKind kind) {
        Event ev(reinterpret_cast<PyFrameObject*>(frames_[frame].get()), Py_None, kind, false);
        ev.thread = &thread_;
        return ev;
    }

    std::vector<size_t> stack() const {
        std::vector<size_t> indices;
        for (const CallFrame& entry : thread_.call_frames) {
            for (size_t i = 0; i < kFrames; ++i) {
                if (entry.frame.get() == frames_[i].get()) indices.push_back(i);
            }
        }
        return indices;
    }

    std::vector<Ref> frames_;
    std::vector<Py_ssize_t> baseline_;
    ThreadState thread_;
};

TEST_P(CallFrames, ReturnTakesItsEntryAndThoseAbove) {
    const StackCase& c = GetParam();
    for (size_t i = 0; i < 3; ++i) update_call_frames(event(i, EventKind::call), new_frame_id());
    if (c.kept_id) {
        thread_.frame_ids[reinterpret_cast<uintptr_t>(frames_[c.returning].get())] =
            CallFrame{Ref::borrow(frames_[c.returning].get()), new_frame_id()};
    }
    update_call_frames(event(c.returning, EventKind::return_), std::nullopt);
    EXPECT_EQ(stack(), c.remains);
    EXPECT_TRUE(thread_.frame_ids.empty());
    // Every reference the stack let go of is released.
    thread_.call_frames.clear();
    for (size_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(Py_REFCNT(frames_[i].get()), baseline_[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallFrames,
    ::testing::Values(StackCase{"top returns", 2, false, {0, 1}},
                      StackCase{"middle returns: the frame above never will", 1, false, {0}},
                      StackCase{"bottom returns", 0, false, {}},
                      StackCase{"unknown frame leaves the stack", 3, false, {0, 1, 2}},
                      StackCase{"kept identifier ends with the return", 3, true, {0, 1, 2}},
                      StackCase{"kept identifier and entry both end", 2, true, {0, 1}}));

TEST(CallFramesCall, CallWithoutIdentifierIsNotPushed) {
    Ref frame = eval("object()");
    ASSERT_TRUE(frame);
    ThreadState thread;
    Event ev(reinterpret_cast<PyFrameObject*>(frame.get()), Py_None, EventKind::call, false);
    ev.thread = &thread;
    update_call_frames(ev, std::nullopt);
    EXPECT_TRUE(thread.call_frames.empty());
    update_call_frames(ev, new_frame_id());
    ASSERT_EQ(thread.call_frames.size(), 1u);
    EXPECT_EQ(thread.call_frames[0].frame.get(), frame.get());
}

}  // namespace
}  // namespace pemu
