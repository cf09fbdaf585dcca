// SPDX-License-Identifier: Apache-2.0
// The printer's own word over SNMP, end to end: the real netjob, a printer
// on loopback and a real snmpd serving the printer's objects from a state
// file the test changes. Idle asks show a door opened and closed in the
// log and the metrics; supplies and the page counter reach the metrics; a
// job's pages come from the counter even when it rises after the job; a
// job that ends silent or cannot connect carries the printer's reasons;
// an agent that is silent or answers garbage costs the jobs nothing, and
// "off" sends no packet at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hermetic.h"
#include "netjobrig.h"
#include "snmpdrig.h"
#include "snmpprinter.h"
#include "testenv.h"
#include "udppeer.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;

namespace {

class PrinterStatus : public ::testing::Test {
protected:
    World w;
    Printer printer{w, LOOPPRINTER_EXE};
    Server server{w, NETJOB_EXE};
    std::unique_ptr<testenv::SnmpdRig> agent;

    std::string log() const { return w.log() + "/PRT2.log"; }
    std::string prom() const { return netjobrig::MetricsDir(w) + "/PRT2.prom"; }

    void SetUp() override {
        if (!testenv::SnmpdRig::Available()) GTEST_SKIP() << "snmpd is not installed (scripts/packages.sh adds it)";
        agent.reset(new testenv::SnmpdRig(w.tmp()));
        netjobrig::ServeHealthyPrinter(*agent);
        ASSERT_TRUE(agent->start()) << agent->log();
    }

    // The server with SNMP on against the test's agent (extra: settings of
    // the test's own), serving the loopback printer started with
    // printerOptions, or the printer at url.
    void Start(const std::vector<testenv::EnvChange>& extra = {}, const std::string& url = "",
               const std::vector<std::string>& printerOptions = {}) {
        std::vector<testenv::EnvChange> env = netjobrig::SnmpServerEnv(w, *agent);
        env.insert(env.end(), extra.begin(), extra.end());
        if (url.empty()) {
            ASSERT_TRUE(printer.start(printerOptions)) << printer.output();
        }
        ASSERT_TRUE(server.start({"prt2", url.empty() ? printer.url() : url}, env));
        ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    }

    bool MetricsShow(const std::string& text, int timeoutMs = 10000) {
        return testenv::waitFor([&] { return testenv::readFile(prom()).find(text) != std::string::npos; }, timeoutMs);
    }
};

TEST_F(PrinterStatus, IdlePrinterShowsADoorOpenedAndClosedWithItsSupplies) {
    Start();
    ASSERT_TRUE(MetricsShow("netjob_printer_snmp_up{port=\"PRT2\"} 1")) << testenv::readFile(prom()) << agent->log();
    // A reason that is not set has no series.
    EXPECT_EQ(testenv::readFile(prom()).find("netjob_printer_state_reason"), std::string::npos) << testenv::readFile(prom());
    EXPECT_TRUE(MetricsShow("netjob_printer_supply_level_ratio{port=\"PRT2\",index=\"1\",supply=\"Black Toner\","
                            "type=\"toner\",color=\"#000000\"} 0.2500"))
        << testenv::readFile(prom());
    EXPECT_TRUE(MetricsShow("netjob_printer_lifetime_pages_total{port=\"PRT2\"} 1000"));

    agent->setPrinter(3, "08 00", 1000);  // door open
    ASSERT_TRUE(MetricsShow("reason=\"door-open\"} 1", 5000)) << testenv::readFile(prom());
    ASSERT_TRUE(netjobrig::waitForText(log(), "Printer reports door-open: a door is open", 5000));
    agent->setPrinter(3, "00 00", 1000);
    ASSERT_TRUE(netjobrig::waitForText(log(), "Printer no longer reports door-open", 5000));
    EXPECT_TRUE(testenv::waitFor([&] { return testenv::readFile(prom()).find("door-open") == std::string::npos; }, 5000))
        << "a reason that cleared must lose its series: " << testenv::readFile(prom());
    // One line each way, not one per ask.
    size_t opened = 0;
    for (const auto& l : netjobrig::logMessages(log())) opened += l.rfind("W Printer reports door-open", 0) == 0;
    EXPECT_EQ(1u, opened);

    // A healthy job's verdict carries the printer's word and its supplies.
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "hello", 30000);
    EXPECT_EQ("DELIVERED job=1 read=5 acked=5 answer=0'' printer=none supply=toner,25,#000000,'Black Toner'\n", line);
}

