// SPDX-License-Identifier: Apache-2.0
// Named shared memory "\SHAREMEM\name": a file under $KXRUNDIR/SHAREMEM/
// (name upper-cased, os2ObjectPath rules) mapped shared by every process that
// uses the name. A missing name gives ERROR_FILE_NOT_FOUND, creating an
// existing one ERROR_ALREADY_EXISTS, a refused name ERROR_INVALID_NAME, size
// 0 or flags without PAG_READ/PAG_WRITE/PAG_EXECUTE ERROR_INVALID_PARAMETER.
// The memory lives while some process has it, also when its users die
// without freeing it. DosAllocSharedMem without a name: memory shared with
// forked children.
#ifndef OS2_OS2SHMEM_H
#define OS2_OS2SHMEM_H

#include "os2def.h"

#define PAG_READ 0x0001
#define PAG_WRITE 0x0002
#define PAG_EXECUTE 0x0004
#define PAG_COMMIT 0x0010

APIRET DosAllocSharedMem(PPVOID base, PCSZ name, ULONG size, ULONG flags);
APIRET DosGetNamedSharedMem(PPVOID base, PCSZ name, ULONG flags);
APIRET DosFreeMem(PVOID base);  // ERROR_INVALID_ADDRESS when not ours

#endif
