// SPDX-License-Identifier: Apache-2.0
// Named pipes (server side) on listening Unix-domain stream sockets, and
// unnamed pipes.
//
// Liveness of a pipe name: our own server holds an exclusive flock on the
// file "<socket>.lock" beside its socket for as long as the pipe exists, so
// a second server learns that the name is taken without connecting (a probe
// connection would reach the live server as an empty job). Pipe names are
// upper-cased, so the lower-case suffix can never be another pipe's name.
// When nobody holds that lock, a socket file that still answers a connect
// belongs to a server of another kind and is left alone; one that refuses
// is a leftover of a dead server and is replaced. Creation and removal run
// under the lock of the pipes (os2LockKind), so two servers
// starting at once cannot both replace the same leftover.
#include "os2/os2pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "os2/os2errno.h"
#include "os2/os2ipc.h"
#include "os2/os2path.h"
#include "os2/os2signal.h"
#include "os2/os2walk.h"

namespace {

// Listen queue: clients beyond the one served wait here, as for the
// platform's single-instance pipe.
const int kListenBacklog = 64;

// Takes the lock of the pipes' directories (os2LockKind: a file only the
// server's user can open, a bounded wait); -1 on failure (errno).
int lockParentDir(const char* hostPath) {
    (void)hostPath;  // one lock serves every directory below PIPE
    return os2LockKind("PIPE");
}

void unlockDir(int fd) {
    if (fd >= 0) close(fd);  // closing drops the flock
}

// The pipe's socket file name in its held directory.
const char* leafOf(const os2NPipe* p) { return strrchr(p->path, '/') + 1; }

// The address of the pipe's socket through its held directory, so that a
// bind or probe never walks the path again.
bool fillAddress(struct sockaddr_un* addr, const os2NPipe* p) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    os2Held held;
    os2HeldInit(&held, OS2_USE_OWNER);
    held.fd = p->dirFd;
    return os2HeldSocketPath(&held, leafOf(p), addr->sun_path, sizeof addr->sun_path) == 0;
}

// What sits at the path of a socket we could not bind.
enum Occupant { kGone, kStale, kLive, kNotSocket, kError };