// The printer counts a sheet when it leaves, after the connection closed:
// the job's pages are the counter's rise once the printer is idle again
// and the counter holds still.
TEST_F(PrinterStatus, PagesByTheCounterThatRisesAfterTheJob) {
    Start({testenv::setVar("NETJOB_PAGES", "snmp"), testenv::setVar("NETJOB_PAGES_SETTLE", "10"),
           testenv::setVar("NETJOB_TEST_PAGES_STEP_MS", "200"), testenv::setVar("NETJOB_SNMP_INTERVAL", "0")});
    // The printer is busy from the job's start; it prints two sheets after
    // the job arrived, the second late, and only then is idle again.
    agent->setPrinter(4, "00 00", 1000);
    std::thread printing([&] {
        if (!printer.waitForOutput("job 1", 10000)) return;
        agent->setPrinter(4, "00 00", 1001);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        agent->setPrinter(4, "00 00", 1002);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        agent->setPrinter(3, "00 00", 1002);
    });
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), std::string(3000, 'x'), 30000);
    printing.join();
    EXPECT_EQ(0u, line.rfind("DELIVERED job=1 read=3000 acked=3000 pages=2 answer=0''", 0)) << line;
    EXPECT_TRUE(netjobrig::waitForText(log(), "Pages #1 2 by the printer's counter", 2000))
        << testenv::readFile(log());
}

// A job's pages only when the counter settled with the printer idle: a
// printer that warms up, prints for long or stands jammed is waited for,
// a count that does not settle within NETJOB_PAGES_SETTLE is none at all
// (never the last reading), and a counter that settles without moving
// makes the job UNCONFIRMED no-pages. The agent plays the printer's
// states over time from the job's start, in tenths of the real ones.
struct PagesCase {
    const char* name;
    std::vector<testenv::SnmpdRig::PrinterMoment> plan;
    const char* settle;   // NETJOB_PAGES_SETTLE
    const char* status;   // the status line's start
    const char* logged;   // a line of the log
};

void PrintTo(const PagesCase& c, std::ostream* os) { *os << c.name; }

// Six pages, one every 0.6 s, then idle.
std::vector<testenv::SnmpdRig::PrinterMoment> LongJob() {
    std::vector<testenv::SnmpdRig::PrinterMoment> plan;
    for (uint32_t page = 0; page <= 6; ++page) plan.push_back({page * 600, 4, "00 00", 1000 + page});
    plan.push_back({3700, 3, "00 00", 1006});
    return plan;
}

class PagesByTheCounter : public PrinterStatus, public ::testing::WithParamInterface<PagesCase> {};

TEST_P(PagesByTheCounter, OnlyWhenSettledIdle) {
    const PagesCase& c = GetParam();
    Start({testenv::setVar("NETJOB_PAGES", "snmp"), testenv::setVar("NETJOB_PAGES_SETTLE", c.settle),
           testenv::setVar("NETJOB_TEST_PAGES_STEP_MS", "200"), testenv::setVar("NETJOB_SNMP_INTERVAL", "0")});
    agent->planPrinter(c.plan);
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), std::string(3000, 'x'), 60000);
    EXPECT_EQ(0u, line.rfind(c.status, 0)) << line << testenv::readFile(log());
    if (std::string(c.status).find(" pages=") == std::string::npos) {
        EXPECT_EQ(std::string::npos, line.find("pages=")) << line;
    }
    EXPECT_TRUE(netjobrig::waitForText(log(), c.logged, 2000)) << testenv::readFile(log());
}

