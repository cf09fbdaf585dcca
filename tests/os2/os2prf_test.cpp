// SPDX-License-Identifier: Apache-2.0
// The system profile: byte-exact values in a text file a person can edit,
// insertion order, cut lists, concurrent writers, and damaged files.
#include "os2/os2prf.h"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/forkcheck.h"
#include "support/testenv.h"

namespace {

const char* kApp = "PM_SPOOLER_PORT";

bool put(const std::string& app, const std::string& key, const std::string& value) {
    return PrfWriteProfileData(HINI_SYSTEMPROFILE, app.c_str(), key.c_str(), value.data(), (ULONG)value.size());
}

// The value of key, or "<none>" when the query fails.
std::string get(const std::string& app, const char* key, ULONG bufSize = 4096) {
    std::vector<char> buf(bufSize + 1);
    ULONG len = bufSize;
    if (!PrfQueryProfileData(HINI_SYSTEMPROFILE, app.c_str(), key, buf.data(), &len)) return "<none>";
    EXPECT_LE(len, bufSize);
    return std::string(buf.data(), len);
}

std::string keyList(const std::string& app, ULONG bufSize = 4096) { return get(app, nullptr, bufSize); }

// Names in the list form of a query: each with its NUL, then an empty name.
std::string nameList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out.append(n).push_back('\0');
    out.push_back('\0');
    return out;
}

std::set<std::string> dirNames(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (d) {
        struct dirent* e = readdir(d);
        if (!e) break;
        std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    if (d) closedir(d);
    return names;
}

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path() + "/state/netjob";
        file = dir + "/OS2SYS.INI";
        env.set("KXPROFILE", file);
        env.set("KXRUNDIR", tmp.path() + "/run");
    }
    testenv::TempDir tmp;
    testenv::ScopedEnv env;
    std::string dir, file;
};

TEST_F(ProfileTest, ValuesAndNamesComeBackByteExact) {
    std::string allBytes;
    for (int i = 0; i < 256; i++) allBytes.push_back((char)i);
    struct Case {
        std::string app, key, value;
        const char* fault;
    } cases[] = {
        {kApp, "\\PIPE\\PRT2", std::string(";\0", 2), "the terminator of \";\" lost or doubled"},
        {kApp, "BIN", allBytes, "a byte that the text form cannot carry"},
        {kApp, "EMPTY", "", "an empty value read as missing"},
        {kApp, "EDGES", "  blanks at both ends\t ", "blanks at the ends trimmed away"},
        {kApp, "MARKS", "a=b[c]\\d\\x41;#", "escape characters taken literally"},
        {kApp, "LINES", "one\r\ntwo\nthree", "a line break splitting the entry"},
        {kApp, "; not a comment", "v1", "a key that looks like a comment"},
        {kApp, "#hash", "v2", "a key that looks like a comment"},
        {kApp, "[SECTION]", "v3", "a key that looks like an application"},
        {kApp, "k=v", "=", "the key/value separator inside a key"},
        {kApp, " spaced key ", " ", "blanks at the ends of a key"},
        {"A]B[C", "K", "x", "a bracket inside an application name"},
        {" app ", "K", "y", "blanks around an application name"},
    };
    for (const Case& c : cases) ASSERT_TRUE(put(c.app, c.key, c.value)) << c.fault;
    for (const Case& c : cases) {
        EXPECT_TRUE(get(c.app, c.key.c_str()) == c.value) << c.fault;
        // The size query answers the exact length, also for ";" + NUL.
        ULONG need = 0;
        EXPECT_TRUE(PrfQueryProfileData(HINI_SYSTEMPROFILE, c.app.c_str(), c.key.c_str(), nullptr, &need));
        EXPECT_EQ(c.value.size(), need) << c.fault;
    }
    // The text a person reads: the port entry is one plain line.
    std::string text = testenv::readFile(file);
    EXPECT_NE(std::string::npos, text.find("\n[PM_SPOOLER_PORT]\n\\\\PIPE\\\\PRT2=;\\0\n")) << text;
    EXPECT_EQ(std::string::npos, text.find('\0')) << "no raw NUL in the file";
    // A value is cut at the caller's buffer.
    EXPECT_EQ("one\r", get(kApp, "LINES", 4));
}

