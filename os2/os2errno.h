// SPDX-License-Identifier: Apache-2.0
// Host errno values translated into the platform's return codes.
//
// One table in os2errno.cpp answers for every call of the layer, so that a
// host failure always reads the same way above the layer.
#ifndef OS2_OS2ERRNO_H
#define OS2_OS2ERRNO_H

#include <cstddef>

#include "os2def.h"

// Platform return code for a host errno value (0 gives NO_ERROR). An errno
// without a row gives ERROR_INVALID_FUNCTION.
APIRET os2ApiretFromErrno(int hostErrno);

// The system's own words for a platform return code or socket error number
// that the library's code table lacks ("No space left on device"), written
// into text (at most size bytes, terminated). A socket error number
// (10000 plus a BSD number, or 20000 plus a host errno) names its errno
// itself; a platform return code is known only when it is the one that the
// calling thread's last translation (os2ApiretFromErrno) gave, since many
// host failures share one platform code. 0 when text was written; 1 (and
// text empty) when the code tells no host errno.
int os2SysRcText(long sysrc, char* text, size_t size);

// The rows of that table, for tests that walk it: fills the row at index
// and returns 0, or -1 past the end.
int os2ErrnoTableSize(void);
int os2ErrnoTableRow(int index, int* hostErrno, APIRET* rc);

#endif
