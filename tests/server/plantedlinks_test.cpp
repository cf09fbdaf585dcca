// SPDX-License-Identifier: Apache-2.0
// Files that the real netjob writes, attacked by another local user: a
// netjob run as root with its log and trace directories in a directory
// everybody may write into (such as /tmp), where the attacker plants links
// and directories before the server writes. The planted link must never be
// followed, and a trace directory that is not the server's (or root's)
// alone gets no copy of the job and a "W" line that says why.
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netjobrig.h"
#include "support/forkcheck.h"
#include "testenv.h"

using netjobrig::Printer;
using netjobrig::Server;
using netjobrig::World;

namespace {

const uid_t kAttacker = 65534;

// A world whose log and trace directory is shared: root's, mode 1777.
class PlantedLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: netjob as root, the attack as another user";
        ASSERT_EQ(0, chmod(w.root().c_str(), 0755));
        testenv::makeDirs(shared());
        ASSERT_EQ(0, chmod(shared().c_str(), 01777));
        // What the attacker is after: a file of root's.
        testenv::writeFile(victim(), "root:secret\n");
        ASSERT_EQ(0, chmod(victim().c_str(), 0600));
    }

    std::string shared() const { return w.file("shared"); }
    std::string victim() const { return w.file("shadow"); }

    // The attacker's moves, as a user of his own.
    void AsAttacker(const std::function<bool()>& moves) {
        EXPECT_EQ(0, testenv::runForked([&] {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(kAttacker) != 0) return 10;
            umask(0);
            return moves() ? 0 : 11;
        })) << "the attacker could not prepare the attack";
    }

    // netjob as root for PRT2 with SYSLOG1 and TMP in the shared directory;
    // one job printed through the pipe client, then stopped.
    void OneJob(const std::string& data, const std::vector<testenv::EnvChange>& extra = {}) {
        ASSERT_TRUE(printer.start()) << printer.output();
        std::vector<testenv::EnvChange> env = {testenv::setVar("SYSLOG1", shared()), testenv::setVar("TMP", shared())};
        env.insert(env.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start({"PRT2", printer.url()}, env));
        ASSERT_TRUE(server.waitServing(w.pipeSocket("PRT2"))) << server.output();
        testenv::writeFile(w.file("job.in"), data);
        EXPECT_EQ(0, testenv::runProcess({PIPESEND_EXE, "--no-progress", "PRT2", w.file("job.in")}, w.env(),
                                         w.cwd(), "", 60)
                         .exitCode);
        ASSERT_TRUE(printer.waitForOutput("job 1 ", 30000)) << printer.output();
        ASSERT_TRUE(testenv::waitFor([&] { return server.output().find("End #1 [") != std::string::npos; }, 30000))
            << server.output();
        server.child().signal(SIGINT);
        ASSERT_TRUE(server.child().wait(10000));
        EXPECT_EQ(0, server.child().exitCode());
    }

    // The port log's lines about job copies.
    std::vector<std::string> CopyLines() const {
        std::vector<std::string> lines;
        for (const auto& l : netjobrig::logMessages(shared() + "/PRT2.log"))
            if (l.find("job copy") != std::string::npos || l.rfind("D Trace", 0) == 0) lines.push_back(l);
        return lines;
    }

    World w;
    Printer printer{w, LOOPPRINTER_EXE};
    Server server{w, NETJOB_EXE};
};

}  // namespace

// The attacker makes the port's trace directory himself and puts the next
// job's trace name there as a link to root's file, and another as a link
// to a file that does not exist yet.
TEST_F(PlantedLinks, TraceDirectoryOfAnotherUserGetsNoCopy) {
    const std::string dir = shared() + "/PRT2";
    AsAttacker([&] {
        return mkdir(dir.c_str(), 0755) == 0 && symlink(victim().c_str(), (dir + "/JOB00001.TRC").c_str()) == 0 &&
               symlink(w.file("created").c_str(), (dir + "/JOB00002.TRC").c_str()) == 0;
    });
    OneJob("payroll");
    EXPECT_EQ("root:secret\n", testenv::readFile(victim())) << "the job went over root's file";
    EXPECT_FALSE(testenv::fileExists(w.file("created")));
    // Ran as if there were no directory, and said why in one line.
    std::vector<std::string> said = CopyLines();
    ASSERT_EQ(said.size(), 1u);
    const std::string start = "W No job copy in " + dir + ": " + dir + " belongs to ";
    EXPECT_EQ(said[0].substr(0, start.size()), start);
    EXPECT_NE(said[0].find("(uid 65534), not to root"), std::string::npos) << said[0];
    EXPECT_TRUE(printer.waitForOutput("job 1 7 bytes", 1000)) << "the job itself was delivered";
}

