// SPDX-License-Identifier: Apache-2.0
// The loopback printer as the tests and the demo rely on it: it announces
// the port it listens on (and refuses one it cannot), stores each job in its
// numbered file (and never reports one it could not store), answers after
// the sender's half-close, and shows the faults it is asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kxlib/socket/kxsocket.h"
#include "netjobrig.h"
#include "testenv.h"

using netjobrig::Printer;
using netjobrig::World;

namespace {

struct Exchange {
    int32_t openRc = -99;
    int32_t sendRc = -99;
    int32_t endRc = -99;
    int32_t recvRc = -99;
    std::string answer;
};

// One job the way the job pump sends it: open, data, half-close, answer.
Exchange SendJob(const std::string& url, const std::string& data, uint32_t answerTimeout = 10) {
    Exchange e;
    kxSocket s;
    e.openRc = s.Open("KXEOF", "tcp://*:0", url.c_str(), 0);
    if (e.openRc != 0) return e;
    e.sendRc = s.Send(data.data(), static_cast<int32_t>(data.size()), 10, 0);
    e.endRc = s.Send(data.data(), 0, 10, -1);
    std::string buf(65536, '\0');
    int32_t got = 0;
    e.recvRc = s.Recv(&buf[0], static_cast<int32_t>(buf.size()), &got, answerTimeout);
    e.answer = buf.substr(0, static_cast<size_t>(got > 0 ? got : 0));
    s.Close(0);
    return e;
}

}  // namespace

TEST(LoopPrinter, HelpAndBadOption) {
    testenv::ProcResult r = testenv::runProcess({LOOPPRINTER_EXE, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("usage: loopprinter", 0), 0u);
    r = testenv::runProcess({LOOPPRINTER_EXE, "--no-such-option"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("bad option --no-such-option"), std::string::npos);
}

// On IPv4 and IPv6 loopback alike (an IPv6 address in brackets, as URLs
// write it): the printer must be there for tests of either family.
TEST(LoopPrinter, PortZeroAnnouncesThePortItListensOn) {
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        if (host == "[::1]" && !testenv::hasIpv6Loopback()) {
            std::cout << "no IPv6 loopback on this host: [::1] not tried\n";
            continue;
        }
        World w;
        Printer p(w, LOOPPRINTER_EXE);
        ASSERT_TRUE(p.start({}, host)) << p.output() << testenv::readFile(w.file("printer.err"));
        EXPECT_EQ(p.output(), "listening " + host + ":" + std::to_string(p.port()) + "\n");
        const std::string data = netjobrig::patternData(5000, 3);
        EXPECT_EQ(SendJob(p.url(), data).openRc, 0);
        ASSERT_TRUE(p.waitForOutput("job 1 5000 bytes", 5000)) << p.output();
        EXPECT_TRUE(testenv::readFile(p.jobPath(1)) == data);
    }
}

TEST(LoopPrinter, StoresEachJobAndAnswersAfterTheHalfClose) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--answer", "ACK"}));
    const std::string one = netjobrig::patternData(300000, 11);
    Exchange e = SendJob(p.url(), one);
    EXPECT_EQ(e.sendRc, 0);
    EXPECT_EQ(e.endRc, 0);
    EXPECT_EQ(e.recvRc, -1);  // the printer closed after its answer
    EXPECT_EQ(e.answer, "ACK");
    e = SendJob(p.url(), "");
    EXPECT_EQ(e.answer, "ACK");
    ASSERT_TRUE(p.waitForOutput("job 2 0 bytes", 5000)) << p.output();
    EXPECT_TRUE(testenv::readFile(p.jobPath(1)) == one);
    EXPECT_TRUE(testenv::fileExists(p.jobPath(2)));
    EXPECT_EQ(testenv::readFile(p.jobPath(2)), "");
}

TEST(LoopPrinter, AnswerOfAGivenSize) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--answer-size", "40000", "--discard"}));
    Exchange e = SendJob(p.url(), "job");
    EXPECT_EQ(e.recvRc, -1);  // all of it, then the close
    EXPECT_EQ(e.answer.size(), 40000u);
    EXPECT_EQ(e.answer.substr(0, 27), "ABCDEFGHIJKLMNOPQRSTUVWXYZA");
    EXPECT_FALSE(testenv::fileExists(p.jobPath(1))) << "--discard stores nothing";
}

