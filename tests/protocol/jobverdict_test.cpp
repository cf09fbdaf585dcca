// SPDX-License-Identifier: Apache-2.0
// The verdict rule as a table of printer behaviours: each row is the facts
// one kind of printer (or one stop) leaves at a job's end, and the verdict
// the client must hear. The socket tests of the job pump prove that the
// facts are gathered right; this table proves the rule.
#include "protocol/jobverdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// A printer that read every byte, acknowledged the half-close and closed
// in order: the facts of a delivered job, which each row changes.
JobFacts TookItAll() {
    JobFacts f;
    f.allOnWire = true;
    f.allAcked = true;
    f.peerClosed = true;
    return f;
}

struct Behaviour {
    const char* name;
    std::function<void(JobFacts&)> facts;
    JobEnd end;
    int32_t rc;
};

void PrintTo(const Behaviour& b, std::ostream* os) { *os << b.name; }

// A reset after the whole job: the connection is gone, and the printer
// may have dropped what it had not printed.
void ResetAfterAll(JobFacts& f) {
    f.allAcked = true;
    f.peerClosed = false;
    f.resetRc = kRcConnectionReset;
    f.answerRc = kRcConnectionReset;
}

// Every byte acknowledged, then no close within the time-out.
void Silent(JobFacts& f) {
    f.peerClosed = false;
    f.answerRc = kRcTimedOut;
}

// Stopped reading with part of the job still in this host's queue.
void NotAllOnWire(JobFacts& f) {
    f.allOnWire = false;
    f.allAcked = false;
    f.peerClosed = false;
}

void WithPjl(JobFacts& f, JobEnd said) {
    f.pjl = true;
    f.pjlEnd = said;
}

