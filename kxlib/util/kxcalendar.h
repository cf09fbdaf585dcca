// Calendar arithmetic without time zones: the clock as a record, weekday,
// day of the year, and dates to and from seconds since 1970.
//
// This file holds only operating-system-independent code.
#ifndef KXLIB_UTIL_KXCALENDAR_H
#define KXLIB_UTIL_KXCALENDAR_H

#include <cstdint>

struct kxDateTime {
    uint32_t year, month, day, hour, minute, second, msec, wday, yday, secs;
    double time;
};

// Broken-down time, the layout of the standard tm's first nine fields.
struct kxTm {
    int32_t tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

double kxGetDateTime(kxDateTime* dt);
double kxTimeNow(uint32_t* secs, uint32_t* msec);
uint32_t kxWeekday(uint32_t year, uint32_t month, uint32_t day);
uint32_t kxDayOfYear(uint32_t year, uint32_t month, uint32_t day);
uint32_t kxDateToSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                         uint32_t minute, uint32_t second);
void kxSecondsToDate(uint32_t seconds, kxTm* tm);

#endif
