// SPDX-License-Identifier: Apache-2.0
// The spooler port registry through the real netjob: registration at
// start-up (once, in upper case, replacing another value), the "-l"
// listing (every key, escaped; no profile is an empty registry), "-d"
// (registered, not registered, served), and a profile that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "netjobrig.h"
#include "os2/os2prf.h"
#include "testenv.h"

using netjobrig::Server;
using netjobrig::World;

namespace {

const char kApp[] = "PM_SPOOLER_PORT";

// Starts netjob for a port and stops it once it serves the pipe whose
// socket is given; its exit code.
int ServeBriefly(const World& w, const std::string& arg, const std::string& socket) {
    Server s(w, NETJOB_EXE);
    if (!s.start({arg, "tcp://127.0.0.1:9"})) return -1;
    if (s.waitServing(socket)) s.child().signal(SIGINT);
    return s.child().wait(10000) ? s.child().exitCode() : -1;
}

std::vector<std::string> Lines(const std::string& path, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : netjobrig::logMessages(path))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

testenv::ProcResult List(const World& w, const std::vector<testenv::EnvChange>& env = {}) {
    return testenv::runProcess({NETJOB_EXE, "-l"}, w.env(env), w.cwd());
}

}  // namespace

TEST(SpoolerPorts, NewPortIsRegisteredOnceAndListed) {
    World w;
    EXPECT_EQ(ServeBriefly(w, "prt2", w.pipeSocket("PRT2")), 0);
    EXPECT_EQ(Lines(w.log() + "/PRT2.log", "N New"), std::vector<std::string>{"N New: \\PIPE\\PRT2"});
    // Registered already: nothing logged, nothing written.
    EXPECT_EQ(ServeBriefly(w, "\\pipe\\prt2", w.pipeSocket("PRT2")), 0);
    EXPECT_EQ(Lines(w.log() + "/PRT2.log", "N New"), std::vector<std::string>{"N New: \\PIPE\\PRT2"});
    EXPECT_EQ(Lines(w.log() + "/PRT2.log", "E").size(), 0u);

    testenv::ProcResult r = List(w);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "PM_SPOOLER_PORT  '\\PIPE\\PRT2'  ';'\n");
    EXPECT_FALSE(testenv::fileExists(w.log() + "/netjob.log"));
}

// The stored value is ";" with its terminator: 2 bytes, read back as 2.
TEST(SpoolerPorts, StoredValueIsSemicolonAndTerminator) {
    World w;
    EXPECT_EQ(ServeBriefly(w, "prt3", w.pipeSocket("PRT3")), 0);
    testenv::ScopedEnv env;
    env.set("KXPROFILE", w.profile());
    char value[80];
    ULONG length = sizeof value;
    ASSERT_TRUE(PrfQueryProfileData(HINI_SYSTEMPROFILE, kApp, "\\PIPE\\PRT3", value, &length));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(std::string(value, 2), std::string(";\0", 2));
}

// An entry with any other value is replaced, and that is a "New" port.
TEST(SpoolerPorts, OtherValueIsReplaced) {
    World w;
    {
        testenv::ScopedEnv env;
        env.set("KXPROFILE", w.profile());
        ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, "\\PIPE\\PRT2", ";;", 3));
        ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, "\\PIPE\\PRT1", ";", 1));
    }
    EXPECT_EQ(ServeBriefly(w, "prt2", w.pipeSocket("PRT2")), 0);
    EXPECT_EQ(Lines(w.log() + "/PRT2.log", "N New"), std::vector<std::string>{"N New: \\PIPE\\PRT2"});
    // Profile order is kept; a value without terminator lists as it is.
    EXPECT_EQ(List(w).out,
              "PM_SPOOLER_PORT  '\\PIPE\\PRT2'  ';'\n"
              "PM_SPOOLER_PORT  '\\PIPE\\PRT1'  ';'\n");
}

