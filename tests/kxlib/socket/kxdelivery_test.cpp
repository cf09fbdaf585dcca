// SPDX-License-Identifier: Apache-2.0
// What the socket object knows about delivery and stops: the bytes the
// peer's TCP acknowledged (also after a reset), the wait for the last
// acknowledgements, reading an answer to its end, and a stop counter that
// ends Open's retries and the socket waits, or lets them ride out earlier
// signals. Real loopback connections to raw peers; signal cases run in a
// child process of their own.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxlib/socket/kxsocket.h"
#include "kxsocktest.h"
#include "support/forkcheck.h"

namespace {

using socktest::closeWithReset;
using socktest::Connected;
using socktest::Hermetic;
using socktest::portOf;
using socktest::readToEnd;
using socktest::url;
using socktest::writeAll;

class KxDelivery : public Hermetic {};

// Reads exactly n bytes (fewer when the sender ends first).
std::string readBytes(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// A kxSocket connected to a raw peer whose receive buffer is set before the
// connection exists (0: the host's default), so that its window, and what its TCP acknowledges
// without being read, stays small.
struct SmallWindow {
    int listener = -1;
    int peer = -1;
    kxSocket sock;
    bool open(int receiveBuffer) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0)
            return false;
        if (sock.Open("KXEOF", "", url(portOf(listener)).c_str(), 5) != 0) return false;
        peer = accept(listener, nullptr, nullptr);
        return peer >= 0;
    }
    ~SmallWindow() {
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
    }
};

TEST_F(KxDelivery, CountsTheDataNotTheConnectionsStartOrEnd) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    uint64_t written = 9, acked = 9;
    EXPECT_EQ(c.sock.SentAcked(&written, &acked), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(acked, 0u);
    const std::string data(100000, 'd');
    ASSERT_EQ(c.sock.Send(data.data(), static_cast<int32_t>(data.size()), 5, -1), 0);
    EXPECT_EQ(readToEnd(c.peer), data);
    EXPECT_EQ(c.sock.WaitAcked(5), 0);
    EXPECT_EQ(c.sock.SentAcked(&written, &acked), 0);
    EXPECT_EQ(written, 100000u) << "the end of data (FIN) is no data byte";
    EXPECT_EQ(acked, 100000u);
    c.sock.Close(0);
    EXPECT_NE(c.sock.SentAcked(&written, &acked), 0) << "without a socket";
    EXPECT_EQ(written, 0u);
}

