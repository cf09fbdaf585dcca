// SPDX-License-Identifier: Apache-2.0
// The two fatal exits: the code, one "E" line through the log, and the
// exit also without a log.
#include "kxlib/log/kxfatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "kxlib/log/kxlog.h"
#include "testenv.h"

namespace {

// A log object writing to a file of the test's own, installed as theLog for
// the test's duration.
class KxFatal : public ::testing::Test {
protected:
    // Tests the two fatal exits by running each fatal call in a death-test child and then reading
    // back, in the parent, the log file that child wrote. useLog installs a new log object as
    // theLog, writing to a file under the fixture's temporary directory. TearDown clears theLog so
    // that no later code reaches the freed object. kxCheck is expected to return when its
    // condition is zero and otherwise to exit with 254.
    void useLog(const std::string& destination) {
        log.reset(new kxLog(destination.c_str(), "KXTEST", 'p'));
        log->SetTimeouts(0, 0);
        theLog = log.get();
    }
    void TearDown() override { theLog = nullptr; }
    testenv::TempDir dir;
    std::unique_ptr<kxLog> log;
};

TEST_F(KxFatal, EndsWithTheCodeAndLogsOneErrorLine) {
    useLog(dir.file("fatal.log"));
    // The child exits inside kxFatal, so the line is found only if it reached the file before that
    // exit.
    EXPECT_EXIT(kxFatal(3, "pipe %s rc=%d", "\\PIPE\\X", 5), ::testing::ExitedWithCode(3), "");
    std::string text = testenv::readFile(dir.file("fatal.log"));
    EXPECT_NE(std::string::npos, text.find(" E KXTEST")) << text;
    EXPECT_NE(std::string::npos, text.find("pipe \\PIPE\\X rc=5")) << text;
}

TEST_F(KxFatal, EndsEvenWithoutALogOrWhenTheLogCannotBeWritten) {
    theLog = nullptr;
    EXPECT_EXIT(kxFatal(7, "no log"), ::testing::ExitedWithCode(7), "");
    testenv::writeFile(dir.file("plain"), "x");
    // No directory can be made below a regular file, so the log write fails; the exit code must
    // still be 9.
    useLog(dir.file("plain") + "/below/a/file.log");  // a file where a directory must be
    EXPECT_EXIT(kxFatal(9, "lost %d", 1), ::testing::ExitedWithCode(9), "");
}

TEST_F(KxFatal, LongMessagesAreCutAt511Characters) {
    useLog(dir.file("long.log"));
    std::string longText(2000, 'm');
    EXPECT_EXIT(kxFatal(4, "%s", longText.c_str()), ::testing::ExitedWithCode(4), "");
    std::string text = testenv::readFile(dir.file("long.log"));
    // Finding 511 and not 512 pins the cut to exactly 511 characters.
    EXPECT_NE(std::string::npos, text.find(std::string(511, 'm')));
    EXPECT_EQ(std::string::npos, text.find(std::string(512, 'm')));
}

std::string ownExecutable() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the length it returns builds the string; on failure the
    // result is empty.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(KxFatal, CheckReturnsForConditionZero) {
    useLog(dir.file("check.log"));
    kxCheck(0, 485, "kxtcpip.cpp", "Fri Jun 30 20:44:04 2000", "kxSocket::kxSocket()");
    // The log file is never created, which shows that a zero condition writes nothing at all.
    EXPECT_FALSE(testenv::fileExists(dir.file("check.log")));
}

TEST_F(KxFatal, CheckReportsTheFailureWithTheCallersModule) {
    useLog(dir.file("check.log"));
    EXPECT_EXIT(kxCheck(1, 485, "kxtcpip.cpp", "Fri Jun 30 20:44:04 2000", "kxSocket::kxSocket()"),
                ::testing::ExitedWithCode(254), "");
    std::string text = testenv::readFile(dir.file("check.log"));
    // The expected line drops the weekday from the date text and ends with this test program's own
    // path.
    std::string expected = "Err=1 kxSocket::kxSocket() kxtcpip.cpp[485] Jun 30 20:44:04 2000 " + ownExecutable();
    EXPECT_NE(std::string::npos, text.find(expected)) << text;
    EXPECT_NE(std::string::npos, text.find(" E KXTEST")) << text;
}

TEST_F(KxFatal, CheckCopesWithShortOrMissingTexts) {
    useLog(dir.file("short.log"));
    EXPECT_EXIT(kxCheck(2, 1, nullptr, "ab", nullptr), ::testing::ExitedWithCode(254), "");
    EXPECT_EXIT(kxCheck(3, 2, "f.cpp", nullptr, "fn"), ::testing::ExitedWithCode(254), "");
    std::string text = testenv::readFile(dir.file("short.log"));
    // A null or too short text shows as an empty field, hence the double spaces.
    EXPECT_NE(std::string::npos, text.find("Err=2  [1]  ")) << text;
    EXPECT_NE(std::string::npos, text.find("Err=3 fn f.cpp[2]  ")) << text;
}

}  // namespace