// A profile that cannot be read: "-l" ends with 1, so that a failed
// listing never looks like an empty registry, and the error is in the
// start-up log; a server cannot register but serves all the same.
// A profile that is no regular file is refused at once, naming its path:
// a FIFO would otherwise hang the listing and the start-up for ever.
TEST(SpoolerPorts, UnreadableProfile) {
    const struct {
        const char* kind;
        bool fifo;
        const char* hint;
    } cases[] = {
        {"a directory", false, "a directory, not a profile file: move it away, or set KXPROFILE to a file"},
        {"a FIFO", true,
         "no regular file, so it is not read as the profile: move it away, or set KXPROFILE to a file"},
    };
    for (const auto& c : cases) {
        World w;
        if (c.fifo) ASSERT_EQ(0, mkfifo(w.profile().c_str(), 0600));
        else testenv::makeDirs(w.profile());
        testenv::ProcResult r = List(w);
        EXPECT_FALSE(r.timedOut) << c.kind;
        EXPECT_EQ(r.exitCode, 1) << c.kind;
        EXPECT_EQ(r.out.find("PM_SPOOLER_PORT"), std::string::npos) << r.out;  // only the echoed error
        EXPECT_EQ(netjobrig::logMessages(w.log() + "/netjob.log"),
                  (std::vector<std::string>{"E Profile refused: " + w.profile() + " is no regular file (" +
                                                c.kind + ")",
                                            "E Error: QueryProfileData"}));

        EXPECT_EQ(ServeBriefly(w, "prt2", w.pipeSocket("PRT2")), 0) << c.kind;
        const std::string log = w.log() + "/PRT2.log";
        EXPECT_EQ(Lines(log, "E"), (std::vector<std::string>{"E Error creating spooler port",
                                                             "E Profile " + w.profile() + " not written: " + c.hint}));
        EXPECT_EQ(Lines(log, "N Port").size(), 1u) << c.kind;
        EXPECT_EQ(Lines(log, "S Total Jobs: 0  Bytes: 0").size(), 1u) << c.kind;
    }
}


// Every key is listed, however many (the key list once stopped at 512
// bytes: 7 of 12 long names, 46 of 200 ports), and no profile at all is an
// empty registry: no output, no error line, exit 0.
TEST(SpoolerPorts, ListShowsEveryKey) {
    const struct {
        int ports;
        bool profile;
    } cases[] = {{0, false}, {0, true}, {1, true}, {300, true}};
    for (const auto& c : cases) {
        World w;
        std::string expected;
        {
            testenv::ScopedEnv env;
            env.set("KXPROFILE", w.profile());
            if (c.profile) {
                ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, "OTHER", "K", "v", 1));
            }
            for (int i = 0; i < c.ports; ++i) {
                // Long names, so that 300 of them are far beyond 512 bytes.
                std::string key = "\\PIPE\\SPOOL\\PORT" + std::string(40, 'X') + std::to_string(i);
                ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, key.c_str(), ";", 2));
                expected += "PM_SPOOLER_PORT  '" + key + "'  ';'\n";
            }
        }
        testenv::ProcResult r = List(w);
        const std::string what = std::to_string(c.ports) + " ports" + (c.profile ? "" : ", no profile");
        EXPECT_EQ(r.exitCode, 0) << what;
        EXPECT_EQ(r.out, expected) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_FALSE(testenv::fileExists(w.log() + "/netjob.log")) << what << ": an error was logged";
        EXPECT_EQ(c.profile, testenv::fileExists(w.profile())) << what << ": listing created a profile";
    }
}

// The listing against its golden file (tests/data/netjob_list.txt): keys
// and values as the registry holds them, a value up to its terminator and
// however long; as \xHH only control bytes (ESC, BEL, CR, LF), DEL, bytes
// from 0x80 and the quote, so that nothing reaches the terminal raw; a
// backslash single, so that the usual line reads exactly
// PM_SPOOLER_PORT  '\PIPE\PRT2'  ';' (it once read '\\PIPE\\PRT2').
// KX_UPDATE_GOLDEN=1 writes the golden file from this run instead.
TEST(SpoolerPorts, ListMatchesItsGoldenFile) {
    World w;
    {
        testenv::ScopedEnv env;
        env.set("KXPROFILE", w.profile());
        const struct {
            std::string key;
            std::string value;
        } entries[] = {
            {"\\PIPE\\PRT2", std::string(";\0", 2)},
            {"\\PIPE\\SPOOL\\PRT3", std::string(";\0", 2)},
            {"\\PIPE\\NOTERM", ";"},
            {"\\PIPE\\QUOTE'S", std::string("it's;\0", 6)},
            {"\\PIPE\\\x1b[2JX", std::string("\x1b]0;PWNED\x07\r\n'\\\x7f\xc3\x9c\0hidden", 23)},
            {"\\PIPE\\H\xc3\x9cHE", "C:\\x41 \\\\server\\share"},
            {"\\PIPE\\LONG", std::string(1000, 'v')},
        };
        for (const auto& e : entries)
            ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, e.key.c_str(), e.value.data(),
                                            static_cast<ULONG>(e.value.size())));
    }
    testenv::ProcResult r = List(w);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const std::string golden = std::string(NETJOB_TEST_DATA) + "/netjob_list.txt";
    const char* update = getenv("KX_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") testenv::writeFile(golden, r.out);
    EXPECT_EQ(r.out, testenv::readFile(golden));
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "PM_SPOOLER_PORT  '\\PIPE\\PRT2'  ';'\n");
}

