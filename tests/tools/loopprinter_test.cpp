// The loopback printer as the tests and the demo rely on it: it announces
// the port it listens on (and refuses one it cannot), stores each job in its
// numbered file (and never reports one it could not store), answers after
// the sender's half-close, and shows the faults it is asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

TEST(LoopPrinter, PortZeroAnnouncesThePortItListensOn) {
    World w;
    Printer p(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.output(), "listening 127.0.0.1:" + std::to_string(p.port()) + "\n");
    EXPECT_EQ(SendJob(p.url(), "x").openRc, 0);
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