TEST_F(ProfileTest, KeysKeepTheirOrderAndTheListIsCutAtTheBuffer) {
    ASSERT_TRUE(put(kApp, "C", "3"));
    ASSERT_TRUE(put(kApp, "A", "1"));
    ASSERT_TRUE(put("OTHER", "Z", "z"));
    ASSERT_TRUE(put(kApp, "B", "2"));
    ASSERT_TRUE(put(kApp, "A", "one"));  // a new value keeps the place
    EXPECT_EQ(std::string("C\0A\0B\0\0", 7), keyList(kApp));
    EXPECT_EQ(std::string("C\0A\0B", 5), keyList(kApp, 5)) << "cut, never past the buffer";
    EXPECT_EQ(std::string("C\0A\0B\0", 6), keyList(kApp, 6)) << "the end marker may fall outside";
    EXPECT_EQ(std::string(), keyList(kApp, 0));
    ULONG appsLen = 64;
    char apps[64];
    ASSERT_TRUE(PrfQueryProfileData(HINI_SYSTEMPROFILE, nullptr, nullptr, apps, &appsLen));
    EXPECT_EQ(std::string("PM_SPOOLER_PORT\0OTHER\0\0", 23), std::string(apps, appsLen));

    // Deleting: a key (null data), then the last key takes its application.
    ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, "A", nullptr, 0));
    EXPECT_EQ(std::string("C\0B\0\0", 5), keyList(kApp));
    EXPECT_EQ("<none>", get(kApp, "A"));
    ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, "OTHER", "Z", nullptr, 0));
    EXPECT_EQ("<none>", keyList("OTHER"));
    // A null key deletes the whole application.
    ASSERT_TRUE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, nullptr, nullptr, 0));
    EXPECT_EQ("<none>", keyList(kApp));
    EXPECT_EQ("<none>", get(kApp, "C"));
}

// The whole key list in one call, however long: 6002 ports are far more
// than any fixed buffer held (one of 64 KiB once listed 3856 of them, the
// last cut to a name that could be another port's). Absent, damaged and
// unreadable profiles say which.
TEST_F(ProfileTest, KeyListReadWholeFromOneReading) {
    std::string text = "[OTHER]\nK=v\n[" + std::string(kApp) + "]\n";
    std::vector<std::string> keys;
    for (int i = 0; i < 6002; i++) {
        keys.push_back("\\PIPE\\SPOOL\\PORT" + std::to_string(i));
        text += "\\\\PIPE\\\\SPOOL\\\\PORT" + std::to_string(i) + "=;\\0\n";
    }
    testenv::makeDirs(dir);
    std::string list = "left over";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, os2PrfQueryKeys(HINI_SYSTEMPROFILE, kApp, &list)) << "no profile yet";
    EXPECT_EQ("", list);
    testenv::writeFile(file, text);
    ASSERT_EQ(NO_ERROR, os2PrfQueryKeys(HINI_SYSTEMPROFILE, kApp, &list));
    EXPECT_GT(list.size(), 65536u);
    EXPECT_TRUE(list == nameList(keys)) << "the list differs from the 6002 keys, first at "
                                        << std::mismatch(list.begin(), list.end(), nameList(keys).begin()).first -
                                               list.begin();
    ASSERT_EQ(NO_ERROR, os2PrfQueryKeys(HINI_SYSTEMPROFILE, nullptr, &list));
    EXPECT_EQ(nameList({"OTHER", kApp}), list);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, os2PrfQueryKeys(HINI_SYSTEMPROFILE, "MISSING", &list));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, os2PrfQueryKeys((HINI)7, kApp, &list));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, os2PrfQueryKeys(HINI_SYSTEMPROFILE, kApp, nullptr));
    testenv::writeFile(file, text + "no equals sign\n");
    EXPECT_EQ(ERROR_READ_FAULT, os2PrfQueryKeys(HINI_SYSTEMPROFILE, kApp, &list)) << "a damaged profile";
    EXPECT_EQ("", list);
}

