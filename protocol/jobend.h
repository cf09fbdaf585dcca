// SPDX-License-Identifier: Apache-2.0
// How a print job ended: one table of verdict, name and meaning, shared by
// the job pump, its metrics, the status line's writer and reader, pipesend
// and the CUPS backend, so that all of them say the same thing about a job.
//
// Three verdicts:
//   DELIVERED    the printer took every byte and closed in order (or
//                confirmed the job by PJL);
//   UNCONFIRMED  every byte went on the wire, but the printer did not
//                confirm it; the name is the reason;
//   UNDELIVERED  the printer cannot hold the whole job; the name is the step
//                at which it failed.
// The names are the words of the status line ("reason=", "step=") and of the
// metrics' "reason" label; they never change meaning.
//
// This file holds only operating-system-independent code.
#ifndef PROTOCOL_JOBEND_H
#define PROTOCOL_JOBEND_H

#include <cstdint>
#include <cstring>

#include "kxlib/util/kxerror.h"

enum JobVerdict { VERDICT_DELIVERED = 0, VERDICT_UNCONFIRMED, VERDICT_UNDELIVERED };

enum JobEnd {
    JOBEND_DELIVERED = 0,
    // UNCONFIRMED
    JOBEND_RESET,        // a reset came after every byte was on the wire
    JOBEND_SILENT,       // the printer did not close in order within the transfer time-out
    JOBEND_EARLY_CLOSE,  // the printer closed its side before the job's end
    JOBEND_PJL_TIMEOUT,  // no PJL END for this job in time
    JOBEND_NO_PJL,       // the printer does not answer PJL
    JOBEND_CANCELED,     // PJL: the job was cancelled at the printer
    JOBEND_STOPPED,      // a stop ended the wait for the printer after every byte was on the wire
    JOBEND_NO_PAGES,     // the printer took the job, and its page counter settled without moving
    JOBEND_ATTENTION_SENT,  // the attention time-out ended the wait after every byte was on the wire
    // UNDELIVERED
    JOBEND_OPEN,    // the printer connection could not be opened
    JOBEND_READ,    // the client stopped sending, or reading it failed
    JOBEND_SEND,    // a send or the half-close failed or timed out
    JOBEND_ANSWER,  // a reset or time-out came before every byte was on the wire
    JOBEND_STOP,    // a stop cut the job
    JOBEND_ATTENTION,  // the printer took nothing within the attention time-out
    JOBEND_COUNT
};

struct JobEndInfo {
    JobEnd end;
    JobVerdict verdict;
    const char* name;     // status line and metrics label ("" for DELIVERED)
    const char* meaning;  // for the operator, after "not delivered: " or "not confirmed: "
};

// Indexed by JobEnd; JobEndTableIsInOrder() checks that in the tests.
inline const JobEndInfo kJobEnds[JOBEND_COUNT] = {
    {JOBEND_DELIVERED, VERDICT_DELIVERED, "", "the printer took the job"},
    {JOBEND_RESET, VERDICT_UNCONFIRMED, "reset", "the printer reset the connection after the whole job was sent"},
    {JOBEND_SILENT, VERDICT_UNCONFIRMED, "silent", "the printer did not close the connection in time after the job"},
    {JOBEND_EARLY_CLOSE, VERDICT_UNCONFIRMED, "early-close", "the printer closed its side before the job's end"},
    {JOBEND_PJL_TIMEOUT, VERDICT_UNCONFIRMED, "pjl-timeout", "the printer did not report the job's end (PJL) in time"},
    {JOBEND_NO_PJL, VERDICT_UNCONFIRMED, "no-pjl", "the printer does not answer PJL"},
    {JOBEND_CANCELED, VERDICT_UNCONFIRMED, "canceled", "the job was cancelled at the printer"},
    {JOBEND_STOPPED, VERDICT_UNCONFIRMED, "stop", "netjob was stopped while it waited for the printer after the whole job was sent"},
    {JOBEND_NO_PAGES, VERDICT_UNCONFIRMED, "no-pages", "the printer took the job but printed nothing (its page counter did not move)"},
    {JOBEND_ATTENTION_SENT, VERDICT_UNCONFIRMED, "attention",
     "the printer acknowledged nothing within the attention time-out after the whole job was sent"},
    {JOBEND_OPEN, VERDICT_UNDELIVERED, "open", "the printer connection could not be opened"},
    {JOBEND_READ, VERDICT_UNDELIVERED, "read", "the client stopped sending or could not be read"},
    {JOBEND_SEND, VERDICT_UNDELIVERED, "send", "sending to the printer failed"},
    {JOBEND_ANSWER, VERDICT_UNDELIVERED, "answer", "the printer did not acknowledge every byte"},
    {JOBEND_STOP, VERDICT_UNDELIVERED, "stop", "netjob was stopped during the job"},
    {JOBEND_ATTENTION, VERDICT_UNDELIVERED, "attention",
     "the printer took nothing within the attention time-out (NETJOB_ATTENTION_TIMEOUT)"},
};

inline bool JobEndTableIsInOrder() {
    for (int i = 0; i < JOBEND_COUNT; ++i)
        if (kJobEnds[i].end != static_cast<JobEnd>(i)) return false;
    return true;
}

inline const JobEndInfo& JobEndOf(JobEnd end) {
    return kJobEnds[end >= 0 && end < JOBEND_COUNT ? end : JOBEND_DELIVERED];
}

inline JobVerdict VerdictOf(JobEnd end) { return JobEndOf(end).verdict; }

// The status line's first word.
inline const char* JobVerdictName(JobVerdict verdict) {
    switch (verdict) {
    case VERDICT_DELIVERED: return "DELIVERED";
    case VERDICT_UNCONFIRMED: return "UNCONFIRMED";
    default: return "UNDELIVERED";
    }
}

// The row of verdict with this name; false for a name the verdict does not
// have (a reader refuses the line then).
inline bool JobEndByName(JobVerdict verdict, const char* name, JobEnd* end) {
    for (const JobEndInfo& row : kJobEnds) {
        if (row.verdict == verdict && verdict != VERDICT_DELIVERED && strcmp(row.name, name) == 0) {
            *end = row.end;
            return true;
        }
    }
    return false;
}

// How the connection of an UNCONFIRMED job ended, from its result code:
// true for the codes that say the printer's reset ended it (the connection
// gone, in the one classification of kxlib/util/kxerror.h); false for 0 and
// every other code (an orderly end, silence, a time-out). The job pump
// writes such a code whenever a reset ended the connection, also for the
// PJL reasons, so that a client can tell the printer's error signal from
// mere silence.
inline bool JobRcIsReset(long rc) {
    return rc >= INT32_MIN && rc <= INT32_MAX && kxRcConnectionGone(static_cast<int32_t>(rc));
}

#endif
