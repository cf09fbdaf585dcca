// DosRead, DosWrite and DosClose on platform handles: descriptors and the
// handles of named and unnamed pipes.
#ifndef OS2_OS2HANDLE_H
#define OS2_OS2HANDLE_H

#include "os2def.h"

// On the handle of a named pipe: reads from the connected client. Blocks;
// returns ERROR_INTERRUPT when a stop signal arrives (os2signal.h), also one
// that arrived before the call. 0 bytes means the client closed its end.
APIRET DosRead(HFILE h, PVOID buf, ULONG len, PULONG actual);
// Plain write (async-signal-safe for descriptors, so a handler may write
// its message to handle 1). Writes to a socket never raise SIGPIPE.
APIRET DosWrite(HFILE h, const void* buf, ULONG len, PULONG actual);
APIRET DosClose(HFILE h);

#endif
