// Files of named semaphores and shared memory under the named-object
// directory, with the platform's lifetime: an object lives while some
// process has it open and goes with its last user, also when users die.
//
// Every user holds a shared flock on the object's file. Whoever can turn
// that into an exclusive lock is the only user left: on close it removes
// the file; on create or open it knows that the file is a leftover of
// processes that died. Creation, opening and closing run under an
// exclusive flock on the kind's directory, so these checks never race.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "os2/os2errno.h"
#include "os2/os2ipc.h"
#include "os2/os2path.h"

namespace {

// True when fd still is the file at path (nobody replaced or removed it).
bool samePath(int fd, const char* path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int os2LockObjectDir(const char* prefix, APIRET* rc) {
    char run[4096];
    *rc = os2RunDir(run, sizeof run);
    if (*rc != NO_ERROR) return -1;
    char dir[4200];
    snprintf(dir, sizeof dir, "%s/%s", run, prefix);
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        *rc = os2ApiretFromErrno(errno);
        return -1;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || os2Flock(fd, LOCK_EX) != 0) {
        *rc = os2ApiretFromErrno(errno);
        os2CloseSaveErrno(fd);
        return -1;
    }
    *rc = NO_ERROR;
    return fd;
}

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
    APIRET rc = os2MakeParentDirs(hostPath, 0755);
    if (rc != NO_ERROR) return rc;
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(hostPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, size) != 0 || os2Flock(fd, LOCK_SH) != 0) {
                rc = os2ApiretFromErrno(errno);
                unlink(hostPath);
                close(fd);
                return rc;
            }
            *fdOut = fd;
            return NO_ERROR;
        }
        if (errno != EEXIST) return os2ApiretFromErrno(errno);
        int old = open(hostPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (old < 0) {
            if (errno == ENOENT) continue;
            return os2ApiretFromErrno(errno);
        }
        bool stale = flock(old, LOCK_EX | LOCK_NB) == 0;
        if (stale) unlink(hostPath);
        close(old);
        if (!stale) return ERROR_ALREADY_EXISTS;
    }
    return ERROR_ALREADY_EXISTS;
}

APIRET os2OpenObjectFile(const char* hostPath, int* fdOut) {
    int fd = open(hostPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ERROR_FILE_NOT_FOUND;
        return os2ApiretFromErrno(errno);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody uses it: the platform would have deleted it with its last
        // user, so this process finishes that job.
        unlink(hostPath);
        close(fd);
        return ERROR_FILE_NOT_FOUND;
    }
    if (os2Flock(fd, LOCK_SH) != 0) {
        APIRET rc = os2ApiretFromErrno(errno);
        close(fd);
        return rc;
    }
    *fdOut = fd;
    return NO_ERROR;
}

void os2ReleaseObjectFile(const char* hostPath, int fd) {
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && samePath(fd, hostPath)) unlink(hostPath);
    close(fd);
}

void os2DropObjectFile(const char* prefix, const char* hostPath, int fd) {
    APIRET rc;
    int dirFd = os2LockObjectDir(prefix, &rc);
    if (dirFd >= 0) os2ReleaseObjectFile(hostPath, fd);
    else if (fd >= 0) close(fd);
    os2UnlockObjectDir(dirFd);
}
