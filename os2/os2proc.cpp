// SPDX-License-Identifier: Apache-2.0
// Process and thread information, modules, priority, signals to processes,
// program start and module replacement.
#include "os2/os2proc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2path.h"

extern char** environ;

namespace {

// ---- Information blocks --------------------------------------------------
const HMODULE kExeModule = 1;  // module handles of libraries follow from 2 on

// The priority word lives in the thread's block: DosSetPriority writes it.
thread_local TIB2 tTib2 = {0, (ULONG)PRTYC_REGULAR << 8};
thread_local TIB tTib = {nullptr, nullptr, nullptr, nullptr, 0, 0};
thread_local bool tTibReady = false;

PIB gPib;
pthread_once_t gPibOnce = PTHREAD_ONCE_INIT;

// Reads a whole /proc file into a new NUL-padded buffer; null on failure.
char* readProcFile(const char* path, size_t* lenOut) {
    int fd = os2RetryEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return nullptr;
    size_t cap = 4096, len = 0;
    char* buf = static_cast<char*>(malloc(cap));
    while (buf != nullptr) {
        if (cap - len < 2) {
            char* bigger = static_cast<char*>(realloc(buf, cap * 2));
            if (bigger == nullptr) {
                free(buf);
                buf = nullptr;
                break;
            }
            buf = bigger;
            cap *= 2;
        }
        ssize_t r = os2RetryEintr([&] { return read(fd, buf + len, cap - len - 2); });
        if (r < 0) {
            free(buf);
            buf = nullptr;
            break;
        }
        if (r == 0) break;
        len += (size_t)r;
    }
    close(fd);
    if (buf == nullptr) return nullptr;
    buf[len] = '\0';
    buf[len + 1] = '\0';
    *lenOut = len;
    return buf;
}

// The platform's command-line block: program name NUL, the arguments joined
// by single blanks NUL, and a final NUL.
char* buildCommandBlock() {
    size_t len = 0;
    char* raw = readProcFile("/proc/self/cmdline", &len);
    size_t nameLen = raw != nullptr ? strnlen(raw, len) : 0;
    char* block = static_cast<char*>(calloc(len + 3, 1));
    if (block == nullptr) {
        free(raw);
        static char empty[3] = {0, 0, 0};
        return empty;
    }
    if (raw != nullptr) {
        memcpy(block, raw, nameLen);
        size_t o = nameLen + 1;
        bool first = true;
        for (size_t i = nameLen + 1; i < len;) {
            size_t n = strnlen(raw + i, len - i);
            if (!first) block[o++] = ' ';
            memcpy(block + o, raw + i, n);
            o += n;
            first = false;
            i += n + 1;
        }
    }
    free(raw);
    return block;
}

// The environment block as the process received it: VAR=value NUL ... NUL.
char* buildEnvironmentBlock() {
    size_t len = 0;
    char* raw = readProcFile("/proc/self/environ", &len);
    if (raw != nullptr) return raw;  // already NUL-separated and NUL-ended
    size_t total = 2;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) total += strlen(*e) + 1;
    char* block = static_cast<char*>(calloc(total, 1));
    if (block == nullptr) {
        static char empty[2] = {0, 0};
        return empty;
    }
    size_t o = 0;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        size_t n = strlen(*e);
        memcpy(block + o, *e, n);
        o += n + 1;
    }
    return block;
}

// A forked child is a new process with a new thread id: its blocks must say
// so, not repeat the parent's numbers.
void afterFork() {
    gPib.pib_ulpid = (ULONG)getpid();
    gPib.pib_ulppid = (ULONG)getppid();
    tTib2.tib2_ultid = (ULONG)gettid();
}

void buildPib() {
    gPib.pib_ulpid = (ULONG)getpid();
    gPib.pib_ulppid = (ULONG)getppid();
    gPib.pib_hmte = kExeModule;
    gPib.pib_pchcmd = buildCommandBlock();
    gPib.pib_pchenv = buildEnvironmentBlock();
    gPib.pib_flstatus = 0;
    gPib.pib_ultype = 2;  // a windowed text-mode program
    pthread_atfork(nullptr, nullptr, afterFork);
}

