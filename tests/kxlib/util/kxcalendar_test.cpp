// SPDX-License-Identifier: Apache-2.0
// Calendar arithmetic: the check values, and a sweep against the C
// library's own UTC conversion over the whole range the functions promise.
#include "kxlib/util/kxcalendar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

TEST(KxCalendar, Weekday) {
    struct Case {
        uint32_t y, m, d, wday;
    } cases[] = {
        {1970, 1, 1, 4}, {2000, 1, 1, 6}, {2000, 2, 29, 2}, {2000, 3, 1, 3},
        {2100, 2, 28, 0}, {1900, 3, 1, 4}, {2024, 2, 29, 4}, {1999, 12, 31, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(c.wday, kxWeekday(c.y, c.m, c.d)) << c.y << "-" << c.m << "-" << c.d;
}

TEST(KxCalendar, DayOfYearUsesTheGregorianRule) {
    EXPECT_EQ(61u, kxDayOfYear(2000, 3, 1));
    EXPECT_EQ(60u, kxDayOfYear(1900, 3, 1));  // 1900 is no leap year
    EXPECT_EQ(366u, kxDayOfYear(2000, 12, 31));
    EXPECT_EQ(365u, kxDayOfYear(2001, 12, 31));
    EXPECT_EQ(1u, kxDayOfYear(2001, 1, 1));
}

// A month outside 1-12 is January for every step that uses the month: the
// table look-ups and the leap-day steps alike. Leap years matter most: a
// step that still saw the raw month gave a different day there.
TEST(KxCalendar, MonthsOutsideTheTableCountAsJanuary) {
    struct Case {
        uint32_t y, m, d;
        const char* fault;
    } cases[] = {
        {2000, 0, 1, "weekday: leap-day step took month 0 for January or February"},
        {2024, 0, 31, "weekday: the same in another leap year, last day of January"},
        {2000, 13, 1, "day of the year: month 13 above 2 got the leap day"},
        {2000, 14, 5, "day of the year: the same for 14"},
        {2000, 0xFFFFFFFFu, 5, "the largest month: neither table read beyond its end"},
        {2001, 0, 5, "common year, month 0"},
        {2001, 13, 5, "common year, month 13"},
        {1900, 13, 1, "1900: leap by the four-year rule for the weekday, not the Gregorian one"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kxWeekday(c.y, 1, c.d), kxWeekday(c.y, c.m, c.d)) << c.fault;
        EXPECT_EQ(kxDayOfYear(c.y, 1, c.d), kxDayOfYear(c.y, c.m, c.d)) << c.fault;
        EXPECT_EQ(kxDateToSeconds(c.y, 1, c.d, 12, 0, 0), kxDateToSeconds(c.y, c.m, c.d, 12, 0, 0)) << c.fault;
    }
    // The check value the mend was asked for: 1 January 2000 is a Saturday.
    EXPECT_EQ(6u, kxWeekday(2000, 0, 1));
}

TEST(KxCalendar, DateToSecondsCheckValues) {
    EXPECT_EQ(0u, kxDateToSeconds(1970, 1, 1, 0, 0, 0));
    EXPECT_EQ(946684800u, kxDateToSeconds(2000, 1, 1, 0, 0, 0));
    EXPECT_EQ(951825600u, kxDateToSeconds(2000, 2, 29, 12, 0, 0));
    EXPECT_EQ(2147483648u, kxDateToSeconds(2038, 1, 19, 3, 14, 8));  // beyond signed 32 bits
}

void expectTm(const kxTm& tm, int sec, int min, int hour, int mday, int mon, int year, int wday, int yday) {
    EXPECT_EQ(sec, tm.tm_sec);
    EXPECT_EQ(min, tm.tm_min);
    EXPECT_EQ(hour, tm.tm_hour);
    EXPECT_EQ(mday, tm.tm_mday);
    EXPECT_EQ(mon, tm.tm_mon);
    EXPECT_EQ(year, tm.tm_year);
    EXPECT_EQ(wday, tm.tm_wday);
    EXPECT_EQ(yday, tm.tm_yday);
    EXPECT_EQ(0, tm.tm_isdst);
}

TEST(KxCalendar, SecondsToDateCheckValues) {
    kxTm tm;
    kxSecondsToDate(0, &tm);
    expectTm(tm, 0, 0, 0, 1, 0, 70, 4, 0);
    kxSecondsToDate(951782400u, &tm);
    expectTm(tm, 0, 0, 0, 29, 1, 100, 2, 59);
    kxSecondsToDate(4107542399u, &tm);
    expectTm(tm, 59, 59, 23, 28, 1, 200, 0, 58);
    kxSecondsToDate(0, nullptr);  // no record: nothing to do
}

// Every day from 1970 to 2099 at a time of day that moves through the
// hours, both directions, against timegm/gmtime_r.
TEST(KxCalendar, SweepAgreesWithTheCLibrary) {
    unsigned failures = 0;
    for (int64_t day = 0; day < 47482 && failures < 10; ++day) {  // 1970-01-01 .. 2099-12-31
        int64_t secs = day * 86400 + (day * 7919) % 86400;
        time_t t = static_cast<time_t>(secs);
        struct tm ref;
        ASSERT_NE(nullptr, gmtime_r(&t, &ref));
        uint32_t mine = kxDateToSeconds(ref.tm_year + 1900, ref.tm_mon + 1, ref.tm_mday, ref.tm_hour,
                                        ref.tm_min, ref.tm_sec);
        kxTm back;
        kxSecondsToDate(static_cast<uint32_t>(secs), &back);
        bool same = mine == static_cast<uint32_t>(secs) && back.tm_sec == ref.tm_sec &&
                    back.tm_min == ref.tm_min && back.tm_hour == ref.tm_hour && back.tm_mday == ref.tm_mday &&
                    back.tm_mon == ref.tm_mon && back.tm_year == ref.tm_year && back.tm_wday == ref.tm_wday &&
                    back.tm_yday == ref.tm_yday &&
                    kxDayOfYear(ref.tm_year + 1900, ref.tm_mon + 1, ref.tm_mday) == uint32_t(ref.tm_yday + 1);
        if (!same) {
            ++failures;
            ADD_FAILURE() << "seconds " << secs << ": " << ref.tm_year + 1900 << "-" << ref.tm_mon + 1 << "-"
                          << ref.tm_mday << " " << ref.tm_hour << ":" << ref.tm_min << ":" << ref.tm_sec;
        }
        // The last second of each day and the first of the next: the edges
        // where a day, month or year changes.
        for (int64_t edge : {day * 86400 + 86399, day * 86400}) {
            time_t te = static_cast<time_t>(edge);
            struct tm r;
            gmtime_r(&te, &r);
            kxTm k;
            kxSecondsToDate(static_cast<uint32_t>(edge), &k);
            if (k.tm_mday != r.tm_mday || k.tm_mon != r.tm_mon || k.tm_year != r.tm_year ||
                k.tm_hour != r.tm_hour || k.tm_yday != r.tm_yday) {
                ++failures;
                ADD_FAILURE() << "edge seconds " << edge;
            }
        }
    }
}

TEST(KxCalendar, ClockRecordIsConsistent) {
    kxDateTime dt;
    double t = kxGetDateTime(&dt);
    EXPECT_EQ(t, dt.time);
    EXPECT_EQ(dt.secs, kxDateToSeconds(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second));
    EXPECT_EQ(dt.wday, kxWeekday(dt.year, dt.month, dt.day));
    EXPECT_EQ(dt.yday, kxDayOfYear(dt.year, dt.month, dt.day));
    EXPECT_EQ(0u, dt.msec % 10);  // hundredths times ten
    EXPECT_LE(dt.msec, 990u);
    EXPECT_DOUBLE_EQ(dt.secs + dt.msec / 1000.0, dt.time);
    // The clock is local time taken without a zone: within a day of UTC.
    double utc = static_cast<double>(time(nullptr));
    EXPECT_LT(std::fabs(dt.time - utc), 86400.0 + 60.0);
}

TEST(KxCalendar, TimeNowWithAndWithoutOutputs) {
    uint32_t secs = 0, msec = 1;
    double t = kxTimeNow(&secs, &msec);
    EXPECT_NEAR(secs + msec / 1000.0, t, 1e-6);
    double t2 = kxTimeNow(nullptr, nullptr);
    EXPECT_GE(t2, t);
    EXPECT_GT(kxGetDateTime(nullptr), 0.0);
}

}  // namespace
