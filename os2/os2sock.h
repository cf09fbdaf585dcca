// SPDX-License-Identifier: Apache-2.0
// The socket library's error number: sock_errno() in BSD numbering.
//
// The original stack reports 10000 plus the BSD errno of the last socket
// call. Linux numbers differ from BSD (ECONNREFUSED is 111 here, 61 in BSD),
// so one table translates in both directions.
#ifndef OS2_OS2SOCK_H
#define OS2_OS2SOCK_H

#include "os2def.h"

#define SOCEBASEERR 10000
// An errno without a BSD counterpart is reported as this base plus the host
// errno: a number that no mapping table holds, so it is seen and recorded.
#define SOCEUNKNOWNBASE 20000

// 10000 + BSD number of the calling thread's errno (0 when errno is 0).
int sock_errno(void);

// BSD number of a host errno, or -1 when BSD has none.
int os2BsdErrnoFromHost(int hostErrno);
// Host errno of a BSD number, or -1 when the host has none.
int os2HostErrnoFromBsd(int bsdErrno);
// sock_errno() for an explicit host errno value.
int os2SockErrnoFromHost(int hostErrno);

#endif