INSTANTIATE_TEST_SUITE_P(
    Printers, PagesByTheCounter,
    ::testing::Values(
        PagesCase{"WarmsUpThenPrintsTwo",
                  {{0, 5, "00 00", 1000}, {1200, 4, "00 00", 1000}, {1600, 4, "00 00", 1001},
                   {2000, 4, "00 00", 1002}, {2300, 3, "00 00", 1002}},
                  "10", "DELIVERED job=1 read=3000 acked=3000 pages=2 answer=0''", "Pages #1 2 by the printer's counter"},
        PagesCase{"JammedThenPrintsOne",
                  {{0, 1, "04 00", 1000}, {1500, 4, "00 00", 1000}, {1800, 4, "00 00", 1001},
                   {2100, 3, "00 00", 1001}},
                  "10", "DELIVERED job=1 read=3000 acked=3000 pages=1 answer=0''", "Pages #1 1 by the printer's counter"},
        PagesCase{"LongJobWithinTheLimit", LongJob(), "10", "DELIVERED job=1 read=3000 acked=3000 pages=6 answer=0''",
                  "Pages #1 6 by the printer's counter"},
        PagesCase{"LongJobBeyondTheLimit", LongJob(), "2", "DELIVERED job=1 read=3000 acked=3000 answer=0''",
                  "Job #1 pages not known: the printer was still printing after 2 s"},
        // A count no reader holds (CUPS reads it as a C int) is no count.
        PagesCase{"CountNoReaderHolds", {{0, 4, "00 00", 1000}, {600, 3, "00 00", 4294967295u}}, "10",
                  "DELIVERED job=1 read=3000 acked=3000 answer=0''",
                  "Pages #1 not taken: the printer's counter says 4294966295, more than 2147483647"},
        PagesCase{"PrintedNothing", {{0, 3, "00 00", 1000}}, "10",
                  "UNCONFIRMED job=1 read=3000 acked=3000 reason=no-pages rc=0 text='' answer=0''",
                  "Job #1 not confirmed (no-pages): the printer took the job but printed nothing"}),
    [](const ::testing::TestParamInfo<PagesCase>& i) { return std::string(i.param.name); });

// A printer that took the job and never closes, whose agent reports a jam:
// the silent end names the jam to the client and in the log.
TEST_F(PrinterStatus, SilentEndCarriesThePrinterReasons) {
    netjobrig::PeerFault fault;
    fault.holdOpen = true;
    netjobrig::PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    agent->setPrinter(3, "04 00", 1000);  // media-jam
    Start({testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "1"), testenv::setVar("NETJOB_SNMP_INTERVAL", "0")},
          peer.url());
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "page", 30000);
    EXPECT_EQ(0u, line.rfind("UNCONFIRMED job=1 read=4 acked=4 reason=silent", 0)) << line;
    EXPECT_NE(std::string::npos, line.find(" printer=media-jam")) << line;
    EXPECT_TRUE(netjobrig::waitForText(log(), "printer reports media-jam", 2000));
    EXPECT_TRUE(MetricsShow("netjob_jobs_waited_for_attention_total{port=\"PRT2\"} 1"));
}

// The same with the trouble asks at production's pace and an ask just
// before the job that found all well: the silent end is a trouble of its
// own and asks at once, so it names the jam that came since.
TEST_F(PrinterStatus, SilentEndAsksAtOnceThoughTheAgentWasAskedJustBefore) {
    netjobrig::PeerFault fault;
    fault.holdOpen = true;
    netjobrig::PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Start({testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "1"), testenv::setVar("NETJOB_SNMP_INTERVAL", "3600"),
           testenv::unsetVar("NETJOB_TEST_SNMP_TROUBLE_MS")},
          peer.url());
    ASSERT_TRUE(MetricsShow("netjob_printer_snmp_up{port=\"PRT2\"} 1")) << testenv::readFile(prom());
    agent->setPrinter(3, "04 00", 1000);  // media-jam
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "page", 30000);
    EXPECT_EQ(0u, line.rfind("UNCONFIRMED job=1 read=4 acked=4 reason=silent", 0)) << line;
    EXPECT_NE(std::string::npos, line.find(" printer=media-jam")) << line;
}

