// SPDX-License-Identifier: Apache-2.0
// The memory probe on really unmapped and protected pages, sleep, clock,
// file handle limit, code pages, tone and hard-error flag.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "support/forkcheck.h"
#include "testenv.h"

namespace {

// The page size comes from sysconf so that the probe pages line up with real page boundaries on
// any host.
const size_t kPage = (size_t)sysconf(_SC_PAGESIZE);

// Three pages: the middle one readable, the outer ones made unreadable in
// the way each case asks (unmapped or PROT_NONE).
class ProbeTest : public ::testing::TestWithParam<bool> {
protected:
    // The middle page is written with 'x' before the outer pages are changed. When the parameter
    // is true the outer pages are unmapped, otherwise they are set to PROT_NONE, so each probe
    // case runs against both kinds of unreadable page.
    void SetUp() override {
        void* m = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, m);
        base = static_cast<char*>(m);
        memset(base + kPage, 'x', kPage);
        bool unmap = GetParam();
        for (char* p : {base, base + 2 * kPage}) {
            if (unmap) {
                ASSERT_EQ(0, munmap(p, kPage));
            } else {
                ASSERT_EQ(0, mprotect(p, kPage, PROT_NONE));
            }
        }
        mid = base + kPage;
    }
    // After unmapping, only the middle page is still mapped, so only it is released. In the
    // PROT_NONE case the whole three-page mapping is still there and is released in one call.
    void TearDown() override {
        if (GetParam()) {
            munmap(mid, kPage);
        } else {
            munmap(base, 3 * kPage);
        }
    }
    char* base = nullptr;
    char* mid = nullptr;
};

// Forward, reading starts at start and goes up. Backward, it goes down and counts start itself, so
// mid+50 gives 51 bytes, from mid+50 down to mid. Any negative dir counts as backward, as -5
// shows. Starting at end-1 with kPage+10 bytes gives exactly kPage, since the lower page stops the
// walk.
TEST_P(ProbeTest, StopsAtTheFirstUnreadableByteInEitherDirection) {
    char* end = mid + kPage;  // first unreadable byte above
    const struct {
        const char* start;
        ULONG count;
        LONG dir;
        ULONG readable;
        const char* what;
    } cases[] = {
        {end - 200, 300, 1, 200, "last 100 bytes on the unreadable page"},
        {end - 200, 200, 1, 200, "exactly up to the page end"},
        {mid, (ULONG)kPage, 0, (ULONG)kPage, "direction 0 is forward"},
        {end, 10, 1, 0, "starting on the unreadable page"},
        {mid + 50, 100, -1, 51, "backward: start and the 50 bytes below it"},
        {mid + 50, 51, -1, 51, "backward exactly to the page start"},
        {end - 1, (ULONG)kPage + 10, -5, (ULONG)kPage, "backward over the whole page"},
        {end + 10, 100, -1, 0, "backward from the unreadable page"},
        {mid, 0, 1, 0, "count 0 reads nothing"},
        {nullptr, 0, -1, 0, "count 0 reads nothing, even at address 0"},
        {nullptr, 16, 1, 0, "address 0 is never readable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.readable, os2ReadableBytes(c.start, c.count, c.dir)) << c.what;
    }
}

// The suite runs twice, once with unmapped pages and once with PROT_NONE pages. The lambda gives
// each run a readable name instead of a number.
INSTANTIATE_TEST_SUITE_P(Pages, ProbeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "UnmappedPage" : "ProtectedPage");
                         });

// After a probe of 64 readable bytes, the SIGSEGV handler must be the one that was installed
// before.
TEST(Os2System, ProbeLeavesTheFaultHandlerAlone) {
    struct sigaction before, after;
    sigaction(SIGSEGV, nullptr, &before);
    static const char data[64] = {};
    EXPECT_EQ(64u, os2ReadableBytes(data, 64, 1));
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}

// The elapsed time is measured on the monotonic clock and rounded down to whole milliseconds, so
// 50.3 ms counts as 50 and passes.
TEST(Os2System, SleepEndsEarlyOnlyForASignal) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(NO_ERROR, DosSleep(50));
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 50);
    EXPECT_EQ(NO_ERROR, DosSleep(0));

    // Runs in a child so the SIGUSR1 handler stays out of the test process. The handler is
    // installed so that the signal only interrupts the sleep and does not end the process.
    int r = testenv::runForked([] {
        os2Signal(SIGUSR1, [](int) {});
        pthread_t self = pthread_self();
        std::thread t([self] {
            // The 100 ms wait lets the main thread get into its 30-second DosSleep before the
            // signal arrives.
            usleep(100000);
            pthread_kill(self, SIGUSR1);
        });
        APIRET rc = DosSleep(30000);
        t.join();
        return rc == ERROR_INTERRUPT ? 0 : 1;
    });
    EXPECT_EQ(0, r);
}

