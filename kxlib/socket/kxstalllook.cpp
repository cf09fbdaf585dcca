// SPDX-License-Identifier: Apache-2.0
// This file uses the host's TCP interface directly: the socket object's
// looks at a connection whose peer takes no data, the facts the stall rule
// (kxstall.h) decides on, and the receive's wait under the rule.
//
// The host's record tells an alive peer that takes no data from a gone one,
// as measured on Linux 6: the window of a peer that stops reading is closed
// (tcpi_snd_wnd below a segment), and the host probes it, further and
// further apart (up to two minutes). An alive peer answers each probe
// (tcpi_segs_in rises after tcpi_segs_out did), though it may hold an
// answer back for up to half a second (the host's limit on answers to
// segments outside the window); a gone one answers nothing. Neither the age
// of the last acknowledgement nor the host's own counters of unanswered
// probes are the test: the probes space out, and a probe made of a
// retransmission counts in neither. Nor is TCP_USER_TIMEOUT: this host ends
// a connection whose window stays closed after it, however well the peer
// answers.
#include "kxlib/socket/kxsocket.h"

#include <cerrno>
#include <cstddef>

#include <linux/tcp.h>
#include <poll.h>

#include "kxlib/socket/kxsockint.h"
#include "kxlib/util/kxerror.h"
#include "os2/os2sock.h"

namespace {

// How long an answer to a segment sent may take before the peer counts as
// not answering: the peer's limit on answers plus a loaded machine.
const uint64_t kAnswerGraceMs = 1500;

// How often the receive's wait under the rule looks at the connection.
const uint64_t kAnswerSliceMs = 100;

}  // namespace

int32_t kxSocket::TakeStallLook(uint64_t now, int32_t taken, StallReport* report) {
    *report = StallReport();
    const bool fresh = stallSince == 0;
    if (fresh) {
        stallSince = now;
        stallGoneSince = now;
    }
    kxSockSendLook look;
    const int32_t rc = sock >= 0 ? kxSockLookAtSend(sock, sendShut, &look) : kxMapSysRc(os2SockErrnoFromHost(EBADF));
    // Bytes the socket took are progress until a stall was told; after
    // that only the peer's acknowledgement ends it: the socket's buffer may
    // take a few bytes more while the peer takes none (a send that comes
    // back to its owner and is called again).
    bool progress = taken > 0 && !stallTold;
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
            report->windowClosed = info.tcpi_snd_wnd < info.tcpi_snd_mss || info.tcpi_snd_wnd == 0;
            report->answering = stallUnansweredSince == 0;
            report->answerPending = !report->answering && now - stallUnansweredSince < kAnswerGraceMs;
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
    if (report->unacked > 0 && report->windowClosed && (report->answering || report->answerPending)) {
        stallGoneSince = 0;
    } else if (stallGoneSince == 0) {
        // Gone since the first segment it left unanswered, when it was
        // seen alive before.
        stallGoneSince = stallUnansweredSince != 0 && stallUnansweredSince > stallSince ? stallUnansweredSince : now;
    }
    report->stalledMs = now - stallSince;
    report->goneMs = stallGoneSince != 0 ? now - stallGoneSince : 0;
    report->state = kxJudgeStall(StallFacts(*report, UINT64_MAX)).state;
    report->alive = report->state == KXSTALL_WAITING;
    stallLast = *report;
    // Under the rule a stall is told once the rule says what it is.
    const bool decided = !stallRule || report->state != KXSTALL_MOVING;
    const bool notice = report->stalledMs > 0 && report->stalledMs >= Ms(stallNoticeSeconds) && decided;
    if (stallObserver != nullptr && (notice || report->resumed)) {
        if (notice) stallTold = true;
        if (stallObserver(stallObserverContext, *report)) stallBreak = true;
    }
    return rc;
}

kxStallFacts kxSocket::StallFacts(const StallReport& report, uint64_t limitMs) const {
    kxStallFacts f;
    f.rule = stallRule;
    f.stalledMs = report.stalledMs;
    f.queued = report.unacked > 0;
    f.windowClosed = report.windowClosed;
    f.answering = report.answering;
    f.answerPending = report.answerPending;
    f.stopped = AnyStop();
    const uint32_t notice = stallNoticeSeconds > kxStallLeastNoticeSeconds ? stallNoticeSeconds : kxStallLeastNoticeSeconds;
    f.noticeMs = Ms(notice);
    f.limitMs = limitMs;
    f.attentionMs = Ms(attentionSeconds);
    return f;
}

int32_t kxSocket::LookStall(StallReport* report) { return TakeStallLook(kxSockMs(), 0, report); }

int32_t kxSocket::StallEnds(const StallReport& report, uint32_t timeout) {
    return StallEndsMs(report, Ms(timeout));
}

int32_t kxSocket::StallEndsMs(const StallReport& report, uint64_t limit) {
    const kxStallDecision d = kxJudgeStall(StallFacts(report, limit));
    if (d.rc != 0) stallAttention = d.attention;
    return d.rc;
}

int32_t kxSocket::WaitForAnswer(uint64_t* deadline, uint64_t timeoutMs) {
    if (sock < 0) return kxMapSysRc(os2SockErrnoFromHost(EBADF));
    for (;;) {
        if (Interrupted()) return kRcInterrupted;
        const uint64_t now = kxSockMs();
        StallReport report;
        if (TakeStallLook(now, 0, &report) == 0 && report.unacked > 0) {
            // The peer still holds bytes of ours: the rule decides, and the
            // time-out counts only once it holds none.
            *deadline = now + timeoutMs;
            const int32_t rc = StallEndsMs(report, timeoutMs);
            if (rc != 0) return rc;
        }
        if (stallBreak) {
            stallBreak = false;
            return kRcInProgress;
        }
        if (now >= *deadline) return kRcTimedOut;
        const uint64_t left = *deadline - now;
        struct pollfd entry;
        entry.fd = sock;
        entry.events = POLLIN;
        entry.revents = 0;
        const int result = poll(&entry, 1, static_cast<int>(left < kAnswerSliceMs ? left : kAnswerSliceMs));
        if (result > 0) return 0;
        if (result < 0) {
            const int32_t failed = sock_errno();
            // A signal is ridden out when a stop counter decides.
            if (failed == os2SockErrnoFromHost(EINTR) && Interruptible()) continue;
            return kxMapSysRc(failed);
        }
    }
}

void kxSocket::ResetStall() {
    stallSince = 0;
    stallUnansweredSince = 0;
    stallSegsIn = 0;
    stallSegsOut = 0;
    stallGoneSince = 0;
    stallAcked = 0;
    stallBreak = false;
    stallAttention = false;
    stallLast = StallReport();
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
