// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The job pump's client side: the pipe's client waited for, read, and told.
#include "server/pumpclient.h"

#include <chrono>
#include <cinttypes>

#include "kxlib/log/kxlog.h"
#include "os2/os2clock.h"
#include "os2/os2pipe.h"
#include "os2/os2readwrite.h"
#include "server/printerstatus.h"
#include "server/pumpprinter.h"

// Hands a line to the client. It never waits and never fails the pump: a
// client that closed without reading (the way clients always did) or that
// reads nothing only costs a "D" line.
bool HandOver(const Pump& p, uint64_t job, const char* line, size_t length) {
    ULONG written = 0;
    const APIRET rc = os2WriteNPipeNoWait(p.pipe, line, static_cast<ULONG>(length), &written);
    if (rc != NO_ERROR || written != length) {
        theLog->Print('D', "Status #%" PRIu64 " not handed over rc=%d len=%lu", job, static_cast<int>(rc),
                      static_cast<unsigned long>(written));
        return false;
    }
    return true;
}

// Whether the client called the job off: it was told WAITING, read it, and
// hung up. A client that writes its job and closes without reading (the way
// clients always did) is never taken for one.
bool ClientCalledOff(Pump& p) {
    if (!p.clientGone && p.toldWaiting) {
        const int hangUp = os2NPipeClientHangUp(p.pipe);
        p.clientGone = hangUp != OS2_CLIENT_THERE;
        p.calledOff = hangUp == OS2_CLIENT_HUNG_UP;
    }
    return p.calledOff;
}

void TellClient(const Pump& p, const JobOutcome& outcome) {
    char line[kStatusLineMax + 1];
    const size_t length = FormatJobStatus(line, sizeof line, outcome);
    HandOver(p, outcome.job, line, length);
}

void TellWaiting(void* context, uint64_t job, const char* line, size_t length) {
    Pump& p = *static_cast<Pump*>(context);
    if (HandOver(p, job, line, length)) p.toldWaiting = true;
}

// How often the idle pump checks the printer: every NETJOB_PROBE_INTERVAL
// (0: never), and while it is down at least every down-check interval, so
// that a printer back from an outage shows as up without a job.
static JobDuration CheckInterval(const Pump& p) {
    const JobDuration probe = p.clocks.get(JOBCLOCK_PROBE);
    if (!p.watch.down) return probe;
    const JobDuration down = p.clocks.get(JOBCLOCK_DOWN_CHECK);
    return probe.count() == 0 || down < probe ? down : probe;
}

// Waits for the next client; while none comes, checks the printer
// whenever the check is due (CheckInterval) and asks its agent whenever
// the idle ask is, and does the agent's other work between jobs
// (printerstatus.h). Returns as DosConnectNPipe does.
APIRET AwaitClient(Pump& p) {
    auto lastCheck = os2Clock::now();
    for (;;) {
        // The agent's work between jobs, one request at a time: a client
        // that arrives meanwhile is served first.
        if (p.status.IdleWork()) {
            const APIRET rc = os2ConnectNPipeTimeout(p.pipe, 0);
            if (rc != ERROR_TIMEOUT) return rc;
            p.status.IdleStep();
            continue;
        }
        int64_t due = p.status.IdleDueMs();
        bool check = false;
        const JobDuration interval = CheckInterval(p);
        if (interval.count() != 0) {
            const auto nextCheck = lastCheck + interval;
            const auto now = os2Clock::now();
            const int64_t checkDue =
                nextCheck > now ? std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - now).count() : 0;
            if (due < 0 || checkDue <= due) {
                due = checkDue;
                check = true;
            }
        }
        if (due < 0) return DosConnectNPipe(p.pipe);
        if (due == 0) {
            if (check) {
                CheckIdlePrinter(p);
                lastCheck = os2Clock::now();
            } else {
                p.status.Idle();
            }
            continue;
        }
        const APIRET rc = os2ConnectNPipeTimeout(p.pipe, static_cast<ULONG>(due));
        if (rc != ERROR_TIMEOUT) return rc;
    }
}

// Reads the next block from the client, waiting at most the first-byte
// time-out for a job not started yet, else the client time-out (0: no
// limit).
APIRET ReadClient(const Pump& p, bool started, ULONG blockSize, ULONG* got) {
    const JobDuration limit = started ? p.clocks.client() : p.clocks.firstByte();
    if (limit.count() == 0) return DosRead(p.pipe, p.buffer, blockSize, got);
    return os2ReadNPipeTimeout(p.pipe, p.buffer, blockSize, got, InMs(limit));
}
