// SPDX-License-Identifier: Apache-2.0
// Start-up, command line and stop handling of the real netjob executable:
// exit codes, which log file gets which exact lines, the console output,
// texts longer than their fields, and stop signals at any moment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "hermetic.h"
#include "netjobrig.h"
#include "testenv.h"

using netjobrig::LogLine;
using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;
using testenv::setVar;
using testenv::unsetVar;

namespace {

const std::string kBanner = "NETJOB V3.12 OS2 - (C) Copyright the NETJOB developers 1996, 2024";

// Every line of a log the server wrote: the exact prefix with this
// process's id, the name NETJOB, and CR LF at the end.
void ExpectLogForm(const std::string& path, pid_t pid) {
    for (const LogLine& l : netjobrig::readLog(path)) {
        EXPECT_TRUE(l.wellFormed) << path << ": " << l.raw;
        EXPECT_EQ(l.name, "NETJOB") << l.raw;
        EXPECT_EQ(l.pid, netjobrig::pidHex(pid)) << l.raw;
    }
}

std::string Lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

// The resolver's reason for a host it does not know may change from one
// look-up to the next (a name server that answers "no such name" once and
// times out the next time), so log lines are compared with that reason
// replaced by a mark; the mark stands only for a reason that is there.
static const std::string kResolverReason = "<the resolver's reason>";

static std::string WithResolverReasonMarked(const std::vector<std::string>& lines) {
    std::string s;
    for (std::string l : lines) {
        const std::string from = " not found now (rc=124 ";
        const size_t at = l.find(from);
        const size_t end = at == std::string::npos ? at : l.find(')', at + from.size());
        if (l.rfind("W Printer host of ", 0) == 0 && end != std::string::npos && end > at + from.size())
            l.replace(at + from.size(), end - at - from.size(), kResolverReason);
        s += l + "\n";
    }
    return s;
}

// Runs netjob with args in the world. A server that comes to serve its pipe
// is stopped with SIGINT; the result is its exit code (-1 when it neither
// ended nor served).
struct RunResult {
    int exitCode = -1;
    bool served = false;
    pid_t pid = -1;
    std::string out;
    std::string err;
};

RunResult RunNetjob(const World& w, const std::vector<std::string>& args, const std::string& pipeSocket,
              const std::vector<testenv::EnvChange>& env = {}) {
    RunResult r;
    Server s(w, NETJOB_EXE);
    if (!s.start(args, env)) return r;
    r.pid = s.pid();
    if (!pipeSocket.empty() && s.waitServing(pipeSocket)) {
        r.served = true;
        s.child().signal(SIGINT);
    }
    if (s.child().wait(15000)) r.exitCode = s.child().exitCode();
    r.out = s.output();
    r.err = s.errors();
    return r;
}

}  // namespace

TEST(NetjobStartup, NoArgumentPrintsBannerAndUsageAndLogsNothing) {
    World w;
    testenv::ProcResult r = testenv::runProcess({NETJOB_EXE}, w.env(), w.cwd());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, testenv::readFile(std::string(NETJOB_TEST_DATA) + "/netjob_usage.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(testenv::fileExists(w.log() + "/netjob.log"));
    EXPECT_FALSE(testenv::fileExists(w.cwd() + "/netjob.log"));
}

// The command-line table: which pipe, port, URL and log file an argument
// gives, or which refusal.
// The line behind "DosCreateNPipe rc=3" for a name that cannot be served.
std::string BadNameHint(const std::string& pipeName) {
    return "E " + pipeName + ": not a pipe name that can be served: no part of it may be empty, \".\" or \"..\"";
}

struct StartupCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string logFile;             // below the log directory
    std::string pipeSocket;          // below KXRUNDIR; empty when refused
    std::vector<std::string> lines;  // the whole log file, "L message"
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class NetjobCommandLine : public ::testing::TestWithParam<StartupCase> {};

TEST_P(NetjobCommandLine, GivesPipePortUrlAndLogFile) {
    const StartupCase& c = GetParam();
    World w;
    RunResult r = RunNetjob(w, c.args, c.pipeSocket.empty() ? "" : w.run() + "/" + c.pipeSocket);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.served, !c.pipeSocket.empty());
    const std::string log = w.log() + "/" + c.logFile;
    EXPECT_EQ(WithResolverReasonMarked(netjobrig::logMessages(log)), Lines(c.lines));
    ExpectLogForm(log, r.pid);
    if (c.exitCode == 0) {
        // A good start-up leaves the start-up log unwritten, and the pipe
        // goes with the server.
        EXPECT_FALSE(testenv::fileExists(w.log() + "/netjob.log"));
        EXPECT_FALSE(testenv::fileExists(w.run() + "/" + c.pipeSocket));
        EXPECT_NE(r.out.find("SigInt Shutdown\r\n"), std::string::npos) << r.out;
    } else {
        // A refusal happens before the port's own log file is chosen.
        EXPECT_EQ(testenv::readFile(w.log() + "/netjob.log").find("NETJOB V3.12"), std::string::npos);
    }
}

// The resolver's reason when this machine's resolver does not know the
// URL's host now, for both families; empty when it does (the start-up
// warns about one it does not; a test machine may or may not know "prt2").
static std::string HostUnknownBecause(const std::string& url) {
    size_t from = url.find("://") + 3;
    std::string host = url[from] == '[' ? url.substr(from + 1, url.find(']', from) - from - 1)
                                        : url.substr(from, url.find_first_of(":/", from) - from);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return gai_strerror(rc);
    freeaddrinfo(list);
    return "";
}

static std::vector<std::string> Served(const std::string& pipe, const std::string& url) {
    std::vector<std::string> lines = {"I " + kBanner, "N Port " + pipe + " -> " + url};
    if (!HostUnknownBecause(url).empty())
        lines.push_back("W Printer host of " + url + " not found now (rc=124 " + kResolverReason +
                        "); each job looks it up again");
    // The port is registered once its pipe exists.
    lines.push_back("N New: " + pipe);
    lines.push_back("I SigInt Shutdown");
    lines.push_back("S Total Jobs: 0  Bytes: 0");
    return lines;
}

static const std::string kUrlForm =
    " (expected tcp://HOST:PORT: HOST a name, an IPv4 address or an [IPv6 address], PORT 1 to 65535, nothing after "
    "it)";

