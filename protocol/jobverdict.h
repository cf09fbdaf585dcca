// SPDX-License-Identifier: Apache-2.0
// The verdict of a job as one rule: the facts of how the job ended, gathered
// by the job pump into one plain value, and the one pure function that turns
// them into the job-end row (protocol/jobend.h) and the code the status
// line carries. The pump only gathers; this file decides.
//
// The rule, in words:
//   - a job cut before its end (open, read, send, stop) ends at that step,
//     also one that never reached the printer; a step that failed
//     interrupted while a stop had come is the stop's, and a send that the
//     attention time-out ended is the attention's;
//   - DELIVERED only when the half-close went out, every byte and the
//     half-close were acknowledged, the printer then closed its side in
//     order, it did not close early and no reset came;
//   - a job not wholly on the wire is UNDELIVERED (at the answer after the
//     half-close, at the send before it, or at the stop that ended the wait);
//   - the attention time-out that ended the wait for the job's rest is its
//     own step (or reason, when the rest was on the wire), apart from a
//     printer that vanished;
//   - one wholly on the wire is UNCONFIRMED: the printer's reset, its early
//     close, a stop that ended the wait for the printer, else silence;
//   - with PJL, the printer's END for this job confirms a job that went out
//     whole, whatever the connection did after; its CANCELED says so; a stop
//     before either says "stop"; else the PJL reason;
//   - an END that came before the job's end had gone out and been
//     acknowledged is no proof: the connection alone decides.
// A stop therefore never turns a job that was wholly on the wire into
// UNDELIVERED.
//
// This file holds only operating-system-independent code.
#ifndef PROTOCOL_JOBVERDICT_H
#define PROTOCOL_JOBVERDICT_H

#include <cstdint>

#include "kxlib/util/kxerror.h"
#include "protocol/jobend.h"

struct JobFacts {
    // The job was cut before its end: the step (JOBEND_OPEN, _READ, _SEND,
    // _STOP) and its code. JOBEND_DELIVERED: it was not.
    JobEnd cut = JOBEND_DELIVERED;
    int32_t cutRc = 0;
    // A stop had come when the cut step failed (the step's own test of the
    // stops: the open's and the reads' the pump's threshold, the send's
    // any stop).
    bool stopAtCut = false;
    // The send that cut the job ended at the attention time-out.
    bool attentionAtCut = false;
    // The half-close's failure (0: it went out).
    int32_t halfCloseRc = 0;
    // Every byte of the job (envelope included) left this host.
    bool allOnWire = false;
    // Every byte and the half-close were acknowledged by the printer.
    bool allAcked = false;
    // Why the socket layer could not tell what was on the wire (0: it could).
    int32_t wireRc = 0;
    // The printer closed its side after the job, in order.
    bool peerClosed = false;
    // The printer closed its side before the job's end.
    bool peerEarly = false;
    // The code of a reset seen on the way (0: none).
    int32_t resetRc = 0;
    // Why the wait for the printer's close ended without it (0: it closed).
    int32_t answerRc = 0;
    // A stop ended the wait for the printer.
    bool stopped = false;
    // The attention time-out ended the wait for a printer that still held
    // bytes of the job unacknowledged.
    bool attention = false;
    // The job went in a PJL envelope, and what the printer's PJL said of it:
    // JOBEND_DELIVERED for its END, JOBEND_CANCELED, JOBEND_PJL_TIMEOUT or
    // JOBEND_NO_PJL.
    bool pjl = false;
    JobEnd pjlEnd = JOBEND_PJL_TIMEOUT;
    // The printer's only END for this job came before the job's end went
    // out (it called the job done with part of it unread): not taken.
    bool pjlEndEarly = false;
};

struct JobJudgement {
    JobEnd end;
    int32_t rc;          // the status line's rc (0 for DELIVERED)
    bool byPjl = false;  // the printer's PJL decided
};

// The code of a broken connection: a reset's own, when one was seen, over
// the half-close's failure that it caused ("not connected").
inline int32_t BrokenRc(const JobFacts& f) { return f.resetRc != 0 ? f.resetRc : f.halfCloseRc; }

// What the connection alone says of a job that was not cut.
inline JobJudgement JudgeConnection(const JobFacts& f) {
    const int32_t broken = BrokenRc(f);
    if (f.halfCloseRc == 0 && f.allAcked && f.peerClosed && f.resetRc == 0 && !f.peerEarly)
        return {JOBEND_DELIVERED, 0};
    // The printer did not acknowledge the job's rest within the limit the
    // operator set: told apart from a printer that vanished.
    if (f.attention) return {f.allOnWire ? JOBEND_ATTENTION_SENT : JOBEND_ATTENTION, kRcTimedOut};
    if (!f.allOnWire) {
        // The printer cannot hold what never reached it; a stop that ended
        // the wait is the step that cut it.
        if (f.stopped) return {JOBEND_STOP, kRcInterrupted};
        const int32_t rc = broken != 0       ? broken
                           : f.answerRc != 0 ? f.answerRc
                           : f.wireRc != 0   ? f.wireRc
                                             : kRcTimedOut;
        return {f.halfCloseRc == 0 ? JOBEND_ANSWER : JOBEND_SEND, rc};
    }
    if (broken != 0) return {JOBEND_RESET, broken};
    if (f.peerEarly) return {JOBEND_EARLY_CLOSE, f.answerRc};
    if (f.stopped) return {JOBEND_STOPPED, kRcInterrupted};
    return {JOBEND_SILENT, f.answerRc != 0 ? f.answerRc : kRcTimedOut};
}

// What a cut says of a job: the step, or the stop or the attention time-out
// that made it fail.
inline JobJudgement JudgeCut(const JobFacts& f) {
    if (f.cutRc == kRcInterrupted && f.stopAtCut) return {JOBEND_STOP, f.cutRc};
    if (f.cut == JOBEND_SEND && f.attentionAtCut) return {JOBEND_ATTENTION, f.cutRc};
    return {f.cut, f.cutRc};
}

// The job's verdict from its facts.
inline JobJudgement JudgeJob(const JobFacts& f) {
    if (f.cut != JOBEND_DELIVERED) return JudgeCut(f);
    const JobJudgement tcp = JudgeConnection(f);
    if (!f.pjl || VerdictOf(tcp.end) == VERDICT_UNDELIVERED || f.pjlEndEarly) return tcp;
    // The job went out whole: the printer's word decides. A reset keeps its
    // code, so that a client can tell the printer's error signal.
    const int32_t broken = BrokenRc(f);
    if (f.pjlEnd == JOBEND_DELIVERED) return {JOBEND_DELIVERED, 0, true};
    if (f.pjlEnd != JOBEND_CANCELED && f.stopped)
        return {JOBEND_STOPPED, broken != 0 ? broken : kRcInterrupted, true};
    return {f.pjlEnd, broken, true};
}

#endif
