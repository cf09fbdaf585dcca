// SPDX-License-Identifier: Apache-2.0
// Unnamed pipe: both ends work and data passes unchanged.
#include "kxlib/util/kxpipe.h"

#include <gtest/gtest.h>

#include "os2/os2readwrite.h"

namespace {

TEST(KxPipe, DataPassesFromTheWriteToTheReadEnd) {
    uint32_t rd = 0, wr = 0;
    ASSERT_EQ(0, kxCreatePipe(&rd, &wr, 4096));
    EXPECT_NE(rd, wr);
    ULONG done = 0;
    EXPECT_EQ(0u, DosWrite(wr, "abc\n", 4, &done));
    EXPECT_EQ(4u, done);
    char buf[8] = {};
    EXPECT_EQ(0u, DosRead(rd, buf, sizeof buf, &done));
    EXPECT_EQ(4u, done);
    EXPECT_STREQ("abc\n", buf);
    EXPECT_EQ(0u, DosClose(wr));
    EXPECT_EQ(0u, DosRead(rd, buf, sizeof buf, &done));
    EXPECT_EQ(0u, done);  // the writer is gone: end of data
    EXPECT_EQ(0u, DosClose(rd));
}

}  // namespace
