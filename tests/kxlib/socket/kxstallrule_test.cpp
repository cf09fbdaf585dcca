// SPDX-License-Identifier: Apache-2.0
// The stall rule as a table of peers: each row is what one look at a
// connection found (a slow reader, a printer out of paper, one gone, each
// with and without a stop or a limit) and what the rule makes of it. The
// socket tests prove that the looks gather the facts; this table proves
// the rule.
#include "kxlib/socket/kxstall.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kxlib/util/kxerror.h"

namespace {

// A peer that has acknowledged nothing for 10 s of a notice of 5 s and a
// transfer time-out of 120 s, its window closed and its probes answered:
// alive, not taking data. Each row changes it.
kxStallFacts OutOfPaper() {
    kxStallFacts f;
    f.rule = true;
    f.stalledMs = 10000;
    f.queued = true;
    f.windowClosed = true;
    f.answering = true;
    f.noticeMs = 5000;
    f.limitMs = 120000;
    return f;
}

struct Peer {
    const char* name;
    std::function<void(kxStallFacts&)> facts;
    kxStallState state;
    int32_t rc;
};

void PrintTo(const Peer& p, std::ostream* os) { *os << p.name; }

// Reads on, slowly: its last acknowledgement is a moment old, its window
// closed as often as not.
void ReadsSlowly(kxStallFacts& f) { f.stalledMs = 300; }

// Answers nothing: segments sent and no segment of its own after them (a
// network that drops its packets).
void Gone(kxStallFacts& f) { f.answering = false; }

const Peer kPeers[] = {
    {"OutOfPaperWaits", [](kxStallFacts&) {}, KXSTALL_WAITING, 0},
    // A probe that waits for its answer a moment: undecided, even at a stop
    // (a printer that dropped off with its window closed looks like this).
    {"ProbeUnansweredForAMomentIsUndecided",
     [](kxStallFacts& f) {
         f.answering = false;
         f.answerPending = true;
         f.stopped = true;
         f.attentionMs = 8000;
     },
     KXSTALL_MOVING, 0},
    {"OutOfPaperAndAStopEndsTheWait", [](kxStallFacts& f) { f.stopped = true; }, KXSTALL_WAITING, kRcInterrupted},
    {"OutOfPaperPastTheAttentionLimit", [](kxStallFacts& f) { f.attentionMs = 8000; }, KXSTALL_WAITING, kRcTimedOut},
    {"OutOfPaperBeforeTheAttentionLimit", [](kxStallFacts& f) { f.attentionMs = 60000; }, KXSTALL_WAITING, 0},
    {"OutOfPaperLongerThanTheTransferTimeout", [](kxStallFacts& f) { f.stalledMs = 600000; }, KXSTALL_WAITING, 0},
    // A slow reader moves, whatever its window: a stop lets it finish.
    {"SlowReaderMoves", ReadsSlowly, KXSTALL_MOVING, 0},
    {"SlowReaderAndAStopFinishes",
     [](kxStallFacts& f) {
         ReadsSlowly(f);
         f.stopped = true;
     },
     KXSTALL_MOVING, 0},
    {"SlowReaderJustBelowTheNotice",
     [](kxStallFacts& f) {
         f.stalledMs = 4999;
         f.stopped = true;
     },
     KXSTALL_MOVING, 0},
    {"SlowReaderWithItsWindowOpen",
     [](kxStallFacts& f) {
         ReadsSlowly(f);
         f.windowClosed = false;
         f.stopped = true;
     },
     KXSTALL_MOVING, 0},
    {"NothingQueuedIsNoStall",
     [](kxStallFacts& f) {
         f.queued = false;
         f.stopped = true;
     },
     KXSTALL_MOVING, 0},
    // Gone: waited for while the host keeps the connection, past the
    // transfer time-out and a first stop; the attention limit ends it.
    {"GoneWaits", Gone, KXSTALL_SILENT, 0},
    {"GoneLongerThanTheTransferTimeoutWaits",
     [](kxStallFacts& f) {
         Gone(f);
         f.stalledMs = 900000;
     },
     KXSTALL_SILENT, 0},
    {"GoneAndAStopWaitsOn",
     [](kxStallFacts& f) {
         Gone(f);
         f.stopped = true;
     },
     KXSTALL_SILENT, 0},
    {"GoneWithTheWindowOpenWaits", [](kxStallFacts& f) { f.windowClosed = false; }, KXSTALL_SILENT, 0},
    {"GonePastTheAttentionLimit",
     [](kxStallFacts& f) {
         Gone(f);
         f.attentionMs = 8000;
     },
     KXSTALL_SILENT, kRcTimedOut},
    {"GoneForAMomentIsNoStall",
     [](kxStallFacts& f) {
         Gone(f);
         f.stalledMs = 800;
         f.attentionMs = 500;
     },
     KXSTALL_MOVING, 0},
    // Without the rule the time-out counts the time without progress.
    {"RuleOffOutOfPaperIsCut",
     [](kxStallFacts& f) {
         f.rule = false;
         f.stalledMs = 120000;
     },
     KXSTALL_WAITING, kRcTimedOut},
    {"RuleOffSlowReaderGoesOn",
     [](kxStallFacts& f) {
         f.rule = false;
         ReadsSlowly(f);
         f.stopped = true;
     },
     KXSTALL_MOVING, 0},
};

class KxStallRule : public ::testing::TestWithParam<Peer> {};

TEST_P(KxStallRule, DecidesAsThePeerBehaves) {
    kxStallFacts f = OutOfPaper();
    GetParam().facts(f);
    const kxStallDecision d = kxJudgeStall(f);
    EXPECT_EQ(kxStallStateName(d.state), std::string(kxStallStateName(GetParam().state)));
    EXPECT_EQ(d.rc, GetParam().rc);
    // Only the attention limit ends a wait with a time-out under the rule.
    EXPECT_EQ(d.attention, f.rule && d.rc == kRcTimedOut);
}

INSTANTIATE_TEST_SUITE_P(Peers, KxStallRule, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& i) { return std::string(i.param.name); });

}  // namespace
