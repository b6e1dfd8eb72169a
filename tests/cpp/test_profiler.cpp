// The profile hook's own checks, which no Python code can reach: the hook is only
// ever installed through the C API with whatever object the installer passes.
#include "profiler_type.hpp"
#include "python_support.hpp"

#include <gtest/gtest.h>

namespace pemu {
namespace {

using testing::eval;
using testing::take_error;

class ProfileCallback : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(init_profiler_type());
        frame_ = eval("__import__('sys')._getframe()");
        ASSERT_TRUE(frame_);
        ASSERT_TRUE(PyFrame_Check(frame_.get()));
    }
    PyFrameObject* frame() { return reinterpret_cast<PyFrameObject*>(frame_.get()); }
    Ref frame_;
};

TEST_F(ProfileCallback, IgnoredEventsTouchNothing) {
    // Not even the object is looked at: a missing one is no error for them.
    for (int what : {PyTrace_C_CALL, PyTrace_C_EXCEPTION, PyTrace_C_RETURN, PyTrace_EXCEPTION,
                     PyTrace_LINE, PyTrace_OPCODE, 99}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(profile_callback(nullptr, nullptr, what, nullptr), 0);
        EXPECT_FALSE(PyErr_Occurred());
    }
}

TEST_F(ProfileCallback, ObjectOfAnotherTypeIsATypeError) {
    Ref not_a_profiler = eval("[1, 2]");
    for (int what : {PyTrace_CALL, PyTrace_RETURN}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(profile_callback(not_a_profiler.get(), frame(), what, Py_None), -1);
        auto error = take_error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->type, "TypeError");
        EXPECT_EQ(error->message, "'list' object cannot be converted to 'PemuProfiler'");
    }
}

TEST_F(ProfileCallback, MissingObjectOrFrameIsASystemError) {
    EXPECT_EQ(profile_callback(nullptr, frame(), PyTrace_CALL, nullptr), -1);
    auto error = take_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "SystemError");

    // An exception already pending is the one reported.
    PyErr_SetString(PyExc_KeyError, "pending");
    EXPECT_EQ(profile_callback(nullptr, nullptr, PyTrace_RETURN, nullptr), -1);
    error = take_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, "KeyError");
}

}  // namespace
}  // namespace pemu
