// SPDX-License-Identifier: Apache-2.0
// This file uses the BSD socket interface directly: the traced primitives of
// the socket object, each one host socket call or one wait loop.
#include "kxlib/socket/kxsocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kxlib/socket/kxsockint.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxsystem.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2sock.h"

namespace {

// The pause before each receive at high trace levels slows a peer down for
// debugging; capped so that a level such as -1 (above four thousand
// million) cannot stall every receive for hours.
const uint32_t kMaxTracePauseMs = 1000;

// The level from which SockSelect traces its waits. Below it a send need
// not wait before it tries, since no trace would show the wait.
const uint32_t kSelectTraceLevel = 4;

// How often a send that cannot go on looks whether the peer acknowledged
// queued bytes: the socket becomes writable only once a third of its
// buffer has drained, which a slow reader behind a large buffer takes
// longer than the time-out to do.
const uint64_t kSendSliceMs = 100;

// The longest single pass of a wait: a stop count is looked at between
// passes even when no signal interrupts the wait.
const uint64_t kWaitPassMs = 1000;

struct sockaddr_storage makeAddress(uint32_t port, uint32_t addr) {
    struct sockaddr_storage a;
    std::memset(&a, 0, sizeof a);
    struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&a);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    sin->sin_addr.s_addr = htonl(addr);
    return a;
}

}  // namespace

int32_t kxSocket::SockCreate(uint32_t protocol, int family) {
    // Overwriting a held descriptor would lose it.
    SockClose();
    // 17 is the only datagram protocol; every other number (0 from the
    // scheme "*" is the default, TCP) asks for a stream socket and lets the
    // host refuse a protocol that has none (149).
    int type = protocol == 17 ? SOCK_DGRAM : SOCK_STREAM;
    sock = socket(family, type, static_cast<int>(protocol));
    if (sock < 0) {
        int32_t err = sock_errno();
        sock = -1;
        return kxMapSysRc(err);
    }
    return 0;
}

int32_t kxSocket::SockSetBlocking(int32_t flag) {
    int nonBlocking = flag == 0 ? 1 : 0;
    if (ioctl(sock, FIONBIO, &nonBlocking) < 0) return kxMapSysRc(sock_errno());
    return 0;
}

int32_t kxSocket::SockSetLinger(int32_t seconds) {
    struct linger value;
    value.l_onoff = 1;
    value.l_linger = seconds;
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &value, sizeof value) < 0) return kxMapSysRc(sock_errno());
    return 0;
}

int32_t kxSocket::SockSetReuseAddr(int32_t flag) {
    int value = flag != 0 ? 1 : 0;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) < 0) return kxMapSysRc(sock_errno());
    return 0;
}

int32_t kxSocket::SockSetReceiveBuffer(int32_t bytes) {
    int value = bytes;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) < 0) return kxMapSysRc(sock_errno());
    return 0;
}

int32_t kxSocket::SockBind(uint32_t port, uint32_t addr) { return SockBindTo(makeAddress(port, addr)); }

int32_t kxSocket::SockBindTo(const struct sockaddr_storage& address) {
    if (traceLevel >= 3) Trace(nullptr, 0, "SockBind port=%d\n", static_cast<int>(kxSockPortOf(address)));
    int32_t err = 0;
    if (bind(sock, reinterpret_cast<const struct sockaddr*>(&address), kxSockLengthOf(address)) < 0) err = sock_errno();
    if (traceLevel >= 3) Trace(nullptr, 0, "SockBind rc=%d\n", err);
    return kxMapSysRc(err);
}

int32_t kxSocket::SockConnect(uint32_t port, uint32_t addr) { return SockConnectTo(makeAddress(port, addr)); }

int32_t kxSocket::SockConnectTo(const struct sockaddr_storage& address) {
    if (traceLevel >= 2) {
        char shown[80];
        FormatEndPoint(address, shown, sizeof shown);
        Trace(nullptr, 0, "SockConnect %s\n", shown);
    }
    int32_t err = 0;
    if (connect(sock, reinterpret_cast<const struct sockaddr*>(&address), kxSockLengthOf(address)) < 0) err = sock_errno();
    // A connect of a non-blocking socket goes on; its outcome is traced by
    // the one who waits for it.
    if (traceLevel >= 2 && err != os2SockErrnoFromHost(EINPROGRESS)) Trace(nullptr, 0, "SockConnect rc=%d\n", err);
    return kxMapSysRc(err);
}

int32_t kxSocket::SockListen(int32_t queueLength) {
    if (traceLevel >= 3) Trace(nullptr, 0, "SockListen Qlen=%d\n", queueLength);
    int32_t err = 0;
    if (listen(sock, queueLength) < 0) err = sock_errno();
    if (traceLevel >= 3) Trace(nullptr, 0, "SockListen rc=%d\n", err);
    return kxMapSysRc(err);
}

