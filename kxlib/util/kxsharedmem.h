// SPDX-License-Identifier: Apache-2.0
// Named shared memory object; owns one mapping.
//
// Full name "\SHAREMEM\" + name with "/" turned into "\". A null name or
// one longer than 245 characters is refused with 202 ("Invalid name") without
// a call. Create/Open while the object holds memory: 110, object unchanged.
// Mode letters r and w (anywhere, case-sensitive) give read/write access.
// Free empties the object whatever the platform answered.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXSHAREDMEM_H
#define KXLIB_UTIL_KXSHAREDMEM_H

#include <cstdint>

class kxSharedMem {
public:
    kxSharedMem();
    ~kxSharedMem();
    kxSharedMem(const kxSharedMem&) = delete;
    kxSharedMem& operator=(const kxSharedMem&) = delete;
    int32_t Create(const char* name, uint32_t size, const char* mode);
    int32_t Open(const char* name, const char* mode);
    int32_t Free();
    void* Address() const { return base; }

private:
    void* base;
};

#endif
