// SPDX-License-Identifier: Apache-2.0
// Platform paths on the host, object names below the run directory, and the
// run directory's own checks.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os2/os2file.h"
#include "os2/os2readwrite.h"
#include "os2/os2path.h"
#include "os2/os2pipe.h"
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

TEST_F(Os2RunDirTest, SymbolicLinkOfAUserIsRefused) {
    std::string real = path() + "/real";
    ASSERT_EQ(0, mkdir(real.c_str(), 0700));
    ASSERT_EQ(0, symlink(real.c_str(), run().c_str()));
    char out[512];
    // The caller's own link is as trusted as its own directories: only it
    // (or root) could put another in its place.
    EXPECT_EQ(NO_ERROR, os2RunDir(out, sizeof out));
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
    // Whoever else owns the link can point it elsewhere at any time.
    ASSERT_EQ(0, lchown(run().c_str(), 65534, 65534));
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2RunDir(out, sizeof out));
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2ObjectPath("\\PIPE\\X", "PIPE", out, sizeof out));
    char why[600];
    const std::string refusal = os2RunDirRefusal(why, sizeof why);
    const std::string expected = "run directory " + run() + " refused: " + run() + " is a symbolic link of ";
    EXPECT_EQ(expected, refusal.substr(0, expected.size()));
    EXPECT_NE(refusal.find("(uid 65534), not of root"), std::string::npos) << refusal;
    // Root's own links (such as /var/run) are as trusted as root's directories.
    ASSERT_EQ(0, lchown(run().c_str(), 0, 0));
    EXPECT_EQ(NO_ERROR, os2RunDir(out, sizeof out));
    EXPECT_EQ(run(), out);  // the name as given, not the link's target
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

