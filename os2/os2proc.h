// SPDX-License-Identifier: Apache-2.0
// Process and thread information, modules, priority, signals to processes,
// detached program start and module replacement.
#ifndef OS2_OS2PROC_H
#define OS2_OS2PROC_H

#include <cstdint>
#include "os2def.h"

struct TIB2 {
    ULONG tib2_ultid;   // kernel thread id (gettid)
    ULONG tib2_ulpri;   // priority word: class in bits 8-15, level in bits 0-7
};
struct TIB {
    PVOID tib_pexchain;
    PVOID tib_pstack;
    PVOID tib_pstacklimit;
    TIB2* tib_ptib2;
    ULONG tib_version;
    ULONG tib_ordinal;
};
struct PIB {
    ULONG pib_ulpid;
    ULONG pib_ulppid;
    HMODULE pib_hmte;   // module handle of the executable
    PCHAR pib_pchcmd;   // name NUL arguments (joined by blanks) NUL NUL
    PCHAR pib_pchenv;   // VAR=value NUL ... NUL
    ULONG pib_flstatus;
    ULONG pib_ultype;
};
typedef TIB* PTIB;
typedef PIB* PPIB;

// The thread block is per thread; the process block is built once (the
// command-line block from /proc/self/cmdline, the environment block as the
// process received it) and its ids are renewed in a forked child. Either
// output may be null. Always NO_ERROR.
APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib);

// Full path of a module (the executable's handle gives /proc/self/exe).
// ERROR_BUFFER_OVERFLOW when it does not fit (the buffer then holds the cut,
// terminated path), ERROR_INVALID_HANDLE for an unknown handle.
APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch);
// Module that holds an address (dladdr). Fills the handle and, when the
// buffer is given, the module's full path. ERROR_INVALID_ADDRESS when the
// address lies in no module.
APIRET DosQueryModFromEIP(PHMODULE phMod, PULONG pObjNum, ULONG buffLen,
                          PCHAR pBuff, PULONG pOffset, uintptr_t address);

#define PRTYS_PROCESS 0
#define PRTYS_PROCESSTREE 1
#define PRTYS_THREAD 2
#define PRTYC_NOCHANGE 0
#define PRTYC_IDLETIME 1
#define PRTYC_REGULAR 2
#define PRTYC_TIMECRITICAL 3
#define PRTYC_FOREGROUNDSERVER 4
#define PRTYD_MINIMUM (-31)
#define PRTYD_MAXIMUM 31

// Thread scope only (tid 0 = caller). Stores the priority word for the thread
// and applies the nearest host scheduling as far as permitted: idle ->
// SCHED_IDLE, regular -> normal with a nice value from the level, others best
// effort. The default word is regular, level 0; delta is added to the
// thread's level and the sum kept within 0..31. Bad arguments give
// ERROR_INVALID_SCOPE, ERROR_INVALID_PCLASS, ERROR_INVALID_PDELTA or
// ERROR_INVALID_THREADID (another thread's id); a host refusal does not fail
// the call.
APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG tid);

#define DKP_PROCESSTREE 0
#define DKP_PROCESS 1
#define XCPT_SIGNAL_INTR 1
#define XCPT_SIGNAL_KILLPROC 3
#define XCPT_SIGNAL_BREAK 4

// SIGTERM to that process only (DKP_PROCESS; DKP_PROCESSTREE gives
// ERROR_NOT_SUPPORTED). A process id of 0 or above INT_MAX, which kill()
// would take for a process group, gives ERROR_INVALID_PROCID.
APIRET DosKillProcess(ULONG action, PID pid);
// XCPT_SIGNAL_INTR -> SIGINT, XCPT_SIGNAL_BREAK -> SIGQUIT; any other
// exception ERROR_INVALID_PARAMETER. Process ids as DosKillProcess.
APIRET DosSendSignalException(PID pid, ULONG exception);

struct RESULTCODES {
    ULONG codeTerminate;  // for EXEC_BACKGROUND: the new process id
    ULONG codeResult;
};
#define EXEC_SYNC 0
#define EXEC_ASYNC 1
#define EXEC_ASYNCRESULT 2
#define EXEC_TRACE 3
#define EXEC_BACKGROUND 4

// Starts pName detached (its own session) with posix_spawn. argv is the
// program name followed by the argument text of pArg (the block: name NUL
// text NUL NUL) split at blanks; no shell sees the text. pEnv null: inherit.
// The program starts with no signal blocked and all signals at their
// defaults. EXEC_BACKGROUND and EXEC_ASYNC put the new process id in
// codeTerminate and the layer reaps the child when it ends (no zombie
// stays); EXEC_SYNC waits and gives TC_EXIT (0) and the exit code, or
// TC_TRAP (2) / TC_KILLPROCESS (3) and the signal number. Other flags give
// ERROR_INVALID_PARAMETER; a failed start the mapped errno, with pName
// copied into pObjname.
APIRET DosExecPgm(PCHAR pObjname, LONG cbObjname, ULONG execFlag, PCSZ pArg,
                  PCSZ pEnv, RESULTCODES* pRes, PCSZ pName);

// Nothing to do on this host: a running module file may be replaced anyway.
APIRET DosReplaceModule(PCSZ oldModule, PCSZ newModule, PCSZ backupModule);

// Gives the pages of the calling thread's stack below the caller's frame
// back to the host. Deep calls that have returned (a start-up's walks of
// long paths) leave their pages dirty for as long as the process lives;
// the next call that reaches down there gets fresh zeroed pages. Nothing
// is given back when the stack cannot be found in the process's map.
void os2StackTrim(void);

#endif
