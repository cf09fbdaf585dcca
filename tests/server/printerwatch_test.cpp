// SPDX-License-Identifier: Apache-2.0
// A printer that does not answer, one that waits for a person, one that
// goes away and one that dies while idle, each with the real netjob between
// the real pipe client and a printer of the test's own: what the client,
// the log and the metrics see, and that half a job is never printed twice.
// Every clock is set small.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A listener on 127.0.0.1 at port (0: a free one); its accept queue filled
// when silent, so that a connect to it gets no answer.
int listenOn(uint16_t port, bool silent) {
    // Close-on-exec: a server started later must not hold it open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(fd, silent ? 0 : 8) != 0) {
        close(fd);
        return -1;
    }
    if (silent) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
        for (int i = 0; i < 4; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a);  // held until the process ends
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fd;
}

uint16_t portOf(int fd) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

std::vector<std::string> notes(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : netjobrig::logMessages(log))
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// The environment of a server with small clocks and a metrics directory.
std::vector<testenv::EnvChange> smallClocks(const World& w, std::vector<testenv::EnvChange> more) {
    testenv::makeDirs(w.file("metrics"));
    std::vector<testenv::EnvChange> env = {
        testenv::setVar("NETJOB_JOB_PAUSE", "0"),          testenv::setVar("NETJOB_METRICS_DIR", w.file("metrics")),
        testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "1"),   testenv::setVar("NETJOB_CONNECT_TIMEOUT", "1"),
        testenv::setVar("NETJOB_STALL_NOTICE", "1"),       testenv::setVar("NETJOB_TEST_PENDING_NOTICE", "1"),
        testenv::setVar("NETJOB_TEST_WAITING_MS", "60000"),
    };
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

std::string prom(const World& w) { return testenv::readFile(w.file("metrics") + "/PRT2.prom"); }

}  // namespace

// An unplugged printer: the connect gets no answer. The client hears of it
// after the pending notice (1 s), the log and the metrics once the attempt
// ends after the connect time-out (2 s), with the real time of the outage; the job
// fails after the open time-out, not the host's two minutes.
TEST(PrinterWatch, ConnectWithoutAnswerShowsWithinSeconds) {
    World w;
    const int silent = listenOn(0, true);
    ASSERT_GE(silent, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(portOf(silent));
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", url}, smallClocks(w, {testenv::setVar("NETJOB_OPEN_TIMEOUT", "4"),
                                                              testenv::setVar("NETJOB_CONNECT_TIMEOUT", "2")})));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string log = w.log() + "/PRT2.log";
    std::vector<std::string> waiting;
    std::string status;
    const auto start = Clock::now();
    std::thread client([&] { status = netjobrig::printJob(w.pipeSocket("PRT2"), "job", 60000, &waiting); });
    EXPECT_TRUE(netjobrig::waitForText(log, "unreachable: timed out", 5000)) << testenv::readFile(log);
    const long seenMs = msSince(start);
    EXPECT_NE(prom(w).find("netjob_printer_up{port=\"PRT2\"} 0"), std::string::npos) << prom(w);
    client.join();
    EXPECT_LT(seenMs, 4000);
    EXPECT_LT(msSince(start), 15000);
    EXPECT_EQ(status.rfind("UNDELIVERED job=1 read=3 acked=0 step=open rc=140 ", 0), 0u) << status;
    ASSERT_GE(waiting.size(), 2u);
    EXPECT_EQ(waiting[0], "WAITING job=1 step=open rc=140 text='no answer from the printer yet' since=1\n");
    // The outage began with the first attempt, not at its end.
    EXPECT_EQ(waiting[1], "WAITING job=1 step=open rc=140 text='Connection timed out' since=2\n");
    const auto w1 = notes(log, "W Printer ");
    ASSERT_EQ(w1.size(), 1u) << testenv::readFile(log);
    EXPECT_EQ(w1[0], "W Printer " + url + " unreachable: timed out (rc=140 Connection timed out)");
    close(silent);
}