// Under POSIX, "UTC+2" means two hours west of UTC, which DosGetDateTime must report as a timezone
// of 120 minutes.
TEST(Os2System, DateTimeIsTheLocalClock) {
    testenv::ScopedEnv env;
    env.set("TZ", "UTC+2");  // two hours west of UTC
    tzset();
    time_t before = time(nullptr);
    DATETIME dt;
    ASSERT_EQ(NO_ERROR, DosGetDateTime(&dt));
    time_t after = time(nullptr);
    struct tm tm;
    localtime_r(&before, &tm);
    // Hour, minute and second are compared only when time() gave the same second before and after
    // the call, since the clock may have moved on in between.
    bool sameSecond = before == after;
    if (sameSecond) {
        EXPECT_EQ(tm.tm_hour, dt.hours);
        EXPECT_EQ(tm.tm_min, dt.minutes);
        EXPECT_EQ(tm.tm_sec, dt.seconds);
    }
    EXPECT_EQ(tm.tm_year + 1900, dt.year);
    EXPECT_EQ(tm.tm_mon + 1, dt.month);
    EXPECT_EQ(tm.tm_mday, dt.day);
    EXPECT_EQ(tm.tm_wday, dt.weekday);
    EXPECT_LT(dt.hundredths, 100);
    EXPECT_EQ(120, dt.timezone);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, DosGetDateTime(nullptr));
    env.unset("TZ");
    tzset();
}

// Runs in a child so the changed file limit stays out of the test process. Exit codes 10 and 11
// mark a failed setup, apart from 1 to 5.
TEST(Os2System, MaxFileHandlesOnlyRise) {
    int r = testenv::runForked([] {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < 64) return 10;
        // Make room below the hard limit first.
        rl.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 11;
        if (DosSetMaxFH(100) != NO_ERROR) return 1;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur != 100) return 2;
        if (DosSetMaxFH(50) != ERROR_INVALID_PARAMETER) return 3;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur != 100) return 4;
        // The over-limit case is checked only when the hard limit is finite and one more than it
        // still fits in a ULONG.
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 0xFFFFFFFFu &&
            DosSetMaxFH((ULONG)rl.rlim_max + 1) != ERROR_NOT_ENOUGH_MEMORY)
            return 5;
        return 0;
    });
    EXPECT_EQ(0, r);
}

TEST(Os2System, CodePagesFollowTheLocale) {
    const struct {
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        ULONG cp;
    } cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", 1208}, {nullptr, nullptr, "C.utf8", 1208},
        {"C", nullptr, "de_DE.UTF-8", 850},      {nullptr, "en_US.UTF-8", "C", 1208},
        {nullptr, nullptr, "de_DE.ISO-8859-1", 850}, {nullptr, nullptr, nullptr, 850},
    };
    // Each locale runs in a fresh child. A null entry unsets that variable. LC_ALL wins over LANG,
    // and LC_CTYPE wins over a LANG of "C". UTF-8 gives 1208; anything else, or no LANG at all,
    // gives 850.
    for (const auto& c : cases) {
        int r = testenv::runForked([&] {
            auto put = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
            put("LC_ALL", c.lcAll);
            put("LC_CTYPE", c.lcCtype);
            put("LANG", c.lang);
            ULONG list[4] = {0, 0, 0, 0};
            ULONG got = 99;
            DosQueryCp(sizeof list, list, &got);
            if (list[0] != c.cp || list[1] != c.cp) return 1;
            // got is a byte count: 12, three ULONGs, under UTF-8, and 8, two ULONGs, otherwise.
            if (got != (c.cp == 1208 ? 12u : 8u)) return 2;
            // Room for nothing: nothing stored, the count says so.
            if (DosQueryCp(0, list, &got) != ERROR_BUFFER_OVERFLOW || got != 0) return 3;
            // 437 is refused and 850 is taken. After that, even a UTF-8 locale reports 850 first.
            // A one-ULONG buffer then holds 850, the call reports overflow, and got is 4.
            if (DosSetProcessCp(437) != ERROR_INVALID_PARAMETER) return 4;
            if (DosSetProcessCp(850) != NO_ERROR) return 5;
            ULONG one = 0;
            if (DosQueryCp(sizeof one, &one, &got) != ERROR_BUFFER_OVERFLOW || one != 850 || got != 4)
                return 6;
            return 0;
        });
        EXPECT_EQ(0, r) << (c.lang ? c.lang : "(no LANG)");
    }
}

TEST(Os2System, ToneIsSilentWithoutATerminal) {
    testenv::TempDir tmp;
    std::string errFile = tmp.file("stderr");
    // Standard error is sent to a file, so no terminal is attached. The beep must still return
    // NO_ERROR and write nothing there.
    int r = testenv::runForked([&] {
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) return 1;
        return DosBeep(800, 100) == NO_ERROR ? 0 : 2;
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ("", testenv::readFile(errFile));
}

// Each DosError call replaces the stored flag, and os2HardErrorFlags returns the last one set.
TEST(Os2System, HardErrorFlagIsKept) {
    EXPECT_EQ(NO_ERROR, DosError(FERR_DISABLEHARDERR));
    EXPECT_EQ((ULONG)FERR_DISABLEHARDERR, os2HardErrorFlags());
    EXPECT_EQ(NO_ERROR, DosError(FERR_ENABLEHARDERR));
    EXPECT_EQ((ULONG)FERR_ENABLEHARDERR, os2HardErrorFlags());
}

}  // namespace
