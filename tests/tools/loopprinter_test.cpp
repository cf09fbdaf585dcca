// The loopback printer as the tests and the demo rely on it: it announces
// the port it listens on, stores each job in its numbered file, answers
// after the sender's half-close, and shows the faults it is asked for.
#include <gtest/gtest.h>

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
