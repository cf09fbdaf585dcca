// Platform paths on the host, object names below the run directory, and the
// run directory's own checks.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os2/os2path.h"
#include "support/forkcheck.h"
#include "hermetic.h"
#include "testenv.h"

namespace {

std::string hostPath(const char* path, APIRET* rc = nullptr) {
    char out[512];
    APIRET r = os2HostPath(path, out, sizeof out);
    if (rc != nullptr) *rc = r;
    return out;
}

TEST(Os2Path, HostPathTable) {
    const struct {
        const char* path;
        const char* host;
        const char* fault;
    } cases[] = {
        {"D1\\netjob.log", "D1/netjob.log", "a backslash must separate, not be part of a name"},
        {"D:\\LOGS", "/LOGS", "drive dropped, root kept"},
        {"D:\\LOGS\\netjob.log", "/LOGS/netjob.log", "drive and separators"},
        {"d:name.txt", "name.txt", "drive-relative name is in the current directory"},
        {"D:", ".", "a bare drive is the current directory"},
        {"D:\\", "/", "root of the drive"},
        {"NUL", "/dev/null", "null device"},
        {"nul", "/dev/null", "null device in any case"},
        {"\\DEV\\NUL", "/dev/null", "null device by its device path"},
        {"/dev/Nul", "/dev/null", "device path with slashes"},
        {"C:\\DEV\\NUL", "/dev/null", "device path behind a drive"},
        {"NUL.txt", "NUL.txt", "only the bare name is the device"},
        {"dir\\NUL", "dir/NUL", "a file named NUL elsewhere is a file"},
        {"a/b\\c", "a/b/c", "mixed separators"},
        {"", "", "empty stays empty"},
        {"1:x", "1:x", "a digit is no drive letter"},
    };
    for (const auto& c : cases) {
        APIRET rc;
        EXPECT_EQ(c.host, hostPath(c.path, &rc)) << c.path << ": " << c.fault;
        EXPECT_EQ(NO_ERROR, rc) << c.path;
    }
}

TEST(Os2Path, HostPathNeverOverrunsItsBuffer) {
    char out[8];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, os2HostPath("D:\\longer\\than\\eight", out, sizeof out));
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ(NO_ERROR, os2HostPath("D:\\abcdef", out, sizeof out));  // 7 bytes and NUL fit
    EXPECT_STREQ("/abcdef", out);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, os2HostPath(nullptr, out, sizeof out));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, os2HostPath("x", nullptr, 0));
}

TEST(Os2Path, PipeNames) {
    const struct {
        const char* path;
        int pipe;
    } cases[] = {
        {"\\PIPE\\KXLOG", 1}, {"/pipe/x", 1},    {"\\Pipe/x", 1},      {"\\PIPE\\", 1},
        {"\\PIPE", 0},        {"\\PIPES\\x", 0}, {"D:\\PIPE\\x", 0}, {"PIPE\\x", 0},
        {"", 0},              {nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.pipe, os2IsPipeName(c.path)) << (c.path ? c.path : "(null)");
    }
}

class Os2RunDirTest : public testenv::HermeticTest {};

TEST_F(Os2RunDirTest, ObjectPathsAreUpperCasedBelowTheRunDirectory) {
    const struct {
        const char* name;
        const char* prefix;
        const char* rest;
    } cases[] = {
        {"\\PIPE\\SPOOL\\prt2", "PIPE", "/PIPE/SPOOL/PRT2"},
        {"/pipe/kxlog", "PIPE", "/PIPE/KXLOG"},
        {"\\sem32\\kxlog\\mutex", "SEM32", "/SEM32/KXLOG/MUTEX"},
        {"\\SHAREMEM\\a.b", "sharemem", "/SHAREMEM/A.B"},
        {"\\PIPE\\...", "PIPE", "/PIPE/..."},
    };
    for (const auto& c : cases) {
        char out[512];
        ASSERT_EQ(NO_ERROR, os2ObjectPath(c.name, c.prefix, out, sizeof out)) << c.name;
        EXPECT_EQ(run() + c.rest, out) << c.name;
    }
    EXPECT_EQ(run() + "/PIPE/SPOOL/PRT2", hostPath("\\PIPE\\spool\\PRT2"));
}

