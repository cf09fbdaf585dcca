// SPDX-License-Identifier: Apache-2.0
// Data transfer of the socket object: KXEOF with half-close, terminator-byte
// messages through the receive buffer, the exact-count receive, and a peer
// that resets the connection. Real loopback connections to a raw peer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxlib/socket/kxsocket.h"
#include "kxsocktest.h"

namespace {

using socktest::closeWithReset;
using socktest::Connected;
using socktest::Hermetic;
using socktest::readToEnd;
using socktest::writeAll;

class KxTransfer : public Hermetic {};

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(KxTransfer, EofSendThenHalfClose) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    EXPECT_EQ(c.sock.Send("", 0, 5, 0), 0);  // nothing at all goes out
    EXPECT_EQ(c.sock.Send("0123456789", 10, 5, 0), 0);
    EXPECT_EQ(c.sock.Send("", 0, 5, -1), 0);  // only the half-close
    EXPECT_EQ(readToEnd(c.peer), "0123456789");
    // The receiving direction still works after the half-close.
    ASSERT_TRUE(writeAll(c.peer, "answer"));
    close(c.peer);
    c.peer = -1;
    char buf[64];
    int32_t len = -5;
    EXPECT_EQ(c.sock.Recv(buf, sizeof buf, &len, 5), -1);
    EXPECT_EQ(std::string(buf, len), "answer");
}

TEST_F(KxTransfer, EofReceiveEnds) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    char buf[64];
    int32_t len = -5;
    EXPECT_EQ(c.sock.Recv(buf, 0, &len, 5), 0);  // max 0: at once
    EXPECT_EQ(len, 0);

    ASSERT_TRUE(writeAll(c.peer, "abcdefghijklmnopqrst"));
    EXPECT_EQ(c.sock.Recv(buf, 8, &len, 5), 0);  // buffer full
    EXPECT_EQ(std::string(buf, len), "abcdefgh");

    // The rest, then the peer closes: -1 with what came before.
    close(c.peer);
    c.peer = -1;
    EXPECT_EQ(c.sock.Recv(buf, sizeof buf, &len, 5), -1);
    EXPECT_EQ(std::string(buf, len), "ijklmnopqrst");
    EXPECT_EQ(c.sock.Recv(buf, sizeof buf, &len, 5), -1);
    EXPECT_EQ(len, 0);
}

TEST_F(KxTransfer, EofReceiveTimesOutKeepingBytes) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    ASSERT_TRUE(writeAll(c.peer, "abc"));
    char buf[64];
    int32_t len = 0;
    EXPECT_EQ(c.sock.Recv(buf, sizeof buf, &len, 1), 140);
    EXPECT_EQ(std::string(buf, len), "abc");
}

TEST_F(KxTransfer, TerminatorMessagesShareOneRead) {
    std::string trace = dir_.file("etx.trc");
    Connected c;
    ASSERT_TRUE(c.open("0x0A"));
    c.sock.SetTrace(1, trace.c_str());
    ASSERT_TRUE(writeAll(c.peer, "one\ntwo\n"));
    char buf[16];
    int32_t len = 0;
    ASSERT_EQ(c.sock.Recv(buf, sizeof buf, &len, 5), 0);
    EXPECT_EQ(std::string(buf, len), "one");
    EXPECT_EQ(c.sock.RxCount(), 4u);
    ASSERT_EQ(c.sock.Recv(buf, sizeof buf, &len, 5), 0);
    EXPECT_EQ(std::string(buf, len), "two");
    // One socket read served both messages.
    EXPECT_EQ(countOf(testenv::readFile(trace), "SockRecv max="), 1);
}

struct EtxCase {
    const char* fault;
    std::vector<std::string> peerWrites;  // each written after the previous was read
    bool peerCloses;
    int32_t max;
    int32_t rc;
    std::string got;
};

