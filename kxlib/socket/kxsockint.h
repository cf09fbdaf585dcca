// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the socket sources only: the clock for time-outs,
// ASCII comparisons that ignore case, the port and length of an end point
// of either family, and the send queue. Not part of the public interface.
#ifndef KXLIB_SOCKET_KXSOCKINT_H
#define KXLIB_SOCKET_KXSOCKINT_H

#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "os2/os2clock.h"

// Milliseconds of the monotonic clock: every wait and time-out of the
// socket object is a difference of two readings, so a step of the calendar
// clock (NTP, a manual change) can neither cut a wait short nor stretch
// it. Never fails.
inline uint64_t kxSockMs() { return os2NowMs(); }

// Milliseconds from now to deadline (both readings of kxSockMs), 0 once it
// has passed.
inline uint64_t kxSockMsLeft(uint64_t deadline, uint64_t now) { return deadline > now ? deadline - now : 0; }

// True when text begins with prefix ignoring ASCII case.
inline bool kxSockSameNoCasePrefix(const char* text, const char* prefix) {
    for (; *prefix != 0; ++text, ++prefix) {
        unsigned char ct = static_cast<unsigned char>(*text);
        unsigned char cp = static_cast<unsigned char>(*prefix);
        if (ct >= 'a' && ct <= 'z') ct = static_cast<unsigned char>(ct - 'a' + 'A');
        if (cp >= 'a' && cp <= 'z') cp = static_cast<unsigned char>(cp - 'a' + 'A');
        if (ct != cp) return false;
    }
    return true;
}

// True when a and b hold the same text ignoring ASCII case: b is a prefix
// of a that a ends with. Null counts as empty.
inline bool kxSockSameNoCase(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    return kxSockSameNoCasePrefix(a, b) && a[std::strlen(b)] == 0;
}

// The port (host order) of an IPv4 or IPv6 end point; an end point of no
// family holds it where IPv4 does.
inline void kxSockSetPort(struct sockaddr_storage* a, uint32_t port) {
    const uint16_t net = htons(static_cast<uint16_t>(port));
    if (a->ss_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6*>(a)->sin6_port = net;
    else
        reinterpret_cast<struct sockaddr_in*>(a)->sin_port = net;
}

inline uint16_t kxSockPortOf(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&a)->sin_port);
}

// The length bind and connect take for the end point.
inline socklen_t kxSockLengthOf(const struct sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

// Sequence numbers queued on a TCP socket and not yet acknowledged by the
// peer (SIOCOUTQ) into *queued. False, errno telling why, when the host
// cannot tell for this socket.
inline bool kxSockQueued(int fd, int* queued) {
    *queued = 0;
    return ioctl(fd, SIOCOUTQ, queued) >= 0;
}

// One look at a connection: the host's record of it and its send queue,
// and what they say of the data sent.
struct kxSockSendLook {
    struct tcp_info info;  // the host's record
    socklen_t length;      // how much of the record the host filled
    int queued;            // sequence numbers not yet acknowledged, never negative
    uint64_t written;      // data bytes the host took
    uint64_t acked;        // of them, acknowledged by the peer's TCP
};

// Takes one look at fd, whose end of data is queued when sendShut: 0, 151
// on a host whose record lacks the acknowledged count, or the mapped error
// of a query (kxsockack.cpp).
int32_t kxSockLookAtSend(int fd, bool sendShut, kxSockSendLook* look);

#endif