TEST_F(Os2RunDirTest, NamesThatCouldLeaveTheDirectoryAreRefused) {
    const char* refused[] = {
        "\\PIPE\\",          "\\PIPE\\.",         "\\PIPE\\..",      "\\PIPE\\..\\etc",
        "\\PIPE\\a\\..\\..\\x", "\\PIPE\\a\\\\b",   "\\PIPE\\a\\",     "\\PIPE\\.\\a",
        "\\PIPES\\x",        "PIPE\\x",           "\\SEM32\\x",      "",
    };
    for (const char* name : refused) {
        char out[512] = "unchanged";
        EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2ObjectPath(name, "PIPE", out, sizeof out)) << name;
        EXPECT_STREQ("", out) << name;
    }
    char small[8];
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2ObjectPath(nullptr, "PIPE", small, sizeof small));
    APIRET rc;
    hostPath("\\PIPE\\..\\..\\etc\\passwd", &rc);
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, rc);
    // A refused name creates nothing, not even the run directory.
    EXPECT_FALSE(testenv::fileExists(run()));
}

TEST_F(Os2RunDirTest, ObjectPathTooLongIsCutToNothing) {
    char out[16];
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, os2ObjectPath("\\PIPE\\X", "PIPE", out, sizeof out));
    EXPECT_STREQ("", out);
}

TEST_F(Os2RunDirTest, CreatedPrivateWithItsParents) {
    env.set("KXRUNDIR", run() + "/deeper/");  // trailing separator is the same directory
    mode_t old = umask(0);
    char out[512];
    APIRET rc = os2RunDir(out, sizeof out);
    umask(old);
    ASSERT_EQ(NO_ERROR, rc);
    EXPECT_EQ(run() + "/deeper", out);
    struct stat st;
    ASSERT_EQ(0, lstat(out, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    // Found again as it is.
    EXPECT_EQ(NO_ERROR, os2RunDir(out, sizeof out));
}

TEST_F(Os2RunDirTest, SymbolicLinkIsRefused) {
    std::string real = path() + "/real";
    ASSERT_EQ(0, mkdir(real.c_str(), 0700));
    ASSERT_EQ(0, symlink(real.c_str(), run().c_str()));
    char out[512];
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2RunDir(out, sizeof out));
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2ObjectPath("\\PIPE\\X", "PIPE", out, sizeof out));
}

TEST_F(Os2RunDirTest, DirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    ASSERT_EQ(0, mkdir(run().c_str(), 0700));
    ASSERT_EQ(0, chown(run().c_str(), 65534, 65534));
    char out[512];
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2RunDir(out, sizeof out));
}

TEST_F(Os2RunDirTest, FileInPlaceIsNoDirectory) {
    testenv::writeFile(run(), "x");
    char out[512];
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2RunDir(out, sizeof out));
}

