// SPDX-License-Identifier: Apache-2.0
// Whether a named pipe is being served, asked from outside the server and
// without disturbing it: no connection (that would reach the server as an
// empty job) and no lock taken (that could make a server starting at that
// moment take the name for busy).
#ifndef OS2_OS2PIPEPROBE_H
#define OS2_OS2PIPEPROBE_H

#include "os2def.h"

// 1 when a server of ours holds the pipe's liveness lock ("<socket>.lock",
// see os2pipe.cpp), that is, serves the pipe \PIPE\...; 0 when none does
// (also when the pipe's directory does not exist); -1 when it cannot be
// told (a refused run directory, no /proc/locks, a table that cannot tell;
// see os2locks.h). Creates nothing.
int os2NPipeServed(PCSZ name);

#endif
