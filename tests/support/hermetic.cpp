// SPDX-License-Identifier: Apache-2.0
#include "hermetic.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace testenv {

void HermeticTest::SetUp() {
    run_ = tmp_.file("run");
    env.set("KXRUNDIR", run_);
    env.set("KXPROFILE", tmp_.file("OS2SYS.INI"));
    env.set("SYSLOG1", tmp_.path());
    env.set("TMP", tmp_.path());
    env.unset("KXSYSLOG");
    env.unset("KXLOGID");
    env.unset("KXTCPIP_TRACE");
    // Look-ups of names that do not exist must fail fast, not wait out a
    // slow or unreachable name server (5 s, two attempts by default).
    env.set("RES_OPTIONS", "timeout:1 attempts:1");
    char* cwd = getcwd(nullptr, 0);
    savedCwd_ = cwd ? cwd : "/";
    free(cwd);
    ASSERT_EQ(0, chdir(tmp_.path().c_str())) << tmp_.path();
}

void HermeticTest::TearDown() {
    // Leave the directory before it is removed, even when the old one is gone.
    if (chdir(savedCwd_.c_str()) != 0) {
        ADD_FAILURE() << "cannot return to " << savedCwd_;
        (void)chdir("/");
    }
}

int reap(pid_t pid, int timeoutMs) {
    int st = 0;
    if (!waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeoutMs)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

long long msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace testenv
