// SPDX-License-Identifier: Apache-2.0
// The server's socket trace (KXTCPIP_TRACE) end to end: the real netjob
// between the pipe client's protocol and a printer of the test's own. The
// trace of a job is on disk once the job is over (it is held in memory
// while the job goes out), and NETJOB_TRACE_MAX bounds the file as the
// port's log is bounded, keeping the newest entries.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kxlib/log/kxhexdump.h"
#include "netjobrig.h"
#include "testenv.h"

namespace {

using netjobrig::PeerFault;
using netjobrig::PeerPrinter;
using netjobrig::Server;
using netjobrig::World;

// The first and the last line of the dump of data, as the trace shows the
// block that carries it (one block: its labels start at 0).
std::vector<std::string> DumpEnds(const World& w, const std::string& data) {
    static int made = 0;
    const std::string path = w.file("dump" + std::to_string(++made) + ".txt");
    EXPECT_EQ(kxDumpFile(path.c_str(), data.data(), static_cast<uint32_t>(data.size())), 0);
    const std::vector<std::string> lines = testenv::splitLines(testenv::readFile(path));
    std::vector<std::string> ends;
    for (const std::string& l : lines)
        if (!l.empty()) ends.push_back(l);
    return {ends.front(), ends.back()};
}

struct LimitCase {
    const char* name;
    const char* value;  // NETJOB_TRACE_MAX, null: unset
    uint64_t bound;     // the most the file may hold at the end; 0: no bound
    const char* error;  // the log's E line, if any
};

class TraceLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(TraceLimit, KeepsTheNewestEntriesWithinTheBound) {
    const LimitCase& c = GetParam();
    World w;
    PeerFault fault;
    PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    const std::string trace = w.file("socket.trc");
    std::vector<testenv::EnvChange> env = {testenv::setVar("KXTCPIP_TRACE", "1," + trace)};
    env.push_back(c.value ? testenv::setVar("NETJOB_TRACE_MAX", c.value) : testenv::unsetVar("NETJOB_TRACE_MAX"));
    ASSERT_TRUE(server.start({"prt2", peer.url()}, env));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));

    // Three jobs of some 40 KB of trace each: a bound of 30000 is passed
    // after every one of them.
    std::vector<std::string> jobs;
    for (unsigned seed = 1; seed <= 3; ++seed) jobs.push_back(netjobrig::patternData(8000, seed));
    const std::string firstOfAll = DumpEnds(w, jobs.front())[0];
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), jobs[i]);
        ASSERT_EQ(status.rfind("DELIVERED job=" + std::to_string(i + 1) + " ", 0), 0u) << status;
        // On disk once the job is over, not only when the server ends.
        const std::string lastOfJob = DumpEnds(w, jobs[i])[1];
        EXPECT_TRUE(testenv::waitFor(
            [&] { return testenv::readFile(trace).find(lastOfJob) != std::string::npos; }, 10000));
    }
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(10000));

    const std::string held = testenv::readFile(trace);
    EXPECT_NE(held.find(DumpEnds(w, jobs.back())[1]), std::string::npos) << "the newest entries must stay";
    if (c.bound != 0) {
        EXPECT_LE(held.size(), c.bound);
        EXPECT_EQ(held.find(firstOfAll), std::string::npos) << "the oldest entries must go";
    } else {
        EXPECT_NE(held.find(firstOfAll), std::string::npos);
    }
    std::vector<std::string> errors;
    for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log"))
        if (l[0] == 'E') errors.push_back(l);
    EXPECT_EQ(errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceLimit,
    testing::Values(LimitCase{"UnsetIsNoLimit", nullptr, 0, nullptr}, LimitCase{"ZeroIsNoLimit", "0", 0, nullptr},
                    LimitCase{"BoundInBytes", "30000", 30000, nullptr},
                    LimitCase{"TypoIsNoLimit", "30k", 0,
                              "E Invalid NETJOB_TRACE_MAX '30k' (0 to 4294967295 bytes): the socket trace limit (0: "
                              "none) is 0 bytes"}),
    [](const testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

// A printer that answers with terminal controls in their C1 forms (CSI,
// OSC ... ST; in UTF-8 and as a single byte): neither the End line of the
// port's log nor the trace's character column carries them raw, so a "cat"
// of either on a terminal shows them and does nothing; the printable UTF-8
// text beside them stays as it is.
TEST(PrinterControls, ReachNeitherTheLogNorTheTrace) {
    const std::string answer = std::string("\xc2\x9b") + "2J" + "\xc2\x9d" + "0;title" + "\xc2\x9c" + " \x9b \xe2\x82\xac";
    World w;
    PeerFault fault;
    fault.answer = answer;
    PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    const std::string trace = w.file("socket.trc");
    ASSERT_TRUE(server.start({"prt2", peer.url()}, {testenv::setVar("KXTCPIP_TRACE", "2," + trace)}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), "job");
    EXPECT_EQ(status.rfind("DELIVERED job=1 ", 0), 0u) << status;
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(10000));

    std::vector<std::string> ends;
    for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log"))
        if (l.rfind("I End #1 ", 0) == 0) ends.push_back(l.substr(l.find(']')));
    EXPECT_EQ(ends, std::vector<std::string>{"] 21'\\xC2\\x9B2J\\xC2\\x9D0;title\\xC2\\x9C \\x9B \xe2\x82\xac'"});
    const std::string dump = testenv::readFile(trace);
    ASSERT_NE(dump.find("c2 9b 32 4a c2 9d"), std::string::npos) << "the answer is not in the trace";
    for (const std::string& raw : {std::string("\xc2\x9b"), std::string("\xc2\x9d"), std::string("\xc2\x9c"),
                                   std::string(" \x9b ")})
        EXPECT_EQ(dump.find(raw), std::string::npos) << "a terminal control is raw in the trace";
    EXPECT_NE(dump.find("  ..2J..0;title.. \r\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("  . \xe2\x82\xac"), std::string::npos) << dump;
}

// A printer that takes the job and then says nothing: the answer is read
// by one Recv with the transfer time-out, its end one "Recv rc=" line (the
// stall looks are inside the wait), not one pair of lines per second.
TEST(TraceAnswerRead, OneRecvWithTheTransferTimeout) {
    World w;
    PeerFault fault;
    fault.holdOpen = true;
    PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    const std::string trace = w.file("socket.trc");
    ASSERT_TRUE(server.start({"prt2", peer.url()}, {testenv::setVar("KXTCPIP_TRACE", "1," + trace),
                                                    testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "3")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), netjobrig::patternData(5000, 3));
    EXPECT_EQ(status.rfind("UNCONFIRMED job=1 read=5000 acked=5000 reason=silent rc=140 ", 0), 0u) << status;
    ASSERT_TRUE(testenv::waitFor([&] { return testenv::readFile(trace).find(" Recv rc=") != std::string::npos; }, 10000));
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(10000));
    const std::string held = testenv::readFile(trace);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = held.find(what); at != std::string::npos; at = held.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(" Recv 0x101 max=32767 tm=3"), 1u) << held;
    EXPECT_EQ(count(" Recv 0x101 "), 1u) << held;
    EXPECT_EQ(count(" Recv rc=140 len=0"), 1u) << held;
    EXPECT_EQ(count(" Recv rc="), 1u) << held;
}

}  // namespace