const Behaviour kBehaviours[] = {
    {"TookItAllAndClosedInOrder", [](JobFacts&) {}, JOBEND_DELIVERED, 0},
    // Each condition of DELIVERED, missing alone.
    {"HalfCloseFailedAfterTheWholeJob", [](JobFacts& f) { f.halfCloseRc = kRcConnectionLost; }, JOBEND_RESET,
     kRcConnectionLost},
    {"ClosedWithTheHalfCloseUnacknowledged",
     [](JobFacts& f) {
         f.allAcked = false;
         f.answerRc = kRcTimedOut;
     },
     JOBEND_SILENT, kRcTimedOut},
    {"ReadEverythingThenSilent", Silent, JOBEND_SILENT, kRcTimedOut},
    {"ClosedInOrderThenAResetWasPending", [](JobFacts& f) { f.resetRc = kRcConnectionReset; }, JOBEND_RESET,
     kRcConnectionReset},
    {"ClosedItsSideBeforeTheJobsEnd", [](JobFacts& f) { f.peerEarly = true; }, JOBEND_EARLY_CLOSE, 0},
    // Resets.
    {"ReadAllThenReset", ResetAfterAll, JOBEND_RESET, kRcConnectionReset},
    {"ResetWithoutReadingTheWholeJob",
     [](JobFacts& f) {
         NotAllOnWire(f);
         f.resetRc = kRcConnectionReset;
         f.answerRc = kRcConnectionReset;
     },
     JOBEND_ANSWER, kRcConnectionReset},
    // Closing with bytes unread makes the printer's host reset: a reset
    // with every byte on the wire.
    {"ClosedWithUnreadData",
     [](JobFacts& f) {
         f.allAcked = false;
         f.peerClosed = false;
         f.resetRc = kRcConnectionReset;
         f.answerRc = kRcConnectionReset;
     },
     JOBEND_RESET, kRcConnectionReset},
    {"StoppedReadingBeforeTheEnd",
     [](JobFacts& f) {
         NotAllOnWire(f);
         f.answerRc = kRcTimedOut;
     },
     JOBEND_ANSWER, kRcTimedOut},
    {"HalfCloseFailedWithTheJobStillQueued",
     [](JobFacts& f) {
         NotAllOnWire(f);
         f.halfCloseRc = kRcTimedOut;
     },
     JOBEND_SEND, kRcTimedOut},
    {"WireUnknown",
     [](JobFacts& f) {
         NotAllOnWire(f);
         f.peerClosed = true;
         f.wireRc = kRcNotSupported;
     },
     JOBEND_ANSWER, kRcNotSupported},
    {"EarlyCloseThenSilent",
     [](JobFacts& f) {
         Silent(f);
         f.peerEarly = true;
     },
     JOBEND_EARLY_CLOSE, kRcTimedOut},
    // Cut before the end: the step decides, whatever the wire says.
    {"ClientWentSilent", [](JobFacts& f) { f.cut = JOBEND_READ, f.cutRc = kRcTimedOut; }, JOBEND_READ, kRcTimedOut},
    {"SendFailedMidJob", [](JobFacts& f) { f.cut = JOBEND_SEND, f.cutRc = kRcConnectionReset; }, JOBEND_SEND,
     kRcConnectionReset},
    {"StopMidJob", [](JobFacts& f) { f.cut = JOBEND_STOP, f.cutRc = kRcInterrupted; }, JOBEND_STOP, kRcInterrupted},
    // A step that failed interrupted while a stop had come is the stop's,
    // also for a job that never reached the printer; without a stop, or
    // failed otherwise, it is the step's.
    {"StopDuringTheConnectAttempts",
     [](JobFacts& f) { f.cut = JOBEND_OPEN, f.cutRc = kRcInterrupted, f.stopAtCut = true; }, JOBEND_STOP,
     kRcInterrupted},
    {"ConnectInterruptedWithoutAStop", [](JobFacts& f) { f.cut = JOBEND_OPEN, f.cutRc = kRcInterrupted; },
     JOBEND_OPEN, kRcInterrupted},
    {"PrinterRefusedThoughAStopHadCome",
     [](JobFacts& f) { f.cut = JOBEND_OPEN, f.cutRc = kRcConnectionRefused, f.stopAtCut = true; }, JOBEND_OPEN,
     kRcConnectionRefused},
    {"StopBeforeTheClientsNextBlock",
     [](JobFacts& f) { f.cut = JOBEND_READ, f.cutRc = kRcInterrupted, f.stopAtCut = true; }, JOBEND_STOP,
     kRcInterrupted},
    {"StopEndedTheWaitOfASend",
     [](JobFacts& f) { f.cut = JOBEND_SEND, f.cutRc = kRcInterrupted, f.stopAtCut = true; }, JOBEND_STOP,
     kRcInterrupted},
    {"SendEndedAtTheAttentionLimit",
     [](JobFacts& f) { f.cut = JOBEND_SEND, f.cutRc = kRcTimedOut, f.attentionAtCut = true; }, JOBEND_ATTENTION,
     kRcTimedOut},
    // The attention limit ended the wait for the job's rest: told apart
    // from a printer that vanished (silent, or the answer step), whether the
    // rest was on the wire or still queued here.
    {"AttentionLimitWithTheRestOnTheWire",
     [](JobFacts& f) {
         f.allAcked = false;
         f.peerClosed = false;
         f.attention = true;
         f.answerRc = kRcTimedOut;
     },
     JOBEND_ATTENTION_SENT, kRcTimedOut},
    {"AttentionLimitWithTheRestQueued",
     [](JobFacts& f) {
         NotAllOnWire(f);
         f.attention = true;
         f.answerRc = kRcTimedOut;
     },
     JOBEND_ATTENTION, kRcTimedOut},
    {"VanishedWithTheRestOnTheWire",
     [](JobFacts& f) {
         f.allAcked = false;
         f.peerClosed = false;
         f.answerRc = kRcTimedOut;
     },
     JOBEND_SILENT, kRcTimedOut},
    // A stop while waiting for the printer.
    {"StopBeforeTheJobWasOnTheWire",
     [](JobFacts& f) {
         NotAllOnWire(f);
         f.stopped = true;
         f.answerRc = kRcInterrupted;
     },
     JOBEND_STOP, kRcInterrupted},
    {"StopAfterTheJobWasComplete",
     [](JobFacts& f) {
         f.peerClosed = false;
         f.stopped = true;
         f.answerRc = kRcInterrupted;
     },
     JOBEND_STOPPED, kRcInterrupted},
    {"StopWhileTheHalfCloseWasUnacknowledged",
     [](JobFacts& f) {
         f.allAcked = false;
         f.peerClosed = false;
         f.stopped = true;
         f.answerRc = kRcInterrupted;
     },
     JOBEND_STOPPED, kRcInterrupted},
    {"StopAfterAReset",
     [](JobFacts& f) {
         ResetAfterAll(f);
         f.stopped = true;
     },
     JOBEND_RESET, kRcConnectionReset},
    // PJL: the printer's word on a job that went out whole.
    {"PjlEndThenClosedInOrder", [](JobFacts& f) { WithPjl(f, JOBEND_DELIVERED); }, JOBEND_DELIVERED, 0},
    {"PjlEndThenReset",
     [](JobFacts& f) {
         ResetAfterAll(f);
         WithPjl(f, JOBEND_DELIVERED);
     },
     JOBEND_DELIVERED, 0},
    {"PjlEndThenHoldsTheLine",
     [](JobFacts& f) {
         Silent(f);
         WithPjl(f, JOBEND_DELIVERED);
     },
     JOBEND_DELIVERED, 0},
    {"PjlEndThenStop",
     [](JobFacts& f) {
         f.peerClosed = false;
         f.stopped = true;
         f.answerRc = kRcInterrupted;
         WithPjl(f, JOBEND_DELIVERED);
     },
     JOBEND_DELIVERED, 0},
    // The reader takes a stale END (another job's name) for no END.
    {"PjlStaleEndThenClosedInOrder", [](JobFacts& f) { WithPjl(f, JOBEND_PJL_TIMEOUT); }, JOBEND_PJL_TIMEOUT, 0},
    {"PjlNoEndThenReset",
     [](JobFacts& f) {
         ResetAfterAll(f);
         WithPjl(f, JOBEND_PJL_TIMEOUT);
     },
     JOBEND_PJL_TIMEOUT, kRcConnectionReset},
    // A reset while netjob waited for the END, before its half-close: the
    // half-close then fails with "not connected", a consequence; the client
    // hears the printer's reset.
    {"PjlResetWhileWaitingForTheEnd",
     [](JobFacts& f) {
         ResetAfterAll(f);
         f.halfCloseRc = kRcNotConnected;
         WithPjl(f, JOBEND_PJL_TIMEOUT);
     },
     JOBEND_PJL_TIMEOUT, kRcConnectionReset},
    {"ResetThenTheHalfCloseFailed",
     [](JobFacts& f) {
         ResetAfterAll(f);
         f.halfCloseRc = kRcNotConnected;
     },
     JOBEND_RESET, kRcConnectionReset},
    {"PjlNoEndThenStop",
     [](JobFacts& f) {
         f.peerClosed = false;
         f.stopped = true;
         f.answerRc = kRcInterrupted;
         WithPjl(f, JOBEND_PJL_TIMEOUT);
     },
     JOBEND_STOPPED, kRcInterrupted},
    {"PjlNoEndResetThenStop",
     [](JobFacts& f) {
         ResetAfterAll(f);
         f.stopped = true;
         WithPjl(f, JOBEND_PJL_TIMEOUT);
     },
     JOBEND_STOPPED, kRcConnectionReset},
    {"PjlCanceledThenStop",
     [](JobFacts& f) {
         f.peerClosed = false;
         f.stopped = true;
         WithPjl(f, JOBEND_CANCELED);
     },
     JOBEND_CANCELED, 0},
    {"PjlNotSpoken", [](JobFacts& f) { WithPjl(f, JOBEND_NO_PJL); }, JOBEND_NO_PJL, 0},
    // An END before the job's end went out is no proof: the connection
    // decides, as without PJL.
    {"PjlEarlyEndThenReset",
     [](JobFacts& f) {
         ResetAfterAll(f);
         WithPjl(f, JOBEND_PJL_TIMEOUT);
         f.pjlEndEarly = true;
     },
     JOBEND_RESET, kRcConnectionReset},
    {"PjlEarlyEndThenClosedInOrder",
     [](JobFacts& f) {
         WithPjl(f, JOBEND_PJL_TIMEOUT);
         f.pjlEndEarly = true;
     },
     JOBEND_DELIVERED, 0},
    {"PjlEarlyEndWithTheJobStillQueued",
     [](JobFacts& f) {
         NotAllOnWire(f);
         f.resetRc = kRcConnectionReset;
         f.answerRc = kRcConnectionReset;
         WithPjl(f, JOBEND_PJL_TIMEOUT);
         f.pjlEndEarly = true;
     },
     JOBEND_ANSWER, kRcConnectionReset},
    // What never reached the printer is not confirmed by any word of it.
    {"PjlWithTheJobStillQueued",
     [](JobFacts& f) {
         NotAllOnWire(f);
         f.answerRc = kRcTimedOut;
         WithPjl(f, JOBEND_PJL_TIMEOUT);
     },
     JOBEND_ANSWER, kRcTimedOut},
    {"PjlCutMidJob",
     [](JobFacts& f) {
         f.cut = JOBEND_SEND, f.cutRc = kRcConnectionReset;
         WithPjl(f, JOBEND_DELIVERED);
     },
     JOBEND_SEND, kRcConnectionReset},
};

class JobVerdict : public ::testing::TestWithParam<Behaviour> {};

TEST_P(JobVerdict, Rule) {
    const Behaviour& b = GetParam();
    JobFacts f = TookItAll();
    b.facts(f);
    const JobJudgement j = JudgeJob(f);
    EXPECT_STREQ(JobEndOf(j.end).name, JobEndOf(b.end).name);
    EXPECT_EQ(JobVerdictName(VerdictOf(j.end)), std::string(JobVerdictName(VerdictOf(b.end))));
    EXPECT_EQ(j.rc, b.rc);
    // A stop never makes a job that was wholly on the wire UNDELIVERED.
    if (f.allOnWire && f.cut == JOBEND_DELIVERED) {
        EXPECT_NE(VerdictOf(j.end), VERDICT_UNDELIVERED);
    }
}

INSTANTIATE_TEST_SUITE_P(Printers, JobVerdict, ::testing::ValuesIn(kBehaviours),
                         [](const ::testing::TestParamInfo<Behaviour>& i) { return std::string(i.param.name); });

}  // namespace
