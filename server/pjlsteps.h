// SPDX-License-Identifier: Apache-2.0
// The job pump's PJL steps (NETJOB_CONFIRM=pjl): the envelope around each
// job, the printer's status read while the job goes out, and the wait for
// the printer's END for the job (server/pjl.h reads and writes PJL).
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PJLSTEPS_H
#define SERVER_PJLSTEPS_H

#include <cstddef>
#include <cstdint>

#include "server/pumpstate.h"

// Reads NETJOB_CONFIRM once: true for "pjl"; anything but "none" or "pjl"
// costs an "E" line and keeps none.
bool ReadConfirm();

// Feeds what the printer sent to the job's reader and logs its reports;
// an END read before the job's end went out (c) is not taken.
void FeedPjl(Pump& p, Confirm& c, const void* data, size_t n);

// Takes what the printer has sent so far, waiting at most waitMs. False
// once the printer closed its side or the connection broke.
bool TakeStatus(Pump& p, Confirm& c, uint32_t waitMs, char* answer, int32_t* length);

// Starts the job's envelope. 0, or the failed send's code.
int32_t BeginPjl(Pump& p, Confirm& c, uint64_t job);

// Ends the envelope and waits for the printer's END. 0, or the failed
// send's code.
int32_t EndPjl(Pump& p, Confirm& c, int32_t* answerLength);

#endif
