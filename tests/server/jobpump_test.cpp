// SPDX-License-Identifier: Apache-2.0
// The job pump end to end: the real netjob between the real pipe client and
// the loopback printer, or a printer of the test's own where a fault needs
// one. Jobs arrive byte for byte, one after another, with the exact "Job"
// and "End" lines; each client gets the one status line that tells whether
// the printer has its job; printer faults are logged and survived; trace
// files copy the jobs; nothing leaks from job to job.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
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

// With a job copy on, the blocks keep the 32 KiB of the design.
TEST_F(JobPump, JobOf100000BytesArrivesWholeInBlocksOfAtMost32768) {
    testenv::makeDirs(w.tmp() + "/PRT2");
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
    // Without a trace or a job copy, blocks of up to 1 MiB.
    EXPECT_GE(BlocksOf(end[0]), 50u);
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
// wait ends after the transfer time-out (set small here), and since the
// printer never closed in order the job is not confirmed: every byte went
// out, so UNCONFIRMED with the reason silent, one "W" line with it.
TEST_F(JobPump, StalledPrinterIsSilentAfterTheTransferTimeOut) {
    ASSERT_TRUE(printer.start({"--stall"})) << printer.output();
    ASSERT_TRUE(server.start({"prt2", printer.url()}, {testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "2")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    const std::string data = netjobrig::patternData(200000, 11);
    auto t0 = std::chrono::steady_clock::now();
    const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), data, 60000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 20000);
    EXPECT_EQ(status, "UNCONFIRMED job=1 read=200000 acked=200000 reason=silent rc=140 text='Connection timed out' "
                      "answer=0''\n");
    ASSERT_TRUE(WaitEnd(1, 10000));
    EXPECT_EQ(Lines("E"), std::vector<std::string>{"E Recv rc=140 Connection timed out"});
    EXPECT_EQ(Lines("W"), std::vector<std::string>{"W Job #1 not confirmed (silent): the printer did not close the "
                                                   "connection in time after the job: Connection timed out"});
    auto end = Lines("I End");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].rfind("I End #1 [200000:", 0), 0u) << end[0];
    EXPECT_EQ(end[0].substr(end[0].find(']')), "] 0''");
    ASSERT_TRUE(printer.waitForOutput("job 1 200000 bytes", 5000)) << printer.output();
    EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == data);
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
    // The line names the file that exists, in the host's form.
    EXPECT_EQ(Lines("D Trace"), (std::vector<std::string>{"D Trace " + w.tmp() + "/PRT2/JOB00001.TRC",
                                                    "D Trace " + w.tmp() + "/PRT2/JOB00002.TRC"}));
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
    EXPECT_TRUE(Lines("D Trace").empty());
    EXPECT_EQ(testenv::runProcess({"/bin/ls", "-A", w.tmp()}).out, "");
}

