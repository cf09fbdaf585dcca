// SPDX-License-Identifier: Apache-2.0
// The trust rule for files the server writes, attacked by a second user
// (nobody) while the server runs as root: another user's directory, a
// directory swapped for a link, and files planted in a sticky directory.
// Each attack runs with the kernel's fs.protected_symlinks and
// fs.protected_regular at 0 and at 1: the rule must hold without the
// kernel's help.
#include "os2/os2trust.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "os2/os2file.h"
#include "support/forkcheck.h"
#include "support/testenv.h"

namespace {

const uid_t kAttacker = 65534;
const gid_t kAttackerGroup = 65534;

// Sets fs.protected_symlinks and fs.protected_regular for one test and puts
// the old values back. The settings are the whole machine's: a lock keeps
// two such tests from interleaving.
class ProtectedSysctls {
public:
    ProtectedSysctls(int value) {
        lock_ = open("/tmp/netjob-test-protected-sysctls.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_ >= 0) flock(lock_, LOCK_EX);
        for (int i = 0; i < 2; ++i) {
            saved_[i] = testenv::readFile(kNames[i]);
            if (saved_[i].empty() || !write(kNames[i], std::to_string(value))) {
                error_ = std::string(kNames[i]) + ": " + std::strerror(errno);
                return;
            }
            changed_[i] = true;
        }
    }
    ~ProtectedSysctls() {
        for (int i = 0; i < 2; ++i)
            if (changed_[i]) write(kNames[i], saved_[i]);
        if (lock_ >= 0) close(lock_);
    }
    // Empty when both were set; else why not.
    const std::string& error() const { return error_; }

private:
    static bool write(const char* name, const std::string& value) {
        int fd = open(name, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        int err = errno;
        close(fd);
        errno = err;
        return ok;
    }
    static constexpr const char* kNames[2] = {"/proc/sys/fs/protected_symlinks", "/proc/sys/fs/protected_regular"};
    int lock_ = -1;
    std::string saved_[2];
    bool changed_[2] = {false, false};
    std::string error_;
};

class TrustAttack : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the server as root, the attacker as user nobody";
        sysctls_.reset(new ProtectedSysctls(GetParam()));
        if (!sysctls_->error().empty())
            GTEST_SKIP() << "cannot set the kernel's link protections (" << sysctls_->error()
                         << "): /proc/sys is read-only here";
        // The base is root's and closed to others but for the way through.
        ASSERT_EQ(0, chmod(base().c_str(), 0755));
        testenv::makeDirs(shared());
        ASSERT_EQ(0, chmod(shared().c_str(), 01777));
        testenv::makeDirs(secret());
        ASSERT_EQ(0, chmod(secret().c_str(), 0700));
        testenv::writeFile(victim(), "root:secret\n");
        ASSERT_EQ(0, chmod(victim().c_str(), 0600));
    }
    void TearDown() override { sysctls_.reset(); }

    std::string base() const { return tmp_.path(); }
    std::string shared() const { return tmp_.file("shared"); }  // as /tmp
    std::string secret() const { return tmp_.file("secret"); }  // root's only
    std::string victim() const { return secret() + "/shadow"; }

    // The attacker's moves, as a user of his own.
    void AsAttacker(const std::function<bool()>& moves) {
        ASSERT_EQ(0, testenv::runForked([&] {
            if (setgroups(0, nullptr) != 0 || setgid(kAttackerGroup) != 0 || setuid(kAttacker) != 0) return 10;
            umask(0);
            return moves() ? 0 : 11;
        })) << "the attacker could not prepare the attack";
    }