INSTANTIATE_TEST_SUITE_P(
    Table, NetjobCommandLine,
    ::testing::Values(
        // A port whose name begins with "-" is served by its full pipe name
        // (the bare name reads as an option and is refused).
        StartupCase{"DashPortByItsPipeName",
                    {"\\pipe\\-L", "tcp://127.0.0.1:9"},
                    0,
                    "-L.log",
                    "PIPE/-L",
                    Served("\\PIPE\\-L", "tcp://127.0.0.1:9")},
        StartupCase{"BarePortName", {"prt2"}, 0, "PRT2.log", "PIPE/PRT2", Served("\\PIPE\\PRT2", "tcp://prt2:9100")},
        StartupCase{"MixedCaseUrlUsedAsTyped",
                    {"\\pipe\\prt2", "tcp://LaserJet.Example.COM:9100"},
                    0,
                    "PRT2.log",
                    "PIPE/PRT2",
                    Served("\\PIPE\\PRT2", "tcp://LaserJet.Example.COM:9100")},
        StartupCase{"TwoLevelsBelowPrefix",
                    {"\\pipe\\spool\\prt2"},
                    0,
                    "PRT2.log",
                    "PIPE/SPOOL/PRT2",
                    Served("\\PIPE\\SPOOL\\PRT2", "tcp://prt2:9100")},
        StartupCase{"SlashIsNoPipeSeparatorForThePortName",
                    {"a/b", "tcp://127.0.0.1:9"},
                    0,
                    "A/B.log",
                    "PIPE/A/B",
                    Served("\\PIPE\\A/B", "tcp://127.0.0.1:9")},
        // The printer URL, typed or made from the port name: a port outside
        // 1..65535 or a broken form is refused at start (before: port 0 was
        // tried for 900 s per job, 98427 reached port 32891).
        StartupCase{"UrlHighestPort",
                    {"prt2", "tcp://127.0.0.1:65535"},
                    0,
                    "PRT2.log",
                    "PIPE/PRT2",
                    Served("\\PIPE\\PRT2", "tcp://127.0.0.1:65535")},
        StartupCase{"UrlWithoutPort", {"prt2", "tcp://printer"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer" + kUrlForm}},
        StartupCase{"UrlPortZero", {"prt2", "tcp://printer:0"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer:0" + kUrlForm}},
        StartupCase{"UrlPortMinusOne", {"prt2", "tcp://printer:-1"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer:-1" + kUrlForm}},
        StartupCase{"UrlPortAboveHighest", {"prt2", "tcp://printer:65536"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer:65536" + kUrlForm}},
        StartupCase{"UrlPortTypo", {"prt2", "tcp://printer:98427"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer:98427" + kUrlForm}},
        StartupCase{"UrlWithoutScheme", {"prt2", "printer:9100"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL printer:9100" + kUrlForm}},
        StartupCase{"UrlUnknownScheme", {"prt2", "nosuchscheme://printer:9100"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL nosuchscheme://printer:9100" + kUrlForm}},
        // Only tcp://HOST:PORT: every other part or scheme was served before
        // and reached another port, another protocol or dropped a part.
        StartupCase{"UrlJunkAfterPort", {"prt2", "tcp://printer:9100junk"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer:9100junk" + kUrlForm}},
        StartupCase{"UrlLetterOInPort", {"prt2", "tcp://printer:91O0"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer:91O0" + kUrlForm}},
        StartupCase{"UrlPath", {"prt2", "tcp://printer:9100/queue"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer:9100/queue" + kUrlForm}},
        StartupCase{"UrlQuery", {"prt2", "tcp://printer:9100?q=1"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://printer:9100?q=1" + kUrlForm}},
        StartupCase{"UrlUserPart", {"prt2", "tcp://user@printer:9100"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://user@printer:9100" + kUrlForm}},
        StartupCase{"UrlUdp", {"prt2", "udp://printer:9100"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL udp://printer:9100" + kUrlForm}},
        StartupCase{"UrlHttp", {"prt2", "http://printer:9100"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL http://printer:9100" + kUrlForm}},
        StartupCase{"UrlIpv6Literal",
                    {"prt2", "tcp://[::1]:9100"},
                    0,
                    "PRT2.log",
                    "PIPE/PRT2",
                    Served("\\PIPE\\PRT2", "tcp://[::1]:9100")},
        StartupCase{"DefaultUrlOfSlashPortNameHasNoPort", {"a/b"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://a/b:9100" + kUrlForm}},
        StartupCase{"DefaultUrlOfPortNameWithColon", {"a:b"}, 2, "netjob.log", "",
                    {"E Invalid Printer URL tcp://a:b:9100" + kUrlForm}},
        // A "%" would be expanded from the environment in the log's path.
        StartupCase{"PercentInPortName", {"%X%"}, 2, "netjob.log", "",
                    {"E Invalid Port Name '%X%' (a % is not allowed)"}},
        StartupCase{"PercentInPipeName", {"\\pipe\\%tmp%\\prt2"}, 2, "netjob.log", "",
                    {"E Invalid Pipename \\PIPE\\%TMP%\\PRT2 (a % is not allowed)"}},
        StartupCase{"PrefixOnly", {"\\PIPE\\"}, 2, "netjob.log", "", {"E Invalid Port Name ''"}},
        StartupCase{"EmptyArgument", {""}, 2, "netjob.log", "", {"E Invalid Port Name ''"}},
        StartupCase{"TrailingBackslash", {"\\pipe\\spool\\"}, 2, "netjob.log", "", {"E Invalid Port Name ''"}},
        StartupCase{"NotBelowPipePrefix", {"C:\\x"}, 2, "netjob.log", "", {"E Invalid Pipename C:\\X"}},
        StartupCase{"DotDotComponent", {"\\pipe\\..\\x"}, 3, "netjob.log", "", {"E DosCreateNPipe rc=3 \\PIPE\\..\\X", BadNameHint("\\PIPE\\..\\X")}},
        StartupCase{"DotComponent", {"\\pipe\\.\\x"}, 3, "netjob.log", "", {"E DosCreateNPipe rc=3 \\PIPE\\.\\X", BadNameHint("\\PIPE\\.\\X")}},
        StartupCase{"EmptyComponent", {"\\pipe\\a\\\\b"}, 3, "netjob.log", "", {"E DosCreateNPipe rc=3 \\PIPE\\A\\\\B", BadNameHint("\\PIPE\\A\\\\B")}},
        StartupCase{"BareNameClimbingOut",
                    {"../../escape"},
                    3,
                    "netjob.log",
                    "",
                    {"E DosCreateNPipe rc=3 \\PIPE\\../../ESCAPE", BadNameHint("\\PIPE\\../../ESCAPE")}},
        StartupCase{"BareNameWithEmptySlashComponent", {"a//b"}, 3, "netjob.log", "", {"E DosCreateNPipe rc=3 \\PIPE\\A//B", BadNameHint("\\PIPE\\A//B")}},
        StartupCase{"PortName5000Characters",
                    {std::string(5000, 'p')},
                    2,
                    "netjob.log",
                    "",
                    {"E Invalid Pipename " + std::string(40, 'p') + "... (5006 characters, at most 79)"}},
        StartupCase{"PipeName5000Characters",
                    {"\\pipe\\" + std::string(4994, 'q')},
                    2,
                    "netjob.log",
                    "",
                    {"E Invalid Pipename \\pipe\\" + std::string(34, 'q') + "... (5000 characters, at most 79)"}},
        StartupCase{"PipeName80Characters",
                    {std::string(74, 'r')},
                    2,
                    "netjob.log",
                    "",
                    {"E Invalid Pipename " + std::string(40, 'r') + "... (80 characters, at most 79)"}},
        StartupCase{"Url5000Characters",
                    {"prt2", "tcp://" + std::string(4994, 'h')},
                    2,
                    "netjob.log",
                    "",
                    {"E Invalid Printer URL tcp://" + std::string(34, 'h') + "... (5000 characters, at most 79)"}},
        StartupCase{"DefaultUrlLongerThan79",
                    {std::string(73, 's')},
                    2,
                    "netjob.log",
                    "",
                    {"E Invalid Printer URL tcp://" + std::string(40, 'S') + ":9100 (84 characters, at most 79)"}}),
    [](const ::testing::TestParamInfo<StartupCase>& i) { return std::string(i.param.name); });

// A mistyped command line changes nothing: it is refused with the reason
// and the usage hint on standard error, exit code 2, before any log file,
// pipe or profile entry is made.
TEST(NetjobCommandLineRefusal, MistypedCommandLinesChangeNothing) {
    const std::string hint =
        "Usage: netjob PORT [PRINTER-URL] | netjob -l | netjob -d PORT   (netjob --help tells more)\n";
    struct Case {
        std::vector<std::string> args;
        std::string reason;  // first line on standard error
        const char* fault;
    } cases[] = {
        {{"-x"}, "netjob: unknown option '-x'", "served and registered a port -X"},
        {{"-L"}, "netjob: unknown option '-L'", "a typo of -l served the port -L"},
        {{"-"}, "netjob: unknown option '-'", "a lone dash served the port -"},
        {{"--list"}, "netjob: unknown option '--list'", "a long option served a port"},
        {{"prt2", "-v"}, "netjob: unknown option '-v'", "an option after the port became the URL"},
        {{"prt2", "tcp://127.0.0.1:9", "extra"}, "netjob: one argument too many: 'extra'", "a third argument ignored"},
        {{"prt2", "tcp://127.0.0.1:9", "-l"}, "netjob: one argument too many: '-l'", "a trailing -l ignored"},
        {{"-l", "prt2"}, "netjob: one argument too many: 'prt2'", "-l took an argument it ignored"},
        {{"-d"}, "netjob: -d needs a port name", "-d without its port"},
        {{"-d", "prt2", "prt3"}, "netjob: one argument too many: 'prt3'", "-d removed only one of two"},
        {{"-d", "-x"}, "netjob: unknown option '-x'", "-d took an option as its port"},
        {{"tcp://127.0.0.1:39569", "PRT11"},
         "netjob: 'tcp://127.0.0.1:39569' is a printer URL: the port comes first: netjob PORT [URL]",
         "swapped arguments refused as a pipe name, without the order"},
        {{"tcp://127.0.0.1:39569"}, "netjob: 'tcp://127.0.0.1:39569' is a printer URL: the port comes first: netjob PORT [URL]",
         "a URL alone taken for a port"},
    };
    for (const Case& c : cases) {
        World w;
        testenv::writeFile(w.profile(), "");
        std::vector<std::string> argv = {NETJOB_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testenv::ProcResult r = testenv::runProcess(argv, w.env(), w.cwd(), "", 10);
        EXPECT_EQ(r.exitCode, 2) << c.fault;
        EXPECT_EQ(r.err, c.reason + "\n" + hint) << c.fault;
        EXPECT_EQ(r.out, "") << c.fault;
        EXPECT_EQ(testenv::runProcess({"/bin/ls", "-A", w.log(), w.tmp(), w.cwd()}).out,
                  w.cwd() + ":\n\n" + w.log() + ":\n\n" + w.tmp() + ":\n")
            << "a file was made: " << c.fault;
        EXPECT_FALSE(testenv::fileExists(w.run())) << "the run directory was made: " << c.fault;
        EXPECT_EQ(testenv::readFile(w.profile()), "") << "the profile changed: " << c.fault;
    }
}

// Off a terminal the console gets each line whole: the end of a long line
// says what to fix, and it was cut at 79 columns (standard output here is
// a pipe).
TEST(NetjobConsole, LongLinesGoWholeToAPipe) {
    World w;
    testenv::ProcResult r = testenv::runProcess({NETJOB_EXE, std::string(5000, 'p')}, w.env(), w.cwd());
    EXPECT_EQ(r.exitCode, 2);
    const std::string line = "Invalid Pipename " + std::string(40, 'p') + "... (5006 characters, at most 79)";
    ASSERT_GT(line.size(), 79u);
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
}

// The port is registered only once its pipe exists: a start that ends with
// exit code 3 leaves the registry as it was, byte for byte.
TEST(NetjobRegistration, FailedStartLeavesTheRegistryAsItWas) {
    World w;
    // The ports registered before, as the registry holds them.
    RunResult first = RunNetjob(w, {"prt1", "tcp://127.0.0.1:9"}, w.pipeSocket("PRT1"));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::string before = testenv::readFile(w.profile());
    ASSERT_NE(before.find("PRT1"), std::string::npos) << before;
    // The run directory is a file: no pipe can be created below it.
    testenv::writeFile(w.file("runfile"), "");
    RunResult r = RunNetjob(w, {"prt2", "tcp://127.0.0.1:9"}, "", {setVar("KXRUNDIR", w.file("runfile"))});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(testenv::readFile(w.profile()), before);
    const auto lines = netjobrig::logMessages(w.log() + "/PRT2.log");
    for (const auto& l : lines) EXPECT_EQ(l.find("New: "), std::string::npos) << l;
    EXPECT_NE(Lines(lines).find("E DosCreateNPipe rc=3 \\PIPE\\PRT2"), std::string::npos) << Lines(lines);
}

// The longest names that fit are taken whole, not cut.
TEST(NetjobStartup, PipeNameAndUrlOf79CharactersAreTakenWhole) {
    World w;
    const std::string port(73, 'T');  // "\PIPE\" + 73 = 79
    const std::string url = "tcp://" + std::string(79 - 8, 'u') + ":9";
    ASSERT_EQ(url.size(), 79u);
    RunResult r = RunNetjob(w, {port, url}, w.pipeSocket(port));
    const auto lines = netjobrig::logMessages(w.log() + "/" + port + ".log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "N Port \\PIPE\\" + port + " -> " + url);
    // The socket path of so long a name may exceed the host's limit; then
    // the pipe cannot be created, which is not this test's concern.
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.exitCode;
}

// Where the log files go: SYSLOG1, else TMP, else the current directory;
// a directory ending in a separator gets no second one.
struct LogDirCase {
    const char* name;
    std::vector<std::string> env;  // "NAME=value" with {log} {tmp}; "NAME" alone unsets
    std::string expected;          // {log} {tmp} {cwd}
};

void PrintTo(const LogDirCase& c, std::ostream* os) { *os << c.name; }

class NetjobLogDirectory : public ::testing::TestWithParam<LogDirCase> {};

static std::string Fill(std::string s, const World& w) {
    const std::pair<std::string, std::string> keys[] = {{"{log}", w.log()}, {"{tmp}", w.tmp()}, {"{cwd}", w.cwd()}};
    for (const auto& k : keys)
        for (size_t p; (p = s.find(k.first)) != std::string::npos;) s.replace(p, k.first.size(), k.second);
    return s;
}

TEST_P(NetjobLogDirectory, PutsBothLogFilesThere) {
    const LogDirCase& c = GetParam();
    World w;
    std::vector<testenv::EnvChange> env;
    for (const std::string& e : c.env) {
        size_t eq = e.find('=');
        env.push_back(eq == std::string::npos ? unsetVar(e) : setVar(e.substr(0, eq), Fill(e.substr(eq + 1), w)));
    }
    const std::string dir = Fill(c.expected, w);
    RunResult r = RunNetjob(w, {"prt2"}, w.pipeSocket("PRT2"), env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(WithResolverReasonMarked(netjobrig::logMessages(dir + "/PRT2.log")),
              Lines(Served("\\PIPE\\PRT2", "tcp://prt2:9100")));
    // The start-up log goes to the same directory.
    r = RunNetjob(w, {"C:\\x"}, "", env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(Lines(netjobrig::logMessages(dir + "/netjob.log")), Lines({"E Invalid Pipename C:\\X"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetjobLogDirectory,
    ::testing::Values(LogDirCase{"Syslog1", {}, "{log}"},
                      LogDirCase{"Syslog1WithTrailingBackslash", {"SYSLOG1={log}\\"}, "{log}"},
                      LogDirCase{"Syslog1WithTrailingSlash", {"SYSLOG1={log}/"}, "{log}"},
                      LogDirCase{"TmpWithoutSyslog1", {"SYSLOG1"}, "{tmp}"},
                      LogDirCase{"CurrentDirectoryWithoutEither", {"SYSLOG1", "TMP"}, "{cwd}"},
                      LogDirCase{"LongKxLogIdIsNotUsed", {"KXLOGID=" + std::string(5000, 'k')}, "{log}"},
                      LogDirCase{"LongTmpOnlyMattersForTraces", {"TMP=/" + std::string(4999, 't')}, "{log}"}),
    [](const ::testing::TestParamInfo<LogDirCase>& i) { return std::string(i.param.name); });

// A log directory the server may not write into costs no time: each line
// is refused at once (it used to cost 30 s per line, over a minute before
// the pipe appeared and a minute more per job), the job is delivered, the
// console still shows every line, and standard error says once that the
// log's lines are lost. Compared with the same run in a log directory the
// server may write into. Root passes every permission check, so the server
// runs as the user nobody.
TEST(NetjobLogDirectory, UnwritableCostsNoTimeAndWarnsOnce) {
    const std::string setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0 || !testenv::fileExists(setpriv)) GTEST_SKIP() << "needs root and setpriv";
    World w;
    ASSERT_EQ(chmod(w.root().c_str(), 0755), 0);
    // The run directory, the profile's directory and one log directory are
    // nobody's own; the world's log directory stays root's (0755).
    for (const char* dir : {"run", "state", "writable"}) {
        testenv::makeDirs(w.file(dir));
        ASSERT_EQ(chown(w.file(dir).c_str(), 65534, 65534), 0);
    }
    Printer printer(w, LOOPPRINTER_EXE);
    ASSERT_TRUE(printer.start());

    struct Outcome {
        bool served = false, delivered = false;
        int exitCode = -1;
        long long ms = 0;
        std::string out, err;
    };
    auto serveOneJob = [&](const std::string& logDir, unsigned job) {
        Outcome o;
        Server s(w, setpriv, "netjob" + std::to_string(job));
        const auto t0 = std::chrono::steady_clock::now();
        if (!s.start({"--reuid=65534", "--regid=65534", "--clear-groups", NETJOB_EXE, "prt2", printer.url()},
                     {setVar("SYSLOG1", logDir), setVar("KXPROFILE", w.file("state/OS2SYS.INI"))}))
            return o;
        o.served = s.waitServing(w.pipeSocket("PRT2"), 120000);
        if (o.served) {
            int client = netjobrig::connectPipe(w.pipeSocket("PRT2"));
            netjobrig::writeAll(client, "JOB " + std::to_string(job));
            if (client >= 0) close(client);
            o.delivered = printer.waitForOutput("job " + std::to_string(job) + " 5 bytes", 120000);
        }
        s.child().signal(SIGINT);
        if (s.child().wait(120000)) o.exitCode = s.child().exitCode();
        o.ms = testenv::msSince(t0);
        o.out = s.output();
        o.err = s.errors();
        return o;
    };

    const Outcome writable = serveOneJob(w.file("writable"), 1);
    EXPECT_TRUE(writable.served && writable.delivered);
    EXPECT_EQ(writable.exitCode, 0);
    EXPECT_EQ(writable.err, "");
    EXPECT_GE(netjobrig::logMessages(w.file("writable/PRT2.log")).size(), 7u);

    const Outcome closed = serveOneJob(w.log(), 2);
    EXPECT_TRUE(closed.served);
    EXPECT_TRUE(closed.delivered);
    EXPECT_EQ(closed.exitCode, 0);
    EXPECT_LT(closed.ms, writable.ms + 10000) << "the closed directory cost time";
    EXPECT_EQ(closed.err,
              "Log file " + w.log() + "/PRT2.log cannot be written: Permission denied (log directory " + w.log() +
                  "); lines are lost until it can\n");
    for (const char* echoed : {"Port \\PIPE\\PRT2 -> ", "Job #1 -> ", "End #1 [5:1]", "SigInt Shutdown", "Total Jobs: 1"})
        EXPECT_NE(closed.out.find(echoed), std::string::npos) << echoed << " not on the console:\n" << closed.out;
    EXPECT_EQ(testenv::runProcess({"/bin/ls", "-A", w.log()}).out, "");
}

// A log directory whose log file path the log cannot hold is refused
// before anything is written anywhere.
TEST(NetjobStartup, LogDirectoryOf5000CharactersIsRefused) {
    World w;
    for (const char* var : {"SYSLOG1", "TMP"}) {
        std::vector<testenv::EnvChange> env = {setVar(var, w.log() + "/" + std::string(5000, 'd'))};
        if (std::string(var) == "TMP") env.insert(env.begin(), unsetVar("SYSLOG1"));
        testenv::ProcResult r = testenv::runProcess({NETJOB_EXE, "prt2"}, w.env(env), w.cwd());
        EXPECT_EQ(r.exitCode, 2) << var;
        EXPECT_NE(r.err.find("Log directory too long: 5"), std::string::npos) << r.err;
        EXPECT_FALSE(testenv::fileExists(w.run())) << "nothing was served";
    }
    EXPECT_EQ(testenv::runProcess({"/bin/ls", "-A", w.log()}).out, "") << "no log file anywhere";
}

// A name that could climb out of the named-object directory is refused
// before any file is made for it, inside or outside the log directory.
TEST(NetjobStartup, PipeNameWithDotDotCreatesNothingOutside) {
    World w;
    // Two levels up from the log directory and from the pipe directory
    // both stay inside the test's own folder, where they can be looked at.
    const std::string logDir = w.file("x/y/log");
    testenv::makeDirs(logDir);
    RunResult r = RunNetjob(w, {"../../escape"}, "", {setVar("SYSLOG1", logDir)});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(Lines(netjobrig::logMessages(logDir + "/netjob.log")),
              Lines({"E DosCreateNPipe rc=3 \\PIPE\\../../ESCAPE", BadNameHint("\\PIPE\\../../ESCAPE")}));
    EXPECT_FALSE(testenv::fileExists(w.file("x/ESCAPE.log")));
    EXPECT_FALSE(testenv::fileExists(w.file("ESCAPE")));
    EXPECT_FALSE(testenv::fileExists(w.file("ESCAPE.lock")));
    EXPECT_FALSE(testenv::fileExists(w.profile())) << "no spooler port registered for it";
}

// A host the resolver does not know is no reason to refuse the start: the
// server serves its pipe and says so once, in the port's log.
TEST(NetjobStartup, UnknownPrinterHostOnlyWarns) {
    World w;
    const std::string url = "tcp://no-such-printer.invalid:9100";  // .invalid never resolves
    RunResult r = RunNetjob(w, {"prt2", url}, w.pipeSocket("PRT2"));
    EXPECT_TRUE(r.served);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_NE(HostUnknownBecause(url), "");
    EXPECT_EQ(WithResolverReasonMarked(netjobrig::logMessages(w.log() + "/PRT2.log")),
              Lines({"I " + kBanner, "N Port \\PIPE\\PRT2 -> " + url,
                     "W Printer host of " + url + " not found now (rc=124 " + kResolverReason +
                         "); each job looks it up again",
                     "N New: \\PIPE\\PRT2", "I SigInt Shutdown", "S Total Jobs: 0  Bytes: 0"}));
}

// A port name with %VAR% references: the log object would expand them in
// the port's log path. Refused before anything is written anywhere but the
// start-up log in the log directory.
TEST(NetjobStartup, PortNameWithPercentWritesNothingOutsideTheLogDirectory) {
    World w;
    const std::string logDir = w.file("x/y/log");
    testenv::makeDirs(logDir);
    // Everything in the test's directory outside the log directory, but for
    // the rig's own files of the child's console output.
    auto listing = [&] {
        return testenv::runProcess({"/usr/bin/find", w.root(), "-path", logDir, "-prune", "-o", "!", "-name",
                                    "netjob.out", "!", "-name", "netjob.err", "-print"})
            .out;
    };
    const std::string before = listing();
    // Expanded, the log file would be x/ESCAPE.log, outside the log directory.
    RunResult r = RunNetjob(w, {"%X%"}, "", {setVar("SYSLOG1", logDir), setVar("X", "..\\..\\ESCAPE")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(Lines(netjobrig::logMessages(logDir + "/netjob.log")),
              Lines({"E Invalid Port Name '%X%' (a % is not allowed)"}));
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(testenv::fileExists(w.file("x/ESCAPE.log")));
    EXPECT_FALSE(testenv::fileExists(w.file("ESCAPE")));
    EXPECT_FALSE(testenv::fileExists(w.file("ESCAPE.lock")));
    EXPECT_FALSE(testenv::fileExists(w.profile())) << "no spooler port registered for it";
}

// ---------------------------------------------------------------------------
// Stop signals.

struct StopCase {
    const char* name;
    int signal;
    const char* message;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class NetjobStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(NetjobStop, WhileWaitingWritesMessageStatisticsAndExitsZero) {
    const StopCase& c = GetParam();
    World w;
    Server s(w, NETJOB_EXE);
    ASSERT_TRUE(s.start({"prt2"}));
    ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2")));
    testenv::sleepMs(2600);  // inside the wait for a client
    auto t0 = std::chrono::steady_clock::now();
    s.child().signal(c.signal);
    ASSERT_TRUE(s.child().wait(3000)) << "the stop was lost";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(s.child().exitCode(), 0);
    EXPECT_NE(s.output().find(std::string(c.message) + "\r\n"), std::string::npos) << s.output();
    const auto lines = netjobrig::logMessages(w.log() + "/PRT2.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], std::string("I ") + c.message);
    EXPECT_EQ(lines.back(), "S Total Jobs: 0  Bytes: 0");
    EXPECT_FALSE(testenv::fileExists(w.pipeSocket("PRT2")));
}

INSTANTIATE_TEST_SUITE_P(Signals, NetjobStop,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, "SigInt Shutdown"},
                                           StopCase{"SIGTERM", SIGTERM, "SigTerm Shutdown"},
                                           StopCase{"SIGQUIT", SIGQUIT, "SigBreak Shutdown"},
                                           StopCase{"SIGHUP", SIGHUP, "SigHup Shutdown"}),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// Two stops before the pump returns: both messages on the console, the
// second one in the log, once.
TEST(NetjobStopTwice, BothMessagesShownSecondLogged) {
    World w;
    Server s(w, NETJOB_EXE);
    ASSERT_TRUE(s.start({"prt2"}));
    ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2")));
    // Held stopped, the process takes both pending signals one after the
    // other (the lower number first) before its own code runs again.
    s.child().signal(SIGSTOP);
    testenv::sleepMs(100);
    s.child().signal(SIGINT);
    s.child().signal(SIGTERM);
    s.child().signal(SIGCONT);
    ASSERT_TRUE(s.child().wait(3000));
    EXPECT_EQ(s.child().exitCode(), 0);
    const std::string out = s.output();
    size_t first = out.find("SigInt Shutdown\r\n");
    size_t second = out.find("SigTerm Shutdown\r\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    const auto lines = netjobrig::logMessages(w.log() + "/PRT2.log");
    int stopLines = 0;
    for (const auto& l : lines) stopLines += l.find("Shutdown") != std::string::npos;
    EXPECT_EQ(stopLines, 1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "I SigTerm Shutdown");
}

// The console's stop messages: each stop's own line, once, in the order the
// stops came, as it is or in the journal's form; during a job the first one
// shows while the job still runs (the pump lets it finish), not when it ends.
struct StopMessageCase {
    const char* name;
    bool journal;             // standard output is the journal's stream
    bool duringJob;           // else while waiting for a client
    std::vector<int> stops;   // sent one after the other
    std::vector<std::string> messages;  // the console's stop lines, in order
};

void PrintTo(const StopMessageCase& c, std::ostream* os) { *os << c.name; }

// The console lines that are a stop's message: a whole line of its own
// (an echoed log line carries its stamp in front).
static std::vector<std::string> StopLinesOf(const std::string& out, bool journal) {
    std::vector<std::string> found;
    for (const std::string& line : testenv::splitLines(out)) {
        const bool whole =
            journal ? line.rfind("<6>Sig", 0) == 0 : line.rfind("Sig", 0) == 0 && line.back() == '\r';
        if (whole && line.find(" Shutdown") != std::string::npos) found.push_back(line);
    }
    return found;
}

class NetjobStopMessages : public ::testing::TestWithParam<StopMessageCase> {};

TEST_P(NetjobStopMessages, EachStopShowsOnceInOrder) {
    const StopMessageCase& c = GetParam();
    World w;
    netjobrig::PeerPrinter printer{netjobrig::PeerFault()};
    ASSERT_TRUE(printer.start());
    std::vector<testenv::EnvChange> env;
    if (c.journal) {
        // The server's standard output file, made now so that its identity
        // is known; the start opens it again without making a new one.
        testenv::writeFile(w.file("netjob.out"), "");
        struct stat st;
        ASSERT_EQ(stat(w.file("netjob.out").c_str(), &st), 0);
        env.push_back(setVar("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)));
    }
    Server s(w, NETJOB_EXE);
    ASSERT_TRUE(s.start({"prt2", printer.url()}, env));
    ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2")));
    const std::string firstPart = netjobrig::patternData(65536, 7);
    int client = -1;
    if (c.duringJob) {
        client = netjobrig::connectPipe(w.pipeSocket("PRT2"));
        ASSERT_GE(client, 0);
        ASSERT_TRUE(netjobrig::writeAll(client, firstPart));
        ASSERT_TRUE(testenv::waitFor([&] { return printer.bytesNow() == firstPart.size(); }, 10000));
    }
    for (size_t i = 0; i < c.stops.size(); ++i) {
        s.child().signal(c.stops[i]);
        if (i + 1 == c.stops.size()) break;
        // The message shows before the next stop, while the job waits for
        // the rest the client still holds.
        ASSERT_TRUE(testenv::waitFor([&] { return StopLinesOf(s.output(), c.journal).size() == i + 1; }, 5000))
            << s.output();
        EXPECT_TRUE(s.child().running());
        EXPECT_EQ(printer.bytesNow(), firstPart.size());
    }
    ASSERT_TRUE(s.child().wait(10000));
    if (client >= 0) close(client);
    EXPECT_EQ(s.child().exitCode(), 0);
    const std::string out = s.output();
    EXPECT_EQ(StopLinesOf(out, c.journal), c.messages) << out;
    if (c.journal) {
        EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    }
    const auto lines = netjobrig::logMessages(w.log() + "/PRT2.log");
    ASSERT_GE(lines.size(), 2u);
    const std::string& last = c.messages.back();
    EXPECT_EQ(lines[lines.size() - 2], "I " + last.substr(c.journal ? 3 : 0, last.size() - (c.journal ? 3 : 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetjobStopMessages,
    ::testing::Values(StopMessageCase{"IdleOneStop", false, false, {SIGHUP}, {"SigHup Shutdown\r"}},
                      StopMessageCase{"JobTwoStops", false, true, {SIGTERM, SIGINT},
                                      {"SigTerm Shutdown\r", "SigInt Shutdown\r"}},
                      StopMessageCase{"JournalIdleOneStop", true, false, {SIGQUIT}, {"<6>SigBreak Shutdown"}},
                      StopMessageCase{"JournalJobTwoStops", true, true, {SIGHUP, SIGTERM},
                                      {"<6>SigHup Shutdown", "<6>SigTerm Shutdown"}}),
    [](const ::testing::TestParamInfo<StopMessageCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Stops and kills during a job. A client has sent the first part of its job
// and waits to send the rest; a second client is queued behind it. Then:
// - one stop: the job is finished whole and delivered, then the server
//   stops; the queued client gets no status (it counts as not delivered);
// - two stops: the job is cut; the printer connection is reset, never
//   half-closed, so the printer cannot take the cut job for a whole one;
// - a kill: no status for anyone; the printer sees a reset too.

enum class MidJob { Stop, StopTwice, Kill };

struct MidJobCase {
    const char* name;
    MidJob action;
};

void PrintTo(const MidJobCase& c, std::ostream* os) { *os << c.name; }

class NetjobMidJob : public ::testing::TestWithParam<MidJobCase> {};

TEST_P(NetjobMidJob, TellsTheTruthAboutTheJob) {
    const MidJobCase& c = GetParam();
    World w;
    netjobrig::PeerFault fault;
    fault.answer = "ACK";
    netjobrig::PeerPrinter printer(fault);
    ASSERT_TRUE(printer.start());
    Server s(w, NETJOB_EXE);
    ASSERT_TRUE(s.start({"prt2", printer.url()}));
    ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2")));
    const std::string log = w.log() + "/PRT2.log";
    const std::string data = netjobrig::patternData(200000, 41);
    const size_t firstPart = 65536;

    int client = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(netjobrig::writeAll(client, data.substr(0, firstPart)));
    // The first part has gone through: the pump waits for the rest.
    ASSERT_TRUE(testenv::waitFor([&] { return printer.bytesNow() == firstPart; }, 10000)) << printer.bytesNow();
    int queued = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(queued, 0);
    ASSERT_TRUE(netjobrig::writeAll(queued, "queued job"));
    shutdown(queued, SHUT_WR);

    if (c.action == MidJob::Kill) {
        s.child().signal(SIGKILL);
    } else {
        s.child().signal(SIGTERM);
        testenv::sleepMs(300);
        if (c.action == MidJob::StopTwice) s.child().signal(SIGTERM);
    }
    testenv::sleepMs(300);
    netjobrig::writeAll(client, data.substr(firstPart));  // fails once the server is gone
    shutdown(client, SHUT_WR);
    bool complete = false;
    const std::string status = netjobrig::readStatus(client, 20000, &complete);
    close(client);
    bool queuedComplete = true;
    const std::string queuedStatus = netjobrig::readStatus(queued, 20000, &queuedComplete);
    close(queued);
    ASSERT_TRUE(s.child().wait(20000));

    EXPECT_EQ(queuedStatus, "") << "a queued client is told nothing";
    EXPECT_FALSE(queuedComplete);
    ASSERT_TRUE(printer.waitJobs(1, 10000));
    const netjobrig::PeerJob job = printer.jobs()[0];
    const auto lines = netjobrig::logMessages(log);
    std::vector<std::string> errors;
    for (const auto& l : lines)
        if (l[0] == 'E') errors.push_back(l);
    // Only a cut job is an error, in its one "not delivered" line.
    const std::vector<std::string> cut = {
        "E Job #1 not delivered (stop): netjob was stopped during the job: rc=114 Interrupted system call; "
        "the printer acknowledged 65536 of 65536 bytes"};
    EXPECT_EQ(errors, c.action == MidJob::StopTwice ? cut : std::vector<std::string>{});
    EXPECT_EQ(printer.jobs().size(), 1u) << "the queued job never reached the printer";

    if (c.action == MidJob::Stop) {
        EXPECT_EQ(status, "DELIVERED job=1 read=200000 acked=200000 answer=3'ACK'\n");
        EXPECT_EQ(job.bytes, data.size());
        EXPECT_EQ(job.hash, netjobrig::hashOf(data));
        EXPECT_TRUE(job.ended);
        EXPECT_EQ(s.child().exitCode(), 0);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3].substr(lines[lines.size() - 3].find(']')), "] 3'ACK'");
        EXPECT_EQ(lines[lines.size() - 3].rfind("I End #1 [200000:", 0), 0u) << lines[lines.size() - 3];
        EXPECT_EQ(lines[lines.size() - 2], "I SigTerm Shutdown");
        EXPECT_EQ(lines.back(), "S Total Jobs: 1  Bytes: 200000");
    } else if (c.action == MidJob::StopTwice) {
        EXPECT_EQ(status, "UNDELIVERED job=1 read=65536 acked=65536 step=stop rc=114 text='Interrupted system call' "
                          "answer=0''\n");
        EXPECT_EQ(job.bytes, firstPart);
        EXPECT_EQ(job.hash, netjobrig::hashBytes(data.data(), firstPart));
        EXPECT_FALSE(job.ended) << "a cut job must not look complete";
        EXPECT_TRUE(job.reset);
        EXPECT_EQ(s.child().exitCode(), 0);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[lines.size() - 4].rfind("I End #1 [65536:", 0), 0u) << lines[lines.size() - 4];
        EXPECT_EQ(lines[lines.size() - 4].substr(lines[lines.size() - 4].find(']')), "] 0''");
        EXPECT_EQ(lines[lines.size() - 3], cut[0]);
        EXPECT_EQ(lines[lines.size() - 2], "I SigTerm Shutdown");
        EXPECT_EQ(lines.back(), "S Total Jobs: 1  Bytes: 65536");
    } else {
        EXPECT_EQ(status, "");
        EXPECT_FALSE(complete);
        EXPECT_EQ(job.bytes, firstPart);
        EXPECT_FALSE(job.ended) << "a killed job must not look complete";
        EXPECT_TRUE(job.reset);
        EXPECT_EQ(s.child().termSignal(), SIGKILL);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "I Job #1 -> " + printer.url());
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, NetjobMidJob,
                         ::testing::Values(MidJobCase{"OneStopFinishesTheJob", MidJob::Stop},
                                           MidJobCase{"SecondStopCutsTheJob", MidJob::StopTwice},
                                           MidJobCase{"KillTellsNobody", MidJob::Kill}),
                         [](const ::testing::TestParamInfo<MidJobCase>& i) { return std::string(i.param.name); });

// A stop while Open retries a printer that refuses ends the retries at once
// instead of after up to 900 s; the client is told the job was stopped.
TEST(NetjobStopDuringOpen, EndsTheRetriesWithinSeconds) {
    World w;
    const testenv::RefusingPort refusing;  // nobody listens there, nobody else takes it
    const unsigned port = refusing.port();
    ASSERT_NE(port, 0u);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    Server s(w, NETJOB_EXE);
    ASSERT_TRUE(s.start({"prt2", url}));
    ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2")));
    const std::string log = w.log() + "/PRT2.log";
    int client = netjobrig::connectPipe(w.pipeSocket("PRT2"));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(netjobrig::writeAll(client, "refused job"));
    shutdown(client, SHUT_WR);
    ASSERT_TRUE(netjobrig::waitForText(log, "Job #1 -> " + url, 10000));
    testenv::sleepMs(3000);  // into the retries
    const auto t0 = std::chrono::steady_clock::now();
    s.child().signal(SIGTERM);
    const std::string status = netjobrig::readStatus(client, 20000);
    close(client);
    ASSERT_TRUE(s.child().wait(20000));
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 5) << "the stop waited for the retries";
    EXPECT_EQ(s.child().exitCode(), 0);
    EXPECT_EQ(status,
              "UNDELIVERED job=1 read=11 acked=0 step=stop rc=114 text='Interrupted system call' answer=0''\n");
    const auto lines = netjobrig::logMessages(log);
    ASSERT_GE(lines.size(), 6u);
    // The job's first block opens the connection; the outage shows at once.
    EXPECT_EQ(lines[lines.size() - 6], "I Job #1 -> " + url);
    EXPECT_EQ(lines[lines.size() - 5], "W Printer " + url + " unreachable: refused (rc=166 Connection refused)");
    EXPECT_EQ(lines[lines.size() - 4], "E Open " + url + " rc=114 Interrupted system call");
    EXPECT_EQ(lines[lines.size() - 3], "E Job #1 not delivered (stop): netjob was stopped during the job: rc=114 "
                                       "Interrupted system call; the printer acknowledged 0 of 11 bytes");
    EXPECT_EQ(lines[lines.size() - 2], "I SigTerm Shutdown");
    EXPECT_EQ(lines.back(), "S Total Jobs: 1  Bytes: 11");
}

// Signals that are no stop: SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM are
// ignored (the server goes on serving and ends with its statistics at the
// next real stop); SIGUSR1 twice, to see that the ignoring lasts.
struct OtherSignalCase {
    const char* name;
    int signal;
    bool survives;
};

void PrintTo(const OtherSignalCase& c, std::ostream* os) { *os << c.name; }

class NetjobOtherSignal : public ::testing::TestWithParam<OtherSignalCase> {};

TEST_P(NetjobOtherSignal, IsIgnoredOrEndsTheProcess) {
    const OtherSignalCase& c = GetParam();
    World w;
    netjobrig::PeerPrinter printer{netjobrig::PeerFault()};
    ASSERT_TRUE(printer.start());
    Server s(w, NETJOB_EXE);
    ASSERT_TRUE(s.start({"prt2", printer.url()}));
    ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2")));
    s.child().signal(c.signal);
    s.child().signal(c.signal);
    testenv::sleepMs(300);
    if (!c.survives) {
        ASSERT_TRUE(s.child().wait(5000));
        EXPECT_EQ(s.child().termSignal(), c.signal);
        return;
    }
    EXPECT_TRUE(s.child().running());
    EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), "after the signal"),
              "DELIVERED job=1 read=16 acked=16 answer=0''\n");
    s.child().signal(SIGINT);
    ASSERT_TRUE(s.child().wait(5000));
    EXPECT_EQ(s.child().exitCode(), 0);
    EXPECT_EQ(netjobrig::logMessages(w.log() + "/PRT2.log").back(), "S Total Jobs: 1  Bytes: 16");
}

INSTANTIATE_TEST_SUITE_P(Signals, NetjobOtherSignal,
                         ::testing::Values(OtherSignalCase{"SIGPIPE", SIGPIPE, true},
                                           OtherSignalCase{"SIGUSR1", SIGUSR1, true},
                                           OtherSignalCase{"SIGUSR2", SIGUSR2, true},
                                           OtherSignalCase{"SIGALRM", SIGALRM, true},
                                           OtherSignalCase{"SIGKILL", SIGKILL, false}),
                         [](const ::testing::TestParamInfo<OtherSignalCase>& i) { return std::string(i.param.name); });

// Standard output that cannot be written: a pipe whose reader has gone
// ("netjob ... | head"), or no standard output at all. The server serves
// as ever; with no standard output, the console echo must not land in a
// socket that took its number (the printer would print it).
struct ConsoleCase {
    const char* name;
    bool closed;  // no handle 1 at all; else a pipe without reader
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class NetjobDeadConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(NetjobDeadConsole, ServesAndStopsAsEver) {
    const ConsoleCase& c = GetParam();
    World w;
    netjobrig::PeerFault fault;
    fault.answer = "OK";
    netjobrig::PeerPrinter printer(fault);
    ASSERT_TRUE(printer.start());
    int out[2] = {-1, -1};
    if (!c.closed) {
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        close(out[0]);  // the reader is gone before the first line
    }
    const pid_t pid = netjobrig::spawnWithStdout({NETJOB_EXE, "prt2", printer.url()}, w.env(), w.cwd(), out[1],
                                                 w.file("netjob.err"));
    ASSERT_GT(pid, 0);
    if (out[1] >= 0) close(out[1]);
    const std::string data = netjobrig::patternData(50000, 51);
    ASSERT_TRUE(testenv::waitFor([&] { return testenv::fileExists(w.pipeSocket("PRT2")); }, 10000));
    EXPECT_EQ(netjobrig::printJob(w.pipeSocket("PRT2"), data), "DELIVERED job=1 read=50000 acked=50000 answer=2'OK'\n");
    ASSERT_TRUE(printer.waitJobs(1, 10000));
    EXPECT_EQ(printer.jobs()[0].hash, netjobrig::hashOf(data)) << "console output reached the printer";
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(testenv::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto lines = netjobrig::logMessages(w.log() + "/PRT2.log");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3].rfind("I End #1 [50000:", 0), 0u) << lines[lines.size() - 3];
    EXPECT_EQ(lines[lines.size() - 3].substr(lines[lines.size() - 3].find(']')), "] 2'OK'");
    EXPECT_EQ(lines[lines.size() - 2], "I SigTerm Shutdown");
    EXPECT_EQ(lines.back(), "S Total Jobs: 1  Bytes: 50000");
    EXPECT_FALSE(testenv::fileExists(w.pipeSocket("PRT2")));
}

INSTANTIATE_TEST_SUITE_P(Outputs, NetjobDeadConsole,
                         ::testing::Values(ConsoleCase{"PipeWithoutReader", false},
                                           ConsoleCase{"NoStandardOutput", true}),
                         [](const ::testing::TestParamInfo<ConsoleCase>& i) { return std::string(i.param.name); });

// Stops at random moments of the pump's cycle (both parts of the pause,
// the disconnect, the wait for a client, their edges) are never lost: every
// run ends within a bound with its statistics line. The pause is short, so
// that a run takes a fraction of a second and the moments still fall into
// every part of the cycle. Shards run as separate test processes. Each
// prints its seed; NETJOB_STOP_SEED=<seed> replays a failed shard's runs.
class NetjobStopRandom : public ::testing::TestWithParam<int> {};

TEST_P(NetjobStopRandom, NoStopIsLost) {
    const int runs = 20;
    const int pauseMs = 300;  // 200 ms slept apart, then 100 ms
    World w;
    const char* replay = getenv("NETJOB_STOP_SEED");
    const unsigned seed = replay != nullptr && replay[0] != '\0'
                              ? static_cast<unsigned>(strtoul(replay, nullptr, 10))
                              : static_cast<unsigned>(std::random_device{}()) ^ static_cast<unsigned>(GetParam());
    std::cout << "seed " << seed << " (replay with NETJOB_STOP_SEED=" << seed << ")\n";
    SCOPED_TRACE("NETJOB_STOP_SEED=" + std::to_string(seed));
    std::mt19937 pick(seed);
    const int signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
    for (int i = 0; i < runs; ++i) {
        Server s(w, NETJOB_EXE);
        // An address, not a name: the start-up's look-up of the printer's
        // host would wait for the resolver, up to seconds on a busy network.
        ASSERT_TRUE(s.start({"prt2", "tcp://127.0.0.1:9"},
                            {testenv::setVar("NETJOB_JOB_PAUSE", std::to_string(pauseMs))}));
        ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2")));
        // Up to a third past the pause: the wait for a client as well.
        const int delay = static_cast<int>(pick() % (pauseMs + pauseMs / 3));
        const int sig = signals[pick() % 4];
        testenv::sleepMs(delay);
        s.child().signal(sig);
        ASSERT_TRUE(s.child().wait(3000)) << "run " << i << ": stop " << sig << " after " << delay << " ms was lost";
        EXPECT_EQ(s.child().exitCode(), 0) << "run " << i;
    }
    int totals = 0;
    for (const auto& l : netjobrig::logMessages(w.log() + "/PRT2.log")) totals += l == "S Total Jobs: 0  Bytes: 0";
    EXPECT_EQ(totals, runs);
}

INSTANTIATE_TEST_SUITE_P(Shards, NetjobStopRandom, ::testing::Range(0, 5),
                         [](const ::testing::TestParamInfo<int>& i) { return "Shard" + std::to_string(i.param); });