TEST(LoopPrinter, RefusesUntilItsTimeIsUp) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--refuse-for", "2"}));
    EXPECT_EQ(SendJob(p.url(), "early").openRc, 166);
    ASSERT_TRUE(p.waitForOutput("accepting", 5000));
    EXPECT_EQ(SendJob(p.url(), "late").openRc, 0);
}

// Switched on by a file the test makes: refused until then, however slow
// the machine, and taken after.
TEST(LoopPrinter, RefusesUntilItIsSwitchedOn) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    const std::string switchedOn = w.file("switched-on");
    ASSERT_TRUE(p.start({"--refuse-until", switchedOn}));
    EXPECT_EQ(SendJob(p.url(), "early").openRc, 166);
    testenv::writeFile(switchedOn, "");
    ASSERT_TRUE(p.waitForOutput("accepting", 5000));
    EXPECT_EQ(SendJob(p.url(), "late").openRc, 0);
}

TEST(LoopPrinter, ResetsMidJobOnlyForTheFaultyJobs) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--reset-after", "1000", "--fault-jobs", "1", "--answer", "OK"}));
    Exchange e = SendJob(p.url(), netjobrig::patternData(4u << 20, 12));
    EXPECT_TRUE(e.sendRc == 160 || e.endRc != 0 || e.recvRc == 160)
        << e.sendRc << " " << e.endRc << " " << e.recvRc;
    ASSERT_TRUE(p.waitForOutput("job 1 reset after 1000 bytes", 5000)) << p.output();
    e = SendJob(p.url(), "second");
    EXPECT_EQ(e.recvRc, -1);
    EXPECT_EQ(e.answer, "OK");
}

TEST(LoopPrinter, StallNeverAnswersNorCloses) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--stall", "--answer", "NEVER"}));
    Exchange e = SendJob(p.url(), "job", 2);
    EXPECT_EQ(e.recvRc, 140);
    EXPECT_EQ(e.answer, "");
    EXPECT_TRUE(p.waitForOutput("job 1 stalled", 2000));
}

TEST(LoopPrinter, EndsAfterTheGivenNumberOfJobs) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--jobs", "1"}));
    SendJob(p.url(), "only");
    ASSERT_TRUE(p.child().wait(5000));
    EXPECT_EQ(p.child().exitCode(), 0);
}

