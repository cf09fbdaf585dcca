// SPDX-License-Identifier: Apache-2.0
// Mutex and event semaphores.
//
// Unnamed: process-private (pthread); the mutex is recursive for its owning
// thread. Named "\SEM32\name": a process-shared object in a file under
// $KXRUNDIR/SEM32/ (name upper-cased, os2ObjectPath rules), mapped by every
// process that opens the same name. A missing name gives ERROR_SEM_NOT_FOUND,
// creating an existing one ERROR_DUPLICATE_NAME (mutexes and events share
// one name space; opening a name of the other kind gives
// ERROR_INVALID_HANDLE), a refused name ERROR_INVALID_NAME. A named object
// lives while some process has it open, also when its users die without
// closing. DC_SEM_SHARED without a name: shared with forked children.
// Time-outs are milliseconds, SEM_INDEFINITE_WAIT waits forever; running out
// gives ERROR_TIMEOUT. A mutex whose owner died is handed to the next
// requester with ERROR_SEM_OWNER_DIED (it then owns it). Close gives
// ERROR_SEM_BUSY while this process owns the mutex or another thread is
// inside a call on the semaphore; a closed handle stays invalid.
#ifndef OS2_OS2SEM_H
#define OS2_OS2SEM_H

#include "os2def.h"

#define DC_SEM_SHARED 0x01

APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG attr, BOOL32 state);
APIRET DosOpenMutexSem(PCSZ name, PHMTX phmtx);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeoutMs);
APIRET DosReleaseMutexSem(HMTX hmtx);  // ERROR_NOT_OWNER when not held
APIRET DosCloseMutexSem(HMTX hmtx);

APIRET DosCreateEventSem(PCSZ name, PHEV phev, ULONG attr, BOOL32 state);
APIRET DosOpenEventSem(PCSZ name, PHEV phev);
APIRET DosPostEventSem(HEV hev);   // ERROR_ALREADY_POSTED when posted (still counted)
APIRET DosResetEventSem(HEV hev, PULONG postCount);  // ERROR_ALREADY_RESET (count 0)
// Returns once the event is posted, also when it was reset again before
// the waiter woke.
APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs);
APIRET DosCloseEventSem(HEV hev);

#endif
