// SPDX-License-Identifier: Apache-2.0
// The job pump's client side: the wait for the next client of the pipe,
// the reads of its blocks, and the lines handed to it (the WAITING lines
// and the status line after its job), none of which ever waits on it.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_PUMPCLIENT_H
#define SERVER_PUMPCLIENT_H

#include <cstddef>
#include <cstdint>

#include "os2/os2def.h"
#include "protocol/statusline.h"
#include "server/pumpstate.h"

// Hands a line to the client; false (and a "D" line) when it did not take
// it whole. Never waits.
bool HandOver(const Pump& p, uint64_t job, const char* line, size_t length);

// Whether the client called the job off: it was told WAITING, read it, and
// hung up.
bool ClientCalledOff(Pump& p);

// The job's status line to the client.
void TellClient(const Pump& p, const JobOutcome& outcome);

// The printer watch's WAITING lines to the client (context: the Pump).
void TellWaiting(void* context, uint64_t job, const char* line, size_t length);

// Waits for the next client, with the idle checks on the way. Returns as
// DosConnectNPipe does.
APIRET AwaitClient(Pump& p);

// Reads the client's next block into the pump's buffer, within the
// first-byte or the client time-out. Returns as DosRead does.
APIRET ReadClient(const Pump& p, bool started, ULONG blockSize, ULONG* got);

#endif
