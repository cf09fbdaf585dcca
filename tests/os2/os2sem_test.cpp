// SPDX-License-Identifier: Apache-2.0
// Mutex and event semaphores: ownership and time-outs within a process,
// named semaphores shared by real processes, and the platform's codes.
#include "os2/os2sem.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/hermetic.h"
#include "support/testenv.h"

namespace {

using testenv::msSince;
using testenv::reap;

// The fixture only inherits the hermetic base, whose run() and path() directories the tests
// inspect for the files that named semaphores leave.
class SemTest : public testenv::HermeticTest {};

TEST_F(SemTest, UnnamedMutexIsRecursiveForItsOwnerOnly) {
    HMTX m = 0;
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem(nullptr, &m, 0, FALSE));
    ASSERT_NE(0u, m);
    // Three nested requests by the creator all succeed at once, so its count is three and three
    // releases are needed later: two below and one after the check in between.
    for (int i = 0; i < 3; i++) ASSERT_EQ(NO_ERROR, DosRequestMutexSem(m, SEM_INDEFINITE_WAIT));

    APIRET otherRequest = 0, otherRelease = 0, otherImmediate = 0;
    // Each call in this thread must fail. It cannot release a mutex it does not own, and both the
    // immediate and the 100 ms request time out while the main thread holds it.
    std::thread([&] {
        otherRelease = DosReleaseMutexSem(m);
        otherImmediate = DosRequestMutexSem(m, SEM_IMMEDIATE_RETURN);
        otherRequest = DosRequestMutexSem(m, 100);
    }).join();
    EXPECT_EQ(ERROR_NOT_OWNER, otherRelease) << "another thread may not release it";
    EXPECT_EQ(ERROR_TIMEOUT, otherImmediate);
    EXPECT_EQ(ERROR_TIMEOUT, otherRequest);
    EXPECT_EQ(ERROR_SEM_BUSY, DosCloseMutexSem(m)) << "closing a held mutex";

    // Three requests less two releases leave a count of one, so the mutex stays owned by the main
    // thread.
    for (int i = 0; i < 2; i++) ASSERT_EQ(NO_ERROR, DosReleaseMutexSem(m));
    std::thread([&] { otherRequest = DosRequestMutexSem(m, 100); }).join();
    EXPECT_EQ(ERROR_TIMEOUT, otherRequest) << "still held once: the requests nest";
    ASSERT_EQ(NO_ERROR, DosReleaseMutexSem(m));
    EXPECT_EQ(ERROR_NOT_OWNER, DosReleaseMutexSem(m)) << "one release more than requests";

    // After the last release the mutex is free, so any thread may take it and release it within
    // the 100 ms.
    std::thread([&] {
        otherRequest = DosRequestMutexSem(m, 100);
        otherRelease = DosReleaseMutexSem(m);
    }).join();
    EXPECT_EQ(NO_ERROR, otherRequest);
    EXPECT_EQ(NO_ERROR, otherRelease);

    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(m));
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosRequestMutexSem(m, 0)) << "a closed handle stays dead";
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosCloseMutexSem(m));
    HMTX again = 0;
    // The new mutex may take the closed one's slot; the stale value m must still be refused even
    // then.
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem(nullptr, &again, 0, FALSE));
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosRequestMutexSem(m, 0)) << "not even when its slot is reused";
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosPostEventSem(again)) << "a mutex is no event";
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(again));
}

TEST_F(SemTest, RequestWaitsForItsTimeOutThenGivesUp) {
    HMTX m = 0;
    // TRUE creates the mutex owned by the main thread, so the other thread's request can only end
    // by timing out.
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem(nullptr, &m, 0, TRUE)) << "created owned";
    APIRET rc = 0;
    long long waited = 0;
    std::thread([&] {
        auto t0 = std::chrono::steady_clock::now();
        rc = DosRequestMutexSem(m, 300);
        waited = msSince(t0);
    }).join();
    EXPECT_EQ(ERROR_TIMEOUT, rc);
    // The wait must last at least the 300 ms time-out; the 5000 ms bound only catches a request
    // that hangs far past it.
    EXPECT_GE(waited, 300) << "gave up before its time";
    EXPECT_LT(waited, 5000);

    // A waiter with no time limit gets the mutex as soon as it is free.
    std::atomic<bool> got{false};
    // The waiter releases the mutex itself, so the close at the end does not meet a held mutex,
    // which would give ERROR_SEM_BUSY.
    std::thread waiter([&] {
        rc = DosRequestMutexSem(m, SEM_INDEFINITE_WAIT);
        got = true;
        DosReleaseMutexSem(m);
    });
    // The 100 ms pause lets the waiter block; got still false shows it did not get the mutex while
    // the main thread owned it.
    testenv::sleepMs(100);
    EXPECT_FALSE(got.load());
    ASSERT_EQ(NO_ERROR, DosReleaseMutexSem(m));
    waiter.join();
    EXPECT_EQ(NO_ERROR, rc);
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(m));
}

