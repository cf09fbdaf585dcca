// The job pump end to end: the real netjob between the real pipe client and
// the loopback printer. Jobs arrive byte for byte, one after another, with
// the exact "Job" and "End" lines; printer faults are logged and survived;
// trace files copy the jobs; nothing leaks from job to job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "netjobrig.h"
#include "testenv.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;

namespace {

// One server for the port PRT2 and one printer, in a world of their own.
class JobPump : public ::testing::Test {
protected:
    World w;
    Printer printer{w, LOOPPRINTER_EXE};
    Server server{w, NETJOB_EXE};

    std::string log() const { return w.log() + "/PRT2.log"; }

    void StartBoth(const std::vector<std::string>& printerOptions = {}, const std::string& url = "") {
        ASSERT_TRUE(printer.start(printerOptions)) << printer.output();
        ASSERT_TRUE(server.start({"prt2", url.empty() ? printer.url() : url}));
        ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    }

    // Prints data through the pipe client; its exit status.
    int Print(const std::string& data, const std::string& name = "job.in") {
        testenv::writeFile(w.file(name), data);
        return testenv::runProcess({PIPESEND_EXE, "--no-progress", "PRT2", w.file(name)}, w.env(), w.cwd(), "", 300)
            .exitCode;
    }

    // The log's "L message" lines that start with prefix.
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : netjobrig::logMessages(log()))
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }

    bool WaitEnd(unsigned job, int timeoutMs = 30000) {
        return netjobrig::waitForText(log(), "End #" + std::to_string(job) + " [", timeoutMs);
    }

    // Stops the server and expects the statistics.
    void Stop(unsigned jobs, unsigned long long bytes) {
        server.child().signal(SIGINT);
        ASSERT_TRUE(server.child().wait(10000));
        EXPECT_EQ(server.child().exitCode(), 0);
        auto last = netjobrig::logMessages(log()).back();
        EXPECT_EQ(last, "S Total Jobs: " + std::to_string(jobs) + "  Bytes: " + std::to_string(bytes));
    }
};

// Number of blocks in an "End" line: "I End #1 [100000:4] ..." gives 4.
unsigned BlocksOf(const std::string& endLine) {
    size_t colon = endLine.find(':', endLine.find('['));
    return static_cast<unsigned>(std::stoul(endLine.substr(colon + 1)));
}

}  // namespace

TEST_F(JobPump, EmptyJobIsCountedAndAnswered) {
    StartBoth({"--answer", "READY"});
    EXPECT_EQ(Print(""), 0);
    ASSERT_TRUE(WaitEnd(1));
    EXPECT_EQ(Lines("I Job"), std::vector<std::string>{"I Job #1 -> " + printer.url()});
    EXPECT_EQ(Lines("I End"), std::vector<std::string>{"I End #1 [0:0] 5'READY'"});
    ASSERT_TRUE(printer.waitForOutput("job 1 0 bytes", 5000)) << printer.output();
    EXPECT_EQ(testenv::readFile(printer.jobPath(1)), "");
    Stop(1, 0);
}

TEST_F(JobPump, JobOf100000BytesArrivesWholeInBlocksOfAtMost32768) {
    StartBoth({"--answer", "@PJL OK\r\n"});
    const std::string data = netjobrig::patternData(100000, 1);
    EXPECT_EQ(Print(data), 0);
    ASSERT_TRUE(WaitEnd(1));
    auto end = Lines("I End");
    ASSERT_EQ(end.size(), 1u);
    // The answer's CR LF becomes one blank: the entry stays one line.
    EXPECT_EQ(end[0].rfind("I End #1 [100000:", 0), 0u) << end[0];
    EXPECT_EQ(end[0].substr(end[0].find(']')), "] 9'@PJL OK '");
    EXPECT_GE(BlocksOf(end[0]), 4u);
    ASSERT_TRUE(printer.waitForOutput("job 1 100000 bytes", 5000));
    EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == data);
    EXPECT_TRUE(Lines("E").empty());
    Stop(1, 100000);
}

TEST_F(JobPump, JobOf50MBArrivesByteForByte) {
    StartBoth();
    const std::string data = netjobrig::patternData(50u << 20, 2);
    EXPECT_EQ(Print(data), 0);
    ASSERT_TRUE(WaitEnd(1, 120000));
    auto end = Lines("I End");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].rfind("I End #1 [52428800:", 0), 0u) << end[0].substr(0, 40);
    EXPECT_GE(BlocksOf(end[0]), 1600u);
    ASSERT_TRUE(printer.waitForOutput("job 1 52428800 bytes", 10000));
    const std::string got = testenv::readFile(printer.jobPath(1));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(std::hash<std::string>{}(got), std::hash<std::string>{}(data));
    EXPECT_TRUE(got == data);
    Stop(1, 50u << 20);
}