// An agent that answers but has no printer status (a host's, a switch's)
// says nothing of the printer: the silent end carries no reasons.
TEST_F(PrinterStatus, AgentWithoutThePrinterStatusNamesNoReasons) {
    agent->remove("1.3.6.1.2.1.25.3.5.1.1.1");
    agent->remove("1.3.6.1.2.1.25.3.5.1.2.1");
    netjobrig::PeerFault fault;
    fault.holdOpen = true;
    netjobrig::PeerPrinter peer(fault);
    ASSERT_TRUE(peer.start());
    Start({testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "1"), testenv::setVar("NETJOB_SNMP_INTERVAL", "0")},
          peer.url());
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "page", 30000);
    EXPECT_EQ(0u, line.rfind("UNCONFIRMED job=1 read=4 acked=4 reason=silent", 0)) << line;
    EXPECT_EQ(std::string::npos, line.find(" printer=")) << line;
    EXPECT_TRUE(netjobrig::waitForText(log(), "answers without the printer's status", 2000));
}

// A printer whose print port is closed but whose agent says it is offline:
// the client's WAITING lines say so while netjob retries.
TEST_F(PrinterStatus, ConnectFailureWaitsWithThePrinterReasons) {
    agent->setPrinter(3, "02 00", 1000);  // offline
    const testenv::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0u);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(refusing.port());
    Start({testenv::setVar("NETJOB_OPEN_TIMEOUT", "2"), testenv::setVar("NETJOB_SNMP_INTERVAL", "0")}, url);
    std::vector<std::string> waiting;
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "page", 30000, &waiting);
    EXPECT_EQ(0u, line.rfind("UNDELIVERED job=1 read=4 acked=0 step=open", 0)) << line;
    ASSERT_FALSE(waiting.empty());
    EXPECT_NE(std::string::npos, waiting[0].find(" printer=offline\n")) << waiting[0];
    EXPECT_NE(std::string::npos, line.find(" printer=offline")) << line;
}

// The log's lines that begin with prefix ("W Printer reports ...").
std::vector<std::string> LinesOf(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : netjobrig::logMessages(log))
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// Out of paper in the middle of a job: the printer stops reading and its
// agent reports media-empty. Within seconds the client's WAITING line
// names the reason beside the printer's own count, and the log says so
// once; the job waits beyond the transfer time-out. The person adds paper:
// the job is DELIVERED whole and once, its verdict says the printer
// reports nothing any more, and the log says that the reason cleared.
TEST_F(PrinterStatus, PaperOutShowsMediaEmptyAndPrintsTheJobOnceWhenPaperIsAdded) {
    netjobrig::PaperOut paper(w, *agent);
    paper.runOut();
    Start(paper.serverEnv(), "", paper.printerOptions(65536));
    const std::string data = netjobrig::patternData(8u << 20, 23);
    std::vector<std::string> waiting;
    std::string status;
    std::thread client([&] { status = netjobrig::printJob(w.pipeSocket("PRT2"), data, 60000, &waiting); });
    const bool paused = printer.waitForOutput("job 1 paused after 65536 bytes", 20000);
    const auto pausedAt = std::chrono::steady_clock::now();
    const bool shown = netjobrig::waitForText(log(), "; printer reports: media-empty", 20000);
    const long long shownMs = testenv::msSince(pausedAt);
    // Twice the transfer time-out, and the job still waits for the paper.
    const std::string gauge = "netjob_printer_waiting_seconds{port=\"PRT2\"} ";
    const bool waited = testenv::waitFor(
        [&] {
            const std::string text = testenv::readFile(prom());
            const size_t at = text.find(gauge);
            return at != std::string::npos && std::atoi(text.c_str() + at + gauge.size()) >= 2;
        },
        20000);
    paper.addPaper();
    client.join();
    ASSERT_TRUE(paused) << printer.output();
    ASSERT_TRUE(shown) << testenv::readFile(log());
    EXPECT_LT(shownMs, 10000) << "the reason took long to show";
    EXPECT_TRUE(waited) << testenv::readFile(prom());

    EXPECT_EQ(0u, status.rfind("DELIVERED job=1 read=8388608 acked=8388608 answer=0'' printer=none", 0)) << status;
    ASSERT_TRUE(printer.waitForOutput("job 1 8388608 bytes", 5000)) << printer.output();
    EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == data) << "the job arrived other than whole";
    EXPECT_FALSE(testenv::fileExists(printer.jobPath(2))) << "the job was sent twice";

    ASSERT_FALSE(waiting.empty()) << status;
    unsigned long long acked = 0;
    char tail[64] = "";
    ASSERT_EQ(2, std::sscanf(waiting[0].c_str(),
                             "WAITING job=1 step=send rc=0 text='the printer is not taking data' since=%*u "
                             "acked=%llu %63[^\n]",
                             &acked, tail))
        << waiting[0];
    EXPECT_STREQ("printer=media-empty", tail) << waiting[0];
    EXPECT_LT(acked, 1u << 20) << "the count is the printer's, not the pipe's";

    const auto reported = LinesOf(log(), "W Printer reports media-empty: ");
    EXPECT_EQ(1u, reported.size()) << testenv::readFile(log());
    const auto stalls = LinesOf(log(), "W Printer " + printer.url() + " not taking data: job #1 waits, ");
    ASSERT_EQ(1u, stalls.size()) << testenv::readFile(log());
    EXPECT_NE(std::string::npos, stalls[0].find(" bytes acknowledged; printer reports: media-empty")) << stalls[0];
    EXPECT_EQ(1u, LinesOf(log(), "N Printer no longer reports media-empty: ").size()) << testenv::readFile(log());
    EXPECT_EQ(1u, LinesOf(log(), "N printer took data again after ").size()) << testenv::readFile(log());
}