// Jobs whose printer connection cannot be opened are dropped; fifty of them
// (each with a trace file opened) leave the server with the descriptors it
// had before. The connect to a link-local address without its interface
// creates its socket and then fails at once in the host (nothing leaves the
// machine), without the retries of a refused connect, and leaves the socket
// in the object: only the pump's release after a failed open keeps it from
// piling up.
TEST_F(JobPump, FiftyFailedOpensLeakNoDescriptor) {
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) GTEST_SKIP() << "no IPv6 sockets on this host: the failing connect needs one";
    close(probe);
    testenv::makeDirs(w.tmp() + "/PRT2");
    const std::string url = "tcp://[fe80::1]:9";
    ASSERT_TRUE(server.start({"prt2", url}, {testenv::setVar("NETJOB_JOB_PAUSE", "20"),
                                             testenv::setVar("NETJOB_OPEN_TIMEOUT", "0")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    testenv::sleepMs(300);  // waiting for the first client, no job yet
    const int before = netjobrig::countProcessFds(server.pid());
    ASSERT_GT(before, 0);
    unsigned long long bytes = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string job = "dropped job " + std::to_string(i);
        bytes += job.size();
        EXPECT_EQ(Print(job), 3);
    }
    ASSERT_TRUE(testenv::waitFor([&] { return Lines("E Open").size() == 50; }, 20000));
    testenv::sleepMs(300);  // past the pause: waiting again, no client
    EXPECT_EQ(netjobrig::countProcessFds(server.pid()), before);
    EXPECT_EQ(Lines("E Open")[49], "E Open " + url + " rc=115 Invalid argument");
    const auto unreachable = Lines("W Printer " + url + " unreachable: ");
    ASSERT_EQ(unreachable.size(), 50u) << "one W line per job";
    EXPECT_EQ(unreachable[49], "W Printer " + url + " unreachable: Invalid argument (rc=115 Invalid argument)");
    EXPECT_TRUE(Lines("I End").empty());
    Stop(50, bytes);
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

// ---------------------------------------------------------------------------
// The status line: what each client is told, against what the printer got.

namespace {

// The fields of a status line: keyword, the numbers, step, rc, the answer
// part ("<len>'...'").
struct Status {
    std::string keyword;
    unsigned long long job = 0, read = 0, acked = 0;
    std::string step;
    int rc = 0;
    std::string answer;
    bool complete = false;
};

Status ParseStatus(const std::string& line) {
    Status st;
    st.complete = !line.empty() && line.back() == '\n';
    st.keyword = line.substr(0, line.find(' '));
    auto field = [&](const std::string& key) -> std::string {
        size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) return "";
        at += key.size() + 2;
        return line.substr(at, line.find(' ', at) - at);
    };
    auto number = [&](const std::string& key) { return std::strtoull(field(key).c_str(), nullptr, 10); };
    st.job = number("job");
    st.read = number("read");
    st.acked = number("acked");
    st.step = field("step");
    if (st.step.empty()) st.step = field("reason");
    st.rc = static_cast<int>(number("rc"));
    size_t a = line.find(" answer=");
    if (a != std::string::npos) st.answer = line.substr(a + 8, line.size() - a - 8 - (st.complete ? 1 : 0));
    return st;
}

// What the printer must hold afterwards.
enum class Holds { All, FirstBytes, Nothing };

struct DeliveryCase {
    const char* name;  // the fault the row catches
    netjobrig::PeerFault fault;
    size_t jobSize;
    const char* url;  // null: the test's printer
    // The status.
    const char* keyword;
    const char* step;  // the step or reason; "" for DELIVERED
    int rc;              // -1: any failure code
    std::string answer;  // the status's answer part; a final "*" matches any rest
    // The printer.
    Holds holds;
    size_t firstBytes;  // for Holds::FirstBytes
    bool ended;         // saw the half-close
    // The log: "E" lines by their start, and the End line's part after
    // "]" ("" when there is no End line; a final "*" matches any rest).
    std::vector<std::string> errors;
    std::string endTail;
    const char* transferTimeout = nullptr;  // NETJOB_TRANSFER_TIMEOUT, null: unset
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

// Equal, or, for a pattern ending in "*", starting with the rest of it.
bool Matches(const std::string& text, const std::string& pattern) {
    if (!pattern.empty() && pattern.back() == '*') return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return text == pattern;
}

netjobrig::PeerFault Fault(std::function<void(netjobrig::PeerFault&)> set) {
    netjobrig::PeerFault f;
    set(f);
    return f;
}

const std::string kHostile = std::string("\x1b[2J\x1b]0;PWNED\x07" "A\0B\\C\r\nD\x7f", 23);

class JobStatus : public ::testing::TestWithParam<DeliveryCase> {};

}  // namespace

TEST_P(JobStatus, TellsTheClientWhatThePrinterHas) {
    const DeliveryCase& c = GetParam();
    World w;
    netjobrig::PeerPrinter peer(c.fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    std::vector<testenv::EnvChange> env = {testenv::setVar("NETJOB_JOB_PAUSE", "0")};
    if (c.transferTimeout) env.push_back(testenv::setVar("NETJOB_TRANSFER_TIMEOUT", c.transferTimeout));
    // A printer of another URL is one that cannot be reached: one attempt,
    // not the open time-out's retries.
    if (c.url) env.push_back(testenv::setVar("NETJOB_OPEN_TIMEOUT", "0"));
    ASSERT_TRUE(server.start({"prt2", c.url ? c.url : peer.url()}, env));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    const std::string data = netjobrig::patternData(c.jobSize, 21);

    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), data, 120000);
    const Status st = ParseStatus(line);
    ASSERT_TRUE(st.complete) << "no status: '" << line << "'";
    EXPECT_LE(line.size(), 1024u);
    EXPECT_EQ(st.keyword, c.keyword) << line;
    EXPECT_EQ(st.job, 1u) << line;
    EXPECT_EQ(st.step, c.step) << line;
    if (c.rc >= 0) {
        EXPECT_EQ(st.rc, c.rc) << line;
    } else {
        EXPECT_GT(st.rc, 0) << line;
    }
    EXPECT_TRUE(Matches(st.answer, c.answer)) << line;
    if (st.keyword == "DELIVERED") {
        EXPECT_EQ(st.read, c.jobSize) << line;
        EXPECT_EQ(st.acked, st.read) << line;
    } else if (st.keyword == "UNCONFIRMED") {
        // Every byte went out; whether all were acknowledged is no matter.
        EXPECT_EQ(st.read, c.jobSize) << line;
        EXPECT_LE(st.acked, st.read) << line;
    } else {
        EXPECT_LE(st.read, c.jobSize) << line;
        if (st.read > 0) {
            EXPECT_LT(st.acked, st.read) << line;
        }
    }

    if (c.url == nullptr) {
        ASSERT_TRUE(peer.waitJobs(1, 30000));
        const netjobrig::PeerJob got = peer.jobs()[0];
        EXPECT_EQ(got.ended, c.ended);
        if (c.holds == Holds::All) {
            EXPECT_EQ(got.bytes, data.size());
            EXPECT_EQ(got.hash, netjobrig::hashOf(data));
        } else if (c.holds == Holds::FirstBytes) {
            EXPECT_EQ(got.bytes, c.firstBytes);
            EXPECT_EQ(got.hash, netjobrig::hashBytes(data.data(), c.firstBytes));
            // acked may lie below what the printer read (the acknowledgement
            // of its last bytes can go down with its reset) or above (its TCP
            // took bytes its program never read); it is below what was sent.
        }
    } else {
        EXPECT_TRUE(peer.jobs().empty());
    }

    const std::string log = w.log() + "/PRT2.log";
    if (!c.endTail.empty()) {
        ASSERT_TRUE(netjobrig::waitForText(log, "End #1 [", 10000));
    }
    std::vector<std::string> errors, ends, warnings, undelivered;
    for (const auto& l : netjobrig::logMessages(log)) {
        if (l.rfind("E Job ", 0) == 0) {
            undelivered.push_back(l);
        } else if (l.rfind("E ", 0) == 0) {
            errors.push_back(l);
        }
        if (l.rfind("I End", 0) == 0) ends.push_back(l);
        if (l.rfind("W Job ", 0) == 0) warnings.push_back(l);
    }
    // One "W" line for a job that was not confirmed, naming its reason.
    if (st.keyword == "UNCONFIRMED") {
        ASSERT_EQ(warnings.size(), 1u) << testenv::readFile(log);
        EXPECT_EQ(warnings[0].rfind("W Job #1 not confirmed (" + std::string(c.step) + "): ", 0), 0u) << warnings[0];
    } else {
        EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
    // One "E" line for a job that was not delivered, naming its step and
    // the bytes the printer acknowledged: its End line alone reads like a
    // success.
    if (st.keyword == "UNDELIVERED") {
        ASSERT_EQ(undelivered.size(), 1u) << testenv::readFile(log);
        EXPECT_EQ(undelivered[0].rfind("E Job #1 not delivered (" + std::string(c.step) + "): ", 0), 0u)
            << undelivered[0];
        const std::string counts =
            "; the printer acknowledged " + std::to_string(st.acked) + " of " + std::to_string(st.read) + " bytes";
        EXPECT_TRUE(undelivered[0].size() >= counts.size() &&
                    undelivered[0].compare(undelivered[0].size() - counts.size(), counts.size(), counts) == 0)
            << undelivered[0];
    } else {
        EXPECT_TRUE(undelivered.empty()) << undelivered[0];
    }
    ASSERT_EQ(errors.size(), c.errors.size()) << testenv::readFile(log);
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    if (c.endTail.empty()) {
        EXPECT_TRUE(ends.empty());
    } else {
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].rfind("I End #1 [" + std::to_string(st.read) + ":", 0), 0u) << ends[0].substr(0, 60);
        EXPECT_TRUE(Matches(ends[0].substr(ends[0].find(']')), c.endTail)) << ends[0].substr(0, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JobStatus,
    ::testing::Values(
        DeliveryCase{"NormalJobWithAnswer", Fault([](netjobrig::PeerFault& f) { f.answer = "@PJL OK\r\n"; }),
                     100000, nullptr, "DELIVERED", "", 0, "9'@PJL OK\\x0D\\x0A'", Holds::All, 0, true, {},
                     "] 9'@PJL OK '"},
        DeliveryCase{"EmptyJob", Fault([](netjobrig::PeerFault& f) { f.answer = "READY"; }), 0, nullptr, "DELIVERED",
                     "", 0, "5'READY'", Holds::All, 0, true, {}, "] 5'READY'"},
        // The End line and the status show control bytes, NUL and the
        // backslash escaped, so nothing reaches a terminal raw.
        DeliveryCase{"HostileAnswerIsShownEscaped", Fault([](netjobrig::PeerFault& f) { f.answer = kHostile; }), 3000,
                     nullptr, "DELIVERED", "", 0,
                     "23'\\x1B[2J\\x1B]0;PWNED\\x07A\\x00B\\\\C\\x0D\\x0AD\\x7F'", Holds::All, 0, true, {},
                     "] 23'\\x1B[2J\\x1B]0;PWNED\\x07A\\x00B\\\\C D\\x7F'"},
        // All sends succeed (the job fits the buffers); only the missing
        // acknowledgements show the loss. The printer's small window keeps
        // its TCP from acknowledging what its program never read.
        DeliveryCase{"ResetAfterNBytesOfASmallJob", Fault([](netjobrig::PeerFault& f) {
                         f.receiveBuffer = 4096;
                         f.startPauseMs = 300;
                         f.resetAfter = 1000;
                     }),
                     20000, nullptr, "UNDELIVERED", "answer", 160, "0''", Holds::FirstBytes, 1000, false,
                     {"E Recv rc=160 Connection reset by peer"}, "] 0''"},
        DeliveryCase{"ResetAfterNBytesOfA50MBJob", Fault([](netjobrig::PeerFault& f) { f.resetAfter = 1u << 20; }),
                     50u << 20, nullptr, "UNDELIVERED", "send", -1, "0''", Holds::FirstBytes, 1u << 20, false,
                     {"E Send1 #"}, "] 0''"},
        DeliveryCase{"OpenFailsAtOnce", netjobrig::PeerFault(), 5000, "tcp://no-such-printer.invalid:9100",
                     "UNDELIVERED", "open", 124, "0''", Holds::Nothing, 0, false,
                     {"E Open tcp://no-such-printer.invalid:9100 rc=124 "}, ""},
        // The printer talks 40 KB before it reads a job slowly: the pump
        // reads the answer to its end instead of closing with 7 KB unread,
        // which would reset the connection and destroy the job's tail.
        DeliveryCase{"StatusOf40KBBeforeA3MBJob", Fault([](netjobrig::PeerFault& f) {
                         f.statusFirst = 40000;
                         f.receiveBuffer = 16384;
                         f.readChunk = 16384;
                         f.readPauseMs = 1;
                     }),
                     3u << 20, nullptr, "DELIVERED", "", 0, "32767'\\x0ASSSS*", Holds::All, 0, true, {},
                     "] 32767' SSSS*"},
        // Printers that take a job whole by TCP but never confirm it. Each
        // would have given DELIVERED by the acknowledgements alone.
        DeliveryCase{"ResetWithoutReadingASmallJob", Fault([](netjobrig::PeerFault& f) {
                         f.startPauseMs = 1000;
                         f.resetAtStart = true;
                     }),
                     20000, nullptr, "UNCONFIRMED", "reset", 160, "0''", Holds::FirstBytes, 0, false,
                     {"E Recv rc=160 Connection reset by peer"}, "] 0''"},
        DeliveryCase{"ResetWithoutReadingA6MBJob", Fault([](netjobrig::PeerFault& f) {
                         f.startPauseMs = 1000;
                         f.resetAtStart = true;
                     }),
                     6u << 20, nullptr, "UNDELIVERED", "send", -1, "0''", Holds::FirstBytes, 0, false, {"E Send1 #"},
                     "] 0''"},
        DeliveryCase{"UnreadDataOfASmallJob", Fault([](netjobrig::PeerFault& f) {
                         f.startPauseMs = 300;
                         f.closeAfter = 1000;
                     }),
                     20000, nullptr, "UNCONFIRMED", "reset", 160, "0''", Holds::FirstBytes, 1000, false,
                     {"E Recv rc=160 Connection reset by peer"}, "] 0''"},
        DeliveryCase{"UnreadDataOfA6MBJob", Fault([](netjobrig::PeerFault& f) {
                         f.startPauseMs = 300;
                         f.closeAfter = 1000;
                     }),
                     6u << 20, nullptr, "UNDELIVERED", "send", -1, "0''", Holds::FirstBytes, 1000, false,
                     {"E Send1 #"}, "] 0''"},
        DeliveryCase{"ReadAllThenReset", Fault([](netjobrig::PeerFault& f) { f.resetAtEnd = true; }), 100000,
                     nullptr, "UNCONFIRMED", "reset", 160, "0''", Holds::All, 0, true,
                     {"E Recv rc=160 Connection reset by peer"}, "] 0''"},
        DeliveryCase{"SilentPrinter", Fault([](netjobrig::PeerFault& f) { f.holdOpen = true; }), 20000, nullptr,
                     "UNCONFIRMED", "silent", 140, "0''", Holds::All, 0, true, {"E Recv rc=140 Connection timed out"},
                     "] 0''", "1"},
        // The printer reads slowly, so that its end comes long before the
        // job's; it reads every byte and closes, yet it had said it was done.
        DeliveryCase{"EarlyClose", Fault([](netjobrig::PeerFault& f) {
                         f.shutFirst = true;
                         f.receiveBuffer = 16384;
                         f.readChunk = 16384;
                         f.readPauseMs = 1;
                     }),
                     3u << 20, nullptr,
                     "UNCONFIRMED", "early-close", 0, "0''", Holds::All, 0, true, {}, "] 0''"},
        // The same printer, slow to start: the whole job goes into the
        // buffers on the way and netjob half-closes before the printer says
        // it is done, long before it has read a byte. Its end still came
        // before the job's end.
        DeliveryCase{"EarlyCloseAfterTheHalfClose", Fault([](netjobrig::PeerFault& f) {
                         f.startPauseMs = 1000;
                         f.shutFirst = true;
                         f.receiveBuffer = 16384;
                         f.readChunk = 16384;
                         f.readPauseMs = 1;
                     }),
                     200000, nullptr, "UNCONFIRMED", "early-close", 0, "0''", Holds::All, 0, true, {}, "] 0''"},
        // A printer with a small window says it is done, reads part of the
        // job and closes with the rest unread: its host resets, and the
        // rest of the job never leaves this host. The reset comes while
        // netjob waits for the rest to be acknowledged, after the printer's
        // end was read, so that only the socket's pending error tells it.
        DeliveryCase{"EndedThenClosedWithUnreadData", Fault([](netjobrig::PeerFault& f) {
                         f.startPauseMs = 1000;
                         f.shutFirst = true;
                         f.receiveBuffer = 16384;
                         f.closeAfter = 1000;
                     }),
                     200000, nullptr, "UNDELIVERED", "answer", 160, "0''", Holds::FirstBytes, 1000, false, {}, "] 0''"}),
    [](const ::testing::TestParamInfo<DeliveryCase>& i) { return std::string(i.param.name); });

// The printer that reads every byte and then resets: the reset may overtake
// the last acknowledgements, but every byte went out, so the job is
// UNCONFIRMED every time, never UNDELIVERED (which would print it twice
// under a client's retry) and never DELIVERED.
TEST(JobStatusReset, ReadAllThenResetIsUnconfirmedEveryTime) {
    World w;
    netjobrig::PeerFault fault;
    fault.resetAtEnd = true;
    netjobrig::PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", peer.url()}, {testenv::setVar("NETJOB_JOB_PAUSE", "0")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const int kRuns = 20;
    for (int i = 0; i < kRuns; ++i) {
        // Sizes from one segment to several windows' worth.
        const size_t size = i % 2 ? 1000 + 7919u * static_cast<size_t>(i) : 300000 + 13u * static_cast<size_t>(i);
        const std::string data = netjobrig::patternData(size, 40 + static_cast<unsigned>(i));
        const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), data, 30000);
        const Status st = ParseStatus(line);
        EXPECT_EQ(st.keyword, "UNCONFIRMED") << "run " << i << ": " << line;
        EXPECT_EQ(st.step, "reset") << "run " << i << ": " << line;
        EXPECT_EQ(st.read, size) << line;
        ASSERT_TRUE(peer.waitJobs(static_cast<size_t>(i) + 1, 10000));
        const netjobrig::PeerJob got = peer.jobs()[static_cast<size_t>(i)];
        EXPECT_EQ(got.bytes, size) << "run " << i;
        EXPECT_EQ(got.hash, netjobrig::hashOf(data)) << "run " << i;
    }
}

