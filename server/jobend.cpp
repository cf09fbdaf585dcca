// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The end of a job in the pump: finish, judge, report.
#include "server/jobend.h"

#include <cinttypes>
#include <cstdio>

#include "kxlib/log/kxlog.h"
#include "kxlib/socket/kxsocket.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2signal.h"
#include "server/answerread.h"
#include "server/metrics.h"
#include "server/pjlsteps.h"
#include "server/printerstatus.h"
#include "server/pumpclient.h"
#include "server/pumpprinter.h"

// The finish step of a whole job: the PJL trailer and the wait for the
// printer's END, the half-close, and the printer's answer up to its close.
// After the printer's END for this job only the end grace is waited for
// its close: many printers hold the line after a job. A cut job is neither
// half-closed nor asked for an answer: its close resets the connection. A
// failed half-close still reads the answer, which shows what the printer
// said before it broke off.
void FinishStep(Pump& p, Job& j) {
    p.buffer[0] = '\0';
    if (j.facts.cut != JOBEND_DELIVERED) return;
    if (p.reader) {
        const int32_t rc = EndPjl(p, j.confirm, &j.kept);
        if (rc != 0) {
            theLog->Print('E', "PJL rc=%d %s", rc, kxErrorText(rc));
            Cut(j, JOBEND_SEND, rc);
            return;
        }
    }
    kxSocket::WireReport before;
    if (p.printer->Wire(&before) == 0) j.facts.peerEarly = before.peerEnded;
    const int32_t rc = p.printer->Send(p.buffer, 0, InSeconds(p.clocks.transfer()), -1);
    if (rc != 0) {
        theLog->Print('E', "Send2 rc=%d %s", rc, kxErrorText(rc));
        j.facts.halfCloseRc = rc;
    } else {
        // The job is whole: from now on a close is an orderly one.
        p.printer->SockSetLinger(closeLinger);
    }
    const bool ended = p.reader && PjlDecide(p.reader, false) == PJL_OUTCOME_CONFIRMED;
    j.answer = ReadAnswer(p, j.kept, InSeconds(ended ? p.clocks.get(JOBCLOCK_END_GRACE) : p.clocks.transfer()));
    if (p.reader && j.answer.length > j.kept)
        FeedPjl(p, j.confirm, p.buffer + j.kept, static_cast<size_t>(j.answer.length - j.kept));
}

// The judge step: the rest of the facts from the connection, and the
// verdict from the one rule (protocol/jobverdict.h).
void JudgeStep(Pump& p, Job& j) {
    JobFacts& f = j.facts;
    f.peerClosed = j.answer.ended;
    f.answerRc = j.answer.rc;
    f.stopped = j.answer.rc == kRcInterrupted && os2StopCount() > 0;
    f.attention = j.answer.rc == kRcTimedOut && p.printer->StallAttentionEnded();
    if (kxRcConnectionGone(j.answer.rc)) f.resetRc = j.answer.rc;
    if (f.resetRc == 0) f.resetRc = j.confirm.brokenRc;
    kxSocket::WireReport wire = j.answer.wire;
    f.wireRc = j.answer.settled && j.answer.rc == 0 ? 0 : p.printer->Wire(&wire);
    if ((f.wireRc == 0 && wire.peerEnded) || j.answer.early) f.peerEarly = true;
    // A reset that no call reported yet is still pending on the socket.
    const int32_t pending = p.printer->SockError();
    if (pending != 0 && f.resetRc == 0) f.resetRc = kxMapSysRc(pending);
    f.allOnWire = f.wireRc == 0 && wire.onWire >= j.confirm.head + j.bytes + j.confirm.tail;
    f.allAcked = f.wireRc == 0 && wire.unacked == 0;
    // The envelope is not the job: the counts are the client's bytes.
    const uint64_t clientAcked = wire.acked > j.confirm.head ? wire.acked - j.confirm.head : 0;
    j.outcome.acked = clientAcked < j.bytes ? clientAcked : j.bytes;
    PjlOutcome said = PJL_OUTCOME_WAITING;
    if (p.reader && f.cut == JOBEND_DELIVERED) {
        said = PjlDecide(p.reader, true);
        f.pjl = true;
        f.pjlEnd = PjlJobEndOf(said);
        f.pjlEndEarly = said == PJL_OUTCOME_EARLY_END;
    }
    const JobJudgement verdict = JudgeJob(f);
    j.outcome.end = verdict.end;
    j.outcome.rc = verdict.rc;
    // Its code is a time-out's, as a vanished printer's is; the step or
    // reason says which wait gave up, the words what the printer did then.
    if (verdict.end == JOBEND_ATTENTION || verdict.end == JOBEND_ATTENTION_SENT)
        j.outcome.text = p.stallHeard.alive ? "the printer was not taking data" : "the printer did not answer";
    if (!verdict.byPjl) return;
    uint32_t pages = 0;
    j.outcome.hasPages = verdict.end == JOBEND_DELIVERED && said == PJL_OUTCOME_CONFIRMED &&
                         PjlPages(p.reader, &pages) && PagesTaken(j.outcome.job, pages, "the printer's PJL");
    j.outcome.pages = pages;
    char pagesText[32] = "";
    if (j.outcome.hasPages) snprintf(pagesText, sizeof pagesText, " pages=%" PRIu64, j.outcome.pages);
    theLog->Print('I', "PJL #%" PRIu64 " %s%s", j.outcome.job, PjlOutcomeName(said), pagesText);
}

