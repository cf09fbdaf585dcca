// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The stall rule's decision (see kxstall.h).
#include "kxlib/socket/kxstall.h"

#include "kxlib/util/kxerror.h"

kxStallDecision kxJudgeStall(const kxStallFacts& f) {
    if (!f.rule) {
        const kxStallState state = f.stalledMs < f.noticeMs ? KXSTALL_MOVING
                                   : f.windowClosed && (f.answering || f.answerPending) ? KXSTALL_WAITING
                                                                                        : KXSTALL_SILENT;
        return {state, f.stalledMs >= f.limitMs ? kRcTimedOut : 0};
    }
    // Nothing waits for an acknowledgement: nothing to wait for either.
    if (!f.queued) return {KXSTALL_MOVING, 0};
    // Only a stretch as long as the notice is a wait; a shorter one is a
    // pause between two reads of a slow peer, or a moment of loss.
    if (f.stalledMs < f.noticeMs) return {KXSTALL_MOVING, 0};
    if (f.answerPending) return {KXSTALL_MOVING, 0};
    const bool attention = f.attentionMs != 0 && f.stalledMs >= f.attentionMs;
    if (f.windowClosed && f.answering) {
        if (f.stopped) return {KXSTALL_WAITING, kRcInterrupted};
        if (attention) return {KXSTALL_WAITING, kRcTimedOut, true};
        return {KXSTALL_WAITING, 0};
    }
    if (attention) return {KXSTALL_SILENT, kRcTimedOut, true};
    return {KXSTALL_SILENT, 0};
}

const char* kxStallStateName(kxStallState state) {
    switch (state) {
    case KXSTALL_WAITING: return "waiting";
    case KXSTALL_SILENT: return "silent";
    default: return "moving";
    }
}