// A client of the old kind writes its job and closes without reading: the
// status it never reads costs nothing but a "D" line, no error, and the
// next client is served and told as usual.
TEST(JobStatusClients, ClientThatClosesWithoutReadingChangesNothing) {
    World w;
    netjobrig::PeerFault fault;
    fault.answer = "OK";
    netjobrig::PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", peer.url()}, {testenv::setVar("NETJOB_JOB_PAUSE", "0")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string first = netjobrig::patternData(70000, 31);
    const std::string second = netjobrig::patternData(5000, 32);

    int old = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(old, 0);
    ASSERT_TRUE(netjobrig::writeAll(old, first));
    close(old);
    EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), second), "DELIVERED job=2 read=5000 acked=5000 answer=2'OK'\n");

    ASSERT_TRUE(peer.waitJobs(2, 10000));
    const auto jobs = peer.jobs();
    EXPECT_EQ(jobs[0].hash, netjobrig::hashOf(first));
    EXPECT_TRUE(jobs[0].ended);
    EXPECT_EQ(jobs[1].hash, netjobrig::hashOf(second));
    const std::string log = w.log() + "/PRT2.log";
    ASSERT_TRUE(netjobrig::waitForText(log, "End #2 [", 10000));
    std::vector<std::string> notEcho;
    for (const auto& l : netjobrig::logMessages(log))
        if (l[0] == 'E' || l.rfind("I End", 0) == 0 || l.rfind("D Status", 0) == 0) notEcho.push_back(l);
    EXPECT_EQ(notEcho, (std::vector<std::string>{"I End #1 [70000:" + notEcho[0].substr(notEcho[0].find(':') + 1),
                                                  "D Status #1 not handed over rc=109 len=0", "I End #2 [5000:1] 2'OK'"}));
    EXPECT_TRUE(server.child().running());
}

