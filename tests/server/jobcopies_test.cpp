// SPDX-License-Identifier: Apache-2.0
// The job copies JOBnnnnn.TRC: the numbering goes on after the newest copy
// across restarts and wraps onto the oldest, never a newer one;
// NETJOB_COPY_KEEP bounds how many stay; a copy that cannot be written whole
// is removed with one "W" line. The rule for the newest copy by a table;
// the rest with the real netjob, its real files and the loopback printer.
#include "server/jobcopies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "netjobrig.h"
#include "testenv.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;

TEST(JobCopyNumbers, TheNewestCopyIsTheOneChangedLast) {
    const int64_t s = 1000000000;
    struct Case {
        const char* name;
        std::vector<FoundCopy> copies;
        uint32_t newest;
    } cases[] = {
        {"none", {}, 0},
        {"one run: the highest", {{1, 1 * s}, {2, 2 * s}, {3, 3 * s}}, 3},
        {"wrapped: the low numbers are the newer", {{99998, 1 * s}, {99999, 2 * s}, {1, 3 * s}, {2, 4 * s}}, 2},
        {"an older server began at 1 each run: its last run's copies", {{1, 5 * s}, {2, 6 * s}, {3, 2 * s}, {4, 3 * s}},
         2},
        {"one tick for several copies: the last the numbering reached", {{7, 9 * s}, {8, 9 * s}, {9, 9 * s}, {6, 1 * s}},
         9},
        {"one tick across the wrap", {{99999, 9 * s}, {1, 9 * s}, {99998, 1 * s}}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NewestCopy(c.copies.data(), c.copies.size()), c.newest) << c.name;
    }
    EXPECT_EQ(NextJobNumber(true, 99999), 1u) << "kept copies wrap";
    EXPECT_EQ(NextJobNumber(true, 41), 42u);
    EXPECT_EQ(NextJobNumber(false, 99999), 100000u) << "without copies the number goes on";
    EXPECT_EQ(CopyNumberOf("JOB00042.TRC"), 42u);
    for (const char* other : {"JOB0042.TRC", "JOB000042.TRC", "JOB0004x.TRC", "job00042.trc", "JOB00042.TRC~"})
        EXPECT_EQ(CopyNumberOf(other), 0u) << other;
}

namespace {

// A copy's file with its last change set: a copy of an earlier run.
void PlantCopy(const std::string& dir, uint32_t number, const std::string& data, time_t when) {
    char name[32];
    snprintf(name, sizeof name, "/JOB%05u.TRC", number);
    testenv::writeFile(dir + name, data);
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes((dir + name).c_str(), times), 0);
}

std::string CopyName(uint32_t number) {
    char name[32];
    snprintf(name, sizeof name, "JOB%05u.TRC", number);
    return name;
}

}  // namespace

// A server started over the copies of earlier runs: its job numbers go on
// after the newest, and no copy of an earlier run is replaced except the
// oldest, once the numbering comes round to it. With NETJOB_COPY_KEEP the
// oldest beyond the number go.
TEST(JobCopyNumbers, ARestartGoesOnAfterTheNewestCopy) {
    struct Case {
        const char* name;
        std::vector<uint32_t> planted;  // oldest first
        const char* keep;
        std::vector<uint32_t> jobs;     // the numbers of the next two jobs
        std::vector<uint32_t> left;     // the copies there afterwards
    } cases[] = {
        {"after the last run's highest", {1, 2, 3}, "", {4, 5}, {1, 2, 3, 4, 5}},
        {"round the wrap onto the oldest", {3, 4, 99999}, "", {1, 2}, {1, 2, 3, 4, 99999}},
        {"the wrap replaces the oldest only", {1, 2, 99999}, "", {1, 2}, {1, 2, 99999}},
        {"NETJOB_COPY_KEEP=3 removes the oldest", {5, 6, 7}, "3", {8, 9}, {7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const std::string dir = w.tmp() + "/PRT2";
        testenv::makeDirs(dir);
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        time_t when = time(nullptr) - 86400;
        for (uint32_t n : c.planted) PlantCopy(dir, n, "old " + std::to_string(n), when += 60);
        Printer printer(w, LOOPPRINTER_EXE);
        ASSERT_TRUE(printer.start());
        Server server(w, NETJOB_EXE);
        ASSERT_TRUE(server.start({"prt2", printer.url()}, {testenv::setVar("NETJOB_COPY_KEEP", c.keep)}));
        ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
        for (size_t i = 0; i < c.jobs.size(); ++i) {
            const std::string data = netjobrig::patternData(3000 + i, static_cast<unsigned>(i));
            const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), data);
            EXPECT_EQ(status.rfind("DELIVERED job=" + std::to_string(c.jobs[i]) + " ", 0), 0u) << status;
            ASSERT_TRUE(netjobrig::waitForText(w.log() + "/PRT2.log", "End #" + std::to_string(c.jobs[i]) + " [",
                                               10000));
            EXPECT_TRUE(testenv::readFile(dir + "/" + CopyName(c.jobs[i])) == data) << "the copy matches its job";
        }
        server.child().signal(SIGTERM);
        ASSERT_TRUE(server.child().wait(10000));
        std::string expected;
        for (uint32_t n : c.left) expected += CopyName(n) + "\n";
        EXPECT_EQ(testenv::runProcess({"/bin/ls", dir}).out, expected);
        for (uint32_t n : c.left) {
            const bool replaced = std::find(c.jobs.begin(), c.jobs.end(), n) != c.jobs.end();
            if (!replaced) {
                EXPECT_EQ(testenv::readFile(dir + "/" + CopyName(n)), "old " + std::to_string(n));
            }
        }
    }
}

