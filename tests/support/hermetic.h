// SPDX-License-Identifier: Apache-2.0
// Test support: one hermetic fixture for tests that touch the log, trace,
// profile or named-object directories, and the small child/timing helpers
// several test files share. Each test gets its own empty directory, an
// environment that points every place the code may write into it, and that
// directory as the current one; everything is put back when the test ends.
#ifndef TESTS_SUPPORT_HERMETIC_H
#define TESTS_SUPPORT_HERMETIC_H

#include <sys/types.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testenv.h"

namespace testenv {

// Sets, for the test's duration only:
//   KXRUNDIR=<tmp>/run   KXPROFILE=<tmp>/OS2SYS.INI   SYSLOG1=<tmp>   TMP=<tmp>
// unsets KXSYSLOG, KXLOGID and KXTCPIP_TRACE, and makes <tmp> the current
// directory (so "sysrc-os2.log" and default trace files land there). A test
// that needs a different setting changes it through `env` in its own SetUp,
// after calling HermeticTest::SetUp(); `env` restores it as well.
// A failure to enter <tmp> is a fatal failure of SetUp (the test body does not
// run); TearDown returns to the directory that was current before.
class HermeticTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test's private directory, a file name inside it, its run directory.
    const std::string& path() const { return tmp_.path(); }
    std::string file(const std::string& name) const { return tmp_.file(name); }
    const std::string& run() const { return run_; }

    ScopedEnv env;

private:
    TempDir tmp_;
    std::string run_;
    std::string savedCwd_;
};

// Exit code of a forked child; when it has not ended within timeoutMs it is
// killed and reaped, and the result is -1 (also -1 when a signal ended it).
int reap(pid_t pid, int timeoutMs);

// Milliseconds from t0 until now on the steady clock.
long long msSince(std::chrono::steady_clock::time_point t0);

}  // namespace testenv

#endif
