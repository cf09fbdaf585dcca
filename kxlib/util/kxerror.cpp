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
    {0, "Ok"},
    {101, "Argument list too long"},
    {102, "Permission denied"},
    {103, "Resource temporarily unavailable"},
    {104, "Bad file descriptor"},
    {105, "Bad message"},
    {106, "Device or resource busy"},
    {107, "No child processes"},
    {108, "Resource deadlock avoided"},
    {109, "Numerical argument out of domain"},
    {110, "File exists"},
    {111, "Bad address"},
    {112, "File too large"},
    {113, "Operation now in progress"},
    {114, "Interrupted system call"},
    {115, "Invalid argument"},
    {116, "Input/output error"},
    {117, "Is a directory"},
    {118, "Too many open files"},
    {119, "Too many links"},
    {120, "Message too long"},
    {121, "File name too long"},
    {122, "Too many open files in system"},
    {123, "Operation not supported by device"},
    {124, "No such file or directory"},
    {125, "Exec format error"},
    {126, "No locks available"},
    {127, "Cannot allocate memory"},
    {128, "No space left on device"},
    {129, "Function not implemented"},
    {130, "Not a directory"},
    {131, "Directory not empty"},
    {132, "Inappropriate ioctl for device"},
    {133, "Device not configured"},
    {134, "Operation not permitted"},
    {135, "Connection Lost"},
    {136, "Numerical result out of range"},
    {137, "Read-only file system"},
    {138, "Illegal seek"},
    {139, "No such process"},
    {140, "Connection timed out"},
    {141, "Invalid cross-device link"},
    {142, "Sharing violation"},
    {143, "Block device required"},
    {144, "Text file busy"},
    {145, "Operation would block"},
    {146, "Destination address required"},
    {147, "Protocol wrong type for socket"},
    {148, "Protocol not available"},
    {149, "Protocol not supported"},
    {150, "Socket type not supported"},
    {151, "Operation not supported"},
    {152, "Protocol family not supported"},
    {153, "Address family not supported by protocol family"},
    {154, "Address already in use"},
    {155, "Can't assign requested address"},
    {156, "Network is down"},
    {157, "Network is unreachable"},
    {158, "Network dropped connection on reset"},
    {159, "Software caused connection abort"},
    {160, "Connection reset by peer"},
    {161, "No buffer space available"},
    {162, "Socket is already connected"},
    {163, "Socket is not connected"},
    {164, "Can't send after socket shutdown"},
    {165, "Too many references: can't splice"},
    {166, "Connection refused"},
    {167, "Too many levels of symbolic links"},
    {168, "Host is down"},
    {169, "No route to host"},
    {170, "Too many processes"},
    {171, "Too many users"},
    {172, "Disc quota exceeded"},
    {173, "Stale NFS file handle"},
    {174, "Too many levels of remote in path"},
    {175, "RPC struct is bad"},
    {176, "RPC version wrong"},
    {177, "RPC prog. not avail"},
    {178, "Program version wrong"},
    {179, "Bad procedure for program"},
    {180, "Inappropriate file type or format"},
    {181, "Authentication error"},
    {182, "Need authenticator"},
    {200, "Protocol error"},
    {201, "Buffer overflow"},
    {202, "Invalid name"},
    {203, "Checksum or Data Error"},
    {298, "System Error"},
    {299, "Error"},
    {-1, "End Of File"},
};
const unsigned kxCodeTextCount = sizeof(kxCodeTexts) / sizeof(kxCodeTexts[0]);

// Platform return codes first, then the socket error numbers of the TCP/IP
// stack (10000 plus the BSD error number). 145 "Operation would block" has a
// text but no row leads to it: the stack reports 10035 as 103.
const kxSysRcRow kxSysRcRows[] = {
    {5, 102},  // ERROR_ACCESS_DENIED
    {183, 110},  // ERROR_ALREADY_EXISTS
    {285, 110},  // ERROR_DUPLICATE_NAME
    {2, 124},  // ERROR_FILE_NOT_FOUND
    {95, 114},  // ERROR_INTERRUPT
    {487, 115},  // ERROR_INVALID_ADDRESS
    {6, 104},  // ERROR_INVALID_HANDLE
    {123, 202},  // ERROR_INVALID_NAME
    {87, 115},  // ERROR_INVALID_PARAMETER
    {212, 102},  // ERROR_LOCKED
    {8, 127},  // ERROR_NOT_ENOUGH_MEMORY
    {288, 102},  // ERROR_NOT_OWNER
    {21, 106},  // ERROR_NOT_READY
    {18, 124},  // ERROR_NO_MORE_FILES
    {3, 124},  // ERROR_PATH_NOT_FOUND
    {301, 106},  // ERROR_SEM_BUSY
    {187, 124},  // ERROR_SEM_NOT_FOUND
    {32, 142},  // ERROR_SHARING_VIOLATION
    {640, 140},  // ERROR_TIMEOUT
    {4, 118},  // ERROR_TOO_MANY_OPEN_FILES
    // Socket error numbers.
    {10001, 134},
    {10002, 124},
    {10003, 139},
    {10004, 114},
    {10005, 116},
    {10006, 133},
    {10007, 101},
    {10008, 125},
    {10009, 104},
    {10010, 107},
    {10011, 108},
    {10012, 127},
    {10013, 102},
    {10014, 111},
    {10015, 143},
    {10016, 106},
    {10017, 110},
    {10018, 141},
    {10019, 123},
    {10020, 130},
    {10021, 117},
    {10022, 115},
    {10023, 122},
    {10024, 118},
    {10025, 132},
    {10026, 144},
    {10027, 112},
    {10028, 128},
    {10029, 138},
    {10030, 137},
    {10031, 119},
    {10032, 135},
    {10033, 109},
    {10034, 136},
    {10035, 103},
    {10036, 113},
    {10037, 113},
    {10038, 104},
    {10039, 146},
    {10040, 120},
    {10041, 147},
    {10042, 148},
    {10043, 149},
    {10044, 150},
    {10045, 151},
    {10046, 152},
    {10047, 153},
    {10048, 154},
    {10049, 155},
    {10050, 156},
    {10051, 157},
    {10052, 158},
    {10053, 159},
    {10054, 160},
    {10055, 161},
    {10056, 162},
    {10057, 163},
    {10058, 164},
    {10059, 165},
    {10060, 140},
    {10061, 166},
    {10062, 167},
    {10063, 121},
    {10064, 168},
    {10065, 169},
    {10066, 131},
    {10067, 170},
    {10068, 171},
    {10069, 172},
    {10070, 173},
    {10071, 174},
    {10072, 175},
    {10073, 176},
    {10074, 177},
    {10075, 178},
    {10076, 179},
    {10077, 126},
    {10078, 129},
    {10079, 180},
    {10080, 181},
    {10081, 182},
    {10100, 298},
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
    if (code == 299 && unmappedText[0] != '\0') return unmappedText;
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
    return 299;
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