int32_t kxSocket::SockAccept(int32_t* newSock, int32_t resolve, char* name, int32_t size) {
    if (name != nullptr && size > 0) name[0] = 0;
    struct sockaddr_storage peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t peerLength = sizeof peer;
    if (traceLevel >= 2) Trace(nullptr, 0, "SockAccept resolv=%d\n", resolve);

    int32_t err = 0;
    int32_t fd = accept(sock, reinterpret_cast<struct sockaddr*>(&peer), &peerLength);
    if (fd < 0) {
        err = sock_errno();
        fd = -1;
    }
    if (newSock != nullptr) *newSock = fd;
    // The peer's address alone: dotted for IPv4, in brackets for IPv6.
    char dotted[INET6_ADDRSTRLEN + 2] = "0.0.0.0";
    if (peer.ss_family == AF_INET6) {
        char plain[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(&peer)->sin6_addr, plain, sizeof plain);
        std::snprintf(dotted, sizeof dotted, "[%s]", plain);
    } else if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&peer)->sin_addr, dotted, sizeof dotted);
    }
    if (traceLevel >= 2) Trace(nullptr, 0, "SockAccept rc=%d ns=%d ip=%s\n", err, fd, dotted);
    if (fd < 0) return kxMapSysRc(err);
    if (name == nullptr || size <= 0) return 0;

    std::memset(name, 0, static_cast<size_t>(size));
    if (resolve != 0) {
        char found[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<struct sockaddr*>(&peer), peerLength, found, sizeof found, nullptr, 0,
                        NI_NAMEREQD) == 0)
            kxCopyText(name, static_cast<size_t>(size), found);
    }
    if (name[0] == 0) kxCopyText(name, static_cast<size_t>(size), dotted);
    return 0;
}

int32_t kxSocket::SockSelect(const char* letters, uint32_t timeout) { return WaitMs(letters, Ms(timeout)); }

int32_t kxSocket::SockSelectMs(const char* letters, uint32_t milliseconds) { return WaitMs(letters, milliseconds); }

int32_t kxSocket::WaitMs(const char* letters, uint64_t timeoutMs) {
    if (letters == nullptr) letters = "";
    if (traceLevel >= kSelectTraceLevel)
        Trace(nullptr, 0, "SockSelect '%s' tm=%d\n", letters, ShownSeconds(timeoutMs));
    // Without a socket there is nothing to wait for.
    if (sock < 0) return kxMapSysRc(os2SockErrnoFromHost(EBADF));

    // poll, unlike an fd_set, has room for any descriptor number.
    short events = 0;
    if (std::strchr(letters, 'r') != nullptr) events |= POLLIN;
    if (std::strchr(letters, 'w') != nullptr) events |= POLLOUT;
    if (std::strchr(letters, 'x') != nullptr) events |= POLLPRI;

    const uint64_t deadline = kxSockMs() + timeoutMs;
    for (;;) {
        if (Interrupted()) return kRcInterrupted;
        const uint64_t now = kxSockMs();
        const uint64_t left = kxSockMsLeft(deadline, now);
        struct pollfd entry;
        // With no letters nothing is waited for, as with no sets; a
        // negative descriptor makes poll only sleep.
        entry.fd = events != 0 ? sock : -1;
        entry.events = events;
        entry.revents = 0;
        int result = poll(&entry, 1, static_cast<int>(left < kWaitPassMs ? left : kWaitPassMs));
        int32_t err = result < 0 ? sock_errno() : 0;
        if (traceLevel >= kSelectTraceLevel && result != 0) Trace(nullptr, 0, "SockSelect rc=%d Err=%d\n", result, err);
        if (result > 0) return 0;
        // A signal that the owner of a stop counter does not count as the
        // end (SetInterrupt) is ridden out: the wait goes on.
        const bool rideOut = result < 0 && err == os2SockErrnoFromHost(EINTR) && Interruptible();
        if (result < 0 && !rideOut) return kxMapSysRc(err);
        if (kxSockMs() >= deadline) break;
    }
    if (traceLevel >= kSelectTraceLevel) Trace(nullptr, 0, "SockSelect timeout\n");
    return kRcTimedOut;
}

int32_t kxSocket::SockSend(const void* data, int32_t length, uint32_t timeout) {
    return SendMs(data, length, Ms(timeout));
}

// One send's way through its data: what is left, what the socket took,
// and the stretch of waiting within the call. The clock is read only when
// a stretch of waiting begins: a send that takes every byte at once (the
// hot path) needs no reading. The stretch without progress is the
// connection's stall clock, which goes on from one send to the next while
// nothing moves (SetStallRule).
struct kxSocket::SendProgress {
    const char* next = nullptr;
    size_t left = 0;
    int32_t taken = 0;
    int32_t err = 0;       // the error of a failed send, 0 otherwise
    bool waiting = false;  // a stretch of waiting in this call has begun
    int32_t heard = 0;     // bytes taken that the stall clock has heard of
};

