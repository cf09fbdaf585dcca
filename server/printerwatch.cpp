// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The printer's state for the operator and the client (see printerwatch.h).
#include "server/printerwatch.h"

#include <cinttypes>
#include <cstdio>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2clock.h"
#include "protocol/printerreasons.h"
#include "protocol/statusline.h"
#include "server/metrics.h"

namespace {

typedef PrinterWatch::Clock Clock;

// The text of a connect still without an answer, and of a stall.
const char kPendingText[] = "no answer from the printer yet";
const char kStallText[] = "the printer is not taking data";
const char kGoneText[] = "the printer does not answer";

// "12 s", "5 min 3 s", "2 h 1 min": how long an outage or a stall lasted.
void Duration(char* out, size_t size, uint64_t ms) {
    const uint64_t s = ms / 1000;
    if (s < 60) snprintf(out, size, "%" PRIu64 " s", s);
    else if (s < 3600) snprintf(out, size, "%" PRIu64 " min %" PRIu64 " s", s / 60, s % 60);
    else snprintf(out, size, "%" PRIu64 " h %" PRIu64 " min", s / 3600, s / 60 % 60);
}

// What the printer's agent says now: whether it answered, its reasons,
// and "; printer reports: ..." for a log line ("" without reasons).
struct Reasons {
    bool known = false;
    uint32_t mask = 0;
    char tail[kPrinterReasonsTextMax + 24] = "";
};

Reasons AskReasons(PrinterWatch& w) {
    Reasons r;
    if (w.reasons == nullptr) return r;
    const bool fresh = !w.troubleAsked;
    w.troubleAsked = true;
    r.known = w.reasons(w.reasonsContext, fresh, &r.mask);
    if (r.known && r.mask != 0) {
        char text[kPrinterReasonsTextMax];
        FormatPrinterReasons(r.mask, text, sizeof text);
        snprintf(r.tail, sizeof r.tail, "; printer reports: %s", text);
    }
    return r;
}

// One interim line to the job's client (none for the idle check).
void Tell(PrinterWatch& w, JobEnd step, int32_t rc, const char* text, uint64_t since, const Reasons& r,
          bool hasAcked, uint64_t acked) {
    if (w.tell == nullptr || w.job == 0) return;
    char line[kStatusLineMax + 1];
    const size_t length =
        FormatWaiting(line, sizeof line, w.job, step, rc, text, since, r.known, r.mask, hasAcked, acked);
    if (length > 0) w.tell(w.tellContext, w.job, line, length);
}

}  // namespace

void WatchJobBegins(PrinterWatch& w, uint64_t job) {
    // A job's first trouble is a trouble of its own; the idle checks of
    // one outage share it.
    if (job != 0) w.troubleAsked = false;
    w.job = job;
    w.jobFailed = false;
    w.stalled = false;
    w.ackedOffset = 0;
}

void WatchJobEnds(PrinterWatch& w) {
    if (w.stalled && w.metrics != nullptr) w.metrics->Stall(0, false);
    w.stalled = false;
    w.job = 0;
}

void WatchConnectFailed(PrinterWatch& w, int32_t rc, const char* why) {
    const Clock::time_point now = Clock::now();
    // An attempt that got no answer began its connect time-out ago: the
    // outage is that much older than its first failure's end.
    const uint64_t lastedMs = rc == kRcTimedOut ? w.connectTimeoutMs : 0;
    if (w.metrics != nullptr) w.metrics->Connect(false, lastedMs);
    const bool begins = !w.down;
    if (begins) {
        w.down = true;
        w.downSince = now - std::chrono::milliseconds(lastedMs);
    }
    char since[40];
    Duration(since, sizeof since, os2MsSince(w.downSince));
    const Reasons r = AskReasons(w);
    const char* tail = r.tail;
    // The log hears of an outage at a job's first failure (or the check's
    // first) and every note interval; the client at the job's first failure
    // and every waiting interval; the metrics every time.
    bool tell = false;
    if (w.job != 0 ? !w.jobFailed : begins) {
        w.jobFailed = true;
        w.lastNote = now;
        tell = true;
        theLog->Print('W', "Printer %s unreachable: %s (rc=%d %s)%s", w.printerUrl, kxRcWord(rc), rc, why, tail);
    } else {
        if (os2MsSince(w.lastNote) >= w.noteIntervalMs) {
            w.lastNote = now;
            theLog->Print('W', "Printer %s still unreachable after %s: %s (rc=%d %s)%s", w.printerUrl, since,
                          kxRcWord(rc), rc, why, tail);
        }
        tell = os2MsSince(w.lastWaiting) >= w.waitingIntervalMs;
    }
    if (tell) {
        w.lastWaiting = now;
        Tell(w, JOBEND_OPEN, rc, why, os2MsSince(w.downSince) / 1000, r, false, 0);
    }
}

