// The library's one code space: result codes, their texts, the mapping of
// platform return codes and socket error numbers. It sits at the bottom of
// the library so that util, log and socket all report in it; the fatal
// exits, which log, are kxlib/log/kxfatal.h.
//
// Error policy of the whole library: recoverable failures return a result
// code (0 success, -1 end of file, 101..299 conditions); a broken invariant
// ends the process through kxFatal/kxCheck with a clear log line; nothing
// throws.
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXERROR_H
#define KXLIB_UTIL_KXERROR_H

#include <cstdint>

// Text of a code; "Unknown Error" for a code without one. Never null. For
// 299 it is the system's own text of the calling thread's last unmapped
// number ("No space left on device") when the system named one, else
// "Error"; that text stays valid until the thread's next kxMapSysRc.
const char* kxErrorText(int32_t code);
// Library code of a platform return code or socket error number (0 for 0).
// A number the table lacks gives 299 and is recorded in "sysrc-os2.log" in
// the current directory with three rising tones; its system text is kept
// for this thread's kxErrorText(299), as the code alone no longer tells the
// cause.
int32_t kxMapSysRc(int32_t sysrc);

// The exit for a broken invariant found below the log (the library's util
// helpers): the message goes through the handler that the log installs when
// it is linked (kxFatal), else to standard error, and the process ends with
// exitCode. Keeps util independent of the log.
typedef void (*kxFatalHandler)(int32_t exitCode, const char* message);
void kxSetFatalHandler(kxFatalHandler handler);
[[noreturn]] void kxFatalBelowLog(int32_t exitCode, const char* message);

// The tables, for tests and tools that walk them.
struct kxCodeText {
    int32_t code;
    const char* text;
};
struct kxSysRcRow {
    int32_t sysrc;
    int32_t code;
};
extern const kxCodeText kxCodeTexts[];
extern const unsigned kxCodeTextCount;
extern const kxSysRcRow kxSysRcRows[];
extern const unsigned kxSysRcRowCount;

#endif