// The trust rule, one row per set-up: who owns the run directory, its
// group and mode, what leads to it (its parent, a link), who asks (the
// server that creates objects there, or a client that connects) and the
// PIPE directory in it. The caller is a child that has become the row's
// user with the row's groups; root made the directories. The first rows are
// the set-ups that must work: the systemd unit (netjob:lp 0750), a netjob
// run as root with group lp, a private directory of one user.
TEST_F(Os2RunDirTest, TrustRuleTable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories away and become other users";
    const uid_t kServer = 65533, kClient = 65534, kThird = 65530;  // netjob, lp, someone else
    const gid_t kLp = 65532, kForeign = 65531;
    enum Parent { kRootParent, kStickyParent, kOpenParent, kThirdParent, kThirdInLpParent, kServerParent,
                  kLinkedParent, kRelative };
    enum Link { kNoLink, kUserLink, kRootLink, kThirdLink };  // kUserLink: the directory owner's
    enum Use { kOwner, kClientUse };
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        Link link;
        Parent parent;
        uid_t caller;
        gid_t primary;
        gid_t supplementary;  // 0: none
        Use use;
        uid_t pipeOwner;      // the PIPE directory in it (mode 0750, group as the run directory's)
        mode_t pipeMode;
        APIRET rc;
    } cases[] = {
        // The set-ups that must work.
        {"unit: netjob:lp 0750, the server", kServer, kLp, 0750, kNoLink, kRootParent, kServer, kLp, 0, kOwner,
         kServer, 0750, NO_ERROR},
        {"unit: netjob:lp 0750, the backend as lp", kServer, kLp, 0750, kNoLink, kRootParent, kClient, kLp, 0,
         kClientUse, kServer, 0750, NO_ERROR},
        {"unit: lp through a supplementary group", kServer, kLp, 0750, kNoLink, kRootParent, kClient, kForeign,
         kLp, kClientUse, kServer, 0750, NO_ERROR},
        {"root-run netjob, Group=lp: root:lp 0750, the server", 0, kLp, 0750, kNoLink, kRootParent, 0, kLp, 0,
         kOwner, 0, 0750, NO_ERROR},
        {"root-run netjob, Group=lp: the backend as lp", 0, kLp, 0750, kNoLink, kRootParent, kClient, kLp, 0,
         kClientUse, 0, 0750, NO_ERROR},
        {"root's run directory: a client outside its group", 0, 0, 0755, kNoLink, kRootParent, kClient, kForeign,
         0, kClientUse, 0, 0755, NO_ERROR},
        {"private directory of one user", kClient, kForeign, 0700, kNoLink, kRootParent, kClient, kForeign, 0,
         kOwner, kClient, 0700, NO_ERROR},
        {"below a sticky directory of root (/tmp)", kServer, kLp, 0750, kNoLink, kStickyParent, kServer, kLp, 0,
         kOwner, kServer, 0750, NO_ERROR},
        {"client: parent and run directory both the server's, group lp", kServer, kLp, 0750, kNoLink,
         kServerParent, kClient, kLp, 0, kClientUse, kServer, 0750, NO_ERROR},
        {"root's link to an acceptable directory (/var/run)", kServer, kLp, 0750, kRootLink, kRootParent, kServer,
         kLp, 0, kOwner, kServer, 0750, NO_ERROR},
        // Members of the group could replace the pipe's socket and read the jobs.
        {"group-writable directory of the server itself", kServer, kLp, 0770, kNoLink, kRootParent, kServer, kLp,
         0, kOwner, kServer, 0750, ERROR_ACCESS_DENIED},
        {"group-writable directory of the server, client", kServer, kLp, 0770, kNoLink, kRootParent, kClient, kLp,
         0, kClientUse, kServer, 0750, ERROR_ACCESS_DENIED},
        // Anybody could plant sockets in it.
        {"world-writable own directory", kServer, kForeign, 0703, kNoLink, kRootParent, kServer, kForeign, 0,
         kOwner, kServer, 0750, ERROR_ACCESS_DENIED},
        {"sticky world-writable run directory", kServer, kForeign, 01777, kNoLink, kRootParent, kServer, kForeign,
         0, kOwner, kServer, 0750, ERROR_ACCESS_DENIED},
        // A client may not create objects in another user's directory, nor
        // trust one it was not let into.
        {"the unit's directory used to create objects by lp", kServer, kLp, 0750, kNoLink, kRootParent, kClient,
         kLp, 0, kOwner, kServer, 0750, ERROR_ACCESS_DENIED},
        {"the server's directory, client not in its group", kServer, kForeign, 0755, kNoLink, kRootParent,
         kClient, kLp, 0, kClientUse, kServer, 0755, ERROR_ACCESS_DENIED},
        // What leads to the directory: whoever can rename it can swap it.
        {"a user's symbolic link to an acceptable directory", kServer, kLp, 0750, kThirdLink, kRootParent, kServer,
         kLp, 0, kOwner, kServer, 0750, ERROR_ACCESS_DENIED},
        {"the server's own symbolic link to its directory", kServer, kLp, 0750, kUserLink, kRootParent, kServer,
         kLp, 0, kOwner, kServer, 0750, NO_ERROR},
        {"parent writable by others, not sticky", kServer, kLp, 0750, kNoLink, kOpenParent, kServer, kLp, 0,
         kOwner, kServer, 0750, ERROR_ACCESS_DENIED},
        {"parent of a third user", kServer, kLp, 0750, kNoLink, kThirdParent, kServer, kLp, 0, kOwner, kServer,
         0750, ERROR_ACCESS_DENIED},
        {"client: parent of a third user in lp, not the server's", kServer, kLp, 0750, kNoLink, kThirdInLpParent,
         kClient, kLp, 0, kClientUse, kServer, 0750, ERROR_ACCESS_DENIED},
        {"parent is a user's symbolic link", kServer, kLp, 0750, kNoLink, kLinkedParent, kServer, kLp, 0, kOwner,
         kServer, 0750, ERROR_ACCESS_DENIED},
        {"relative path", kServer, kLp, 0750, kNoLink, kRelative, kServer, kLp, 0, kOwner, kServer, 0750,
         ERROR_ACCESS_DENIED},
        // The PIPE directory in an acceptable run directory.
        {"PIPE made first by a member of the group", kServer, kLp, 0750, kNoLink, kRootParent, kServer, kLp, 0,
         kOwner, kClient, 0750, ERROR_ACCESS_DENIED},
        {"PIPE made first by another member of the group, client", kServer, kLp, 0750, kNoLink, kRootParent,
         kClient, kLp, 0, kClientUse, kThird, 0750, ERROR_ACCESS_DENIED},
        {"group-writable PIPE", kServer, kLp, 0750, kNoLink, kRootParent, kServer, kLp, 0, kOwner, kServer, 0770,
         ERROR_ACCESS_DENIED},
    };
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    int i = 0;
    for (const auto& c : cases) {
        std::string base = path() + "/case" + std::to_string(i++);
        ASSERT_EQ(0, mkdir(base.c_str(), 0755));
        std::string parent = base + "/p";
        std::string parentReal = parent;
        switch (c.parent) {
        case kLinkedParent:
            parentReal = base + "/real";
            ASSERT_EQ(0, mkdir(parentReal.c_str(), 0755));
            ASSERT_EQ(0, symlink(parentReal.c_str(), parent.c_str()));
            ASSERT_EQ(0, lchown(parent.c_str(), kThird, kForeign));
            break;
        default: {
            const mode_t modes[] = {0755, 01777, 0777, 0755, 0755, 0750, 0, 0755};
            ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
            ASSERT_EQ(0, chmod(parent.c_str(), modes[c.parent]));
            if (c.parent == kThirdParent) {
                ASSERT_EQ(0, chown(parent.c_str(), kThird, kForeign));
            }
            if (c.parent == kThirdInLpParent) {
                ASSERT_EQ(0, chown(parent.c_str(), kThird, kLp));
            }
            if (c.parent == kServerParent) {
                ASSERT_EQ(0, chown(parent.c_str(), kServer, kLp));
            }
        }
        }
        std::string dir = parentReal + "/run";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        std::string pipeDir = dir + "/PIPE";
        ASSERT_EQ(0, mkdir(pipeDir.c_str(), 0700));
        ASSERT_EQ(0, chown(pipeDir.c_str(), c.pipeOwner, c.group));
        ASSERT_EQ(0, chmod(pipeDir.c_str(), c.pipeMode));
        ASSERT_EQ(0, chown(dir.c_str(), c.owner, c.group));
        ASSERT_EQ(0, chmod(dir.c_str(), c.mode));
        std::string named = parent + "/run";
        if (c.link != kNoLink) {
            named = base + "/link";
            ASSERT_EQ(0, symlink(dir.c_str(), named.c_str()));
            if (c.link == kUserLink || c.link == kThirdLink) {
                ASSERT_EQ(0, lchown(named.c_str(), c.link == kThirdLink ? kThird : c.owner, c.group));
            }
        }
        if (c.parent == kRelative) named = "case" + std::to_string(i - 1) + "/p/run";
        int r = testenv::runForked([&] {
            setenv("KXRUNDIR", named.c_str(), 1);
            gid_t groups[1] = {c.supplementary};
            if (setgroups(c.supplementary != 0 ? 1 : 0, groups) != 0) return 10;
            if (setgid(c.primary) != 0 || setuid(c.caller) != 0) return 11;
            char out[512];
            APIRET rc = c.use == kOwner ? os2RunDir(out, sizeof out) : os2ClientRunDir(out, sizeof out);
            // The named object goes through the same rule, and then through
            // the PIPE directory's.
            APIRET objectRc = c.use == kOwner ? os2ObjectPath("\\PIPE\\SPOOL\\X", "PIPE", out, sizeof out)
                                               : os2ClientObjectPath("\\PIPE\\X", "PIPE", out, sizeof out);
            if (objectRc != c.rc) return 20 + (int)objectRc;
            if (rc != c.rc && rc != NO_ERROR) return 30 + (int)rc;
            char why[600];
            os2RunDirRefusal(why, sizeof why);
            // A refusal names what it refused and why.
            if (c.rc != NO_ERROR && strstr(why, " refused: ") == nullptr) return 40;
            if (c.rc == NO_ERROR && c.use == kOwner && !testenv::fileExists(pipeDir + "/SPOOL")) return 41;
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

// The two service set-ups end to end: the server creates its pipe in the
// run directory, and a client of the group lp (not the server's user)
// writes a job into it. Under the unit the server is its own user; run as
// root with Group=lp, the run directory is root's and the socket group lp.
TEST_F(Os2RunDirTest, ServiceSetUpsServeAClientOfTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become the server's user and the client";
    const uid_t kClient = 65534;
    const gid_t kLp = 65532;
    const struct {
        const char* name;
        uid_t server;
    } cases[] = {
        {"the unit: netjob:lp 0750", 65533},
        {"root-run netjob with Group=lp: root:lp 0750", 0},
    };
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    int i = 0;
    for (const auto& c : cases) {
        std::string dir = path() + "/run" + std::to_string(i++);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0750));
        ASSERT_EQ(0, chown(dir.c_str(), c.server, kLp));
        env.set("KXRUNDIR", dir);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            close(ready[0]);
            umask(027);
            if (setgroups(0, nullptr) != 0 || setgid(kLp) != 0 || setuid(c.server) != 0) _exit(10);
            HPIPE h = 0;
            if (DosCreateNPipe("\\PIPE\\PRT9", &h, NP_ACCESS_DUPLEX, NP_WAIT | NP_READMODE_BYTE | 1, 1024,
                               32768, 5000) != NO_ERROR)
                _exit(11);
            if (write(ready[1], "r", 1) != 1) _exit(12);
            if (DosConnectNPipe(h) != NO_ERROR) _exit(13);
            char buf[64];
            std::string got;
            for (ULONG n = 1; n != 0;) {
                if (DosRead(h, buf, sizeof buf, &n) != NO_ERROR) _exit(14);
                got.append(buf, n);
            }
            _exit(got == "payroll job" ? 0 : 15);
        }
        close(ready[1]);
        char r = 0;
        EXPECT_EQ(1, read(ready[0], &r, 1)) << c.name << ": the server could not create its pipe";
        close(ready[0]);
        struct stat st;
        EXPECT_EQ(0, lstat((dir + "/PIPE/PRT9").c_str(), &st)) << c.name;
        EXPECT_EQ(c.server, st.st_uid) << c.name;
        EXPECT_EQ(kLp, st.st_gid) << c.name;
        EXPECT_EQ(0660u, st.st_mode & 07777) << c.name;
        int client = testenv::runForked([&] {
            if (setgroups(0, nullptr) != 0 || setgid(kLp) != 0 || setuid(kClient) != 0) return 10;
            int fd = os2SOpen("\\PIPE\\PRT9", OS2_O_WRONLY | OS2_O_BINARY, OS2_SH_DENYNO, 0);
            if (fd < 0) return 20 + errno;
            if (os2Write(fd, "payroll job", 11) != 11) return 11;
            return os2Close(fd) == 0 ? 0 : 12;
        });
        EXPECT_EQ(0, client) << c.name;
        EXPECT_EQ(0, testenv::reap(server, 10000)) << c.name;
    }
}