    // The server's open of a file it writes, as the log and traces do.
    static int Open(const std::string& path) {
        return os2SOpen(path.c_str(), OS2_O_WRONLY | OS2_O_CREAT | OS2_O_APPEND | OS2_O_BINARY | OS2_O_NOFOLLOW |
                                          OS2_O_TRUSTED,
                        OS2_SH_DENYNO, 0644);
    }
    static std::string Refusal() {
        char why[4200];
        return os2TrustRefusal(why, sizeof why);
    }
    // Refused with EACCES, nothing written, and a line that names the path.
    void ExpectRefused(const std::string& path, const std::string& named, const std::string& what) {
        errno = 0;
        const int fd = Open(path);
        if (fd >= 0) {
            os2Close(fd);
            ADD_FAILURE() << path << " was opened";
            return;
        }
        EXPECT_EQ(EACCES, errno) << path;
        const std::string why = Refusal();
        EXPECT_EQ(0u, why.rfind(named, 0)) << why;
        EXPECT_NE(std::string::npos, why.find(what)) << why;
        EXPECT_EQ("root:secret\n", testenv::readFile(victim())) << "root's file was written";
    }

private:
    testenv::TempDir tmp_;
    std::unique_ptr<ProtectedSysctls> sysctls_;
};

std::string SysctlName(const ::testing::TestParamInfo<int>& i) {
    return i.param != 0 ? "KernelProtectionsOn" : "KernelProtectionsOff";
}

// Log directory (SYSLOG1, NETJOB_METRICS_DIR) in a directory another user
// owns: nothing is created or written there, not even a missing directory.
TEST_P(TrustAttack, AnotherUsersDirectory) {
    const std::string dir = shared() + "/logs";
    AsAttacker([&] { return mkdir(dir.c_str(), 0755) == 0; });
    ExpectRefused(dir + "/PRT2.log", dir + " belongs to user nobody", "not to root");
    EXPECT_FALSE(testenv::fileExists(dir + "/PRT2.log"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2TrustMakeDirs((dir + "/deeper").c_str()));
    EXPECT_FALSE(testenv::fileExists(dir + "/deeper"));
    int shared = -1;
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2CheckWriteDir(dir.c_str(), &shared, nullptr, 0));
}

// The attacker's directory is swapped for a link into root's own: root
// would create its files where the attacker chose.
TEST_P(TrustAttack, DirectorySwappedForALink) {
    const std::string dir = shared() + "/logs";
    AsAttacker([&] { return mkdir(dir.c_str(), 0755) == 0 && rmdir(dir.c_str()) == 0 &&
                            symlink(secret().c_str(), dir.c_str()) == 0; });
    ExpectRefused(dir + "/PRT2.log", dir + " is a symbolic link of user nobody", "not of root");
    EXPECT_FALSE(testenv::fileExists(secret() + "/PRT2.log"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2TrustMakeDirs((dir + "/PRT2").c_str()));
    EXPECT_FALSE(testenv::fileExists(secret() + "/PRT2"));
}

// Files planted in the sticky directory under the names root will write.
TEST_P(TrustAttack, PlantedFilesInAStickyDirectory) {
    AsAttacker([&] {
        if (symlink(victim().c_str(), (shared() + "/link.log").c_str()) != 0) return false;
        if (symlink((secret() + "/made").c_str(), (shared() + "/dangling.log").c_str()) != 0) return false;
        testenv::writeFile(shared() + "/own.trc", "mine\n");
        return mkfifo((shared() + "/fifo.trc").c_str(), 0666) == 0;
    });
    ExpectRefused(shared() + "/link.log", shared() + "/link.log is a symbolic link", "which others may write");
    ExpectRefused(shared() + "/dangling.log", shared() + "/dangling.log is a symbolic link", "which others may write");
    EXPECT_FALSE(testenv::fileExists(secret() + "/made"));
    ExpectRefused(shared() + "/own.trc", shared() + "/own.trc belongs to user nobody", "not to the server's user");
    EXPECT_EQ("mine\n", testenv::readFile(shared() + "/own.trc")) << "the attacker reads what root appends";
    ExpectRefused(shared() + "/fifo.trc", shared() + "/fifo.trc is no regular file", "which others may write");
    // A second name of root's own file (a hard link where the kernel lets
    // one be made) would send the writes into that file.
    ASSERT_EQ(0, link(victim().c_str(), (shared() + "/hard.log").c_str()));
    ExpectRefused(shared() + "/hard.log", shared() + "/hard.log has 2 links", "which others may write");
}

// Nothing planted: the file is made new (O_EXCL) and is root's; the next
// open takes it, as it is root's with one link.
TEST_P(TrustAttack, StickyDirectoryWithoutPlantedFileIsUsed) {
    const std::string path = shared() + "/PRT2.log";
    int fd = Open(path);
    ASSERT_GE(fd, 0) << Refusal();
    EXPECT_EQ(5, os2Write(fd, "one\r\n", 5));
    os2Close(fd);
    fd = Open(path);
    ASSERT_GE(fd, 0) << Refusal();
    EXPECT_EQ(5, os2Write(fd, "two\r\n", 5));
    os2Close(fd);
    EXPECT_EQ("one\r\ntwo\r\n", testenv::readFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ("", Refusal());
}

INSTANTIATE_TEST_SUITE_P(Sysctls, TrustAttack, ::testing::Values(0, 1), SysctlName);

// Which directories the rule lets the server write into, and which of them
// count as shared (files there are checked one by one).
TEST(TrustRule, DirectoriesByOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other owners and groups";
    testenv::TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        APIRET rc;
        int shared;
    } cases[] = {
        {"root's own, 0755", 0, 0, 0755, NO_ERROR, 0},
        {"a sticky directory of everybody (/tmp)", 0, 0, 01777, NO_ERROR, 1},
        {"root's, writable by a system group (Ubuntu's /var/log, root:syslog 0775)", 0, 4, 0775, NO_ERROR, 1},
        {"root's, writable by a group of users", 0, 65534, 0775, ERROR_ACCESS_DENIED, 0},
        {"root's, writable by everybody, not sticky", 0, 0, 0777, ERROR_ACCESS_DENIED, 0},
        {"another user's, 0755", 65534, 65534, 0755, ERROR_ACCESS_DENIED, 0},
        {"another user's with a system group", 65534, 4, 0775, ERROR_ACCESS_DENIED, 0},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string dir = tmp.file("d" + std::to_string(i++));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, chown(dir.c_str(), c.owner, c.group));
        ASSERT_EQ(0, chmod(dir.c_str(), c.mode));
        int shared = -1;
        char why[600];
        EXPECT_EQ(c.rc, os2CheckWriteDir(dir.c_str(), &shared, why, sizeof why)) << c.name << ": " << why;
        if (c.rc == NO_ERROR) {
            EXPECT_EQ(c.shared, shared) << c.name;
        } else {
            EXPECT_EQ(0u, std::string(why).rfind(dir + " ", 0)) << c.name << ": " << why;
        }
        // Below it, a directory of root's is fine whenever it is.
        const std::string below = dir + "/below";
        ASSERT_EQ(0, mkdir(below.c_str(), 0755));
        EXPECT_EQ(c.rc, os2CheckWriteDir(below.c_str(), &shared, nullptr, 0)) << c.name << " as a parent";
        if (c.rc == NO_ERROR) {
            EXPECT_EQ(0, shared) << c.name << " as a parent";
        }
    }
}

// A file opened again and again (the log, for each line) keeps its
// directory's walk: the held directory is used wherever it went (a
// directory put in its place under its name is not), and walked and
// judged again once its owner or mode changed, once it is gone, or when
// the file's path names another directory.
TEST(TrustRule, KeptWalkFollowsTheJudgedDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    testenv::TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    const std::string logs = tmp.file("logs");
    const std::string file = logs + "/PRT2.log";
    const auto write = [&](const std::string& path, const std::string& text) {
        const int fd = os2SOpen(path.c_str(), OS2_O_WRONLY | OS2_O_CREAT | OS2_O_APPEND | OS2_O_BINARY |
                                                  OS2_O_NOFOLLOW | OS2_O_TRUSTED | OS2_O_KEEPDIR,
                                OS2_SH_DENYNO, 0644);
        if (fd < 0) return errno;
        const long n = os2Write(fd, text.data(), text.size());
        os2Close(fd);
        return n == static_cast<long>(text.size()) ? 0 : EIO;
    };
    ASSERT_EQ(0, mkdir(logs.c_str(), 0755));
    ASSERT_EQ(0, write(file, "1\n"));

    // Renamed, and another user's directory made under its name: the
    // lines go on into the directory that was judged.
    ASSERT_EQ(0, rename(logs.c_str(), (logs + ".old").c_str()));
    ASSERT_EQ(0, mkdir(logs.c_str(), 0755));
    ASSERT_EQ(0, chown(logs.c_str(), 65534, 65534));
    EXPECT_EQ(0, write(file, "2\n"));
    EXPECT_EQ("1\n2\n", testenv::readFile(logs + ".old/PRT2.log"));
    EXPECT_FALSE(testenv::fileExists(file)) << "written into the directory swapped in";

    // A file in another directory: that one is walked and kept; the log's
    // path is then walked again, and the other user's directory refused.
    EXPECT_EQ(0, write(tmp.file("other.log"), "x\n"));
    EXPECT_EQ(EACCES, write(file, "3\n"));
    EXPECT_FALSE(testenv::fileExists(file));

    // The kept directory made writable by everybody: judged again, refused.
    ASSERT_EQ(0, rmdir(logs.c_str()));
    ASSERT_EQ(0, rename((logs + ".old").c_str(), logs.c_str()));
    ASSERT_EQ(0, write(file, "4\n"));
    ASSERT_EQ(0, chmod(logs.c_str(), 0777));
    EXPECT_EQ(EACCES, write(file, "5\n"));
    ASSERT_EQ(0, chmod(logs.c_str(), 0755));
    EXPECT_EQ(0, write(file, "6\n"));

    // Removed: walked again, missing; made again: used.
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, rmdir(logs.c_str()));
    EXPECT_EQ(ENOENT, write(file, "7\n"));
    ASSERT_EQ(0, mkdir(logs.c_str(), 0755));
    EXPECT_EQ(0, write(file, "8\n"));
    EXPECT_EQ("8\n", testenv::readFile(file));
}

