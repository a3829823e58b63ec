// A test of state that a process sets up once and keeps (a worker pool
// started, a process framework, a directory chosen at first use): its body
// runs in a process of its own, so that it meets the state as a fresh
// process does and leaves none of it to the tests after it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

namespace vlmtest {

// Runs body in a child that runs the test program again for the calling
// test alone (the threadsafe death-test style: nothing of this process's
// state but its environment reaches it). The test fails unless body ends
// without a failure; body's failures are reported by the child.
inline void in_fresh_process(const std::function<void()> &body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace vlmtest
