// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Integer calendar arithmetic without time zones. All sums are unsigned
// 32-bit on purpose: seconds since 1970 stay exact up to 2100 and beyond the
// signed range (2038). Leap days before a year are counted by the four-year
// rule only, which is exact from 1 March 1900 to 28 February 2100.
#include "kxlib/util/kxcalendar.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "os2/os2system.h"

namespace {

const uint32_t kDaysBefore[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
// Common-year days before each month, modulo 7; index 0 is a placeholder.
const char kWeekdayKey[] = "x033614625035";

const uint32_t kSecondsPerYear = 31536000u;  // 365 days
const uint32_t kSecondsPerDay = 86400u;

bool gregorianLeap(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A month outside 1-12 would index beyond the tables; it counts as January,
// for every step that looks at the month (the table look-up and the leap-day
// step alike), so that such a date is always the same day as in January.
uint32_t knownMonth(uint32_t month) { return (month >= 1 && month <= 12) ? month : 1; }

}  // namespace

uint32_t kxWeekday(uint32_t year, uint32_t month, uint32_t day) {
    month = knownMonth(month);
    uint32_t adjust = ((month == 1 || month == 2) && year % 4 == 0) ? 1u : 0u;
    uint32_t key = static_cast<uint32_t>(kWeekdayKey[month] - '0');
    return (day + year + year / 4 + key - adjust + 5u) % 7u;
}

uint32_t kxDayOfYear(uint32_t year, uint32_t month, uint32_t day) {
    month = knownMonth(month);
    uint32_t doy = day + kDaysBefore[0][month - 1];
    if (month > 2 && gregorianLeap(year)) doy += 1;
    return doy;
}

uint32_t kxDateToSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                         uint32_t minute, uint32_t second) {
    uint32_t days = 365u * (year - 1970u) + (year - 1969u) / 4u + kxDayOfYear(year, month, day) - 1u;
    return (days * 24u + hour) * 3600u + minute * 60u + second;
}

void kxSecondsToDate(uint32_t seconds, kxTm* tm) {
    if (!tm) return;
    uint32_t q = (seconds / kSecondsPerYear + 1u) / 4u;
    uint32_t a = (seconds - kSecondsPerDay * q) / kSecondsPerYear;  // years since 1970
    uint32_t r = seconds - kSecondsPerYear * a - kSecondsPerDay * ((a + 1u) / 4u);
    uint32_t n = r / kSecondsPerDay + 1u;  // day of the year, 1-based
    const uint32_t* row = kDaysBefore[(a + 2u) % 4u == 0 ? 1 : 0];
    uint32_t m = 0;
    for (uint32_t k = 1; k < 12; ++k)
        if (row[k] < n) m = k;
    uint32_t mday = n - row[m];
    uint32_t s = r % kSecondsPerDay;
    tm->tm_sec = static_cast<int32_t>(s % 60u);
    tm->tm_min = static_cast<int32_t>((s % 3600u) / 60u);
    tm->tm_hour = static_cast<int32_t>(s / 3600u);
    tm->tm_mday = static_cast<int32_t>(mday);
    tm->tm_mon = static_cast<int32_t>(m);
    tm->tm_year = static_cast<int32_t>(a + 70u);
    tm->tm_wday = static_cast<int32_t>(kxWeekday(1970u + a, m + 1u, mday));
    tm->tm_yday = static_cast<int32_t>(n - 1u);
    tm->tm_isdst = 0;
}

double kxGetDateTime(kxDateTime* dt) {
    kxDateTime own;
    if (!dt) dt = &own;
    DATETIME clock = {};
    DosGetDateTime(&clock);
    dt->year = clock.year;
    dt->month = clock.month;
    dt->day = clock.day;
    dt->hour = clock.hours;
    dt->minute = clock.minutes;
    dt->second = clock.seconds;
    dt->msec = clock.hundredths * 10u;
    dt->secs = kxDateToSeconds(dt->year, dt->month, dt->day, dt->hour, dt->minute, dt->second);
    dt->yday = kxDayOfYear(dt->year, dt->month, dt->day);
    dt->wday = kxWeekday(dt->year, dt->month, dt->day);
    dt->time = dt->msec / 1000.0 + dt->secs;
    return dt->time;
}

double kxTimeNow(uint32_t* secs, uint32_t* msec) {
    kxDateTime dt;
    double t = kxGetDateTime(&dt);
    if (secs) *secs = dt.secs;
    if (msec) *msec = dt.msec;
    return t;
}

namespace {

// The minute (seconds since the epoch / 60) in which the zone was last read.
std::atomic<long long> zoneMinute{-1};

}  // namespace

void kxLocalNow(std::tm* out) {
    std::time_t now = std::time(nullptr);
    // localtime() looks at the zone file again on every call, a stat for
    // every log line. The zone is read once a minute instead: a zone changed
    // while we run still shows within the minute, and localtime_r between
    // the reads uses the zone read last.
    const long long minute = static_cast<long long>(now) / 60;
    if (zoneMinute.exchange(minute, std::memory_order_relaxed) != minute) tzset();
    if (localtime_r(&now, out) == nullptr) std::memset(out, 0, sizeof *out);
}
