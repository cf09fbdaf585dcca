// SPDX-License-Identifier: Apache-2.0
// Private helpers of the inter-process services (pipes, handles, semaphores,
// shared memory, profile): the named-pipe handle table, the stop-aware wait,
// and small host helpers written once for these files. Not a contract for
// code above the platform layer.
#ifndef OS2_OS2IPC_H
#define OS2_OS2IPC_H

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>
#include "os2def.h"
#include "os2internal.h"

// Named-pipe handles live in their own number range so that they can never
// be mistaken for a plain descriptor (which is its own handle).
#define OS2_NPIPE_HANDLE_BASE 0x4E500000UL
#define OS2_NPIPE_MAX 64

struct os2NPipe {
    int listenFd;     // -1 when the slot is free
    int clientFd;     // -1 when no client is connected
    int lockFd;       // flock held for the pipe's life: "a live server"
    int dirFd;        // the socket's directory as the walk holds it (os2walk.h)
    int noWait;       // NP_NOWAIT: waits return at once
    int reserved;     // slot taken, pipe being created or open
    dev_t dev;        // identity of the socket file we bound, so that
    ino_t ino;        //   DosClose never removes someone else's file
    char path[108];   // host path of the socket file (sun_path size)
    char lockPath[120];
};

// Finds the slot of a named-pipe handle; null when h is not one of ours.
// The table is not locked against a DosClose running in another thread.
os2NPipe* os2FindNPipe(HFILE h);
// 1 when h lies in the named-pipe handle range (live or not).
int os2IsNPipeHandle(HFILE h);
// Takes a free slot (all descriptors -1, listenFd set by the caller) and returns its handle in *h; null
// when all are in use. os2FreeNPipe gives it back.
os2NPipe* os2AllocNPipe(HFILE* h);
void os2FreeNPipe(HFILE h);
// DosClose of a named pipe (os2pipe.cpp): client, listener, socket file.
APIRET os2CloseNPipe(HFILE h);

// Waits until fd is ready for events, or timeoutMs passes (-1: forever).
// Stop signals (SIGINT, SIGTERM, SIGQUIT, SIGHUP) are blocked while the stop
// count is checked and are let in only inside ppoll, so a stop that arrives
// just before the wait is never lost. Returns NO_ERROR when ready,
// ERROR_INTERRUPT once os2StopSignalled() holds, ERROR_TIMEOUT when the
// time ran out, or a mapped errno.
APIRET os2WaitFd(int fd, short events, int timeoutMs);

// Reads what a named pipe's connected client sent (DosRead's pipe path),
// waiting up to timeoutMs (-1: forever; OS2_NPIPE_MODE_WAIT: as the pipe's
// mode says, at once for NP_NOWAIT, else forever) only when nothing is there
// yet: data already there costs one system call, without the signal-mask
// dance of the wait. Returns NO_ERROR with *actual (0 at the client's end),
// ERROR_TIMEOUT, ERROR_INTERRUPT on a stop, ERROR_INVALID_HANDLE,
// ERROR_PIPE_NOT_CONNECTED, or what os2WaitFd or the receive returned.
#define OS2_NPIPE_MODE_WAIT (-2)
APIRET os2ReadNPipeWait(HFILE h, void* buf, ULONG len, ULONG* actual, int timeoutMs);

// flock() that waits at most timeoutMs (never blocks without limit); 0, or
// -1 with errno (ETIMEDOUT when the time ran out).
int os2FlockWait(int fd, int op, int timeoutMs);
// Takes the exclusive lock of the named objects of one kind ("PIPE",
// "SEM32", "SHAREMEM"): a flock on the file $KXRUNDIR/<kind in lower
// case>.lock (0600, the run directory owner's), waiting at most
// os2KindLockWaitMs (10 s); the kind's directory is made and checked on the
// way (os2ObjectDir). Returns the descriptor that holds it (closing it
// releases the lock), or -1 with errno.
int os2LockKind(const char* prefix);
// How long a take of a kind's lock waits for a holder: 10 s, or what the
// tests set (0 or less: the 10 s again). Not for use while other threads
// take locks.
int os2KindLockWaitMs();
void os2SetKindLockWaitMs(int ms);

// Named objects of one kind ("SEM32", "SHAREMEM") are created, opened and
// deleted under the lock of their kind (os2LockKind), which serialises the liveness check below between
// processes. Returns the lock's descriptor, or -1 with *rc set.
int os2LockObjectDir(const char* prefix, APIRET* rc);
void os2UnlockObjectDir(int dirFd);
// The host path of object name of kind prefix into path, then the kind's
// directory locked as above. A refused name gives ERROR_INVALID_NAME.
// Returns the locked directory descriptor, or -1 with *rc set.
int os2LockNamedObject(PCSZ name, const char* prefix, char* path, size_t pathSize, APIRET* rc);

// A process that uses a named object holds a shared flock on its file for
// as long as it has the object open, so that the object is deleted with its
// last user, as the platform does, and a file left behind by processes that
// died (nobody holds a lock) is recognised as gone. Both run with the
// object directory locked.
//
// Creates the object file exclusively (0600, close-on-exec) with size bytes,
// replacing a stale one. ERROR_ALREADY_EXISTS when a live one exists.
APIRET os2CreateObjectFile(const char* hostPath, off_t size, int* fdOut);
// Opens a live object file. ERROR_FILE_NOT_FOUND when there is none (a stale
// file is removed on the way).
APIRET os2OpenObjectFile(const char* hostPath, int* fdOut);
// Drops this user's hold; the last user removes the file.
void os2ReleaseObjectFile(const char* hostPath, int fd);
// os2ReleaseObjectFile under the directory lock of kind prefix, for a user
// that closes outside create or open. When the lock cannot be had the
// descriptor is closed and the file stays; a later create replaces it.
void os2DropObjectFile(const char* prefix, const char* hostPath, int fd);

// The run directory, and the directory of an object's file below it (a
// pipe's socket, a semaphore's file), held by the walk (os2walk.h) and
// made on the owner side as os2ObjectPath makes them, so that the file is
// created, bound, opened and removed relative to the held directory, never
// by its path again. hostPath comes from os2ObjectPath; *leaf points at
// its last component. Results as os2ObjectPath; on failure nothing is held.
struct os2Held;
APIRET os2HoldRunDir(os2Held* held, char* path, size_t pathSize);
APIRET os2HoldObjectParent(const char* hostPath, os2Held* held, const char** leaf);
// The client's form: os2ClientObjectPath, with the object's directory held
// (so that a client connects to the socket in the directory it checked).
APIRET os2ClientObjectHeld(const char* name, const char* prefix, char* out, size_t outSize, os2Held* held);

#endif
