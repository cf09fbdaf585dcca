// SPDX-License-Identifier: Apache-2.0
// The print port server: the process-wide state that the start-up, the
// stop reports and the job pump share. The job pump's entry points are in
// jobpump.h, the spooler port registry's in spoolerports.h.
//
// Promises: the texts are fixed-size fields that are only ever filled by a
// bounded copy (their last byte stays the terminator); the counters are
// 64-bit and never reset. The stop signals are recorded by the platform layer
// alone (os2StopCount, os2StopSignalled, the threshold and the stops in
// order in os2signal.h); the main flow reports them.
#ifndef SERVER_NETJOB_H
#define SERVER_NETJOB_H

#include <csignal>
#include <cstdint>

// Sizes of the server's working texts, terminator included.
#define NETJOB_NAME_SIZE 80   // pipe name, port name, printer URL, stop text
#define NETJOB_PATH_SIZE 256  // composed paths (log files, trace files)

extern char portName[NETJOB_NAME_SIZE];          // last component of the pipe name
extern char stopText[NETJOB_NAME_SIZE];          // message of the last stop signal
extern uint64_t jobCount;                        // jobs started (pipe connections served)
extern uint64_t byteCount;                       // job bytes read from the pipe

#endif