// The attack on a group-writable run directory of the server's user: a
// member of the group plants the pipe's socket first and waits for the
// spooler's jobs. The server refuses to serve there, and the client refuses
// to hand its job to whatever listens there.
TEST_F(Os2RunDirTest, PlantedSocketInAGroupWritableRunDirectoryGetsNoJob) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become the three users";
    const uid_t kServer = 65533, kClient = 65534, kMember = 65530;
    const gid_t kLp = 65532;
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(run().c_str(), 0700));
    ASSERT_EQ(0, chown(run().c_str(), kServer, kLp));
    ASSERT_EQ(0, chmod(run().c_str(), 0770));
    std::string sock = run() + "/PIPE/PRT9";
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t member = fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        close(ready[0]);
        umask(0);
        if (setgroups(0, nullptr) != 0 || setgid(kLp) != 0 || setuid(kMember) != 0) _exit(10);
        if (mkdir((run() + "/PIPE").c_str(), 0755) != 0) _exit(11);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 4) != 0) _exit(12);
        chmod(sock.c_str(), 0666);
        if (write(ready[1], "r", 1) != 1) _exit(13);
        // A job that reaches the planted socket is the attack's success.
        int c = accept(s, nullptr, nullptr);
        char b;
        _exit(c >= 0 && read(c, &b, 1) == 1 ? 1 : 0);
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(1, read(ready[0], &r, 1)) << "the member could not plant the socket";
    close(ready[0]);
    int client = testenv::runForked([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kLp) != 0 || setuid(kClient) != 0) return 10;
        int fd = os2SOpen("\\PIPE\\PRT9", OS2_O_WRONLY | OS2_O_BINARY, OS2_SH_DENYNO, 0);
        if (fd >= 0) {
            os2Write(fd, "payroll job", 11);
            os2Close(fd);
            return 1;
        }
        return errno == EACCES ? 0 : 20;
    });
    EXPECT_EQ(0, client) << "the client handed its job to the planted socket";
    int server = testenv::runForked([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kLp) != 0 || setuid(kServer) != 0) return 10;
        HPIPE h = 0;
        return DosCreateNPipe("\\PIPE\\PRT9", &h, NP_ACCESS_DUPLEX, NP_WAIT | 1, 1024, 32768, 5000) ==
                       ERROR_ACCESS_DENIED
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, server) << "the server served in a directory its group can write";
    kill(member, SIGTERM);
    EXPECT_EQ(-1, testenv::reap(member, 5000)) << "the member received a job";
}