// Job bytes, block counts and the totals count past 4 GiB: a job of
// 4 GiB + 1000 bytes is logged, told and totalled with its real size.
TEST(JobStatusCounters, JobOver4GiBIsCountedIn64Bits) {
    World w;
    netjobrig::PeerFault fault;
    fault.readChunk = 1u << 20;
    fault.hash = false;
    netjobrig::PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", peer.url()}, {testenv::setVar("NETJOB_JOB_PAUSE", "0")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const uint64_t size = (4ull << 30) + 1000;
    int fd = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(fd, 0);
    const std::string block(1u << 20, '\0');
    for (uint64_t sent = 0; sent + block.size() <= size; sent += block.size()) ASSERT_TRUE(netjobrig::writeAll(fd, block));
    ASSERT_TRUE(netjobrig::writeAll(fd, std::string(size % block.size(), '\0')));
    shutdown(fd, SHUT_WR);
    const std::string status = netjobrig::readStatus(fd, 60000);
    close(fd);
    EXPECT_EQ(status, "DELIVERED job=1 read=4294968296 acked=4294968296 answer=0''\n");
    ASSERT_TRUE(peer.waitJobs(1, 10000));
    EXPECT_EQ(peer.jobs()[0].bytes, size);

    const std::string log = w.log() + "/PRT2.log";
    server.child().signal(SIGTERM);
    ASSERT_TRUE(server.child().wait(10000));
    std::string end;
    for (const auto& l : netjobrig::logMessages(log))
        if (l.rfind("I End", 0) == 0) end = l;
    ASSERT_EQ(end.rfind("I End #1 [4294968296:", 0), 0u) << end;
    // At least one block per MiB (without a trace or a copy the pump reads
    // up to 1 MiB at a time): more than 4096 blocks.
    EXPECT_GE(std::stoull(end.substr(end.find(':') + 1)), 4097u);
    EXPECT_EQ(netjobrig::logMessages(log).back(), "S Total Jobs: 1  Bytes: 4294968296");
}

