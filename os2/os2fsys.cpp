// SPDX-License-Identifier: Apache-2.0
// The runtime's file-system services on platform paths: status, directories,
// removal, and running a command line through the command processor.
#include "os2/os2file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os2/os2internal.h"
#include "os2/os2path.h"
#include "os2/os2walk.h"

extern char** environ;

namespace {

// Host path for a file-system call, or -1 with errno set.
int hostPathOf(const char* path, char* out, size_t outSize) {
    APIRET rc = os2HostPath(path, out, outSize);
    if (rc == NO_ERROR) return 0;
    errno = rc == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG
            : rc == ERROR_INVALID_PARAMETER  ? EINVAL
            : rc == ERROR_ACCESS_DENIED      ? EACCES
                                             : ENOENT;
    return -1;
}

// Creating, removing or renaming a pipe is the pipe services' business; the
// file calls leave the pipes' sockets alone.
int refusePipe(const char* path) {
    if (!os2IsPipeName(path)) return 0;
    errno = EACCES;
    return -1;
}

void fromStat(const struct stat& s, os2FileStatus* st) {
    st->size = (uint64_t)s.st_size;
    st->mtime = (int64_t)s.st_mtime;
    st->ctime = (int64_t)s.st_ctime;
    st->isDirectory = S_ISDIR(s.st_mode) ? 1 : 0;
}

// statx gives the birth time where the file system keeps one; elsewhere the
// creation time falls back to the status change time.
int statAt(int dirFd, const char* path, int flags, os2FileStatus* st) {
    if (st == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct statx sx;
    if (statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        st->size = sx.stx_size;
        st->mtime = sx.stx_mtime.tv_sec;
        st->ctime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
        st->isDirectory = S_ISDIR(sx.stx_mode) ? 1 : 0;
        return 0;
    }
    if (errno != ENOSYS && errno != EPERM) return -1;
    struct stat s;
    int r = (flags & AT_EMPTY_PATH) ? fstat(dirFd, &s) : stat(path, &s);
    if (r != 0) return -1;
    fromStat(s, st);
    return 0;
}

}  // namespace

int os2Stat(const char* path, os2FileStatus* st) {
    char host[4096];
    if (hostPathOf(path, host, sizeof host) != 0) return -1;
    return statAt(AT_FDCWD, host, 0, st);
}

int os2FStat(int fd, os2FileStatus* st) { return statAt(fd, "", AT_EMPTY_PATH, st); }

int os2MkDir(const char* path) {
    char host[4096];
    if (refusePipe(path) != 0 || hostPathOf(path, host, sizeof host) != 0) return -1;
    return mkdir(host, 0777);
}

int os2ChDir(const char* path) {
    char host[4096];
    if (hostPathOf(path, host, sizeof host) != 0) return -1;
    return chdir(host);
}

int os2ChDrive(int drive) {
    (void)drive;  // one drive: it is always the current one
    return 0;
}

int os2Remove(const char* path) {
    char host[4096];
    if (refusePipe(path) != 0 || hostPathOf(path, host, sizeof host) != 0) return -1;
    // The runtime's remove deletes files only, never a directory.
    return unlink(host);
}

int os2RemoveWritten(const char* path) {
    char host[4096];
    if (refusePipe(path) != 0 || hostPathOf(path, host, sizeof host) != 0) return -1;
    int flags = 0;
    os2WalkFile target;
    const APIRET rc = os2WalkToFile(host, &flags, &target);
    if (rc != NO_ERROR) {
        errno = rc == ERROR_ACCESS_DENIED ? EACCES : target.dir.err != 0 ? target.dir.err : ENOENT;
        return -1;
    }
    const int r = unlinkat(target.dir.fd, target.name, 0);
    os2WalkFileClose(&target);
    return r;
}

namespace {

// Runs /bin/sh -c command [sh arg] and waits; the status as os2System.
int runShell(const char* command, const char* arg) {
    char sh[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command), arg != nullptr ? sh : nullptr,
                    const_cast<char*>(arg), nullptr};
    pid_t pid;
    // The command starts as a fresh program would: nothing blocked, and the
    // signals this process handles or ignores back at their defaults.
    const int err = os2SpawnFresh(&pid, "/bin/sh", argv, environ, 0);
    if (err != 0) {
        if (err > 0) errno = err;
        return -1;
    }
    int status;
    if (os2RetryEintr([&] { return (int)waitpid(pid, &status, 0); }) < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Ended by a signal: the shells' convention, so it never reads as success.
    return 128 + WTERMSIG(status);
}

}  // namespace

int os2System(const char* command) {
    if (command == nullptr) return access("/bin/sh", X_OK) == 0 ? 1 : 0;
    return runShell(command, nullptr);
}

int os2SystemArg(const char* command, const char* arg) {
    if (command == nullptr || arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return runShell(command, arg);
}