void readyTib() {
    if (tTibReady) return;
    tTib2.tib2_ultid = (ULONG)gettid();
    tTib.tib_ptib2 = &tTib2;
    tTib.tib_version = 20;
    tTib.tib_ordinal = tTib2.tib2_ultid;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0) {
            tTib.tib_pstack = low;
            tTib.tib_pstacklimit = static_cast<char*>(low) + size;
        }
        pthread_attr_destroy(&attr);
    }
    tTibReady = true;
}

// ---- Module handles ------------------------------------------------------
// HMODULE is 32 bits, too small for an address: libraries found by address
// get small numbers in this table.
struct ModuleRow {
    const void* base;
    char path[1024];
};
const int kMaxModules = 64;
ModuleRow gModules[kMaxModules];
int gModuleCount = 0;
std::mutex gModuleMutex;

HMODULE moduleHandle(const void* base, const char* path) {
    std::lock_guard<std::mutex> lock(gModuleMutex);
    for (int i = 0; i < gModuleCount; i++) {
        if (gModules[i].base == base) return (HMODULE)(i + 2);
    }
    if (gModuleCount == kMaxModules) return NULLHANDLE;
    ModuleRow& row = gModules[gModuleCount];
    row.base = base;
    os2CopyText(row.path, sizeof row.path, path != nullptr ? path : "");
    return (HMODULE)(++gModuleCount + 1);
}

APIRET copyName(const char* name, ULONG cbName, PCHAR pch) {
    if (cbName == 0) return ERROR_BUFFER_OVERFLOW;
    return os2CopyText(pch, cbName, name) == 0 ? NO_ERROR : ERROR_BUFFER_OVERFLOW;
}

// ---- Priority ------------------------------------------------------------
thread_local bool tBaseNiceKnown = false;
thread_local int tBaseNice = 0;

// The nearest host scheduling for a class and level, as far as this process
// may: idle time runs only when nothing else wants the processor; the other
// classes are nice values below the thread's own starting value, the level
// adding up to four more steps. Refusals (raising priority needs privilege)
// leave the host setting as it was.
void applyHostPriority(ULONG cls, ULONG level) {
    pid_t tid = gettid();
    if (!tBaseNiceKnown) {
        errno = 0;
        int v = getpriority(PRIO_PROCESS, (id_t)tid);
        tBaseNice = (v == -1 && errno != 0) ? 0 : v;
        tBaseNiceKnown = true;
    }
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    if (cls == PRTYC_IDLETIME) {
        sched_setscheduler(tid, SCHED_IDLE, &sp);
        return;
    }
    if (sched_getscheduler(tid) == SCHED_IDLE) sched_setscheduler(tid, SCHED_OTHER, &sp);
    int offset = cls == PRTYC_TIMECRITICAL ? -10 : cls == PRTYC_FOREGROUNDSERVER ? -5 : 0;
    int nice = tBaseNice + offset - (int)(level * 4 / 31);
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    setpriority(PRIO_PROCESS, (id_t)tid, nice);
}

// ---- Signals -------------------------------------------------------------
// kill() treats 0 and negative numbers as process groups; a platform
// process id never means a group.
bool validPid(PID pid) { return pid != 0 && pid <= (PID)INT_MAX; }

APIRET signalProcess(PID pid, int sig) {
    if (!validPid(pid)) return ERROR_INVALID_PROCID;
    if (kill((pid_t)pid, sig) != 0) return os2ApiretFromErrno(errno);
    return NO_ERROR;
}

// ---- Program start -------------------------------------------------------
// A started program is the layer's child; nobody above the layer waits for
// it, so a small thread does, and no zombie stays behind.
void* reapChild(void* arg) {
    pid_t pid = (pid_t)(intptr_t)arg;
    int status;
    os2RetryEintr([&] { return (int)waitpid(pid, &status, 0); });
    return nullptr;
}

void startReaper(pid_t pid) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    pthread_create(&t, &attr, reapChild, (void*)(intptr_t)pid);
    pthread_attr_destroy(&attr);
}

#define TC_EXIT 0
#define TC_TRAP 2
#define TC_KILLPROCESS 3