// NETJOB_JOB_PAUSE: the pause between two deliveries. It begins after the
// first job's status was sent, so at least the pause lies between the
// printer's end of the first job and the second client's status; at most
// it lies between the first client's status and the second's (a loaded
// machine may hand the first status over late). 0 takes it away; unset or
// invalid gives the 2.2 s of the design (invalid with an "E" line).
struct PauseCase {
    const char* name;
    const char* value;  // null: unset
    int atLeastMs;
    int belowMs;
    const char* error;  // the "E" line, or null
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class JobPause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(JobPause, SeparatesTwoDeliveries) {
    const PauseCase& c = GetParam();
    World w;
    netjobrig::PeerFault fault;
    netjobrig::PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    std::vector<testenv::EnvChange> env;
    env.push_back(c.value ? testenv::setVar("NETJOB_JOB_PAUSE", c.value) : testenv::unsetVar("NETJOB_JOB_PAUSE"));
    ASSERT_TRUE(server.start({"prt2", peer.url()}, env));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), "one"), "DELIVERED job=1 read=3 acked=3 answer=0''\n");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), "two"), "DELIVERED job=2 read=3 acked=3 answer=0''\n");
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.waitJobs(1, 10000));
    const auto fromFirstEnd = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - peer.jobs()[0].endedAt);
    const auto fromFirstStatus = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0);
    EXPECT_GE(fromFirstEnd.count(), c.atLeastMs);
    EXPECT_LT(fromFirstStatus.count(), c.belowMs);
    std::vector<std::string> errors;
    for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log"))
        if (l[0] == 'E') errors.push_back(l);
    EXPECT_EQ(errors, c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, JobPause,
    ::testing::Values(
        PauseCase{"ZeroTakesThePauseAway", "0", 0, 1500, nullptr},
        PauseCase{"UnsetIsTheDesigned2200", nullptr, 2150, 10000, nullptr},
        PauseCase{"EmptyIsUnset", "", 2150, 10000, nullptr},
        PauseCase{"FiveHundred", "500", 480, 2000, nullptr},
        PauseCase{"TypoKeepsTheDefault", "2OO", 2150, 10000,
                  "E Invalid NETJOB_JOB_PAUSE '2OO' (0 to 3600000 ms): the pause between jobs is 2200 ms"},
        PauseCase{"NegativeKeepsTheDefault", "-1", 2150, 10000,
                  "E Invalid NETJOB_JOB_PAUSE '-1' (0 to 3600000 ms): the pause between jobs is 2200 ms"},
        PauseCase{"OverAnHourKeepsTheDefault", "3600001", 2150, 10000,
                  "E Invalid NETJOB_JOB_PAUSE '3600001' (0 to 3600000 ms): the pause between jobs is 2200 ms"}),
    [](const ::testing::TestParamInfo<PauseCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The client's side of the printer connection: none for a client that sends
// nothing, and a client that stops sending has its job cut.

namespace {

// A listener that only counts the connections the server makes.
struct CountingListener {
    int fd = -1;
    unsigned port = 0;
    bool start() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    // A connection that is waiting to be accepted, or -1.
    int take() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    ~CountingListener() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// A client that connects and sends nothing holds no printer connection;
// after the first-byte time-out (never longer than the client time-out)
// it is let go, UNDELIVERED at the step read, without a printer
// connection, and the next client is served.
struct IdleCase {
    const char* firstByte;  // NETJOB_FIRST_BYTE_TIMEOUT, "" for the default
    const char* client;     // NETJOB_CLIENT_TIMEOUT
    const char* said;
};

class IdleClient : public ::testing::TestWithParam<IdleCase> {};

std::string IdleCaseName(const ::testing::TestParamInfo<IdleCase>& i) {
    static const char* const kNames[] = {"FirstByteClock", "ClientClockShorter", "FirstByteOffIsClientClock"};
    return kNames[i.index];
}

INSTANTIATE_TEST_SUITE_P(Clocks, IdleClient,
                         ::testing::Values(IdleCase{"2", "600", "E Client sent nothing in 2 s: job #1 let go"},
                                           IdleCase{"", "2", "E Client sent nothing in 2 s: job #1 let go"},
                                           IdleCase{"0", "2", "E Client sent nothing in 2 s: job #1 let go"}),
                         IdleCaseName);

TEST_P(IdleClient, HoldsNoPrinterConnectionAndIsLetGo) {
    World w;
    CountingListener printer;
    ASSERT_TRUE(printer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", "tcp://127.0.0.1:" + std::to_string(printer.port)},
                             {testenv::setVar("NETJOB_JOB_PAUSE", "0"),
                              testenv::setVar("NETJOB_FIRST_BYTE_TIMEOUT", GetParam().firstByte),
                              testenv::setVar("NETJOB_CLIENT_TIMEOUT", GetParam().client)}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    int idle = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(netjobrig::waitForText(w.log() + "/PRT2.log", "Job #1 ->", 5000));
    testenv::sleepMs(1000);
    EXPECT_LT(printer.take(), 0) << "a printer connection for a client that sent nothing";
    const std::string status = netjobrig::readStatus(idle, 10000);
    close(idle);
    EXPECT_EQ(status, "UNDELIVERED job=1 read=0 acked=0 step=read rc=140 text='Connection timed out' answer=0''\n");
    EXPECT_LT(printer.take(), 0) << "a printer connection after all";

    // The next client's first byte opens the connection.
    int next = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(next, 0);
    ASSERT_TRUE(netjobrig::writeAll(next, "x"));
    int job = -1;
    ASSERT_TRUE(testenv::waitFor([&] { return (job = printer.take()) >= 0; }, 10000));
    shutdown(next, SHUT_WR);
    char buf[16];
    ssize_t n = 0, total = 0;
    while (testenv::waitFor([&] { return (n = recv(job, buf, sizeof buf, MSG_DONTWAIT)) >= 0; }, 5000) && n > 0)
        total += n;
    EXPECT_EQ(total, 1);
    close(job);
    EXPECT_EQ(netjobrig::readStatus(next, 10000), "DELIVERED job=2 read=1 acked=1 answer=0''\n");
    close(next);
    std::vector<std::string> errors;
    for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log"))
        if (l[0] == 'E') errors.push_back(l);
    EXPECT_EQ(errors, std::vector<std::string>{GetParam().said});
}

// A client that has sent its first byte keeps the client time-out: a pause
// longer than the first-byte time-out mid-job cuts nothing.
TEST(JobClient, StartedClientKeepsTheClientTimeout) {
    World w;
    netjobrig::PeerPrinter peer(netjobrig::PeerFault{});
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", peer.url()}, {testenv::setVar("NETJOB_JOB_PAUSE", "0"),
                                                    testenv::setVar("NETJOB_FIRST_BYTE_TIMEOUT", "1"),
                                                    testenv::setVar("NETJOB_CLIENT_TIMEOUT", "600")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    int fd = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(netjobrig::writeAll(fd, "a"));
    ASSERT_TRUE(testenv::waitFor([&] { return peer.bytesNow() == 1; }, 10000));
    testenv::sleepMs(2500);
    ASSERT_TRUE(netjobrig::writeAll(fd, "b"));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(netjobrig::readStatus(fd, 10000), "DELIVERED job=1 read=2 acked=2 answer=0''\n");
    close(fd);
}

// A client that stalls mid-job: after the client time-out the job is cut,
// the printer connection reset (never half-closed: the printer must not
// take the part for the whole), and the next client is served.
TEST(JobClient, StalledClientsJobIsCutAndThePrinterReset) {
    World w;
    netjobrig::PeerPrinter peer(netjobrig::PeerFault{});
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", peer.url()},
                             {testenv::setVar("NETJOB_JOB_PAUSE", "0"), testenv::setVar("NETJOB_CLIENT_TIMEOUT", "1")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string part = netjobrig::patternData(5000, 51);
    int fd = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(netjobrig::writeAll(fd, part));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string status = netjobrig::readStatus(fd, 10000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    EXPECT_EQ(status, "UNDELIVERED job=1 read=5000 acked=5000 step=read rc=140 text='Connection timed out' "
                      "answer=0''\n");
    EXPECT_GE(ms, 900);
    ASSERT_TRUE(peer.waitJobs(1, 10000));
    EXPECT_EQ(peer.jobs()[0].bytes, 5000u);
    EXPECT_TRUE(peer.jobs()[0].reset) << "the cut job must be reset";
    EXPECT_FALSE(peer.jobs()[0].ended) << "the cut job must never be half-closed";

    const std::string data = netjobrig::patternData(3000, 52);
    EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), data), "DELIVERED job=2 read=3000 acked=3000 answer=0''\n");
    ASSERT_TRUE(peer.waitJobs(2, 10000));
    EXPECT_EQ(peer.jobs()[1].hash, netjobrig::hashOf(data));
}

// ---------------------------------------------------------------------------
// An outage: the printer refuses for a while, then listens. The log, the
// metrics and the waiting client hear of it at once, then at their
// intervals (shrunk here), and of the recovery.
TEST(JobOutage, RefusingPrinterShowsAtOnceAndItsRecovery) {
    World w;
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start({"--refuse-for", "5"}));
    const std::string metrics = w.file("metrics");
    testenv::makeDirs(metrics);
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", printer.url()},
                             {testenv::setVar("NETJOB_JOB_PAUSE", "0"), testenv::setVar("NETJOB_METRICS_DIR", metrics),
                              testenv::setVar("NETJOB_TEST_WAITING_MS", "3000"),
                              testenv::setVar("NETJOB_TEST_OUTAGE_NOTE_MS", "3000")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string prom = metrics + "/PRT2.prom";
    EXPECT_EQ(testenv::readFile(prom).find("netjob_printer_up"), std::string::npos) << "no state before a connect";

    const std::string data = netjobrig::patternData(20000, 61);
    std::vector<std::string> waiting;
    std::string status;
    std::thread client([&] { status = netjobrig::printJob(w.pipeSocket("PRT2"), data, 60000, &waiting); });
    // While it refuses: down at once in the metrics and the log.
    const std::string log = w.log() + "/PRT2.log";
    EXPECT_TRUE(netjobrig::waitForText(log, "unreachable: refused", 3000)) << testenv::readFile(log);
    EXPECT_NE(testenv::readFile(prom).find("netjob_printer_up{port=\"PRT2\"} 0"), std::string::npos)
        << testenv::readFile(prom);
    client.join();

    EXPECT_EQ(status, "DELIVERED job=1 read=20000 acked=20000 answer=0''\n");
    // Attempts every 2 s from 0 to about 6 s: WAITING at the first failure
    // and then at most one per 3 s.
    ASSERT_GE(waiting.size(), 1u);
    EXPECT_LE(waiting.size(), 2u);
    EXPECT_EQ(waiting[0], "WAITING job=1 step=open rc=166 text='Connection refused' since=0\n");
    if (waiting.size() == 2) {
        EXPECT_EQ(waiting[1].rfind("WAITING job=1 step=open rc=166 text='Connection refused' since=", 0), 0u);
    }
    std::vector<std::string> notes;
    for (const auto& l : netjobrig::logMessages(log))
        if (l.rfind("W Printer ", 0) == 0 || l.rfind("N printer ", 0) == 0) notes.push_back(l);
    ASSERT_GE(notes.size(), 3u) << testenv::readFile(log);
    EXPECT_EQ(notes[0], "W Printer " + printer.url() + " unreachable: refused (rc=166 Connection refused)");
    for (size_t i = 1; i + 1 < notes.size(); ++i)
        EXPECT_EQ(notes[i].rfind("W Printer " + printer.url() + " still unreachable after ", 0), 0u) << notes[i];
    EXPECT_EQ(notes.back().rfind("N printer reachable again after ", 0), 0u) << notes.back();
    EXPECT_NE(notes.back().find(printer.url()), std::string::npos);
    const std::string after = testenv::readFile(prom);
    EXPECT_NE(after.find("netjob_printer_up{port=\"PRT2\"} 1"), std::string::npos) << after;
    EXPECT_NE(after.find("netjob_printer_down_since_timestamp_seconds{port=\"PRT2\"} 0"), std::string::npos);
    EXPECT_EQ(after.find("netjob_connect_failures_total{port=\"PRT2\"} 0"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A client that hangs up while the printer cannot be reached. One that read
// netjob's WAITING line calls its job off (a CUPS class queue moving the job
// to another printer): nothing of it may reach this printer when it comes
// back. One that never reads (it writes its job and closes, as clients
// always did, the WAITING line left unread) has its job delivered whole
// once the printer listens: its close is the end of its job, not a cut.

namespace {

// Waits until the client's end holds a whole line from the server; reads it
// (take) or leaves it unread.
std::string AwaitLine(int fd, bool take) {
    std::string line;
    for (int i = 0; i < 200; ++i) {
        char buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 && memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
            line.assign(buf, static_cast<size_t>(static_cast<const char*>(memchr(buf, '\n', n)) - buf + 1));
            if (take) (void)!recv(fd, buf, line.size(), 0);
            return line;
        }
        testenv::sleepMs(50);
    }
    return line;
}

}  // namespace

TEST(JobOutage, AClientThatHangsUpAfterWaitingCallsItsJobOff) {
    struct Case {
        const char* name;
        bool readsTheLine;  // the client read netjob's WAITING line before it closed
        bool delivered;     // the printer gets the job once it listens
    } cases[] = {
        {"read the line, then hung up: called off", true, false},
        {"closed with the line unread: its job, delivered whole", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        Printer printer(w, LOOPPRINTER_EXE);
        // Switched on by the test once netjob knows the client has gone,
        // however slow the machine: a printer back before that would take
        // the job (or an empty connection) and prove nothing.
        const std::string switchedOn = w.file("switched-on");
        ASSERT_TRUE(printer.start({"--refuse-until", switchedOn}));
        Server server(w, NETJOB_EXE);
        const std::string metrics = w.file("metrics");
        testenv::makeDirs(metrics);
        ASSERT_TRUE(server.start({"prt2", printer.url()},
                                 {testenv::setVar("NETJOB_JOB_PAUSE", "0"), testenv::setVar("NETJOB_METRICS_DIR", metrics)}));
        ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
        const std::string data = netjobrig::patternData(70000, 91);
        const int fd = netjobrig::connectPipe(w.pipeSocket("PRT2"));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(netjobrig::writeAll(fd, data));
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(AwaitLine(fd, c.readsTheLine).rfind("WAITING job=1 step=open rc=166 ", 0), 0u);
        close(fd);
        const std::string log = w.log() + "/PRT2.log";
        const std::string calledOffLine =
            "Job #1 called off by its client while the printer could not be reached: nothing sent";
        if (!c.delivered) {
            ASSERT_TRUE(netjobrig::waitForText(log, calledOffLine, 30000)) << testenv::readFile(log);
        }
        testenv::writeFile(switchedOn, "");
        // The next job comes after the printer listens again: it is the
        // printer's first job exactly when the first was called off.
        const std::string next = netjobrig::patternData(1000, 92);
        EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), next, 60000),
                  "DELIVERED job=2 read=1000 acked=1000 answer=0''\n");
        ASSERT_TRUE(netjobrig::waitForText(log, "End #2 [", 10000)) << testenv::readFile(log);
        const bool calledOff = netjobrig::waitForText(log, calledOffLine, 0);
        EXPECT_EQ(calledOff, !c.delivered) << testenv::readFile(log);
        EXPECT_EQ(netjobrig::waitForText(log, "End #1 [70000:", 0), c.delivered) << testenv::readFile(log);
        if (c.delivered) {
            ASSERT_TRUE(printer.waitForOutput("job 2 1000 bytes", 10000)) << printer.output();
            EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == data);
        } else {
            ASSERT_TRUE(printer.waitForOutput("job 1 1000 bytes", 10000)) << printer.output();
            EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == next) << "a byte of the called-off job was sent";
        }
        // A job called off is counted as such, never as failed: its
        // client has it (a class moved it on, or it was cancelled).
        const std::string prom = testenv::readFile(metrics + "/PRT2.prom");
        EXPECT_NE(prom.find(std::string("netjob_jobs_called_off_total{port=\"PRT2\"} ") + (c.delivered ? "0" : "1")),
                  std::string::npos)
            << prom;
        EXPECT_NE(prom.find("netjob_jobs_failed_total{port=\"PRT2\",reason=\"open\"} 0"), std::string::npos) << prom;
        EXPECT_NE(prom.find("netjob_last_failed_timestamp_seconds{port=\"PRT2\"} 0"), std::string::npos) << prom;
    }
}

// ---------------------------------------------------------------------------
// NETJOB_CONFIRM=pjl: each job in a PJL envelope, and the printer's word
// decides. The client's bytes stay the job: read=, the "End" line and the
// job copy count and hold them alone.

namespace {

struct PjlCase {
    const char* name;
    std::vector<std::string> printerOptions;  // loopprinter's PJL mode
    const char* status;                         // the whole status line
    const char* confirm;                        // NETJOB_CONFIRM: the word in any case
};

void PrintTo(const PjlCase& c, std::ostream* os) { *os << c.name; }

class JobPjl : public ::testing::TestWithParam<PjlCase> {};

}  // namespace

TEST_P(JobPjl, ThePrintersReportDecides) {
    const PjlCase& c = GetParam();
    World w;
    testenv::makeDirs(w.tmp() + "/PRT2");
    const std::string metrics = w.file("metrics");
    testenv::makeDirs(metrics);
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start(c.printerOptions)) << printer.output();
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", printer.url()},
                             {testenv::setVar("NETJOB_JOB_PAUSE", "0"), testenv::setVar("NETJOB_CONFIRM", c.confirm),
                              testenv::setVar("NETJOB_CONFIRM_TIMEOUT", "1"),
                              testenv::setVar("NETJOB_TEST_PJL_ECHO_MS", "500"),
                              testenv::setVar("NETJOB_METRICS_DIR", metrics)}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    // Three pages: three form feeds, then bytes of every other value
    // (no form feed, no escape that could end the job early).
    std::string clean = "page one\fpage two\fpage three\f";
    for (char ch : netjobrig::patternData(40000, 71)) clean += ch == '\f' || ch == '\x1b' ? 'x' : ch;

    const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), clean, 30000);
    EXPECT_TRUE(Matches(status, c.status)) << status;
    const std::string log = w.log() + "/PRT2.log";
    ASSERT_TRUE(netjobrig::waitForText(log, "End #1 [", 10000));
    bool endLine = false;
    for (const auto& l : netjobrig::logMessages(log))
        endLine = endLine || l.rfind("I End #1 [" + std::to_string(clean.size()) + ":", 0) == 0;
    EXPECT_TRUE(endLine) << testenv::readFile(log);
    EXPECT_TRUE(testenv::readFile(w.tmp() + "/PRT2/JOB00001.TRC") == clean) << "the job copy holds the client's bytes";
    // The printer got the envelope around the job, the job unchanged.
    ASSERT_TRUE(printer.waitForOutput("job 1 ", 10000)) << printer.output();
    const std::string got = testenv::readFile(printer.jobPath(1));
    EXPECT_NE(got.find(clean), std::string::npos) << "the job inside the envelope";
    EXPECT_EQ(got.rfind("\x1b%-12345X", 0), 0u) << "the envelope begins with UEL";
    const std::string prom = testenv::readFile(metrics + "/PRT2.prom");
    const bool confirmed = std::string(c.status).rfind("DELIVERED", 0) == 0;
    EXPECT_NE(prom.find(std::string("netjob_pages_total{port=\"PRT2\"} ") + (confirmed ? "3" : "0")), std::string::npos)
        << prom;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JobPjl,
    ::testing::Values(
        PjlCase{"EndWithPages", {"--pjl"}, "DELIVERED job=1 read=40029 acked=40029 pages=3 answer=*", "PJL"},
        PjlCase{"CanceledAtThePrinter", {"--pjl-cancel"},
                "UNCONFIRMED job=1 read=40029 acked=40029 reason=canceled rc=0 text='' answer=*", "pjl"},
        PjlCase{"StaleEndForAnotherName", {"--pjl-stale"},
                "UNCONFIRMED job=1 read=40029 acked=40029 reason=pjl-timeout rc=0 text='' answer=*", "Pjl"},
        PjlCase{"NoEndInTime", {"--pjl-silent"},
                "UNCONFIRMED job=1 read=40029 acked=40029 reason=pjl-timeout rc=0 text='' answer=*", "pjl"},
        PjlCase{"NoPjlAtAll", {}, "UNCONFIRMED job=1 read=40029 acked=40029 reason=no-pjl rc=0 text='' answer=0''\n",
                "pjl"}),
    [](const ::testing::TestParamInfo<PjlCase>& i) { return std::string(i.param.name); });

