// SPDX-License-Identifier: Apache-2.0
#include "udppeer.h"

#include <arpa/inet.h>
#include <unistd.h>

namespace testenv {

UdpPeer::UdpPeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Short, so that the destructor's stop is seen at once.
    timeval tv{0, 20000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
}

// serve sees stop_ within one 20 ms receive timeout. join comes before close, so the thread never
// uses a closed descriptor.
UdpPeer::~UdpPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

void UdpPeer::reply(const Datagram& d, const void* bytes, size_t n) const {
    sendto(fd_, bytes, n, 0, reinterpret_cast<const sockaddr*>(&d.from), d.fromLength);
}

void UdpPeer::serve() {
    while (!stop_) {
        uint8_t buf[65536];
        Datagram d{buf, 0, {}, sizeof(sockaddr_storage)};
        // fromLength starts at full size for each datagram, because recvfrom overwrites it. A
        // timeout returns -1, and the loop goes back to check stop_.
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&d.from), &d.fromLength);
        if (n <= 0) continue;
        d.n = static_cast<size_t>(n);
        ++requests_;
        handler_(*this, d);
    }
}

}  // namespace testenv
