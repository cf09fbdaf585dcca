// SPDX-License-Identifier: Apache-2.0
// Unnamed pipe.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXPIPE_H
#define KXLIB_UTIL_KXPIPE_H

#include <cstdint>

// Creates an unnamed pipe of about size bytes; both handles are outputs.
// Returns 0 or the mapped platform code (handles then undefined).
int32_t kxCreatePipe(uint32_t* readHandle, uint32_t* writeHandle, uint32_t size);

#endif
