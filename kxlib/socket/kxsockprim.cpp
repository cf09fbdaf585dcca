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

struct sockaddr_in makeAddress(uint32_t port, uint32_t addr) {
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(addr);
    return sin;
}

}  // namespace

int32_t kxSocket::SockCreate(uint32_t protocol) {
    // Overwriting a held descriptor would lose it.
    SockClose();
    // 17 is the only datagram protocol; every other number (0 from the
    // scheme "*" is the default, TCP) asks for a stream socket and lets the
    // host refuse a protocol that has none (149).
    int type = protocol == 17 ? SOCK_DGRAM : SOCK_STREAM;
    sock = socket(AF_INET, type, static_cast<int>(protocol));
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

int32_t kxSocket::SockBind(uint32_t port, uint32_t addr) {
    struct sockaddr_in sin = makeAddress(port, addr);
    if (traceLevel >= 3) Trace(nullptr, 0, "SockBind port=%d\n", static_cast<int>(port));
    int32_t err = 0;
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0) err = sock_errno();
    if (traceLevel >= 3) Trace(nullptr, 0, "SockBind rc=%d\n", err);
    return kxMapSysRc(err);
}

int32_t kxSocket::SockConnect(uint32_t port, uint32_t addr) {
    struct sockaddr_in sin = makeAddress(port, addr);
    if (traceLevel >= 2)
        Trace(nullptr, 0, "SockConnect %u.%u.%u.%u:%u\n", (addr >> 24) & 0xFFu, (addr >> 16) & 0xFFu,
              (addr >> 8) & 0xFFu, addr & 0xFFu, port);
    int32_t err = 0;
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0) err = sock_errno();
    if (traceLevel >= 2) Trace(nullptr, 0, "SockConnect rc=%d\n", err);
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
    struct sockaddr_in peer;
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
    uint32_t ip = ntohl(peer.sin_addr.s_addr);
    if (traceLevel >= 2)
        Trace(nullptr, 0, "SockAccept rc=%d ns=%d ip=%u.%u.%u.%u\n", err, fd, (ip >> 24) & 0xFFu,
              (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu);
    if (fd < 0) return kxMapSysRc(err);
    if (name == nullptr || size <= 0) return 0;

    std::memset(name, 0, static_cast<size_t>(size));
    if (resolve != 0) {
        char found[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<struct sockaddr*>(&peer), sizeof peer, found, sizeof found, nullptr, 0,
                        NI_NAMEREQD) == 0)
            kxCopyText(name, static_cast<size_t>(size), found);
    }
    if (name[0] == 0) {
        char dotted[16];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu,
                      (ip >> 8) & 0xFFu, ip & 0xFFu);
        kxCopyText(name, static_cast<size_t>(size), dotted);
    }
    return 0;
}

int32_t kxSocket::SockSelect(const char* letters, uint32_t timeout) {
    if (letters == nullptr) letters = "";
    if (traceLevel >= kSelectTraceLevel)
        Trace(nullptr, 0, "SockSelect '%s' tm=%d\n", letters, static_cast<int>(timeout));
    // Without a socket there is nothing to wait for.
    if (sock < 0) return kxMapSysRc(os2SockErrnoFromHost(EBADF));

    // poll, unlike an fd_set, has room for any descriptor number.
    short events = 0;
    if (std::strchr(letters, 'r') != nullptr) events |= POLLIN;
    if (std::strchr(letters, 'w') != nullptr) events |= POLLOUT;
    if (std::strchr(letters, 'x') != nullptr) events |= POLLPRI;

    uint32_t start = kxSockSeconds();
    for (;;) {
        if (Interrupted()) return 114;
        struct pollfd entry;
        // With no letters nothing is waited for, as with no sets; a
        // negative descriptor makes poll only sleep.
        entry.fd = events != 0 ? sock : -1;
        entry.events = events;
        entry.revents = 0;
        int result = poll(&entry, 1, 1000);
        int32_t err = result < 0 ? sock_errno() : 0;
        if (traceLevel >= kSelectTraceLevel && result != 0) Trace(nullptr, 0, "SockSelect rc=%d Err=%d\n", result, err);
        if (result > 0) return 0;
        // A signal that the owner of a stop counter does not count as the
        // end (SetInterrupt) is ridden out: the wait goes on.
        const bool rideOut = result < 0 && err == os2SockErrnoFromHost(EINTR) && Interruptible();
        if (result < 0 && !rideOut) return kxMapSysRc(err);
        if (kxSockSeconds() - start > timeout) break;
    }
    if (traceLevel >= kSelectTraceLevel) Trace(nullptr, 0, "SockSelect timeout\n");
    return 140;
}

