// SPDX-License-Identifier: Apache-2.0
// Mutex and event semaphore objects; each owns one platform semaphore.
//
// Operations return library result codes (kxMapSysRc of the platform code).
// Names: "\SEM32\" + name; null or empty means unnamed (private to the
// process). A name longer than 248 characters does not fit the platform's
// 256-byte name and is refused with 202 ("Invalid name") without a call.
// Post of a posted event and Reset of a reset event give 0.
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXSEM_H
#define KXLIB_UTIL_KXSEM_H

#include <cstdint>

class kxMutexSem {
public:
    kxMutexSem();
    ~kxMutexSem();
    kxMutexSem(const kxMutexSem&) = delete;
    kxMutexSem& operator=(const kxMutexSem&) = delete;
    int32_t Create(const char* name, int owned);
    int32_t Open(const char* name);  // unnamed: kxFatalBelowLog(3, "Open on unnamed MutexSem")
    int32_t Request(uint32_t timeoutMs);
    int32_t Release();
    int32_t Close();
    uint32_t Handle() const { return handle; }

private:
    uint32_t handle;
};

class kxEventSem {
public:
    kxEventSem();
    ~kxEventSem();
    kxEventSem(const kxEventSem&) = delete;
    kxEventSem& operator=(const kxEventSem&) = delete;
    int32_t Create(const char* name, int posted);
    int32_t Open(const char* name);  // unnamed: kxFatalBelowLog(3, "Open on unnamed EventSem")
    int32_t Post();
    int32_t Reset();
    int32_t Wait(uint32_t timeoutMs);
    int32_t Close();
    uint32_t Handle() const { return handle; }

private:
    uint32_t handle;
};

#endif