int32_t kxSocket::SendMs(const void* data, int32_t length, uint64_t timeoutMs) {
    if (length < 0) return kRcInvalidArgument;
    // Every send is non-blocking and the waits keep the time-out: a blocking
    // send after a "writable" answer can still block without limit when the
    // peer stops reading, and a stalled printer must end in 140.
    //
    // Below the level on which waits are traced, the send is tried first and
    // the socket is waited for only when it cannot take the bytes now: one
    // system call per block while the connection keeps up (the relay's hot
    // path), instead of a wait, the send and an error query. From that level
    // on, the wait comes first, so the trace shows the steps in the designed
    // order, and the pending error is queried after a complete send.
    //
    // Without that query below the level: an error pending on a connected
    // socket is one the peer caused after the send had begun, and the next
    // call on the socket (send, receive) reports it; reading it here would
    // only move its report one block earlier in a race either order can win.
    const bool waitFirst = traceLevel >= kSelectTraceLevel;
    int32_t rc = 0;
    if (waitFirst) {
        // Under the stall rule the wait below decides what a full socket
        // means, also for a peer that is alive but takes nothing.
        rc = WaitMs("w", timeoutMs);
        if (rc == kRcTimedOut && stallRule) rc = 0;
        if (rc != 0) return rc;
    } else if (sock < 0) {
        return kxMapSysRc(os2SockErrnoFromHost(EBADF));
    }
    SendProgress progress;
    progress.next = static_cast<const char*>(data);
    progress.left = static_cast<size_t>(length);
    stallBreak = false;
    for (;;) {
        if (SendSome(&progress, &rc)) break;
        rc = WaitForRoom(&progress, timeoutMs);
        if (rc != 0) break;
    }
    sendTaken = progress.taken;
    return EndSend(data, length, progress, rc, waitFirst);
}

bool kxSocket::SendSome(SendProgress* progress, int32_t* rc) {
    // MSG_NOSIGNAL: a reset peer comes back as a code, not as a SIGPIPE that
    // ends the process.
    const ssize_t sent = send(sock, progress->next, progress->left, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        const int32_t failed = sock_errno();
        if (failed == os2SockErrnoFromHost(EWOULDBLOCK)) return false;
        progress->err = failed;
        *rc = kxMapSysRc(failed);
        return true;
    }
    if (sent == 0 && progress->left > 0) {
        *rc = kRcBusy;
        return true;
    }
    // A short count means the socket's buffer is full for now.
    progress->next += sent;
    progress->left -= static_cast<size_t>(sent);
    progress->taken += static_cast<int32_t>(sent);
    if (progress->left == 0) {
        *rc = 0;
        return true;
    }
    progress->waiting = false;
    return false;
}

void kxSocket::LookWhileWaiting(SendProgress* progress, uint64_t now, bool sliceEnded, StallReport* report) {
    if (!progress->waiting) {
        // A stretch of waiting begins: bytes taken since the last look are
        // progress, and the clock may have run since an earlier send of the
        // same stretch.
        progress->waiting = true;
        TakeStallLook(now, progress->taken - progress->heard, report);
        progress->heard = progress->taken;
    } else if (sliceEnded) {
        // Looked at only after a slice without room: while the peer keeps
        // up, the wait ends within the slice.
        TakeStallLook(now, 0, report);
    } else {
        // Between looks the last one holds, its clocks moved on.
        *report = stallLast;
        report->resumed = false;
        report->stalledMs = now - stallSince;
        report->goneMs = stallGoneSince != 0 ? now - stallGoneSince : 0;
    }
}

int32_t kxSocket::WaitForRoom(SendProgress* progress, uint64_t timeoutMs) {
    // The time-out limits a stretch without progress, not the whole call.
    // Progress is a send that takes bytes, or bytes of the queue that the
    // peer acknowledges: the socket becomes writable again only once a
    // third of its buffer has drained, and a slow but steady printer behind
    // a large buffer acknowledges bytes all along without draining that
    // much within the time-out. So while the socket cannot take bytes, the
    // wait looks at the connection every slice; a printer that stops
    // reading acknowledges nothing and ends the send after the time-out, or
    // under the stall rule (SetStallRule) only once it is not known to be
    // alive.
    bool sliceEnded = false;  // the last pass was a whole slice without room
    for (;;) {
        StallReport report;
        LookWhileWaiting(progress, kxSockMs(), sliceEnded, &report);
        const int32_t rc = StallEndsMs(report, timeoutMs);
        if (rc != 0) return rc;
        if (Interrupted()) return kRcInterrupted;
        // The observer wants its owner (a raw send only: a message of the
        // other modes must go out whole in one call).
        if (stallBreak && mode == KXMODE_EOF) {
            stallBreak = false;
            return kRcInProgress;
        }
        uint64_t slice = kSendSliceMs;
        if (timeoutMs < slice) slice = timeoutMs;
        struct pollfd entry;
        entry.fd = sock;
        entry.events = POLLOUT;
        entry.revents = 0;
        const int result = poll(&entry, 1, static_cast<int>(slice));
        if (result > 0) return 0;
        sliceEnded = result == 0;
        if (result < 0) {
            const int32_t failed = sock_errno();
            // A signal is ridden out when a stop counter decides (above).
            if (failed == os2SockErrnoFromHost(EINTR) && Interruptible()) continue;
            return kxMapSysRc(failed);
        }
    }
}

