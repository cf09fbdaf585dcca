// SPDX-License-Identifier: Apache-2.0
// This file uses the BSD socket interface directly: options of the socket
// object's connection, and the diagnostic report of the socket-level
// options.
#include "kxlib/socket/kxsocket.h"

#include <cstdio>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "kxlib/util/kxerror.h"
#include "os2/os2sock.h"

namespace {

enum class ValueKind { Int, Linger, Time };

// One row of the report: the printed name and option number are those of
// the BSD interface the report was made for, so reports from different hosts
// compare line by line; hostOption is this host's equivalent, or -1 where it
// has none (the row then shows a failed query and the value 0).
struct OptionRow {
    const char* format;
    unsigned number;
    int hostOption;
    ValueKind kind;
};

const OptionRow kOptionRows[] = {
    {"SO_DEBUG        %04X(%2d) = %d\n", 0x0001, SO_DEBUG, ValueKind::Int},
    {"SO_ACCEPTCONN   %04X(%2d) = %d\n", 0x0002, SO_ACCEPTCONN, ValueKind::Int},
    {"SO_REUSEADDR    %04X(%2d) = %d\n", 0x0004, SO_REUSEADDR, ValueKind::Int},
    {"SO_KEEPALIVE    %04X(%2d) = %d\n", 0x0008, SO_KEEPALIVE, ValueKind::Int},
    {"SO_DONTROUTE    %04X(%2d) = %d\n", 0x0010, SO_DONTROUTE, ValueKind::Int},
    {"SO_BROADCAST    %04X(%2d) = %d\n", 0x0020, SO_BROADCAST, ValueKind::Int},
    {"SO_USELOOPBACK  %04X(%2d) = %d\n", 0x0040, -1, ValueKind::Int},
    {"SO_LINGER       %04X(%2d) = %d,%d\n", 0x0080, SO_LINGER, ValueKind::Linger},
    {"SO_OOBINLINE    %04X(%2d) = %d\n", 0x0100, SO_OOBINLINE, ValueKind::Int},
    {"SO_SNDBUF       %04X(%2d) = %d\n", 0x1001, SO_SNDBUF, ValueKind::Int},
    {"SO_RCVBUF       %04X(%2d) = %d\n", 0x1002, SO_RCVBUF, ValueKind::Int},
    {"SO_SNDLOWAT     %04X(%2d) = %d\n", 0x1003, SO_SNDLOWAT, ValueKind::Int},
    {"SO_RCVLOWAT     %04X(%2d) = %d\n", 0x1004, SO_RCVLOWAT, ValueKind::Int},
    {"SO_SNDTIMEO     %04X(%2d) = %d,%d\n", 0x1005, SO_SNDTIMEO, ValueKind::Time},
    {"SO_RCVTIMEO     %04X(%2d) = %d,%d\n", 0x1006, SO_RCVTIMEO, ValueKind::Time},
    {"SO_ERROR        %04X(%2d) = %d\n", 0x1007, SO_ERROR, ValueKind::Int},
    {"SO_TYPE         %04X(%2d) = %d\n", 0x1008, SO_TYPE, ValueKind::Int},
    {"SO_L_BROADCAST  %04X(%2d) = %d\n", 0x0200, -1, ValueKind::Int},
    {"SO_RCV_SHUTDOWN %04X(%2d) = %d\n", 0x0400, -1, ValueKind::Int},
    {"SO_SND_SHUTDOWN %04X(%2d) = %d\n", 0x0800, -1, ValueKind::Int},
    {"SO_OPTIONS      %04X(%2d) = %d\n", 0x1010, -1, ValueKind::Int},
};

}  // namespace

int32_t kxSocket::SockSetNoDelay(int32_t flag) {
    int value = flag != 0 ? 1 : 0;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0) return kxMapSysRc(sock_errno());
    return 0;
}

void kxSocket::ReportOptions() {
    std::printf("Options for Socket #%d \n", static_cast<int>(sock));
    for (const OptionRow& row : kOptionRows) {
        int rc = -1;
        int first = 0;
        int second = 0;
        if (row.hostOption >= 0) {
            switch (row.kind) {
                case ValueKind::Int: {
                    int value = 0;
                    socklen_t size = sizeof value;
                    rc = getsockopt(sock, SOL_SOCKET, row.hostOption, &value, &size) < 0 ? -1 : 0;
                    if (rc == 0) first = value;
                    break;
                }
                case ValueKind::Linger: {
                    struct linger value = {0, 0};
                    socklen_t size = sizeof value;
                    rc = getsockopt(sock, SOL_SOCKET, row.hostOption, &value, &size) < 0 ? -1 : 0;
                    if (rc == 0) {
                        first = value.l_onoff;
                        second = value.l_linger;
                    }
                    break;
                }
                case ValueKind::Time: {
                    // The host's time value is wider than two 32-bit halves;
                    // its seconds and microseconds are printed as the halves.
                    struct timeval value = {0, 0};
                    socklen_t size = sizeof value;
                    rc = getsockopt(sock, SOL_SOCKET, row.hostOption, &value, &size) < 0 ? -1 : 0;
                    if (rc == 0) {
                        first = static_cast<int>(value.tv_sec);
                        second = static_cast<int>(value.tv_usec);
                    }
                    break;
                }
            }
        }
        // The format strings come from the constant table above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (row.kind == ValueKind::Int)
            std::printf(row.format, row.number, rc, first);
        else
            std::printf(row.format, row.number, rc, first, second);
#pragma GCC diagnostic pop
    }
    std::fflush(stdout);
}
