// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The CUPS backend's lines that keep the queue's state while a job runs
// (backend(7), filter(7)): the waiting and stall reasons with their
// messages, each set once and cleared once, the printer's own reasons, and
// the message of a cancel. The counts they show are the bytes handed to
// netjob so far, noted here as the job is fed.
#ifndef TOOLS_CUPS_CUPSLINES_H
#define TOOLS_CUPS_CUPSLINES_H

#include "protocol/statusline.h"
#include "tools/pipejob.h"

// That the port's pipe is open, the bytes handed to it so far, and that the
// whole job was.
void NoteConnected();
void NoteBytesSent(unsigned long long sent);
unsigned long long BytesSent();
void NoteAllSent();

// The SIGTERM handler: clears what was shown, says how far the job came and
// ends the backend at once. Only async-signal-safe calls.
void CancelJob(int);

// Shows CUPS (lpstat -p) that the queue waits for the printer while netjob
// takes nothing for a while or keeps its report back without saying why.
void ShowWaiting(const char* pipeName);
// netjob's interim line, laterSec seconds after it came: it cannot reach
// the printer yet (connecting-to-device), or the printer takes no data
// (netjob-printer-not-taking-data-warning) or answers nothing at all
// (netjob-printer-not-answering-warning); the reason goes into the
// queue's message with the time it has lasted.
void ShowServerWaiting(const JobStatus& w, const char* pipeName, unsigned long long laterSec);
// Ends the waiting state; true when one was shown.
bool EndWaiting();
// The printer's own reasons of an interim line.
void ShowPrinterWhileWaiting(const JobStatus& w);
// The printer's reasons, supplies and answer at the job's end.
void ShowPrinterAtEnd(const PipeJob* job);

#endif
