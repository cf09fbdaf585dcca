// SPDX-License-Identifier: Apache-2.0
// The library's file open: mode letters, share letters between opens, the
// retry while another process holds the file, and text translation.
#include "kxlib/util/kxfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "os2/os2file.h"
#include "forkcheck.h"
#include "hermetic.h"
#include "testenv.h"

namespace {

using Clock = std::chrono::steady_clock;

using testenv::msSince;

class KxFile : public testenv::HermeticTest {};

TEST_F(KxFile, UnknownModeOrShareLettersGive36AndTouchNothing) {
    struct Case {
        const char* mode;
        const char* share;
    } cases[] = {{"w", "x"}, {"w", "W"}, {"z", "n"}, {"", "n"}, {"+w", ""}, {"a", "?"}};
    for (const auto& c : cases) {
        int fd = 5;
        EXPECT_EQ(36, kxOpenFd(&fd, file("f").c_str(), c.mode, c.share, 10)) << c.mode << "/" << c.share;
        EXPECT_EQ(-1, fd);
        FILE* f = stdout;
        EXPECT_EQ(36, kxOpen(&f, file("f").c_str(), c.mode, c.share, 10));
        EXPECT_EQ(nullptr, f);
    }
    EXPECT_FALSE(testenv::fileExists(file("f")));
}

TEST_F(KxFile, ModeLettersSelectWhatHappensToTheFile) {
    std::string path = file("m.txt");
    int fd = -1;
    EXPECT_EQ(ENOENT, kxOpenFd(&fd, path.c_str(), "r", "n", 0));  // must exist
    EXPECT_EQ(0, kxOpenFd(&fd, path.c_str(), "cb", "n", 0));       // created
    os2Write(fd, "abc", 3);
    os2Close(fd);
    EXPECT_EQ(EEXIST, kxOpenFd(&fd, path.c_str(), "c", "n", 0));  // exclusive create
    EXPECT_EQ(0, kxOpenFd(&fd, path.c_str(), "ab", "n", 0));
    os2Write(fd, "de", 2);
    os2Close(fd);
    EXPECT_EQ("abcde", testenv::readFile(path));
    EXPECT_EQ(0, kxOpenFd(&fd, path.c_str(), "wb", "n", 0));  // emptied
    os2Close(fd);
    EXPECT_EQ("", testenv::readFile(path));
}

TEST_F(KxFile, TextTranslationUnlessB) {
    FILE* f = nullptr;
    ASSERT_EQ(0, kxOpen(&f, file("t.txt").c_str(), "w", "n", 0));
    fputs("one\ntwo\n", f);
    fclose(f);
    EXPECT_EQ("one\r\ntwo\r\n", testenv::readFile(file("t.txt")));
    ASSERT_EQ(0, kxOpen(&f, file("t.txt").c_str(), "r", "n", 0));
    char line[32];
    ASSERT_NE(nullptr, fgets(line, sizeof line, f));
    EXPECT_STREQ("one\n", line);
    fclose(f);

    ASSERT_EQ(0, kxOpen(&f, file("b.bin").c_str(), "wb", "n", 0));
    fputs("one\n", f);
    fclose(f);
    EXPECT_EQ("one\n", testenv::readFile(file("b.bin")));
}

TEST_F(KxFile, ExclusiveCreateReadWriteUntranslated) {
    // "cb+": read and write, created exclusively, untranslated; stream "wb+".
    FILE* f = nullptr;
    ASSERT_EQ(0, kxOpen(&f, file("c.bin").c_str(), "cb+", "n", 0));
    fputs("x\ny", f);
    fflush(f);
    ASSERT_EQ(0, fseek(f, 0, SEEK_SET));
    char back[8] = {};
    EXPECT_EQ(3u, fread(back, 1, 3, f));
    EXPECT_STREQ("x\ny", back);
    fclose(f);
    EXPECT_EQ("x\ny", testenv::readFile(file("c.bin")));
    EXPECT_EQ(EEXIST, kxOpen(&f, file("c.bin").c_str(), "cb+", "n", 0));
}

// Which second open a first open's share letters allow (timeout 0: a refusal
// costs one wait).
TEST_F(KxFile, ShareLettersBetweenOpens) {
    std::string path = file("s.txt");
    testenv::writeFile(path, "data");
    struct Case {
        const char* share;
        bool readAllowed;
        bool writeAllowed;
    } cases[] = {
        {"", true, true}, {"n", true, true}, {"r", false, true},
        {"w", true, false}, {"rw", false, false}, {"wr", false, false},
    };
    for (const auto& c : cases) {
        int held = -1;
        ASSERT_EQ(0, kxOpenFd(&held, path.c_str(), "r", c.share, 0)) << c.share;
        int fd = -1;
        int rc = kxOpenFd(&fd, path.c_str(), "r", "n", 0);
        EXPECT_EQ(c.readAllowed, rc == 0) << "share '" << c.share << "' read rc=" << rc;
        if (rc == 0) os2Close(fd);
        else EXPECT_EQ(EBUSY, rc);  // a share conflict, told apart from a permission refusal
        rc = kxOpenFd(&fd, path.c_str(), "a", "n", 0);
        EXPECT_EQ(c.writeAllowed, rc == 0) << "share '" << c.share << "' write rc=" << rc;
        if (rc == 0) os2Close(fd);
        os2Close(held);
    }
}

// Another process holds the file with share "rw" for a while, then closes
// it. Returns the child's pid; `ready` is read when the child holds the file.
pid_t holdInChild(const std::string& path, int holdMs) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = -1;
        int rc = kxOpenFd(&fd, path.c_str(), "a", "rw", 0);
        char c = rc == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        if (rc != 0) _exit(2);
        usleep(static_cast<useconds_t>(holdMs) * 1000);
        os2Close(fd);
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ssize_t n = read(ready[0], &c, 1);
    close(ready[0]);
    return (n == 1 && c == 'y') ? pid : -1;
}

