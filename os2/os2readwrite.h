// SPDX-License-Identifier: Apache-2.0
// DosRead, DosWrite and DosClose on platform handles: descriptors and the
// handles of named and unnamed pipes.
#ifndef OS2_OS2READWRITE_H
#define OS2_OS2READWRITE_H

#include "os2def.h"

// On the handle of a named pipe: reads from the connected client. Blocks;
// returns ERROR_INTERRUPT when a stop signal arrives (os2signal.h), also one
// that arrived before the call. 0 bytes means the client closed its end.
// ERROR_PIPE_NOT_CONNECTED without a client; ERROR_NO_DATA for an NP_NOWAIT
// pipe with nothing to read. On a plain descriptor: one read(); a stop
// signal that interrupts it gives ERROR_INTERRUPT, other signals do not.
// ERROR_INVALID_HANDLE for a handle that is neither.
APIRET DosRead(HFILE h, PVOID buf, ULONG len, PULONG actual);
// Plain write (async-signal-safe for descriptors, so a handler may write
// its message to handle 1; errno is left as it was). Writes everything
// unless an error comes first: *actual says how much went out. Writes to a
// socket never raise SIGPIPE (ERROR_BROKEN_PIPE instead); a pipe made by
// DosCreatePipe behaves as the host pipe does.
APIRET DosWrite(HFILE h, const void* buf, ULONG len, PULONG actual);
// Closes a descriptor or a named pipe (see os2pipe.h). ERROR_INVALID_HANDLE
// for a handle that is not open.
APIRET DosClose(HFILE h);

#endif