// Two clients at once: the second waits for the one pipe instance; both
// jobs arrive whole and unmixed, one after the other.
TEST_F(JobPump, TwoClientsAtOnceAreServedOneAfterTheOther) {
    StartBoth({"--answer", "OK"});
    const std::string a = netjobrig::patternData(3u << 20, 3);
    const std::string b = netjobrig::patternData(3u << 20, 4);
    testenv::writeFile(w.file("a.in"), a);
    testenv::writeFile(w.file("b.in"), b);
    testenv::Child ca, cb;
    ASSERT_TRUE(ca.start({PIPESEND_EXE, "--no-progress", "PRT2", w.file("a.in")}, w.env(), w.cwd()));
    ASSERT_TRUE(cb.start({PIPESEND_EXE, "--no-progress", "\\PIPE\\PRT2", w.file("b.in")}, w.env(), w.cwd()));
    ASSERT_TRUE(ca.wait(60000));
    ASSERT_TRUE(cb.wait(60000));
    EXPECT_EQ(ca.exitCode(), 0);
    EXPECT_EQ(cb.exitCode(), 0);
    ASSERT_TRUE(WaitEnd(2));
    ASSERT_TRUE(printer.waitForOutput("job 2 ", 5000));
    const std::string j1 = testenv::readFile(printer.jobPath(1));
    const std::string j2 = testenv::readFile(printer.jobPath(2));
    EXPECT_TRUE((j1 == a && j2 == b) || (j1 == b && j2 == a)) << "jobs mixed: " << j1.size() << " " << j2.size();
    // The second job starts only after the first has ended.
    std::vector<std::string> order;
    for (const auto& l : netjobrig::logMessages(log()))
        if (l.rfind("I Job", 0) == 0 || l.rfind("I End", 0) == 0) order.push_back(l.substr(0, 8));
    EXPECT_EQ(order, (std::vector<std::string>{"I Job #1", "I End #1", "I Job #2", "I End #2"}));
    Stop(2, 6u << 20);
}

// The printer refuses at first and listens after 7 seconds: the connect is
// retried every 2 seconds and the job is delivered.
TEST_F(JobPump, PrinterThatRefusesAtFirstGetsTheJobAfterRetries) {
    StartBoth({"--refuse-for", "7", "--answer", "LATE"});
    const std::string data = netjobrig::patternData(20000, 5);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Print(data), 0);
    ASSERT_TRUE(WaitEnd(1, 60000));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 4);
    EXPECT_EQ(Lines("I End"), std::vector<std::string>{"I End #1 [20000:" + std::to_string(BlocksOf(Lines("I End")[0])) +
                                                       "] 4'LATE'"});
    EXPECT_TRUE(Lines("E").empty());
    ASSERT_TRUE(printer.waitForOutput("job 1 20000 bytes", 5000));
    EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == data);
}

// An answer longer than the pump's 32767 bytes is cut there without error.
TEST_F(JobPump, AnswerLongerThan32767BytesIsCutWithoutError) {
    StartBoth({"--answer-size", "40000"});
    EXPECT_EQ(Print("x"), 0);
    ASSERT_TRUE(WaitEnd(1));
    std::string expected;
    for (int k = 0; k < 32767; ++k) expected += static_cast<char>('A' + k % 26);
    EXPECT_EQ(Lines("I End"), std::vector<std::string>{"I End #1 [1:1] 32767'" + expected + "'"});
    EXPECT_TRUE(Lines("E").empty()) << Lines("E")[0];
}

// A printer that takes the job but never answers nor closes: the answer
// wait times out after 120 seconds. (Slow by nature: about two minutes.)
TEST_F(JobPump, SlowStalledPrinterTimesOutAfter120Seconds) {
    StartBoth({"--stall"});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Print("STALL"), 0);
    ASSERT_TRUE(WaitEnd(1, 200000));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 119);
    EXPECT_EQ(Lines("E"), std::vector<std::string>{"E Recv rc=140 Connection timed out"});
    EXPECT_EQ(Lines("I End"), std::vector<std::string>{"I End #1 [5:1] 0''"});
}

// A printer that resets the connection mid-job: the failed send is logged,
// the job is finished, and the next job is served normally.
TEST_F(JobPump, PrinterResetMidJobIsLoggedAndTheNextJobIsServed) {
    StartBoth({"--reset-after", "100000", "--fault-jobs", "1", "--answer", "FINE"});
    Print(netjobrig::patternData(8u << 20, 6), "big.in");  // may fail: the job is cut
    ASSERT_TRUE(WaitEnd(1, 60000));
    auto errors = Lines("E Send1 #");
    ASSERT_EQ(errors.size(), 1u) << "log:\n" << testenv::readFile(log());
    EXPECT_TRUE(server.child().running());

    const std::string data = netjobrig::patternData(1000, 7);
    EXPECT_EQ(Print(data), 0);
    ASSERT_TRUE(WaitEnd(2));
    EXPECT_EQ(Lines("I End #2"), std::vector<std::string>{"I End #2 [1000:1] 4'FINE'"});
    ASSERT_TRUE(printer.waitForOutput("job 2 1000 bytes", 5000));
    EXPECT_TRUE(testenv::readFile(printer.jobPath(2)) == data);
}

