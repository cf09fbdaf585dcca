// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The code space as data: one row per result code with its text, one row per
// platform return code or socket error number with the library code it
// becomes. Everything else here only looks rows up and records the platform
// codes the mapping lacks.
#include "kxlib/util/kxerror.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxsystem.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2errno.h"

const kxCodeText kxCodeTexts[] = {
#define KX_RC_TEXT_ROW(name, code, text) {name, text},
    KX_RESULT_CODES(KX_RC_TEXT_ROW)
#undef KX_RC_TEXT_ROW
};
const unsigned kxCodeTextCount = sizeof(kxCodeTexts) / sizeof(kxCodeTexts[0]);

// Platform return codes first, then the socket error numbers of the TCP/IP
// stack (10000 plus the BSD error number). 145 "Operation would block" has a
// text but no row leads to it: the stack reports 10035 as 103.
const kxSysRcRow kxSysRcRows[] = {
    {5, kRcPermissionDenied},  // ERROR_ACCESS_DENIED
    {183, kRcFileExists},  // ERROR_ALREADY_EXISTS
    {285, kRcFileExists},  // ERROR_DUPLICATE_NAME
    {2, kRcNotFound},  // ERROR_FILE_NOT_FOUND
    {95, kRcInterrupted},  // ERROR_INTERRUPT
    {487, kRcInvalidArgument},  // ERROR_INVALID_ADDRESS
    {6, kRcBadHandle},  // ERROR_INVALID_HANDLE
    {123, kRcInvalidName},  // ERROR_INVALID_NAME
    {87, kRcInvalidArgument},  // ERROR_INVALID_PARAMETER
    {212, kRcPermissionDenied},  // ERROR_LOCKED
    {8, kRcNoMemory},  // ERROR_NOT_ENOUGH_MEMORY
    {288, kRcPermissionDenied},  // ERROR_NOT_OWNER
    {21, kRcBusy},  // ERROR_NOT_READY
    {18, kRcNotFound},  // ERROR_NO_MORE_FILES
    {3, kRcNotFound},  // ERROR_PATH_NOT_FOUND
    {301, kRcBusy},  // ERROR_SEM_BUSY
    {187, kRcNotFound},  // ERROR_SEM_NOT_FOUND
    {32, kRcSharingViolation},  // ERROR_SHARING_VIOLATION
    {640, kRcTimedOut},  // ERROR_TIMEOUT
    {4, kRcTooManyOpenFiles},  // ERROR_TOO_MANY_OPEN_FILES
    // Socket error numbers.
    {10001, kRcNotPermitted},
    {10002, kRcNotFound},
    {10003, kRcNoSuchProcess},
    {10004, kRcInterrupted},
    {10005, kRcIoError},
    {10006, kRcDeviceNotConfigured},
    {10007, kRcArgumentListTooLong},
    {10008, kRcExecFormat},
    {10009, kRcBadHandle},
    {10010, kRcNoChildProcesses},
    {10011, kRcDeadlockAvoided},
    {10012, kRcNoMemory},
    {10013, kRcPermissionDenied},
    {10014, kRcBadAddress},
    {10015, kRcBlockDeviceRequired},
    {10016, kRcBusy},
    {10017, kRcFileExists},
    {10018, kRcCrossDeviceLink},
    {10019, kRcNotSupportedByDevice},
    {10020, kRcNotADirectory},
    {10021, kRcIsADirectory},
    {10022, kRcInvalidArgument},
    {10023, kRcTooManyOpenFilesInSystem},
    {10024, kRcTooManyOpenFiles},
    {10025, kRcInappropriateIoctl},
    {10026, kRcTextFileBusy},
    {10027, kRcFileTooLarge},
    {10028, kRcNoSpace},
    {10029, kRcIllegalSeek},
    {10030, kRcReadOnlyFileSystem},
    {10031, kRcTooManyLinks},
    {10032, kRcConnectionLost},
    {10033, kRcOutOfDomain},
    {10034, kRcOutOfRange},
    {10035, kRcTryAgain},
    {10036, kRcInProgress},
    {10037, kRcInProgress},
    {10038, kRcBadHandle},
    {10039, kRcDestinationAddressRequired},
    {10040, kRcMessageTooLong},
    {10041, kRcProtocolWrongType},
    {10042, kRcProtocolNotAvailable},
    {10043, kRcProtocolNotSupported},
    {10044, kRcSocketTypeNotSupported},
    {10045, kRcNotSupported},
    {10046, kRcProtocolFamilyNotSupported},
    {10047, kRcAddressFamilyNotSupported},
    {10048, kRcAddressInUse},
    {10049, kRcAddressNotAvailable},
    {10050, kRcNetworkDown},
    {10051, kRcNetworkUnreachable},
    {10052, kRcNetworkReset},
    {10053, kRcConnectionAborted},
    {10054, kRcConnectionReset},
    {10055, kRcNoBufferSpace},
    {10056, kRcAlreadyConnected},
    {10057, kRcNotConnected},
    {10058, kRcSendAfterShutdown},
    {10059, kRcTooManyReferences},
    {10060, kRcTimedOut},
    {10061, kRcConnectionRefused},
    {10062, kRcSymlinkLoop},
    {10063, kRcNameTooLong},
    {10064, kRcHostDown},
    {10065, kRcNoRouteToHost},
    {10066, kRcDirectoryNotEmpty},
    {10067, kRcTooManyProcesses},
    {10068, kRcTooManyUsers},
    {10069, kRcQuotaExceeded},
    {10070, kRcStaleFileHandle},
    {10071, kRcRemotePathTooDeep},
    {10072, kRcRpcBadStruct},
    {10073, kRcRpcBadVersion},
    {10074, kRcRpcProgramUnavailable},
    {10075, kRcRpcProgramVersion},
    {10076, kRcRpcBadProcedure},
    {10077, kRcNoLocks},
    {10078, kRcNotImplemented},
    {10079, kRcInappropriateFileType},
    {10080, kRcAuthenticationError},
    {10081, kRcNeedAuthenticator},
    {10100, kRcSystemError},
};
const unsigned kxSysRcRowCount = sizeof(kxSysRcRows) / sizeof(kxSysRcRows[0]);