// Missing log directories are made 0755 whatever the umask, so that they
// pass the rule themselves; a relative path is taken from the current
// directory.
TEST(TrustRule, MadeDirectoriesPassTheRule) {
    testenv::TempDir tmp;
    const mode_t old = umask(0);
    const APIRET rc = os2TrustMakeDirs((tmp.path() + "/a/b/c").c_str());
    umask(old);
    ASSERT_EQ(NO_ERROR, rc);
    struct stat st;
    ASSERT_EQ(0, stat((tmp.path() + "/a/b/c").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(NO_ERROR, os2CheckWriteDir((tmp.path() + "/a/b/c").c_str(), nullptr, nullptr, 0));
}

// A directory that cannot be reached for a reason other than the rule's
// still comes with a reason that names the place, and a check never shows
// the refusal of an earlier one.
TEST(TrustRule, EveryFailureSaysWhy) {
    testenv::TempDir tmp;
    ASSERT_EQ(0, symlink("loop-b", tmp.file("loop-a").c_str()));
    ASSERT_EQ(0, symlink("loop-a", tmp.file("loop-b").c_str()));
    // A target as long as a link may hold: with the rest of the path behind
    // it the way no longer fits.
    ASSERT_EQ(0, symlink(("/" + std::string(4093, 'l')).c_str(), tmp.file("long-link").c_str()));
    const struct {
        const char* name;
        std::string path;
        const char* reasonHas;
    } cases[] = {
        {"a name longer than the host allows", tmp.file(std::string(300, 'n')), "longer than"},
        {"links that lead round in a circle", tmp.file("loop-a"), "too many symbolic links"},
        {"a link whose target makes the path too long", tmp.file("long-link") + "/sub",
         "the path through the symbolic link is longer than"},
        {"a missing directory", tmp.file("missing"), "missing"},
    };
    const std::string open = tmp.file("open");
    ASSERT_EQ(0, mkdir(open.c_str(), 0700));
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    for (const auto& c : cases) {
        ASSERT_EQ(ERROR_ACCESS_DENIED, os2CheckWriteDir(open.c_str(), nullptr, nullptr, 0));
        ASSERT_NE(0, os2TrustRefused());
        char why[600] = "stale";
        EXPECT_NE(NO_ERROR, os2CheckDirTrust(c.path.c_str(), OS2_USE_OWNER, why, sizeof why)) << c.name;
        EXPECT_NE(std::string(why).find(c.reasonHas), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(0, os2TrustRefused()) << c.name << ": no refusal by the rule is recorded";
        char whyWrite[600] = "stale";
        EXPECT_NE(NO_ERROR, os2CheckWriteDir(c.path.c_str(), nullptr, whyWrite, sizeof whyWrite)) << c.name;
        EXPECT_NE(std::string(whyWrite).find(c.reasonHas), std::string::npos) << c.name << ": " << whyWrite;
    }
}

}  // namespace