// argv for a program: the argument block's program name (else the file
// name), then the argument text split at blanks. No shell ever reads the
// text.
std::vector<std::string> argumentList(PCSZ pArg, PCSZ pName) {
    std::vector<std::string> args;
    const char* text = "";
    if (pArg != nullptr && pArg[0] != '\0') {
        args.push_back(pArg);
        text = pArg + strlen(pArg) + 1;
    } else {
        // An empty block may be a plain "" rather than a double NUL: nothing
        // behind its first NUL is read.
        args.push_back(pName);
    }
    for (const char* p = text; *p != '\0';) {
        while (*p == ' ' || *p == '\t') p++;
        const char* e = p;
        while (*e != '\0' && *e != ' ' && *e != '\t') e++;
        if (e > p) args.emplace_back(p, (size_t)(e - p));
        p = e;
    }
    return args;
}

// Starts the program: 0 with *pid, -1 when its attributes cannot be had,
// or the spawn's errno.
int spawnProgram(const char* host, ULONG execFlag, char* const* argv, char* const* envp, pid_t* pid) {
    // Detached: its own session.
    return os2SpawnFresh(pid, host, argv, envp, execFlag == EXEC_BACKGROUND ? POSIX_SPAWN_SETSID : 0);
}

// Waits for a synchronous program and fills its result codes.
APIRET awaitProgram(pid_t pid, RESULTCODES* pRes) {
    int status;
    if (os2RetryEintr([&] { return (int)waitpid(pid, &status, 0); }) < 0)
        return os2ApiretFromErrno(errno);
    if (pRes != nullptr) {
        if (WIFEXITED(status)) {
            pRes->codeTerminate = TC_EXIT;
            pRes->codeResult = (ULONG)WEXITSTATUS(status);
        } else {
            int sig = WTERMSIG(status);
            bool trap = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
            pRes->codeTerminate = trap ? TC_TRAP : TC_KILLPROCESS;
            pRes->codeResult = (ULONG)sig;
        }
    }
    return NO_ERROR;
}

}  // namespace

APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
    if (pptib != nullptr) {
        readyTib();
        *pptib = &tTib;
    }
    if (pppib != nullptr) {
        pthread_once(&gPibOnce, buildPib);
        *pppib = &gPib;
    }
    return NO_ERROR;
}

APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch) {
    if (pch == nullptr) return ERROR_INVALID_PARAMETER;
    if (hmod == kExeModule) {
        char path[4096];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n < 0) return os2ApiretFromErrno(errno);
        path[n] = '\0';
        return copyName(path, cbName, pch);
    }
    char path[sizeof gModules[0].path];
    {
        std::lock_guard<std::mutex> lock(gModuleMutex);
        int i = (int)hmod - 2;
        if (hmod < 2 || i >= gModuleCount) return ERROR_INVALID_HANDLE;
        memcpy(path, gModules[i].path, sizeof path);
    }
    return copyName(path, cbName, pch);
}

APIRET DosQueryModFromEIP(PHMODULE phMod, PULONG pObjNum, ULONG buffLen, PCHAR pBuff,
                          PULONG pOffset, uintptr_t address) {
    if (phMod != nullptr) *phMod = NULLHANDLE;
    if (address == 0) return ERROR_INVALID_ADDRESS;
    Dl_info info;
    struct link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return ERROR_INVALID_ADDRESS;
    // The main program's link map has an empty name.
    HMODULE h = (map->l_name == nullptr || map->l_name[0] == '\0')
                    ? kExeModule
                    : moduleHandle(info.dli_fbase, info.dli_fname ? info.dli_fname : map->l_name);
    if (h == NULLHANDLE) return ERROR_NOT_ENOUGH_MEMORY;
    if (phMod != nullptr) *phMod = h;
    if (pObjNum != nullptr) *pObjNum = 0;  // no object numbering on this host
    if (pOffset != nullptr) *pOffset = (ULONG)(address - reinterpret_cast<uintptr_t>(info.dli_fbase));
    if (pBuff != nullptr && buffLen > 0) return DosQueryModuleName(h, buffLen, pBuff);
    return NO_ERROR;
}

APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG tid) {
    if (scope != PRTYS_THREAD) return ERROR_INVALID_SCOPE;
    if (ulClass > PRTYC_FOREGROUNDSERVER) return ERROR_INVALID_PCLASS;
    if (delta < PRTYD_MINIMUM || delta > PRTYD_MAXIMUM) return ERROR_INVALID_PDELTA;
    readyTib();
    if (tid != 0 && tid != tTib2.tib2_ultid) return ERROR_INVALID_THREADID;
    ULONG word = tTib2.tib2_ulpri;
    ULONG cls = ulClass == PRTYC_NOCHANGE ? (word >> 8) & 0xFF : ulClass;
    LONG level = (LONG)(word & 0xFF) + delta;
    if (level < 0) level = 0;
    if (level > PRTYD_MAXIMUM) level = PRTYD_MAXIMUM;
    tTib2.tib2_ulpri = (cls << 8) | (ULONG)level;
    applyHostPriority(cls, (ULONG)level);
    return NO_ERROR;
}

APIRET DosKillProcess(ULONG action, PID pid) {
    // The host keeps no record of a process's descendants to end with it.
    if (action == DKP_PROCESSTREE) return ERROR_NOT_SUPPORTED;
    if (action != DKP_PROCESS) return ERROR_INVALID_PARAMETER;
    return signalProcess(pid, SIGTERM);
}

APIRET DosSendSignalException(PID pid, ULONG exception) {
    if (exception == XCPT_SIGNAL_INTR) return signalProcess(pid, SIGINT);
    // Ctrl-Break is SIGQUIT (Ctrl-\) on this host.
    if (exception == XCPT_SIGNAL_BREAK) return signalProcess(pid, SIGQUIT);
    return ERROR_INVALID_PARAMETER;
}

APIRET DosExecPgm(PCHAR pObjname, LONG cbObjname, ULONG execFlag, PCSZ pArg, PCSZ pEnv,
                  RESULTCODES* pRes, PCSZ pName) {
    if (pRes != nullptr) memset(pRes, 0, sizeof *pRes);
    if (pObjname != nullptr && cbObjname > 0) memset(pObjname, 0, (size_t)cbObjname);
    if (pName == nullptr || pName[0] == '\0') return ERROR_FILE_NOT_FOUND;
    if (execFlag != EXEC_SYNC && execFlag != EXEC_ASYNC && execFlag != EXEC_BACKGROUND)
        return ERROR_INVALID_PARAMETER;
    char host[4096];
    APIRET rc = os2HostPath(pName, host, sizeof host);
    if (rc != NO_ERROR) return rc;

    std::vector<std::string> args = argumentList(pArg, pName);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envv;
    char** envp = environ;
    if (pEnv != nullptr) {
        for (const char* e = pEnv; *e != '\0'; e += strlen(e) + 1) envv.push_back(const_cast<char*>(e));
        envv.push_back(nullptr);
        envp = envv.data();
    }

    pid_t pid;
    const int err = spawnProgram(host, execFlag, argv.data(), envp, &pid);
    if (err < 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (err != 0) {
        if (pObjname != nullptr && cbObjname > 0) os2CopyText(pObjname, (size_t)cbObjname, pName);
        return os2ApiretFromErrno(err);
    }
    if (execFlag != EXEC_SYNC) {
        if (pRes != nullptr) pRes->codeTerminate = (ULONG)pid;
        startReaper(pid);
        return NO_ERROR;
    }
    return awaitProgram(pid, pRes);
}

APIRET DosReplaceModule(PCSZ oldModule, PCSZ newModule, PCSZ backupModule) {
    (void)oldModule;
    (void)newModule;
    (void)backupModule;
    return NO_ERROR;
}

int os2SpawnFresh(pid_t* pid, const char* path, char* const* argv, char* const* envp, short extraFlags) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    // The program starts as a fresh one would, whatever this process blocks
    // (the pipe waits block the stop signals) or handles.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    const int err = posix_spawn(pid, path, nullptr, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    return err;
}

void os2StackTrim(void) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    FILE* maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr) return;
    uintptr_t low = 0;
    bool lineStart = true;
    char line[256];
    while (fgets(line, sizeof line, maps) != nullptr) {
        // Only the start of a line names a range; a long line comes in parts.
        const bool start = lineStart;
        lineStart = strchr(line, '\n') != nullptr;
        unsigned long from = 0, to = 0;
        if (start && sscanf(line, "%lx-%lx", &from, &to) == 2 && from <= here && here < to) {
            low = from;
            break;
        }
    }
    fclose(maps);
    // Our own frame and the calls below it stay: they lie within the margin.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t margin = page;
    if (low == 0 || here < low + margin) return;
    const uintptr_t end = (here - margin) & ~(page - 1);
    if (end > low) madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}
