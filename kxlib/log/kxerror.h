// The library's one code space: result codes, their texts, the mapping of
// platform return codes and socket error numbers, and the fatal exits.
//
// Error policy of the whole library: recoverable failures return a result
// code (0 success, -1 end of file, 101..299 conditions); a broken invariant
// ends the process through kxFatal/kxCheck with a clear log line; nothing
// throws.
// This file holds only operating-system-independent code.
#ifndef KXLIB_LOG_KXERROR_H
#define KXLIB_LOG_KXERROR_H

#include <cstdint>

// Text of a code; "Unknown Error" for a code without one. Never null.
const char* kxErrorText(int32_t code);
// Library code of a platform return code or socket error number (0 for 0).
// A number the table lacks gives 299 and is recorded in "sysrc-os2.log" in
// the current directory with three rising tones.
int32_t kxMapSysRc(int32_t sysrc);

// Logs one "E" line through theLog and ends the process with exitCode, also
// when the log cannot be written. Message cut at 511 characters.
[[noreturn]] void kxFatal(int32_t exitCode, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Returns when condition is 0; else logs "Err=..." with the calling module's
// path and ends the process with 254.
void kxCheck(uint32_t condition, uint32_t line, const char* file, const char* timestamp,
             const char* function);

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
