// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The job pump's printer connection and the printer agent's word on a job.
#include "server/pumpprinter.h"

#include <cinttypes>

#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "server/printerstatus.h"
#include "server/pumpclient.h"

// What the printer's agent says, for the printer watch's lines: true when
// it answers, with its reasons; a reason makes the job one that waited for
// attention.
bool AgentReasons(void* context, bool fresh, uint32_t* reasons) {
    const bool known = static_cast<Pump*>(context)->status.Trouble(fresh, reasons);
    if (*reasons != 0) static_cast<Pump*>(context)->attention = true;
    return known;
}

// One failed connect attempt: the printer watch reports it, unless the
// client has called the job off. Open goes on retrying until it does.
static bool OnConnectFailed(void* context, int32_t rc, const char* why) {
    Pump& p = *static_cast<Pump*>(context);
    if (ClientCalledOff(p)) return false;
    WatchConnectFailed(p.watch, rc, why);
    return !p.calledOff;
}

// A job's page count that every reader of it holds (statusline.h); a
// larger one is the printer's nonsense: one "W" line, and no count at all
// (no pages=, no metrics, nothing for CUPS's page log).
bool PagesTaken(uint64_t job, uint64_t pages, const char* source) {
    if (pages <= kJobPagesMax) return true;
    theLog->Print('W', "Pages #%" PRIu64 " not taken: %s says %" PRIu64 ", more than %" PRIu64, job, source, pages,
                  kJobPagesMax);
    return false;
}

// The job's pages by the printer's counter (NETJOB_PAGES=snmp), only when
// it settled with the printer idle; the log says why a count is not known.
// A job the connection calls delivered whose count settled without moving
// was taken and not printed: UNCONFIRMED no-pages, without a count.
static void AddCountedPages(Pump& p, JobOutcome& o) {
    uint64_t pages = 0;
    char why[kPrinterReasonsTextMax + 64];
    const JobPagesResult counted = p.status.JobPages(&pages, why, sizeof why);
    if (counted == JOBPAGES_NOT_KNOWN) {
        theLog->Print('W', "Job #%" PRIu64 " pages not known: %s", o.job, why);
        return;
    }
    if (counted != JOBPAGES_COUNTED || !PagesTaken(o.job, pages, "the printer's counter")) return;
    theLog->Print('I', "Pages #%" PRIu64 " %" PRIu64 " by the printer's counter", o.job, pages);
    if (pages == 0 && o.end == JOBEND_DELIVERED && o.read > 0) {
        o.end = JOBEND_NO_PAGES;
        o.rc = 0;
        return;
    }
    o.hasPages = true;
    o.pages = pages;
}

// What the printer's agent says about a job's end: asked anew when the job
// did not end well or waited while the printer reported a reason (which may
// have cleared since), else the last answer; the supplies as last walked;
// and the job's pages by the printer's counter when PJL gave none.
void AddPrinterState(Pump& p, JobOutcome& o) {
    if (!p.status.On()) return;
    uint32_t reasons = 0;
    if (VerdictOf(o.end) != VERDICT_DELIVERED) o.hasPrinter = p.status.Trouble(true, &reasons);
    else if (p.attention) o.hasPrinter = p.status.Recheck(&reasons);
    else o.hasPrinter = p.status.Reasons(&reasons);
    o.printerReasons = reasons;
    if (VerdictOf(o.end) != VERDICT_DELIVERED && reasons != 0) p.attention = true;
    o.supplies = p.status.Supplies(&o.supplyCount);
    if (!o.hasPages) AddCountedPages(p, o);
}

// The printer connection's stall observer, which only reports: a stall's
// end is told at once (it asks nobody); a stall to be told is kept for
// HearStall and brings the waiting call back to the pump.
static bool OnStall(void* context, const kxSocket::StallReport& report) {
    Pump& p = *static_cast<Pump*>(context);
    if (report.resumed) {
        WatchStall(p.watch, report);
        return false;
    }
    if (!WatchStallDue(p.watch, report)) return false;
    p.stallHeard = report;
    p.stallDue = true;
    return true;
}

void HearStall(Pump& p) {
    if (!p.stallDue) return;
    p.stallDue = false;
    WatchStall(p.watch, p.stallHeard);
}

int32_t SendPrinter(Pump& p, const char* data, int32_t length, int32_t endFlag) {
    for (;;) {
        const int32_t rc = p.printer->Send(data, length, InSeconds(p.clocks.transfer()), endFlag);
        if (rc != kRcInProgress) return rc;
        const int32_t taken = p.printer->SendTaken();
        data += taken;
        length -= taken;
        HearStall(p);
    }
}

// Opens the printer connection for job, with the outage reports on the way
// (one connect attempt that gets no answer ends after the connect
// time-out), and puts the stall rule on the connection. Returns Open's
// result.
int32_t OpenPrinter(Pump& p, uint64_t job) {
    WatchJobBegins(p.watch, job);
    p.stallDue = false;
    p.stallHeard = kxSocket::StallReport();
    p.toldWaiting = false;
    p.clientGone = false;
    p.calledOff = false;
    p.printer->SetOpenObserver(OnConnectFailed, &p);
    p.printer->SetPendingObserver(WatchOnPending, &p.watch, InSeconds(p.clocks.get(JOBCLOCK_PENDING_NOTICE)));
    p.printer->SetConnectTimeout(InSeconds(p.clocks.get(JOBCLOCK_CONNECT)));
    const int32_t rc = p.printer->Open("KXEOF", "tcp://*:0", p.printerUrl, InSeconds(p.clocks.open()));
    p.printer->SetOpenObserver(nullptr, nullptr);
    p.printer->SetPendingObserver(nullptr, nullptr, 0);
    if (rc == 0) {
        WatchConnected(p.watch);
        // A printer alive but not taking data is waited for; the transfer
        // time-out counts only the time in which it does not answer.
        p.printer->SetStallRule(true, InSeconds(p.clocks.get(JOBCLOCK_ATTENTION)));
        p.printer->SetStallObserver(OnStall, &p, InSeconds(p.clocks.get(JOBCLOCK_STALL_NOTICE)));
    } else if (!p.watch.jobFailed && rc != kRcInterrupted && !p.calledOff) {
        // A failure that Open does not retry (one that is no outage in the
        // classification of kxerror.h): the same report to the operator
        // and the client.
        WatchConnectFailed(p.watch, rc, p.printer->FailureText(rc));
    }
    // The printer came back just as the client called the job off: not a
    // byte of it goes there.
    if (rc == 0 && ClientCalledOff(p)) p.printer->Close(0);
    return rc;
}

// The idle check (NETJOB_PROBE_INTERVAL): one connect attempt, closed at
// once without a byte, so that an idle printer that went away (or came
// back) shows in the log and the metrics before the next job.
void CheckIdlePrinter(Pump& p) {
    WatchJobBegins(p.watch, 0);
    p.printer->SetConnectTimeout(InSeconds(p.clocks.get(JOBCLOCK_CONNECT)));
    p.printer->SetOpenObserver(WatchOnConnectFailed, &p.watch);
    const int32_t rc = p.printer->Open("KXEOF", "tcp://*:0", p.printerUrl, 0);
    p.printer->SetOpenObserver(nullptr, nullptr);
    if (rc == 0) {
        WatchConnected(p.watch);
    } else if (rc != kRcInterrupted && !kxRcOutage(rc)) {
        WatchConnectFailed(p.watch, rc, p.printer->FailureText(rc));
    }
    p.printer->Close();
    WatchJobEnds(p.watch);
}
