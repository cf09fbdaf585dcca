// SPDX-License-Identifier: Apache-2.0
// The test harness itself, where a fault of it would end or mislead every
// suite that uses it: a child that does not read its standard input.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testenv.h"

// A child that ends without reading the input it was given: the harness's
// write fails and the child's status is reported; the test program lives
// on (SIGPIPE at its default would end it) and no SIGPIPE is left pending.
TEST(Harness, ChildThatReadsNoInputEndsNoTestProgram) {
    struct sigaction dfl, old;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    // More than a pipe holds, so that the writer meets the closed end.
    const std::string input(4u << 20, 'i');
    const testenv::ProcResult r = testenv::runProcess({"/bin/sh", "-c", "exit 3"}, {}, "", input, 30);
    EXPECT_EQ(r.exitCode, 3);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigaction(SIGPIPE, &old, nullptr);
}
