// SPDX-License-Identifier: Apache-2.0
// This file uses the host's TCP interface directly: how much of what the
// socket object sent the peer's TCP has acknowledged, and whether a peer
// that takes nothing is alive or gone (the stall rule).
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

// One look at a connection: the host's record of it and its send queue,
// and what they say of the data sent.
struct SendLook {
    struct tcp_info info;  // the host's record
    socklen_t length;      // how much of the record the host filled
    int queued;            // sequence numbers not yet acknowledged, never negative
    uint64_t written;      // data bytes the host took
    uint64_t acked;        // of them, acknowledged by the peer's TCP
};

// Takes one look at fd, whose end of data is queued when sendShut: 0, 151
// on a host whose record lacks the acknowledged count, or the mapped error
// of a query.
int32_t lookAtSend(int fd, bool sendShut, SendLook* look) {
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

}  // namespace

int32_t kxSocket::SentAcked(uint64_t* written, uint64_t* acked) {
    if (written != nullptr) *written = 0;
    if (acked != nullptr) *acked = 0;
    if (sock < 0) return kxMapSysRc(os2SockErrnoFromHost(EBADF));
    SendLook look;
    const int32_t rc = lookAtSend(sock, sendShut, &look);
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
    SendLook look;
    const int32_t rc = lookAtSend(sock, sendShut, &look);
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

// The stall rule (see kxsocket.h). The host's record tells an alive peer
// that takes no data from a gone one, as measured on Linux 6: the window of
// a peer that stops reading is closed (tcpi_snd_wnd below a segment), and
// the host probes it, further and further apart (up to two minutes). An
// alive peer answers each probe (tcpi_segs_in rises after tcpi_segs_out
// did), though it may hold an answer back for up to half a second (the
// host's limit on answers to segments outside the window); a gone one
// answers nothing. Neither the age of the last acknowledgement nor the
// host's own counters of unanswered probes are the test: the probes space
// out, and a probe made of a retransmission counts in neither. Nor is
// TCP_USER_TIMEOUT: this host ends a connection whose window stays closed
// after it, however well the peer answers.
namespace {

// How long an answer to a segment sent may take before the peer counts as
// not answering: the peer's limit on answers plus a loaded machine.
const uint64_t kAnswerGraceMs = 1500;

}  // namespace

int32_t kxSocket::TakeStallLook(uint64_t now, int32_t taken, StallReport* report) {
    *report = StallReport();
    const bool fresh = stallSince == 0;
    if (fresh) {
        stallSince = now;
        stallGoneSince = now;
        stallAlive = false;
    }
    SendLook look;
    const int32_t rc = sock >= 0 ? lookAtSend(sock, sendShut, &look) : kxMapSysRc(os2SockErrnoFromHost(EBADF));
    bool progress = taken > 0;
    bool alive = false;
    if (rc == 0) {
        const struct tcp_info& info = look.info;
        if (look.length >= offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
            // A segment sent that no segment of the peer's followed.
            if (fresh || info.tcpi_segs_in != stallSegsIn) {
                stallUnansweredSince = 0;
            } else if (info.tcpi_segs_out != stallSegsOut && stallUnansweredSince == 0) {
                stallUnansweredSince = now;
            }
            stallSegsIn = info.tcpi_segs_in;
            stallSegsOut = info.tcpi_segs_out;
            const bool closed = info.tcpi_snd_wnd < info.tcpi_snd_mss || info.tcpi_snd_wnd == 0;
            const bool answering = stallUnansweredSince == 0 || now - stallUnansweredSince < kAnswerGraceMs;
            alive = look.queued > 0 && closed && answering;
        }
        progress = progress || look.acked > stallAcked || look.queued == 0;
        stallAcked = look.acked;
        report->acked = look.acked;
        report->unacked = static_cast<uint32_t>(look.queued);
    }
    if (progress) {
        if (stallTold) {
            report->resumed = true;
            report->resumedAfterMs = now - stallSince;
        }
        stallTold = false;
        stallSince = now;
        stallGoneSince = now;
    }
    stallAlive = alive;
    if (alive) {
        stallGoneSince = 0;
    } else if (stallGoneSince == 0) {
        // Gone since the first segment it left unanswered, when it was
        // seen alive before.
        stallGoneSince = stallUnansweredSince != 0 && stallUnansweredSince > stallSince ? stallUnansweredSince : now;
    }
    report->alive = alive;
    report->stalledMs = now - stallSince;
    report->goneMs = stallGoneSince != 0 ? now - stallGoneSince : 0;
    const bool notice = report->stalledMs > 0 && report->stalledMs >= Ms(stallNoticeSeconds);
    if (stallObserver != nullptr && (notice || report->resumed)) {
        if (notice) stallTold = true;
        stallObserver(stallObserverContext, *report);
    }
    return rc;
}

int32_t kxSocket::LookStall(StallReport* report) { return TakeStallLook(kxSockMs(), 0, report); }

int32_t kxSocket::StallEnds(const StallReport& report, uint32_t timeout) const {
    return StallEndsMs(report, Ms(timeout));
}

int32_t kxSocket::StallEndsMs(const StallReport& report, uint64_t limit) const {
    if (!stallRule) return report.stalledMs >= limit ? kRcTimedOut : 0;
    if (report.alive) {
        if (AnyStop()) return kRcInterrupted;
        if (attentionSeconds != 0 && report.stalledMs >= Ms(attentionSeconds)) return kRcTimedOut;
        return 0;
    }
    return report.goneMs >= limit ? kRcTimedOut : 0;
}

void kxSocket::ResetStall() {
    stallSince = 0;
    stallUnansweredSince = 0;
    stallSegsIn = 0;
    stallSegsOut = 0;
    stallGoneSince = 0;
    stallAcked = 0;
    stallAlive = false;
    stallTold = false;
}

void kxSocket::SetStallRule(bool waitForAlivePeer, uint32_t attention) {
    stallRule = waitForAlivePeer;
    attentionSeconds = attention;
}

void kxSocket::SetStallObserver(StallObserver observer, void* context, uint32_t afterSeconds) {
    stallObserver = observer;
    stallObserverContext = context;
    stallNoticeSeconds = afterSeconds;
}

bool kxSocket::AnyStop() const {
    if (interruptOnStop) return os2StopCount() > 0;
    return interruptCounter != nullptr && *interruptCounter > 0;
}
