// SPDX-License-Identifier: Apache-2.0
// Pipe client calls on the connected Unix-domain socket that os2SOpen gives
// for a pipe path. Every call is non-blocking underneath and waits in poll(),
// so that a time-out bounds the whole call, not each system call.
#include "os2/os2pipeclient.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>


namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline (never negative), or -1 for no limit.
int msLeft(bool limited, Clock::time_point deadline) {
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes. 1 ready (also
// on an error or hang-up condition, which the next call reports), 0 time-out,
// -1 with errno.
int waitReady(int fd, short events, bool limited, Clock::time_point deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        const int r = poll(&p, 1, msLeft(limited, deadline));
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        if (limited && Clock::now() >= deadline) return 0;
    }
}

}  // namespace

long os2PipeWrite(int fd, const void* buf, unsigned long n, int timeoutMs) {
    if (n == 0) return 0;
    if (buf == nullptr || n > static_cast<unsigned long>(LONG_MAX)) {
        errno = EINVAL;
        return -1;
    }
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    const char* p = static_cast<const char*>(buf);
    unsigned long done = 0;
    while (done < n) {
        // MSG_NOSIGNAL: a server that went away is an error to report, not
        // a SIGPIPE that ends the client.
        const ssize_t r = send(fd, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<unsigned long>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return done > 0 ? static_cast<long>(done) : -1;
        const int ready = waitReady(fd, POLLOUT, limited, deadline);
        if (ready < 0) return done > 0 ? static_cast<long>(done) : -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return static_cast<long>(done);
        }
    }
    return static_cast<long>(done);
}

int os2PipeSendBuffer(int fd, int bytes) {
    // SO_SNDBUF, not SO_SNDBUFFORCE: a client takes what the system allows
    // everyone, never more because it runs as root.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return -1;
    int granted = 0;
    socklen_t size = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &granted, &size) != 0) return -1;
    return granted;
}

int os2PipeEndJob(int fd) { return shutdown(fd, SHUT_WR); }

int os2PipeReadLine(int fd, char* buf, size_t size, size_t* len, int timeoutMs) {
    if (buf == nullptr || len == nullptr || size == 0 || *len >= size) {
        errno = EINVAL;
        return -1;
    }
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    buf[*len] = '\0';
    for (;;) {
        if (*len + 1 >= size) {
            errno = EMSGSIZE;
            return -1;
        }
        // Looked at first and taken only up to the line's end: the server
        // may send interim lines before its verdict, and the next line
        // must stay in the connection for the next call.
        const ssize_t r = recv(fd, buf + *len, size - 1 - *len, MSG_DONTWAIT | MSG_PEEK);
        if (r > 0) {
            const char* nl = static_cast<const char*>(memchr(buf + *len, '\n', static_cast<size_t>(r)));
            const size_t take = nl != nullptr ? static_cast<size_t>(nl - (buf + *len)) + 1 : static_cast<size_t>(r);
            // Only this reader takes bytes from the connection, so the peeked
            // bytes are still there.
            const ssize_t taken = recv(fd, buf + *len, take, MSG_DONTWAIT);
            if (taken > 0) *len += static_cast<size_t>(taken);
            buf[*len] = '\0';
            if (taken < 0 && errno != EINTR) return -1;
            if (nl != nullptr && taken == static_cast<ssize_t>(take)) return 1;
            continue;
        }
        // A server that closes while our own bytes lie unread in its end
        // makes the host report a reset instead of the end: both mean that
        // no more of the line will come.
        if (r == 0 || errno == ECONNRESET || errno == EPIPE) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const int ready = waitReady(fd, POLLIN, limited, deadline);
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}
