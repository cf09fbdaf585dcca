// SPDX-License-Identifier: Apache-2.0
// The loopback printer's behaviours for one job: it reads the job into its
// file, with the faults the options ask for (status first, a slow read, a
// pause out of paper, a reset, a stall), and answers and closes, or fails
// the job with a reset.
//
// This file holds only operating-system-independent code.
#ifndef TOOLS_LOOPPRINTER_JOBREAD_H
#define TOOLS_LOOPPRINTER_JOBREAD_H

#include <cstdint>
#include <string>
#include <vector>

#include "kxlib/socket/kxsocket.h"
#include "tools/loopprinter/printeroptions.h"

// The largest receive, and so the size of the job buffer.
static const int32_t receiveBlock = 1 << 20;
// The longest wait for a sender, or for the next job.
static const uint32_t jobTimeout = 3600;

// Returns once file exists, or after limitMs (0: no limit): the waits of
// --pause-until and --refuse-until, which a test ends by making the file.
void WaitForFile(const std::string& file, unsigned long limitMs);

// Serves one accepted connection (buffer: receiveBlock bytes); returns
// after it is closed (or never, when stalling).
void ServeJob(kxSocket* conn, const Options& o, unsigned long jobNumber, std::vector<char>& buffer);

#endif
