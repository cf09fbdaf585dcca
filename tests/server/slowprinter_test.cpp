// SPDX-License-Identifier: Apache-2.0
// A stop while a printer reads: every real printer reads slower than the
// network, and its window is closed most of the time. A first stop lets a
// job that moves finish, whole and once, whether it comes while the job is
// sent or while netjob waits for the printer to read the rest after the
// half-close; it ends only a real wait (a printer that has taken nothing
// for the stall notice). The real netjob, the loopback printer and a client
// of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "netjobrig.h"
#include "testenv.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;

namespace {

// The bytes the printer has written to its job file so far.
long long printedBytes(const Printer& printer, unsigned job) {
    struct stat st;
    if (stat(printer.jobPath(job).c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

struct StopCase {
    const char* name;
    std::vector<std::string> printer;  // loopprinter's options
    size_t size;                       // the job's bytes
    bool afterClientEnd;               // the stop comes once the client has sent its whole job
    long long stopAtBytes;             // and once the printer has this many
    bool delivered;                    // else cut by the stop
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class NetjobStopWhilePrinting : public ::testing::TestWithParam<StopCase> {};

TEST_P(NetjobStopWhilePrinting, EndsOnlyARealWait) {
    const StopCase& c = GetParam();
    World w;
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start(c.printer)) << printer.output();
    Server s(w, NETJOB_EXE);
    ASSERT_TRUE(s.start({"prt2", printer.url()}, {testenv::setVar("NETJOB_STALL_NOTICE", "1")}));
    ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2")));
    const std::string data = netjobrig::patternData(c.size, 77);

    const int client = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(client, 0);
    bool written = false;
    std::thread writer([&] {
        written = netjobrig::writeAll(client, data);
        shutdown(client, SHUT_WR);
    });
    bool stopped = testenv::waitFor(
        [&] { return (!c.afterClientEnd || written) && printedBytes(printer, 1) >= c.stopAtBytes; }, 60000);
    const long long atStop = printedBytes(printer, 1);
    if (stopped) s.child().signal(SIGTERM);
    else shutdown(client, SHUT_RDWR);  // the writer must not wait for ever
    writer.join();
    ASSERT_TRUE(stopped) << "the printer has " << atStop << " bytes";
    EXPECT_EQ(written, c.delivered) << "a cut job is not read to its end";
    const std::string status = netjobrig::readStatus(client, 60000);
    close(client);
    ASSERT_TRUE(s.child().wait(60000));
    EXPECT_EQ(s.child().exitCode(), 0);
    ASSERT_TRUE(printer.waitForOutput("job 1 ", 10000)) << printer.output();

    const std::string n = std::to_string(c.size);
    if (c.delivered) {
        EXPECT_LT(atStop, static_cast<long long>(c.size)) << "the stop came after the printer had the job";
        EXPECT_EQ(status.rfind("DELIVERED job=1 read=" + n + " acked=" + n + " ", 0), 0u) << status;
        EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == data) << "the printer has the job whole";
    } else {
        EXPECT_EQ(status.rfind("UNDELIVERED job=1 read=", 0), 0u) << status;
        EXPECT_NE(status.find(" step=stop rc=114 "), std::string::npos) << status;
        EXPECT_LT(testenv::readFile(printer.jobPath(1)).size(), c.size);
    }
    EXPECT_FALSE(testenv::fileExists(printer.jobPath(2))) << "the job reached the printer once";
}

INSTANTIATE_TEST_SUITE_P(
    Printers, NetjobStopWhilePrinting,
    ::testing::Values(
        // 1.5 MB/s: the window closes between the printer's reads.
        StopCase{"SlowPrinterStopWhileSending", {"--rate", "1500000"}, 6000000, false, 500000, true},
        StopCase{"SlowPrinterStopInTheAnswerWait", {"--rate", "1500000"}, 6000000, true, 0, true},
        // Out of paper: a printer that takes nothing for the stall notice.
        StopCase{"PausedPrinterStopEndsTheWait",
                 {"--pause-after", "1000000", "--receive-buffer", "65536"},
                 6000000,
                 false,
                 900000,  // the printer's file lags behind what it read
                 false}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace
