// SPDX-License-Identifier: Apache-2.0
// Trace settings and the trace writer of the socket object: KXTCPIP_TRACE,
// SetTrace, the entry header, the hex dumps, the level thresholds, the cut of
// long headers and the bound on the pause before each receive.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxlib/log/kxhexdump.h"
#include "kxlib/socket/kxsocket.h"
#include "kxsocktest.h"

namespace {

using socktest::Connected;
using socktest::Hermetic;
using socktest::portOf;
using socktest::url;
using socktest::writeAll;

class KxTrace : public Hermetic {};

// The text behind the expanded "$D-$T $p$t " of an entry line (date, "-",
// time, blank, process and thread ids in hex, blank), or "" plus false when
// the line does not start with such a prefix.
bool afterPrefix(const std::string& line, std::string* rest) {
    const char shape[] = "99999999-99:99:99 ";
    size_t n = sizeof shape - 1;
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '9' ? !digit : line[i] != shape[i]) return false;
    }
    size_t ids = 0;
    while (n + ids < line.size() && std::isxdigit(static_cast<unsigned char>(line[n + ids])) &&
           !std::islower(static_cast<unsigned char>(line[n + ids])))
        ++ids;
    if (ids < 6 || n + ids >= line.size() || line[n + ids] != ' ') return false;
    *rest = line.substr(n + ids + 1);
    return true;
}