TEST_F(KxFile, RetriesWhileAnotherProcessHoldsTheFileThenSucceeds) {
    std::string path = file("held.log");
    pid_t child = holdInChild(path, 1500);
    ASSERT_GT(child, 0);
    auto start = Clock::now();
    int fd = -1;
    EXPECT_EQ(0, kxOpenFd(&fd, path.c_str(), "a", "w", 15));
    long waited = msSince(start);
    EXPECT_GE(waited, 1000) << "opened while the other process still held the file";
    os2Close(fd);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(KxFile, GivesUpWithTheRefusalAfterTheTimeout) {
    std::string path = file("held.log");
    pid_t child = holdInChild(path, 3000);
    ASSERT_GT(child, 0);
    auto start = Clock::now();
    int fd = -1;
    EXPECT_EQ(EBUSY, kxOpenFd(&fd, path.c_str(), "a", "w", 1));
    EXPECT_EQ(-1, fd);
    EXPECT_GE(msSince(start), 1000);  // kept trying for the timeout
    FILE* f = stdout;
    EXPECT_EQ(EBUSY, kxOpen(&f, path.c_str(), "a", "w", 0));
    EXPECT_EQ(nullptr, f);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
}

TEST_F(KxFile, MissingFilesAndDirectoriesAreNotRetried) {
    struct Case {
        std::string path;
        const char* mode;
    } cases[] = {
        {file("missing/dir/x.log"), "a"},
        {file("nofile"), "r"},
        {"\\PIPE\\NOSERVER", "w"},  // a pipe nobody serves
    };
    for (const auto& c : cases) {
        auto start = Clock::now();
        int fd = -1;
        int rc = kxOpenFd(&fd, c.path.c_str(), c.mode, "w", 15);
        EXPECT_NE(0, rc) << c.path;
        EXPECT_NE(EBUSY, rc) << c.path;
        // Less than one retry wait: the failure was final at once.
        EXPECT_LT(msSince(start), 450) << c.path;
    }
}

// A permission refusal does not end by waiting: it fails at once with
// EACCES, where it used to cost the whole time-out (30 s per log line in a
// log directory that cannot be written). Root passes permission checks, so
// the opens run as the user nobody.
TEST_F(KxFile, PermissionRefusalsAreNotRetried) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    testenv::makeDirs(file("closed"));  // root's, 0755: nobody may not create in it
    testenv::writeFile(file("secret"), "s");
    ASSERT_EQ(0, chmod(file("secret").c_str(), 0600));
    testenv::writeFile(file("readonly.log"), "r");
    ASSERT_EQ(0, chmod(file("readonly.log").c_str(), 0644));
    struct Case {
        std::string path;
        const char* mode;
        const char* fault;
    } cases[] = {
        {file("closed/new.log"), "a", "a file in a directory that cannot be written"},
        {file("secret"), "r", "a file that may not be read"},
        {file("readonly.log"), "a", "a file that may not be written"},
    };
    for (const auto& c : cases) {
        int result = testenv::runForked([&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
            auto start = Clock::now();
            int fd = -1;
            int rc = kxOpenFd(&fd, c.path.c_str(), c.mode, "w", 15);
            if (rc != EACCES) return 1;
            return msSince(start) < 450 ? 0 : 2;
        });
        EXPECT_EQ(0, result) << c.fault << " (1: not EACCES, 2: retried)";
    }
}

}  // namespace