// A name that does not resolve yet, then does (a private hosts file bound
// over /etc/hosts in a mount namespace of the server's own): the look-up
// failure is an outage like any other, retried and shown with the
// resolver's reason, and the job is delivered once the name resolves.
TEST(PrinterWatch, NameThatResolvesLaterIsRetried) {
    World w;
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start());
    const std::string hosts = w.file("hosts");
    testenv::writeFile(hosts, "127.0.0.1 localhost\n");
    const std::string probe = testenv::runProcess(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", "mount --bind \"$0\" /etc/hosts", hosts},
        w.env(), w.cwd(), "", 20).exitCode == 0 ? "" : "no";
    if (!probe.empty()) GTEST_SKIP() << "no private hosts file here: needs root and mount namespaces";
    const std::string url = "tcp://printer.netjob.test:" + std::to_string(printer.port());
    Server server(w, "/usr/bin/unshare");
    ASSERT_TRUE(server.start({"-m", "--propagation", "private", "sh", "-c",
                              "mount --bind \"$0\" /etc/hosts && exec \"$1\" prt2 \"$2\"", hosts, NETJOB_EXE, url},
                             smallClocks(w, {testenv::setVar("NETJOB_OPEN_TIMEOUT", "60")})));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string log = w.log() + "/PRT2.log";
    std::vector<std::string> waiting;
    std::string status;
    const std::string data = netjobrig::patternData(50000, 7);
    std::thread client([&] { status = netjobrig::printJob(w.pipeSocket("PRT2"), data, 60000, &waiting); });
    EXPECT_TRUE(netjobrig::waitForText(log, "unreachable: host not found", 5000)) << testenv::readFile(log);
    // The file is rewritten in place: the bind mount shows its new text.
    testenv::writeFile(hosts, "127.0.0.1 localhost\n127.0.0.1 printer.netjob.test\n");
    client.join();
    EXPECT_EQ(status, "DELIVERED job=1 read=50000 acked=50000 answer=0''\n");
    ASSERT_GE(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].rfind("WAITING job=1 step=open rc=124 text='", 0), 0u) << waiting[0];
    EXPECT_EQ(waiting[0].find("text='No such"), std::string::npos) << "the resolver's reason: " << waiting[0];
    EXPECT_EQ(notes(log, "N printer reachable again after ").size(), 1u) << testenv::readFile(log);
    EXPECT_TRUE(printer.waitForOutput("job 1 50000 bytes", 5000));
    server.child().signal(SIGTERM);
    server.child().wait(10000);
}

// Out of paper for longer than the transfer time-out: the printer stops
// reading (its window closes, its host answers the probes) and reads on
// four time-outs later. The job waits and is DELIVERED, whole and once;
// the client hears of the stall with the printer's own count, the log has
// one W line and one N line, the metrics count the stall.
TEST(PrinterWatch, PaperOutLongerThanTheTransferTimeoutPrintsTheJobOnce) {
    World w;
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start({"--pause-after", "65536", "--pause-ms", "4000", "--receive-buffer", "16384"}));
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", printer.url()}, smallClocks(w, {})));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string log = w.log() + "/PRT2.log";
    const std::string data = netjobrig::patternData(8u << 20, 9);
    std::vector<std::string> waiting;
    std::string status;
    std::thread client([&] { status = netjobrig::printJob(w.pipeSocket("PRT2"), data, 60000, &waiting); });
    EXPECT_TRUE(netjobrig::waitForText(log, "not taking data", 5000)) << testenv::readFile(log);
    std::string during;
    testenv::waitFor(
        [&] {
            during = prom(w);
            return during.find("netjob_jobs_stalled_total{port=\"PRT2\"} 1") != std::string::npos;
        },
        3000);
    client.join();
    EXPECT_EQ(status, "DELIVERED job=1 read=8388608 acked=8388608 answer=0''\n");
    ASSERT_TRUE(printer.waitForOutput("job 1 8388608 bytes", 5000)) << printer.output();
    EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == data);
    EXPECT_FALSE(testenv::fileExists(printer.jobPath(2))) << "the job was sent twice";
    ASSERT_GE(waiting.size(), 1u);
    unsigned long long acked = 0;
    ASSERT_EQ(std::sscanf(waiting[0].c_str(),
                          "WAITING job=1 step=send rc=0 text='the printer is not taking data' since=1 acked=%llu", &acked),
              1)
        << waiting[0];
    EXPECT_LT(acked, 1u << 20) << "the count is the printer's, not the pipe's";
    const auto stalls = notes(log, "W Printer ");
    ASSERT_EQ(stalls.size(), 1u) << testenv::readFile(log);
    EXPECT_EQ(stalls[0].rfind("W Printer " + printer.url() + " not taking data: job #1 waits, ", 0), 0u) << stalls[0];
    const auto again = notes(log, "N printer took data again after ");
    ASSERT_EQ(again.size(), 1u) << testenv::readFile(log);
    EXPECT_NE(during.find("netjob_jobs_stalled_total{port=\"PRT2\"} 1"), std::string::npos) << during;
    const std::string after = prom(w);
    EXPECT_NE(after.find("netjob_printer_waiting_seconds{port=\"PRT2\"} 0"), std::string::npos) << after;
    EXPECT_NE(after.find("netjob_jobs_stalled_total{port=\"PRT2\"} 1"), std::string::npos) << after;
}

