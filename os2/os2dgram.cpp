// SPDX-License-Identifier: Apache-2.0
// Datagram exchanges with one peer (os2dgram.h).
#include "os2/os2dgram.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "os2/os2clock.h"
#include "os2/os2signal.h"
#include "os2/os2sock.h"

namespace {

socklen_t LengthOf(const struct sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// Whether the datagram's source is the peer the socket is connected to:
// the same family, address and port.
bool FromPeer(int fd, const struct sockaddr_storage& from, socklen_t fromLength) {
    struct sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) != 0) return false;
    if (from.ss_family != peer.ss_family || fromLength < LengthOf(peer)) return false;
    if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const struct sockaddr_in6&>(from);
        const auto& b = reinterpret_cast<const struct sockaddr_in6&>(peer);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    const auto& a = reinterpret_cast<const struct sockaddr_in&>(from);
    const auto& b = reinterpret_cast<const struct sockaddr_in&>(peer);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

APIRET os2DgramOpen(const struct sockaddr_storage& peer, int* fd) {
    *fd = -1;
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return os2SockErrnoFromHost(EAFNOSUPPORT);
    const int s = socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return os2SockErrnoFromHost(errno);
    if (connect(s, reinterpret_cast<const struct sockaddr*>(&peer), LengthOf(peer)) != 0) {
        const int err = errno;
        close(s);
        return os2SockErrnoFromHost(err);
    }
    *fd = s;
    return 0;
}

APIRET os2DgramSend(int fd, const void* data, size_t length) {
    for (;;) {
        if (send(fd, data, length, MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return os2SockErrnoFromHost(errno);
    }
}

APIRET os2DgramRecv(int fd, void* buffer, size_t max, size_t* length, uint32_t timeoutMs) {
    *length = 0;
    const uint64_t deadline = os2NowMs() + timeoutMs;
    for (;;) {
        // MSG_TRUNC makes the host report the datagram's whole size, so
        // that a cut one is seen as such rather than read as complete.
        struct sockaddr_storage from;
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(fd, buffer, max, MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<struct sockaddr*>(&from), &fromLength);
        if (got >= 0) {
            // The host drops others' datagrams on a connected socket; a
            // datagram from anyone but the peer is dropped here all the same.
            if (!FromPeer(fd, from, fromLength)) continue;
            *length = static_cast<size_t>(got);
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return os2SockErrnoFromHost(errno);
        if (os2StopSignalled()) return ERROR_INTERRUPT;
        const uint64_t now = os2NowMs();
        if (now >= deadline) return ERROR_TIMEOUT;
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) return os2SockErrnoFromHost(errno);
    }
}

void os2DgramClose(int fd) {
    if (fd >= 0) close(fd);
}
