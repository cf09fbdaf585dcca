// SPDX-License-Identifier: Apache-2.0
// Framed messages of the socket object: the exact frame on the wire, the
// CRC, and every way a received frame can be wrong. A raw peer writes and
// reads the bytes so that malformed frames can be built on purpose.
#include <netinet/tcp.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kxlib/socket/kxsocket.h"
#include "kxsocktest.h"

namespace {

using socktest::Connected;
using socktest::Hermetic;
using socktest::readToEnd;
using socktest::writeAll;

class KxFrame : public Hermetic {};

// CRC-16/XMODEM computed bit by bit, independent of the library's table.
uint16_t xmodem(const std::string& bytes) {
    unsigned reg = 0;
    for (unsigned char b : bytes) {
        reg ^= static_cast<unsigned>(b) << 8;
        for (int i = 0; i < 8; ++i) reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) & 0xFFFFu : (reg << 1) & 0xFFFFu;
    }
    return static_cast<uint16_t>(reg);
}

std::string hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

// A frame built here, not by the library, with optional damage.
std::string frame(const std::string& data, const std::string& lengthDigits = "") {
    std::string header = std::string("\x01\xF0", 2) + (lengthDigits.empty() ? hex(data.size(), 6) : lengthDigits) + "\x02";
    std::string body = header + data;
    return body + hex(kxSocket::Crc16(body.data(), static_cast<uint32_t>(body.size()), 0), 4);
}

TEST(KxCrc16, CheckValuesAndChaining) {
    EXPECT_EQ(kxSocket::Crc16("123456789", 9, 0), 0xBEEF);
    EXPECT_EQ(kxSocket::Crc16("abc", 3, 0), 0x1EE4);
    EXPECT_EQ(kxSocket::Crc16("", 0, 0), 0);
    // Each byte enters at the low end of the register (the augmented form):
    // over the bytes and two zero bytes it gives the CRC-16/XMODEM of the
    // bytes alone.
    const std::string sample("The quick brown fox\x00\xff\x80", 22);
    const std::string augmented = sample + std::string(2, '\0');
    EXPECT_EQ(kxSocket::Crc16(augmented.data(), augmented.size(), 0), xmodem(sample));
    EXPECT_EQ(xmodem("123456789"), 0x31C3);
    for (size_t cut = 0; cut <= sample.size(); ++cut) {
        uint16_t first = kxSocket::Crc16(sample.data(), cut, 0);
        EXPECT_EQ(kxSocket::Crc16(sample.data() + cut, sample.size() - cut, first),
                  kxSocket::Crc16(sample.data(), sample.size(), 0));
    }
    uint16_t reg = 0;
    for (char ch : sample) reg = kxSocket::Crc16Byte(static_cast<uint8_t>(ch), reg);
    EXPECT_EQ(reg, kxSocket::Crc16(sample.data(), sample.size(), 0));
}

