// SPDX-License-Identifier: Apache-2.0
// Stop signals: the handler runs, a blocking call returns interrupted, the
// layer notes the stop, keeps the stops in order and tells the program's
// main flow of them. Each case runs in a child of its own, since handlers
// and the stop flag belong to the whole process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "os2/os2ipc.h"
#include "os2/os2signal.h"
#include "support/forkcheck.h"

namespace {

volatile sig_atomic_t gCalls = 0;
volatile sig_atomic_t gLastSig = 0;

void countingHandler(int sig) {
    gCalls = gCalls + 1;
    gLastSig = sig;
    errno = 12345;  // a handler that spoils errno must not reach the caller
}

void reinstallingHandler(int sig) {
    gCalls = gCalls + 1;
    os2Signal(sig, reinstallingHandler);
}

// Sends sig to the calling thread after a short while.
std::thread signalLater(int sig) {
    pthread_t target = pthread_self();
    return std::thread([target, sig] {
        usleep(100000);
        pthread_kill(target, sig);
    });
}

TEST(Os2Signal, StopSignalInterruptsABlockingReadAndIsNoted) {
    for (int sig : {SIGINT, SIGTERM, SIGBREAK}) {
        int r = testenv::runForked([sig] {
            if (os2Signal(sig, countingHandler) != 0) return 1;
            if (os2StopSignalled()) return 2;
            int p[2];
            if (pipe(p) != 0) return 3;
            std::thread t = signalLater(sig);
            char c;
            ssize_t n = read(p[0], &c, 1);  // nobody writes: only the signal ends it
            int err = errno;
            t.join();
            if (n != -1 || err != EINTR) return 4;
            if (gCalls != 1 || gLastSig != sig) return 5;
            if (!os2StopSignalled()) return 6;
            return 0;
        });
        EXPECT_EQ(0, r) << "signal " << sig;
    }
}

TEST(Os2Signal, OtherSignalsAreNoStop) {
    int r = testenv::runForked([] {
        if (os2Signal(SIGUSR1, countingHandler) != 0) return 1;
        raise(SIGUSR1);
        if (gCalls != 1 || gLastSig != SIGUSR1) return 2;
        return os2StopSignalled() ? 3 : 0;
    });
    EXPECT_EQ(0, r);
}

TEST(Os2Signal, HandlerMayInstallItselfAgain) {
    int r = testenv::runForked([] {
        if (os2Signal(SIGINT, reinstallingHandler) != 0) return 1;
        raise(SIGINT);
        raise(SIGINT);  // would end the process if the first had reset it
        raise(SIGINT);
        return gCalls == 3 ? 0 : 2;
    });
    EXPECT_EQ(0, r);
}

TEST(Os2Signal, DefaultAndIgnore) {
    int r = testenv::runForked([] {
        if (os2Signal(SIGTERM, SIG_IGN) != 0) return 1;
        raise(SIGTERM);
        if (os2Signal(SIGTERM, SIG_DFL) != 0) return 2;
        raise(SIGTERM);
        return 3;
    });
    EXPECT_EQ(1000 + SIGTERM, r);
}

TEST(Os2Signal, BadSignalsAreRefused) {
    EXPECT_EQ(-1, os2Signal(0, countingHandler));
    EXPECT_EQ(-1, os2Signal(-3, countingHandler));
    EXPECT_EQ(-1, os2Signal(NSIG, countingHandler));
    EXPECT_EQ(-1, os2Signal(SIGKILL, countingHandler));
}

void quietHandler(int) {}

int installStops() {
    for (int sig : {SIGINT, SIGTERM, SIGBREAK, SIGHUP})
        if (os2Signal(sig, quietHandler) != 0) return -1;
    return 0;
}

// The stops raised one after the other come back in that order, each once,
// whether they are taken as they come or all at the end; the last is the
// last one raised.
TEST(Os2Signal, StopsAreTakenInTheOrderTheyCame) {
    struct Case {
        const char* name;
        std::vector<int> raised;
        bool takeEach;  // take after each raise, else all at the end
    } cases[] = {
        {"two", {SIGTERM, SIGINT}, false},
        {"three", {SIGHUP, SIGBREAK, SIGINT}, false},
        {"three taken as they come", {SIGINT, SIGHUP, SIGTERM}, true},
        {"the same one again", {SIGTERM, SIGTERM, SIGINT}, false},
    };
    for (const Case& c : cases) {
        int r = testenv::runForked([&c] {
            if (installStops() != 0) return 1;
            int taken = 0;
            if (os2TakeStopSignal(&taken) != 0 || taken != 0) return 2;
            std::vector<int> got;
            for (int sig : c.raised) {
                raise(sig);
                if (!c.takeEach) continue;
                for (int s = os2TakeStopSignal(&taken); s != 0; s = os2TakeStopSignal(&taken)) got.push_back(s);
            }
            for (int s = os2TakeStopSignal(&taken); s != 0; s = os2TakeStopSignal(&taken)) got.push_back(s);
            if (got != c.raised) return 3;
            if (taken != static_cast<int>(c.raised.size()) || os2TakeStopSignal(&taken) != 0) return 4;
            if (os2LastStopSignal() != c.raised.back() || os2StopsUnkept() != 0) return 5;
            return 0;
        });
        EXPECT_EQ(0, r) << c.name;
    }
}

// A burst of stops beyond the table: the first ones are kept in order, the
// rest only counted, and no slot is written twice or outside the table.
TEST(Os2Signal, ABurstBeyondTheTableIsCountedNotKept) {
    int r = testenv::runForked([] {
        if (installStops() != 0) return 1;
        const int cycle[] = {SIGINT, SIGTERM, SIGBREAK, SIGHUP};
        const int burst = 3 * OS2_STOPS_KEPT + 1;
        for (int i = 0; i < burst; ++i) raise(cycle[i % 4]);
        int taken = 0;
        for (int i = 0; i < OS2_STOPS_KEPT; ++i)
            if (os2TakeStopSignal(&taken) != cycle[i % 4]) return 2;
        if (os2TakeStopSignal(&taken) != 0 || os2TakeStopSignal(&taken) != 0) return 3;
        if (taken != OS2_STOPS_KEPT) return 4;
        if (os2StopCount() != burst || os2StopsUnkept() != burst - OS2_STOPS_KEPT) return 5;
        if (os2LastStopSignal() != cycle[(burst - 1) % 4]) return 6;
        // A reader's count that does not belong to the table takes nothing.
        int wild = -1;
        if (os2TakeStopSignal(&wild) != 0 || os2TakeStopSignal(nullptr) != 0) return 7;
        return 0;
    });
    EXPECT_EQ(0, r);
}

// The program's notice, as the main flow hears of stops.
std::atomic<int> gNotices{0};
std::atomic<int> gNoticeTaken{0};
std::atomic<bool> gNoticeSawData{false};
std::atomic<bool> gNoticeOnOtherThread{false};
int gWaitedFd = -1;
pthread_t gMainThread;

void recordingNotice() {
    gNotices.fetch_add(1);
    if (!pthread_equal(pthread_self(), gMainThread)) gNoticeOnOtherThread = true;
    struct pollfd pfd = {gWaitedFd, POLLIN, 0};
    if (gWaitedFd >= 0 && poll(&pfd, 1, 0) > 0) gNoticeSawData = true;
    int taken = gNoticeTaken.load();
    while (os2TakeStopSignal(&taken) != 0) {
    }
    gNoticeTaken = taken;
}

// A wait that a stop wakes but does not end (the threshold asks for two)
// has the notice run while it still waits; the stop that ends a wait is
// heard too. The notice runs in the waiting thread, once per new stop.
TEST(Os2Signal, AWaitWokenByAStopRunsTheNoticeAndWaitsOn) {
    struct Case {
        const char* name;
        int threshold;
        APIRET rc;  // of the wait
    } cases[] = {
        {"a stop below the threshold: waits on for the data", 2, NO_ERROR},
        {"a stop that ends the wait", 1, ERROR_INTERRUPT},
    };
    for (const Case& c : cases) {
        int r = testenv::runForked([&c] {
            if (installStops() != 0) return 1;
            int p[2];
            if (pipe(p) != 0) return 2;
            gWaitedFd = p[0];
            gMainThread = pthread_self();
            os2SetStopNotice(recordingNotice);
            os2SetStopThreshold(c.threshold);
            os2StopSignalled();
            if (gNotices != 0) return 3;  // nothing came yet: no notice
            pthread_t target = pthread_self();
            std::thread t([target, p] {
                usleep(100000);
                pthread_kill(target, SIGTERM);
                usleep(300000);
                if (write(p[1], "x", 1) != 1) return;
            });
            const APIRET rc = os2WaitFd(p[0], POLLIN, 5000);
            t.join();
            if (rc != c.rc) return 4;
            if (gNotices != 1 || gNoticeTaken != 1) return 5;
            if (gNoticeSawData || gNoticeOnOtherThread) return 6;
            os2StopSignalled();
            os2StopCount();
            return gNotices == 1 ? 0 : 7;  // heard once, not at every look
        });
        EXPECT_EQ(0, r) << c.name;
    }
}

// A notice that looks at the stops itself, while another stop comes, does
// not run inside itself; the stop that came meanwhile is heard at the next
// look.
std::atomic<int> gDepth{0};
std::atomic<int> gDeepest{0};

void nestingNotice() {
    const int depth = gDepth.fetch_add(1) + 1;
    if (depth > gDeepest) gDeepest = depth;
    gNotices.fetch_add(1);
    if (gNotices == 1) raise(SIGINT);
    os2StopSignalled();
    gDepth.fetch_sub(1);
}

TEST(Os2Signal, TheNoticeNeverRunsInsideItself) {
    int r = testenv::runForked([] {
        if (installStops() != 0) return 1;
        os2SetStopNotice(nestingNotice);
        os2SetStopThreshold(3);
        raise(SIGTERM);
        os2StopCount();
        if (gNotices != 1 || gDeepest != 1) return 2;
        os2StopSignalled();
        if (gNotices != 2 || gDeepest != 1) return 3;
        int taken = 0;
        if (os2TakeStopSignal(&taken) != SIGTERM || os2TakeStopSignal(&taken) != SIGINT) return 4;
        return 0;
    });
    EXPECT_EQ(0, r);
}

}  // namespace
