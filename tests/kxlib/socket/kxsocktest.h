// SPDX-License-Identifier: Apache-2.0
// Helpers for the socket object's tests: a hermetic working directory and
// environment, raw loopback peers that can misbehave on purpose, and the
// ephemeral port of a bound descriptor. Loopback (127.0.0.1) only.
#ifndef TESTS_KXLIB_SOCKET_KXSOCKTEST_H
#define TESTS_KXLIB_SOCKET_KXSOCKTEST_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kxlib/socket/kxsocket.h"
#include "support/testenv.h"

namespace socktest {

// Runs each test in its own empty directory with KXTCPIP_TRACE unset, so the
// default trace file and "sysrc-os2.log" land there and nowhere else.
class Hermetic : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        env_.unset("KXTCPIP_TRACE");
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }
    testenv::TempDir dir_;
    testenv::ScopedEnv env_;
    std::string oldCwd_;
};

inline uint16_t portOf(int fd) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A TCP socket bound to 127.0.0.1 on an ephemeral port; listening when
// backlog >= 0, else only bound, so that connects to it are refused while
// it is held (no other process can take the port meanwhile).
inline int rawBound(int backlog) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    if (backlog >= 0 && listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A TCP socket bound to ::1 only (no IPv4 mapped into it) on port (0: an
// ephemeral one); listening when backlog >= 0. -1 when the host has no IPv6
// loopback or the port is taken.
inline int rawBound6(int backlog, uint16_t port = 0) {
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int only = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    struct sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || (backlog >= 0 && listen(s, backlog) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// As rawBound, on 127.0.0.1 and a given port (0: an ephemeral one).
inline int rawBound4(int backlog, uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || (backlog >= 0 && listen(s, backlog) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// The port of a bound descriptor of either family.
inline uint16_t portOfAny(int fd) {
    struct sockaddr_storage a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&a)->sin_port);
}

inline int rawConnect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
inline bool writeAll(int fd, const std::string& s) { return writeAll(fd, s.data(), s.size()); }

// Everything the peer sends until it closes its sending direction.
inline std::string readToEnd(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

inline std::string url(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// Closes with a reset: the peer's next send or receive fails at once.
inline void closeWithReset(int fd) {
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// A kxSocket connected (by Open) to a raw peer descriptor in the test.
struct Connected {
    int listener = -1;
    int peer = -1;
    kxSocket sock;
    bool open(const char* mode) {
        listener = rawBound(4);
        if (listener < 0) return false;
        if (sock.Open(mode, "", url(portOf(listener)).c_str(), 5) != 0) return false;
        peer = accept(listener, nullptr, nullptr);
        return peer >= 0;
    }
    ~Connected() {
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
    }
};

}  // namespace socktest

#endif
