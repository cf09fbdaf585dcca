// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// One named shared memory object per instance; a second Create or Open
// while it holds memory is refused so that no mapping is lost.
#include "kxlib/util/kxsharedmem.h"

#include <cstring>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2shmem.h"

namespace {

const char kShmPrefix[] = "\\SHAREMEM\\";

// "\SHAREMEM\" + name with every "/" turned into "\", in a 256-byte text.
// A missing name or one that does not fit is refused: cut, it would name
// another object.
bool fullShmName(char (&full)[256], const char* name) {
    if (!name) return false;
    kxCopyField(full, kShmPrefix);
    size_t used = sizeof kShmPrefix - 1;
    for (const char* p = name; *p; ++p) {
        if (used + 1 >= sizeof full) return false;
        full[used++] = (*p == '/') ? '\\' : *p;
    }
    full[used] = '\0';
    return true;
}

ULONG accessFlags(const char* mode) {
    ULONG flags = 0;
    if (mode && strchr(mode, 'r')) flags |= PAG_READ;
    if (mode && strchr(mode, 'w')) flags |= PAG_WRITE;
    return flags;
}

}  // namespace

kxSharedMem::kxSharedMem() : base(nullptr) {}

kxSharedMem::~kxSharedMem() { Free(); }

int32_t kxSharedMem::Create(const char* name, uint32_t size, const char* mode) {
    if (base) return kRcFileExists;
    char full[256];
    if (!fullShmName(full, name)) return kRcInvalidName;
    APIRET rc = DosAllocSharedMem(&base, full, size, PAG_COMMIT | accessFlags(mode));
    return kxMapSysRc(static_cast<int32_t>(rc));
}

int32_t kxSharedMem::Open(const char* name, const char* mode) {
    if (base) return kRcFileExists;
    char full[256];
    if (!fullShmName(full, name)) return kRcInvalidName;
    APIRET rc = DosGetNamedSharedMem(&base, full, accessFlags(mode));
    return kxMapSysRc(static_cast<int32_t>(rc));
}

int32_t kxSharedMem::Free() {
    if (!base) return 0;
    APIRET rc = DosFreeMem(base);
    base = nullptr;  // a failed free must not leave a second attempt pending
    return kxMapSysRc(static_cast<int32_t>(rc));
}