// A listing that fails names the profile and the system's reason and ends
// with 1, never looking like an empty registry; a profile that is not there
// is an empty registry (exit 0, no output, no error).
TEST(SpoolerPorts, ListThatFailsSaysWhy) {
    struct Case {
        const char* name;
        std::string profile;  // below the world; a file "blocker" is there
        std::string content;  // written to it, unless empty
        int exitCode;
        std::string reason;  // behind "Profile refused: <path>"; "" for none
    } cases[] = {
        {"no profile yet", "OS2SYS.INI", "", 0, ""},
        {"a profile that does not parse", "OS2SYS.INI", "garbage\x01\n", 1, " cannot be read or does not parse"},
        {"a profile below a file", "blocker/OS2SYS.INI", "", 1, ": Not a directory"},
    };
    for (const Case& c : cases) {
        World w;
        testenv::writeFile(w.file("blocker"), "");
        const std::string profile = w.file(c.profile);
        if (!c.content.empty()) testenv::writeFile(profile, c.content);
        testenv::ProcResult r = List(w, {testenv::setVar("KXPROFILE", profile)});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(r.out.find("PM_SPOOLER_PORT"), std::string::npos) << c.name;
        std::vector<std::string> expected;
        if (!c.reason.empty()) expected = {"E Profile refused: " + profile + c.reason, "E Error: QueryProfileData"};
        EXPECT_EQ(netjobrig::logMessages(w.log() + "/netjob.log"), expected) << c.name;
        for (const std::string& line : expected)
            EXPECT_NE(r.out.find(line.substr(2)), std::string::npos) << c.name << ": not on the console";
    }
}

// "-d": a registered port's entry goes, in one step under the profile's
// lock, and netjob.log says so; the other entries stay. Not registered:
// a message and exit 1. Neither makes a pipe, a port log or a profile.
TEST(SpoolerPorts, RemoveRegisteredAndNotRegistered) {
    World w;
    auto remove = [&](const std::string& name) {
        return testenv::runProcess({NETJOB_EXE, "-d", name}, w.env(), w.cwd());
    };
    // No profile yet: not registered, and still no profile (nor its lock).
    testenv::ProcResult r = remove("prt2");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(testenv::fileExists(w.profile()));
    EXPECT_FALSE(testenv::fileExists(w.profile() + ".lock"));
    {
        testenv::ScopedEnv env;
        env.set("KXPROFILE", w.profile());
        for (const char* key : {"\\PIPE\\PRT1", "\\PIPE\\PRT2", "\\PIPE\\SPOOL\\PRT3"})
            ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, key, ";", 2));
    }
    r = remove("prt2");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = remove("\\pipe\\spool\\prt3");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    r = remove("PRT2");
    EXPECT_EQ(r.exitCode, 1) << "removed twice";
    EXPECT_EQ(List(w).out, "PM_SPOOLER_PORT  '\\PIPE\\PRT1'  ';'\n");
    EXPECT_EQ(netjobrig::logMessages(w.log() + "/netjob.log"),
              (std::vector<std::string>{"E Not registered: \\PIPE\\PRT2", "N Removed: \\PIPE\\PRT2",
                                        "N Removed: \\PIPE\\SPOOL\\PRT3", "E Not registered: \\PIPE\\PRT2"}));
    // A name that is no pipe name, or none at all.
    EXPECT_EQ(remove("\\other\\x").exitCode, 2);
    EXPECT_EQ(testenv::runProcess({NETJOB_EXE, "-d"}, w.env(), w.cwd()).exitCode, 2);
    // Nothing was served or logged per port.
    EXPECT_FALSE(testenv::fileExists(w.run() + "/PIPE"));
    EXPECT_FALSE(testenv::fileExists(w.log() + "/PRT2.log"));
    EXPECT_FALSE(testenv::fileExists(w.log() + "/PRT1.log"));
}

// A port that a running netjob serves is removed all the same, and the
// line says that it is still served; the server serves on.
TEST(SpoolerPorts, RemoveServedPort) {
    World w;
    Server s(w, NETJOB_EXE);
    ASSERT_TRUE(s.start({"prt2", "tcp://127.0.0.1:9"}));
    ASSERT_TRUE(s.waitServing(w.pipeSocket("PRT2"))) << s.output();
    // The port is registered once its pipe exists: a moment after.
    ASSERT_TRUE(testenv::waitFor([&] { return !List(w).out.empty(); }, 10000)) << s.output();
    testenv::ProcResult r = testenv::runProcess({NETJOB_EXE, "-d", "prt2"}, w.env(), w.cwd());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(netjobrig::logMessages(w.log() + "/netjob.log"),
              std::vector<std::string>{"N Removed: \\PIPE\\PRT2 (a running netjob still serves it)"});
    EXPECT_EQ(List(w).out, "");
    EXPECT_TRUE(s.child().running());
    EXPECT_TRUE(testenv::fileExists(w.pipeSocket("PRT2")));
    s.child().signal(SIGINT);
    ASSERT_TRUE(s.child().wait(10000));
    // Stopped: no longer served, and not registered any more.
    r = testenv::runProcess({NETJOB_EXE, "-d", "prt2"}, w.env(), w.cwd());
    EXPECT_EQ(r.exitCode, 1);
}