TEST_F(Os2RunDirTest, UserWithoutSettingUsesTheRuntimeDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    std::string xdg = path() + "/xdg";
    ASSERT_EQ(0, mkdir(xdg.c_str(), 0700));
    ASSERT_EQ(0, chown(xdg.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    int r = testenv::runForked([&] {
        unsetenv("KXRUNDIR");
        setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        char out[512];
        if (os2RunDir(out, sizeof out) != NO_ERROR) return 11;
        if (xdg + "/netjob" != out) return 12;
        struct stat st;
        if (lstat(out, &st) != 0 || (st.st_mode & 07777) != 0700 || st.st_uid != 65534) return 13;
        return 0;
    });
    EXPECT_EQ(0, r);
}

// Who may use a run directory that is not the caller's own. The caller is a
// child that has become kCaller (primary group and supplementary groups as
// the case says); the directory is made by root with the case's owner, group
// and mode. The service's setup is the first case: the server's own user owns
// KXRUNDIR with group lp, mode 0750, and the spooler's user lp connects.
TEST_F(Os2RunDirTest, WhoMayUseADirectoryNamedByTheSetting) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories away and become another user";
    const uid_t kCaller = 65534, kOther = 65533;
    const gid_t kShared = 65532, kForeign = 65531;
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        gid_t primary;       // the caller's effective group
        gid_t supplementary; // 0: none
        bool symlinked;      // KXRUNDIR names a symbolic link to the directory
        bool viaDefault;     // KXRUNDIR unset: the directory is $XDG_RUNTIME_DIR/netjob
        APIRET rc;
    } cases[] = {
        // The service: owner's group is the caller's primary group.
        {"group member, not group-writable", kOther, kShared, 0750, kShared, 0, false, false, NO_ERROR},
        {"member through a supplementary group", kOther, kShared, 0750, kForeign, kShared, false, false, NO_ERROR},
        {"own directory, group-writable", kCaller, kShared, 0770, kForeign, 0, false, false, NO_ERROR},
        // A member of the group could plant sockets in it.
        {"group-writable directory of another user", kOther, kShared, 0770, kShared, 0, false, false,
         ERROR_ACCESS_DENIED},
        // Anybody could plant sockets in it.
        {"world-writable own directory", kCaller, kForeign, 0703, kForeign, 0, false, false,
         ERROR_ACCESS_DENIED},
        {"world-writable directory of the group", kOther, kShared, 0752, kShared, 0, false, false,
         ERROR_ACCESS_DENIED},
        {"sticky world-writable directory", kCaller, kForeign, 01777, kForeign, 0, false, false,
         ERROR_ACCESS_DENIED},
        // Nothing ties the caller to the owner.
        {"another user's group the caller is not in", kOther, kForeign, 0755, kShared, 0, false, false,
         ERROR_ACCESS_DENIED},
        {"root's directory, caller not in its group", 0, 0, 0755, kShared, 0, false, false,
         ERROR_ACCESS_DENIED},
        {"symbolic link to an acceptable directory", kOther, kShared, 0750, kShared, 0, true, false,
         ERROR_ACCESS_DENIED},
        // A default location must stay the caller's own: another user may
        // have created it first at its predictable path.
        {"default location of another user in the caller's group", kOther, kShared, 0750, kShared, 0, false,
         true, ERROR_ACCESS_DENIED},
    };
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    int i = 0;
    for (const auto& c : cases) {
        std::string base = path() + "/case" + std::to_string(i++);
        ASSERT_EQ(0, mkdir(base.c_str(), 0755));
        std::string dir = c.viaDefault ? base + "/netjob" : base + "/dir";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, chown(dir.c_str(), c.owner, c.group));
        ASSERT_EQ(0, chmod(dir.c_str(), c.mode));
        std::string named = dir;
        if (c.symlinked) {
            named = base + "/link";
            ASSERT_EQ(0, symlink(dir.c_str(), named.c_str()));
        }
        int r = testenv::runForked([&] {
            if (c.viaDefault) {
                unsetenv("KXRUNDIR");
                setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
            } else {
                setenv("KXRUNDIR", named.c_str(), 1);
            }
            gid_t groups[1] = {c.supplementary};
            if (setgroups(c.supplementary != 0 ? 1 : 0, groups) != 0) return 10;
            if (setgid(c.primary) != 0 || setuid(kCaller) != 0) return 11;
            char out[512];
            APIRET rc = os2RunDir(out, sizeof out);
            if (rc != c.rc) return 20 + (int)rc;
            if (rc == NO_ERROR && dir != out) return 12;
            // The checks of a named object go through the same rule.
            if (os2ObjectPath("\\PIPE\\X", "PIPE", out, sizeof out) != c.rc) return 13;
            return 0;
        });
        EXPECT_EQ(0, r) << c.name;
        // Nothing was changed about the directory.
        struct stat st;
        ASSERT_EQ(0, lstat(dir.c_str(), &st)) << c.name;
        EXPECT_EQ(c.mode, st.st_mode & 07777) << c.name;
        EXPECT_EQ(c.owner, st.st_uid) << c.name;
    }
}

TEST(Os2Path, MakeParentDirsCreatesTheChainOnly) {
    testenv::TempDir tmp;
    std::string file = tmp.path() + "/a/b//c/file";
    ASSERT_EQ(NO_ERROR, os2MakeParentDirs(file.c_str(), 0755));
    struct stat st;
    EXPECT_EQ(0, stat((tmp.path() + "/a/b/c").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(testenv::fileExists(file));
    // Again: everything exists already.
    EXPECT_EQ(NO_ERROR, os2MakeParentDirs(file.c_str(), 0755));
    // A file where a directory should be.
    testenv::writeFile(tmp.path() + "/f", "x");
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2MakeParentDirs((tmp.path() + "/f/g/h").c_str(), 0755));
}

}  // namespace