// A printer that floods junk instead of PJL while it reads the job: the
// pump reads it (the printer is not stalled), the job goes out whole and
// is not confirmed, since the printer never answered PJL.
TEST(JobPjlJunk, JunkStatusIsNoPjl) {
    World w;
    netjobrig::PeerFault fault;
    fault.statusFirst = 200000;
    netjobrig::PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", peer.url()},
                             {testenv::setVar("NETJOB_JOB_PAUSE", "0"), testenv::setVar("NETJOB_CONFIRM", "pjl"),
                              testenv::setVar("NETJOB_TEST_PJL_ECHO_MS", "300")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string data = netjobrig::patternData(100000, 81);
    const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), data, 30000);
    EXPECT_TRUE(Matches(status, "UNCONFIRMED job=1 read=100000 acked=100000 reason=no-pjl rc=0 text='' answer=*"))
        << status;
    ASSERT_TRUE(peer.waitJobs(1, 10000));
    EXPECT_TRUE(peer.jobs()[0].ended);
    EXPECT_GT(peer.jobs()[0].bytes, data.size()) << "the envelope around the job";
}

// A PJL printer that reports more pages than any reader of the count holds
// (CUPS reads it as a C int): the job is confirmed, the count is not taken
// (one "W" line, no pages=, the metrics unchanged).
TEST(JobPjlPages, ACountNoReaderHoldsIsNotTaken) {
    World w;
    const std::string metrics = w.file("metrics");
    testenv::makeDirs(metrics);
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start({"--pjl-pages", "4294967295"})) << printer.output();
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", printer.url()},
                             {testenv::setVar("NETJOB_CONFIRM", "pjl"), testenv::setVar("NETJOB_TEST_PJL_ECHO_MS", "500"),
                              testenv::setVar("NETJOB_METRICS_DIR", metrics)}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), "abc\f", 30000);
    EXPECT_TRUE(Matches(status, "DELIVERED job=1 read=4 acked=4 answer=*")) << status;
    const std::string log = w.log() + "/PRT2.log";
    ASSERT_TRUE(netjobrig::waitForText(log, "End #1 [", 10000));
    std::vector<std::string> notTaken;
    for (const auto& l : netjobrig::logMessages(log))
        if (l.find("not taken") != std::string::npos) notTaken.push_back(l);
    EXPECT_EQ(notTaken, std::vector<std::string>{"W Pages #1 not taken: the printer's PJL says 4294967295, more than "
                                                 "2147483647"});
    const std::string prom = testenv::readFile(metrics + "/PRT2.prom");
    EXPECT_NE(prom.find("netjob_pages_total{port=\"PRT2\"} 0"), std::string::npos) << prom;
}

