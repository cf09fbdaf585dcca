// SPDX-License-Identifier: Apache-2.0
// Runs a check in a forked child process, for tests that change what is
// process-wide (signal handlers, the stop flag, the controlling terminal,
// the user id) and must not disturb the test program itself.
#ifndef TESTS_SUPPORT_FORKCHECK_H
#define TESTS_SUPPORT_FORKCHECK_H

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace testenv {

// The child's exit code (the check's result, 0..255), or -1 when fork
// failed, or 1000 + the signal number when a signal ended the child. The
// child leaves with _exit and never returns into the test framework.
inline int runForked(const std::function<int()>& check) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(check() & 0xFF);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Runs body in a forked child and returns the text it returned, read back
// through a pipe; "child failed: ..." when the child could not run or said
// nothing. For checks that change the child's namespaces (network, mounts).
inline std::string runForkedText(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return "child failed: pipe";
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return "child failed: fork";
    }
    if (pid == 0) {
        close(out[0]);
        const std::string result = body();
        if (write(out[1], result.data(), result.size()) < 0) _exit(2);
        _exit(0);
    }
    close(out[1]);
    std::string result;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result.empty() ? "child failed: no answer" : result;
}

// Users and a system group that nobody has here, for a child that drops to
// them (an attacker, a service's user): no account is needed, only numbers.
// 0 when none is free. An ordinary user's number:
inline uid_t unusedUid() {
    for (uid_t u = 61000; u < 62000; ++u)
        if (getpwuid(u) == nullptr) return u;
    return 0;
}
// A system user's (below 1000, as a service's user is):
inline uid_t unusedSystemUid() {
    for (uid_t u = 990; u > 500; --u)
        if (getpwuid(u) == nullptr) return u;
    return 0;
}
inline gid_t unusedSystemGid() {
    for (gid_t g = 990; g > 500; --g)
        if (getgrgid(g) == nullptr) return g;
    return 0;
}

}  // namespace testenv

#endif
