// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
#include "kxlib/util/kxpipe.h"

#include "kxlib/util/kxerror.h"
#include "os2/os2pipe.h"

int32_t kxCreatePipe(uint32_t* readHandle, uint32_t* writeHandle, uint32_t size) {
    return kxMapSysRc(static_cast<int32_t>(DosCreatePipe(readHandle, writeHandle, size)));
}
