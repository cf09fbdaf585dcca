// Named shared memory object; owns one mapping.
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
