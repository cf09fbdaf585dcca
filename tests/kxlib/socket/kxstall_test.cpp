// SPDX-License-Identifier: Apache-2.0
// A printer that does not answer a connect, and one that takes no data:
// the per-attempt connect time-out with its early notice, and the stall
// rule that tells an alive printer (window closed, probes answered) from a
// gone one. Real loopback connections; the gone printer is a loopback
// device switched off in a network namespace of a child's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxlib/socket/kxsocket.h"
#include "kxsocktest.h"
#include "support/forkcheck.h"

namespace {

using socktest::Connected;
using socktest::Hermetic;
using socktest::portOf;
using socktest::url;

class KxStall : public Hermetic {};

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A listener whose accept queue is full: the host drops further connects'
// first packets, so a connect to it gets no answer.
int silentListener() {
    const int fd = socktest::rawBound(0);
    if (fd < 0) return -1;
    for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(portOf(fd));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a);  // left open until the process ends
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fd;
}

struct Heard {
    std::vector<int32_t> failures;
    int pending = 0;
    uint64_t pendingMs = 0;
};

// A connect nobody answers ends after the connect time-out and is retried
// within Open's time-out, each end told as 140; the owner hears once per
// Open that an attempt is pending, before it ends. Without a connect
// time-out one attempt takes all of Open's time.
TEST_F(KxStall, ConnectWithoutAnswerEndsAfterTheConnectTimeout) {
    const int silent = silentListener();
    ASSERT_GE(silent, 0);
    struct {
        uint32_t connectTimeout;
        int leastFailures;
        int mostFailures;
    } cases[] = {
        {3, 3, 5},  // 300 ms an attempt, 200 ms pause, within 2 s
        {0, 1, 1},  // the host's time is far longer than Open's 2 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectTimeout);
        Heard heard;
        kxSocket s;
        s.SetTimeUnit(100);
        s.SetConnectTimeout(c.connectTimeout);
        s.SetOpenObserver(
            [](void* h, int32_t rc, const char*) {
                static_cast<Heard*>(h)->failures.push_back(rc);
                return true;
            },
            &heard);
        s.SetPendingObserver(
            [](void* h, uint64_t ms) {
                ++static_cast<Heard*>(h)->pending;
                static_cast<Heard*>(h)->pendingMs = ms;
            },
            &heard, 1);
        const auto start = Clock::now();
        EXPECT_EQ(s.Open("KXEOF", nullptr, url(portOf(silent)).c_str(), 20), 140);
        const long took = msSince(start);
        EXPECT_GE(took, 2000);
        EXPECT_LT(took, 5000);
        EXPECT_GE(static_cast<int>(heard.failures.size()), c.leastFailures);
        EXPECT_LE(static_cast<int>(heard.failures.size()), c.mostFailures);
        for (int32_t rc : heard.failures) EXPECT_EQ(rc, 140);
        EXPECT_EQ(heard.pending, 1);
        EXPECT_GE(heard.pendingMs, 100u);
        EXPECT_LT(heard.pendingMs, 300u);
        EXPECT_EQ(s.Sock(), -1);
    }
    close(silent);
}

// What a stall observer heard.
struct Stalls {
    std::atomic<int> reports{0};
    std::atomic<int> alive{0};
    std::atomic<int> resumed{0};
    std::atomic<uint64_t> resumedAfterMs{0};  // the longest stall that ended
    std::atomic<uint64_t> acked{0};
};

bool noteStall(void* context, const kxSocket::StallReport& r) {
    Stalls* s = static_cast<Stalls*>(context);
    ++s->reports;
    if (r.alive) ++s->alive;
    if (r.resumed) {
        ++s->resumed;
        if (r.resumedAfterMs > s->resumedAfterMs) s->resumedAfterMs = r.resumedAfterMs;
    }
    s->acked = r.acked;
    return false;
}

