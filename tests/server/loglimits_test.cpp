// SPDX-License-Identifier: Apache-2.0
// The port log's own bounds, end to end: the real netjob cuts its log back
// to the newest 100000 bytes once the file has reached 130000, before it
// writes the next line. The file is filled up to the edge beforehand, so
// that a server with either figure changed writes a different file.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "netjobrig.h"
#include "testenv.h"

namespace {

using netjobrig::Server;
using netjobrig::World;

// Lines of an earlier run, of bytes that no line of the server begins with.
std::string OldLines(size_t size) {
    std::string text;
    while (text.size() < size) text += std::string(98, 'z') + "\r\n";
    text.resize(size);
    return text;
}

// Bytes of the old lines still at the front of the file.
size_t OldBytesKept(const std::string& log) {
    const size_t first = log.find_first_not_of("z\r\n");
    return first == std::string::npos ? log.size() : first;
}

struct LimitCase {
    const char* name;
    size_t filled;  // bytes of old lines before the start
    // Old bytes kept plus the server's first line: cut before the first
    // line (at 130000) keeps 100000 old bytes; cut before the second line
    // keeps 100000 with the first line among them.
    bool cutBeforeFirstLine;
};

class PortLogLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(PortLogLimits, CutBackToTheNewest100000AtTheTrigger) {
    const LimitCase& c = GetParam();
    World w;
    const std::string path = w.log() + "/PRT2.log";
    testenv::writeFile(path, OldLines(c.filled));
    Server server(w, NETJOB_EXE);
    // A printer nobody needs: no job is sent.
    ASSERT_TRUE(server.start({"prt2", "tcp://127.0.0.1:9"}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(10000));

    const std::string log = testenv::readFile(path);
    const size_t kept = OldBytesKept(log);
    ASSERT_LT(kept, log.size()) << "the server wrote no line";
    const size_t firstLine = log.find('\n', kept) + 1 - kept;
    if (c.cutBeforeFirstLine) {
        EXPECT_EQ(kept, 100000u);
    } else {
        EXPECT_EQ(kept + firstLine, 100000u) << "kept " << kept << " old bytes, first line of " << firstLine;
    }
    EXPECT_LT(log.size(), 130000u);
}

INSTANTIATE_TEST_SUITE_P(Table, PortLogLimits,
                         testing::Values(LimitCase{"AtTheTrigger", 130000, true},
                                         LimitCase{"OneByteBelowTheTrigger", 129999, false}),
                         [](const testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

}  // namespace
