// Console size, tones, pauses, the memory probe and process settings.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXSYSTEM_H
#define KXLIB_UTIL_KXSYSTEM_H

#include <cstdint>

int32_t kxGetConsoleSize(uint32_t* columns, uint32_t* rows);  // 0 or 299
int32_t kxSetConsoleSize(uint32_t columns, uint32_t rows);    // 0 or 299
uint32_t kxBeep(uint32_t frequency, uint32_t durationMs);      // platform code
uint32_t kxSleep(uint32_t msec);                               // platform code
uint32_t kxReadableBytes(const void* start, uint32_t count, int32_t direction);
int32_t kxSetMaxFH(uint32_t count);
int32_t kxSetProcessCp(uint32_t cp);
int32_t kxQueryCp(uint32_t n, uint32_t* array);  // 1 for n 0 or no array
uint32_t kxDisableHardErrors(void);

#endif