// A PJL printer that reports END for our job after reading part of it,
// stops reading and resets: the END came before the job's end went out, so
// it proves nothing; the connection decides (here the reset), no pages are
// counted, and the log says why. The client holds the job's rest back
// until the printer has spoken, so that the END comes while the job is
// still going out, as from a printer faster to report than netjob to send.
TEST(JobPjlEarlyEnd, EndBeforeTheJobsEndIsNoProof) {
    World w;
    const std::string metrics = w.file("metrics");
    testenv::makeDirs(metrics);
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start({"--pjl-early-end", "--pause-after", "30000", "--pause-ms", "1500", "--reset-after",
                               "30000"}))
        << printer.output();
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", printer.url()},
                             {testenv::setVar("NETJOB_CONFIRM", "pjl"), testenv::setVar("NETJOB_CONFIRM_TIMEOUT", "5"),
                              testenv::setVar("NETJOB_TEST_PJL_ECHO_MS", "500"),
                              testenv::setVar("NETJOB_METRICS_DIR", metrics)}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    std::string job = "page one\fpage two\f";
    for (char ch : netjobrig::patternData(60000, 73)) job += ch == '\f' || ch == '\x1b' ? 'x' : ch;

    const int fd = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(netjobrig::writeAll(fd, job.substr(0, 40000)));
    ASSERT_TRUE(printer.waitForOutput("pages 2 early", 10000)) << printer.output();
    ASSERT_TRUE(netjobrig::writeAll(fd, job.substr(40000)));
    shutdown(fd, SHUT_WR);
    const std::string status = netjobrig::readStatus(fd, 30000);
    close(fd);

    EXPECT_EQ(status.rfind("DELIVERED", 0), std::string::npos) << status;
    EXPECT_EQ(status.find("pages="), std::string::npos) << status;
    EXPECT_TRUE(Matches(status, "UNCONFIRMED job=1 read=60018 *")) << status;
    EXPECT_NE(status.find(" reason=reset "), std::string::npos) << status;
    const std::string log = w.log() + "/PRT2.log";
    ASSERT_TRUE(netjobrig::waitForText(log, "End #1 [", 10000));
    EXPECT_TRUE(netjobrig::waitForText(log, "PJL END before the job's end: not taken", 0)) << testenv::readFile(log);
    EXPECT_NE(testenv::readFile(metrics + "/PRT2.prom").find("netjob_pages_total{port=\"PRT2\"} 0"), std::string::npos);
}
