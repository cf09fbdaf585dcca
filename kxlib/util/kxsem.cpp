// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Each object owns one platform semaphore; every operation is one platform
// call whose return code goes through the library's mapping.
#include "kxlib/util/kxsem.h"

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2sem.h"

namespace {

const char kSemPrefix[] = "\\SEM32\\";

// Full platform name in a 256-byte text. Returns false for a name that does
// not fit: cut, it would name another semaphore, so it is refused instead.
bool fullSemName(char (&full)[256], const char* name) {
    kxCopyField(full, kSemPrefix);
    size_t used = sizeof kSemPrefix - 1;
    for (const char* p = name; *p; ++p) {
        if (used + 1 >= sizeof full) return false;
        full[used++] = *p;
    }
    full[used] = '\0';
    return true;
}

bool unnamed(const char* name) { return !name || name[0] == '\0'; }

}  // namespace

kxMutexSem::kxMutexSem() : handle(0) {}

kxMutexSem::~kxMutexSem() { Close(); }

int32_t kxMutexSem::Create(const char* name, int owned) {
    char full[256];
    if (!unnamed(name) && !fullSemName(full, name)) return kRcInvalidName;
    APIRET rc = DosCreateMutexSem(unnamed(name) ? nullptr : full, &handle, 0, owned ? TRUE : FALSE);
    return kxMapSysRc(static_cast<int32_t>(rc));
}

int32_t kxMutexSem::Open(const char* name) {
    if (unnamed(name)) kxFatalBelowLog(3, "Open on unnamed MutexSem");
    handle = 0;
    char full[256];
    if (!fullSemName(full, name)) return kRcInvalidName;
    return kxMapSysRc(static_cast<int32_t>(DosOpenMutexSem(full, &handle)));
}

int32_t kxMutexSem::Request(uint32_t timeoutMs) {
    return kxMapSysRc(static_cast<int32_t>(DosRequestMutexSem(handle, timeoutMs)));
}

int32_t kxMutexSem::Release() { return kxMapSysRc(static_cast<int32_t>(DosReleaseMutexSem(handle))); }

int32_t kxMutexSem::Close() {
    if (handle == 0) return 0;
    APIRET rc = DosCloseMutexSem(handle);
    handle = 0;
    return kxMapSysRc(static_cast<int32_t>(rc));
}

kxEventSem::kxEventSem() : handle(0) {}

kxEventSem::~kxEventSem() { Close(); }

int32_t kxEventSem::Create(const char* name, int posted) {
    char full[256];
    if (!unnamed(name) && !fullSemName(full, name)) return kRcInvalidName;
    APIRET rc = DosCreateEventSem(unnamed(name) ? nullptr : full, &handle, 0, posted ? TRUE : FALSE);
    return kxMapSysRc(static_cast<int32_t>(rc));
}

int32_t kxEventSem::Open(const char* name) {
    if (unnamed(name)) kxFatalBelowLog(3, "Open on unnamed EventSem");
    handle = 0;
    char full[256];
    if (!fullSemName(full, name)) return kRcInvalidName;
    return kxMapSysRc(static_cast<int32_t>(DosOpenEventSem(full, &handle)));
}

int32_t kxEventSem::Post() {
    APIRET rc = DosPostEventSem(handle);
    // Posting an event that is already posted leaves it posted: the wanted
    // state, so no failure.
    if (rc == ERROR_TOO_MANY_POSTS || rc == ERROR_ALREADY_POSTED) return 0;
    return kxMapSysRc(static_cast<int32_t>(rc));
}

int32_t kxEventSem::Reset() {
    ULONG count = 0;
    APIRET rc = DosResetEventSem(handle, &count);
    if (rc == ERROR_ALREADY_RESET) return 0;
    return kxMapSysRc(static_cast<int32_t>(rc));
}

int32_t kxEventSem::Wait(uint32_t timeoutMs) {
    return kxMapSysRc(static_cast<int32_t>(DosWaitEventSem(handle, timeoutMs)));
}

int32_t kxEventSem::Close() {
    if (handle == 0) return 0;
    APIRET rc = DosCloseEventSem(handle);
    handle = 0;
    return kxMapSysRc(static_cast<int32_t>(rc));
}
