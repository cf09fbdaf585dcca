// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The CUPS backend's job feeding: one connection to the port's pipe per
// job, the job's bytes copied into it block by block (every copy of a named
// file), netjob's interim lines passed on to the queue's state while it
// waits for the printer, and its verdict awaited after the job's end. A
// queue that is a member of a class gives a job up at netjob's first word
// that the printer cannot be reached, so that CUPS moves it on.
#ifndef TOOLS_CUPS_JOBFEED_H
#define TOOLS_CUPS_JOBFEED_H

#include "tools/cups/backendpolicy.h"

// Waits for the job's first bytes and keeps them for FeedJob, so that the
// port is opened only once there is something to send: netjob lets a client
// go that connects and then sends nothing for a while, and CUPS's filters
// may take longer than that for the first page. An input that ends at once
// is an empty job, sent as such. 0, or the errno of a failed read.
int ReadJobStart(int in);

// Opens the port's pipe into *out; -1 when it is open, else the exit code
// (the print file closed).
int ConnectPort(const char* pipeName, const char* where, int in, int* out);

// Sends the job from in (copies times; a file is read again from its
// start) into the open pipe out, waits for netjob's report and tells CUPS;
// the backend's exit code. Closes in and out.
int FeedJob(const char* pipeName, const char* where, int in, unsigned long copies, int out,
            UnconfirmedPolicy policy);

#endif
