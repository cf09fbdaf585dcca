// SPDX-License-Identifier: Apache-2.0
// Stop signals: Ctrl-C (SIGINT), termination (SIGTERM), Ctrl-Break, which
// is SIGQUIT (Ctrl-\) on this host, and the loss of the terminal (SIGHUP),
// which a server treats like a termination.
//
// os2Signal installs a handler with sigaction, without SA_RESTART, so that a
// blocking call it interrupts returns. The layer also counts, on its own,
// the stop signals that have arrived; the pipe waits (DosConnectNPipe,
// DosRead) check that count with the stop signals blocked and then wait with
// ppoll, so a stop that arrives just before the wait is never lost: once
// enough stop signals have arrived (one, unless os2SetStopThreshold says
// otherwise) they return ERROR_INTERRUPT at once.
#ifndef OS2_OS2SIGNAL_H
#define OS2_OS2SIGNAL_H

#include <csignal>
#include "os2def.h"

#ifndef SIGBREAK
#define SIGBREAK SIGQUIT
#endif

typedef void (*os2SigHandler)(int);

// The stop signals, listed once for the whole program: SIGINT, SIGTERM,
// SIGBREAK (SIGQUIT) and SIGHUP.
extern const int os2StopSignals[];
extern const int os2StopSignalCount;
// Adds every stop signal to set (for a mask that holds them back).
void os2AddStopSignals(sigset_t* set);
// The last stop signal that arrived, 0 before any. Recorded by the layer
// itself, so that a program's handler need do nothing in signal context
// and its main flow can report the stop.
int os2LastStopSignal(void);

// The stop signals in the order they arrived, for a main flow that reports
// each of them. The first OS2_STOPS_KEPT of a process are kept in a fixed
// table (the handler only stores a number); those after them are counted
// only (os2StopCount, os2StopsUnkept), and the last of all is still
// os2LastStopSignal.
#define OS2_STOPS_KEPT 8
// The stop that came after the *taken ones the caller has had (start with
// 0), and *taken counts it; 0 when there is none yet or every kept one is
// taken.
int os2TakeStopSignal(int* taken);
// How many stops came after the kept ones: taken by nobody, only counted.
int os2StopsUnkept(void);

// A function of the program that hears of new stops in its main flow,
// never in signal context: the layer runs it whenever the stop state is
// looked at (os2StopSignalled, os2StopCount: every wait of the layer and of
// the socket library does so when a signal wakes it, also one that does
// not end the wait) and stops came since it last ran. It runs on the
// looking thread, never inside itself; nullptr takes it away.
typedef void (*os2StopNotice)(void);
void os2SetStopNotice(os2StopNotice notice);

// Installs handler for sig (SIGINT, SIGTERM, SIGBREAK or SIGHUP; other
// signals are installed too but not counted as stops). SIG_IGN and SIG_DFL
// are passed on as they are. A handler stays installed after it ran (no
// SA_RESETHAND): install it once. The layer's stop count and threshold are
// the process's only stop state; a caller keeps no count of its own.
// Returns 0, or -1 for a bad signal.
int os2Signal(int sig, os2SigHandler handler);

// 1 once as many stop signals have arrived as the threshold asks for: the
// pipe waits then return ERROR_INTERRUPT. Runs the stop notice first (see
// os2SetStopNotice), as os2StopCount does.
int os2StopSignalled(void);
// Stop signals handled in this process so far.
int os2StopCount(void);
// How many stop signals it takes before the pipe waits are interrupted (1
// at the start; values below 1 count as 1). A server that lets the first
// stop finish the job in progress, and only a second one cut it, raises it
// to 2 for the job and sets it back afterwards.
void os2SetStopThreshold(int stops);

// Makes the standard handles safe to write to however the process was
// started: SIGPIPE is ignored, so that a closed pipe on standard output
// ("netjob ... | head") or a vanished peer gives a write error instead of
// ending the process; and each of the handles 0 to 2 that is closed is
// opened on /dev/null, so that no file or socket opened later can take its
// number and receive console output. Call it first thing in main.
void os2ProtectStdHandles(void);

#endif