TEST_F(SemTest, EventPostResetAndWait) {
    HEV e = 0;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(nullptr, &e, 0, FALSE));
    // The event is created reset, so both the immediate wait and the 50 ms wait time out.
    EXPECT_EQ(ERROR_TIMEOUT, DosWaitEventSem(e, SEM_IMMEDIATE_RETURN));
    EXPECT_EQ(ERROR_TIMEOUT, DosWaitEventSem(e, 50));
    EXPECT_EQ(NO_ERROR, DosPostEventSem(e));
    // A second post reports ERROR_ALREADY_POSTED yet is still counted, which is why the reset
    // below gives 2.
    EXPECT_EQ(ERROR_ALREADY_POSTED, DosPostEventSem(e));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(e, SEM_IMMEDIATE_RETURN));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(e, SEM_INDEFINITE_WAIT)) << "a posted event stays posted";
    // Count starts at 99 so the check can show that the reset wrote it.
    ULONG count = 99;
    EXPECT_EQ(NO_ERROR, DosResetEventSem(e, &count));
    EXPECT_EQ(2u, count) << "both posts counted";
    // A second reset finds the event already reset and sets count to 0.
    EXPECT_EQ(ERROR_ALREADY_RESET, DosResetEventSem(e, &count));
    EXPECT_EQ(0u, count);

    // A post that is reset at once still releases the thread waiting then.
    APIRET rc = 0;
    // The 150 ms sleep lets the waiter block before the post, so it is the post, and not the state
    // at the start, that must wake it within its 3000 ms.
    std::thread waiter([&] { rc = DosWaitEventSem(e, 3000); });
    testenv::sleepMs(150);
    EXPECT_EQ(NO_ERROR, DosPostEventSem(e));
    // The reset follows the post at once, so the waiter may find the event reset by the time it
    // runs, and it must still return NO_ERROR.
    EXPECT_EQ(NO_ERROR, DosResetEventSem(e, &count));
    waiter.join();
    EXPECT_EQ(NO_ERROR, rc) << "the waiter missed a post";
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(e));

    HEV posted = 0;
    // TRUE creates the event already posted.
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(nullptr, &posted, 0, TRUE));
    EXPECT_EQ(NO_ERROR, DosWaitEventSem(posted, SEM_IMMEDIATE_RETURN)) << "created posted";
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(posted));
}

