// SPDX-License-Identifier: Apache-2.0
// Named pipes (server side) and unnamed pipes.
//
// A named pipe \PIPE\X is the listening Unix-domain stream socket
// $KXRUNDIR/PIPE/X (os2path.h), mode 0660. One instance: further clients
// wait in the listen queue. Each client connection is one "open" of the pipe;
// the client closing its end is end of data (DosRead gives 0 bytes).
#ifndef OS2_OS2PIPE_H
#define OS2_OS2PIPE_H

#include "os2def.h"

#define NP_ACCESS_INBOUND 0x0000
#define NP_ACCESS_OUTBOUND 0x0001
#define NP_ACCESS_DUPLEX 0x0002
#define NP_INHERIT 0x0000
#define NP_NOINHERIT 0x0080
#define NP_WRITEBEHIND 0x0000
#define NP_NOWRITEBEHIND 0x4000
#define NP_READMODE_BYTE 0x0000
#define NP_READMODE_MESSAGE 0x0100
#define NP_TYPE_BYTE 0x0000
#define NP_TYPE_MESSAGE 0x0400
#define NP_WAIT 0x0000
#define NP_NOWAIT 0x8000
#define NP_UNLIMITED_INSTANCES 0x00FF

// Creates the pipe: missing parent directories are made; a socket file left
// by a dead server is replaced; one that a live server answers gives
// ERROR_PIPE_BUSY (a server of ours is recognised by the lock it holds, so
// it never sees the check as a client). Bad names give ERROR_PATH_NOT_FOUND
// (os2ObjectPath); a name whose file is not a socket ERROR_ACCESS_DENIED; a
// path too long for a socket address ERROR_FILENAME_EXCED_RANGE. The pipe's
// descriptors are always close-on-exec. NP_NOWAIT makes the waits return at
// once (ERROR_PIPE_NOT_CONNECTED, ERROR_NO_DATA).
APIRET DosCreateNPipe(PCSZ name, PHPIPE hpipe, ULONG openMode, ULONG pipeMode,
                      ULONG outBuf, ULONG inBuf, ULONG timeoutMs);
// Waits for a client. ERROR_INTERRUPT when a stop signal arrives (also one
// that arrived before the call: a stop is never lost in that window; see
// os2SetStopThreshold for how many it takes).
// NO_ERROR at once when a client is already connected.
APIRET DosConnectNPipe(HPIPE hpipe);
// As DosConnectNPipe, but waits at most timeoutMs for a client:
// ERROR_TIMEOUT when none came. For a server that has other work while it
// waits (asking the printer's state while idle).
APIRET os2ConnectNPipeTimeout(HPIPE hpipe, ULONG timeoutMs);
// Closes the current client's connection (ERROR_PIPE_NOT_CONNECTED when none).
APIRET DosDisConnectNPipe(HPIPE hpipe);
// Writes to the connected client without ever waiting and without SIGPIPE:
// what the client's socket cannot take at once is not written (*actual says
// how much was; NO_ERROR also when that is less than len). A client that
// has closed its end gives ERROR_BROKEN_PIPE, no client
// ERROR_PIPE_NOT_CONNECTED; nothing is closed either way. For a server's
// short reply that must never stall it, whatever the client does.
APIRET os2WriteNPipeNoWait(HPIPE hpipe, const void* buf, ULONG len, PULONG actual);
// Reads from the connected client like DosRead, but waits at most timeoutMs
// for data (or the client's end) to arrive: ERROR_TIMEOUT when none came,
// nothing read. For a server that must not be held by a client that stops
// sending. ERROR_INTERRUPT as DosRead on a stop.
APIRET os2ReadNPipeTimeout(HPIPE hpipe, PVOID buf, ULONG len, PULONG actual, ULONG timeoutMs);
// Whether the connected client has hung up (closed both directions), and
// how: OS2_CLIENT_HUNG_UP after reading everything the server wrote to it,
// OS2_CLIENT_LEFT_UNREAD with lines of the server still unread (the host
// reports a reset; a client that never reads; the reset is taken as the
// plain end it is, and is told only once), OS2_CLIENT_THERE while it is
// connected or when there is no client.
enum { OS2_CLIENT_THERE = 0, OS2_CLIENT_HUNG_UP = 1, OS2_CLIENT_LEFT_UNREAD = 2 };
int os2NPipeClientHangUp(HPIPE hpipe);
// DosClose on a named pipe handle removes the socket file.

// Unnamed pipe, both ends close-on-exec; the handles are descriptors. size
// is a hint (the host pipe holds at least 4096 bytes). A mapped errno on
// failure.
APIRET DosCreatePipe(PHFILE readHandle, PHFILE writeHandle, ULONG size);

#endif
