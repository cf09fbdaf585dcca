// SPDX-License-Identifier: Apache-2.0
// The datagram service: a cut datagram is reported with its whole size,
// the receive ends at its time-out, and only the connected peer is heard.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "os2/os2dgram.h"

namespace {

// A UDP socket bound to a free port of 127.0.0.1, its address in *a.
int BoundLoopback(sockaddr_storage* a) {
    *a = sockaddr_storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(a);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    socklen_t len = sizeof(sockaddr_in);
    bind(fd, reinterpret_cast<sockaddr*>(a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(a), &len);
    return fd;
}

TEST(Os2Dgram, CutDatagramTimeOutAndStrangers) {
    sockaddr_storage peerAddress, strangerAddress;
    const int peer = BoundLoopback(&peerAddress);
    const int stranger = BoundLoopback(&strangerAddress);
    int fd = -1;
    ASSERT_EQ(0u, os2DgramOpen(peerAddress, &fd));
    ASSERT_EQ(0u, os2DgramSend(fd, "ping", 4));
    char got[16] = {};
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ASSERT_EQ(4, recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLen));

    // A stranger's datagram is dropped by the host; the peer's comes through.
    const std::string big(100, 'b');
    sendto(stranger, "x", 1, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    size_t length = 0;
    char buffer[10];
    ASSERT_EQ(0u, os2DgramRecv(fd, buffer, sizeof buffer, &length, 1000));
    EXPECT_EQ(big.size(), length) << "a cut datagram must show its whole size";
    EXPECT_EQ('b', buffer[0]);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(static_cast<APIRET>(ERROR_TIMEOUT), os2DgramRecv(fd, buffer, sizeof buffer, &length, 50));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 45);
    EXPECT_LT(ms.count(), 1000);

    sockaddr_storage none{};
    int bad = -1;
    EXPECT_NE(0u, os2DgramOpen(none, &bad));
    EXPECT_EQ(-1, bad);
    os2DgramClose(fd);
    close(peer);
    close(stranger);
}

}  // namespace