TEST_F(SemTest, NamedMutexIsSharedByProcesses) {
    HMTX m = 0;
    // The name's backslashes become directories under run(), and the mixed-case Log becomes the
    // file SEM32/LOG.
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem("\\SEM32\\Log", &m, 0, FALSE));
    EXPECT_TRUE(testenv::fileExists(run() + "/SEM32/LOG")) << "names are upper-cased";
    HMTX dup = 0;
    // Names compare without regard to case, so \sem32\LOG clashes with \SEM32\Log.
    EXPECT_EQ(ERROR_DUPLICATE_NAME, DosCreateMutexSem("\\sem32\\LOG", &dup, 0, FALSE));
    HEV wrongKind = 0;
    EXPECT_EQ(ERROR_DUPLICATE_NAME, DosCreateEventSem("\\SEM32\\LOG", &wrongKind, 0, FALSE))
        << "one name space for all semaphores";
    // Opening the mutex's name as an event is refused with ERROR_INVALID_HANDLE rather than
    // not-found.
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosOpenEventSem("\\SEM32\\LOG", &wrongKind));

    // The two pipes order the processes: the child writes to held once it owns the mutex, then
    // blocks on done before releasing.
    int held[2], done[2];
    ASSERT_EQ(0, pipe(held));
    ASSERT_EQ(0, pipe(done));
    pid_t pid = fork();
    if (pid == 0) {
        HMTX c = 0;
        // Each failing step of the child exits with its own code from 1 to 6; the parent expects
        // reap to give 0.
        if (DosOpenMutexSem("\\sem32\\log", &c) != NO_ERROR) _exit(1);
        if (DosRequestMutexSem(c, 5000) != NO_ERROR) _exit(2);
        if (write(held[1], "h", 1) != 1) _exit(3);
        char b;
        if (read(done[0], &b, 1) != 1) _exit(4);
        if (DosReleaseMutexSem(c) != NO_ERROR) _exit(5);
        _exit(DosCloseMutexSem(c) == NO_ERROR ? 0 : 6);
    }
    char b;
    ASSERT_EQ(1, read(held[0], &b, 1));
    // Between held and done the child owns the mutex, so the parent's request times out and its
    // release is refused.
    EXPECT_EQ(ERROR_TIMEOUT, DosRequestMutexSem(m, 200)) << "the other process holds it";
    EXPECT_EQ(ERROR_NOT_OWNER, DosReleaseMutexSem(m));
    ASSERT_EQ(1, write(done[1], "d", 1));
    // Once done is written, the child releases and closes the mutex, so the parent's 5000 ms
    // request succeeds.
    EXPECT_EQ(NO_ERROR, DosRequestMutexSem(m, 5000)) << "free again once it released";
    EXPECT_EQ(0, reap(pid, 5000));
    EXPECT_EQ(NO_ERROR, DosReleaseMutexSem(m));
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(m));
    EXPECT_FALSE(testenv::fileExists(run() + "/SEM32/LOG")) << "gone with its last user";
    HMTX gone = 0;
    // Both processes have closed the mutex, so the name no longer opens.
    EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenMutexSem("\\SEM32\\LOG", &gone));
    for (int fd : {held[0], held[1], done[0], done[1]}) close(fd);
}

// A child forked while its parent holds a mutex is another process: it
// does not own the mutex (the layer keeps a thread's ids, and a fork must
// not hand the parent's on to the child).
TEST_F(SemTest, ChildForkedByTheOwnerDoesNotOwnTheMutex) {
    HMTX m = 0;
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem("\\SEM32\\FORKED", &m, 0, FALSE));
    // The mutex is free, so a time-out of 0 succeeds and the parent owns it before the fork.
    ASSERT_EQ(NO_ERROR, DosRequestMutexSem(m, 0));
    pid_t pid = fork();
    if (pid == 0) {
        if (DosReleaseMutexSem(m) != ERROR_NOT_OWNER) _exit(1);
        // The child's request must time out after 100 ms, because the parent still owns the mutex.
        _exit(DosRequestMutexSem(m, 100) == ERROR_TIMEOUT ? 0 : 2);
    }
    EXPECT_EQ(0, reap(pid, 5000)) << "1: the child released the parent's mutex; 2: it took it";
    EXPECT_EQ(NO_ERROR, DosReleaseMutexSem(m)) << "the parent still owns it";
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(m));
}

TEST_F(SemTest, OwnerThatDiesDoesNotHangTheOthers) {
    HMTX m = 0;
    ASSERT_EQ(NO_ERROR, DosCreateMutexSem("\\SEM32\\DEAD\\OWNER", &m, 0, FALSE));
    pid_t pid = fork();
    if (pid == 0) {
        HMTX c = 0;
        if (DosOpenMutexSem("\\SEM32\\DEAD\\OWNER", &c) != NO_ERROR) _exit(1);
        // The child exits while still owning the mutex and never releases it.
        _exit(DosRequestMutexSem(c, 1000) == NO_ERROR ? 0 : 2);  // dies holding it
    }
    ASSERT_EQ(0, reap(pid, 5000));
    // The parent's request reports ERROR_SEM_OWNER_DIED instead of timing out, and the next line
    // shows it also made the parent the owner.
    EXPECT_EQ(ERROR_SEM_OWNER_DIED, DosRequestMutexSem(m, 2000)) << "-1/640 would mean a hang";
    EXPECT_EQ(NO_ERROR, DosReleaseMutexSem(m)) << "the survivor owns it now";
    // After that release the mutex behaves as usual: an immediate request succeeds.
    EXPECT_EQ(NO_ERROR, DosRequestMutexSem(m, 0));
    EXPECT_EQ(NO_ERROR, DosReleaseMutexSem(m));
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(m));
}