void WatchConnected(PrinterWatch& w) {
    if (w.metrics != nullptr) w.metrics->Connect(true);
    w.troubleAsked = false;
    if (!w.down) return;
    char after[40];
    Duration(after, sizeof after, os2MsSince(w.downSince));
    theLog->Print('N', "printer reachable again after %s: %s", after, w.printerUrl);
    w.down = false;
}

void WatchPending(PrinterWatch& w, uint64_t pendingMs) {
    // A failure already told the client why it waits.
    if (w.jobFailed) return;
    w.lastWaiting = Clock::now();
    Tell(w, JOBEND_OPEN, kRcTimedOut, kPendingText, (w.down ? os2MsSince(w.downSince) : pendingMs) / 1000,
         AskReasons(w), false, 0);
}

void WatchStall(PrinterWatch& w, const kxSocket::StallReport& report) {
    const Clock::time_point now = Clock::now();
    if (report.resumed) {
        if (!w.stalled) return;
        w.stalled = false;
        w.troubleAsked = false;
        char after[40];
        Duration(after, sizeof after, report.resumedAfterMs);
        theLog->Print('N', "printer took data again after %s: %s", after, w.printerUrl);
        if (w.metrics != nullptr) {
            w.metrics->Stall(0, false);
            w.metrics->Answering(true);
        }
        return;
    }
    if (!WatchStallDue(w, report)) return;
    const bool begins = !w.stalled;
    const uint64_t acked = report.acked > w.ackedOffset ? report.acked - w.ackedOffset : 0;
    const Reasons r = AskReasons(w);
    if (begins) {
        w.stalled = true;
        w.stallSince = now - std::chrono::milliseconds(report.stalledMs);
        theLog->Print('W', "Printer %s not taking data: job #%" PRIu64 " waits, %" PRIu64 " bytes acknowledged%s%s",
                      w.printerUrl, w.job, acked, report.alive ? "" : " (no answer from the printer)", r.tail);
    }
    w.lastStallWaiting = now;
    if (w.metrics != nullptr) {
        w.metrics->Stall(report.stalledMs / 1000, begins);
        // A printer that does not answer is out of reach mid-job: an outage.
        w.metrics->Answering(report.alive, report.stalledMs);
    }
    Tell(w, JOBEND_SEND, report.alive ? 0 : kRcTimedOut, report.alive ? kStallText : kGoneText,
         report.stalledMs / 1000, r, true, acked);
}

bool WatchStallDue(const PrinterWatch& w, const kxSocket::StallReport& report) {
    if (report.resumed) return false;
    return !w.stalled || os2MsSince(w.lastStallWaiting) >= w.waitingIntervalMs;
}

bool WatchOnConnectFailed(void* context, int32_t rc, const char* why) {
    WatchConnectFailed(*static_cast<PrinterWatch*>(context), rc, why);
    return true;  // the watch only reports: Open's own time-out ends its retries
}

void WatchOnPending(void* context, uint64_t pendingMs) {
    WatchPending(*static_cast<PrinterWatch*>(context), pendingMs);
}