// The "not delivered" line of a job the printer does not hold whole: the
// End line only closes a job, and read alone it looks like a success. One
// line with the step and the reason, as the client's status has them. A job
// its client called off has its own line ("called off ... nothing sent"),
// and so has a client that sent nothing ("Client sent nothing ...").
static void LogUndelivered(const Job& j) {
    const JobEndInfo& row = JobEndOf(j.outcome.end);
    if (row.verdict != VERDICT_UNDELIVERED || j.calledOff || (!j.opened && j.bytes == 0)) return;
    if (j.outcome.rc == 0) {
        theLog->Print('E', "Job #%" PRIu64 " not delivered (%s): %s; the printer acknowledged %" PRIu64 " of %" PRIu64
                      " bytes", j.outcome.job, row.name, row.meaning, j.outcome.acked, j.outcome.read);
        return;
    }
    const char* why = j.outcome.text != nullptr ? j.outcome.text : kxErrorText(j.outcome.rc);
    theLog->Print('E', "Job #%" PRIu64 " not delivered (%s): %s: rc=%d %s; the printer acknowledged %" PRIu64
                  " of %" PRIu64 " bytes", j.outcome.job, row.name, row.meaning, j.outcome.rc, why, j.outcome.acked,
                  j.outcome.read);
}

// The report step: the metrics, the "End" line, the printer connection
// closed (in order for a delivered job, else reset) and then the client
// told: a client that hears of a cut job must not find its rest reaching
// the printer after that.
void ReportStep(Pump& p, Job& j) {
    // The job is over: a first stop ends the pump again.
    os2SetStopThreshold(1);
    WatchJobEnds(p.watch);
    // How the connection ended decides how it is closed; the printer's
    // counter may still find that nothing was printed.
    const bool taken = j.outcome.end == JOBEND_DELIVERED;
    AddPrinterState(p, j.outcome);
    if (j.calledOff) p.metrics.JobCalledOff(j.bytes);
    else p.metrics.JobEnded(j.bytes, j.outcome.end, j.outcome.hasPages, j.outcome.pages);
    if (!j.opened) {
        // No printer connection was ever made: it could not be opened, or
        // the job was cut before its first byte.
        LogUndelivered(j);
        TellClient(p, j.outcome);
        return;
    }
    // The length comes from the socket layer; the answer must stay inside
    // the buffer whatever it says.
    int32_t answerLength = j.answer.length;
    if (answerLength < 0) answerLength = 0;
    if (answerLength > answerMax) answerLength = answerMax;
    p.buffer[answerLength] = '\0';
    j.outcome.answerLength = answerLength;
    kxEscapeText(p.shown, shownAnswerSize, p.buffer, static_cast<size_t>(answerLength), KXESC_KEEP_BREAKS);
    theLog->Print('I', "End #%" PRIu64 " [%" PRIu64 ":%" PRIu64 "] %d'%s'", j.outcome.job, j.bytes, j.blocks,
                  answerLength, p.shown);
    const JobEndInfo& row = JobEndOf(j.outcome.end);
    if (row.verdict == VERDICT_UNCONFIRMED) {
        char reasons[kPrinterReasonsTextMax] = "";
        if (j.outcome.printerReasons != 0) FormatPrinterReasons(j.outcome.printerReasons, reasons, sizeof reasons);
        theLog->Print('W', "Job #%" PRIu64 " not confirmed (%s): %s%s%s%s%s", j.outcome.job, row.name, row.meaning,
                      j.outcome.rc != 0 ? ": " : "", j.outcome.rc != 0 ? kxErrorText(j.outcome.rc) : "",
                      reasons[0] != '\0' ? "; printer reports " : "", reasons);
    }
    LogUndelivered(j);
    if (taken) {
        TellClient(p, j.outcome);
        p.printer->Close(closeLinger);
        return;
    }
    // A job the printer did not take whole is reset, never closed in order.
    p.printer->Close(0);
    TellClient(p, j.outcome);
}