// Paper that runs out after the job began, just after the agent was asked
// and said all is well: the stall's first WAITING line and its W line name
// the reason, though the trouble asks keep production's pace. The agent is
// asked at the trouble's start, whenever it was asked last.
TEST_F(PrinterStatus, PaperOutAfterTheJobBeganIsNamedWhenTheStallBegins) {
    netjobrig::PaperOut paper(w, *agent);
    std::vector<testenv::EnvChange> env = paper.serverEnv();
    // One idle ask at the start, then none for an hour.
    env.push_back(testenv::setVar("NETJOB_SNMP_INTERVAL", "3600"));
    env.push_back(testenv::setVar("NETJOB_STALL_NOTICE", "2"));
    Start(env, "", paper.printerOptions(65536));
    ASSERT_TRUE(MetricsShow("netjob_printer_snmp_up{port=\"PRT2\"} 1")) << testenv::readFile(prom());
    std::vector<std::string> waiting;
    std::string status;
    std::thread client([&] {
        status = netjobrig::printJob(w.pipeSocket("PRT2"), netjobrig::patternData(1u << 20, 7), 60000, &waiting);
    });
    const bool paused = printer.waitForOutput("job 1 paused after 65536 bytes", 20000);
    paper.runOut();
    const std::string stallLine = "W Printer " + printer.url() + " not taking data: job #1 waits, ";
    const bool stalled = testenv::waitFor([&] { return !LinesOf(log(), stallLine).empty(); }, 20000);
    paper.addPaper();
    client.join();
    ASSERT_TRUE(paused) << printer.output();
    ASSERT_TRUE(stalled) << testenv::readFile(log());
    EXPECT_EQ(0u, status.rfind("DELIVERED job=1 read=1048576 acked=1048576 ", 0)) << status;
    const auto stalls = LinesOf(log(), stallLine);
    ASSERT_EQ(1u, stalls.size()) << testenv::readFile(log());
    EXPECT_NE(std::string::npos, stalls[0].find(" bytes acknowledged; printer reports: media-empty")) << stalls[0];
    ASSERT_FALSE(waiting.empty()) << status;
    EXPECT_EQ(0u, waiting[0].rfind("WAITING job=1 step=send ", 0)) << waiting[0];
    EXPECT_NE(std::string::npos, waiting[0].find(" printer=media-empty\n")) << waiting[0];
}

