// SPDX-License-Identifier: Apache-2.0
// Files of named semaphores and shared memory under the named-object
// directory, with the platform's lifetime: an object lives while some
// process has it open and goes with its last user, also when users die.
//
// Every user holds a shared flock on the object's file. Whoever can turn
// that into an exclusive lock is the only user left: on close it removes
// the file; on create or open it knows that the file is a leftover of
// processes that died. Creation, opening and closing run under the
// exclusive lock of the kind (pipes too), so these checks never race.
//
// That lock is a file in the run directory that only its owner (and root)
// can open, never a directory: a flock on a directory can be taken by
// anybody who may open it (the pipes' group may), who could then hold
// every start and stop of our servers for as long as he liked. The wait
// for it is bounded all the same.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "os2/os2errno.h"
#include "os2/os2ipc.h"
#include "os2/os2path.h"
#include "os2/os2walk.h"

namespace {

// True when fd still is the file name in dirFd (nobody replaced or
// removed it).
bool sameFile(int fd, int dirFd, const char* name) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(dirFd, name, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The object file's directory held by the walk, for the calls below; the
// caller closes it.
struct ObjectDir {
    os2Held held;
    const char* name = nullptr;
    ObjectDir() { os2HeldInit(&held, OS2_USE_OWNER); }
    ~ObjectDir() { os2HeldClose(&held); }
    APIRET hold(const char* hostPath) { return os2HoldObjectParent(hostPath, &held, &name); }
};

// Creating or removing one object takes microseconds; a holder that keeps
// the lock this long is not one of ours at work. Settable for the tests.
const int kDefaultKindLockWaitMs = 10000;
int gKindLockWaitMs = kDefaultKindLockWaitMs;

// Takes the kind's lock; the descriptor, or -1 with *rc and errno set.
int lockKind(const char* prefix, APIRET* rc) {
    char dir[4200];
    *rc = os2ObjectDir(prefix, dir, sizeof dir);
    if (*rc != NO_ERROR) {
        errno = *rc == ERROR_ACCESS_DENIED ? EACCES : *rc == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    // "$KXRUNDIR/<prefix>" becomes "$KXRUNDIR/<prefix in lower case>.lock":
    // beside the kind's directory, so that nothing stays behind in it, and
    // never an object's name (those are upper-cased and inside it).
    char name[300];
    int n = snprintf(name, sizeof name, "%s.lock", strrchr(dir, '/') + 1);
    if (n < 0 || (size_t)n >= sizeof name) {
        errno = ENAMETOOLONG;
        *rc = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    for (char* c = name; *c != '.'; c++)
        if (*c >= 'A' && *c <= 'Z') *c = char(*c - 'A' + 'a');
    // Made in the run directory as the walk holds it.
    os2Held run;
    os2HeldInit(&run, OS2_USE_OWNER);
    *rc = os2HoldRunDir(&run, dir, sizeof dir);
    if (*rc != NO_ERROR) {
        errno = *rc == ERROR_ACCESS_DENIED ? EACCES : *rc == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG : ENOENT;
        return -1;
    }
    // O_NONBLOCK: a FIFO in its place must not hang the open.
    int fd = openat(run.fd, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    os2HeldClose(&run);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *rc = os2ApiretFromErrno(errno);
        os2CloseSaveErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EACCES;
        *rc = ERROR_ACCESS_DENIED;
        return -1;
    }
    // Nobody else may open it: a read-only descriptor is enough for a flock.
    if ((st.st_mode & 077) != 0) (void)fchmod(fd, 0600);
    if (os2FlockWait(fd, LOCK_EX, gKindLockWaitMs) != 0) {
        *rc = os2ApiretFromErrno(errno);
        os2CloseSaveErrno(fd);
        return -1;
    }
    *rc = NO_ERROR;
    return fd;
}

}  // namespace

int os2KindLockWaitMs() { return gKindLockWaitMs; }

void os2SetKindLockWaitMs(int ms) { gKindLockWaitMs = ms > 0 ? ms : kDefaultKindLockWaitMs; }

int os2FlockWait(int fd, int op, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    long pauseNs = 1000000;
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct timespec pause = {0, pauseNs};
        nanosleep(&pause, nullptr);
        if (pauseNs < 50000000) pauseNs *= 2;
    }
}

int os2LockKind(const char* prefix) {
    APIRET rc;
    return lockKind(prefix, &rc);
}

int os2LockObjectDir(const char* prefix, APIRET* rc) { return lockKind(prefix, rc); }

void os2UnlockObjectDir(int dirFd) {
    if (dirFd >= 0) close(dirFd);  // the flock goes with the descriptor
}

int os2LockNamedObject(PCSZ name, const char* prefix, char* path, size_t pathSize, APIRET* rc) {
    *rc = os2ObjectPath(name, prefix, path, pathSize);
    if (*rc == ERROR_PATH_NOT_FOUND) *rc = ERROR_INVALID_NAME;
    if (*rc != NO_ERROR) return -1;
    return os2LockObjectDir(prefix, rc);
}

APIRET os2CreateObjectFile(const char* hostPath, off_t size, int* fdOut) {
    ObjectDir dir;
    APIRET rc = dir.hold(hostPath);
    if (rc != NO_ERROR) return rc;
    const int at = dir.held.fd;
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = openat(at, dir.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, size) != 0 || os2FlockWait(fd, LOCK_SH, gKindLockWaitMs) != 0) {
                rc = os2ApiretFromErrno(errno);
                unlinkat(at, dir.name, 0);
                close(fd);
                return rc;
            }
            *fdOut = fd;
            return NO_ERROR;
        }
        if (errno != EEXIST) return os2ApiretFromErrno(errno);
        int old = openat(at, dir.name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (old < 0) {
            if (errno == ENOENT) continue;
            return os2ApiretFromErrno(errno);
        }
        bool stale = flock(old, LOCK_EX | LOCK_NB) == 0;
        if (stale) unlinkat(at, dir.name, 0);
        close(old);
        if (!stale) return ERROR_ALREADY_EXISTS;
    }
    return ERROR_ALREADY_EXISTS;
}

APIRET os2OpenObjectFile(const char* hostPath, int* fdOut) {
    ObjectDir dir;
    APIRET rc = dir.hold(hostPath);
    if (rc != NO_ERROR) return rc;
    int fd = openat(dir.held.fd, dir.name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ERROR_FILE_NOT_FOUND;
        return os2ApiretFromErrno(errno);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody uses it: the platform would have deleted it with its last
        // user, so this process finishes that job.
        unlinkat(dir.held.fd, dir.name, 0);
        close(fd);
        return ERROR_FILE_NOT_FOUND;
    }
    if (os2FlockWait(fd, LOCK_SH, gKindLockWaitMs) != 0) {
        rc = os2ApiretFromErrno(errno);
        close(fd);
        return rc;
    }
    *fdOut = fd;
    return NO_ERROR;
}

void os2ReleaseObjectFile(const char* hostPath, int fd) {
    if (fd < 0) return;
    ObjectDir dir;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && dir.hold(hostPath) == NO_ERROR && sameFile(fd, dir.held.fd, dir.name))
        unlinkat(dir.held.fd, dir.name, 0);
    close(fd);
}

void os2DropObjectFile(const char* prefix, const char* hostPath, int fd) {
    APIRET rc;
    int dirFd = os2LockObjectDir(prefix, &rc);
    if (dirFd >= 0) os2ReleaseObjectFile(hostPath, fd);
    else if (fd >= 0) close(fd);
    os2UnlockObjectDir(dirFd);
}
