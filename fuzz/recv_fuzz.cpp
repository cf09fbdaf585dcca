// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the framed and terminator-byte receives of the socket
// object fed with arbitrary bytes through a socketpair. The first input byte
// picks the mode and the receive size; the rest is what the peer sends
// before it closes. Every receive must stay inside the caller's buffer and
// report a length that fits it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kxlib/socket/kxsocket.h"

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The whole input fits the pair's buffers, so the peer can close first
    // and every receive ends without waiting.
    if (!writeAll(fds[1], data + 1, size - 1)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);

    static kxSocket* sock = [] {
        kxSocket* s = new kxSocket();
        s->SetTrace(0, "");
        return s;
    }();
    uint8_t selector = data[0];
    const char* modes[] = {"KXTCP", "KXNUL", "10", "0x01"};
    if (sock->ParseMode(modes[selector & 3]) != 0) std::abort();
    sock->Adopt(fds[0]);
    int32_t max = (selector >> 2) * 37;  // 0 .. 2331, with small sizes
    std::vector<uint8_t> buffer(static_cast<size_t>(max) + 16, 0xA5);
    for (int round = 0; round < 10000; ++round) {
        int32_t length = -7;
        int32_t rc = sock->Recv(buffer.data(), max, &length, 5);
        if (length < 0 || length > max) std::abort();
        for (size_t i = static_cast<size_t>(max); i < buffer.size(); ++i)
            if (buffer[i] != 0xA5) std::abort();
        if (rc == -1 || rc == 140) break;
        if (rc != 0 && rc != 200 && rc != 201 && rc != 203) std::abort();
    }
    sock->Close(0);
    return 0;
}
