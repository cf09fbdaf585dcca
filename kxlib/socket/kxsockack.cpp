// SPDX-License-Identifier: Apache-2.0
// This file uses the host's TCP interface directly: how much of what the
// socket object sent the peer's TCP has acknowledged, and how far the bytes
// sent got.
//
// The host keeps two counts in sequence numbers, both of which outlive a
// reset of the connection: the bytes acknowledged (tcpi_bytes_acked) and
// the bytes still unacknowledged (SIOCOUTQ, the send queue). Both count the
// connection's start (SYN) and a sent end of data (FIN) as one number each;
// the data bytes are what remains without them.
#include "kxlib/socket/kxsocket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "kxlib/socket/kxsockint.h"
#include "kxlib/util/kxerror.h"
#include "os2/os2sock.h"

namespace {

// How often WaitAcked looks again: the host offers no wait for an
// acknowledgement, and the wait is rare (a peer that closed its end early).
const int kAckPollMs = 50;

// The host's numbers of the TCP states that matter here (its list of
// states, which the kernel's user headers do not carry): gone, and those in
// which the peer's end of data came before ours.
const unsigned kTcpStateClosed = 7;
const unsigned kTcpStateCloseWait = 8;
const unsigned kTcpStateLastAck = 9;
const unsigned kTcpStateClosing = 11;

}  // namespace

int32_t kxSockLookAtSend(int fd, bool sendShut, kxSockSendLook* look) {
    std::memset(&look->info, 0, sizeof look->info);
    look->length = sizeof look->info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &look->info, &look->length) < 0) return kxMapSysRc(sock_errno());
    // Older hosts fill a shorter record that lacks the count.
    if (look->length < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof look->info.tcpi_bytes_acked) return kRcNotSupported;
    if (!kxSockQueued(fd, &look->queued)) return kxMapSysRc(sock_errno());
    if (look->queued < 0) look->queued = 0;

    // Sequence numbers used: the start, the data, and the end once queued.
    const uint64_t ackedSeq = look->info.tcpi_bytes_acked;
    const uint64_t usedSeq = ackedSeq + static_cast<uint64_t>(look->queued);
    const uint64_t overhead = 1 + (sendShut ? 1 : 0);
    look->written = usedSeq > overhead ? usedSeq - overhead : 0;
    // The start is acknowledged first and the end last, so the data
    // acknowledged is what follows the start, up to the data written.
    look->acked = ackedSeq > 0 ? ackedSeq - 1 : 0;
    if (look->acked > look->written) look->acked = look->written;
    return 0;
}

int32_t kxSocket::SentAcked(uint64_t* written, uint64_t* acked) {
    if (written != nullptr) *written = 0;
    if (acked != nullptr) *acked = 0;
    if (sock < 0) return kxMapSysRc(os2SockErrnoFromHost(EBADF));
    kxSockSendLook look;
    const int32_t rc = kxSockLookAtSend(sock, sendShut, &look);
    if (rc != 0) return rc;
    if (written != nullptr) *written = look.written;
    if (acked != nullptr) *acked = look.acked;
    return 0;
}

int32_t kxSocket::WaitAcked(uint32_t timeout) {
    if (traceLevel >= 2) Trace(nullptr, 0, "WaitAcked tm=%u\n", static_cast<unsigned>(timeout));
    const uint64_t deadline = kxSockMs() + Ms(timeout);
    int32_t rc;
    for (;;) {
        WireReport report;
        rc = Wire(&report);
        if (rc != 0 || report.acked == report.written) break;
        if (report.gone) {
            rc = kRcConnectionLost;  // reset or closed: nothing more will be acknowledged
            break;
        }
        if (Interrupted()) {
            rc = kRcInterrupted;
            break;
        }
        if (kxSockMs() > deadline) {
            rc = kRcTimedOut;
            break;
        }
        // Only a pause: a signal may end it early, the loop looks again.
        poll(nullptr, 0, kAckPollMs);
    }
    if (traceLevel >= 2) Trace(nullptr, 0, "WaitAcked rc=%d\n", rc);
    return rc;
}

int32_t kxSocket::Wire(WireReport* report) {
    *report = WireReport();
    if (sock < 0) return kxMapSysRc(os2SockErrnoFromHost(EBADF));
    kxSockSendLook look;
    const int32_t rc = kxSockLookAtSend(sock, sendShut, &look);
    if (rc != 0) return rc;
    const struct tcp_info& info = look.info;
    report->written = look.written;
    report->acked = look.acked;
    report->unacked = static_cast<uint32_t>(look.queued);
    report->gone = info.tcpi_state == kTcpStateClosed;
    report->peerEnded = info.tcpi_state == kTcpStateCloseWait || info.tcpi_state == kTcpStateLastAck ||
                        info.tcpi_state == kTcpStateClosing;
    // Bytes sent less those sent again: each byte that left at least once,
    // counted by the host also across a reset, which empties the queues.
    if (look.length >= offsetof(struct tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) {
        const uint64_t sent = info.tcpi_bytes_sent;
        const uint64_t again = info.tcpi_bytes_retrans;
        report->onWire = sent > again ? sent - again : 0;
    } else {
        // An older host: what was written less what still waits to be sent
        // for the first time (the end of data, once queued, among it).
        int unsent = 0;
        if (ioctl(sock, SIOCOUTQNSD, &unsent) < 0) return kxMapSysRc(sock_errno());
        uint64_t waiting = unsent > 0 ? static_cast<uint64_t>(unsent) : 0;
        if (sendShut && waiting > 0) --waiting;
        report->onWire = report->written > waiting ? report->written - waiting : 0;
    }
    if (report->onWire > report->written) report->onWire = report->written;
    return 0;
}

bool kxSocket::AnyStop() const {
    if (interruptOnStop) return os2StopCount() > 0;
    return interruptCounter != nullptr && *interruptCounter > 0;
}
