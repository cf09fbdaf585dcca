// SPDX-License-Identifier: Apache-2.0
// The job pump: the loop that takes each job from the port's named pipe and
// delivers it to the printer, one job after another, until a stop signal.
#ifndef SERVER_JOBPUMP_H
#define SERVER_JOBPUMP_H

// The job pump: serves the named pipe pipeName (upper-cased, at most 79
// characters) and delivers each job to printerUrl. Returns 0 once a stop
// signal has been seen: the first lets a job in progress finish, a second
// one cuts it. Does not return when the pipe cannot be created
// (exit code 3) or when its socket object or buffer cannot be had (254).
int ServePipe(const char* pipeName, const char* printerUrl);

// Called by the job pump once its pipe exists, before it takes the first
// client: the start-up registers the port here, so that a start that
// cannot create the pipe leaves the registry as it was.
void PipeCreated(const char* pipeName);

#endif
