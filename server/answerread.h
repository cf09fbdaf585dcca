// SPDX-License-Identifier: Apache-2.0
// The job pump's answer read: what the printer says after the job's
// half-close, read up to its close or the time-out, with the stall rule
// judging a printer that still holds bytes of the job.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_ANSWERREAD_H
#define SERVER_ANSWERREAD_H

#include <cstdint>

#include "server/pumpstate.h"

// Reads the printer's answer into the pump's buffer after the have bytes
// already kept, waiting at most limit seconds for the printer's close once
// it holds no byte of the job unacknowledged (before, the stall rule
// judges it). Logs "Recv" on failure.
Answer ReadAnswer(Pump& p, int32_t have, uint32_t limit);

#endif
