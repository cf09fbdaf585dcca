// SPDX-License-Identifier: Apache-2.0
// How a job ended, from the client's side, with the real parts: pipesend
// writes the job into netjob's pipe, netjob relays it to the loopback
// printer, and the client's exit status must match what the printer holds.
// Each row checks three things: the printer's bytes (by hash), pipesend's
// exit status and status line, and netjob's log lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netjobrig.h"
#include "testenv.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;

namespace {

// FNV-1a: a short name for a job's bytes in a failure message.
uint64_t Hash(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the printer must hold after the job.
enum Holds {
    WHOLE,          // every byte of the job
    PREFIX,         // exactly the first `prefix` bytes (it reset after them)
    NOTHING,        // no job reached it
    CUT,            // a true prefix of the job, and the connection was reset:
                    // never a cut job that looks complete
};

struct Row {
    const char* name;
    std::vector<std::string> printerOptions;
    std::string url;  // empty: the printer's
    size_t size;
    Holds holds;
    size_t prefix;
    bool killMidJob;  // SIGKILL netjob once the printer receives
    int exitCode;
    std::string statusStart;            // pipesend --show-status output starts so
    std::vector<std::string> logHas;    // parts of "L message" lines netjob must log
    std::vector<std::string> logLacks;  // starts of lines it must not log
    std::string transferTimeout = "";   // NETJOB_TRANSFER_TIMEOUT; "": the default
    std::string errHas = "";            // part of pipesend's standard error
};

class Delivery : public ::testing::TestWithParam<Row> {};

TEST_P(Delivery, ClientExitMatchesWhatThePrinterHolds) {
    const Row& row = GetParam();
    World w;
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start(row.printerOptions)) << printer.output();
    Server server(w, NETJOB_EXE);
    const std::string url = row.url.empty() ? printer.url() : row.url;
    std::vector<testenv::EnvChange> serverEnv = {testenv::setVar("NETJOB_JOB_PAUSE", "0")};
    if (!row.transferTimeout.empty()) serverEnv.push_back(testenv::setVar("NETJOB_TRANSFER_TIMEOUT", row.transferTimeout));
    // A printer of another URL is one that cannot be reached: one attempt,
    // not the open time-out's retries.
    if (!row.url.empty()) serverEnv.push_back(testenv::setVar("NETJOB_OPEN_TIMEOUT", "0"));
    ASSERT_TRUE(server.start({"PRT4", url}, serverEnv));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT4"))) << server.output();
    const std::string log = w.log() + "/PRT4.log";

    const std::string job = netjobrig::patternData(row.size, 31);
    testenv::writeFile(w.file("job.prn"), job);
    testenv::Child client;
    ASSERT_TRUE(client.start({PIPESEND_EXE, "--no-progress", "--show-status", "PRT4", w.file("job.prn")}, w.env(),
                             w.cwd(), w.file("client.out"), w.file("client.err")));
    if (row.killMidJob) {
        ASSERT_TRUE(testenv::waitFor(
            [&] { return testenv::fileExists(printer.jobPath(1)) && !testenv::readFile(printer.jobPath(1)).empty(); },
            20000))
            << "the printer never received a byte";
        server.child().signal(SIGKILL);
        ASSERT_TRUE(server.child().wait(10000));
    }
    ASSERT_TRUE(client.wait(240000)) << "pipesend did not end";
    const std::string out = testenv::readFile(w.file("client.out"));
    const std::string err = testenv::readFile(w.file("client.err"));

    // 1. The client's verdict.
    EXPECT_EQ(client.exitCode(), row.exitCode) << err;
    EXPECT_EQ(out.rfind(row.statusStart, 0), 0u) << "status line: " << out << err;
    if (!row.errHas.empty()) {
        EXPECT_TRUE(Has(err, row.errHas)) << err;
    }

    // 2. What the printer holds. It has ended its job (stored it, or reset)
    // before netjob could know, except after a kill.
    if (row.holds == NOTHING) {
        testenv::sleepMs(200);
        EXPECT_FALSE(testenv::fileExists(printer.jobPath(1))) << printer.output();
    } else {
        // The printer's own line: a whole job, its reset, or a connection
        // that ended without the sender's orderly end.
        const std::string ended = row.holds == WHOLE    ? "job 1 " + std::to_string(row.size) + " bytes"
                                  : row.holds == PREFIX ? "job 1 reset after " + std::to_string(row.prefix) + " bytes"
                                                        : "job 1 failed ";
        ASSERT_TRUE(printer.waitForOutput(ended, 20000)) << printer.output();
        const std::string held = testenv::readFile(printer.jobPath(1));
        if (row.holds == WHOLE) {
            EXPECT_EQ(Hash(held), Hash(job)) << held.size() << " of " << job.size() << " bytes";
        } else if (row.holds == PREFIX) {
            EXPECT_EQ(Hash(held), Hash(job.substr(0, row.prefix))) << held.size() << " bytes";
        } else {
            EXPECT_LT(held.size(), job.size());
            EXPECT_EQ(Hash(held), Hash(job.substr(0, held.size()))) << "not the job's beginning";
        }
    }

    // 3. netjob's log.
    if (!row.killMidJob) {
        server.child().signal(SIGTERM);
        ASSERT_TRUE(server.child().wait(20000));
    }
    const std::vector<std::string> lines = netjobrig::logMessages(log);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    for (const std::string& want : row.logHas) {
        bool found = false;
        for (const std::string& l : lines) found = found || Has(l, want);
        EXPECT_TRUE(found) << "no log line " << want << "\n" << all;
    }
    for (const std::string& unwanted : row.logLacks) {
        for (const std::string& l : lines) EXPECT_NE(l.rfind(unwanted, 0), 0u) << "log line " << l;
    }
}

const size_t kMiB = 1u << 20;
const std::string kStatus40K = "40960";

INSTANTIATE_TEST_SUITE_P(
    Cases, Delivery,
    ::testing::Values(
        Row{"normal", {}, "", 1 * kMiB, WHOLE, 0, false, 0, "DELIVERED job=1 read=1048576 acked=1048576 answer=0''",
            {"I Job #1 -> tcp://127.0.0.1:", "I End #1 [1048576:"}, {"E "}},
        Row{"empty", {}, "", 0, WHOLE, 0, false, 0, "DELIVERED job=1 read=0 acked=0 answer=0''",
            {"I End #1 [0:0] 0''"}, {"E "}},
        Row{"answer", {"--answer", "READY\r\n"}, "", 70000, WHOLE, 0, false, 0,
            "DELIVERED job=1 read=70000 acked=70000 answer=7'READY\\x0D\\x0A'", {"I End #1 [70000:"}, {"E "}},
        // Fits the printer's window: every byte goes out, the reset comes
        // with the answer, before the printer acknowledged the rest. The
        // printer had the whole job and did not confirm it.
        Row{"ResetSmall", {"--reset-after", "1000"}, "", 60000, PREFIX, 1000, false, 5,
            "UNCONFIRMED job=1 read=60000 acked=", {"I End #1 [60000:", "E Recv rc=160 Connection reset by peer"}, {}},
        // Far beyond the buffers: a send fails, netjob stops reading.
        Row{"ResetLarge", {"--reset-after", "1048576"}, "", 50 * kMiB, PREFIX, kMiB, false, 3,
            "UNDELIVERED job=1 read=", {"E Send1 #", "I End #1 ["}, {}},
        Row{"OpenFails", {}, "tcp://no-such-host.invalid:9100", 5000, NOTHING, 0, false, 3,
            "UNDELIVERED job=1 read=5000 acked=0 step=open rc=", {"E Open tcp://no-such-host.invalid:9100 rc="},
            {"I End #1"}},
        // The printer talks first and reads the job only then; netjob must
        // read the whole answer, or the reset destroys the job's tail.
        Row{"StatusBeforeJob", {"--status-first", kStatus40K}, "", 3 * kMiB, WHOLE, 0, false, 0,
            "DELIVERED job=1 read=3145728 acked=3145728 answer=32767'@PJL INFO STATUS",
            {"I End #1 [3145728:", "] 32767'@PJL INFO STATUS"}, {"E "}},
        // Reads the whole job and then neither answers nor closes: every
        // byte went out, the printer did not confirm it.
        Row{"Silent", {"--stall", "--jobs", "1"}, "", 70000, WHOLE, 0, false, 5,
            "UNCONFIRMED job=1 read=70000 acked=70000 reason=silent ", {"I End #1 [70000:", "W Job #1 not confirmed (silent)"},
            {}, "1", ""},
        // Down when the job comes, back 2 s later: the client hears why
        // netjob waits, and the job is delivered.
        Row{"PrinterComesLater", {"--refuse-for", "2"}, "", 70000, WHOLE, 0, false, 0,
            "DELIVERED job=1 read=70000 acked=70000 answer=0''", {"W Printer tcp://127.0.0.1:", "N printer reachable again"},
            {"E "}, "",
            "waits: the printer connection could not be opened (open): rc=166 Connection refused; netjob keeps trying"},
        // Killed while the printer reads slowly: no report can come.
        Row{"KilledMidJob", {"--rate", "2000000"}, "", 16 * kMiB, CUT, 0, true, 4, "", {"I Job #1 -> "},
            {"I End #1"}}),
    [](const ::testing::TestParamInfo<Row>& info) {
        std::string n = info.param.name;
        if (!n.empty()) n[0] = static_cast<char>(toupper(static_cast<unsigned char>(n[0])));
        return n;
    });

// A printer that has the whole job and holds the line: netjob waits for its
// close. A second stop then ends the wait, and the verdict is still the
// one the printer earned: UNCONFIRMED reason=stop over TCP (every byte was
// on the wire), DELIVERED with its pages when its PJL END had come. Without
// a stop, a PJL printer that holds the line after its END costs only the
// end grace, not the transfer time-out. The client never hears UNDELIVERED
// for a job the printer has, so nothing is printed twice.
struct HeldRow {
    const char* name;
    std::vector<std::string> printerOptions;
    bool pjl;
    bool stopTwice;
    int exitCode;
    std::string statusStart;
    std::string statusHas;
};

class DeliveryHeld : public ::testing::TestWithParam<HeldRow> {};

TEST_P(DeliveryHeld, VerdictIsThePrinters) {
    const HeldRow& row = GetParam();
    World w;
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start(row.printerOptions)) << printer.output();
    Server server(w, NETJOB_EXE);
    // A grace longer than any test: with a stop, netjob is still waiting
    // when the stops come; without one, the short grace ends the wait.
    std::vector<testenv::EnvChange> env = {testenv::setVar("NETJOB_JOB_PAUSE", "0"),
                                           testenv::setVar("NETJOB_END_GRACE", row.stopTwice ? "600" : "1"),
                                           testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "600")};
    if (row.pjl) env.push_back(testenv::setVar("NETJOB_CONFIRM", "pjl"));
    ASSERT_TRUE(server.start({"PRT4", printer.url()}, env));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT4"))) << server.output();
    // Two pages: the PJL printer counts the form feeds.
    const std::string job = std::string(30000, 'a') + "\f" + std::string(30000, 'b') + "\f";
    testenv::writeFile(w.file("job.prn"), job);
    testenv::Child client;
    ASSERT_TRUE(client.start({PIPESEND_EXE, "--no-progress", "--show-status", "PRT4", w.file("job.prn")}, w.env(),
                             w.cwd(), w.file("client.out"), w.file("client.err")));
    // The printer has read the job to its half-close (and with PJL sent its
    // END before it): netjob waits for the printer's close.
    ASSERT_TRUE(printer.waitForOutput("job 1 stalled", 20000)) << printer.output();
    if (row.stopTwice) {
        testenv::sleepMs(300);
        server.child().signal(SIGTERM);
        testenv::sleepMs(300);
        server.child().signal(SIGTERM);
    }
    ASSERT_TRUE(client.wait(60000)) << "pipesend did not end";
    const std::string out = testenv::readFile(w.file("client.out"));
    const std::string err = testenv::readFile(w.file("client.err"));
    EXPECT_EQ(client.exitCode(), row.exitCode) << out << err;
    EXPECT_EQ(out.rfind(row.statusStart, 0), 0u) << out << err;
    EXPECT_NE(out.find(row.statusHas), std::string::npos) << out;
    // The printer holds the job whole (with PJL inside its envelope).
    EXPECT_NE(testenv::readFile(printer.jobPath(1)).find(job), std::string::npos);
    if (!row.stopTwice) server.child().signal(SIGTERM);
    ASSERT_TRUE(server.child().wait(20000));
    EXPECT_EQ(server.child().exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Printers, DeliveryHeld,
    ::testing::Values(
        HeldRow{"TcpSecondStopWaitingForTheClose", {"--stall", "--jobs", "1"}, false, true, 5,
                "UNCONFIRMED job=1 read=60002 acked=60002 reason=stop rc=114 ", ""},
        HeldRow{"PjlSecondStopAfterTheEnd", {"--pjl", "--stall", "--jobs", "1"}, true, true, 0,
                "DELIVERED job=1 read=60002 acked=60002 pages=2 ", ""},
        HeldRow{"PjlHoldsTheLineAfterItsEnd", {"--pjl", "--stall", "--jobs", "1"}, true, false, 0,
                "DELIVERED job=1 read=60002 acked=60002 pages=2 ", ""}),
    [](const ::testing::TestParamInfo<HeldRow>& info) { return std::string(info.param.name); });

