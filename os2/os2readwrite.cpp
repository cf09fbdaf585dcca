// SPDX-License-Identifier: Apache-2.0
// DosRead, DosWrite and DosClose on platform handles, the named-pipe handle
// table behind them, and the stop-aware wait that the pipe calls share.
//
// A plain descriptor is its own handle. Named-pipe handles come from a small
// fixed table in a range of their own (os2ipc.h); such a handle stands for
// the listening socket and the client connected to it.
#include "os2/os2readwrite.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "os2/os2clock.h"
#include "os2/os2errno.h"
#include "os2/os2ipc.h"
#include "os2/os2signal.h"

namespace {

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
os2NPipe table[OS2_NPIPE_MAX];
bool tableReady = false;

// Called with tableLock held.
void prepareTable() {
    if (tableReady) return;
    for (os2NPipe& p : table) {
        p.listenFd = -1;
        p.clientFd = -1;
        p.lockFd = -1;
        p.dirFd = -1;
        p.reserved = 0;
    }
    tableReady = true;
}

// Index of a named-pipe handle in the table, or -1.
int slotOf(HFILE h) {
    if (h < OS2_NPIPE_HANDLE_BASE || h >= OS2_NPIPE_HANDLE_BASE + OS2_NPIPE_MAX) return -1;
    return (int)(h - OS2_NPIPE_HANDLE_BASE);
}

}  // namespace

os2NPipe* os2FindNPipe(HFILE h) {
    int i = slotOf(h);
    if (i < 0) return nullptr;
    pthread_mutex_lock(&tableLock);
    prepareTable();
    os2NPipe* p = table[i].listenFd >= 0 ? &table[i] : nullptr;
    pthread_mutex_unlock(&tableLock);
    return p;
}

int os2IsNPipeHandle(HFILE h) { return slotOf(h) >= 0; }

os2NPipe* os2AllocNPipe(HFILE* h) {
    pthread_mutex_lock(&tableLock);
    prepareTable();
    os2NPipe* found = nullptr;
    for (int i = 0; i < OS2_NPIPE_MAX; i++) {
        if (table[i].listenFd < 0 && !table[i].reserved) {
            found = &table[i];
            found->reserved = 1;
            found->clientFd = -1;
            found->lockFd = -1;
            found->dirFd = -1;
            found->noWait = 0;
            found->path[0] = '\0';
            found->lockPath[0] = '\0';
            *h = OS2_NPIPE_HANDLE_BASE + (HFILE)i;
            break;
        }
    }
    pthread_mutex_unlock(&tableLock);
    return found;
}

void os2FreeNPipe(HFILE h) {
    int i = slotOf(h);
    if (i < 0) return;
    pthread_mutex_lock(&tableLock);
    table[i].listenFd = -1;
    table[i].clientFd = -1;
    table[i].lockFd = -1;
    // The socket's directory stays held for the pipe's life and goes with it.
    if (table[i].dirFd >= 0) close(table[i].dirFd);
    table[i].dirFd = -1;
    table[i].reserved = 0;
    pthread_mutex_unlock(&tableLock);
}

APIRET os2WaitFd(int fd, short events, int timeoutMs) {
    sigset_t stops, orig;
    sigemptyset(&stops);
    os2AddStopSignals(&stops);
    pthread_sigmask(SIG_BLOCK, &stops, &orig);
    long long deadline = timeoutMs < 0 ? -1 : static_cast<long long>(os2NowMs()) + timeoutMs;
    APIRET rc;
    for (;;) {
        if (os2StopSignalled()) {
            rc = ERROR_INTERRUPT;
            break;
        }
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (deadline >= 0) {
            long long left = deadline - static_cast<long long>(os2NowMs());
            if (left < 0) left = 0;
            ts.tv_sec = (time_t)(left / 1000);
            ts.tv_nsec = (long)(left % 1000) * 1000000L;
            tsp = &ts;
        }
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = events;
        pfd.revents = 0;
        int n = ppoll(&pfd, 1, tsp, &orig);
        if (n > 0) {
            // Hang-up and errors count as ready: the read or accept that
            // follows reports them.
            rc = NO_ERROR;
            break;
        }
        if (n == 0) {
            rc = ERROR_TIMEOUT;
            break;
        }
        if (errno == EINTR) continue;  // the loop top looks at the stop flag
        rc = os2ApiretFromErrno(errno);
        break;
    }
    pthread_sigmask(SIG_SETMASK, &orig, nullptr);
    return rc;
}