// A peer that resets: what its TCP acknowledged before is still known.
struct ResetCase {
    const char* name;  // the fault it would catch
    int receiveBuffer;
    size_t peerReads;  // bytes the peer's program reads before the reset
    bool halfClose;    // the end of data was queued before the reset
    bool allAcked;     // the peer's TCP took everything before the reset
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class KxDeliveryReset : public Hermetic, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(KxDeliveryReset, AcknowledgedBytesSurviveTheReset) {
    const ResetCase& c = GetParam();
    SmallWindow s;
    ASSERT_TRUE(s.open(c.receiveBuffer));
    const std::string data(20000, 'x');
    ASSERT_EQ(s.sock.Send(data.data(), static_cast<int32_t>(data.size()), 5, c.halfClose ? -1 : 0), 0);
    if (c.allAcked) {
        ASSERT_EQ(s.sock.WaitAcked(5), 0);
    }
    EXPECT_EQ(readBytes(s.peer, c.peerReads).size(), c.peerReads);
    closeWithReset(s.peer);
    s.peer = -1;
    char buf[16];
    int32_t len = 0;
    EXPECT_EQ(s.sock.Recv(buf, sizeof buf, &len, 5), 160);  // the reset has arrived
    uint64_t written = 0, acked = 0;
    EXPECT_EQ(s.sock.SentAcked(&written, &acked), 0);
    EXPECT_EQ(written, data.size());
    if (c.allAcked) {
        EXPECT_EQ(acked, data.size());
        EXPECT_EQ(s.sock.WaitAcked(5), 0);
    } else {
        EXPECT_GE(acked, c.peerReads);
        EXPECT_LT(acked, data.size());
        EXPECT_EQ(s.sock.WaitAcked(5), 135) << "nothing more will be acknowledged";
    }
    // How far the bytes got, also after the reset: all of them on the wire
    // only when the peer's window took them.
    kxSocket::WireReport wire;
    ASSERT_EQ(s.sock.Wire(&wire), 0);
    EXPECT_TRUE(wire.gone);
    EXPECT_EQ(wire.written, data.size());
    EXPECT_EQ(wire.acked, acked);
    EXPECT_GE(wire.onWire, wire.acked);
    if (c.allAcked) {
        EXPECT_EQ(wire.onWire, data.size());
    } else {
        EXPECT_LT(wire.onWire, data.size()) << "a small window cannot have taken the whole job";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KxDeliveryReset,
    ::testing::Values(ResetCase{"SmallWindowResetAfterHalfClose", 4096, 1000, true, false},
                      ResetCase{"SmallWindowResetBeforeHalfClose", 4096, 1000, false, false},
                      ResetCase{"WholeJobAcknowledgedThenReset", 0, 0, true, true}),
    [](const ::testing::TestParamInfo<ResetCase>& i) { return std::string(i.param.name); });

// The peer's end of data before ours is seen, and an orderly end leaves
// nothing unacknowledged, the end of data included.
TEST_F(KxDelivery, WireShowsThePeersEarlyEndAndTheAcknowledgedEnd) {
    SmallWindow s;
    ASSERT_TRUE(s.open(0));
    kxSocket::WireReport wire;
    ASSERT_EQ(s.sock.Wire(&wire), 0);
    EXPECT_FALSE(wire.peerEnded);
    EXPECT_FALSE(wire.gone);
    shutdown(s.peer, SHUT_WR);
    const std::string data(30000, 'e');
    ASSERT_EQ(s.sock.Send(data.data(), static_cast<int32_t>(data.size()), 5, 0), 0);
    char buf[16];
    int32_t len = 0;
    EXPECT_EQ(s.sock.Recv(buf, sizeof buf, &len, 5), -1);  // the peer's end has arrived
    ASSERT_EQ(s.sock.Wire(&wire), 0);
    EXPECT_TRUE(wire.peerEnded) << "the peer ended before the data's end";
    ASSERT_EQ(s.sock.Send(data.data(), 0, 5, -1), 0);
    EXPECT_EQ(readBytes(s.peer, data.size()).size(), data.size());
    ASSERT_EQ(s.sock.WaitAcked(5), 0);
    for (int i = 0; i < 100 && s.sock.Wire(&wire) == 0 && wire.unacked != 0; ++i) usleep(10000);
    EXPECT_EQ(wire.unacked, 0u) << "the end of data is acknowledged too";
    EXPECT_EQ(wire.onWire, data.size());
    EXPECT_EQ(wire.written, data.size());
}

TEST_F(KxDelivery, WaitAckedTimesOutWhileThePeerReadsNothing) {
    SmallWindow s;
    ASSERT_TRUE(s.open(4096));
    const std::string data(20000, 'x');
    ASSERT_EQ(s.sock.Send(data.data(), static_cast<int32_t>(data.size()), 5, 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.sock.WaitAcked(1), 140);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // Once the peer reads, the rest is acknowledged.
    EXPECT_EQ(readBytes(s.peer, data.size()).size(), data.size());
    EXPECT_EQ(s.sock.WaitAcked(5), 0);
}

TEST_F(KxDelivery, RecvDiscardReadsTheRestUntilThePeerCloses) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    std::thread talker([&] {
        ASSERT_TRUE(writeAll(c.peer, std::string(100000, 'a')));
        close(c.peer);
        c.peer = -1;
    });
    char buf[100];
    int32_t len = 0;
    EXPECT_EQ(c.sock.Recv(buf, sizeof buf, &len, 5), 0);
    EXPECT_EQ(len, 100);
    uint64_t dropped = 7;
    EXPECT_EQ(c.sock.RecvDiscard(5, &dropped), -1);
    EXPECT_EQ(dropped, 7u + 99900u);
    talker.join();
}

TEST_F(KxDelivery, RecvDiscardEndsAfterTheTimeoutWhileThePeerStaysOpen) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    ASSERT_TRUE(writeAll(c.peer, "some"));
    uint64_t dropped = 0;
    EXPECT_EQ(c.sock.RecvDiscard(1, &dropped), 140);
    EXPECT_EQ(dropped, 4u);
}

// ---- stops -----------------------------------------------------------------

volatile sig_atomic_t gStops = 0;
void countStop(int) { gStops = gStops + 1; }

// In a child: a handler that counts SIGUSR1 without SA_RESTART (as the
// server's stop handlers), and signals sent to this thread after the
// given delays.
int withSignals(std::initializer_list<int> delaysMs, const std::function<int()>& body) {
    return testenv::runForked([&] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = countStop;
        sigaction(SIGUSR1, &sa, nullptr);
        pthread_t self = pthread_self();
        std::vector<int> delays(delaysMs);
        std::thread sender([self, delays] {
            for (int d : delays) {
                std::this_thread::sleep_for(std::chrono::milliseconds(d));
                pthread_kill(self, SIGUSR1);
            }
        });
        int r = body();
        sender.join();
        return r;
    });
}

long long msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(KxDelivery, StopEndsOpenRetriesAtOnce) {
    int refused = socktest::rawBound(-1);  // bound, not listening: refused
    ASSERT_GE(refused, 0);
    const std::string target = url(portOf(refused));
    int r = withSignals({2500}, [&] {
        kxSocket s;
        s.SetInterrupt(&gStops, 1);
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = s.Open("KXEOF", "", target.c_str(), 60);
        if (rc != 114) return 1;
        if (msSince(t0) > 4000) return 2;  // not the 60 s of retries
        return s.Sock() < 0 ? 0 : 3;
    });
    EXPECT_EQ(r, 0);
    close(refused);
}

TEST_F(KxDelivery, SignalsBelowTheThresholdAreRiddenOut) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    const int peer = c.peer;
    // The first signal comes during a receive wait and must not end it; the
    // data that follows is received; the second signal ends the next wait.
    int r = withSignals({300, 1500}, [&] {
        c.sock.SetInterrupt(&gStops, 2);
        std::thread later([peer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            writeAll(peer, "data");
        });
        char buf[16];
        int32_t len = 0;
        int32_t rc = c.sock.Recv(buf, 4, &len, 30);
        later.join();
        if (rc != 0 || len != 4) return 10;
        if (gStops != 1) return 11;
        auto t0 = std::chrono::steady_clock::now();
        rc = c.sock.Recv(buf, sizeof buf, &len, 30);
        if (rc != 114) return 20;
        return msSince(t0) < 5000 ? 0 : 21;
    });
    EXPECT_EQ(r, 0);
}

TEST_F(KxDelivery, WithoutACounterAnySignalEndsTheWait) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    int r = withSignals({300}, [&] {
        char buf[16];
        int32_t len = 0;
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = c.sock.Recv(buf, sizeof buf, &len, 30);
        if (rc != 114) return 1;
        return msSince(t0) < 5000 ? 0 : 2;
    });
    EXPECT_EQ(r, 0);
}

}  // namespace
