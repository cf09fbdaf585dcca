// SPDX-License-Identifier: Apache-2.0
// A UDP peer of a test's own at a free port of 127.0.0.1 (a fake SNMP agent,
// a relay in front of one): a thread hands each datagram that arrives to
// the test's handler, which answers through reply() or not at all, and
// counts them. It stops and closes its socket when it goes out of scope.
#ifndef TESTS_SUPPORT_UDPPEER_H
#define TESTS_SUPPORT_UDPPEER_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace testenv {

class UdpPeer {
public:
    // One datagram of n bytes from a sender; the handler answers with
    // reply(), as often as it likes.
    struct Datagram {
        const uint8_t* bytes;
        size_t n;
        sockaddr_storage from;
        socklen_t fromLength;
    };
    typedef std::function<void(UdpPeer& peer, const Datagram& d)> Handler;

    explicit UdpPeer(Handler handler);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return port_; }
    int requests() const { return requests_; }
    // Sends bytes back to the sender of d.
    void reply(const Datagram& d, const void* bytes, size_t n) const;

private:
    void serve();
    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace testenv

#endif