// The way OS/2 clients always printed: write and close without reading the
// report. The job is delivered, nothing is logged as an error, and the
// next client is served and told as usual.
TEST(DeliveryOldClient, WriteAndCloseStillWorks) {
    World w;
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start());
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"PRT4", printer.url()}, {testenv::setVar("NETJOB_JOB_PAUSE", "0")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT4")));
    const std::string one = netjobrig::patternData(200000, 32);
    const std::string two = netjobrig::patternData(300000, 33);
    testenv::writeFile(w.file("one"), one);
    testenv::writeFile(w.file("two"), two);
    auto r = testenv::runProcess({PIPESEND_EXE, "--no-status", "PRT4", w.file("one")}, w.env(), w.cwd());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = testenv::runProcess({PIPESEND_EXE, "PRT4", w.file("two")}, w.env(), w.cwd(), "", 60);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(printer.waitForOutput("job 2 ", 10000));
    EXPECT_EQ(Hash(testenv::readFile(printer.jobPath(1))), Hash(one));
    EXPECT_EQ(Hash(testenv::readFile(printer.jobPath(2))), Hash(two));
    server.child().signal(SIGTERM);
    ASSERT_TRUE(server.child().wait(20000));
    for (const std::string& l : netjobrig::logMessages(w.log() + "/PRT4.log"))
        EXPECT_NE(l.rfind("E ", 0), 0u) << l;
}

}  // namespace
