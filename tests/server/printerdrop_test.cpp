// SPDX-License-Identifier: Apache-2.0
// A network that drops the printer's packets mid-job (a switch that
// reboots, a cable pulled and put back): netjob waits while the host's TCP
// keeps the connection, tells the client within seconds that the printer
// does not answer, and delivers the job whole and once when the network is
// back; NETJOB_ATTENTION_TIMEOUT, when set, ends the wait. The real netjob
// and loopback printer in a network namespace of the test's own, the drop
// an iptables rule on its loopback device.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "forkcheck.h"
#include "netjobrig.h"
#include "testenv.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

long long printedBytes(const Printer& printer) {
    struct stat st;
    if (stat(printer.jobPath(1).c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

// Runs a shell command quietly; true when it succeeded.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct DropCase {
    const char* name;
    int dropMs;             // the rule is removed after this (0: never)
    const char* attention;  // NETJOB_ATTENTION_TIMEOUT
    const char* verdict;    // the start of the verdict line
    const char* fields;     // and fields in it
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class NetjobNetworkDrop : public ::testing::TestWithParam<DropCase> {};

// What the child saw, one item a line: the verdict, the first WAITING line,
// the ms from the drop to it, whether the printer has the job whole, whether
// it got it twice, and the log.
TEST_P(NetjobNetworkDrop, IsWaitedForAndTheJobGoesOnOnce) {
    const DropCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and iptables";
    const std::string result = testenv::runForkedText([&]() -> std::string {
        if (unshare(CLONE_NEWNET) != 0) return "skip: no network namespace of its own";
        if (!run("ip link set lo up")) return "skip: the loopback device cannot be switched on";
        if (!run("iptables -w 10 -L INPUT -n")) return "skip: no working iptables here";
        World w;
        Printer printer(w, LOOPPRINTER_EXE);
        if (!printer.start({"--rate", "2000000"})) return "error: printer: " + printer.output();
        Server s(w, NETJOB_EXE);
        testenv::makeDirs(w.file("metrics"));
        const std::string prom = w.file("metrics") + "/PRT2.prom";
        if (!s.start({"prt2", printer.url()},
                     {testenv::setVar("NETJOB_STALL_NOTICE", "1"), testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "2"),
                      testenv::setVar("NETJOB_ATTENTION_TIMEOUT", c.attention),
                      testenv::setVar("NETJOB_METRICS_DIR", w.file("metrics"))}) ||
            !s.waitServing(w.pipeSocket("PRT2")))
            return "error: netjob did not serve";
        const std::string data = netjobrig::patternData(8000000, 91);
        const std::string log = w.log() + "/PRT2.log";
        std::vector<std::string> waiting;
        std::string status;
        std::atomic<bool> finished{false};
        std::thread client([&] {
            status = netjobrig::printJob(w.pipeSocket("PRT2"), data, 60000, &waiting);
            finished = true;
        });
        const bool started = testenv::waitFor([&] { return printedBytes(printer) >= 1000000; }, 20000);
        const auto dropped = Clock::now();
        bool ruled = started && run("iptables -w 10 -I INPUT -i lo -j DROP");
        // The W line goes out with the first WAITING line.
        long toldMs = -1;
        std::string during;  // the metrics once the stall was told
        testenv::waitFor(
            [&] {
                if (toldMs < 0 && testenv::readFile(log).find("not taking data") != std::string::npos) {
                    toldMs = msSince(dropped);
                    testenv::waitFor(
                        [&] {
                            during = testenv::readFile(prom);
                            return during.find("netjob_printer_up{port=\"PRT2\"} 0") != std::string::npos;
                        },
                        2000);
                }
                return msSince(dropped) >= (c.dropMs > 0 ? c.dropMs : 20000) || finished;
            },
            30000);
        if (ruled) run("iptables -w 10 -D INPUT -i lo -j DROP");
        client.join();
        printer.waitForOutput("job 1 ", 5000);
        const bool whole = testenv::readFile(printer.jobPath(1)) == data;
        const bool twice = testenv::fileExists(printer.jobPath(2));
        const std::string after = testenv::readFile(prom);  // before the stop drops the printer's state
        s.child().signal(SIGTERM);
        s.child().wait(10000);
        if (!started || !ruled)
            return "error: the drop did not begin (the printer has " + std::to_string(printedBytes(printer)) + ")";
        const bool down = during.find("netjob_printer_up{port=\"PRT2\"} 0") != std::string::npos;
        return status + (waiting.empty() ? std::string("\n") : waiting[0]) + std::to_string(toldMs) + "\n" +
               (whole ? "whole" : "not whole") + "\n" + (twice ? "twice" : "once") + "\n" +
               (down ? "down" : "up") + "\n" + after +
               testenv::readFile(log);
    });
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
    const std::vector<std::string> lines = testenv::splitLines(result);
    ASSERT_GE(lines.size(), 6u) << result;
    EXPECT_EQ(lines[0].rfind(c.verdict, 0), 0u) << result;
    EXPECT_NE(lines[0].find(c.fields), std::string::npos) << result;
    EXPECT_EQ(lines[1].rfind("WAITING job=1 step=send rc=140 text='the printer does not answer' since=", 0), 0u)
        << result;
    EXPECT_GE(std::atol(lines[2].c_str()), 0) << result;
    EXPECT_LT(std::atol(lines[2].c_str()), 6000) << "the client hears of it within seconds: " << result;
    if (c.dropMs > 0) {
        EXPECT_EQ(lines[3], "whole") << result;
    }
    EXPECT_EQ(lines[4], "once") << result;
    EXPECT_EQ(lines[5], "down") << "the metrics show the drop as an outage: " << result;
    if (c.dropMs > 0) {
        EXPECT_NE(result.find("netjob_printer_up{port=\"PRT2\"} 1"), std::string::npos) << "and its end";
    }
    EXPECT_NE(result.find(" not taking data: job #1 waits, "), std::string::npos) << result;
    EXPECT_NE(result.find("(no answer from the printer)"), std::string::npos) << result;
}

INSTANTIATE_TEST_SUITE_P(
    Drops, NetjobNetworkDrop,
    ::testing::Values(
        // Twice the transfer time-out: the job goes on when the network is back.
        DropCase{"BackAfterFourSeconds", 4000, "0", "DELIVERED job=1 read=8000000 acked=8000000 ", " answer=0''"},
        // The attention limit reads apart from a vanished printer.
        DropCase{"NeverBackWithAnAttentionLimit", 0, "3", "UNDELIVERED job=1 ",
                 " step=attention rc=140 text='the printer did not answer' "}),
    [](const ::testing::TestParamInfo<DropCase>& i) { return std::string(i.param.name); });

}  // namespace
