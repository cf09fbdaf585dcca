// Stop signals: Ctrl-C (SIGINT), termination (SIGTERM) and Ctrl-Break, which
// is SIGQUIT (Ctrl-\) on this host.
//
// os2Signal installs a handler with sigaction, without SA_RESTART, so that a
// blocking call it interrupts returns. The layer also notes, in a flag of its
// own, that a stop signal has arrived; the pipe waits (DosConnectNPipe,
// DosRead) check that flag with the stop signals blocked and then wait with
// ppoll, so a stop that arrives just before the wait is never lost: once a
// stop signal has arrived they return ERROR_INTERRUPT at once.
#ifndef OS2_OS2SIGNAL_H
#define OS2_OS2SIGNAL_H

#include <csignal>
#include "os2def.h"

#ifndef SIGBREAK
#define SIGBREAK SIGQUIT
#endif

typedef void (*os2SigHandler)(int);

// Installs handler for sig (SIGINT, SIGTERM or SIGBREAK; other signals are
// installed too but not noted as stops). Async-signal-safe, so a handler may
// install itself again. Returns 0, or -1 for a bad signal.
int os2Signal(int sig, os2SigHandler handler);

// 1 once a stop signal has been handled in this process.
int os2StopSignalled(void);

#endif