TEST_F(ProfileTest, AnEditedFileIsReadAndKeptOnWrite) {
    testenv::makeDirs(dir);
    testenv::writeFile(file,
                       "# ports of this machine\r\n"
                       "; another comment\r\n"
                       "\r\n"
                       "[ PM_SPOOLER_PORT ]\r\n"
                       "  \\\\PIPE\\\\LPT9 = ;\\0\r\n"
                       "HEX=\\x41\\x00\\xff\r\n"
                       "TAB=a\tb\r\n"
                       "KEEP=\\x20x\\x20\r\n"
                       "[PM_SPOOLER_PORT]\n"
                       "LAST=merged\n");
    EXPECT_EQ(std::string(";\0", 2), get(kApp, "\\PIPE\\LPT9"));
    EXPECT_EQ(std::string("A\0\xff", 3), get(kApp, "HEX"));
    EXPECT_EQ("a\tb", get(kApp, "TAB"));
    EXPECT_EQ(" x ", get(kApp, "KEEP")) << "escaped blanks are not trimmed";
    EXPECT_EQ("merged", get(kApp, "LAST")) << "an application given twice is one";
    ASSERT_TRUE(put(kApp, "\\PIPE\\PRT2", std::string(";\0", 2)));
    EXPECT_EQ(nameList({"\\PIPE\\LPT9", "HEX", "TAB", "KEEP", "LAST", "\\PIPE\\PRT2"}), keyList(kApp));
    EXPECT_EQ(std::string("A\0\xff", 3), get(kApp, "HEX"));
}

TEST_F(ProfileTest, DamagedFileFailsQueriesAndIsNeverOverwritten) {
    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {"[PM_SPOOLER_PORT]\nA=1\nthis line has no separator\n", "a line of no known form"},
        {"A=1\n[PM_SPOOLER_PORT]\n", "a key before any application"},
        {"[PM_SPOOLER_PORT]\nA=\\q\n", "an unknown escape"},
        {"[PM_SPOOLER_PORT]\nA=\\x4\n", "a short hex escape"},
        {"[PM_SPOOLER_PORT]\nA=ends in \\\n", "a lone backslash at the end"},
        {"[PM_SPOOLER_PORT\nA=1\n", "an application line without its bracket"},
        {"[PM_SPOOLER_PORT] x\nA=1\n", "text after the application line"},
        {"[]\nA=1\n", "an empty application name"},
        {"[PM_SPOOLER_PORT]\n=1\n", "an empty key"},
        {"[PM_SPOOLER_PORT]\nA\\0B=1\n", "a NUL inside a key name"},
        {"[PM_SPOOLER_PORT]\nA=1\nA=2\n", "a key given twice"},
        {"[PM_SPOOLER_PORT]\nA=1\x01\n", "a raw control byte"},
        {"[PM_SPOOLER_PORT]\nA=1\0\n", "a raw NUL (half-written file)"},
    };
    testenv::makeDirs(dir);
    for (const Case& c : cases) {
        std::string text(c.text, strlen(c.text) + (strstr(c.fault, "raw NUL") ? 2 : 0));
        testenv::writeFile(file, text);
        EXPECT_EQ("<none>", get(kApp, "A")) << c.fault;
        EXPECT_EQ("<none>", keyList(kApp)) << c.fault;
        EXPECT_FALSE(put(kApp, "\\PIPE\\PRT2", std::string(";\0", 2))) << c.fault;
        EXPECT_FALSE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, "A", nullptr, 0)) << c.fault;
        EXPECT_TRUE(testenv::readFile(file) == text) << c.fault << ": the file was changed";
    }
    EXPECT_EQ((std::set<std::string>{"OS2SYS.INI", "OS2SYS.INI.lock"}), dirNames(dir))
        << "no temporary file is left behind";

    // A profile that cannot be read at all fails the same way.
    unlink(file.c_str());
    mkdir(file.c_str(), 0755);
    EXPECT_EQ("<none>", keyList(kApp));
    EXPECT_FALSE(put(kApp, "K", "v"));
}

TEST_F(ProfileTest, TwentyConcurrentWritersLeaveTwentyEntries) {
    const int kWriters = 20;
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char b;
            if (read(gate[0], &b, 1) != 0) _exit(3);  // all start when the gate closes
            char key[32];
            snprintf(key, sizeof key, "\\PIPE\\PRT%02d", i);
            _exit(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, key, ";", 2) ? 0 : 1);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : pids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string list = keyList(kApp);
    std::set<std::string> keys;
    for (size_t pos = 0; pos < list.size() && list[pos];) {
        std::string k(list.c_str() + pos);
        keys.insert(k);
        EXPECT_EQ(std::string(";\0", 2), get(kApp, k.c_str())) << k;
        pos += k.size() + 1;
    }
    EXPECT_EQ((size_t)kWriters, keys.size()) << "a write was lost";
    EXPECT_EQ((std::set<std::string>{"OS2SYS.INI", "OS2SYS.INI.lock"}), dirNames(dir));
}