// An entry line whose text behind the prefix is exactly this.
bool isEntry(const std::string& line, const std::string& expected) {
    std::string rest;
    return afterPrefix(line, &rest) && rest == expected;
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines = testenv::splitLines(testenv::readFile(path));
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// True when an entry with this message exists; the socket field (4
// columns and a blank) is compared too when sockField is given.
bool hasEntry(const std::vector<std::string>& lines, const std::string& message, const char* sockField = nullptr) {
    for (const std::string& l : lines) {
        std::string rest;
        if (!afterPrefix(l, &rest) || rest.size() < 5) continue;
        if (sockField != nullptr && rest.compare(0, 4, sockField) != 0) continue;
        if (rest.substr(5) == message) return true;
    }
    return false;
}

bool hasLineStarting(const std::vector<std::string>& lines, const std::string& start, const std::string& contains) {
    for (const std::string& l : lines)
        if (l.rfind(start, 0) == 0 && l.find(contains) != std::string::npos) return true;
    return false;
}

TEST_F(KxTrace, SettingsFromTheEnvironment) {
    std::string name100(100, 'n');
    struct {
        const char* value;  // null: unset
        uint32_t level;
        std::string file;
    } cases[] = {
        {nullptr, 0, "kxtcpip.trc"},
        {"2", 2, "kxtcpip.trc"},
        {"0x103,my.trc", 259, "my.trc"},
        {"-1", 0xFFFFFFFFu, "kxtcpip.trc"},
        {"010,a b", 8, "a b"},
        {"2,/tmp/my trace.trc", 2, "/tmp/my trace.trc"},
        {"abc,x.trc", 0, "kxtcpip.trc"},
        {"3;x.trc", 3, "kxtcpip.trc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            env_.set("KXTCPIP_TRACE", c.value);
        else
            env_.unset("KXTCPIP_TRACE");
        kxSocket s;
        EXPECT_EQ(s.TraceLevel(), c.level);
        EXPECT_EQ(std::string(s.TraceFile()), c.file);
        EXPECT_EQ(s.Sock(), -1);
    }
    // A name longer than its field is refused, never cut: no trace.
    const std::string name79(79, 'm');
    env_.set("KXTCPIP_TRACE", "1," + name79);
    kxSocket whole;
    EXPECT_EQ(whole.TraceLevel(), 1u);
    EXPECT_EQ(std::string(whole.TraceFile()), name79);
    env_.set("KXTCPIP_TRACE", "1," + name100);
    kxSocket refused;
    EXPECT_EQ(refused.TraceLevel(), 0u);
    EXPECT_EQ(std::string(refused.TraceFile()), "kxtcpip.trc");
    whole.SetTrace(7, (name100 + "x").c_str());
    EXPECT_EQ(whole.TraceLevel(), 0u);
    EXPECT_EQ(std::string(whole.TraceFile()), name79);
}

TEST_F(KxTrace, EntryHeaderAndDump) {
    std::string path = dir_.file("entry.trc");
    kxSocket s;
    s.SetTrace(1, path.c_str());
    s.Trace(nullptr, 0, "plain %d\n", 42);
    s.Trace("Hello", 5, "with data\n");
    // A "%" or "$" from a URL is an ordinary character of the message.
    s.Trace(nullptr, 0, "Open %s\n", "tcp://h%41%s$D:1");
    std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(isEntry(lines[0], "  -1 plain 42")) << lines[0];
    EXPECT_TRUE(isEntry(lines[1], "  -1 with data")) << lines[1];
    EXPECT_EQ(lines[2].rfind("00000000: 48 65 6c 6c 6f", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("Hello"), std::string::npos);
    EXPECT_TRUE(isEntry(lines[3], "  -1 Open tcp://h%41%s$D:1")) << lines[3];
}

// The entries of one exchange as the trace file holds them, with the time
// and ids of each entry's prefix masked: headers of each length class, a
// "%" in a message, a cut header, dumps of 0, 5, 16 and 17 bytes and of
// every byte value, labels past 0xFF.
void tracedExchange(kxSocket& s) {
    std::string every;
    for (int i = 0; i < 256 + 40; ++i) every += static_cast<char>(i & 0xFF);
    s.Trace(nullptr, 0, "Open KXEOF tcp://*:0->tcp://127.0.0.1:%d tm=%d\n", 9100, 120);
    s.Trace("Hello", 5, "SockSend len=%d\n", 5);
    s.Trace("0123456789ABCDEF", 16, "SockRecv rc=0 len=%d\n", 16);
    s.Trace("0123456789ABCDEFG", 17, "no line end %s", "100%");
    s.Trace(every.data(), static_cast<int32_t>(every.size()), "SockSend len=%d\n", static_cast<int>(every.size()));
    s.Trace(nullptr, 0, "%s\n", std::string(400, 'c').c_str());
    s.Trace("x", 1, "Close rc=%u\n", 0u);
}

// Masks "YYYYMMDD-HH:MM:SS PPPPTT " at the start of each line.
std::string masked(const std::string& text) {
    static const std::regex prefix("(^|\n)[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9A-F]{6,} ");
    return std::regex_replace(text, prefix, "$1<stamp> ");
}

std::string goldenTrace() { return std::string(NETJOB_TEST_DATA) + "/kxhexdump/socktrace.txt"; }

// The trace file byte for byte (CR LF line ends included) against its
// golden file. KX_UPDATE_GOLDEN=1 rewrites it from the current output.
TEST_F(KxTrace, FileMatchesGolden) {
    std::string path = dir_.file("golden.trc");
    kxSocket s;
    s.SetTrace(1, path.c_str());
    tracedExchange(s);
    std::string got = masked(testenv::readFile(path));
    if (std::getenv("KX_UPDATE_GOLDEN") != nullptr) testenv::writeFile(goldenTrace(), got);
    EXPECT_EQ(got, testenv::readFile(goldenTrace()));
}

// Held entries wait for the flush (or the object's end) and then come out
// exactly as entries written at once.
TEST_F(KxTrace, HeldEntriesWaitForTheFlushAndMatchGolden) {
    std::string flushed = dir_.file("flushed.trc");
    std::string ended = dir_.file("ended.trc");
    {
        kxSocket s;
        s.SetTrace(1, flushed.c_str());
        s.HoldTrace(1u << 20);
        tracedExchange(s);
        EXPECT_FALSE(testenv::fileExists(flushed)) << "an entry was written before the flush";
        s.FlushTrace();
        EXPECT_EQ(masked(testenv::readFile(flushed)), testenv::readFile(goldenTrace()));
        s.SetTrace(1, ended.c_str());
        tracedExchange(s);
        EXPECT_FALSE(testenv::fileExists(ended));
    }
    EXPECT_EQ(masked(testenv::readFile(ended)), testenv::readFile(goldenTrace())) << "not written at the object's end";
}

// An entry far larger than the hold goes out in pieces that join into the
// dump the library writes in one call (labels, the last line, CR LF).
TEST_F(KxTrace, LargeEntryIsWholeWhateverTheHold) {
    std::string data(300007, '\0');
    uint32_t x = 7;
    for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    std::string reference = dir_.file("reference.trc");
    ASSERT_EQ(kxDumpFile(reference.c_str(), data.data(), static_cast<uint32_t>(data.size())), 0);
    const std::string dump = testenv::readFile(reference);
    for (uint32_t hold : {0u, 1000u, 8u << 20}) {
        SCOPED_TRACE(hold);
        std::string path = dir_.file("large" + std::to_string(hold) + ".trc");
        kxSocket s;
        s.SetTrace(1, path.c_str());
        s.HoldTrace(hold);
        s.Trace(data.data(), static_cast<int32_t>(data.size()), "SockSend len=%d\n", static_cast<int>(data.size()));
        s.Trace(nullptr, 0, "after\n");
        s.FlushTrace();
        std::string got = testenv::readFile(path);
        const size_t first = got.find("\r\n");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(got.substr(first + 2, dump.size()), dump);
        const std::string after = got.substr(first + 2 + dump.size());
        EXPECT_TRUE(isEntry(after.substr(0, after.size() - 2), "  -1 after")) << after;
    }
}

// The header buffer holds 268 bytes: a longer message is cut there, still
// on a line of its own, and nothing beyond the buffer is written.
TEST_F(KxTrace, LongHeaderIsCut) {
    std::string path = dir_.file("long.trc");
    kxSocket s;
    s.SetTrace(1, path.c_str());
    std::string message(5000, 'm');
    s.Trace(nullptr, 0, "%s\n", message.c_str());
    s.Trace(nullptr, 0, "next\n");
    std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    // 268 bytes less the terminating NUL, the 11-character pattern, the
    // socket field of 5 and the line feed.
    EXPECT_TRUE(isEntry(lines[0], "  -1 " + std::string(250, 'm'))) << lines[0].size();
    EXPECT_TRUE(isEntry(lines[1], "  -1 next"));
}

TEST_F(KxTrace, UnsetWritesNoFile) {
    kxSocket listener;
    ASSERT_EQ(listener.Listen("KXEOF", "tcp://127.0.0.1:0", 5), 0);
    {
        kxSocket s;
        ASSERT_EQ(s.Open("KXEOF", nullptr, url(portOf(listener.Sock())).c_str(), 5), 0);
        kxSocket* accepted = nullptr;
        ASSERT_EQ(listener.Accept(&accepted, 0, 5), 0);
        EXPECT_EQ(s.Send("abc", 3, 5, 1), 0);
        char buf[8];
        int32_t len = 0;
        EXPECT_EQ(accepted->Recv(buf, sizeof buf, &len, 5), -1);
        delete accepted;
        s.Trace(nullptr, 0, "ignored\n");
    }
    EXPECT_FALSE(testenv::fileExists(dir_.file("kxtcpip.trc")));

    // With a level and no name, the default file appears in the current
    // directory.
    env_.set("KXTCPIP_TRACE", "1");
    kxSocket traced;
    traced.Trace(nullptr, 0, "here\n");
    EXPECT_TRUE(testenv::fileExists(dir_.file("kxtcpip.trc")));
}

// One client exchange traced at each level: every line appears from its
// own level on, with the socket number in the header and the bytes dumped.
TEST_F(KxTrace, LevelThresholds) {
    struct {
        std::string line;
        uint32_t from;
    } lines[] = {
        {"Open KXEOF ->tcp://127.0.0.1:PORT tm=5", 1},
        {"Send 0x101 len=3 tm=5", 1},
        {"SockSend len=3", 1},
        {"SockSend rc=0 len=3", 1},
        {"Send rc=0", 1},
        {"Recv 0x101 max=32767 tm=120", 1},
        {"SockRecv max=32767", 1},
        {"SockRecv rc=0 len=2", 1},
        {"Recv rc=-1 len=2", 1},
        {"Open rc=0 Ok", 1},
        {"SockConnect 127.0.0.1:PORT", 2},
        {"SockConnect rc=0", 2},
        {"SockShutdown s", 2},
        {"Close tm=60", 2},
        {"SockClose", 2},
        {"SockClose rc=0", 2},
        {"Close rc=0", 2},
        {"SockBind port=0", 3},
        {"SockBind rc=0", 3},
        {"SockSelect 'w' tm=5", 4},
        {"SockSelect rc=1 Err=0", 4},
        {"ResolvURL tcp://*:0", 5},
    };
    kxSocket listener;
    ASSERT_EQ(listener.Listen("KXEOF", "tcp://127.0.0.1:0", 5), 0);
    std::string port = std::to_string(portOf(listener.Sock()));
    for (uint32_t level : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(level);
        std::string path = dir_.file("level" + std::to_string(level) + ".trc");
        int sockNo = -1;
        {
            kxSocket s;
            s.SetTrace(level, path.c_str());
            ASSERT_EQ(s.Open("KXEOF", nullptr, url(portOf(listener.Sock())).c_str(), 5), 0);
            sockNo = s.Sock();
            kxSocket* peer = nullptr;
            ASSERT_EQ(listener.Accept(&peer, 0, 5), 0);
            ASSERT_EQ(s.Send("abc", 3, 5, 1), 0);
            ASSERT_EQ(peer->Send("ok", 2, 5, 1), 0);
            char buf[32767];
            int32_t len = 0;
            ASSERT_EQ(s.Recv(buf, sizeof buf, &len, 120), -1);
            ASSERT_EQ(s.Close(60), 0);
            delete peer;
        }
        std::vector<std::string> got = linesOf(path);
        char sockField[8];
        std::snprintf(sockField, sizeof sockField, "%4d", sockNo);
        for (const auto& l : lines) {
            std::string text = l.line;
            size_t at = text.find("PORT");
            if (at != std::string::npos) text.replace(at, 4, port);
            EXPECT_EQ(hasEntry(got, text), level >= l.from) << text;
        }
        EXPECT_TRUE(hasEntry(got, "Send 0x101 len=3 tm=5", sockField));
        EXPECT_TRUE(hasLineStarting(got, "00000000: 61 62 63 ", "abc"));  // the bytes sent
        EXPECT_TRUE(hasLineStarting(got, "00000000: 6f 6b ", "ok"));      // and received
    }
}

// A level of -1 would pause every receive for hours without the bound.
TEST_F(KxTrace, PauseBeforeReceiveIsBounded) {
    std::string path = dir_.file("pause.trc");
    Connected c;
    ASSERT_TRUE(c.open("KXEOF"));
    c.sock.SetTrace(0xFFFFFFFFu, path.c_str());
    ASSERT_TRUE(writeAll(c.peer, "x"));
    auto start = std::chrono::steady_clock::now();
    char buf[4];
    int32_t len = 0;
    EXPECT_EQ(c.sock.Recv(buf, 1, &len, 5), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
