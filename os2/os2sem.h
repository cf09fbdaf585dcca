// Mutex and event semaphores.
//
// Unnamed: process-private (pthread); the mutex is recursive for its owning
// thread. Named "\SEM32\name": a process-shared object in a file under
// $KXRUNDIR/SEM32/ (name upper-cased, os2ObjectPath rules), mapped by every
// process that opens the same name. A missing name gives ERROR_SEM_NOT_FOUND,
// creating an existing one ERROR_DUPLICATE_NAME. Time-outs are milliseconds,
// SEM_INDEFINITE_WAIT waits forever; running out gives ERROR_TIMEOUT.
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
APIRET DosPostEventSem(HEV hev);   // ERROR_ALREADY_POSTED when posted
APIRET DosResetEventSem(HEV hev, PULONG postCount);  // ERROR_ALREADY_RESET
APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs);
APIRET DosCloseEventSem(HEV hev);

#endif