// With a directory named like the port below TMP, each job is copied to
// JOBnnnnn.TRC there, byte for byte.
TEST_F(JobPump, TraceDirectoryGetsACopyOfEachJob) {
    testenv::makeDirs(w.tmp() + "/PRT2");
    StartBoth();
    const std::string one = netjobrig::patternData(70000, 8);
    const std::string two = netjobrig::patternData(10, 9);
    EXPECT_EQ(Print(one), 0);
    ASSERT_TRUE(WaitEnd(1));
    EXPECT_EQ(Print(two), 0);
    ASSERT_TRUE(WaitEnd(2));
    EXPECT_TRUE(testenv::readFile(w.tmp() + "/PRT2/JOB00001.TRC") == one);
    EXPECT_TRUE(testenv::readFile(w.tmp() + "/PRT2/JOB00002.TRC") == two);
    EXPECT_EQ(Lines("D"), (std::vector<std::string>{"D Trace " + w.tmp() + "\\PRT2\\JOB00001.TRC",
                                                    "D Trace " + w.tmp() + "\\PRT2\\JOB00002.TRC"}));
    // The "Trace" line sits between the job's "Job" and "End" lines.
    auto all = netjobrig::logMessages(log());
    size_t job = 0, trace = 0, end = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].rfind("I Job #1", 0) == 0) job = i;
        if (all[i].rfind("D Trace", 0) == 0 && !trace) trace = i;
        if (all[i].rfind("I End #1", 0) == 0) end = i;
    }
    EXPECT_LT(job, trace);
    EXPECT_LT(trace, end);
}

TEST_F(JobPump, WithoutTraceDirectoryNoTraceAndNoTraceLine) {
    StartBoth();
    EXPECT_EQ(Print("no trace"), 0);
    ASSERT_TRUE(WaitEnd(1));
    EXPECT_TRUE(Lines("D").empty());
    EXPECT_EQ(testenv::runProcess({"/bin/ls", "-A", w.tmp()}).out, "");
}

// Jobs whose printer connection cannot be opened are dropped; fifty of them
// (each with a trace file opened) leave the server with the descriptors it
// had before. (Slow by nature: the pump pauses 2.2 s between jobs.)
TEST_F(JobPump, SlowFiftyFailedOpensLeakNoDescriptor) {
    testenv::makeDirs(w.tmp() + "/PRT2");
    // A host whose name is longer than a DNS label may be: the resolver
    // refuses it without a query, so the open fails at once, every time.
    // (A scheme that names no protocol is refused at start.)
    const std::string url = "tcp://no-such-printer-" + std::string(64 - 16, 'x') + ":9";
    StartBoth({}, url);
    testenv::sleepMs(3000);  // waiting for the first client, no job yet
    const int before = netjobrig::countProcessFds(server.pid());
    ASSERT_GT(before, 0);
    for (int i = 0; i < 50; ++i) Print("dropped job " + std::to_string(i));
    ASSERT_TRUE(netjobrig::waitForText(log(), "Job #50 ->", 200000));
    ASSERT_TRUE(testenv::waitFor([&] { return Lines("E Open").size() == 50; }, 20000));
    testenv::sleepMs(3000);  // past the pause: waiting again, no client
    EXPECT_EQ(netjobrig::countProcessFds(server.pid()), before);
    EXPECT_EQ(Lines("E Open")[49], "E Open " + url + " rc=124 No such file or directory");
    EXPECT_TRUE(Lines("I End").empty());
    Stop(50, 0);
}

// A second server for the same port is refused while the first serves, and
// the first goes on serving.
TEST_F(JobPump, SecondServerForTheSamePortEndsWithExitCode3) {
    StartBoth({"--answer", "FIRST"});
    Server second(w, NETJOB_EXE, "second");
    ASSERT_TRUE(second.start({"prt2", printer.url()}));
    ASSERT_TRUE(second.child().wait(10000));
    EXPECT_EQ(second.child().exitCode(), 3);
    bool found = false;
    for (const auto& l : netjobrig::readLog(log()))
        if (l.pid == netjobrig::pidHex(second.pid()) && l.level == 'E')
            found = found || l.message == "DosCreateNPipe rc=231 \\PIPE\\PRT2";
    EXPECT_TRUE(found) << testenv::readFile(log());

    EXPECT_TRUE(server.child().running());
    EXPECT_EQ(Print("still here"), 0);
    ASSERT_TRUE(WaitEnd(1));
    EXPECT_EQ(Lines("I End"), std::vector<std::string>{"I End #1 [10:1] 5'FIRST'"});
    Stop(1, 10);
}