// A missing job directory is made, parents and all, so that the examples
// work as typed on a fresh machine; one that cannot be made stops the
// printer before it takes a job.
TEST(LoopPrinter, MissingDirectoryIsCreatedOrRefused) {
    World w;
    const std::string dir = w.file("new/deeper/out");
    testenv::Child child;
    ASSERT_TRUE(child.start({LOOPPRINTER_EXE, "--dir", dir, "--port-file", w.file("port"), "--jobs", "1",
                             "tcp://127.0.0.1:0"},
                            w.env(), w.cwd(), w.file("out"), w.file("err")));
    ASSERT_TRUE(testenv::waitFor([&] { return testenv::fileExists(w.file("port")) || !child.running(); }, 10000));
    Exchange e = SendJob("tcp://127.0.0.1:" + std::to_string(atoi(testenv::readFile(w.file("port")).c_str())), "kept");
    EXPECT_EQ(e.recvRc, -1);
    ASSERT_TRUE(child.wait(5000));
    EXPECT_EQ(testenv::readFile(dir + "/job00001.prn"), "kept");

    testenv::writeFile(w.file("plain"), "a file, not a directory");
    testenv::ProcResult r = testenv::runProcess({LOOPPRINTER_EXE, "--dir", w.file("plain/out"), "tcp://127.0.0.1:0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot create the directory " + w.file("plain/out")), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "it must not announce a port it will not serve";
}

// A job the printer cannot store must not look stored: no "job N bytes"
// line, no file left, and the sender sees a reset rather than an orderly
// end with an answer.
TEST(LoopPrinter, AJobThatCannotBeStoredIsNotReportedStored) {
    struct Case {
        const char* name;
        bool removeDir;   // the directory is gone: the file cannot be created
        bool fullDisk;    // the file is /dev/full: writing it fails
        const char* line;
    };
    const Case cases[] = {
        {"file cannot be created", true, false, "job 1 not stored: cannot create "},
        {"file cannot be written", false, true, "job 1 not stored: writing "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        Printer p(w, LOOPPRINTER_EXE);
        ASSERT_TRUE(p.start({"--answer", "OK"}));
        if (c.removeDir) {
            ASSERT_EQ(testenv::runProcess({"/bin/rm", "-rf", w.file("printer")}).exitCode, 0);
        }
        if (c.fullDisk) {
            ASSERT_EQ(symlink("/dev/full", p.jobPath(1).c_str()), 0);
        }
        Exchange e = SendJob(p.url(), netjobrig::patternData(200000, 13));
        EXPECT_NE(e.answer, "OK");
        EXPECT_TRUE(e.sendRc != 0 || e.endRc != 0 || e.recvRc > 0)
            << "the sender must see a failure: " << e.sendRc << " " << e.endRc << " " << e.recvRc;
        ASSERT_TRUE(p.waitForOutput(c.line, 5000)) << p.output();
        EXPECT_EQ(p.output().find("job 1 200000 bytes"), std::string::npos) << p.output();
        struct stat st;
        EXPECT_NE(lstat(p.jobPath(1).c_str(), &st), 0) << "a half-stored job is left behind";
        // The next job is stored as usual.
        if (c.removeDir) testenv::makeDirs(w.file("printer"));
        e = SendJob(p.url(), "next");
        EXPECT_EQ(e.answer, "OK");
        EXPECT_EQ(testenv::readFile(p.jobPath(2)), "next");
    }
}

// Ports outside 1..65535 (0 picks one) are refused at start: a port that
// wrapped or a typo would make it listen where nobody sends.
TEST(LoopPrinter, RefusesAPortItCannotListenOn) {
    const char* urls[] = {"tcp://127.0.0.1:99999", "tcp://127.0.0.1:65536", "tcp://127.0.0.1:-1",
                          "tcp://127.0.0.1:91x", "tcp://127.0.0.1", "tcp://127.0.0.1:"};
    for (const char* url : urls) {
        testenv::ProcResult r = testenv::runProcess({LOOPPRINTER_EXE, "--discard", url}, {}, "", "", 10);
        EXPECT_EQ(r.exitCode, 2) << url;
        EXPECT_NE(r.err.find(std::string("bad port in ") + url), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << url << ": announced a port";
    }
}

// Status before the job, as printers send PJL lines while they read: the
// sender gets exactly that many bytes before it sent anything, and the job
// that follows is stored whole.
TEST(LoopPrinter, StatusFirstComesBeforeTheJobIsRead) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--status-first", "40000", "--answer", "END"}));
    kxSocket s;
    ASSERT_EQ(s.Open("KXEOF", "tcp://*:0", p.url().c_str(), 0), 0);
    std::string status;
    std::string buf(65536, '\0');
    while (status.size() < 40000) {
        int32_t got = 0;
        const int32_t rc = s.Recv(&buf[0], static_cast<int32_t>(40000 - status.size()), &got, 10);
        status.append(buf, 0, static_cast<size_t>(got > 0 ? got : 0));
        if (rc != 0) break;
    }
    ASSERT_EQ(status.size(), 40000u);
    EXPECT_EQ(status.rfind("@PJL INFO STATUS CODE=10001", 0), 0u);
    const std::string job = netjobrig::patternData(3u << 20, 14);
    EXPECT_EQ(s.Send(job.data(), static_cast<int32_t>(job.size()), 10, 0), 0);
    EXPECT_EQ(s.Send(job.data(), 0, 10, -1), 0);
    int32_t got = 0;
    EXPECT_EQ(s.Recv(&buf[0], static_cast<int32_t>(buf.size()), &got, 10), -1);
    EXPECT_EQ(std::string(buf, 0, static_cast<size_t>(got)), "END");
    s.Close(0);
    ASSERT_TRUE(p.waitForOutput("job 1 3145728 bytes", 5000)) << p.output();
    EXPECT_TRUE(testenv::readFile(p.jobPath(1)) == job);
}

// A printer out of paper for a while: it stops reading at the given byte,
// its window closes while its host answers the probes (the sender sees it
// alive), and after the pause it reads on and stores the job whole.
TEST(LoopPrinter, PauseStopsReadingThenReadsOn) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--pause-after", "65536", "--pause-ms", "3000", "--receive-buffer", "16384"}));
    const std::string job = netjobrig::patternData(4u << 20, 16);
    kxSocket s;
    ASSERT_EQ(s.Open("KXEOF", "tcp://*:0", p.url().c_str(), 0), 0);
    s.SetStallRule(true, 0);
    struct Seen {
        bool alive = false;
        uint64_t acked = 0;
    } seen;
    s.SetStallObserver(
        [](void* c, const kxSocket::StallReport& r) {
            Seen* seen = static_cast<Seen*>(c);
            if (r.alive && !seen->alive) seen->acked = r.acked;
            seen->alive = seen->alive || r.alive;
            return false;
        },
        &seen, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Send(job.data(), static_cast<int32_t>(job.size()), 1, -1), 0);
    std::string buf(64, '\0');
    int32_t got = 0;
    EXPECT_EQ(s.Recv(&buf[0], static_cast<int32_t>(buf.size()), &got, 10), -1);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              2900);
    EXPECT_TRUE(seen.alive) << "the paused printer did not look alive";
    EXPECT_LT(seen.acked, 1u << 20) << "the window did not close soon after the pause began";
    ASSERT_TRUE(p.waitForOutput("job 1 4194304 bytes", 5000)) << p.output();
    EXPECT_NE(p.output().find("job 1 paused after 65536 bytes\njob 1 reads on\n"), std::string::npos) << p.output();
    EXPECT_TRUE(testenv::readFile(p.jobPath(1)) == job);
}

