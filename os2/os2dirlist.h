// SPDX-License-Identifier: Apache-2.0
// The files of a directory the server writes into, listed through the
// held-descriptor walk (os2walk.h): the directory is judged by the trust
// rule as for a write, and its entries are read from the held descriptor,
// so that what is listed is the directory that will be written.
#ifndef OS2_OS2DIRLIST_H
#define OS2_OS2DIRLIST_H

#include <cstdint>

#include "os2def.h"

// Calls visit once for each regular file (links not followed) in the host
// directory hostDir with its name and its last modification time in
// nanoseconds since the epoch; visit returns false to stop. NO_ERROR;
// ERROR_ACCESS_DENIED when the rule refuses the directory (os2TrustRefusal
// says why); ERROR_PATH_NOT_FOUND when it is missing; or a mapped errno.
typedef bool (*os2DirVisit)(void* context, const char* name, int64_t mtimeNs);
APIRET os2ListWrittenDir(const char* hostDir, os2DirVisit visit, void* context);

#endif