// A default location lies at a predictable path that another user may have
// made first: it must be root's or the caller's own, also for a client in
// its group.
TEST_F(Os2RunDirTest, DefaultLocationOfAnotherUserIsRefusedAlsoToAClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away and become another user";
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    std::string dir = path() + "/netjob";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0750));
    ASSERT_EQ(0, chown(dir.c_str(), 65533, 65532));
    int r = testenv::runForked([&] {
        unsetenv("KXRUNDIR");
        setenv("XDG_RUNTIME_DIR", path().c_str(), 1);
        if (setgroups(0, nullptr) != 0 || setgid(65532) != 0 || setuid(65534) != 0) return 10;
        char out[512];
        if (os2ClientRunDir(out, sizeof out) != ERROR_ACCESS_DENIED) return 11;
        if (os2RunDir(out, sizeof out) != ERROR_ACCESS_DENIED) return 12;
        return 0;
    });
    EXPECT_EQ(0, r);
}

// A client creates nothing: no run directory, no PIPE directory.
TEST_F(Os2RunDirTest, ClientCreatesNothing) {
    char out[512];
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2ClientRunDir(out, sizeof out));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2ClientObjectPath("\\PIPE\\X", "PIPE", out, sizeof out));
    EXPECT_FALSE(testenv::fileExists(run()));
    ASSERT_EQ(NO_ERROR, os2RunDir(out, sizeof out));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2ClientObjectPath("\\PIPE\\X", "PIPE", out, sizeof out));
    EXPECT_FALSE(testenv::fileExists(run() + "/PIPE"));
    ASSERT_EQ(NO_ERROR, os2ObjectPath("\\PIPE\\X", "PIPE", out, sizeof out));
    EXPECT_TRUE(testenv::fileExists(run() + "/PIPE"));
    EXPECT_EQ(NO_ERROR, os2ClientObjectPath("\\PIPE\\X", "PIPE", out, sizeof out));
}

// A directory that the caller writes into (a trace directory): a missing
// one is silently no directory, even below a directory others may write;
// a relative name is judged from the current directory on.
TEST_F(Os2RunDirTest, PrivateDirectoryCheck) {
    char why[600];
    std::string open = path() + "/open";
    ASSERT_EQ(0, mkdir(open.c_str(), 0700));
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2CheckPrivateDir((open + "\\PRT2").c_str(), why, sizeof why));
    EXPECT_STREQ("", why);
    testenv::makeDirs(open + "/PRT2");
    ASSERT_EQ(0, chmod((open + "/PRT2").c_str(), 0755));
    EXPECT_EQ(ERROR_ACCESS_DENIED, os2CheckPrivateDir("open\\PRT2", why, sizeof why));
    EXPECT_EQ(open + " is writable by others (mode 0777)", std::string(why));
    ASSERT_EQ(0, chmod(open.c_str(), 0755));
    EXPECT_EQ(NO_ERROR, os2CheckPrivateDir("open\\PRT2", why, sizeof why));
    testenv::writeFile(open + "/FILE", "");
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, os2CheckPrivateDir("open\\FILE", why, sizeof why));
}

}  // namespace
