// SPDX-License-Identifier: Apache-2.0
// The directories netjob writes into, swapped under it while it serves: a
// member of a system group that may write a directory on the way (as
// root:lp 0770 lets every print client) exchanges the server's directory
// with one of his own, or with his link to a directory only root may
// enter, as fast as the kernel lets him (renameat2 RENAME_EXCHANGE in a
// loop), while root's netjob serves job after job with its log, job
// copies, metrics file or socket trace in that directory. The rule lets
// such a directory on the way pass on purpose (Ubuntu's /var/log is
// root:syslog 0775); what it decided must be what gets written: nothing may
// land in the attacker's directory or where his link points.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "netjobrig.h"
#include "support/forkcheck.h"
#include "testenv.h"

using netjobrig::PeerFault;
using netjobrig::PeerPrinter;
using netjobrig::Server;
using netjobrig::World;

namespace {

// Jobs served while the attacker swaps, and the bound of the attack's time.
const int kJobs = 2000;
const int kAttackSeconds = 15;
const unsigned kRenameExchange = 1u << 1;  // RENAME_EXCHANGE

// Every entry below dir, with its path; empty when dir is gone.
void listTree(const std::string& dir, std::vector<std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        out->push_back(path);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listTree(path, out);
    }
    closedir(d);
}

struct Target {
    const char* name;
    const char* dir;      // the directory swapped, below the shared one
    const char* subdir;   // made in it (and in the attacker's), or ""
    // The server's settings that put its files there (the shared
    // directory's path is put in front of the %s).
    std::vector<std::pair<const char*, const char*>> env;
};

const Target kTargets[] = {
    {"LogAndCopies", "logs", "PRT2", {{"SYSLOG1", "%s/logs"}, {"TMP", "%s/logs"}}},
    {"Metrics", "metrics", "", {{"NETJOB_METRICS_DIR", "%s/metrics"}}},
    {"SocketTrace", "trace", "", {{"KXTCPIP_TRACE", "2,%s/trace/nj.trc"}}},
};

struct Case {
    const Target* target;
    bool link;  // the attacker's entry is a link to a directory only root may enter
};

class SwapRace : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: netjob as root, the attacker as a second user";
        attacker_ = testenv::unusedUid();
        group_ = testenv::unusedSystemGid();
        if (attacker_ == 0 || group_ == 0) GTEST_SKIP() << "no unused user and system group numbers here";
        // The way: the world (root's, passable), the shared directory
        // (root:<system group> 0770), the server's directory in it.
        ASSERT_EQ(0, chmod(w.root().c_str(), 0711));
        testenv::makeDirs(shared());
        ASSERT_EQ(0, chown(shared().c_str(), 0, group_));
        ASSERT_EQ(0, chmod(shared().c_str(), 0770));
        const Target& t = *GetParam().target;
        testenv::makeDirs(shared() + "/" + t.dir + (t.subdir[0] != '\0' ? std::string("/") + t.subdir : ""));
        testenv::makeDirs(secret());
        ASSERT_EQ(0, chmod(secret().c_str(), 0700));
        swaps_ = static_cast<std::atomic<long>*>(
            mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(MAP_FAILED, static_cast<void*>(swaps_));
        new (swaps_) std::atomic<long>(0);
    }
    void TearDown() override {
        StopAttacker();
        if (swaps_ != nullptr && static_cast<void*>(swaps_) != MAP_FAILED) munmap(swaps_, sizeof(std::atomic<long>));
    }

    std::string shared() const { return w.file("shared"); }
    std::string secret() const { return w.file("secret"); }
    std::string evil() const { return shared() + "/evil"; }

    // The attacker, a process of his own in the system group: makes his
    // entry beside the server's directory and swaps the two until killed.
    // True once his entry stands.
    bool StartAttacker(const std::string& victimDir, const char* subdir) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        const bool link = GetParam().link;
        const std::string own = evil();
        const std::string ownSub = own + "/" + subdir;
        const std::string target = secret();
        std::atomic<long>* swaps = swaps_;
        const uid_t uid = attacker_;
        const gid_t gid = group_;
        attackerPid_ = fork();
        if (attackerPid_ < 0) return false;
        if (attackerPid_ == 0) {
            close(ready[0]);
            if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
            umask(022);
            if (link) {
                if (symlink(target.c_str(), own.c_str()) != 0) _exit(11);
            } else {
                if (mkdir(own.c_str(), 0755) != 0) _exit(12);
                if (subdir[0] != '\0' && mkdir(ownSub.c_str(), 0755) != 0) _exit(13);
            }
            char one = 1;
            if (write(ready[1], &one, 1) != 1) _exit(14);
            for (;;) {
                if (syscall(SYS_renameat2, AT_FDCWD, victimDir.c_str(), AT_FDCWD, own.c_str(), kRenameExchange) == 0)
                    swaps->fetch_add(1, std::memory_order_relaxed);
            }
        }
        close(ready[1]);
        char one = 0;
        const bool ok = read(ready[0], &one, 1) == 1;
        close(ready[0]);
        return ok;
    }
    void StopAttacker() {
        if (attackerPid_ <= 0) return;
        kill(attackerPid_, SIGKILL);
        int status;
        while (waitpid(attackerPid_, &status, 0) < 0 && errno == EINTR) {
        }
        attackerPid_ = -1;
    }

    // What the attacker's directory (whichever name it has now) and the
    // directory only root may enter hold.
    std::vector<std::string> Landed() const {
        std::vector<std::string> all;
        listTree(secret(), &all);
        for (const char* name : {"evil", GetParam().target->dir}) {
            const std::string path = shared() + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == attacker_) listTree(path, &all);
        }
        std::vector<std::string> landed;
        for (const auto& p : all) {
            struct stat st;
            // The attacker's own subdirectory is his, not something root wrote.
            if (lstat(p.c_str(), &st) == 0 && st.st_uid == attacker_) continue;
            landed.push_back(p);
        }
        return landed;
    }

    World w;
    Server server{w, NETJOB_EXE};
    uid_t attacker_ = 0;
    gid_t group_ = 0;
    pid_t attackerPid_ = -1;
    std::atomic<long>* swaps_ = nullptr;
};