TEST_F(SemTest, NamedEventWakesAnotherProcess) {
    HEV e = 0;
    ASSERT_EQ(NO_ERROR, DosCreateEventSem("\\SEM32\\READY", &e, 0, FALSE));
    pid_t pid = fork();
    if (pid == 0) {
        HEV c = 0;
        if (DosOpenEventSem("\\SEM32\\READY", &c) != NO_ERROR) _exit(1);
        _exit(DosWaitEventSem(c, 10000) == NO_ERROR ? 0 : 2);
    }
    // The pause lets the child open the event and wait. A post made earlier would also satisfy the
    // wait, since a posted event stays posted.
    testenv::sleepMs(100);
    EXPECT_EQ(NO_ERROR, DosPostEventSem(e));
    EXPECT_EQ(0, reap(pid, 10000)) << "1: open failed, 2: the post did not reach the other process";
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(e));
}

TEST_F(SemTest, LeftoversOfDeadProcessesAndBadNames) {
    // A process that ends without closing leaves its file; the name is free
    // again, as on the platform, where the semaphore dies with its users.
    pid_t pid = fork();
    if (pid == 0) {
        HMTX c = 0;
        // The child creates the mutex owned and exits without closing it, leaving the SEM32/LEFT
        // file.
        _exit(DosCreateMutexSem("\\SEM32\\LEFT", &c, 0, TRUE) == NO_ERROR ? 0 : 1);
    }
    ASSERT_EQ(0, reap(pid, 5000));
    ASSERT_TRUE(testenv::fileExists(run() + "/SEM32/LEFT"));
    HMTX m = 0;
    // The leftover file alone does not make the name openable, because no live process uses it.
    EXPECT_EQ(ERROR_SEM_NOT_FOUND, DosOpenMutexSem("\\SEM32\\LEFT", &m));
    EXPECT_EQ(NO_ERROR, DosCreateMutexSem("\\SEM32\\LEFT", &m, 0, FALSE));
    // An immediate request succeeds, so the new mutex did not inherit the dead child's ownership.
    EXPECT_EQ(NO_ERROR, DosRequestMutexSem(m, 0)) << "a fresh semaphore, not the dead one's";
    EXPECT_EQ(NO_ERROR, DosReleaseMutexSem(m));
    EXPECT_EQ(NO_ERROR, DosCloseMutexSem(m));

    struct Case {
        const char* name;
        APIRET rc;
    } cases[] = {
        {"\\SEM32\\NOPE", ERROR_SEM_NOT_FOUND},
        {"\\SEM32\\..\\ESCAPE", ERROR_INVALID_NAME},
        {"\\SEM32\\", ERROR_INVALID_NAME},
        {"\\SEM32\\A\\\\B", ERROR_INVALID_NAME},
        {"\\PIPE\\X", ERROR_INVALID_NAME},
    };
    // Each name is tried with both opens. Names that must be refused as invalid are also tried
    // with create, which must refuse them before making any file.
    for (const Case& c : cases) {
        HMTX h = 0;
        HEV ev = 0;
        EXPECT_EQ(c.rc, DosOpenMutexSem(c.name, &h)) << c.name;
        EXPECT_EQ(c.rc, DosOpenEventSem(c.name, &ev)) << c.name;
        if (c.rc == ERROR_INVALID_NAME) {
            EXPECT_EQ(c.rc, DosCreateMutexSem(c.name, &h, 0, FALSE)) << c.name;
        }
    }
    // Neither the hermetic root nor run() may gain an ESCAPE file, so the ".." name created
    // nothing outside the SEM32 directory.
    EXPECT_FALSE(testenv::fileExists(path() + "/ESCAPE"));
    EXPECT_FALSE(testenv::fileExists(run() + "/ESCAPE"));
}

TEST_F(SemTest, SharedUnnamedEventReachesAForkedChild) {
    HEV e = 0;
    // DC_SEM_SHARED with no name: the forked child uses the same handle value e and still sees the
    // parent's post.
    ASSERT_EQ(NO_ERROR, DosCreateEventSem(nullptr, &e, DC_SEM_SHARED, FALSE));
    pid_t pid = fork();
    if (pid == 0) _exit(DosWaitEventSem(e, 10000) == NO_ERROR ? 0 : 1);
    testenv::sleepMs(100);
    EXPECT_EQ(NO_ERROR, DosPostEventSem(e));
    EXPECT_EQ(0, reap(pid, 10000));
    EXPECT_EQ(NO_ERROR, DosCloseEventSem(e));
}

}  // namespace