// An agent that is down when netjob starts is asked again at the next idle
// ask, not only after the back-off: once it is up, its state shows within
// seconds. Its absence is a note, not a warning.
TEST_F(PrinterStatus, AgentDownAtStartIsAskedAgainAtTheNextIdleAsk) {
    agent->stop();
    // The back-off only after three asks running, 3 s apart: the agent is
    // up again well before the third.
    Start({testenv::setVar("NETJOB_SNMP_INTERVAL", "3")});
    const std::string agentAt = "127.0.0.1:" + std::to_string(agent->port());
    ASSERT_TRUE(testenv::waitFor([&] { return !LinesOf(log(), "N no SNMP agent at " + agentAt + " (rc=").empty(); },
                                 10000))
        << testenv::readFile(log());
    ASSERT_TRUE(agent->restart()) << agent->log();
    EXPECT_TRUE(MetricsShow("netjob_printer_snmp_up{port=\"PRT2\"} 1", 15000)) << testenv::readFile(prom());
    EXPECT_TRUE(testenv::waitFor([&] { return !LinesOf(log(), "N Printer's SNMP agent " + agentAt + " answers").empty(); },
                                 5000))
        << testenv::readFile(log());
    EXPECT_TRUE(LinesOf(log(), "W Printer's SNMP agent").empty()) << testenv::readFile(log());
}

// A UDP relay of the test's own in front of the agent that holds every
// request for delayMs before it passes it on: an agent that answers
// slowly. It counts the requests.
class SlowRelay {
public:
    SlowRelay(uint16_t agentPort, int delayMs) : up_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(agentPort);
        connect(up_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval upTv{3, 0};
        setsockopt(up_, SOL_SOCKET, SO_RCVTIMEO, &upTv, sizeof upTv);
        peer_.reset(new testenv::UdpPeer([this, delayMs](testenv::UdpPeer& peer, const testenv::UdpPeer::Datagram& d) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            send(up_, d.bytes, d.n, 0);
            char buf[2048];
            const ssize_t m = recv(up_, buf, sizeof buf, 0);
            if (m > 0) peer.reply(d, buf, static_cast<size_t>(m));
        }));
    }
    ~SlowRelay() {
        peer_.reset();
        close(up_);
    }
    uint16_t port() const { return peer_->port(); }
    int requests() const { return peer_->requests(); }

private:
    int up_;
    std::unique_ptr<testenv::UdpPeer> peer_;
};

// An agent that answers each request in 0.45 s, with eight supplies: the
// walk between jobs takes some 25 requests. A job that arrives during it
// starts within one request's time-out (3 s here), not after the walk,
// and the walk goes on after the job.
TEST_F(PrinterStatus, AJobArrivingDuringASlowSuppliesWalkStartsAtOnce) {
    const std::string supplies = "1.3.6.1.2.1.43.11.1.1";
    for (int i = 2; i <= 8; ++i) {
        const std::string row = ".1." + std::to_string(i);
        agent->set(supplies + ".3" + row, "integer", "1");
        agent->set(supplies + ".5" + row, "integer", "3");
        agent->set(supplies + ".6" + row, "string", "Toner " + std::to_string(i));
        agent->set(supplies + ".8" + row, "integer", "2000");
        agent->set(supplies + ".9" + row, "integer", "500");
    }
    SlowRelay relay(agent->port(), 450);
    // One idle ask and walk at the start, then none for an hour.
    Start({testenv::setVar("NETJOB_SNMP_PORT", std::to_string(relay.port())),
           testenv::setVar("NETJOB_SNMP_INTERVAL", "3600")});
    ASSERT_TRUE(testenv::waitFor([&] { return relay.requests() >= 4; }, 10000)) << relay.requests();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "hello", 30000);
    const long long ms = testenv::msSince(t0);
    EXPECT_EQ(0u, line.rfind("DELIVERED job=1 read=5 acked=5 ", 0)) << line;
    EXPECT_LT(ms, 3000) << "the job waited for the agent's walk";
    EXPECT_LT(relay.requests(), 20) << "the walk was over before the job";
    EXPECT_TRUE(MetricsShow("\"Toner 8\"", 30000)) << testenv::readFile(prom());
}