TEST(KxParseHex, Table) {
    struct {
        const char* text;
        int32_t n;
        int32_t rc;
        uint32_t value;
    } cases[] = {
        {"12G4", 4, 3, 0x12},   {"00FF", 4, 0, 0xFF}, {"00ff", 4, 3, 0}, {"ABCDEF", 6, 0, 0xABCDEF},
        {"FFFFFFFF", 8, 0, 0xFFFFFFFFu}, {"1", 0, 0, 0},   {"12", 4, 3, 0x12}, {" 1", 2, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 99;
        EXPECT_EQ(kxSocket::ParseHex(c.text, &value, c.n), c.rc);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(KxFrame, ExactBytesOnTheWire) {
    Connected c;
    ASSERT_TRUE(c.open("KXTCP"));
    EXPECT_EQ(c.sock.Send("abc", 3, 5, 0), 0);
    EXPECT_EQ(c.sock.Send("", 0, 5, 0), 0);
    EXPECT_EQ(c.sock.Close(), 0);
    const unsigned char abc[] = {0x01, 0xF0, '0', '0', '0', '0', '0', '3', 0x02, 'a', 'b', 'c', '8', 'F', '8', '5'};
    const unsigned char empty[] = {0x01, 0xF0, '0', '0', '0', '0', '0', '0', 0x02, 'C', 'F', 'B', 'B'};
    std::string expected = std::string(reinterpret_cast<const char*>(abc), sizeof abc) +
                           std::string(reinterpret_cast<const char*>(empty), sizeof empty);
    EXPECT_EQ(readToEnd(c.peer), expected);
    EXPECT_EQ(frame("abc") + frame(""), expected);
}

TEST_F(KxFrame, OversizedSendIsRefused) {
    Connected c;
    ASSERT_TRUE(c.open("KXTCP"));
    char one = 'x';
    // The length is checked before the data is touched.
    EXPECT_EQ(c.sock.SendTcp(&one, KXTCP_MAX_LENGTH + 1, 5), 115);
    EXPECT_EQ(c.sock.SendTcp(&one, -1, 5), 115);
    EXPECT_EQ(c.sock.Close(), 0);
    EXPECT_EQ(readToEnd(c.peer), "");
}

struct RecvCase {
    const char* fault;
    std::string wire;
    bool peerCloses;
    int32_t max;
    int32_t rc;
    std::string got;
};

TEST_F(KxFrame, ReceiveOutcomes) {
    std::string hundred(100, 'h');
    std::string flipped = frame("payload");
    flipped[9 + 3] ^= 0x04;
    std::string badCrcDigits = frame("xy");
    badCrcDigits[badCrcDigits.size() - 1] = 'g';
    const RecvCase cases[] = {
        {"frame not accepted", frame("abc"), false, 10, 0, "abc"},
        {"empty frame not accepted", frame(""), false, 10, 0, ""},
        {"exact max refused", frame(hundred), false, 100, 0, hundred},
        {"lower-case length digits accepted", frame(std::string(10, 'q'), "00000a"), false, 20, 200, ""},
        {"bad start byte accepted", "\x02" + frame("abc").substr(1), false, 10, 200, ""},
        {"bad byte behind the length accepted", frame("abc").replace(8, 1, "\x03"), false, 10, 200, ""},
        {"length above max not refused", frame(hundred), false, 99, 201, ""},
        {"flipped bit not detected", flipped, false, 20, 203, ""},
        {"malformed CRC digits accepted", badCrcDigits, false, 20, 200, ""},
        {"peer closing mid-data not reported", frame("abcdef").substr(0, 12), true, 20, 200, ""},
        {"peer closing mid-CRC not reported", frame("abcdef").substr(0, 17), true, 20, 200, ""},
        {"peer closing inside the header not passed on", frame("abc").substr(0, 5), true, 20, -1, ""},
        {"clean end not passed on", "", true, 20, -1, ""},
    };
    for (const RecvCase& k : cases) {
        SCOPED_TRACE(k.fault);
        Connected c;
        ASSERT_TRUE(c.open("KXTCP"));
        ASSERT_TRUE(writeAll(c.peer, k.wire));
        if (k.peerCloses) shutdown(c.peer, SHUT_WR);
        std::vector<char> buf(static_cast<size_t>(k.max) + 1, '#');
        int32_t len = -5;
        EXPECT_EQ(c.sock.Recv(buf.data(), k.max, &len, 5), k.rc);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), k.got);
        EXPECT_EQ(buf[static_cast<size_t>(k.max)], '#');
    }
}

TEST_F(KxFrame, FramesInOneBlockAndSplitFrames) {
    Connected c;
    ASSERT_TRUE(c.open("KXTCP"));
    int one = 1;
    setsockopt(c.peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string wire = frame("first") + frame("second");
    std::thread peer([&] {
        // Two frames in one write, then a third one byte at a time.
        writeAll(c.peer, wire);
        std::string third = frame("third, in small pieces");
        for (char ch : third) {
            writeAll(c.peer, &ch, 1);
            testenv::sleepMs(2);
        }
    });
    char buf[64];
    int32_t len = 0;
    for (const char* want : {"first", "second", "third, in small pieces"}) {
        ASSERT_EQ(c.sock.Recv(buf, sizeof buf, &len, 10), 0) << want;
        EXPECT_EQ(std::string(buf, len), want);
    }
    peer.join();
}

// Unlike the socket waits, the frame's own check stops once the time-out is
// reached: with time-out 0 a complete header already counts as too late.
TEST_F(KxFrame, ReachingTheTimeoutAfterTheHeaderIsEnough) {
    Connected c;
    ASSERT_TRUE(c.open("KXTCP"));
    ASSERT_TRUE(writeAll(c.peer, frame("abc")));
    char buf[16];
    int32_t len = -5;
    EXPECT_EQ(c.sock.Recv(buf, sizeof buf, &len, 0), 140);
    EXPECT_EQ(len, 0);
}

}  // namespace
