// SPDX-License-Identifier: Apache-2.0
// The job pump's relay: the client's blocks read and sent to the printer as
// they arrive, the printer opened on the first. The hot path of the pump.
//
// This file holds only operating-system-independent code.
#ifndef SERVER_JOBRELAY_H
#define SERVER_JOBRELAY_H

#include "server/pumpstate.h"

// The relay step: ends at the client's end or at a cut (j.facts.cut).
void RelayStep(Pump& p, Job& j);

#endif
