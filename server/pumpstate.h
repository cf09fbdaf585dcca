// SPDX-License-Identifier: Apache-2.0
// The job pump's state that its parts share: what the pump owns for the
// whole run (Pump), one job between its steps (Job), and the sizes of its
// blocks and of the printer's answer. The pump's parts are the client side
// (pumpclient.h), the printer connection (pumpprinter.h), the relay
// (jobrelay.h), the PJL steps (pjlsteps.h), the answer read (answerread.h)
// and the job's end (jobend.h); the loop that runs them is jobpump.cpp.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PUMPSTATE_H
#define SERVER_PUMPSTATE_H

#include <cstddef>
#include <cstdint>

#include "kxlib/socket/kxsocket.h"
#include "os2/os2clock.h"
#include "os2/os2def.h"
#include "protocol/jobverdict.h"
#include "protocol/statusline.h"
#include "server/jobclocks.h"
#include "server/jobcopies.h"
#include "server/jobpump.h"
#include "server/pjl.h"
#include "server/metrics.h"
#include "server/printerstatus.h"
#include "server/printerwatch.h"

static const ULONG jobBufferSize = 32768;
// Without a trace or a job copy, blocks of up to 1 MiB: a bulk job then
// takes far fewer reads and sends per byte. With either on, the 32 KiB
// blocks of the design, so that traces and copies keep their form.
static const ULONG bulkBlockSize = 1048576;
static const int32_t answerMax = 32767;  // leaves room for the terminator
// The answer as the "End" line shows it: at most four characters a byte.
static const size_t shownAnswerSize = 4 * static_cast<size_t>(answerMax) + 1;

static const int32_t closeLinger = 60;

// Everything the pump owns for the whole run.
struct Pump {
    HPIPE pipe = 0;
    kxSocket* printer = nullptr;
    char* buffer = nullptr;  // job blocks, then the printer's answer
    char* shown = nullptr;   // the answer escaped for the "End" line
    JobCopies copies;      // the job copies JOBnnnnn.TRC (jobcopies.h)
    uint64_t lastJob = 0;  // the last job's number
    const char* printerUrl = nullptr;
    const char* pipeName = nullptr;
    PumpPort* port = nullptr;  // the port's name, registration and counters
    JobClocks clocks;
    // What the operator and the client hear of the printer's state: its
    // outages across jobs and idle checks, a connect without an answer
    // yet, the stalls of a job (server/printerwatch.h).
    PrinterWatch watch;
    // The client read a WAITING line of this job and then hung up: it called
    // the job off (a CUPS class moves it to another printer), and nothing of
    // it may reach the printer.
    bool toldWaiting = false;
    bool clientGone = false;  // the client hung up: calledOff says how
    bool calledOff = false;
    // NETJOB_CONFIRM=pjl: each job in a PJL envelope, confirmed by the
    // printer's END for its name; the reader is taken once for the run, and
    // there is one exactly when PJL is on.
    PjlReader* reader = nullptr;
    // The job waited while the printer's agent reported a reason.
    bool attention = false;
    // A stall of the printer connection to be told (pumpprinter.h), and
    // its report.
    bool stallDue = false;
    kxSocket::StallReport stallHeard;
    // The printer's own word over SNMP (server/printerstatus.h), and the
    // port's metrics (server/metrics.h), which show the agent's state.
    PrinterStatus status;
    Metrics metrics;
};

// What the PJL confirmation saw of one job on the wire.
struct Confirm {
    uint64_t head = 0;     // envelope bytes before the client's
    uint64_t tail = 0;     // and after them
    bool ended = false;    // the printer closed its side while we read its status
    int32_t brokenRc = 0;  // the connection broke while we read it
    // The connection's byte count at the trailer's last byte (0: not sent
    // yet), and whether the printer has acknowledged that much: only an END
    // read after that is the job's.
    uint64_t endAt = 0;
    bool endOut = false;
};


// What the printer did after the half-close.
struct Answer {
    int32_t rc = 0;        // the failure of the reads, 0 for none
    int32_t length = 0;    // answer bytes kept in the buffer
    bool ended = false;    // the printer closed its side
    // It closed its side before it had acknowledged the job's end (the
    // half-close included): it said it was done before it had the job.
    bool early = false;
    // The connection as the read left it, everything acknowledged: nothing
    // of the job can change on it any more, so the judge takes it as it is.
    bool settled = false;
    kxSocket::WireReport wire;
};

// One job between its steps: what the client sent, what the printer said,
// and the facts of its end as the steps gather them.
struct Job {
    JobOutcome outcome;
    Confirm confirm;
    JobFacts facts;
    Answer answer;
    ULONG blockSize = jobBufferSize;
    uint64_t bytes = 0;   // the client's bytes read
    uint64_t blocks = 0;  // and sent
    bool opened = false;  // the printer connection is open
    bool calledOff = false;  // its client called it off before the printer had a byte
    int32_t kept = 0;     // answer bytes read before the half-close (the PJL status)
    char openWhy[kStatusTextMax] = "";  // why the printer could not be opened
};

// Ends the job before its end at step, with its code.
inline void Cut(Job& j, JobEnd step, int32_t rc) {
    j.facts.cut = step;
    j.facts.cutRc = rc;
}

// The open step, on the job's first block (or its end, for an empty job):
// the printer connection, then the start of the PJL envelope. False when

// Seconds left of limit since start, for a wait that shares its time-out
// with the one before it.
inline uint32_t SecondsLeft(os2Clock::time_point start, uint32_t limit) {
    const uint64_t spent = os2MsSince(start) / 1000;
    return spent >= limit ? 0 : limit - static_cast<uint32_t>(spent);
}

#endif
