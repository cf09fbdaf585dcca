// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The CUPS backend's policy: how netjob's verdict on a job, or the reason
// no verdict came, becomes CUPS's exit code and the job's message. A lost
// job is worse than a visible duplicate: everything that is not known to
// be at the printer is retried, and a job the printer did not confirm
// follows the device URI's unconfirmed= option.
#ifndef TOOLS_CUPS_BACKENDPOLICY_H
#define TOOLS_CUPS_BACKENDPOLICY_H

#include "protocol/statusline.h"
#include "tools/cups/backendstatus.h"
#include "tools/pipejob.h"

// What CUPS is told for a job that went to the printer whole but that the
// printer did not confirm (the device URI's unconfirmed=).
enum UnconfirmedPolicy {
    UNCONFIRMED_AUTO,   // by the printer's signal: retry after a reset or an early close
    UNCONFIRMED_RETRY,  // always retry
    UNCONFIRMED_OK,     // always completed, with a warning
};
struct UnconfirmedPolicyName {
    const char* name;
    UnconfirmedPolicy policy;
};
extern const UnconfirmedPolicyName kUnconfirmedPolicies[3];

// Whether CUPS is to retry an unconfirmed job; *rule says by which rule,
// to follow "retried" or "completed".
bool RetryUnconfirmed(UnconfirmedPolicy policy, const JobStatus& s, const char** rule);

// Tells CUPS how the job ended (writeErr: the errno of a write the server
// did not take, else 0); the backend's exit code.
int Report(PipeJob* job, UnconfirmedPolicy policy, int writeErr, const char* where);

// Tells CUPS why the port could not be opened (rc an errno); the
// backend's exit code.
int ReportOpenFailure(int rc, const char* pipeName, const char* where);

#endif