// Connects a throw-away socket to find out whether a server answers there.
Occupant probeOccupant(const os2NPipe* p, const struct sockaddr_un* addr) {
    struct stat st;
    if (fstatat(p->dirFd, leafOf(p), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? kGone : kError;
    if (!S_ISSOCK(st.st_mode)) return kNotSocket;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return kError;
    int r = connect(s, (const struct sockaddr*)addr, sizeof *addr);
    int err = errno;
    close(s);
    if (r == 0) return kLive;
    // A full listen queue still means a server is there.
    if (err == EAGAIN || err == EINPROGRESS) return kLive;
    if (err == ECONNREFUSED) return kStale;
    if (err == ENOENT) return kGone;
    errno = err;
    return kError;
}

// Takes the liveness lock of the pipe; ERROR_PIPE_BUSY when a live server
// of ours holds it.
APIRET takePipeLock(os2NPipe* p) {
    int fd = openat(p->dirFd, strrchr(p->lockPath, '/') + 1, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os2ApiretFromErrno(errno);
    if (os2Flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? ERROR_PIPE_BUSY : os2ApiretFromErrno(err);
    }
    p->lockFd = fd;
    return NO_ERROR;
}

// Binds, sets the mode and listens; the slot receives the descriptor and
// the identity of the socket file. Runs with the directory locked.
APIRET bindPipe(os2NPipe* p) {
    struct sockaddr_un addr;
    if (!fillAddress(&addr, p)) return ERROR_FILENAME_EXCED_RANGE;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return os2ApiretFromErrno(errno);
    bool replaced = false;
    for (;;) {
        if (bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0) break;
        if (errno != EADDRINUSE) {
            APIRET rc = os2ApiretFromErrno(errno);
            close(fd);
            return rc;
        }
        Occupant o = probeOccupant(p, &addr);
        APIRET rc = NO_ERROR;
        if (o == kLive) rc = ERROR_PIPE_BUSY;
        else if (o == kNotSocket) rc = ERROR_ACCESS_DENIED;  // not ours to remove
        else if (o == kError) rc = os2ApiretFromErrno(errno);
        else if (replaced) rc = ERROR_PIPE_BUSY;  // something keeps coming back
        else if (o == kStale && unlinkat(p->dirFd, leafOf(p), 0) != 0 && errno != ENOENT)
            rc = os2ApiretFromErrno(errno);
        if (rc != NO_ERROR) {
            close(fd);
            return rc;
        }
        replaced = true;
    }
    // The mode is set before listen(): until then nobody can connect, so no
    // client ever reaches the socket with the looser mode of the umask.
    struct stat st;
    if (fchmodat(p->dirFd, leafOf(p), 0660, 0) != 0 || fstatat(p->dirFd, leafOf(p), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        listen(fd, kListenBacklog) != 0) {
        APIRET rc = os2ApiretFromErrno(errno);
        unlinkat(p->dirFd, leafOf(p), 0);
        close(fd);
        return rc;
    }
    p->dev = st.st_dev;
    p->ino = st.st_ino;
    p->listenFd = fd;
    return NO_ERROR;
}

}  // namespace

APIRET DosCreateNPipe(PCSZ name, PHPIPE hpipe, ULONG openMode, ULONG pipeMode, ULONG outBuf,
                      ULONG inBuf, ULONG timeoutMs) {
    (void)outBuf;
    (void)inBuf;
    (void)timeoutMs;  // the clients' default wait: they queue in listen()
    if (!name || !hpipe) return ERROR_INVALID_PARAMETER;
    if ((openMode & 0x0003) == 0x0003) return ERROR_INVALID_PARAMETER;
    char path[512];
    APIRET rc = os2ObjectPath(name, "PIPE", path, sizeof path);
    if (rc != NO_ERROR) return rc;
    // Room for the ".lock" name beside it, and the socket address limit.
    if (strlen(path) >= sizeof(os2NPipe::path)) return ERROR_FILENAME_EXCED_RANGE;
    os2Held dir;
    const char* leaf = nullptr;
    rc = os2HoldObjectParent(path, &dir, &leaf);
    if (rc != NO_ERROR) return rc;

    HPIPE h = 0;
    os2NPipe* p = os2AllocNPipe(&h);
    if (!p) {
        os2HeldClose(&dir);
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    p->dirFd = dir.fd;  // the slot keeps it from here on
    os2CopyText(p->path, sizeof p->path, path);
    snprintf(p->lockPath, sizeof p->lockPath, "%s.lock", p->path);
    p->noWait = (pipeMode & NP_NOWAIT) ? 1 : 0;

    int dirFd = lockParentDir(path);
    if (dirFd < 0) {
        rc = os2ApiretFromErrno(errno);
        os2FreeNPipe(h);
        return rc;
    }
    rc = takePipeLock(p);
    if (rc == NO_ERROR) {
        rc = bindPipe(p);
        if (rc != NO_ERROR) {
            // A lock file we just made must not outlive the failed create;
            // one of a live server is never reached here.
            unlinkat(p->dirFd, strrchr(p->lockPath, '/') + 1, 0);
            close(p->lockFd);
            p->lockFd = -1;
        }
    }
    unlockDir(dirFd);
    if (rc != NO_ERROR) {
        os2FreeNPipe(h);
        return rc;
    }
    *hpipe = h;
    return NO_ERROR;
}

APIRET os2CloseNPipe(HFILE h) {
    os2NPipe* p = os2FindNPipe(h);
    if (!p) return ERROR_INVALID_HANDLE;
    if (p->clientFd >= 0) close(p->clientFd);
    p->clientFd = -1;
    int dirFd = lockParentDir(p->path);
    // Only the file this pipe bound goes: a server that replaced it after
    // it was removed by hand keeps its own.
    struct stat st;
    if (fstatat(p->dirFd, leafOf(p), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == p->dev &&
        st.st_ino == p->ino) {
        unlinkat(p->dirFd, leafOf(p), 0);
    }
    // Without the directory lock another server could be holding an
    // opened lock file that we would unlink under it; then it stays.
    if (dirFd >= 0) unlinkat(p->dirFd, strrchr(p->lockPath, '/') + 1, 0);
    close(p->listenFd);
    if (p->lockFd >= 0) close(p->lockFd);
    unlockDir(dirFd);
    os2FreeNPipe(h);
    return NO_ERROR;
}

// Takes the next queued client. limitMs < 0 waits without a limit, 0 only
// looks; ERROR_TIMEOUT when the limit passes without a client.
static APIRET AcceptClient(os2NPipe* p, int64_t limitMs) {
    if (p->clientFd >= 0) return NO_ERROR;  // already connected
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
    for (;;) {
        if (os2StopSignalled()) return ERROR_INTERRUPT;
        int c = accept4(p->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            p->clientFd = c;
            return NO_ERROR;
        }
        // A client that gave up before we took it is not an error.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return os2ApiretFromErrno(errno);
        int wait = -1;
        if (limitMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 && limitMs > 0) return ERROR_TIMEOUT;
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        APIRET rc = os2WaitFd(p->listenFd, POLLIN, wait);
        if (rc == ERROR_TIMEOUT && limitMs == 0) return ERROR_TIMEOUT;
        if (rc == ERROR_TIMEOUT) continue;  // the next pass sees the deadline
        if (rc != NO_ERROR) return rc;
    }
}

APIRET DosConnectNPipe(HPIPE hpipe) {
    os2NPipe* p = os2FindNPipe(hpipe);
    if (!p) return ERROR_INVALID_HANDLE;
    const APIRET rc = AcceptClient(p, p->noWait ? 0 : -1);
    return rc == ERROR_TIMEOUT ? ERROR_PIPE_NOT_CONNECTED : rc;
}

APIRET os2ConnectNPipeTimeout(HPIPE hpipe, ULONG timeoutMs) {
    os2NPipe* p = os2FindNPipe(hpipe);
    if (!p) return ERROR_INVALID_HANDLE;
    return AcceptClient(p, static_cast<int64_t>(timeoutMs));
}

APIRET DosDisConnectNPipe(HPIPE hpipe) {
    os2NPipe* p = os2FindNPipe(hpipe);
    if (!p) return ERROR_INVALID_HANDLE;
    if (p->clientFd < 0) return ERROR_PIPE_NOT_CONNECTED;
    // Unread data of the client is discarded with the connection.
    close(p->clientFd);
    p->clientFd = -1;
    return NO_ERROR;
}

APIRET os2WriteNPipeNoWait(HPIPE hpipe, const void* buf, ULONG len, PULONG actual) {
    if (!actual || (!buf && len)) return ERROR_INVALID_PARAMETER;
    *actual = 0;
    os2NPipe* p = os2FindNPipe(hpipe);
    if (!p) return ERROR_INVALID_HANDLE;
    if (p->clientFd < 0) return ERROR_PIPE_NOT_CONNECTED;
    const char* next = static_cast<const char*>(buf);
    while (*actual < len) {
        ssize_t n = send(p->clientFd, next + *actual, len - *actual, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            *actual += (ULONG)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket is no error here: the caller learns it from *actual.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NO_ERROR;
        return n < 0 ? os2ApiretFromErrno(errno) : ERROR_BROKEN_PIPE;
    }
    return NO_ERROR;
}

int os2NPipeClientHangUp(HPIPE hpipe) {
    os2NPipe* p = os2FindNPipe(hpipe);
    if (!p || p->clientFd < 0) return OS2_CLIENT_THERE;
    struct pollfd pf = {p->clientFd, POLLIN | POLLRDHUP, 0};
    if (poll(&pf, 1, 0) != 1 || (pf.revents & POLLHUP) == 0) return OS2_CLIENT_THERE;
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(p->clientFd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return OS2_CLIENT_LEFT_UNREAD;
    return err == 0 ? OS2_CLIENT_HUNG_UP : OS2_CLIENT_LEFT_UNREAD;
}

APIRET os2ReadNPipeTimeout(HPIPE hpipe, PVOID buf, ULONG len, PULONG actual, ULONG timeoutMs) {
    // The wait is only for a missing block: data already there costs one
    // call, as with DosRead.
    const int limit = timeoutMs > static_cast<ULONG>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    return os2ReadNPipeWait(hpipe, buf, len, actual, limit);
}

APIRET DosCreatePipe(PHFILE readHandle, PHFILE writeHandle, ULONG size) {
    (void)size;  // the host pipe's own buffer is at least as large
    if (!readHandle || !writeHandle) return ERROR_INVALID_PARAMETER;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return os2ApiretFromErrno(errno);
    *readHandle = (HFILE)fds[0];
    *writeHandle = (HFILE)fds[1];
    return NO_ERROR;
}