// The agent's settings are read once, with the pump's clocks: each refused
// value costs one "E" line (also with SNMP off, which sends nothing), and a
// number without a unit reads without a stray blank.
TEST(PrinterStatusSettings, EachRefusedSettingCostsOneLine) {
    World w;
    Server server{w, NETJOB_EXE};
    const testenv::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0u);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(refusing.port());
    ASSERT_TRUE(server.start({"prt2", url},
                             {testenv::setVar("NETJOB_SNMP", "off"), testenv::setVar("NETJOB_SNMP_TIMEOUT", "abc"),
                              testenv::setVar("NETJOB_SNMP_INTERVAL", "-1"),
                              testenv::setVar("NETJOB_PAGES_SETTLE", "1m"),
                              testenv::setVar("NETJOB_SNMP_PORT", "abc")}));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
    std::vector<std::string> errors;
    for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log"))
        if (l[0] == 'E') errors.push_back(l);
    const std::vector<std::string> expected = {
        "E Invalid NETJOB_SNMP_TIMEOUT 'abc' (1 to 60000 ms): the SNMP time-out is 1000 ms",
        "E Invalid NETJOB_SNMP_INTERVAL '-1' (0 to 86400 s): the idle SNMP interval (0: none) is 60 s",
        "E Invalid NETJOB_PAGES_SETTLE '1m' (0 to 3600 s): the page count settle time is 120 s",
        "E Invalid NETJOB_SNMP_PORT 'abc' (1 to 65535): the SNMP port is 161",
    };
    EXPECT_EQ(expected, errors);
}

// A UDP peer of the test's own at a free port of 127.0.0.1 that counts the
// requests and answers each with garbage, or not at all.
class CountingAgent {
public:
    explicit CountingAgent(bool garbage)
        : peer_([garbage](testenv::UdpPeer& peer, const testenv::UdpPeer::Datagram& d) {
              if (!garbage) return;
              const char junk[] = "\x30\x84\xff\xff\xff\xff\x02\x01";
              peer.reply(d, junk, sizeof junk - 1);
              peer.reply(d, d.bytes, d.n);
          }) {}
    uint16_t port() const { return peer_.port(); }
    int requests() const { return peer_.requests(); }

private:
    testenv::UdpPeer peer_;
};

// Jobs on a healthy printer whose agent is silent, answers garbage, or is
// not to be asked: every job is delivered at once; a printer without an
// agent is no fault: one "N" line says its state comes from TCP alone, and
// the agent is asked a few times and then left alone for the back-off;
// "off" sends nothing.
TEST(PrinterStatusAgents, BadOrSilentAgentsCostTheJobsNothingAndOffSendsNothing) {
    const struct {
        const char* name;
        const char* mode;
        bool garbage;
        int mostRequests;  // three asks, each with its one retransmission
        const char* note;  // after "N no SNMP agent at 127.0.0.1:PORT "
    } rows[] = {
        {"off", "off", false, 0, nullptr},
        {"silent agent", "auto", false, 6, "(rc=140 Connection timed out)"},
        {"garbage agent", "auto", true, 6, "(rc=200 answers that are not SNMP)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        Printer printer{w, LOOPPRINTER_EXE};
        Server server{w, NETJOB_EXE};
        CountingAgent agent(row.garbage);
        ASSERT_TRUE(printer.start());
        ASSERT_TRUE(server.start({"prt2", printer.url()},
                                 {testenv::setVar("NETJOB_SNMP", row.mode),
                                  testenv::setVar("NETJOB_SNMP_PORT", std::to_string(agent.port())),
                                  testenv::setVar("NETJOB_SNMP_TIMEOUT", "300"),
                                  testenv::setVar("NETJOB_SNMP_INTERVAL", "1")}));
        ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
        for (int job = 1; job <= 3; ++job) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "abc", 30000);
            EXPECT_EQ("DELIVERED job=" + std::to_string(job) + " read=3 acked=3 answer=0''\n", line);
            EXPECT_LT(testenv::msSince(t0), 2000) << "a job waited for the agent";
        }
        // Idle asks come every second; a silent agent is left alone for minutes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_LE(agent.requests(), row.mostRequests);
        std::vector<std::string> lines;
        for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log"))
            if (l.find("SNMP") != std::string::npos) lines.push_back(l);
        if (row.note) {
            const std::string note = "N no SNMP agent at 127.0.0.1:" + std::to_string(agent.port()) + " " + row.note +
                                     ": the printer's state comes from TCP alone";
            EXPECT_EQ(std::vector<std::string>{note}, lines);
            EXPECT_GE(agent.requests(), 1);
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
}

}  // namespace