// A slow printer: 300 KB at 100 KB per second cannot take under 2 seconds.
TEST(LoopPrinter, RateSlowsTheReading) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--rate", "100000"}));
    const auto t0 = std::chrono::steady_clock::now();
    Exchange e = SendJob(p.url(), netjobrig::patternData(300000, 15));
    EXPECT_EQ(e.recvRc, -1);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              1900);
    ASSERT_TRUE(p.waitForOutput("job 1 300000 bytes", 5000)) << p.output();
}

// ---------------------------------------------------------------------------
// The PJL printer, driven the way a PJL-aware sender drives a real one: the
// echo first, then the job in its envelope, reading the status it reports
// while sending, and the half-close only after the job's end was reported.

namespace {

const std::string kUel = "\x1b%-12345X";
const std::string kJobName = "NETJOB PRT2 17 20261217-064500";

// Reads what the printer sends until text has arrived (true), the printer
// closed or failed, or a few seconds passed.
bool ReadUntil(kxSocket* s, std::string* got, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (got->find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        int32_t n = 0;
        const int32_t rc = s->SockRecv(buf, sizeof buf, &n, 1);
        if (n > 0) got->append(buf, static_cast<size_t>(n));
        if (rc != 0 && rc != 140) return got->find(text) != std::string::npos;
    }
    return true;
}

struct PjlExchange {
    std::string wire;        // every byte sent
    std::string beforeEnd;   // what came back before the half-close
    std::string afterEnd;    // and after it, up to the close
    int32_t closeRc = -99;   // -1: the printer closed in order
};

// The job in an envelope; header chooses the order of the job status
// command and the JOB command. The sender waits for the echo's answer when
// there is to be one, and for waitFor before its half-close.
PjlExchange SendPjlJob(const std::string& url, const std::string& header, const std::string& data,
                       const std::string& waitFor, bool echoed = true) {
    PjlExchange e;
    kxSocket s;
    if (s.Open("KXEOF", "tcp://*:0", url.c_str(), 0) != 0) return e;
    const std::string echo = kUel + "@PJL ECHO NETJOB-17-0000BEEF\r\n";
    const std::string trailer = kUel + "@PJL EOJ NAME=\"" + kJobName + "\"\r\n" + kUel;
    e.wire = echo;
    s.Send(echo.data(), static_cast<int32_t>(echo.size()), 10, 0);
    if (echoed) ReadUntil(&s, &e.beforeEnd, "\f");
    for (const std::string& part : {header, data, trailer}) {
        e.wire += part;
        s.Send(part.data(), static_cast<int32_t>(part.size()), 10, 0);
    }
    if (!waitFor.empty()) ReadUntil(&s, &e.beforeEnd, waitFor);
    s.Send(nullptr, 0, 10, -1);
    std::string buf(65536, '\0');
    int32_t got = 0;
    e.closeRc = s.Recv(&buf[0], static_cast<int32_t>(buf.size()), &got, 10);
    e.afterEnd.assign(buf, 0, static_cast<size_t>(got > 0 ? got : 0));
    s.Close(0);
    return e;
}

std::string Status(const std::string& kind, const std::string& lines) {
    return "@PJL USTATUS JOB\r\n" + kind + "\r\n" + lines + "\f";
}

struct PjlCase {
    const char* name;
    std::vector<std::string> options;
    bool statusFirst;             // USTATUS JOB=ON before the JOB command (else after it)
    std::string reports;          // everything the printer sends back, in order
    std::vector<std::string> lines;  // its lines for the job
};

std::string PrintPjlCase(const testing::TestParamInfo<PjlCase>& info) { return info.param.name; }
void PrintTo(const PjlCase& c, std::ostream* os) { *os << c.name; }

const std::string kEcho = "@PJL ECHO NETJOB-17-0000BEEF\r\n\f";
const std::string kNamed = "NAME=\"" + kJobName + "\"\r\n";

std::vector<PjlCase> PjlCases() {
    return {
        // Pages are the form feeds of the job's data: three here.
        {"Printed", {"--pjl"}, true,
         kEcho + Status("START", kNamed) + Status("END", kNamed + "PAGES=3\r\n"),
         {"job 1 pjl ECHO NETJOB-17-0000BEEF", "job 1 pjl START \"" + kJobName + "\"",
          "job 1 pjl END \"" + kJobName + "\" pages 3"}},
        {"Cancelled", {"--pjl-cancel"}, true,
         kEcho + Status("START", kNamed) + Status("CANCELED", kNamed),
         {"job 1 pjl CANCELED \"" + kJobName + "\""}},
        {"StaleEnd", {"--pjl-stale"}, true,
         kEcho + Status("START", kNamed) + Status("END", "NAME=\"OLD " + kJobName + "\"\r\nPAGES=3\r\n"),
         {"job 1 pjl END \"OLD " + kJobName + "\" pages 3"}},
        {"NoEnd", {"--pjl-silent"}, true, kEcho + Status("START", kNamed), {"job 1 pjl no END"}},
        // Job status turned on after the JOB command: as on HP's printers,
        // the START was not reported, the END is.
        {"StatusAfterJob", {"--pjl"}, false, kEcho + Status("END", kNamed + "PAGES=3\r\n"),
         {"job 1 pjl END \"" + kJobName + "\" pages 3"}},
        // Not a PJL printer: nothing comes back, the job is stored all the same.
        {"NoPjl", {}, true, "", {}},
    };
}

class LoopPrinterPjl : public testing::TestWithParam<PjlCase> {};

TEST_P(LoopPrinterPjl, ReportsTheJobAndStoresEveryByte) {
    const PjlCase& c = GetParam();
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start(c.options));
    const std::string status = "@PJL USTATUS JOB=ON\r\n";
    const std::string job = "@PJL JOB NAME=\"" + kJobName + "\"\r\n";
    const std::string header = kUel + (c.statusFirst ? status + job : job + status);
    // Data with form feeds, a NUL and bytes that look almost like a UEL or
    // a command, none of which is one.
    const char start[] = "\x1b" "E page one\f page two\f\x1b%-1234 @PJ\0L\f";
    const std::string data = std::string(start, sizeof start - 1) + netjobrig::patternData(200000, 21);
    const std::string pages = std::to_string(std::count(data.begin(), data.end(), '\f'));
    std::string reports = c.reports;
    for (size_t at = reports.find("PAGES=3"); at != std::string::npos; at = reports.find("PAGES=3", at + 1))
        reports.replace(at, 7, "PAGES=" + pages);