TEST_F(KxTransfer, TerminatorReceiveOutcomes) {
    const EtxCase cases[] = {
        {"exact-max message refused", {"abcd\n"}, false, 4, 0, "abcd"},
        {"overflow not reported", {"abcdef\n"}, false, 4, 201, "abcd"},
        // A full buffer ends the receive at once: waiting for the terminator
        // (which is never sent here) would end in 140 instead.
        {"full buffer waits for a later terminator", {"abcd"}, false, 4, 201, "abcd"},
        {"message split over blocks lost", {"ab", "cd\n"}, false, 8, 0, "abcd"},
        {"cut message taken as complete", {"abc"}, true, 8, 200, "abc"},
        {"clean end reported as error", {}, true, 8, -1, ""},
        {"empty message lost", {"\n"}, false, 8, 0, ""},
    };
    for (const EtxCase& k : cases) {
        SCOPED_TRACE(k.fault);
        Connected c;
        ASSERT_TRUE(c.open("10"));
        std::thread peer([&] {
            for (const std::string& w : k.peerWrites) {
                writeAll(c.peer, w);
                testenv::sleepMs(100);  // let the receiver take it as its own block
            }
            if (k.peerCloses) shutdown(c.peer, SHUT_WR);
        });
        std::vector<char> buf(static_cast<size_t>(k.max) + 8, '#');
        int32_t len = -5;
        EXPECT_EQ(c.sock.Recv(buf.data(), k.max, &len, 5), k.rc);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), k.got);
        EXPECT_EQ(buf[static_cast<size_t>(k.max)], '#');  // nothing beyond max
        peer.join();
    }
}

TEST_F(KxTransfer, NulTerminatorOverflowsAfterMax) {
    Connected c;
    ASSERT_TRUE(c.open("KXNUL"));
    std::string msg(100, 'x');
    ASSERT_TRUE(writeAll(c.peer, msg.data(), msg.size() + 1));  // with its NUL
    char buf[60];
    int32_t len = 0;
    EXPECT_EQ(c.sock.Recv(buf, 50, &len, 5), 201);
    EXPECT_EQ(len, 50);
    // The remainder is still buffered and ends at the NUL.
    EXPECT_EQ(c.sock.Recv(buf, 60, &len, 5), 0);
    EXPECT_EQ(len, 50);
}

TEST_F(KxTransfer, TerminatorSendAppendsTheByte) {
    Connected c;
    ASSERT_TRUE(c.open("KXNUL"));
    EXPECT_EQ(c.sock.Send("hi", 2, 5, 0), 0);
    EXPECT_EQ(c.sock.Send("", 0, 5, 0), 0);
    ASSERT_EQ(c.sock.ParseMode("0xFF"), 0);
    EXPECT_EQ(c.sock.Send("z", 1, 5, 0), 0);
    EXPECT_EQ(c.sock.Close(), 0);
    EXPECT_EQ(readToEnd(c.peer), std::string("hi\0\0z\xFF", 6));
}

TEST_F(KxTransfer, RecvDataCountZeroFillsTheBuffer) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    ASSERT_TRUE(writeAll(c.peer, "0123456789"));
    testenv::sleepMs(100);
    char buf[16];
    int32_t len = -5;
    EXPECT_EQ(c.sock.RecvData(buf, 0, &len, 5), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(c.sock.RxCount(), 10u);  // the block stays buffered
    EXPECT_EQ(c.sock.RecvData(buf, 4, &len, 5), 0);
    EXPECT_EQ(std::string(buf, len), "0123");
    close(c.peer);
    c.peer = -1;
    EXPECT_EQ(c.sock.RecvData(buf, 10, &len, 5), -1);
    EXPECT_EQ(std::string(buf, len), "456789");
}

// A peer that resets the connection while data is being sent must come back
// as a code: a SIGPIPE would end this test process.
TEST_F(KxTransfer, ResetPeerGivesCodeNotSignal) {
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    int peer = c.peer;
    c.peer = -1;
    std::thread resetter([peer] {
        char buf[65536];
        recv(peer, buf, sizeof buf, 0);
        closeWithReset(peer);
    });
    std::vector<char> block(8 << 20, 'd');
    int32_t rc = c.sock.Send(block.data(), static_cast<int32_t>(block.size()), 5, 0);
    resetter.join();
    // Sends after the reset fail for certain.
    for (int i = 0; i < 3 && rc == 0; ++i) rc = c.sock.Send(block.data(), 1024, 5, 0);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(rc == 106 || rc == 135 || rc == 160) << rc;
}