namespace {

const char kSysRcLog[] = "sysrc-os2.log";

// The system's text of this thread's last number that the mapping lacked:
// 299 alone says only "Error", and every thread reports its own failures.
thread_local char unmappedText[128] = "";

// A code the mapping lacks is kept for whoever extends the table: one line
// in the current directory, then three rising tones so that somebody at the
// console notices. A file that cannot be opened drops the record silently;
// the caller gets 299 either way.
void recordUnknownSysRc(int32_t sysrc) {
    FILE* f = nullptr;
    if (kxOpen(&f, kSysRcLog, "a", "n", 0) != 0 || !f) return;
    char stamp[80];
    time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0)
        stamp[0] = '\0';
    uint32_t bits = static_cast<uint32_t>(sysrc);
    fprintf(f, "%s SysRC=0x%08X  %d  %u\n", stamp, bits, sysrc, bits);
    fclose(f);
    kxBeep(800, 100);
    kxBeep(850, 100);
    kxBeep(900, 100);
}

}  // namespace

const char* kxErrorText(int32_t code) {
    if (code == kRcError && unmappedText[0] != '\0') return unmappedText;
    for (unsigned i = 0; i < kxCodeTextCount; ++i)
        if (kxCodeTexts[i].code == code) return kxCodeTexts[i].text;
    return "Unknown Error";
}

int32_t kxMapSysRc(int32_t sysrc) {
    if (sysrc == 0) return 0;
    for (unsigned i = 0; i < kxSysRcRowCount; ++i)
        if (kxSysRcRows[i].sysrc == sysrc) return kxSysRcRows[i].code;
    // Asked before the record is written: writing it may translate a
    // failure of its own.
    if (os2SysRcText(sysrc, unmappedText, sizeof unmappedText) != 0) unmappedText[0] = '\0';
    recordUnknownSysRc(sysrc);
    return kRcError;
}

namespace {

enum RcClass { RC_GONE, RC_OUTAGE };

// The classification: one row per code that has a class; every other code
// is neither gone nor an outage.
struct RcClassRow {
    int32_t code;
    RcClass kind;
    const char* word;  // the operator's word, for an outage
};
const RcClassRow kRcClasses[] = {
    {kRcConnectionReset, RC_GONE, nullptr},
    {kRcConnectionAborted, RC_GONE, nullptr},
    {kRcNetworkReset, RC_GONE, nullptr},
    // A send into a connection the peer had reset (the broken pipe).
    {kRcConnectionLost, RC_GONE, nullptr},
    // The half-close of a connection the peer had reset.
    {kRcNotConnected, RC_GONE, nullptr},
    {kRcConnectionRefused, RC_OUTAGE, "refused"},
    {kRcTimedOut, RC_OUTAGE, "timed out"},
    {kRcNetworkDown, RC_OUTAGE, "no route"},
    {kRcNetworkUnreachable, RC_OUTAGE, "no route"},
    {kRcHostDown, RC_OUTAGE, "no route"},
    {kRcNoRouteToHost, RC_OUTAGE, "no route"},
    // What a failed name look-up gives: the resolver's "Temporary failure in
    // name resolution" and its "Name or service not known" alike, as a name
    // server may answer either for a moment.
    {kRcNotFound, RC_OUTAGE, "host not found"},
};

const RcClassRow* classOf(int32_t code) {
    for (const RcClassRow& row : kRcClasses)
        if (row.code == code) return &row;
    return nullptr;
}

}  // namespace

bool kxRcConnectionGone(int32_t code) {
    const RcClassRow* row = classOf(code);
    return row != nullptr && row->kind == RC_GONE;
}

bool kxRcOutage(int32_t code) {
    const RcClassRow* row = classOf(code);
    return row != nullptr && row->kind == RC_OUTAGE;
}

const char* kxRcWord(int32_t code) {
    const RcClassRow* row = classOf(code);
    return row != nullptr && row->word != nullptr ? row->word : kxErrorText(code);
}

namespace {

kxFatalHandler fatalHandler = nullptr;

}  // namespace

void kxSetFatalHandler(kxFatalHandler handler) { fatalHandler = handler; }

void kxFatalBelowLog(int32_t exitCode, const char* message) {
    if (fatalHandler) fatalHandler(exitCode, message);
    fprintf(stderr, "%s\n", message ? message : "");
    exit(exitCode);
}
