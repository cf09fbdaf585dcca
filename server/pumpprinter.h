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

// Opens the printer connection for job and puts the stall rule on it.
// Returns Open's result.
int32_t OpenPrinter(Pump& p, uint64_t job);

// The idle check: one connect attempt, closed at once without a byte.
void CheckIdlePrinter(Pump& p);

#endif