// A printer that stops reading must not hold a send for ever: once the
// socket's buffers are full the send waits and gives up with 140 after its
// time-out, at the plain level (send first, wait when full) and at the
// level whose trace shows every wait (wait first). A second of 50 ms: the
// time-out of 4 lasts 200 ms.
TEST_F(KxTransfer, SendToAPeerThatNeverReadsTimesOut) {
    for (uint32_t level : {0u, 4u}) {
        SCOPED_TRACE(level);
        Connected c;
        ASSERT_TRUE(c.open("KXEOF"));
        c.sock.SetTrace(level, "NUL");  // the dump of the block is not the point here
        c.sock.SetTimeUnit(50);
        const int small = 64 << 10;
        setsockopt(c.sock.Sock(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::vector<char> block(4 << 20, 's');  // far more than both buffers hold
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.sock.Send(block.data(), static_cast<int32_t>(block.size()), 4, 0), 140);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(200));
        EXPECT_LT(waited, std::chrono::seconds(10));  // ended by its own time-out, not a hang
    }
}

// The send's time-out limits a stretch in which the peer neither takes nor
// acknowledges anything, not the whole send:
// - a reader that reads slowly but steadily behind a large send buffer gets
//   its whole job, though the socket becomes writable only after a third of
//   that buffer has drained, which takes longer than the time-out;
// - one that stops reading part-way ends the send with 140 one time-out
//   (to the slice of 100 ms) after its last read.
// At the plain level and at the level whose trace shows every wait. The
// peer's small receive buffer keeps the job in the sender's queue, where
// each read of the peer shows as acknowledged bytes.
TEST_F(KxTransfer, SendTimeOutCountsOnlyTimeWithoutProgress) {
    const size_t kJob = 768u << 10;
    const uint32_t kUnitMs = 100;  // the time-out of 5 lasts 500 ms
    const uint32_t kTimeout = 5;
    struct Case {
        const char* fault;
        size_t readLimit;  // the reader stops after this many bytes
        int32_t rc;
    } cases[] = {
        {"a steady reader behind a large buffer was cut off", kJob, 0},
        {"a reader that stopped after some bytes held the send", 64u << 10, 140},
    };
    for (const Case& c : cases) {
        for (uint32_t level : {0u, 4u}) {
            SCOPED_TRACE(std::string(c.fault) + ", level " + std::to_string(level));
            Connected conn;
            ASSERT_TRUE(conn.open("KXEOF"));
            conn.sock.SetTrace(level, "NUL");
            conn.sock.SetTimeUnit(kUnitMs);
            // The host doubles both: 512 KB queued on the sender, 16 KB on
            // the reader.
            const int large = 256 << 10;
            const int small = 8 << 10;
            setsockopt(conn.sock.Sock(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
            setsockopt(conn.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

            // About 160 KB/s: the queue drains by a third (about 170 KB) in
            // about two time-outs.
            std::atomic<bool> done{false};
            std::atomic<size_t> got{0};
            std::atomic<int64_t> lastReadMs{0};
            const auto start = std::chrono::steady_clock::now();
            std::thread reader([&] {
                char buf[16 << 10];
                while (!done && got < c.readLimit) {
                    size_t want = std::min(sizeof buf, c.readLimit - got);
                    ssize_t n = recv(conn.peer, buf, want, MSG_DONTWAIT);
                    if (n > 0) {
                        got += static_cast<size_t>(n);
                        lastReadMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
                    }
                    if (n == 0) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
            std::vector<char> job(kJob, 'j');
            const int32_t rc = conn.sock.Send(job.data(), static_cast<int32_t>(job.size()), kTimeout, 0);
            const int64_t tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            done = true;
            reader.join();
            EXPECT_EQ(rc, c.rc);
            if (c.rc == 0) {
                // It really took several time-outs.
                EXPECT_GT(tookMs, 3 * kTimeout * kUnitMs);
            } else {
                EXPECT_EQ(got, c.readLimit);
                // The last acknowledgement follows the last read closely; the
                // queue is looked at every slice of 100 ms, and a read of
                // bytes already acknowledged shows as progress only once the
                // peer's window lets new ones go out: up to two slices early.
                const int64_t stalledMs = tookMs - lastReadMs;
                EXPECT_GE(stalledMs, kTimeout * kUnitMs - 200);
                EXPECT_LT(stalledMs, kTimeout * kUnitMs + 600);
            }
        }
    }
}

}  // namespace
