// SPDX-License-Identifier: Apache-2.0
// Console size, tones, pauses, the memory probe and process settings.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXSYSTEM_H
#define KXLIB_UTIL_KXSYSTEM_H

#include <cstdint>

// Console columns and rows; 299 when there is no console (outputs then 0).
int32_t kxGetConsoleSize(uint32_t* columns, uint32_t* rows);
// Sets columns and rows (vertical resolution 480 above 28 rows, else 400);
// 299 when the console refuses.
int32_t kxSetConsoleSize(uint32_t columns, uint32_t rows);
uint32_t kxBeep(uint32_t frequency, uint32_t durationMs);  // platform code, unmapped
uint32_t kxSleep(uint32_t msec);                           // platform code, unmapped
// Bytes readable from start, stepping forward (direction >= 0) or backward,
// up to count; stops at the first unreadable byte. 0 for count 0. No fault
// handler is involved: the platform asks the kernel.
uint32_t kxReadableBytes(const void* start, uint32_t count, int32_t direction);
int32_t kxSetMaxFH(uint32_t count);   // mapped code
int32_t kxSetProcessCp(uint32_t cp);  // mapped code
// array[0] receives the number of code pages stored from array[1] on (room
// for n - 1). 1 for n 0 or no array, else 0.
int32_t kxQueryCp(uint32_t n, uint32_t* array);
uint32_t kxDisableHardErrors(void);  // platform code, unmapped

#endif
