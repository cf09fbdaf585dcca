// SPDX-License-Identifier: Apache-2.0
// The end of a job in the pump: the finish (PJL trailer, half-close, the
// printer's answer), the judgement of the gathered facts by the one rule
// (protocol/jobverdict.h), and the report (metrics, "End" line, the close
// and the client's status line).
//
// This file holds only operating-system-independent code.
#ifndef SERVER_JOBEND_H
#define SERVER_JOBEND_H

#include "server/pumpstate.h"

// The finish step of a whole job: the PJL trailer and END, the
// half-close, the printer's answer. A cut job is left as it is.
void FinishStep(Pump& p, Job& j);

// The rest of the facts from the connection, and the verdict.
void JudgeStep(Pump& p, Job& j);

// The metrics, the "End" line, the printer connection closed and the
// client told.
void ReportStep(Pump& p, Job& j);

#endif