APIRET os2ReadNPipeWait(HFILE h, void* buf, ULONG len, ULONG* actual, int timeoutMs) {
    if (!actual || (!buf && len)) return ERROR_INVALID_PARAMETER;
    *actual = 0;
    os2NPipe* p = os2FindNPipe(h);
    if (!p) return ERROR_INVALID_HANDLE;
    const int fd = p->clientFd;
    if (timeoutMs == OS2_NPIPE_MODE_WAIT) timeoutMs = p->noWait ? 0 : -1;
    if (fd < 0) return ERROR_PIPE_NOT_CONNECTED;
    if (os2StopSignalled()) return ERROR_INTERRUPT;
    for (;;) {
        ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
        if (n >= 0) {
            *actual = (ULONG)n;
            return NO_ERROR;
        }
        if (errno == EINTR) continue;
        // A client that closed while a line of the server lay unread in its
        // end (a client that writes its job and closes, told WAITING
        // meanwhile) makes the host report a reset after its last byte: all
        // it sent has been read, and this is its end like any other close.
        if (errno == ECONNRESET) return NO_ERROR;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return os2ApiretFromErrno(errno);
        APIRET rc = os2WaitFd(fd, POLLIN, timeoutMs);
        if (rc != NO_ERROR) return rc;
    }
}

APIRET DosRead(HFILE h, PVOID buf, ULONG len, PULONG actual) {
    if (slotOf(h) >= 0) {
        // A pipe in NP_NOWAIT mode with nothing to read says so at once.
        const APIRET rc = os2ReadNPipeWait(h, buf, len, actual, OS2_NPIPE_MODE_WAIT);
        return rc == ERROR_TIMEOUT ? ERROR_NO_DATA : rc;
    }
    if (!actual || (!buf && len)) return ERROR_INVALID_PARAMETER;
    *actual = 0;
    if (h > (HFILE)INT_MAX) return ERROR_INVALID_HANDLE;
    for (;;) {
        ssize_t n = read((int)h, buf, len);
        if (n >= 0) {
            *actual = (ULONG)n;
            return NO_ERROR;
        }
        // A signal that is not a stop does not end the read.
        if (errno == EINTR && !os2StopSignalled()) continue;
        return os2ApiretFromErrno(errno);
    }
}

APIRET DosWrite(HFILE h, const void* buf, ULONG len, PULONG actual) {
    // Runs inside signal handlers: only async-signal-safe calls, no lock on
    // this path for plain descriptors, and errno left as it was found.
    if (!actual || (!buf && len)) return ERROR_INVALID_PARAMETER;
    *actual = 0;
    int fd;
    if (slotOf(h) >= 0) {
        os2NPipe* p = os2FindNPipe(h);
        if (!p) return ERROR_INVALID_HANDLE;
        fd = p->clientFd;
        if (fd < 0) return ERROR_PIPE_NOT_CONNECTED;
    } else {
        if (h > (HFILE)INT_MAX) return ERROR_INVALID_HANDLE;
        fd = (int)h;
    }
    int savedErrno = errno;
    const char* p = static_cast<const char*>(buf);
    ULONG done = 0;
    bool socket = true;  // until the descriptor says otherwise
    APIRET rc = NO_ERROR;
    while (done < len) {
        ssize_t n;
        if (socket) {
            // A reader that went away must give an error, not SIGPIPE.
            n = send(fd, p + done, len - done, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            n = write(fd, p + done, len - done);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = os2ApiretFromErrno(errno);
            break;
        }
        if (n == 0) {
            rc = ERROR_WRITE_FAULT;
            break;
        }
        done += (ULONG)n;
    }
    *actual = done;
    errno = savedErrno;
    return rc;
}

APIRET DosClose(HFILE h) {
    if (slotOf(h) >= 0) return os2CloseNPipe(h);
    if (h > (HFILE)INT_MAX) return ERROR_INVALID_HANDLE;
    // Linux releases the descriptor even when close is interrupted, so
    // EINTR is success here; a retry could close a reused descriptor.
    if (close((int)h) != 0 && errno != EINTR) return os2ApiretFromErrno(errno);
    return NO_ERROR;
}
