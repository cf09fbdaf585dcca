// Host errno values translated into the platform's return codes.
//
// One table in os2errno.cpp answers for every call of the layer, so that a
// host failure always reads the same way above the layer.
#ifndef OS2_OS2ERRNO_H
#define OS2_OS2ERRNO_H

#include "os2def.h"

// Platform return code for a host errno value (0 gives NO_ERROR). An errno
// without a row gives ERROR_INVALID_FUNCTION.
APIRET os2ApiretFromErrno(int hostErrno);

// The rows of that table, for tests that walk it: fills the row at index
// and returns 0, or -1 past the end.
int os2ErrnoTableSize(void);
int os2ErrnoTableRow(int index, int* hostErrno, APIRET* rc);

#endif
