// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// CUPS's backend exit codes (backend(7)): what the CUPS backend tells the
// scheduler about each job by the code it ends with.
#ifndef TOOLS_CUPS_BACKENDSTATUS_H
#define TOOLS_CUPS_BACKENDSTATUS_H

enum BackendStatus {
    CUPS_BACKEND_OK = 0,
    CUPS_BACKEND_FAILED = 1,
    CUPS_BACKEND_AUTH_REQUIRED = 2,
    CUPS_BACKEND_HOLD = 3,
    CUPS_BACKEND_STOP = 4,
    CUPS_BACKEND_CANCEL = 5,
    CUPS_BACKEND_RETRY = 6,
    CUPS_BACKEND_RETRY_CURRENT = 7,
};

#endif