// An idle printer that dies and comes back: with the idle check on, the
// log has the W line and the N line and the gauge follows, without a job.
TEST(PrinterWatch, IdleCheckSeesThePrinterDieAndComeBack) {
    World w;
    int printer = listenOn(0, false);
    ASSERT_GE(printer, 0);
    const uint16_t port = portOf(printer);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    Server server(w, NETJOB_EXE);
    ASSERT_TRUE(server.start({"prt2", url}, smallClocks(w, {testenv::setVar("NETJOB_PROBE_INTERVAL", "1")})));
    ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
    const std::string log = w.log() + "/PRT2.log";
    EXPECT_TRUE(testenv::waitFor([&] { return prom(w).find("netjob_printer_up{port=\"PRT2\"} 1") != std::string::npos; },
                                 5000))
        << prom(w);
    // Each check's connect was closed without a byte.
    const int seen = accept(printer, nullptr, nullptr);
    ASSERT_GE(seen, 0);
    char byte = 0;
    EXPECT_EQ(recv(seen, &byte, 1, 0), 0);
    close(seen);
    close(printer);
    EXPECT_TRUE(netjobrig::waitForText(log, "unreachable: refused", 5000)) << testenv::readFile(log);
    EXPECT_NE(prom(w).find("netjob_printer_up{port=\"PRT2\"} 0"), std::string::npos) << prom(w);
    printer = listenOn(port, false);
    ASSERT_GE(printer, 0) << "the port was taken meanwhile";
    EXPECT_TRUE(netjobrig::waitForText(log, "printer reachable again after ", 5000)) << testenv::readFile(log);
    EXPECT_NE(prom(w).find("netjob_printer_up{port=\"PRT2\"} 1"), std::string::npos) << prom(w);
    EXPECT_EQ(notes(log, "W Printer ").size(), 1u) << "one W line per outage: " << testenv::readFile(log);
    close(printer);
    server.child().signal(SIGTERM);
    server.child().wait(10000);
}