// Root's own trace directory that others may write into: the same.
TEST_F(PlantedLinks, TraceDirectoryWritableByOthersGetsNoCopy) {
    const std::string dir = shared() + "/PRT2";
    testenv::makeDirs(dir);
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    AsAttacker([&] { return symlink(victim().c_str(), (dir + "/JOB00001.TRC").c_str()) == 0; });
    OneJob("payroll");
    EXPECT_EQ("root:secret\n", testenv::readFile(victim()));
    EXPECT_EQ(CopyLines(),
              std::vector<std::string>{"W No job copy in " + dir + ": " + dir + " is writable by others (mode 0777)"});
}

// The port's trace directory made right (root's, 0755) below the shared
// directory: the copy is written, since nobody else can rename or enter it.
TEST_F(PlantedLinks, TraceDirectoryOfRootBelowStickyDirectoryGetsTheCopy) {
    testenv::makeDirs(shared() + "/PRT2");
    ASSERT_EQ(0, chmod((shared() + "/PRT2").c_str(), 0755));
    OneJob("payroll");
    EXPECT_EQ("payroll", testenv::readFile(shared() + "/PRT2/JOB00001.TRC"));
    // The line names the file that exists.
    EXPECT_EQ(CopyLines(), std::vector<std::string>{"D Trace " + shared() + "/PRT2/JOB00001.TRC"});
}

// The port's log file planted as a link, to root's file and to a file that
// does not exist yet: neither is written or created. The log directory is
// one the attacker's group may write into, not sticky: there the kernel's
// protected_symlinks does not help.
TEST_F(PlantedLinks, LogFileLinkIsNotFollowed) {
    ASSERT_EQ(0, chown(shared().c_str(), 0, 65534));
    ASSERT_EQ(0, chmod(shared().c_str(), 0775));
    AsAttacker([&] {
        return symlink(victim().c_str(), (shared() + "/PRT2.log").c_str()) == 0 &&
               symlink(w.file("created").c_str(), (shared() + "/netjob.log").c_str()) == 0;
    });
    OneJob("payroll");
    EXPECT_EQ("root:secret\n", testenv::readFile(victim())) << "log lines went over root's file";
    EXPECT_FALSE(testenv::fileExists(w.file("created")));
    // The job ran all the same: the console shows its lines. Without a
    // trace directory there is nothing to say about one.
    EXPECT_NE(server.output().find("End #1 [7:1]"), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find("trace"), std::string::npos) << server.output();
    // "-l" writes its errors into netjob.log: not through the link either.
    testenv::ProcResult r = testenv::runProcess({NETJOB_EXE, "-l"}, w.env({testenv::setVar("SYSLOG1", shared()),
                                                                           testenv::setVar("KXPROFILE", w.root())}),
                                                w.cwd());
    EXPECT_EQ(1, r.exitCode) << "a profile that is a directory cannot be listed";
    EXPECT_FALSE(testenv::fileExists(w.file("created")));
    // The refusal is said where the operator sees it: the directory is one
    // a group of users may write into (gid 65534 is no system group).
    EXPECT_NE(r.err.find("netjob.log refused: " + shared() + " is writable by its group "), std::string::npos)
        << r.err;
}

// The socket trace named into the shared directory, its name with a blank
// (taken whole): the attacker planted a link under that name. Nothing goes
// over root's file, the job is served, and one line says why.
TEST_F(PlantedLinks, SocketTraceFilePlantedAsALinkIsRefused) {
    const std::string trace = shared() + "/nj trace.trc";
    AsAttacker([&] { return symlink(victim().c_str(), trace.c_str()) == 0; });
    OneJob("payroll", {testenv::setVar("KXTCPIP_TRACE", "2," + trace)});
    EXPECT_EQ("root:secret\n", testenv::readFile(victim())) << "the trace went over root's file";
    EXPECT_FALSE(testenv::fileExists(shared() + "/nj")) << "the name was cut at its blank";
    std::vector<std::string> refused;
    for (const auto& l : netjobrig::logMessages(shared() + "/PRT2.log"))
        if (l.rfind("E Trace file ", 0) == 0) refused.push_back(l);
    EXPECT_EQ(refused, std::vector<std::string>{"E Trace file " + trace + " refused: " + trace +
                                                " is a symbolic link in " + shared() +
                                                ", which others may write; no socket trace"});
    EXPECT_TRUE(printer.waitForOutput("job 1 7 bytes", 1000)) << "the job itself was delivered";
}

