// SPDX-License-Identifier: Apache-2.0
// Small process-wide services: sleep, tone, hard-error flag, clock, file
// handle limit, code pages, and the memory probe.
#include "os2/os2system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os2/os2errno.h"
#include "os2/os2internal.h"

namespace {

// The platform enables hard-error pop-ups until a program disables them.
std::atomic<ULONG> gHardErrorFlags{FERR_ENABLEHARDERR};
// The process code page; 0 until DosSetProcessCp chooses one.
std::atomic<ULONG> gProcessCp{0};

// IBM code page numbers for the host locale's character set. The answer
// depends only on the environment (LC_ALL, LC_CTYPE, LANG in that order, as
// the C library reads them), not on whether the program called setlocale.
ULONG localeCodePage() {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* name : names) {
        const char* v = getenv(name);
        if (v == nullptr || v[0] == '\0') continue;
        for (const char* p = v; *p != '\0'; p++) {
            if (os2Upper(p[0]) == 'U' && os2Upper(p[1]) == 'T' && os2Upper(p[2]) == 'F') {
                const char* q = p + 3;
                if (*q == '-') q++;
                if (q[0] == '8') return 1208;
            }
        }
        return 850;
    }
    return 850;
}

// The prepared code pages: the locale's, and 850 beside a UTF-8 locale.
int preparedCodePages(ULONG* out) {
    ULONG cp = localeCodePage();
    out[0] = cp;
    if (cp == 850) return 1;
    out[1] = 850;
    return 2;
}

// One page is readable or not as a whole, so one byte per page answers for
// all of it. process_vm_readv on ourselves goes through the kernel's own
// access check: an unmapped or unreadable page is EFAULT, never a signal.
int probeProcessVm(uintptr_t addr) {
    char byte;
    struct iovec local = {&byte, 1};
    struct iovec remote = {reinterpret_cast<void*>(addr), 1};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == 1) return 1;
    if (errno == EFAULT) return 0;
    return -1;  // the call itself is unavailable here
}

// Fallback where process_vm_readv is not permitted (a sandbox): the kernel
// copies from our address into a pipe and reports EFAULT the same way.
int probePipe(uintptr_t addr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    ssize_t n = write(fds[1], reinterpret_cast<const void*>(addr), 1);
    close(fds[0]);
    close(fds[1]);
    return n == 1 ? 1 : 0;
}

bool pageReadable(uintptr_t addr) {
    static std::atomic<int> useProcessVm{1};
    if (useProcessVm.load(std::memory_order_relaxed)) {
        int r = probeProcessVm(addr);
        if (r >= 0) return r == 1;
        useProcessVm.store(0, std::memory_order_relaxed);
    }
    return probePipe(addr) == 1;
}

}  // namespace

APIRET DosSleep(ULONG msec) {
    struct timespec ts;
    ts.tv_sec = msec / 1000;
    ts.tv_nsec = (long)(msec % 1000) * 1000000L;
    if (nanosleep(&ts, nullptr) != 0) {
        return errno == EINTR ? ERROR_INTERRUPT : os2ApiretFromErrno(errno);
    }
    return NO_ERROR;
}

APIRET DosBeep(ULONG frequency, ULONG duration) {
    (void)frequency;  // a terminal bell has no pitch
    if (!isatty(STDERR_FILENO)) return NO_ERROR;
    if (write(STDERR_FILENO, "\a", 1) != 1) return NO_ERROR;
    // The platform's tone lasts its duration; a stop may cut it short.
    DosSleep(duration);
    return NO_ERROR;
}

APIRET DosError(ULONG flags) {
    gHardErrorFlags.store(flags, std::memory_order_relaxed);
    return NO_ERROR;
}

ULONG os2HardErrorFlags(void) { return gHardErrorFlags.load(std::memory_order_relaxed); }

