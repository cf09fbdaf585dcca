// SPDX-License-Identifier: Apache-2.0
// Console size, the memory probe on really unmapped pages, and code pages.
#include "kxlib/util/kxsystem.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

// Two pages, of which one is unmapped again: a hole the probe must find.
class KxProbe : public ::testing::Test {
protected:
    // Maps two adjacent anonymous pages read-write and fills both with 'x', so every byte is
    // readable until a test unmaps one. The page size comes from sysconf, so the hole a test makes
    // starts exactly at base + page or at base.
    void SetUp() override {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, p);
        base = static_cast<char*>(p);
        memset(base, 'x', 2 * page);
    }
    // Unmaps only the pages that are still mapped. The two flags keep a page that a test has
    // already released from being unmapped a second time.
    void TearDown() override {
        if (firstMapped) munmap(base, page);
        if (secondMapped) munmap(base + page, page);
    }
    void unmapSecond() {
        ASSERT_EQ(0, munmap(base + page, page));
        secondMapped = false;
    }
    void unmapFirst() {
        ASSERT_EQ(0, munmap(base, page));
        firstMapped = false;
    }
    size_t page = 0;
    char* base = nullptr;
    bool firstMapped = true;
    bool secondMapped = true;
};

TEST_F(KxProbe, ForwardStopsAtTheUnmappedPage) {
    unmapSecond();
    const uint32_t count = 500;
    // With count 500 the start lies 400 bytes before the end of the first page. So 400 bytes are
    // readable and the last 100 would fall into the unmapped second page.
    const char* start = base + page - (count - 100);  // the last 100 bytes lie beyond
    EXPECT_EQ(count - 100, kxReadableBytes(start, count, 1));
    EXPECT_EQ(count - 100, kxReadableBytes(start, count, 0));  // 0 counts as forward
    // Starting exactly at the first byte of the hole reads nothing, so the result is 0 rather than
    // an error.
    EXPECT_EQ(0u, kxReadableBytes(base + page, count, 1));
    EXPECT_EQ(10u, kxReadableBytes(base, 10, 1));  // all readable
}

TEST_F(KxProbe, BackwardReadsTheStartAndBelow) {
    unmapFirst();
    const char* start = base + page + 50;
    // Reading backward from offset 50 of the second page covers offsets 50 down to 0, which is 51
    // bytes. The next byte below is in the unmapped first page.
    EXPECT_EQ(51u, kxReadableBytes(start, 200, -1));  // start .. first byte of the page
    EXPECT_EQ(20u, kxReadableBytes(start, 20, -1));
    // base + page - 1 is the last byte of the unmapped first page, so even the start byte is
    // unreadable.
    EXPECT_EQ(0u, kxReadableBytes(base + page - 1, 5, -1));
}

TEST_F(KxProbe, CountZeroReadsNothing) {
    unmapSecond();
    EXPECT_EQ(0u, kxReadableBytes(base + page, 0, 1));
    // With a count of 0 the result is 0 even for a null start pointer.
    EXPECT_EQ(0u, kxReadableBytes(nullptr, 0, -1));
}

TEST(KxSystem, ConsoleSizeIsAllOrNothing) {
    // Both outputs are seeded with 7, so the failure branch proves the call writes 0 into them
    // rather than leaving them untouched.
    uint32_t columns = 7, rows = 7;
    int32_t rc = kxGetConsoleSize(&columns, &rows);
    if (rc == 0) {
        EXPECT_GT(columns, 0u);
        EXPECT_GT(rows, 0u);
    } else {
        EXPECT_EQ(299, rc);  // never a mapped platform code
        EXPECT_EQ(0u, columns);
        EXPECT_EQ(0u, rows);
    }
}

TEST(KxSystem, SetConsoleSizeWithoutATerminalFails) {
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    // The test runs only when no controlling terminal can be opened and standard output is not a
    // terminal, so a real console is never resized.
    if (tty >= 0 || isatty(1)) {
        if (tty >= 0) close(tty);
        GTEST_SKIP() << "a terminal is attached; its size is left alone";
    }
    EXPECT_EQ(299, kxSetConsoleSize(80, 25));
}

TEST(KxSystem, QueryCpFillsCountAndPages) {
    // A zero size or a null array makes the call return 1. one[0] keeps its 99 afterwards, so
    // nothing was written in those cases.
    EXPECT_EQ(1, kxQueryCp(0, nullptr));
    uint32_t one[2] = {99, 0xDEADBEEF};
    EXPECT_EQ(1, kxQueryCp(0, one));
    EXPECT_EQ(1, kxQueryCp(3, nullptr));
    EXPECT_EQ(99u, one[0]);
    // n = 1 leaves no room: a count of 0 and nothing written beyond.
    EXPECT_EQ(0, kxQueryCp(1, one));
    EXPECT_EQ(0u, one[0]);
    EXPECT_EQ(0xDEADBEEFu, one[1]);

    uint32_t pages[5] = {0, 0, 0, 0, 0xDEADBEEF};
    // With room for four entries, the first holds the count, expected between 1 and 3, and the
    // second a nonzero page. The fifth element lies outside n and must keep its guard value.
    EXPECT_EQ(0, kxQueryCp(4, pages));
    EXPECT_GE(pages[0], 1u);
    EXPECT_LE(pages[0], 3u);
    EXPECT_NE(0u, pages[1]);
    EXPECT_EQ(0xDEADBEEFu, pages[4]);
}

TEST(KxSystem, SmallSettings) {
    EXPECT_EQ(0u, kxSleep(1));
    EXPECT_EQ(0u, kxDisableHardErrors());
}

}  // namespace