// A printer seen down by a job comes back while no job runs: it is checked
// again while it is down (at least every down-check interval, also with
// the idle check off or slower), and shows as up, with its N line, without
// a job. Before anything tried it, its state is unknown: no sample.
TEST(PrinterWatch, PrinterBackFromAnOutageShowsUpWithoutAJob) {
    const struct {
        const char* name;
        const char* probe;  // NETJOB_PROBE_INTERVAL
    } cases[] = {
        {"idle check off", "0"},
        {"idle check slower than the down check", "3600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        // The printer's port, bound but not listening: connects are refused
        // and nobody else can take the port before the printer comes back.
        const int printer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(printer, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
        const uint16_t port = portOf(printer);
        Server server(w, NETJOB_EXE);
        ASSERT_TRUE(server.start({"prt2", "tcp://127.0.0.1:" + std::to_string(port)},
                                 smallClocks(w, {testenv::setVar("NETJOB_PROBE_INTERVAL", c.probe),
                                                 testenv::setVar("NETJOB_OPEN_TIMEOUT", "1"),
                                                 testenv::setVar("NETJOB_TEST_DOWN_CHECK_MS", "500")})));
        ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
        EXPECT_EQ(prom(w).find("netjob_printer_up"), std::string::npos) << "nothing tried yet: " << prom(w);
        const std::string line = netjobrig::printJob(w.pipeSocket("PRT2"), "page", 30000);
        EXPECT_EQ(0u, line.rfind("UNDELIVERED job=1 read=4 acked=0 step=open", 0)) << line;
        EXPECT_NE(prom(w).find("netjob_printer_up{port=\"PRT2\"} 0"), std::string::npos) << prom(w);
        ASSERT_EQ(listen(printer, 8), 0);
        const std::string log = w.log() + "/PRT2.log";
        EXPECT_TRUE(netjobrig::waitForText(log, "printer reachable again after ", 5000)) << testenv::readFile(log);
        EXPECT_TRUE(testenv::waitFor(
            [&] { return prom(w).find("netjob_printer_up{port=\"PRT2\"} 1") != std::string::npos; }, 5000))
            << prom(w);
        close(printer);
        server.child().signal(SIGTERM);
        server.child().wait(10000);
    }
}

// A printer that stops reading, in two places of the job and with a limit
// on the wait or without one: while the pump still sends, and after every
// byte was handed over and the half-close sent (the answer wait). Without
// a limit the job is waited for past the transfer time-out and delivered
// whole and once; with NETJOB_ATTENTION_TIMEOUT the wait ends there and
// the job is cut, the client hearing it only after the printer did.
TEST(PrinterWatch, StallWaitsInBothPlacesAndEndsAtTheAttentionLimit) {
    const struct {
        const char* name;
        size_t bytes;          // the job
        const char* pauseMs;   // the printer reads on after this ("" never)
        const char* attention; // NETJOB_ATTENTION_TIMEOUT
        const char* expected;  // the start of the verdict line
    } cases[] = {
        {"paper out after the half-close, added later", 200u << 10, "6000", "0", "DELIVERED job=1 read=204800"},
        {"paper out while sending, never added, a limit of 2 s", 8u << 20, "", "2", "UNDELIVERED job=1 "},
        {"paper out after the half-close, never added, a limit of 2 s", 200u << 10, "", "2", "UNDELIVERED job=1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        Printer printer(w, LOOPPRINTER_EXE);
        std::vector<std::string> args = {"--pause-after", "65536", "--receive-buffer", "16384"};
        if (c.pauseMs[0] != '\0') args.insert(args.end(), {"--pause-ms", c.pauseMs});
        ASSERT_TRUE(printer.start(args));
        Server server(w, NETJOB_EXE);
        ASSERT_TRUE(
            server.start({"prt2", printer.url()},
                         // A loaded machine's printer may take more than a second to close once it read all.
                         smallClocks(w, {testenv::setVar("NETJOB_ATTENTION_TIMEOUT", c.attention),
                                         testenv::setVar("NETJOB_TRANSFER_TIMEOUT", "3")})));
        ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2")));
        const std::string log = w.log() + "/PRT2.log";
        const std::string data = netjobrig::patternData(c.bytes, 5);
        std::vector<std::string> waiting;
        const std::string status = netjobrig::printJob(w.pipeSocket("PRT2"), data, 60000, &waiting);
        EXPECT_EQ(status.rfind(c.expected, 0), 0u) << status << testenv::readFile(log);
        EXPECT_FALSE(waiting.empty()) << "the client heard of the stall: " << status;
        EXPECT_EQ(notes(log, "W Printer ").size(), 1u) << testenv::readFile(log);
        const bool delivered = status.rfind("DELIVERED", 0) == 0;
        EXPECT_EQ(notes(log, "N printer took data again after ").size(), delivered ? 1u : 0u) << testenv::readFile(log);
        EXPECT_NE(prom(w).find("netjob_printer_waiting_seconds{port=\"PRT2\"} 0"), std::string::npos) << prom(w);
        if (delivered) {
            ASSERT_TRUE(printer.waitForOutput("job 1 ", 5000)) << printer.output();
            EXPECT_TRUE(testenv::readFile(printer.jobPath(1)) == data) << "the job arrived whole";
        }
        EXPECT_FALSE(testenv::fileExists(printer.jobPath(2))) << "the job was sent twice";
    }
}