APIRET DosGetDateTime(DATETIME* dt) {
    if (dt == nullptr) return ERROR_INVALID_PARAMETER;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return os2ApiretFromErrno(errno);
    struct tm tm;
    if (localtime_r(&ts.tv_sec, &tm) == nullptr) return ERROR_INVALID_PARAMETER;
    dt->hours = (UCHAR)tm.tm_hour;
    dt->minutes = (UCHAR)tm.tm_min;
    // A leap second (60) is folded into the last ordinary second.
    dt->seconds = (UCHAR)(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    dt->hundredths = (UCHAR)(ts.tv_nsec / 10000000L);
    dt->day = (UCHAR)tm.tm_mday;
    dt->month = (UCHAR)(tm.tm_mon + 1);
    dt->year = (USHORT)(tm.tm_year + 1900);
    dt->timezone = (SHORT)(-tm.tm_gmtoff / 60);
    dt->weekday = (UCHAR)tm.tm_wday;
    return NO_ERROR;
}

APIRET DosSetMaxFH(ULONG count) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return os2ApiretFromErrno(errno);
    // The platform only ever raises the limit; lowering it under descriptors
    // the process may already hold is refused as there.
    if ((rlim_t)count < rl.rlim_cur) return ERROR_INVALID_PARAMETER;
    if (rl.rlim_max != RLIM_INFINITY && (rlim_t)count > rl.rlim_max)
        return ERROR_NOT_ENOUGH_MEMORY;
    rl.rlim_cur = count;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return os2ApiretFromErrno(errno);
    return NO_ERROR;
}

APIRET DosSetProcessCp(ULONG cp) {
    ULONG prepared[2];
    int n = preparedCodePages(prepared);
    for (int i = 0; i < n; i++) {
        if (prepared[i] == cp) {
            gProcessCp.store(cp, std::memory_order_relaxed);
            return NO_ERROR;
        }
    }
    // Only a prepared code page can be chosen. The platform's own code for
    // this has no text in the library's table; "invalid parameter" has.
    return ERROR_INVALID_PARAMETER;
}

APIRET DosQueryCp(ULONG cb, PULONG arCP, PULONG pcCP) {
    if (pcCP == nullptr) return ERROR_INVALID_PARAMETER;
    *pcCP = 0;
    ULONG list[3];
    ULONG prepared[2];
    int n = preparedCodePages(prepared);
    ULONG current = gProcessCp.load(std::memory_order_relaxed);
    // First the process code page, then the prepared ones, as the platform
    // lists them.
    list[0] = current != 0 ? current : prepared[0];
    for (int i = 0; i < n; i++) list[1 + i] = prepared[i];
    ULONG total = (ULONG)(1 + n);
    ULONG fit = cb / sizeof(ULONG);
    if (arCP == nullptr) fit = 0;
    ULONG stored = fit < total ? fit : total;
    for (ULONG i = 0; i < stored; i++) arCP[i] = list[i];
    *pcCP = stored * (ULONG)sizeof(ULONG);
    return stored < total ? ERROR_BUFFER_OVERFLOW : NO_ERROR;
}

ULONG os2ReadableBytes(const void* p, ULONG count, LONG dir) {
    if (count == 0) return 0;
    static const uintptr_t pageSize = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    ULONG readable = 0;
    if (dir >= 0) {
        // Bytes addr, addr+1, ... : whole pages from addr's page upwards.
        while (readable < count) {
            uintptr_t pageEnd = (addr | (pageSize - 1)) + 1;  // 0 after the top
            uintptr_t inPage = pageEnd == 0 ? (uintptr_t)0 - addr : pageEnd - addr;
            ULONG take = (ULONG)((uintptr_t)(count - readable) < inPage ? count - readable : inPage);
            if (!pageReadable(addr)) break;
            readable += take;
            if (pageEnd == 0) break;  // nothing lies above the address space
            addr = pageEnd;
        }
    } else {
        // Bytes addr, addr-1, ... : whole pages from addr's page downwards.
        while (readable < count) {
            uintptr_t pageStart = addr & ~(pageSize - 1);
            uintptr_t inPage = addr - pageStart + 1;
            ULONG take = (ULONG)((uintptr_t)(count - readable) < inPage ? count - readable : inPage);
            if (!pageReadable(addr)) break;
            readable += take;
            if (pageStart == 0) break;  // nothing lies below address 0
            addr = pageStart - 1;
        }
    }
    return readable;
}