TEST_F(ProfileTest, DefaultLocation) {
    char path[512];
    ASSERT_EQ(NO_ERROR, os2ProfilePath(path, sizeof path));
    EXPECT_EQ(file, path);
    char small[8];
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, os2ProfilePath(small, sizeof small));

    env.unset("KXPROFILE");
    if (geteuid() == 0) {
        ASSERT_EQ(NO_ERROR, os2ProfilePath(path, sizeof path));
        EXPECT_STREQ("/var/lib/netjob/OS2SYS.INI", path);
    }
    // The per-user places, checked in a child that is not root.
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
        char p[512];
        setenv("XDG_STATE_HOME", "/xdg/state", 1);
        if (os2ProfilePath(p, sizeof p) != NO_ERROR || strcmp(p, "/xdg/state/netjob/OS2SYS.INI") != 0) _exit(11);
        setenv("XDG_STATE_HOME", "relative/ignored", 1);
        setenv("HOME", "/home/u", 1);
        if (os2ProfilePath(p, sizeof p) != NO_ERROR || strcmp(p, "/home/u/.local/state/netjob/OS2SYS.INI") != 0)
            _exit(12);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "10: no uid, 11: XDG_STATE_HOME, 12: HOME";
}

TEST_F(ProfileTest, MissingDirectoriesAreCreatedAndBadCallsRefused) {
    EXPECT_EQ("<none>", keyList(kApp)) << "no file yet: nothing there";
    ASSERT_TRUE(put(kApp, "K", "v"));
    EXPECT_TRUE(testenv::fileExists(file));
    EXPECT_FALSE(PrfWriteProfileData(HINI_SYSTEMPROFILE, nullptr, "K", "v", 1));
    EXPECT_FALSE(PrfWriteProfileData(HINI_SYSTEMPROFILE, "", "K", "v", 1));
    EXPECT_FALSE(PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, "", "v", 1));
    EXPECT_FALSE(PrfWriteProfileData((HINI)12345, kApp, "K", "v", 1));
    ULONG len = 4;
    char b[4];
    EXPECT_FALSE(PrfQueryProfileData((HINI)12345, kApp, "K", b, &len));
    EXPECT_FALSE(PrfQueryProfileData(HINI_SYSTEMPROFILE, kApp, "K", b, nullptr));
}

// Queries may keep the file they parsed; every change of the file must
// still show at once: values of the same size written in a row (a
// replacement may get the old inode number back within one clock tick),
// an edit in place, and a file replaced by hand.
TEST_F(ProfileTest, QueriesSeeEveryChangeAtOnce) {
    for (int i = 0; i < 200; i++) {
        std::string v = std::to_string(i % 10);
        ASSERT_TRUE(put(kApp, "K", v));
        ASSERT_TRUE(put(kApp, "L", v));
        ASSERT_EQ(v, get(kApp, "K")) << "round " << i;
        ASSERT_EQ(v, get(kApp, "L")) << "round " << i;
    }
    for (int i = 0; i < 50; i++) {
        std::string v = std::to_string(i % 10);
        testenv::writeFile(file, "[" + std::string(kApp) + "]\nK=" + v + "\n");  // in place
        ASSERT_EQ(v, get(kApp, "K")) << "in-place round " << i;
    }
    // Long after the last change the copy is kept, and still no change is missed.
    sleep(1);
    EXPECT_EQ("9", get(kApp, "K"));
    testenv::writeFile(file, "[" + std::string(kApp) + "]\nK=8\n");
    EXPECT_EQ("8", get(kApp, "K"));
    unlink(file.c_str());
    EXPECT_EQ("<none>", get(kApp, "K")) << "a removed profile is empty";
}

