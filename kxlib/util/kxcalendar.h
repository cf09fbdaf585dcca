// SPDX-License-Identifier: Apache-2.0
// Calendar arithmetic without time zones: the clock as a record, weekday,
// day of the year, and dates to and from seconds since 1970.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXCALENDAR_H
#define KXLIB_UTIL_KXCALENDAR_H

#include <cstdint>
#include <ctime>

struct kxDateTime {
    uint32_t year, month, day, hour, minute, second, msec, wday, yday, secs;
    double time;
};

// Broken-down time, the layout of the standard tm's first nine fields.
struct kxTm {
    int32_t tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

// Reads the clock into dt (or a record of its own for null); returns
// secs + msec / 1000. Cannot fail.
double kxGetDateTime(kxDateTime* dt);
// The clock's time; secs and msec are optional outputs.
double kxTimeNow(uint32_t* secs, uint32_t* msec);
// 0 = Sunday; true weekday from 1900-03-01 to 2100-02-28 (four-year rule).
// A month outside 1-12 counts as January here, in kxDayOfYear and so in
// kxDateToSeconds: in the table look-ups and in the leap-day steps alike.
uint32_t kxWeekday(uint32_t year, uint32_t month, uint32_t day);
// 1 = 1 January; Gregorian leap years.
uint32_t kxDayOfYear(uint32_t year, uint32_t month, uint32_t day);
// Seconds since 1970-01-01 00:00:00 in unsigned 32-bit arithmetic; exact for
// 1970 to 2100, wraps outside.
uint32_t kxDateToSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                         uint32_t minute, uint32_t second);
// Fills tm (ignored when null); exact up to 2100-02-28 23:59:59.
void kxSecondsToDate(uint32_t seconds, kxTm* tm);

// The local time of now (the runtime's broken-down time, copied out under a
// lock because the runtime keeps it in one shared record).
void kxLocalNow(std::tm* out);

#endif
