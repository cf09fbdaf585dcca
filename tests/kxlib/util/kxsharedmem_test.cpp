// SPDX-License-Identifier: Apache-2.0
// Named shared memory objects: one mapping per object, shared between real
// processes, names with "/", and names that do not fit.
#include "kxlib/util/kxsharedmem.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hermetic.h"
#include "testenv.h"

namespace {

class KxSharedMem : public testenv::HermeticTest {};

// One object holds at most one mapping: a second Create or Open while mapped returns 110 and
// leaves the address unchanged, and Free on an empty object returns 0.
TEST_F(KxSharedMem, OneMappingPerObject) {
    kxSharedMem m;
    EXPECT_EQ(nullptr, m.Address());
    EXPECT_EQ(0, m.Free());  // nothing held
    ASSERT_EQ(0, m.Create("x/y", 4096, "rw"));
    void* first = m.Address();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(110, m.Create("other", 4096, "rw"));  // refused, mapping kept
    EXPECT_EQ(110, m.Open("x/y", "rw"));
    EXPECT_EQ(first, m.Address());
    EXPECT_EQ(0, m.Free());
    EXPECT_EQ(nullptr, m.Address());
    EXPECT_EQ(0, m.Free());
}

TEST_F(KxSharedMem, NamesMissingExistingAndOverlong) {
    kxSharedMem a;
    ASSERT_EQ(0, a.Create("dup", 100, "rw"));
    kxSharedMem b;
    // 110 means the name exists, 124 that it is missing, and 202 that the name is too long or
    // null; 246 is the first length over the 245 that fit.
    EXPECT_EQ(110, b.Create("dup", 100, "rw"));
    EXPECT_EQ(124, b.Open("missing", "r"));
    // "\SHAREMEM\" leaves 245 characters of the 256-byte name.
    EXPECT_EQ(202, b.Create(std::string(246, 's').c_str(), 100, "rw"));
    EXPECT_EQ(202, b.Open(std::string(5000, 's').c_str(), "rw"));
    EXPECT_EQ(202, b.Create(nullptr, 100, "rw"));
    EXPECT_EQ(nullptr, b.Address());
}

TEST_F(KxSharedMem, SlashAndBackslashNameTheSameObject) {
    kxSharedMem a;
    ASSERT_EQ(0, a.Create("dir/obj", 64, "rw"));
    // Six bytes are copied so that the terminator reaches the shared memory too.
    memcpy(a.Address(), "hello", 6);
    kxSharedMem b;
    ASSERT_EQ(0, b.Open("dir\\obj", "r"));
    EXPECT_STREQ("hello", static_cast<const char*>(b.Address()));
}

TEST_F(KxSharedMem, SharedBetweenProcesses) {
    kxSharedMem mine;
    ASSERT_EQ(0, mine.Create("between/procs", 4096, "rw"));
    memset(mine.Address(), 0, 4096);
    pid_t child = fork();
    if (child == 0) {
        kxSharedMem theirs;
        // The forked child already holds the parent's mapping at the same address, so a fresh Open
        // must map the object again elsewhere; exit codes 1 to 3 name the failing step.
        if (theirs.Open("between/procs", "wr") != 0) _exit(1);
        if (theirs.Address() == mine.Address()) _exit(2);  // must be its own mapping
        memcpy(theirs.Address(), "from child", 11);
        _exit(theirs.Free() == 0 ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The parent sees the child's text through its own mapping after the child has exited and
    // freed its own.
    EXPECT_STREQ("from child", static_cast<const char*>(mine.Address()));
}

}  // namespace