// A copy that cannot be written whole (here the file size limit of the
// server's process, as a full disk would do): one "W" line, the copy is
// removed, and the job itself is delivered whole. The server ignores
// SIGXFSZ as a supervisor would have it set, so that the limit is a
// failed write.
TEST(JobCopyNumbers, ACopyNotWrittenWholeIsRemovedWithOneWarning) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux) to limit the file size";
    World w;
    const std::string dir = w.tmp() + "/PRT2";
    testenv::makeDirs(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start());
    testenv::Child server;
    ASSERT_TRUE(server.start({"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=200000 \"$@\"", "sh",
                              NETJOB_EXE, "prt2", printer.url()},
                             w.env(), w.cwd(), w.file("netjob.out"), w.file("netjob.err")));
    ASSERT_TRUE(testenv::waitFor([&] { return testenv::fileExists(w.pipeSocket("PRT2")); }, 10000));
    const std::string big = netjobrig::patternData(300000, 5);
    EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), big), "DELIVERED job=1 read=300000 acked=300000 answer=0''\n");
    const std::string small = netjobrig::patternData(1000, 6);
    EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), small), "DELIVERED job=2 read=1000 acked=1000 answer=0''\n");
    ASSERT_TRUE(netjobrig::waitForText(w.log() + "/PRT2.log", "End #2 [", 10000));
    std::vector<std::string> warnings;
    for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log"))
        if (l.rfind("W ", 0) == 0) warnings.push_back(l);
    ASSERT_EQ(warnings.size(), 1u) << testenv::readFile(w.log() + "/PRT2.log");
    EXPECT_EQ(warnings[0].rfind("W Job copy " + dir + "/JOB00001.TRC not written whole: File too large", 0), 0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find("; it is removed"), std::string::npos);
    EXPECT_FALSE(testenv::fileExists(dir + "/JOB00001.TRC")) << "a short copy left without a word";
    EXPECT_TRUE(testenv::readFile(dir + "/JOB00002.TRC") == small);
    ASSERT_TRUE(printer.waitForOutput("job 1 300000 bytes", 5000));
    EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == big);
    server.signal(SIGTERM);
    ASSERT_TRUE(server.wait(10000));
}

// A local printing user who may connect to the pipe opens connections that
// send nothing, to push the real jobs' copies out of NETJOB_COPY_KEEP: they
// are jobs for the log and the printer (a 0-byte job, as ever), but make no
// copy and count nothing towards the copies kept.
TEST(JobCopyNumbers, EmptyConnectionsPushNoCopyOut) {
    World w;
    const std::string dir = w.tmp() + "/PRT2";
    testenv::makeDirs(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", printer.url()},
                             {testenv::setVar("NETJOB_COPY_KEEP", "3"), testenv::setVar("NETJOB_JOB_PAUSE", "0")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    std::vector<std::string> jobs;
    for (unsigned i = 1; i <= 3; ++i) {
        jobs.push_back(netjobrig::patternData(1000 + i, i));
        const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), jobs.back());
        EXPECT_EQ(status.rfind("DELIVERED job=" + std::to_string(i) + " ", 0), 0u) << status;
    }
    for (unsigned i = 4; i <= 7; ++i) {
        const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), "");
        EXPECT_EQ(status.rfind("DELIVERED job=" + std::to_string(i) + " read=0 ", 0), 0u) << status;
    }
    ASSERT_TRUE(netjobrig::waitForText(w.log() + "/PRT2.log", "End #7 [0:", 10000));
    server.child().signal(SIGTERM);
    ASSERT_TRUE(server.child().wait(10000));
    EXPECT_EQ(testenv::runProcess({"/bin/ls", dir}).out, "JOB00001.TRC\nJOB00002.TRC\nJOB00003.TRC\n");
    for (unsigned i = 1; i <= 3; ++i)
        EXPECT_TRUE(testenv::readFile(dir + "/" + CopyName(i)) == jobs[i - 1]) << "copy " << i;
    std::vector<std::string> traced;
    for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log"))
        if (l.rfind("D Trace ", 0) == 0) traced.push_back(l);
    EXPECT_EQ(traced.size(), 3u) << "a Trace line names a copy that exists";
    EXPECT_TRUE(printer.waitForOutput("job 7 0 bytes", 5000)) << printer.output();
}