// The metrics directory belongs to the attacker: no file is written there
// (he could swap the directory for a link into root's), the port serves.
TEST_F(PlantedLinks, MetricsDirectoryOfAnotherUserGetsNoFile) {
    const std::string metrics = shared() + "/metrics";
    AsAttacker([&] { return mkdir(metrics.c_str(), 0777) == 0; });
    OneJob("payroll", {testenv::setVar("NETJOB_METRICS_DIR", metrics)});
    EXPECT_FALSE(testenv::fileExists(metrics + "/PRT2.prom"));
    bool said = false;
    for (const auto& l : netjobrig::logMessages(shared() + "/PRT2.log"))
        said = said || (l.rfind("E Metrics directory " + metrics + " refused: " + metrics + " belongs to user nobody",
                                0) == 0 &&
                        l.find("; no metrics") != std::string::npos);
    EXPECT_TRUE(said) << testenv::readFile(shared() + "/PRT2.log");
}

// SYSLOG1 names a directory of the attacker's: no log file is made there
// (he could read it, or swap the directory for a link into root's); the
// server serves with its log on the console, and says so once.
TEST_F(PlantedLinks, LogDirectoryOfAnotherUserGetsNoFile) {
    const std::string logs = shared() + "/logs";
    AsAttacker([&] { return mkdir(logs.c_str(), 0777) == 0; });
    OneJob("payroll", {testenv::setVar("SYSLOG1", logs)});
    EXPECT_FALSE(testenv::fileExists(logs + "/PRT2.log"));
    EXPECT_FALSE(testenv::fileExists(logs + "/netjob.log"));
    const std::string out = server.output();
    EXPECT_NE(out.find("End #1 [7:1]"), std::string::npos) << out;
    const std::string err = server.errors();
    EXPECT_NE(err.find("PRT2.log refused: " + logs + " belongs to user nobody"), std::string::npos) << err;
    EXPECT_NE(err.find("the log goes to the console only"), std::string::npos) << err;
}

namespace {

// A directory that a system group may write into (root:<group> 0775, as
// Ubuntu's /var/log is root:syslog), and a member of that group who plants
// a link "netjob" in it to a directory only root may enter. Root runs
// netjob with its profile and log below the link: neither is written where
// the link points; the log goes to the console, the port is not registered
// and the refusal says why, and the port serves all the same.
TEST(PlantedProfileLink, NothingIsWrittenWhereTheLinkPoints) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: netjob as root, the attack as another user";
    const uid_t attacker = testenv::unusedUid();
    const gid_t group = testenv::unusedSystemGid();
    if (attacker == 0 || group == 0) GTEST_SKIP() << "no unused user and system group numbers here";
    World w;
    ASSERT_EQ(0, chmod(w.root().c_str(), 0711));
    const std::string shared = w.file("shared");
    const std::string secret = w.file("secret");
    testenv::makeDirs(shared);
    ASSERT_EQ(0, chown(shared.c_str(), 0, group));
    ASSERT_EQ(0, chmod(shared.c_str(), 0775));
    testenv::makeDirs(secret);
    ASSERT_EQ(0, chmod(secret.c_str(), 0700));
    const std::string link = shared + "/netjob";
    ASSERT_EQ(0, testenv::runForked([&] {
        if (setgroups(1, &group) != 0 || setgid(group) != 0 || setuid(attacker) != 0) return 10;
        return symlink(secret.c_str(), link.c_str()) == 0 ? 0 : 11;
    })) << "the attacker could not plant his link";

    Printer printer{w, LOOPPRINTER_EXE};
    ASSERT_TRUE(printer.start()) << printer.output();
    Server server{w, NETJOB_EXE};
    const std::string profile = link + "/OS2SYS.INI";
    ASSERT_TRUE(server.start({"PRT2", printer.url()},
                             {testenv::setVar("KXPROFILE", profile), testenv::setVar("SYSLOG1", link)}));
    const std::string socket = w.pipeSocket("PRT2");
    ASSERT_TRUE(server.waitServing(socket)) << server.output();
    EXPECT_NE("", netjobrig::printJob(socket, "payroll", 30000)) << server.output();
    EXPECT_TRUE(printer.waitForOutput("job 1 7 bytes", 30000)) << printer.output();
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(10000));
    EXPECT_EQ(0, server.child().exitCode());

    std::vector<std::string> landed;
    DIR* d = opendir(secret.c_str());
    while (d != nullptr) {
        struct dirent* e = readdir(d);
        if (e == nullptr) break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) landed.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    EXPECT_EQ(std::vector<std::string>{}, landed) << "root wrote where the attacker's link points";
    const std::string said = "Profile " + profile + " refused: " + link + " is a symbolic link of uid " +
                             std::to_string(attacker) + ", not of root; the port is not registered";
    const std::string out = server.output();
    EXPECT_NE(out.find(" Error creating spooler port"), std::string::npos) << out;
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_NE(server.errors().find("PRT2.log refused: " + link + " is a symbolic link of uid "), std::string::npos)
        << server.errors();
}

}  // namespace
