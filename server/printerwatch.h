// SPDX-License-Identifier: Apache-2.0
// What the operator and the waiting client hear of the printer's state, in
// one place for the job pump and the idle check: an outage (connects that
// fail, a connect without an answer yet), a stall (a connected printer that
// takes no data: alive but not taking it, or gone), and their ends. Each
// becomes W and N lines in the port's log, WAITING lines to the client of
// the job, and the metrics.
//
// A printer that reports its own state (SNMP) can say more: the owner sets
// a reasons hook, and every W line and WAITING line of an outage or stall
// asks it once and carries what it says ("printer reports: media-empty",
// printer=media-empty). The first report of a trouble (a job's first
// outage report, a stall, an outage of the idle check) asks it fresh, so
// that the first lines name the reason; the later ones of the same trouble
// let it keep its own pace.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PRINTERWATCH_H
#define SERVER_PRINTERWATCH_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kxlib/socket/kxsocket.h"
#include "os2/os2clock.h"

class Metrics;

struct PrinterWatch {
    typedef os2Clock Clock;

    const char* printerUrl = "";
    // Hands a WAITING line to the job's client (never waits).
    void (*tell)(void* context, uint64_t job, const char* line, size_t length) = nullptr;
    void* tellContext = nullptr;
    // The printer's own reasons (a mask of protocol/printerreasons.h):
    // true when its agent answered; fresh for the first report of a
    // trouble. Null for none. Must not wait long: it is asked while a job
    // waits.
    bool (*reasons)(void* context, bool fresh, uint32_t* mask) = nullptr;
    void* reasonsContext = nullptr;
    // The port's metrics, told of every connect and stall; null for none.
    Metrics* metrics = nullptr;
    uint64_t noteIntervalMs = 300000;    // an outage's "still unreachable" lines
    uint64_t connectTimeoutMs = 0;       // how long an attempt that ends with "timed out" lasted
    uint64_t waitingIntervalMs = 30000;  // WAITING lines and the stall gauge

    // The outage, across jobs and checks: from the first failed connect
    // to the next one that succeeds.
    bool down = false;
    Clock::time_point downSince;
    Clock::time_point lastNote;
    // The job in progress (0 between jobs: the idle check), whether a
    // failure of it was told, and when its client last heard.
    uint64_t job = 0;
    bool jobFailed = false;
    Clock::time_point lastWaiting;
    // Bytes the printer acknowledged that are not the client's (a PJL
    // envelope's head): taken off the acked= of the stall's lines.
    uint64_t ackedOffset = 0;
    // The agent was asked about the trouble that is going on (an outage
    // or a stall): later reports of it do not ask it fresh.
    bool troubleAsked = false;
    // The current stall of the job.
    bool stalled = false;
    Clock::time_point stallSince;
    Clock::time_point lastStallWaiting;
};

// A job begins (job > 0) or the idle check (job 0): what is told from now
// on belongs to it.
void WatchJobBegins(PrinterWatch& w, uint64_t job);
// The job ended: a stall still open ends without a line (the job's end
// says what happened), and the gauge falls to 0.
void WatchJobEnds(PrinterWatch& w);
// One failed connect attempt, with its code and cause in words: the outage
// begins or goes on.
void WatchConnectFailed(PrinterWatch& w, int32_t rc, const char* why);
// A connect succeeded: the outage, if any, ends with an N line.
void WatchConnected(PrinterWatch& w);
// A connect attempt has had no answer for pendingMs: the client hears it
// before the attempt ends.
void WatchPending(PrinterWatch& w, uint64_t pendingMs);
// What the connection's stall clock reports (kxSocket::SetStallObserver,
// LookStall): a stall begins, goes on, or ends. A stall that begins or goes
// on asks the printer's agent (the reasons hook), which may take a while:
// its owner calls this in its own flow, not inside the socket's wait.
void WatchStall(PrinterWatch& w, const kxSocket::StallReport& report);
// Whether WatchStall would tell a stall that begins or goes on now: it
// begins, or the client last heard of it the waiting interval ago.
bool WatchStallDue(const PrinterWatch& w, const kxSocket::StallReport& report);

// Adapters for kxSocket's observers; the context is the PrinterWatch.
bool WatchOnConnectFailed(void* context, int32_t rc, const char* why);
void WatchOnPending(void* context, uint64_t pendingMs);

#endif
