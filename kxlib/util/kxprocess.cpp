// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Process identities, module names, priority, signals and program start on
// top of the platform's process services. Arguments outside the small
// tables below are refused before any call is made.
#include "kxlib/util/kxprocess.h"

#include <cstdlib>
#include <cstring>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxpath.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2proc.h"

namespace {

const ULONG kModuleNameSize = 256;
const ULONG kHostPathSize = 4096;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void kxProcessInfo(uint32_t* ppid, uint32_t* pid, uint32_t* tid, char** cmdLine, char** env,
                   char* exePath, int32_t* prtyClass, int32_t* prtyLevel) {
    PTIB tib = nullptr;
    PPIB pib = nullptr;
    DosGetInfoBlocks(&tib, &pib);
    if (ppid) *ppid = pib ? pib->pib_ulppid : 0;
    if (pid) *pid = pib ? pib->pib_ulpid : 0;
    if (cmdLine) *cmdLine = pib ? pib->pib_pchcmd : nullptr;
    if (env) *env = pib ? pib->pib_pchenv : nullptr;
    if (exePath) {
        exePath[0] = '\0';
        if (pib && DosQueryModuleName(pib->pib_hmte, kModuleNameSize, exePath) != NO_ERROR)
            exePath[kModuleNameSize - 1] = '\0';  // whatever was left, terminated
    }
    TIB2* tib2 = tib ? tib->tib_ptib2 : nullptr;
    if (tid) *tid = tib2 ? tib2->tib2_ultid : 0;
    ULONG word = tib2 ? tib2->tib2_ulpri : 0;
    if (prtyClass) {
        static const char letters[] = "?BNTH";  // by platform class value 1-4
        ULONG cls = (word >> 8) & 0xFF;
        *prtyClass = (cls >= 1 && cls <= 4) ? letters[cls] : '?';
    }
    if (prtyLevel) *prtyLevel = static_cast<int32_t>(word & 0xFF);
}

char* kxModuleName(char* result, const char* parts, const void* address) {
    if (!result) return result;
    // The query gets room for any host path, so that the parts selected
    // from a long path are the right ones; only the result is cut to 255.
    char full[kHostPathSize];
    full[0] = '\0';
    if (!address) {
        PTIB tib = nullptr;
        PPIB pib = nullptr;
        DosGetInfoBlocks(&tib, &pib);
        if (pib && DosQueryModuleName(pib->pib_hmte, sizeof full, full) != NO_ERROR)
            full[sizeof full - 1] = '\0';
    } else {
        HMODULE hmod = 0;
        ULONG object = 0;
        ULONG offset = 0;
        char shortName[kModuleNameSize];
        shortName[0] = '\0';
        // Its own answer is not looked at: its 256-byte name buffer may be
        // too small while the module was found. An address in no module
        // leaves the handle 0 and the result empty.
        (void)DosQueryModFromEIP(&hmod, &object, kModuleNameSize, shortName, &offset,
                                 reinterpret_cast<uintptr_t>(address));
        if (hmod != NULLHANDLE && DosQueryModuleName(hmod, sizeof full, full) != NO_ERROR)
            full[sizeof full - 1] = '\0';
    }
    if (parts && parts[0] != '\0')
        kxSplitPathN(result, kModuleNameSize, full, parts);
    else
        kxCopyText(result, kModuleNameSize, full);
    return result;
}

char* kxArguments(char* result, uint32_t size) {
    char* cmd = nullptr;
    kxProcessInfo(nullptr, nullptr, nullptr, &cmd, nullptr, nullptr, nullptr, nullptr);
    static char empty[1] = "";
    char* p = empty;
    if (cmd) {
        p = cmd + strlen(cmd) + 1;  // behind the program name and its NUL
        while (isBlank(*p)) ++p;
    }
    if (!result) return p;
    if (size == 0) return result;
    // As the runtime's bounded copy: the rest of the size bytes are NULs.
    uint32_t i = 0;
    for (; i < size && p[i] != '\0'; ++i) result[i] = p[i];
    for (; i < size; ++i) result[i] = '\0';
    result[size - 1] = '\0';
    return result;
}

int32_t kxSetPriority(int32_t prtyClass, int32_t delta) {
    int32_t arg = prtyClass;
    if (arg >= 'a' && arg <= 'z') arg = arg - 'a' + 'A';
    ULONG cls;
    switch (arg) {
        case 1: case '1': case 'B': cls = PRTYC_IDLETIME; break;
        case 2: case '2': case 'N': cls = PRTYC_REGULAR; break;
        // The numbers run idle, regular, foreground server, time critical,
        // unlike the platform's class values.
        case 3: case '3': case 'H': cls = PRTYC_FOREGROUNDSERVER; break;
        case 4: case '4': case 'T': cls = PRTYC_TIMECRITICAL; break;
        default: return kRcInvalidArgument;
    }
    if (delta < PRTYD_MINIMUM) delta = PRTYD_MINIMUM;
    if (delta > PRTYD_MAXIMUM) delta = PRTYD_MAXIMUM;
    (void)DosSetPriority(PRTYS_THREAD, cls, delta, 0);
    return 0;
}

int32_t kxSignalProcess(uint32_t pid, int32_t signal) {
    // Process id 0 and ids beyond the signed range would reach the host as
    // "the whole process group" or "every process": refused.
    if (pid == 0 || pid > 0x7FFFFFFFu) return kRcInvalidArgument;
    APIRET rc;
    switch (signal) {
        case KX_SIGTERM: rc = DosKillProcess(DKP_PROCESS, pid); break;
        case KX_SIGINT: rc = DosSendSignalException(pid, XCPT_SIGNAL_INTR); break;
        case KX_SIGBREAK: rc = DosSendSignalException(pid, XCPT_SIGNAL_BREAK); break;
        default: return kRcInvalidArgument;
    }
    return kxMapSysRc(static_cast<int32_t>(rc));
}

char* kxMakeArgBlock(const char* program, const char* arguments, uint32_t* size) {
    if (size) *size = 0;
    if (!program) return nullptr;
    if (!arguments) arguments = "";
    size_t plen = strlen(program);
    size_t alen = strlen(arguments);
    size_t total = plen + alen + 4;
    if (total > 0xFFFFFFFFu) return nullptr;
    char* block = static_cast<char*>(calloc(total, 1));
    if (!block) return nullptr;
    memcpy(block, program, plen);
    memcpy(block + plen + 1, arguments, alen);
    if (size) *size = static_cast<uint32_t>(total);
    return block;
}

int32_t kxExecPgm(uint32_t* pid, const char* program, const char* arguments) {
    if (pid) *pid = 0;
    if (!program || program[0] == '\0') return kRcInvalidArgument;
    char* block = kxMakeArgBlock(program, arguments, nullptr);
    if (!block) return kRcNoMemory;
    char failedModule[kModuleNameSize];
    memset(failedModule, 0, sizeof failedModule);
    RESULTCODES result = {0, 0};
    APIRET rc = DosExecPgm(failedModule, static_cast<LONG>(sizeof failedModule), EXEC_BACKGROUND, block,
                           nullptr, &result, program);
    if (pid) *pid = result.codeTerminate;
    free(block);
    return kxMapSysRc(static_cast<int32_t>(rc));
}

int32_t kxReplaceModule(const char* name) {
    char file[kModuleNameSize];
    if (name && name[0] != '\0') {
        // A name that does not fit is not cut to some other file's name.
        if (strlen(name) >= sizeof file) return 0;
        kxCopyField(file, name);
    } else {
        kxProcessInfo(nullptr, nullptr, nullptr, nullptr, nullptr, file, nullptr, nullptr);
    }
    (void)DosReplaceModule(file, nullptr, nullptr);
    return 0;
}

int32_t kxReplaceModuleAt(const void* address) {
    char file[kModuleNameSize];
    kxModuleName(file, nullptr, address);
    (void)DosReplaceModule(file, nullptr, nullptr);
    return 0;
}
