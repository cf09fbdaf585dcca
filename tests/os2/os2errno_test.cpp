// SPDX-License-Identifier: Apache-2.0
// The errno table of the platform layer: every row, and the rows whose
// choice matters to the callers above the layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "os2/os2errno.h"

namespace {

// Walks every index of the table. Each row must hold a distinct nonzero errno and a code that is
// neither NO_ERROR nor ERROR_INVALID_FUNCTION. os2ApiretFromErrno must return exactly that row's
// code for the row's errno.
TEST(Os2Errno, EveryRowIsReachableAndUnique) {
    std::set<int> seen;
    int n = os2ErrnoTableSize();
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++) {
        int e = 0;
        APIRET rc = 0;
        // Every index from 0 to n - 1 must read back successfully and fill both outputs.
        ASSERT_EQ(0, os2ErrnoTableRow(i, &e, &rc));
        // A second row for one errno would never be reached.
        EXPECT_TRUE(seen.insert(e).second) << "errno " << e << " twice";
        EXPECT_NE(0, e);
        EXPECT_NE(NO_ERROR, rc) << "errno " << e;
        EXPECT_NE(ERROR_INVALID_FUNCTION, rc) << "errno " << e << " spells the no-row default";
        EXPECT_EQ(rc, os2ApiretFromErrno(e)) << "errno " << e;
    }
    // One past the end and -1 are both refused with -1, even when the output pointers are null.
    EXPECT_EQ(-1, os2ErrnoTableRow(n, nullptr, nullptr));
    EXPECT_EQ(-1, os2ErrnoTableRow(-1, nullptr, nullptr));
}

// Pairs a host errno with the code expected for it and the reason printed when the two differ.
struct Case {
    int hostErrno;
    APIRET rc;
    const char* why;
};

TEST(Os2Errno, RowsTheCallersRelyOn) {
    // Several errnos share one code: EMFILE and ENFILE, EACCES and EPERM, EBUSY and ETXTBSY. So
    // the mapping cannot be reversed. Errno 0 maps to NO_ERROR, while an errno without a row and a
    // negative value both fall back to ERROR_INVALID_FUNCTION.
    const Case cases[] = {
        {0, NO_ERROR, "success is not a failure"},
        {ENOENT, ERROR_FILE_NOT_FOUND, "missing file"},
        {ENOTDIR, ERROR_PATH_NOT_FOUND, "broken directory part"},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES, "process out of descriptors"},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES, "system out of descriptors"},
        {EACCES, ERROR_ACCESS_DENIED, "refused access (permission)"},
        {EPERM, ERROR_ACCESS_DENIED, "operation not permitted"},
        {EBADF, ERROR_INVALID_HANDLE, "bad descriptor"},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
        {EBUSY, ERROR_SHARING_VIOLATION, "resource in use elsewhere, also the sharing refusal of opens"},
        {ETXTBSY, ERROR_SHARING_VIOLATION, "running program's file"},
        {EINVAL, ERROR_INVALID_PARAMETER, "bad argument"},
        {EINTR, ERROR_INTERRUPT, "a stop signal must read as the interrupt code"},
        {EPIPE, ERROR_BROKEN_PIPE, "reader went away"},
        {ENAMETOOLONG, ERROR_INVALID_NAME, "too long a name has a text in the library"},
        {ETIMEDOUT, ERROR_TIMEOUT, "time-out"},
        {EEXIST, ERROR_ALREADY_EXISTS, "exclusive create of an existing file"},
        {ECONNREFUSED, ERROR_FILE_NOT_FOUND, "pipe socket without a server"},
        {EPROTO, ERROR_INVALID_FUNCTION, "an errno without a row"},
        {-5, ERROR_INVALID_FUNCTION, "nonsense stays visible, never success"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, os2ApiretFromErrno(c.hostErrno)) << c.why;
    }
}

}  // namespace