int32_t kxSocket::EndSend(const void* data, int32_t length, const SendProgress& progress, int32_t rc,
                          bool waitFirst) {
    // A stall the observer heard of ended with this send's last bytes: it
    // hears that too.
    if (rc == 0 && stallTold && progress.taken > progress.heard) {
        StallReport report;
        TakeStallLook(kxSockMs(), progress.taken - progress.heard, &report);
    }
    if (traceLevel >= kSelectTraceLevel && rc == kRcTimedOut) Trace(nullptr, 0, "SockSelect timeout\n");
    // Trace lines (level 1 on) are written when the send ends: "SockSend
    // len" with the dump, then the error number and the bytes taken (-1 when
    // a send failed before taking any); none when the wait ended it before a
    // single byte was taken.
    const bool sendEnded = progress.taken > 0 || progress.err != 0 || rc == 0 || rc == kRcBusy;
    if (traceLevel >= 1 && sendEnded) {
        Trace(data, length, "SockSend len=%d\n", length);
        const int shown = progress.taken > 0 || progress.err == 0 ? static_cast<int>(progress.taken) : -1;
        Trace(nullptr, 0, "SockSend rc=%d len=%d\n", progress.err, shown);
    }
    if (rc == 0 && waitFirst) rc = kxMapSysRc(SockError());
    return rc;
}

int32_t kxSocket::SockRecv(void* buffer, int32_t max, int32_t* count, uint32_t timeout) {
    return RecvMs(buffer, max, count, Ms(timeout));
}

int32_t kxSocket::RecvMs(void* buffer, int32_t max, int32_t* count, uint64_t timeoutMs) {
    *count = 0;
    if (max == 0) return 0;
    if (max < 0) return kRcInvalidArgument;
    int32_t rc = WaitMs("r", timeoutMs);
    if (rc != 0) return rc;
    if (traceLevel >= 256) {
        uint32_t pause = traceLevel / 256;
        kxSleep(pause < kMaxTracePauseMs ? pause : kMaxTracePauseMs);
    }
    if (traceLevel >= 1) Trace(nullptr, 0, "SockRecv max=%d\n", max);

    ssize_t received = recv(sock, buffer, static_cast<size_t>(max), 0);
    int32_t err = received < 0 ? sock_errno() : 0;
    if (traceLevel >= 1)
        Trace(received > 0 ? buffer : nullptr, received > 0 ? static_cast<int32_t>(received) : 0,
              "SockRecv rc=%d len=%d\n", err, static_cast<int>(received));
    if (received == 0) return -1;
    if (received < 0) return kxMapSysRc(err);
    *count = static_cast<int32_t>(received);
    return 0;
}

int32_t kxSocket::SockShutdown(char letter) {
    if (traceLevel >= 2) Trace(nullptr, 0, "SockShutdown %c\n", letter);
    int how;
    switch (letter) {
        case 'r': how = SHUT_RD; break;
        case 's': how = SHUT_WR; break;
        case 'x': how = SHUT_RDWR; break;
        default: return kRcInvalidArgument;
    }
    if (shutdown(sock, how) < 0) return kxMapSysRc(sock_errno());
    if (how != SHUT_RD) sendShut = true;
    return 0;
}

int32_t kxSocket::SockClose() {
    if (sock == -1) return 0;
    if (traceLevel >= 2) Trace(nullptr, 0, "SockClose\n");
    int32_t err = 0;
    if (close(sock) < 0) err = sock_errno();
    sock = -1;
    sendShut = false;
    if (traceLevel >= 2) Trace(nullptr, 0, "SockClose rc=%d\n", err);
    return kxMapSysRc(err);
}

int32_t kxSocket::SockError() {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &value, &length) < 0) return sock_errno();
    // The option holds a host errno; callers map socket error numbers.
    return value == 0 ? 0 : os2SockErrnoFromHost(value);
}
