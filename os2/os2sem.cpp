// SPDX-License-Identifier: Apache-2.0
// Mutex and event semaphores on pthread objects.
//
// Every semaphore is one SemData block: in private memory for a process's
// own semaphores, in a shared anonymous mapping for DC_SEM_SHARED ones (seen
// by forked children), and in a file under $KXRUNDIR/SEM32 for named ones
// (os2object.cpp keeps the file's lifetime). Mutexes are robust, so a
// process that dies holding one does not hang the others: the next
// requester becomes the owner and is told ERROR_SEM_OWNER_DIED, as on the
// platform.
#include "os2/os2sem.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "os2/os2errno.h"
#include "os2/os2ipc.h"

namespace {

const uint32_t kMagic = 0x4E4A534DU;  // "NJSM": a block that we initialised
enum Kind : uint32_t { kMutex = 1, kEvent = 2 };
const uint32_t kMaxPosts = 65535;      // the platform's post count limit
const int kSlots = 1024;

struct SemData {
    uint32_t magic;
    uint32_t kind;
    pthread_mutex_t lock;  // a mutex semaphore itself; an event's guard
    pthread_cond_t cond;   // event: signalled on post
    // Mutex: written by the owner only, while it holds lock.
    int32_t ownerPid;
    int32_t ownerTid;
    uint32_t count;
    // Event: under lock. generation counts posts, so that a waiter whose
    // event was posted and reset again before it woke still returns.
    uint32_t posted;
    uint32_t postCount;
    uint32_t generation;
};

struct Slot {
    uint32_t kind;  // 0: free
    uint32_t gen;   // part of the handle: a closed handle stays invalid
    int users;      // calls in progress; Close waits for none
    SemData* data;
    int fd;         // named: the object file, -1 otherwise
    char path[512];
};

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
Slot slots[kSlots];

uint32_t makeHandle(int i) { return (slots[i].gen << 16) | (uint32_t)(i + 1); }

// Claims the slot of handle h for one call; null when h is not a live
// semaphore of that kind.
Slot* enter(uint32_t h, uint32_t kind) {
    uint32_t i = (h & 0xFFFF) - 1;
    if (i >= (uint32_t)kSlots) return nullptr;
    pthread_mutex_lock(&tableLock);
    Slot* s = &slots[i];
    if (s->kind != kind || s->gen != (h >> 16)) s = nullptr;
    else s->users++;
    pthread_mutex_unlock(&tableLock);
    return s;
}

void leave(Slot* s) {
    pthread_mutex_lock(&tableLock);
    s->users--;
    pthread_mutex_unlock(&tableLock);
}

// The calling thread's process and thread ids, asked of the host once per
// thread: a mutex's owner is written at every request and checked at
// every release (a log line takes one of each). A forked child asks again:
// the handler runs in its one thread, the one that forked.
thread_local int32_t knownPid = 0;
thread_local int32_t knownTid = 0;
void forgetIds() {
    knownPid = 0;
    knownTid = 0;
}
pthread_once_t forgetOnFork = PTHREAD_ONCE_INIT;
void registerForget() { pthread_atfork(nullptr, nullptr, forgetIds); }

int32_t selfPid() {
    if (knownPid == 0) {
        pthread_once(&forgetOnFork, registerForget);
        knownPid = (int32_t)getpid();
    }
    return knownPid;
}
int32_t selfTid() {
    if (knownTid == 0) {
        pthread_once(&forgetOnFork, registerForget);
        knownTid = (int32_t)gettid();
    }
    return knownTid;
}

// The owner fields of a mutex are written by its owner only, but read by
// any thread that asks whether it is the owner: relaxed atomics keep those
// reads whole.
template <class T> T peek(const T& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <class T> void poke(T& v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

void setOwner(SemData* d, int32_t pid, int32_t tid, uint32_t count) {
    poke(d->ownerPid, pid);
    poke(d->ownerTid, tid);
    poke(d->count, count);
}

// Absolute CLOCK_MONOTONIC time timeoutMs from now.
struct timespec deadlineAfter(ULONG timeoutMs) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += (time_t)(timeoutMs / 1000);
    ts.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Takes an event's guard; a holder that died leaves simple counters that
// are consistent at every step, so the guard is just made usable again.
void lockGuard(SemData* d) {
    if (pthread_mutex_lock(&d->lock) == EOWNERDEAD) pthread_mutex_consistent(&d->lock);
}

bool initData(SemData* d, uint32_t kind, bool shared) {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    if (kind == kMutex) pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    if (shared) pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    int r = pthread_mutex_init(&d->lock, &ma);
    pthread_mutexattr_destroy(&ma);
    if (r != 0) return false;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    if (shared) pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    r = pthread_cond_init(&d->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (r != 0) {
        pthread_mutex_destroy(&d->lock);
        return false;
    }
    d->kind = kind;
    d->magic = kMagic;
    return true;
}

// Puts a ready block in a free slot; the handle goes to *ph.
APIRET addSlot(uint32_t kind, SemData* d, int fd, const char* path, uint32_t* ph) {
    pthread_mutex_lock(&tableLock);
    for (int i = 0; i < kSlots; i++) {
        Slot& s = slots[i];
        if (s.kind != 0) continue;
        s.kind = kind;
        s.gen = (s.gen % 0x7FFF) + 1;
        s.users = 0;
        s.data = d;
        s.fd = fd;
        os2CopyText(s.path, sizeof s.path, path ? path : "");
        *ph = makeHandle(i);
        pthread_mutex_unlock(&tableLock);
        return NO_ERROR;
    }
    pthread_mutex_unlock(&tableLock);
    return ERROR_TOO_MANY_SEMAPHORES;
}

// Gives a named semaphore's file back (the last user removes it).
void dropNamed(SemData* d, int fd, const char* path) {
    munmap(d, sizeof(SemData));
    os2DropObjectFile("SEM32", path, fd);
}

// Gives a named semaphore that was just created or opened its handle; when
// no slot is free the file goes back.
APIRET keepNamed(uint32_t kind, SemData* d, int fd, const char* path, uint32_t* ph) {
    APIRET rc = addSlot(kind, d, fd, path, ph);
    if (rc != NO_ERROR) dropNamed(d, fd, path);
    return rc;
}

// Request on a mutex block; timeoutMs as the platform's.
APIRET requestMutex(SemData* d, ULONG timeoutMs) {
    int r;
    if (timeoutMs == SEM_INDEFINITE_WAIT) {
        r = pthread_mutex_lock(&d->lock);
    } else if (timeoutMs == SEM_IMMEDIATE_RETURN) {
        r = pthread_mutex_trylock(&d->lock);
        if (r == EBUSY) r = ETIMEDOUT;
    } else {
        struct timespec until = deadlineAfter(timeoutMs);
        r = pthread_mutex_clocklock(&d->lock, CLOCK_MONOTONIC, &until);
    }
    int32_t pid = selfPid(), tid = selfTid();
    if (r == EOWNERDEAD) {
        // The owner died holding it: this thread owns it now, once.
        pthread_mutex_consistent(&d->lock);
        setOwner(d, pid, tid, 1);
        return ERROR_SEM_OWNER_DIED;
    }
    if (r == ETIMEDOUT) return ERROR_TIMEOUT;
    if (r == EAGAIN) return ERROR_TOO_MANY_SEMAPHORES;  // nesting limit
    if (r != 0) return ERROR_INVALID_HANDLE;             // not recoverable
    if (d->count > 0 && d->ownerPid == pid && d->ownerTid == tid) setOwner(d, pid, tid, d->count + 1);
    else setOwner(d, pid, tid, 1);
    return NO_ERROR;
}

// The initial state, set before anybody else can reach the new block.
void applyInitialState(SemData* d, BOOL32 state) {
    if (!state) return;
    if (d->kind == kEvent) d->posted = 1;
    else requestMutex(d, SEM_IMMEDIATE_RETURN);  // uncontended: cannot fail
}

APIRET createSem(uint32_t kind, PCSZ name, uint32_t* ph, ULONG attr, BOOL32 state) {
    if (!ph) return ERROR_INVALID_PARAMETER;
    if (!name || !*name) {
        bool shared = (attr & DC_SEM_SHARED) != 0;
        void* m = mmap(nullptr, sizeof(SemData), PROT_READ | PROT_WRITE,
                       (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        SemData* d = static_cast<SemData*>(m);
        if (!initData(d, kind, shared)) {
            munmap(m, sizeof(SemData));
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        applyInitialState(d, state);
        APIRET rc = addSlot(kind, d, -1, nullptr, ph);
        if (rc != NO_ERROR) munmap(m, sizeof(SemData));
        return rc;
    }
    char path[512];
    APIRET rc;
    int dirFd = os2LockNamedObject(name, "SEM32", path, sizeof path, &rc);
    if (dirFd < 0) return rc;
    int fd = -1;
    rc = os2CreateObjectFile(path, (off_t)sizeof(SemData), &fd);
    if (rc == ERROR_ALREADY_EXISTS) rc = ERROR_DUPLICATE_NAME;
    SemData* d = nullptr;
    if (rc == NO_ERROR) {
        void* m = mmap(nullptr, sizeof(SemData), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED || !initData(static_cast<SemData*>(m), kind, true)) {
            rc = ERROR_NOT_ENOUGH_MEMORY;
            if (m != MAP_FAILED) munmap(m, sizeof(SemData));
            os2ReleaseObjectFile(path, fd);
        } else {
            d = static_cast<SemData*>(m);
            applyInitialState(d, state);
        }
    }
    os2UnlockObjectDir(dirFd);
    return rc != NO_ERROR ? rc : keepNamed(kind, d, fd, path, ph);
}

APIRET openSem(uint32_t kind, PCSZ name, uint32_t* ph) {
    if (!ph) return ERROR_INVALID_PARAMETER;
    if (!name || !*name) return ERROR_INVALID_PARAMETER;  // no opening by handle here
    char path[512];
    APIRET rc;
    int dirFd = os2LockNamedObject(name, "SEM32", path, sizeof path, &rc);
    if (dirFd < 0) return rc;
    int fd = -1;
    SemData* d = nullptr;
    rc = os2OpenObjectFile(path, &fd);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SEM_NOT_FOUND;
    if (rc == NO_ERROR) {
        struct stat st;
        void* m = MAP_FAILED;
        if (fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(SemData))
            m = mmap(nullptr, sizeof(SemData), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        d = m == MAP_FAILED ? nullptr : static_cast<SemData*>(m);
        // A name of the other kind of semaphore, or a file that is no
        // semaphore at all, is not this semaphore.
        if (!d || d->magic != kMagic || d->kind != kind) {
            rc = ERROR_INVALID_HANDLE;
            if (d) munmap(d, sizeof(SemData));
            d = nullptr;
            os2ReleaseObjectFile(path, fd);
        }
    }
    os2UnlockObjectDir(dirFd);
    return rc != NO_ERROR ? rc : keepNamed(kind, d, fd, path, ph);
}

// Frees the slot and its block, unless the semaphore is in use.
APIRET closeSem(uint32_t kind, uint32_t h) {
    uint32_t i = (h & 0xFFFF) - 1;
    if (i >= (uint32_t)kSlots) return ERROR_INVALID_HANDLE;
    pthread_mutex_lock(&tableLock);
    Slot& s = slots[i];
    if (s.kind != kind || s.gen != (h >> 16)) {
        pthread_mutex_unlock(&tableLock);
        return ERROR_INVALID_HANDLE;
    }
    SemData* d = s.data;
    // Busy: another thread is inside a call on it, or this process owns
    // the mutex (closing it would leave the owner's requests dangling).
    bool busy = s.users > 0 || (kind == kMutex && peek(d->count) > 0 && peek(d->ownerPid) == selfPid());
    if (busy) {
        pthread_mutex_unlock(&tableLock);
        return ERROR_SEM_BUSY;
    }
    int fd = s.fd;
    char path[sizeof s.path];
    os2CopyText(path, sizeof path, s.path);
    s.kind = 0;
    s.data = nullptr;
    pthread_mutex_unlock(&tableLock);
    if (fd >= 0) {
        dropNamed(d, fd, path);
    } else {
        pthread_cond_destroy(&d->cond);
        pthread_mutex_destroy(&d->lock);
        munmap(d, sizeof(SemData));
    }
    return NO_ERROR;
}

}  // namespace

APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG attr, BOOL32 state) {
    return createSem(kMutex, name, phmtx, attr, state);
}

APIRET DosOpenMutexSem(PCSZ name, PHMTX phmtx) { return openSem(kMutex, name, phmtx); }

APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeoutMs) {
    Slot* s = enter(hmtx, kMutex);
    if (!s) return ERROR_INVALID_HANDLE;
    APIRET rc = requestMutex(s->data, timeoutMs);
    leave(s);
    return rc;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
    Slot* s = enter(hmtx, kMutex);
    if (!s) return ERROR_INVALID_HANDLE;
    SemData* d = s->data;
    APIRET rc = NO_ERROR;
    // The owner fields are only trusted for the calling thread: if it is
    // not the owner, it cannot be holding the lock either.
    uint32_t count = peek(d->count);
    if (count == 0 || peek(d->ownerPid) != selfPid() || peek(d->ownerTid) != selfTid()) {
        rc = ERROR_NOT_OWNER;
    } else {
        if (count == 1) setOwner(d, 0, 0, 0);
        else setOwner(d, d->ownerPid, d->ownerTid, count - 1);
        pthread_mutex_unlock(&d->lock);
    }
    leave(s);
    return rc;
}

APIRET DosCloseMutexSem(HMTX hmtx) { return closeSem(kMutex, hmtx); }

APIRET DosCreateEventSem(PCSZ name, PHEV phev, ULONG attr, BOOL32 state) {
    return createSem(kEvent, name, phev, attr, state);
}

APIRET DosOpenEventSem(PCSZ name, PHEV phev) { return openSem(kEvent, name, phev); }

APIRET DosPostEventSem(HEV hev) {
    Slot* s = enter(hev, kEvent);
    if (!s) return ERROR_INVALID_HANDLE;
    SemData* d = s->data;
    lockGuard(d);
    APIRET rc = NO_ERROR;
    if (d->postCount >= kMaxPosts) {
        rc = ERROR_TOO_MANY_POSTS;
    } else {
        if (d->posted) rc = ERROR_ALREADY_POSTED;
        d->postCount++;
        d->posted = 1;
        d->generation++;
        pthread_cond_broadcast(&d->cond);
    }
    pthread_mutex_unlock(&d->lock);
    leave(s);
    return rc;
}

APIRET DosResetEventSem(HEV hev, PULONG postCount) {
    Slot* s = enter(hev, kEvent);
    if (!s) return ERROR_INVALID_HANDLE;
    SemData* d = s->data;
    lockGuard(d);
    APIRET rc = NO_ERROR;
    ULONG count = d->postCount;
    if (!d->posted) rc = ERROR_ALREADY_RESET;
    d->posted = 0;
    d->postCount = 0;
    pthread_mutex_unlock(&d->lock);
    if (postCount) *postCount = count;
    leave(s);
    return rc;
}

APIRET DosWaitEventSem(HEV hev, ULONG timeoutMs) {
    Slot* s = enter(hev, kEvent);
    if (!s) return ERROR_INVALID_HANDLE;
    SemData* d = s->data;
    struct timespec until = deadlineAfter(timeoutMs == SEM_INDEFINITE_WAIT ? 0 : timeoutMs);
    lockGuard(d);
    uint32_t gen = d->generation;
    APIRET rc = NO_ERROR;
    while (!d->posted && d->generation == gen) {
        if (timeoutMs == SEM_IMMEDIATE_RETURN) {
            rc = ERROR_TIMEOUT;
            break;
        }
        int r = timeoutMs == SEM_INDEFINITE_WAIT ? pthread_cond_wait(&d->cond, &d->lock)
                                                 : pthread_cond_timedwait(&d->cond, &d->lock, &until);
        if (r == EOWNERDEAD) pthread_mutex_consistent(&d->lock);
        if (r == ETIMEDOUT && !d->posted && d->generation == gen) {
            rc = ERROR_TIMEOUT;
            break;
        }
    }
    pthread_mutex_unlock(&d->lock);
    leave(s);
    return rc;
}

APIRET DosCloseEventSem(HEV hev) { return closeSem(kEvent, hev); }