// os2PrfDeleteKey removes one key and says whether it was there, in one
// step under the writers' lock; no profile holds no key and nothing is made.
TEST_F(ProfileTest, DeleteKeySaysWhetherItWasThere) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, os2PrfDeleteKey(HINI_SYSTEMPROFILE, kApp, "A"));
    EXPECT_FALSE(testenv::fileExists(dir)) << "a delete without a profile made something";
    ASSERT_TRUE(put(kApp, "A", "1"));
    ASSERT_TRUE(put(kApp, "B", "2"));
    ASSERT_TRUE(put("OTHER", "A", "x"));
    EXPECT_EQ(NO_ERROR, os2PrfDeleteKey(HINI_SYSTEMPROFILE, kApp, "A"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, os2PrfDeleteKey(HINI_SYSTEMPROFILE, kApp, "A"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, os2PrfDeleteKey(HINI_SYSTEMPROFILE, "NONE", "A"));
    EXPECT_EQ(std::string("B\0\0", 3), keyList(kApp));
    EXPECT_EQ("x", get("OTHER", "A"));
    EXPECT_EQ(NO_ERROR, os2PrfDeleteKey(HINI_SYSTEMPROFILE, kApp, "B"));
    EXPECT_EQ("<none>", keyList(kApp)) << "the application goes with its last key";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, os2PrfDeleteKey(HINI_SYSTEMPROFILE, kApp, nullptr));
    std::string damaged = "[" + std::string(kApp) + "]\nA=1\nA=2\n";
    testenv::writeFile(file, damaged);
    EXPECT_EQ(ERROR_READ_FAULT, os2PrfDeleteKey(HINI_SYSTEMPROFILE, kApp, "A"));
    EXPECT_EQ(damaged, testenv::readFile(file));
}

// Root changing the profile of the server's user (netjob -d as root)
// leaves the file and its lock that user's, who can write it afterwards.
// The server's user is a system user; an ordinary user's directory is
// refused to root as any directory of another user is.
TEST_F(ProfileTest, RootKeepsTheOwnersProfileTheOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t kOwner = testenv::unusedSystemUid();
    const gid_t kGroup = 65532;
    if (kOwner == 0) GTEST_SKIP() << "no unused system user number here";
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
    testenv::makeDirs(dir);
    ASSERT_EQ(0, chown((tmp.path() + "/state").c_str(), kOwner, kGroup));
    ASSERT_EQ(0, chown(dir.c_str(), kOwner, kGroup));
    auto asOwner = [&](const char* key) {
        return testenv::runForked([&] {
            if (setgroups(0, nullptr) != 0 || setgid(kGroup) != 0 || setuid(kOwner) != 0) return 10;
            return PrfWriteProfileData(HINI_SYSTEMPROFILE, kApp, key, ";", 2) ? 0 : 11;
        });
    };
    ASSERT_EQ(0, asOwner("\\PIPE\\PRT1"));
    ASSERT_TRUE(put(kApp, "\\PIPE\\PRT2", ";"));  // root
    EXPECT_EQ(NO_ERROR, os2PrfDeleteKey(HINI_SYSTEMPROFILE, kApp, "\\PIPE\\PRT1"));
    for (const std::string& f : {file, file + ".lock"}) {
        struct stat st;
        ASSERT_EQ(0, lstat(f.c_str(), &st)) << f;
        EXPECT_EQ(kOwner, st.st_uid) << f;
    }
    EXPECT_EQ(0, asOwner("\\PIPE\\PRT3")) << "the server can no longer write its profile";

    const std::string user = tmp.path() + "/user";
    const uid_t ordinary = testenv::unusedUid();
    if (ordinary == 0) return;
    testenv::makeDirs(user);
    ASSERT_EQ(0, chown(user.c_str(), ordinary, ordinary));
    env.set("KXPROFILE", user + "/OS2SYS.INI");
    EXPECT_FALSE(put(kApp, "\\PIPE\\PRT2", ";"));
    EXPECT_EQ(std::set<std::string>{}, dirNames(user));
    char why[600];
    EXPECT_EQ(user + " belongs to uid " + std::to_string(ordinary) + ", not to root nor to one system user",
              std::string(os2ProfileWriteRefusal(why, sizeof why)));
}

