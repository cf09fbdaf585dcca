// SPDX-License-Identifier: Apache-2.0
// Mutex and event semaphore objects: empty-object rules, success codes of
// repeated posts and resets, named semaphores between real processes, names
// that do not fit, and the fatal open of an unnamed semaphore.
#include "kxlib/util/kxsem.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "kxlib/log/kxlog.h"
#include "os2/os2def.h"
#include "hermetic.h"
#include "testenv.h"

namespace {

class KxSem : public testenv::HermeticTest {};

TEST_F(KxSem, CloseOfAnEmptyObjectIsANoOp) {
    kxMutexSem m;
    EXPECT_EQ(0u, m.Handle());
    EXPECT_EQ(0, m.Close());
    ASSERT_EQ(0, m.Create(nullptr, 0));
    EXPECT_NE(0u, m.Handle());
    EXPECT_EQ(0, m.Close());
    EXPECT_EQ(0u, m.Handle());
    EXPECT_EQ(0, m.Close());  // again: no call, no failure

    kxEventSem e;
    EXPECT_EQ(0, e.Close());
    ASSERT_EQ(0, e.Create("", 0));  // empty name: unnamed
    EXPECT_EQ(0, e.Close());
    EXPECT_EQ(0, e.Close());
}

TEST_F(KxSem, UnnamedMutexRequestAndRelease) {
    kxMutexSem m;
    ASSERT_EQ(0, m.Create(nullptr, 1));  // owned by this thread
    EXPECT_EQ(0, m.Release());
    EXPECT_EQ(0, m.Request(SEM_INDEFINITE_WAIT));
    // Another thread times out while this one owns it.
    int32_t other = -1;
    std::thread t([&] { other = m.Request(50); });
    t.join();
    EXPECT_EQ(140, other);
    EXPECT_EQ(0, m.Release());
    EXPECT_EQ(102, m.Release());  // not the owner any more
}

TEST_F(KxSem, EventStatesThatAreAlreadyReachedAreNoFailures) {
    kxEventSem e;
    ASSERT_EQ(0, e.Create(nullptr, 0));
    EXPECT_EQ(140, e.Wait(20));
    EXPECT_EQ(0, e.Reset());  // already reset
    EXPECT_EQ(0, e.Post());
    EXPECT_EQ(0, e.Post());   // already posted
    EXPECT_EQ(0, e.Wait(0));
    EXPECT_EQ(0, e.Reset());
    EXPECT_EQ(0, e.Reset());
    EXPECT_EQ(140, e.Wait(20));
}

TEST_F(KxSem, NamedSemaphoresRules) {
    kxMutexSem a;
    ASSERT_EQ(0, a.Create("Log", 0));
    kxMutexSem b;
    EXPECT_EQ(110, b.Create("Log", 0));  // the name exists
    EXPECT_EQ(0, b.Open("Log"));
    kxMutexSem c;
    EXPECT_EQ(124, c.Open("Missing"));
    EXPECT_EQ(0u, c.Handle());
    kxEventSem e;
    EXPECT_EQ(124, e.Open("Missing"));
}

TEST_F(KxSem, NamesThatDoNotFitAreRefused) {
    // "\SEM32\" leaves 248 characters of the 256-byte name.
    std::string tooLong(249, 'n');
    kxMutexSem m;
    EXPECT_EQ(202, m.Create(tooLong.c_str(), 0));
    EXPECT_EQ(0u, m.Handle());
    EXPECT_EQ(202, m.Open(tooLong.c_str()));
    kxEventSem e;
    EXPECT_EQ(202, e.Create(std::string(5000, 'e').c_str(), 0));
    EXPECT_EQ(202, e.Open(tooLong.c_str()));
    // The longest name that fits is not refused for its length.
    EXPECT_NE(202, m.Create(std::string(248, 'n').c_str(), 0));
}

// Runs body in a forked child; the child's exit code is body's result.
template <class Body>
pid_t inChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int exitCodeOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(KxSem, NamedMutexBetweenProcesses) {
    kxMutexSem mine;
    ASSERT_EQ(0, mine.Create("Shared\\Lock", 0));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = inChild([&] {
        kxMutexSem theirs;
        if (theirs.Open("Shared\\Lock") != 0) return 1;
        if (theirs.Request(SEM_INDEFINITE_WAIT) != 0) return 2;
        if (write(ready[1], "y", 1) != 1) return 3;
        usleep(500 * 1000);
        return theirs.Release() == 0 ? 0 : 4;
    });
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ(140, mine.Request(50));           // held by the other process
    EXPECT_EQ(0, mine.Request(10000));          // released by it
    EXPECT_EQ(0, mine.Release());
    EXPECT_EQ(0, exitCodeOf(child));
    close(ready[0]);
    close(ready[1]);
}

TEST_F(KxSem, NamedEventBetweenProcesses) {
    kxEventSem mine;
    ASSERT_EQ(0, mine.Create("Ev", 0));
    pid_t child = inChild([] {
        kxEventSem theirs;
        if (theirs.Open("Ev") != 0) return 1;
        usleep(100 * 1000);
        return theirs.Post() == 0 ? 0 : 2;
    });
    EXPECT_EQ(0, mine.Wait(10000));
    EXPECT_EQ(0, exitCodeOf(child));
}

class KxSemFatal : public KxSem {
protected:
    void SetUp() override {
        KxSem::SetUp();
        log.reset(new kxLog(file("sem.log").c_str(), "KXTEST", 'p'));
        theLog = log.get();
    }
    void TearDown() override {
        theLog = nullptr;
        KxSem::TearDown();
    }
    std::unique_ptr<kxLog> log;
};

TEST_F(KxSemFatal, OpenOfAnUnnamedSemaphoreEndsTheProcess) {
    kxMutexSem m;
    EXPECT_EXIT(m.Open(nullptr), ::testing::ExitedWithCode(3), "");
    kxEventSem e;
    EXPECT_EXIT(e.Open(""), ::testing::ExitedWithCode(3), "");
    std::string text = testenv::readFile(file("sem.log"));
    EXPECT_NE(std::string::npos, text.find("Open on unnamed MutexSem")) << text;
    EXPECT_NE(std::string::npos, text.find("Open on unnamed EventSem")) << text;
}

}  // namespace