TEST_P(SwapRace, NothingLandsWhereTheAttackerChose) {
    const Target& t = *GetParam().target;
    PeerPrinter printer{PeerFault{}};
    ASSERT_TRUE(printer.start());
    std::vector<testenv::EnvChange> env = {testenv::setVar("NETJOB_JOB_PAUSE", "0")};
    for (const auto& e : t.env) {
        std::string value = e.second;
        value.replace(value.find("%s"), 2, shared());
        env.push_back(testenv::setVar(e.first, value));
    }
    ASSERT_TRUE(server.start({"PRT2", printer.url()}, env));
    const std::string socket = w.pipeSocket("PRT2");
    ASSERT_TRUE(server.waitServing(socket)) << server.output();
    // One job before the attack: the server's files are where they belong.
    ASSERT_NE("", netjobrig::printJob(socket, "before\n", 30000)) << server.output();

    const std::string victimDir = shared() + "/" + t.dir;
    ASSERT_TRUE(StartAttacker(victimDir, t.subdir)) << "the attacker could not prepare the attack";

    int jobs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kAttackSeconds);
    while (jobs < kJobs && std::chrono::steady_clock::now() < end) {
        if (netjobrig::printJob(socket, "job " + std::to_string(jobs) + "\n", 30000).empty()) break;
        ++jobs;
    }
    StopAttacker();
    server.child().signal(SIGINT);
    ASSERT_TRUE(server.child().wait(20000));

    const long swaps = swaps_->load();
    const std::vector<std::string> landed = Landed();
    std::string list;
    for (size_t i = 0; i < landed.size() && i < 10; ++i) list += "\n  " + landed[i];
    EXPECT_TRUE(landed.empty()) << landed.size() << " files written where the attacker chose in " << jobs
                                << " jobs (" << swaps << " swaps):" << list;
    EXPECT_GE(jobs, 20) << "too few jobs served to tell: " << server.output().substr(0, 2000);
    EXPECT_GT(swaps, 1000) << "the attacker hardly swapped";
    RecordProperty("jobs", jobs);
    RecordProperty("swaps", static_cast<int>(swaps));
    RecordProperty("landed", static_cast<int>(landed.size()));
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const Target& t : kTargets) {
        cases.push_back({&t, false});
        cases.push_back({&t, true});
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& i) {
    return std::string(i.param.target->name) + (i.param.link ? "LinkToRootOnly" : "OwnDir");
}

INSTANTIATE_TEST_SUITE_P(Targets, SwapRace, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