// The directories on the way to the profile are made by the walk, each in
// one it holds and has passed, 0755 whatever the umask; a file on the way
// stops it and nothing is made.
TEST_F(ProfileTest, MissingDirectoriesAreMadeOnTheWay) {
    const std::string deep = tmp.path() + "/a/b//c/OS2SYS.INI";
    env.set("KXPROFILE", deep);
    const mode_t before = umask(077);
    const bool written = put(kApp, "K", "v");
    umask(before);
    ASSERT_TRUE(written);
    for (const char* d : {"/a", "/a/b", "/a/b/c"}) {
        struct stat st;
        ASSERT_EQ(0, lstat((tmp.path() + d).c_str(), &st)) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        EXPECT_EQ(0755u, st.st_mode & 07777u) << d;
    }
    EXPECT_TRUE(put(kApp, "L", "w")) << "everything exists already";
    EXPECT_EQ("v", get(kApp, "K"));
    testenv::writeFile(tmp.path() + "/f", "x");
    env.set("KXPROFILE", tmp.path() + "/f/g/OS2SYS.INI");
    EXPECT_FALSE(put(kApp, "K", "v"));
    EXPECT_EQ("x", testenv::readFile(tmp.path() + "/f"));
}

// What the trust rule refuses on the way to the profile, its lock or its
// replacement gets nothing written, and the refusal names the path and
// what is wrong; the next write that passes has no refusal.
TEST_F(ProfileTest, TheTrustRuleRefusesTheWayAndPlantedFiles) {
    // Paths below a fresh directory of each case: the profile, a link
    // planted to "elsewhere/target" (or none), and the refusal ("@" stands
    // for the case's directory).
    const struct Case {
        const char* name;
        const char* profile;
        const char* planted;
        const char* why;
    } cases[] = {
        {"a directory on the way writable by others", "open/netjob/OS2SYS.INI", "",
         "@/open is writable by others (mode 0777)"},
        {"the profile a link in a shared directory", "sticky/OS2SYS.INI", "sticky/OS2SYS.INI",
         "@/sticky/OS2SYS.INI is a symbolic link in @/sticky, which others may write"},
        {"the lock a link in a shared directory", "sticky/OS2SYS.INI", "sticky/OS2SYS.INI.lock",
         "@/sticky/OS2SYS.INI.lock is a symbolic link in @/sticky, which others may write"},
    };
    for (const Case& c : cases) {
        testenv::TempDir place;
        const std::string base = place.path();
        for (const char* d : {"/open", "/sticky", "/elsewhere"}) testenv::makeDirs(base + d);
        ASSERT_EQ(0, chmod((base + "/open").c_str(), 0777));
        ASSERT_EQ(0, chmod((base + "/sticky").c_str(), 01777));
        if (c.planted[0] != '\0') {
            ASSERT_EQ(0, symlink((base + "/elsewhere/target").c_str(), (base + "/" + c.planted).c_str())) << c.name;
        }
        env.set("KXPROFILE", base + "/" + c.profile);
        EXPECT_FALSE(put(kApp, "\\PIPE\\PRT2", ";")) << c.name;
        std::string why = c.why;
        for (size_t at; (at = why.find('@')) != std::string::npos;) why.replace(at, 1, base);
        char said[600];
        EXPECT_EQ(why, std::string(os2ProfileWriteRefusal(said, sizeof said))) << c.name;
        EXPECT_EQ(std::set<std::string>{}, dirNames(base + "/elsewhere")) << c.name;
        EXPECT_EQ(std::set<std::string>{}, dirNames(base + "/open")) << c.name;
    }
    env.set("KXPROFILE", file);
    EXPECT_TRUE(put(kApp, "\\PIPE\\PRT2", ";"));
    char said[600];
    EXPECT_STREQ("", os2ProfileWriteRefusal(said, sizeof said));
}

}  // namespace

namespace {

// Anything but a regular file in the profile's place is refused at once,
// for queries and writes alike, and the reason names the path; a FIFO that
// nobody writes would otherwise block the open for ever.
TEST_F(ProfileTest, OnlyARegularFileIsRead) {
    testenv::makeDirs(dir);
    ASSERT_EQ(0, mkfifo(file.c_str(), 0600));
    EXPECT_EQ("<none>", keyList(kApp));
    char why[600];
    EXPECT_EQ(file + " is no regular file (a FIFO)", std::string(os2ProfileReadError(why, sizeof why)));
    EXPECT_FALSE(put(kApp, "\\PIPE\\PRT2", ";"));
    struct stat st;
    ASSERT_EQ(0, lstat(file.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a refused profile is left as it was";
    ASSERT_EQ(0, unlink(file.c_str()));
    EXPECT_TRUE(put(kApp, "\\PIPE\\PRT2", ";"));
    EXPECT_EQ(";", get(kApp, "\\PIPE\\PRT2"));
    EXPECT_STREQ("", os2ProfileReadError(why, sizeof why));
}

}  // namespace