int32_t kxSocket::SockSend(const void* data, int32_t length, uint32_t timeout) {
    if (length < 0) return 115;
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
    //
    // Results: 0 when every byte is taken, 140 when the peer takes nothing
    // for the time-out, the mapped error of a failed send or wait, 106 when
    // a send makes no progress without an error. The time-out limits a
    // stretch without progress, not the whole call: each send that takes
    // bytes starts the count anew, so a slow but steady printer gets a job
    // of any size, and one that stops taking bytes ends the send after the
    // time-out.
    //
    // Trace lines (level 1 on) are written when the send ends: "SockSend
    // len" with the dump, then the error number and the bytes taken (-1 when
    // a send failed before taking any); none when the wait ended it before a
    // single byte was taken.
    const bool waitFirst = traceLevel >= kSelectTraceLevel;
    const char* next = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    int32_t taken = 0;
    int32_t err = 0;  // the error of a failed send, 0 otherwise
    int32_t rc = 0;
    // The clock is read only when a stretch of waiting begins (once per
    // wait after progress): a send that takes every byte at once (the hot
    // path) needs no reading.
    uint32_t start = 0;
    bool waited = waitFirst;  // a stretch without progress is being timed
    if (waitFirst) {
        start = kxSockSeconds();
        rc = SockSelect("w", timeout);
        if (rc != 0) return rc;
    } else if (sock < 0) {
        return kxMapSysRc(os2SockErrnoFromHost(EBADF));
    }
    for (;;) {
        // MSG_NOSIGNAL: a reset peer comes back as a code, not as a SIGPIPE
        // that ends the process.
        ssize_t sent = send(sock, next, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            int32_t failed = sock_errno();
            if (failed != os2SockErrnoFromHost(EWOULDBLOCK)) {
                err = failed;
                rc = kxMapSysRc(failed);
                break;
            }
        } else if (sent == 0 && left > 0) {
            rc = 106;
            break;
        } else {
            // A short count means the socket's buffer is full for now.
            next += sent;
            left -= static_cast<size_t>(sent);
            taken += static_cast<int32_t>(sent);
            if (left == 0) break;
            // Progress: the next wait is timed from its own start.
            waited = false;
        }
        uint32_t elapsed = 0;
        if (!waited) {
            waited = true;
            start = kxSockSeconds();
        } else {
            elapsed = kxSockSeconds() - start;
        }
        rc = elapsed > timeout ? 140 : SockSelect("w", timeout - elapsed);
        if (rc != 0) break;
    }
    const bool sendEnded = taken > 0 || err != 0 || rc == 0 || rc == 106;
    if (traceLevel >= 1 && sendEnded) {
        Trace(data, length, "SockSend len=%d\n", length);
        const int shown = taken > 0 || err == 0 ? static_cast<int>(taken) : -1;
        Trace(nullptr, 0, "SockSend rc=%d len=%d\n", err, shown);
    }
    if (rc == 0 && waitFirst) rc = kxMapSysRc(SockError());
    return rc;
}

int32_t kxSocket::SockRecv(void* buffer, int32_t max, int32_t* count, uint32_t timeout) {
    *count = 0;
    if (max == 0) return 0;
    if (max < 0) return 115;
    int32_t rc = SockSelect("r", timeout);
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
        default: return 115;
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