    // The sender waits for the last report before it half-closes: the
    // printer must report the end at the EOJ, not at the close.
    const std::string lastReport = reports.size() > kEcho.size() ? reports.substr(reports.rfind("@PJL")) : "";
    PjlExchange e = SendPjlJob(p.url(), header, data, lastReport, !reports.empty());
    EXPECT_EQ(e.beforeEnd, reports);
    EXPECT_EQ(e.afterEnd, "");
    EXPECT_EQ(e.closeRc, -1);
    ASSERT_TRUE(p.waitForOutput("job 1 " + std::to_string(e.wire.size()) + " bytes", 5000)) << p.output();
    EXPECT_TRUE(testenv::readFile(p.jobPath(1)) == e.wire) << "the printer stores what came on the wire";
    for (std::string line : c.lines) {
        for (size_t at = line.find("pages 3"); at != std::string::npos; at = line.find("pages 3", at + 1))
            line.replace(at, 7, "pages " + pages);
        EXPECT_NE(p.output().find(line), std::string::npos) << line << "\n" << p.output();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopPrinterPjl, testing::ValuesIn(PjlCases()), PrintPjlCase);

// Job status belongs to the connection: the next job on a new connection
// reports nothing until it turns job status on itself, and each job counts
// its own pages.
TEST(LoopPrinter, PjlStatusIsPerConnection) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--pjl"}));
    const std::string header = kUel + "@PJL USTATUS JOB=ON\r\n@PJL JOB NAME=\"" + kJobName + "\"\r\n";
    PjlExchange e = SendPjlJob(p.url(), header, "a\fb\f", "PAGES=2\r\n\f");
    EXPECT_EQ(e.beforeEnd, kEcho + Status("START", kNamed) + Status("END", kNamed + "PAGES=2\r\n"));
    e = SendPjlJob(p.url(), kUel + "@PJL JOB NAME=\"" + kJobName + "\"\r\n", "x\f", "");
    EXPECT_EQ(e.beforeEnd, kEcho);
    EXPECT_EQ(e.closeRc, -1);
    ASSERT_TRUE(p.waitForOutput("job 2 ", 5000)) << p.output();
}

