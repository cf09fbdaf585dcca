// SPDX-License-Identifier: Apache-2.0
// The stall rule: what a connection whose peer takes no data is doing, and
// when the wait for it ends. The socket object looks at the connection
// (kxstalllook.cpp) and gathers the facts into one plain value; this file
// decides.
//
// The rule, in words:
//   - A peer whose acknowledged count rises is taking data, however
//     slowly: its window may be closed whenever one looks (a printer reads
//     slower than the network), and nothing ends the wait for it but the
//     second stop that cuts a job.
//   - A peer waits (alive, not taking data: out of paper, a cover open)
//     only when it has acknowledged nothing new for the stall notice (at
//     least one second), with its window closed and every segment sent to
//     it answered. A first stop ends such a wait (nobody should wait for a
//     person at the printer while the service stops), and so does the
//     attention time-out when one is set.
//   - A peer that answers nothing (segments sent and no segment of its
//     own after them) is out of reach: a network that drops its packets,
//     a switch that reboots. It is waited for while the host's TCP keeps
//     the connection (its own retransmission limit, about 15 minutes on
//     Linux; a reset or that limit ends the wait as a failed call), or up
//     to the attention time-out when one is set: cutting earlier leaves a
//     fragment at the printer and costs a whole reprint, while TCP simply
//     retransmits once the network is back. A first stop does not end that
//     wait; the second stop, which cuts any job, does.
//   - While a segment waits for an answer for less than the peer may take
//     to give it, the peer is neither: the rule waits one more look before
//     it says which, so that a printer that drops off while its window is
//     closed is not first told as waiting.
//   - Without the rule (a plain connection), the transfer time-out counts
//     the time without progress, whatever the peer does.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_SOCKET_KXSTALL_H
#define KXLIB_SOCKET_KXSTALL_H

#include <cstdint>

// What one look at a connection found, in milliseconds of the socket
// object's clock.
struct kxStallFacts {
    bool rule = false;         // the stall rule is on (else the plain time-out)
    uint64_t stalledMs = 0;    // since the peer last acknowledged anything new (or the socket took bytes)
    bool queued = false;       // bytes (or the end of data) wait to be acknowledged
    bool windowClosed = false; // the peer offers no room for a segment
    bool answering = false;    // every segment sent to the peer was answered
    bool answerPending = false;  // one waits for its answer, for less than the peer may take
    bool stopped = false;      // a stop signal counted (the first one is enough)
    uint64_t noticeMs = 0;     // the stall notice
    uint64_t limitMs = 0;      // the transfer time-out (without the rule)
    uint64_t attentionMs = 0;  // the attention time-out (0: none)
};

enum kxStallState {
    KXSTALL_MOVING = 0,  // data moves, or not for long enough to say otherwise
    KXSTALL_WAITING,     // alive, not taking data
    KXSTALL_SILENT,      // answers nothing
};

struct kxStallDecision {
    kxStallState state;
    int32_t rc;              // 0: wait on; 140 time-out; 114 a stop ended the wait
    bool attention = false;  // the attention time-out ended it
};

// The shortest stall notice the rule takes, in seconds: below it a peer
// that reads in bursts would count as waiting between two of them.
const uint32_t kxStallLeastNoticeSeconds = 1;

// The rule's decision for one look.
kxStallDecision kxJudgeStall(const kxStallFacts& f);

// "moving", "waiting", "silent".
const char* kxStallStateName(kxStallState state);

#endif
