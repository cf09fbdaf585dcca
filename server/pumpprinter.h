// SPDX-License-Identifier: Apache-2.0
// The job pump's printer connection: its open for a job with the outage
// reports on the way, the idle check between jobs, and what the printer's
// agent says at a job's end.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PUMPPRINTER_H
#define SERVER_PUMPPRINTER_H

#include <cstdint>

#include "protocol/statusline.h"
#include "server/pumpstate.h"

// What the printer's agent says, for the printer watch (context: the
// Pump), asked at once when fresh: true when it answers; a reason marks the
// job as one that waited.
bool AgentReasons(void* context, bool fresh, uint32_t* reasons);

// A job's page count (from PJL or the counter, named by source) that every
// reader holds (kJobPagesMax); else one "W" line and false.
bool PagesTaken(uint64_t job, uint64_t pages, const char* source);

// Adds the printer agent's state, supplies and page count to a job's
// outcome (nothing when the agent is off).
void AddPrinterState(Pump& p, JobOutcome& o);

// Where the pump hears of a stall of the printer: the W line, the WAITING
// line and the metrics, with what the printer's agent says of it. The
// connection's stall observer only reports; a stall to be told brings the
// waiting send or receive back to the pump (113), which calls this in its
// own flow and then calls again.
void HearStall(Pump& p);

// Sends to the printer as kxSocket::Send does, within the transfer
// time-out, hearing of the printer's stalls on the way.
int32_t SendPrinter(Pump& p, const char* data, int32_t length, int32_t endFlag);

// Opens the printer connection for job and puts the stall rule on it.
// Returns Open's result.
int32_t OpenPrinter(Pump& p, uint64_t job);

// The idle check: one connect attempt, closed at once without a byte.
void CheckIdlePrinter(Pump& p);

#endif
