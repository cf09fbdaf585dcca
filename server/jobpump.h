// SPDX-License-Identifier: Apache-2.0
// The job pump: the loop that takes each job from the port's named pipe and
// delivers it to the printer, one job after another, until a stop signal.
#ifndef SERVER_JOBPUMP_H
#define SERVER_JOBPUMP_H

#include <cstdint>

// What the port gives the pump and keeps of it: its name (in the PJL job
// names), the call that registers it once its pipe exists (so that a start
// that cannot create the pipe leaves the registry as it was), and the
// counters the pump keeps for the port's statistics (64-bit, never reset).
struct PumpPort {
    const char* portName = "";
    void (*pipeCreated)(const char* pipeName) = nullptr;  // none: nothing registered
    uint64_t jobs = 0;   // jobs started (pipe connections served)
    uint64_t bytes = 0;  // job bytes read from the pipe
};

// The job pump: serves the named pipe pipeName (upper-cased, at most 79
// characters) and delivers each job to printerUrl. Returns 0 once a stop
// signal has been seen: the first lets a job in progress finish, a second
// one cuts it. Does not return when the pipe cannot be created
// (exit code 3) or when its socket object or buffer cannot be had (254).
int ServePipe(const char* pipeName, const char* printerUrl, PumpPort& port);

#endif
