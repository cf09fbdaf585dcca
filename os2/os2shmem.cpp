// SPDX-License-Identifier: Apache-2.0
// Named shared memory on files under $KXRUNDIR/SHAREMEM mapped MAP_SHARED
// (os2object.cpp keeps the files' lifetime), and unnamed shared memory on
// shared anonymous mappings, which forked children see.
//
// The platform frees by base address alone, so every mapping of this
// process is remembered with its length and object file.
#include "os2/os2shmem.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os2/os2errno.h"
#include "os2/os2ipc.h"

namespace {

struct Mapping {
    void* base;
    size_t length;
    int fd;            // -1 for unnamed memory
    std::string path;  // the object file of named memory
};

pthread_mutex_t mapLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<Mapping> mappings;

// Host protection for the platform's flags; 0 access bits is refused.
bool protection(ULONG flags, int* prot) {
    *prot = PROT_NONE;
    if (flags & PAG_READ) *prot |= PROT_READ;
    if (flags & PAG_WRITE) *prot |= PROT_READ | PROT_WRITE;  // no write-only pages here
    if (flags & PAG_EXECUTE) *prot |= PROT_READ | PROT_EXEC;
    return *prot != PROT_NONE;
}

void remember(void* base, size_t length, int fd, const char* path) {
    pthread_mutex_lock(&mapLock);
    mappings.push_back(Mapping{base, length, fd, path ? path : ""});
    pthread_mutex_unlock(&mapLock);
}

// Maps an object file and remembers it; on failure gives the file back.
APIRET mapObject(int fd, const char* path, size_t length, int prot, PPVOID base) {
    void* m = mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        APIRET rc = os2ApiretFromErrno(errno);
        os2ReleaseObjectFile(path, fd);
        return rc;
    }
    remember(m, length, fd, path);
    *base = m;
    return NO_ERROR;
}

}  // namespace

APIRET DosAllocSharedMem(PPVOID base, PCSZ name, ULONG size, ULONG flags) {
    int prot;
    if (!base || size == 0 || !protection(flags, &prot)) return ERROR_INVALID_PARAMETER;
    if (!name) {
        void* m = mmap(nullptr, size, prot, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        remember(m, size, -1, nullptr);
        *base = m;
        return NO_ERROR;
    }
    char path[512];
    APIRET rc;
    int dirFd = os2LockNamedObject(name, "SHAREMEM", path, sizeof path, &rc);
    if (dirFd < 0) return rc;
    int fd = -1;
    rc = os2CreateObjectFile(path, (off_t)size, &fd);
    if (rc == NO_ERROR) rc = mapObject(fd, path, size, prot, base);
    os2UnlockObjectDir(dirFd);
    return rc;
}

APIRET DosGetNamedSharedMem(PPVOID base, PCSZ name, ULONG flags) {
    int prot;
    if (!base || !name || !protection(flags, &prot)) return ERROR_INVALID_PARAMETER;
    char path[512];
    APIRET rc;
    int dirFd = os2LockNamedObject(name, "SHAREMEM", path, sizeof path, &rc);
    if (dirFd < 0) return rc;
    int fd = -1;
    rc = os2OpenObjectFile(path, &fd);
    if (rc == NO_ERROR) {
        struct stat st;
        if (fstat(fd, &st) != 0) rc = os2ApiretFromErrno(errno);
        else if (st.st_size <= 0) rc = ERROR_FILE_NOT_FOUND;  // not one of ours
        if (rc != NO_ERROR) {
            os2ReleaseObjectFile(path, fd);
        } else {
            rc = mapObject(fd, path, (size_t)st.st_size, prot, base);
        }
    }
    os2UnlockObjectDir(dirFd);
    return rc;
}

APIRET DosFreeMem(PVOID base) {
    pthread_mutex_lock(&mapLock);
    Mapping found{nullptr, 0, -1, std::string()};
    for (size_t i = 0; i < mappings.size(); i++) {
        if (mappings[i].base == base) {
            found = mappings[i];
            mappings.erase(mappings.begin() + (long)i);
            break;
        }
    }
    pthread_mutex_unlock(&mapLock);
    if (!found.base) return ERROR_INVALID_ADDRESS;
    munmap(found.base, found.length);
    if (found.fd >= 0) os2DropObjectFile("SHAREMEM", found.path.c_str(), found.fd);
    return NO_ERROR;
}