// The sender's buffer and the peer's window small: the job stays mostly in
// the sender's queue, where a stop of the peer's reads shows at once.
void smallBuffers(Connected& c) {
    const int small = 16 << 10;
    setsockopt(c.sock.Sock(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// A printer that stops reading for two time-outs and then reads on: under
// the stall rule it is alive all along (its window closed, its probes
// answered), the send waits and the whole job arrives, once; the observer
// hears the stall as alive and its end. Without the rule the same
// pause ends the send after one time-out with the job cut.
TEST_F(KxStall, AlivePrinterThatPausesGetsTheWholeJob) {
    const size_t kJob = 2u << 20;
    const int kPauseMs = 2500;  // more than twice the time-out of 1 s
    for (bool rule : {true, false}) {
        SCOPED_TRACE(rule ? "stall rule on" : "stall rule off");
        Connected c;
        ASSERT_TRUE(c.open("KXEOF"));
        smallBuffers(c);
        c.sock.SetTimeUnit(100);
        c.sock.SetStallRule(rule, 0);
        Stalls stalls;
        c.sock.SetStallObserver(noteStall, &stalls, 3);
        std::atomic<bool> done{false};
        std::atomic<size_t> got{0};
        std::thread reader([&] {
            char buf[64 << 10];
            // Reads a little, pauses, then reads to the end.
            while (got < 64u << 10) {
                const ssize_t n = recv(c.peer, buf, sizeof buf, 0);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            for (int waited = 0; waited < kPauseMs && !done; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (;;) {
                const ssize_t n = recv(c.peer, buf, sizeof buf, 0);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
        });
        std::vector<char> job(kJob, 'p');
        const auto start = Clock::now();
        const int32_t rc = c.sock.Send(job.data(), static_cast<int32_t>(job.size()), 10, -1);
        const long took = msSince(start);
        done = true;
        if (rc != 0) shutdown(c.peer, SHUT_RDWR);
        reader.join();
        if (rule) {
            EXPECT_EQ(rc, 0);
            EXPECT_GE(took, kPauseMs - 100);
            EXPECT_EQ(got.load(), kJob);
            // Heard at the looks where the rule could say it (not while a
            // probe waits a moment for its answer).
            EXPECT_GE(stalls.alive.load(), 3);
            // The pause's stall ended once; a loaded machine may starve the
            // reader long enough for a short stall of its own after it.
            EXPECT_GE(stalls.resumed.load(), 1);
            EXPECT_GE(stalls.resumedAfterMs.load(), static_cast<uint64_t>(kPauseMs - 600));
        } else {
            EXPECT_EQ(rc, 140);
            EXPECT_LT(took, kPauseMs);
            EXPECT_LT(got.load(), kJob);
        }
    }
}

// How the wait for an alive printer that never reads on ends: after the
// attention time-out, or at the first stop signal even below the threshold
// that cuts a send (a stop must not wait for a person at the printer).
TEST_F(KxStall, AliveWaitEndsAtTheAttentionTimeoutOrAStop) {
    struct {
        const char* what;
        uint32_t attention;
        int stops;
        int32_t rc;
        long leastMs;
    } cases[] = {
        {"attention time-out", 15, 0, 140, 1500},
        {"one stop of two", 0, 1, 114, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Connected c;
        ASSERT_TRUE(c.open("KXEOF"));
        smallBuffers(c);
        c.sock.SetTimeUnit(100);
        c.sock.SetStallRule(true, k.attention);
        volatile sig_atomic_t stops = 0;
        c.sock.SetInterrupt(&stops, 2);
        std::vector<char> job(4u << 20, 'a');
        const auto start = Clock::now();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            stops = k.stops;
        });
        // The transfer time-out of 5 (500 ms) passes many times over.
        EXPECT_EQ(c.sock.Send(job.data(), static_cast<int32_t>(job.size()), 5, 0), k.rc);
        const long took = msSince(start);
        stopper.join();
        EXPECT_GE(took, k.leastMs > 0 ? k.leastMs : 800);
        EXPECT_LT(took, 6000);
    }
}

// Switches the loopback device of the calling process's network namespace.
bool setLoopback(bool up) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    struct ifreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    if (up)
        r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    else
        r.ifr_flags = static_cast<short>(r.ifr_flags & ~IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    close(s);
    return ok;
}

// Runs body in a child with a network namespace of its own (root), its
// loopback up: "skip: ..." when there is none, else what body returned.
std::string inOwnNetwork(const std::function<std::string()>& body) {
    return testenv::runForkedText([&]() -> std::string {
        if (unshare(CLONE_NEWNET) != 0)
            return "skip: no network namespace of its own (" + std::string(strerror(errno)) + ")";
        if (!setLoopback(true)) return "skip: the loopback device cannot be switched";
        return body();
    });
}

// A printer that goes away (its network drops every packet) is waited for
// while the host keeps the connection, past the transfer time-out and a
// first stop: a network that comes back lets the job go on, delivered
// whole; the attention limit, when set, ends the wait. Whether it went while
// its window was closed (its probes go unanswered) or while data were on
// their way (they go unacknowledged). The second stop, which the test gives
// after 8 s of its own, bounds every case: a broken rule fails in seconds,
// never after the host's own limit of a quarter of an hour.
TEST_F(KxStall, GonePrinterIsWaitedForUntilItComesBackOrTheAttentionLimit) {
    struct {
        const char* what;
        bool stopReadingFirst;  // the window closed before the network went
        uint32_t attention;     // in tenths of a second (0: none)
        int downMs;             // the network comes back after this (0: never)
        int32_t rc;
        long leastMs;
        long mostMs;
    } cases[] = {
        {"gone while its window was closed, a limit of 2 s", true, 20, 0, 140, 1900, 6000},
        {"gone with data on the way, a limit of 2 s", false, 20, 0, 140, 1900, 6000},
        {"gone with data on the way for 2.5 s, then back", false, 0, 2500, 0, 2400, 7900},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string result = inOwnNetwork([&]() -> std::string {
            Connected c;
            if (!c.open("KXEOF")) return "no connection";
            smallBuffers(c);
            c.sock.SetTimeUnit(100);
            c.sock.SetStallRule(true, k.attention);
            volatile sig_atomic_t stops = 0;
            c.sock.SetInterrupt(&stops, 2);
            Stalls stalls;
            c.sock.SetStallObserver(noteStall, &stalls, 0);
            std::atomic<bool> done{false};
            std::atomic<size_t> got{0};
            // The window closes at once (nobody reads yet); the network goes
            // after the printer has been seen alive, or before the job.
            if (!k.stopReadingFirst) setLoopback(false);
            std::thread network([&] {
                if (k.stopReadingFirst) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(800));
                    setLoopback(false);
                }
                if (k.downMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(k.downMs));
                    setLoopback(true);
                    char buf[64 << 10];
                    for (;;) {
                        const ssize_t n = recv(c.peer, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        got += static_cast<size_t>(n);
                    }
                }
            });
            std::thread bound([&] {
                for (int waited = 0; waited < 8000 && !done; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                stops = 2;
            });
            std::vector<char> job(4u << 20, 'g');
            const auto start = Clock::now();
            // The transfer time-out of 5 (500 ms) passes many times over.
            const int32_t rc = c.sock.Send(job.data(), static_cast<int32_t>(job.size()), 5, -1);
            const long took = msSince(start);
            done = true;
            bound.join();
            if (rc != 0) shutdown(c.peer, SHUT_RDWR);
            network.join();
            return std::to_string(rc) + " " + std::to_string(took) + " " + std::to_string(stalls.alive.load()) + " " +
                   std::to_string(got.load()) + " " + (c.sock.StallAttentionEnded() ? "1" : "0");
        });
        if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
        int rc = -1;
        long took = -1;
        int alive = -1;
        unsigned long long got = 0;
        int attention = -1;
        ASSERT_EQ(std::sscanf(result.c_str(), "%d %ld %d %llu %d", &rc, &took, &alive, &got, &attention), 5) << result;
        EXPECT_EQ(rc, k.rc);
        EXPECT_GE(took, k.leastMs);
        EXPECT_LT(took, k.mostMs);
        EXPECT_EQ(attention, k.attention != 0 ? 1 : 0);
        if (k.stopReadingFirst) {
            EXPECT_GT(alive, 0) << "seen alive before the network went";
        }
        if (k.downMs > 0) {
            EXPECT_EQ(got, 4ull << 20) << "the job went on once the network was back";
        }
    }
}

}  // namespace
