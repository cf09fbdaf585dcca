// SPDX-License-Identifier: Apache-2.0
// The lock that serialises creating and removing named objects (pipes,
// semaphores, shared memory): nobody but the run directory's owner can take
// it, and nobody can make a server wait for it without limit.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "os2/os2readwrite.h"
#include "os2/os2ipc.h"
#include "os2/os2path.h"
#include "os2/os2pipe.h"
#include "os2/os2sem.h"
#include "support/forkcheck.h"
#include "support/hermetic.h"
#include "support/testenv.h"

namespace {

const ULONG kOpenMode = NP_ACCESS_DUPLEX | NP_NOINHERIT;
const ULONG kPipeMode = NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_BYTE | 1;
const uid_t kServer = 65533;  // the server's own user (netjob)
const uid_t kMember = 65534;  // a member of its group (lp), the attacker
const gid_t kGroup = 65532;

class KindLockTest : public testenv::HermeticTest {
protected:
    // The unit's set-up: the run directory is the server's, group lp, 0750.
    void makeServiceRunDir() {
        ASSERT_EQ(0, chmod(path().c_str(), 0755));
        ASSERT_EQ(0, mkdir(run().c_str(), 0750));
        ASSERT_EQ(0, chown(run().c_str(), kServer, kGroup));
    }
};

bool become(uid_t uid, gid_t gid) { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; }

// A server's whole life of one pipe and one named semaphore, as the server's
// user: 0 when everything succeeded.
int serverLife() {
    if (!become(kServer, kGroup)) return 10;
    HPIPE h = 0;
    APIRET rc = DosCreateNPipe("\\PIPE\\PRT1", &h, kOpenMode, kPipeMode, 1024, 32768, 5000);
    if (rc != NO_ERROR) return 20 + (int)(rc % 100);
    if (DosClose(h) != NO_ERROR) return 11;
    HMTX m = 0;
    if (DosCreateMutexSem("\\SEM32\\LOG", &m, 0, FALSE) != NO_ERROR) return 12;
    if (DosCloseMutexSem(m) != NO_ERROR) return 13;
    return 0;
}

// The attack: a member of the group holds an exclusive flock on every
// directory of the run directory it may open, and tries the lock files.
// The server must neither wait for it nor be locked out.
TEST_F(KindLockTest, GroupMemberCannotFreezeStartsAndStops) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become the server's user and a group member";
    makeServiceRunDir();
    ASSERT_EQ(0, testenv::runForked(serverLife)) << "the server's life before the attack";

    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        close(ready[0]);
        if (!become(kMember, kGroup)) _exit(10);
        int held = 0;
        for (const char* d : {"", "/PIPE", "/SEM32"}) {
            int fd = open((run() + d).c_str(), O_RDONLY | O_DIRECTORY);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) held++;  // kept open: the lock stays
        }
        // The lock files are the owner's alone.
        for (const char* f : {"/pipe.lock", "/sem32.lock"}) {
            if (open((run() + f).c_str(), O_RDONLY) >= 0) _exit(11);
        }
        char n = (char)held;
        if (write(ready[1], &n, 1) != 1) _exit(12);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(1, read(ready[0], &held, 1)) << "the attacker ended early";
    close(ready[0]);
    EXPECT_EQ(3, held) << "the member could not even lock the directories: the test shows nothing";

    // A start and a stop while the attacker holds his locks. Before the
    // mend the first create waited for ever; 8 s is far below the lock's
    // own 10 s limit, so waiting it out does not count either.
    auto t0 = std::chrono::steady_clock::now();
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) _exit(serverLife());
    EXPECT_EQ(0, testenv::reap(server, 8000));
    EXPECT_LT(testenv::msSince(t0), 8000);
    kill(attacker, SIGKILL);
    testenv::reap(attacker, 5000);
}

// A holder of the lock itself (only the owner's processes can be one) holds
// up a create for a bounded time, never for ever: 10 s, here made short.
TEST_F(KindLockTest, AHeldLockIsWaitedForBoundedTime) {
    EXPECT_EQ(os2KindLockWaitMs(), 10000) << "the described bound";
    const int waitMs = 300;
    os2SetKindLockWaitMs(waitMs);
    APIRET rc;
    int fd = os2LockObjectDir("PIPE", &rc);
    ASSERT_GE(fd, 0) << rc;
    auto t0 = std::chrono::steady_clock::now();
    int r = testenv::runForked([] {
        HPIPE h = 0;
        return DosCreateNPipe("\\PIPE\\PRT1", &h, kOpenMode, kPipeMode, 1024, 32768, 5000) == ERROR_TIMEOUT ? 0 : 1;
    });
    long long ms = testenv::msSince(t0);
    EXPECT_EQ(0, r) << "not the time-out";
    EXPECT_GE(ms, waitMs);
    EXPECT_LT(ms, waitMs + 5000);
    os2UnlockObjectDir(fd);
    // Released: the next create goes through at once.
    EXPECT_EQ(0, testenv::runForked([] {
        HPIPE h = 0;
        return (int)DosCreateNPipe("\\PIPE\\PRT1", &h, kOpenMode, kPipeMode, 1024, 32768, 5000);
    }));
    os2SetKindLockWaitMs(0);
}

// Planted in the lock file's place: a FIFO must not hang the open, a
// symbolic link must not be followed to its target.
TEST_F(KindLockTest, PlantedLockFileIsRefused) {
    char out[512];
    ASSERT_EQ(NO_ERROR, os2RunDir(out, sizeof out));
    ASSERT_EQ(0, mkfifo((run() + "/pipe.lock").c_str(), 0600));
    std::string target = file("target");
    ASSERT_EQ(0, symlink(target.c_str(), (run() + "/sem32.lock").c_str()));
    APIRET rc;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, os2LockObjectDir("PIPE", &rc));
    EXPECT_EQ(ERROR_ACCESS_DENIED, rc);
    EXPECT_EQ(-1, os2LockObjectDir("SEM32", &rc));
    EXPECT_LT(testenv::msSince(t0), 5000);
    EXPECT_FALSE(testenv::fileExists(target));
}

}  // namespace
