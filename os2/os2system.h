// SPDX-License-Identifier: Apache-2.0
// Small process-wide services: sleep, tone, hard-error flag, clock, file
// handle limit, code pages.
#ifndef OS2_OS2SYSTEM_H
#define OS2_OS2SYSTEM_H

#include "os2def.h"

// Sleeps msec milliseconds; a handled signal (a stop, for one) ends it early
// with ERROR_INTERRUPT.
APIRET DosSleep(ULONG msec);
// The bell character to standard error when that is a terminal; silent
// otherwise. Returns after the duration has passed only when it rang.
APIRET DosBeep(ULONG frequency, ULONG duration);
// Stores the hard-error flag (no pop-ups exist here).
#define FERR_DISABLEHARDERR 0x0000
#define FERR_ENABLEHARDERR 0x0001
APIRET DosError(ULONG flags);
ULONG os2HardErrorFlags(void);

struct DATETIME {
    UCHAR hours;
    UCHAR minutes;
    UCHAR seconds;
    UCHAR hundredths;
    UCHAR day;
    UCHAR month;
    USHORT year;
    SHORT timezone;  // minutes west of UTC
    UCHAR weekday;   // 0 = Sunday
};
// The local clock, hundredths included. ERROR_INVALID_PARAMETER for null.
APIRET DosGetDateTime(DATETIME* dt);

// Raises the soft RLIMIT_NOFILE to count. As on the platform the limit is
// never lowered (ERROR_INVALID_PARAMETER); above the hard limit:
// ERROR_NOT_ENOUGH_MEMORY.
APIRET DosSetMaxFH(ULONG count);

// Code pages: IBM numbers; a UTF-8 locale (LC_ALL, LC_CTYPE or LANG naming
// UTF-8) is 1208, otherwise 850. The prepared code pages are the locale's
// and, beside 1208, 850. DosSetProcessCp accepts a prepared one, else
// ERROR_INVALID_PARAMETER. DosQueryCp stores the process code page and then
// the prepared ones, as many as cb bytes hold, and their byte count in
// *pcCP; ERROR_BUFFER_OVERFLOW when not all fitted.
APIRET DosSetProcessCp(ULONG cp);
APIRET DosQueryCp(ULONG cb, PULONG arCP, PULONG pcCP);

// Readable bytes from p in direction dir (>= 0 forward, < 0 backward), probed
// through the kernel (process_vm_readv on this process, or a copy into a pipe
// where that call is not permitted; no fault handler): stops at the first
// unmapped or unreadable byte. A count of 0 reads nothing. Never fails.
ULONG os2ReadableBytes(const void* p, ULONG count, LONG dir);

#endif
