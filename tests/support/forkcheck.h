// Runs a check in a forked child process, for tests that change what is
// process-wide (signal handlers, the stop flag, the controlling terminal,
// the user id) and must not disturb the test program itself.
#ifndef TESTS_SUPPORT_FORKCHECK_H
#define TESTS_SUPPORT_FORKCHECK_H

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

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

}  // namespace testenv

#endif
