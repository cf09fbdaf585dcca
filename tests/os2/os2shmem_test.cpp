// SPDX-License-Identifier: Apache-2.0
// Named shared memory between real processes, its lifetime, and its codes.
#include "os2/os2shmem.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/hermetic.h"
#include "support/testenv.h"

namespace {

// Access flags for every allocation here: readable, writable and committed.
const ULONG kRW = PAG_READ | PAG_WRITE | PAG_COMMIT;

using testenv::reap;

class SharedMemTest : public testenv::HermeticTest {};

TEST_F(SharedMemTest, TwoProcessesSeeTheSameBytes) {
    const ULONG size = 5000;  // not a page multiple: the length must be kept
    void* base = nullptr;
    // Names map to upper-cased files under run(), as with semaphores, so "\SHAREMEM\x\y" gives
    // SHAREMEM/X/Y.
    ASSERT_EQ(NO_ERROR, DosAllocSharedMem(&base, "\\SHAREMEM\\x\\y", size, kRW));
    EXPECT_TRUE(testenv::fileExists(run() + "/SHAREMEM/X/Y"));
    unsigned char* p = static_cast<unsigned char*>(base);
    // The pattern is i*7 cut to a byte; for example, i = 40 gives 280 - 256 = 24. The child checks
    // every byte against it.
    for (ULONG i = 0; i < size; i++) p[i] = (unsigned char)(i * 7);

    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t pid = fork();
    if (pid == 0) {
        void* other = nullptr;
        if (DosGetNamedSharedMem(&other, "\\sharemem\\X\\y", PAG_READ | PAG_WRITE) != NO_ERROR) _exit(1);
        unsigned char* q = static_cast<unsigned char*>(other);
        for (ULONG i = 0; i < size; i++)
            if (q[i] != (unsigned char)(i * 7)) _exit(2);
        // The child writes "child" and its NUL into the last 6 bytes, offsets 4994 to 4999, at the
        // very end of the 5000-byte region.
        memcpy(q + size - 6, "child", 6);
        // Stays a user until the parent has freed its own mapping.
        char b;
        if (read(go[0], &b, 1) != 1) _exit(3);
        void* third = nullptr;
        // The parent has freed its mapping by now, so this open only works if the child's own
        // mapping keeps the memory alive; it must still hold the child's write.
        if (DosGetNamedSharedMem(&third, "\\SHAREMEM\\X\\Y", PAG_READ) != NO_ERROR) _exit(4);
        if (memcmp(static_cast<char*>(third) + size - 6, "child", 6) != 0) _exit(5);
        DosFreeMem(third);
        _exit(DosFreeMem(other) == NO_ERROR ? 0 : 6);
    }
    // The parent polls for up to 5000 ms until the child's bytes show in its own mapping.
    ASSERT_TRUE(testenv::waitFor([&] { return memcmp(p + size - 6, "child", 6) == 0; }, 5000))
        << "the child's write did not arrive";
    EXPECT_EQ(NO_ERROR, DosFreeMem(base));
    EXPECT_EQ(ERROR_INVALID_ADDRESS, DosFreeMem(base)) << "freed twice";
    // The go byte is sent only after the parent's free, so the child's reopen checks that the
    // memory outlives its creator's mapping.
    ASSERT_EQ(1, write(go[1], "g", 1));
    EXPECT_EQ(0, reap(pid, 5000)) << "the memory must live while the child uses it";
    void* gone = nullptr;
    // The child has freed both of its mappings and exited, so no user remains and the name is
    // gone.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosGetNamedSharedMem(&gone, "\\SHAREMEM\\X\\Y", PAG_READ))
        << "gone with its last user";
    EXPECT_FALSE(testenv::fileExists(run() + "/SHAREMEM/X/Y"));
    close(go[0]);
    close(go[1]);
}

TEST_F(SharedMemTest, CodesOfTheCalls) {
    void* base = nullptr;
    ASSERT_EQ(NO_ERROR, DosAllocSharedMem(&base, "\\SHAREMEM\\ONE", 100, kRW));
    void* other = nullptr;
    // Each call's result is taken when the array is built, and stored beside the wanted code and a
    // label.
    struct Case {
        APIRET got, want;
        const char* what;
    } cases[] = {
        {DosAllocSharedMem(&other, "\\SHAREMEM\\one", 100, kRW), ERROR_ALREADY_EXISTS, "create of an existing name"},
        {DosGetNamedSharedMem(&other, "\\SHAREMEM\\MISSING", PAG_READ), ERROR_FILE_NOT_FOUND, "open of a missing name"},
        {DosAllocSharedMem(&other, "\\SHAREMEM\\..\\ESCAPE", 100, kRW), ERROR_INVALID_NAME, "a name leaving the directory"},
        {DosAllocSharedMem(&other, "\\SEM32\\X", 100, kRW), ERROR_INVALID_NAME, "another kind's prefix"},
        {DosAllocSharedMem(&other, "\\SHAREMEM\\ZERO", 0, kRW), ERROR_INVALID_PARAMETER, "size 0"},
        {DosGetNamedSharedMem(&other, "\\SHAREMEM\\ONE", 0), ERROR_INVALID_PARAMETER, "no access asked"},
        {DosGetNamedSharedMem(&other, nullptr, PAG_READ), ERROR_INVALID_PARAMETER, "no name"},
        {DosFreeMem(&other), ERROR_INVALID_ADDRESS, "an address that is no shared memory"},
        {DosFreeMem(static_cast<char*>(base) + 1), ERROR_INVALID_ADDRESS, "an address inside the memory"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
    EXPECT_FALSE(testenv::fileExists(path() + "/ESCAPE"));
    EXPECT_FALSE(testenv::fileExists(run() + "/ESCAPE"));
    // A create refused for size 0 must leave no file behind.
    EXPECT_FALSE(testenv::fileExists(run() + "/SHAREMEM/ZERO"));
    EXPECT_EQ(NO_ERROR, DosFreeMem(base));
}

TEST_F(SharedMemTest, LeftoverOfADeadProcessIsReplaced) {
    pid_t pid = fork();
    if (pid == 0) {
        void* b = nullptr;
        // The child allocates the memory and exits without freeing it, leaving the SHAREMEM/LEFT
        // file.
        _exit(DosAllocSharedMem(&b, "\\SHAREMEM\\LEFT", 64, kRW) == NO_ERROR ? 0 : 1);
    }
    ASSERT_EQ(0, reap(pid, 5000));
    ASSERT_TRUE(testenv::fileExists(run() + "/SHAREMEM/LEFT"));
    void* base = nullptr;
    EXPECT_EQ(NO_ERROR, DosAllocSharedMem(&base, "\\SHAREMEM\\LEFT", 64, kRW)) << "no user is left";
    EXPECT_EQ(NO_ERROR, DosFreeMem(base));
}

TEST_F(SharedMemTest, UnnamedMemoryIsSharedWithAForkedChild) {
    void* base = nullptr;
    // With a null name, the memory is still shared with a forked child: the child's write shows in
    // the parent after reap.
    ASSERT_EQ(NO_ERROR, DosAllocSharedMem(&base, nullptr, 4096, kRW));
    pid_t pid = fork();
    if (pid == 0) {
        memcpy(base, "from the child", 15);
        _exit(0);
    }
    ASSERT_EQ(0, reap(pid, 5000));
    // The 15 copied bytes include the terminating NUL, so the string compare ends there.
    EXPECT_STREQ("from the child", static_cast<char*>(base));
    EXPECT_EQ(NO_ERROR, DosFreeMem(base));
}

}  // namespace
