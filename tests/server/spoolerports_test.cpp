// The spooler port registry through the real netjob: registration at
// start-up (once, in upper case, replacing another value), the "-l"
// listing, and a profile that cannot be read.
#include <gtest/gtest.h>
#include <signal.h>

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

// A profile that cannot be read: "-l" still ends with 0 and the error is in
// the start-up log; a server cannot register but serves all the same.
TEST(SpoolerPorts, UnreadableProfile) {
    World w;
    testenv::makeDirs(w.profile());  // a directory is no profile
    testenv::ProcResult r = List(w);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.find("PM_SPOOLER_PORT"), std::string::npos) << r.out;  // only the echoed error
    EXPECT_EQ(netjobrig::logMessages(w.log() + "/netjob.log"), std::vector<std::string>{"E Error: QueryProfileData"});

    EXPECT_EQ(ServeBriefly(w, "prt2", w.pipeSocket("PRT2")), 0);
    const std::string log = w.log() + "/PRT2.log";
    EXPECT_EQ(Lines(log, "E"),
              (std::vector<std::string>{"E Error creating spooler port",
                                        "E Profile " + w.profile() +
                                            " not written: a directory, not a profile file: move it away, or set "
                                            "KXPROFILE to a file"}));
    EXPECT_EQ(Lines(log, "N Port").size(), 1u);
    EXPECT_EQ(Lines(log, "S Total Jobs: 0  Bytes: 0").size(), 1u);
}

// More keys than the 512 bytes of the key list hold: the names that came
// whole are listed, none is cut, nothing beyond the data is read.
TEST(SpoolerPorts, KeyListLongerThan512BytesStopsAtTheDataReturned) {
    World w;
    std::vector<std::string> keys;
    {
        testenv::ScopedEnv env;
        env.set("KXPROFILE", w.profile());
        for (int i = 0; i < 12; ++i) {
            std::string key = "\\PIPE\\" + std::string(60, static_cast<char>('A' + i));
            keys.push_back(key);
            ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, key.c_str(), ";", 2));
        }
    }
    testenv::ProcResult r = List(w);
    EXPECT_EQ(r.exitCode, 0);
    // Each name takes 67 bytes with its terminator: 7 fit in 512.
    std::string expected;
    for (size_t i = 0; i < 7; ++i) expected += "PM_SPOOLER_PORT  '" + keys[i] + "'  ';'\n";
    EXPECT_EQ(r.out, expected);
}
