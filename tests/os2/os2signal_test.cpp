// Stop signals: the handler runs, a blocking call returns interrupted, the
// layer notes the stop. Each case runs in a child of its own, since handlers
// and the stop flag belong to the whole process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

}  // namespace