// --pjl-early-end: the END comes when the job pauses, with the pages read
// so far, before the printer has read the job's end; the EOJ then reports
// nothing more, and every byte is still stored.
TEST(LoopPrinter, PjlEarlyEndComesWhenTheJobPauses) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    const std::string echo = kUel + "@PJL ECHO NETJOB-17-0000BEEF\r\n";
    const std::string header = kUel + "@PJL USTATUS JOB=ON\r\n@PJL JOB NAME=\"" + kJobName + "\"\r\n";
    const std::string first = "a\fb\f";
    const std::string pauseAt = std::to_string(echo.size() + header.size() + first.size());
    ASSERT_TRUE(p.start({"--pjl-early-end", "--pause-after", pauseAt, "--pause-ms", "300"}));
    PjlExchange e = SendPjlJob(p.url(), header, first + std::string(20000, 'x') + "\f", kNamed + "PAGES=2\r\n\f");
    EXPECT_EQ(e.beforeEnd, kEcho + Status("START", kNamed) + Status("END", kNamed + "PAGES=2\r\n"));
    EXPECT_EQ(e.afterEnd, "");
    EXPECT_EQ(e.closeRc, -1);
    ASSERT_TRUE(p.waitForOutput("job 1 " + std::to_string(e.wire.size()) + " bytes", 5000)) << p.output();
    EXPECT_NE(p.output().find("job 1 pjl END \"" + kJobName + "\" pages 2 early"), std::string::npos) << p.output();
    EXPECT_TRUE(testenv::readFile(p.jobPath(1)) == e.wire);
}

// A driver's own JOB ... EOJ inside the host's envelope: each EOJ ends the
// innermost job, so the envelope's END still comes, with every page of it.
TEST(LoopPrinter, PjlJobsNest) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start({"--pjl"}));
    const std::string header = kUel + "@PJL USTATUS JOB=ON\r\n@PJL JOB NAME=\"" + kJobName + "\"\r\n";
    const std::string inner = kUel + "@PJL JOB NAME=\"driver\"\r\n\x1b" "Ea\fb\f" + kUel + "@PJL EOJ\r\n" + kUel;
    PjlExchange e = SendPjlJob(p.url(), header, "c\f" + inner, kNamed + "PAGES=3\r\n\f");
    const std::string driver = "NAME=\"driver\"\r\n";
    EXPECT_EQ(e.beforeEnd, kEcho + Status("START", kNamed) + Status("START", driver) +
                               Status("END", driver + "PAGES=2\r\n") + Status("END", kNamed + "PAGES=3\r\n"));
    EXPECT_EQ(e.closeRc, -1);
}

}  // namespace
