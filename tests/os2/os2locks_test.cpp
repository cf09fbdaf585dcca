// SPDX-License-Identifier: Apache-2.0
// The kernel's lock table: which lines name the holder of a flock on a file,
// on tables written out, and once on the real table with a lock of our own.
#include "os2/os2locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.h"

namespace {

// The file asked about: device fe:01, inode 4242.
const dev_t kDev = makedev(0xfe, 0x01);
const ino_t kIno = 4242;

struct TableCase {
    const char* name;
    const char* table;
    int found;
    long pid;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class FlockHolderTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(FlockHolderTable, NamesTheHolder) {
    const TableCase& c = GetParam();
    long pid = -7;
    EXPECT_EQ(os2FlockHolderIn(c.table, kDev, kIno, &pid), c.found);
    EXPECT_EQ(pid, c.pid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlockHolderTable,
    ::testing::Values(
        TableCase{"EmptyTable", "", 0, 0},
        TableCase{"HeldOnTheFile", "1: FLOCK  ADVISORY  WRITE 1234 fe:01:4242 0 EOF\n", 1, 1234},
        TableCase{"LastLineWithoutNewline",
                  "1: POSIX  ADVISORY  WRITE 99 fe:01:1 0 EOF\n2: FLOCK  ADVISORY  READ  77 fe:01:4242 0 EOF", 1, 77},
        // A waiter holds nothing.
        TableCase{"WaiterOnly", "1: -> FLOCK  ADVISORY  WRITE 55 fe:01:4242 0 EOF\n", 0, 0},
        TableCase{"HolderBeforeItsWaiter",
                  "1: FLOCK  ADVISORY  WRITE 1234 fe:01:4242 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 55 fe:01:4242 0 EOF\n",
                  1, 1234},
        // Record locks are not the pipe's liveness lock.
        TableCase{"PosixLockOnTheFile", "1: POSIX  ADVISORY  WRITE 1234 fe:01:4242 0 EOF\n", 0, 0},
        TableCase{"OfdLockOnTheFile", "1: OFDLCK ADVISORY  WRITE -1 fe:01:4242 0 EOF\n", 0, 0},
        TableCase{"AnotherInode", "1: FLOCK  ADVISORY  WRITE 1234 fe:01:4243 0 EOF\n", 0, 0},
        // An overlay shows the device of the layer below.
        TableCase{"StackedFileSystemShowsAnotherDevice", "1: FLOCK  ADVISORY  WRITE 1234 00:2a:4242 0 EOF\n", 1, 1234},
        TableCase{"ExactDeviceWinsOverTheSameInodeElsewhere",
                  "1: FLOCK  ADVISORY  WRITE 11 00:2a:4242 0 EOF\n2: FLOCK  ADVISORY  WRITE 22 fe:01:4242 0 EOF\n"
                  "3: FLOCK  ADVISORY  WRITE 33 00:2b:4242 0 EOF\n",
                  1, 22},
        TableCase{"TwoOtherDevicesCannotBeTold",
                  "1: FLOCK  ADVISORY  WRITE 11 00:2a:4242 0 EOF\n2: FLOCK  ADVISORY  WRITE 33 00:2b:4242 0 EOF\n", -1,
                  0},
        // The holder lies in another pid namespace: held, pid unknown.
        TableCase{"HolderInAnotherPidNamespace", "1: FLOCK  ADVISORY  WRITE 0 fe:01:4242 0 EOF\n", 1, 0},
        TableCase{"DamagedLinesAreSkipped",
                  "garbage\n1: FLOCK\n1: FLOCK ADVISORY WRITE x fe:01:4242\n"
                  "2: FLOCK  ADVISORY  WRITE 8 fe:01:4242 0 EOF\n",
                  1, 8}),
    [](const ::testing::TestParamInfo<TableCase>& i) { return std::string(i.param.name); });

// The real table names this process for a flock it holds, and nobody once
// the lock is gone.
TEST(FlockHolder, FindsOurOwnLockInTheKernelTable) {
    testenv::TempDir dir;
    const std::string path = dir.file("liveness.lock");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    long pid = 0;
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const int held = os2FlockHolder(st.st_dev, st.st_ino, &pid);
    if (held == -1 && access("/proc/locks", R_OK) != 0) {
        close(fd);
        GTEST_SKIP() << "/proc/locks cannot be read here (no /proc mounted)";
    }
    EXPECT_EQ(held, 1);
    EXPECT_EQ(pid, static_cast<long>(getpid()));
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    EXPECT_EQ(os2FlockHolder(st.st_dev, st.st_ino, &pid), 0);
    close(fd);
}

// A table longer than one read comes in pieces, and locks taken and given
// back between the pieces move the lines: a held lock must never go
// unseen for that (the probe would take a served pipe for unserved).
TEST(FlockHolder, FindsAHeldLockWhileOthersComeAndGo) {
    testenv::TempDir dir;
    auto openLock = [&](const std::string& name) {
        return open(dir.file(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    };
    std::vector<int> held;  // enough lines for several pieces
    for (int i = 0; i < 120; ++i) {
        held.push_back(openLock("held" + std::to_string(i)));
        ASSERT_GE(held.back(), 0);
        ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
    }
    const int fd = openLock("liveness.lock");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    long pid = 0;
    if (os2FlockHolder(st.st_dev, st.st_ino, &pid) == -1 && access("/proc/locks", R_OK) != 0)
        GTEST_SKIP() << "/proc/locks cannot be read here (no /proc mounted)";
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t) {
        churn.emplace_back([&, t] {
            std::vector<int> fds;
            for (int i = 0; i < 30; ++i) fds.push_back(openLock("churn" + std::to_string(t) + "." + std::to_string(i)));
            while (!stop) {
                for (int f : fds) (void)flock(f, LOCK_EX);
                for (int f : fds) (void)flock(f, LOCK_UN);
            }
            for (int f : fds) close(f);
        });
    }
    int missed = 0;
    for (int i = 0; i < 300; ++i)
        if (os2FlockHolder(st.st_dev, st.st_ino, &pid) != 1) ++missed;
    stop = true;
    for (auto& t : churn) t.join();
    EXPECT_EQ(missed, 0) << "of 300 looks";
    close(fd);
    for (int f : held) close(f);
}

}  // namespace
