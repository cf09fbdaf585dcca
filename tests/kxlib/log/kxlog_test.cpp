// SPDX-License-Identifier: Apache-2.0
// The log object and the log line: destinations and their names, the echo
// window and the echo to the journal, directory creation, fallback and lost lines, the second pass after
// a write error, prefix layouts, flattening, and several real processes
// writing one file with and without trimming.
#include "kxlib/log/kxlog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cctype>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxprocess.h"
#include "kxlib/util/kxsystem.h"
#include "os2/os2readwrite.h"
#include "os2/os2pipe.h"
#include "kxlogmatch.h"
#include "failreads.h"
#include "forkcheck.h"
#include "hermetic.h"
#include "testenv.h"

namespace {

using kxlogmatch::matches;
const std::string kStamp = kxlogmatch::stamp();

std::string hex(const char* format, uint32_t value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Lines of a log file; every line must end with CR LF.
std::vector<std::string> crlfLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start) + "<no CR LF>");
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

class LogTest : public testenv::HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        kxProcessInfo(&ppid, &pid, &tid, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    using HermeticTest::path;
    std::string path(const std::string& name) const { return file(name); }

    uint32_t ppid = 0, pid = 0, tid = 0;
};

TEST_F(LogTest, LibraryFormDefaults) {
    {
        kxLog log(nullptr, 0);
        EXPECT_STREQ("\\PIPE\\KXLOG", log.FileName());
        EXPECT_EQ(path() + "\\$KXLOG.$$$", log.FallbackName());
        EXPECT_STREQ("%KXLOGID%", log.LogName());
    }
    env.set("KXSYSLOG", path("sys.log"));
    env.unset("SYSLOG1");
    kxLog log("NAME", 0);
    EXPECT_EQ(path("sys.log"), log.FileName());
    EXPECT_STREQ("\\$KXLOG.$$$", log.FallbackName()) << "unset SYSLOG1 must expand to nothing";
    EXPECT_STREQ("NAME", log.LogName());
}

// No collector serves the pipe: the line lands in the fallback file.
TEST_F(LogTest, NoCollectorUsesTheFallbackFile) {
    kxLog log("NETJOB", 0);
    log.SetEcho(0, -1);
    log.SetTimeouts(0, 0);
    EXPECT_EQ(0, log.Print('N', "to the collector"));
    std::vector<std::string> lines = crlfLines(testenv::readFile(path("$KXLOG.$$$")));
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(matches(lines[0], kStamp + " N NETJOB:" + hex("%04X", pid) + " to the collector"))
        << lines[0];
}

TEST_F(LogTest, SetFileNames) {
    kxLog log(path("x.log").c_str(), "T", 'p');
    struct Case {
        std::string file;
        std::string expected;
        const char* fault;
    } cases[] = {
        {"", "NUL", "empty name must become the null device"},
        {"%SYSLOG1%\\netjob.log", path() + "\\netjob.log", "%SYSLOG1% expansion"},
        {"%NOSUCHVAR%\\a.log", "\\a.log", "unset variable expands to nothing"},
        {std::string(300, 'n'), std::string(127, 'n'), "cut at 127"},
    };
    for (const Case& c : cases) {
        log.SetFile(c.file.c_str(), nullptr);
        EXPECT_EQ(c.expected, log.FileName()) << c.fault;
        EXPECT_STREQ("", log.FallbackName());
    }
    env.set("SYSLOG1", std::string(5000, 'L'));
    log.SetFile("%SYSLOG1%\\x.log", "%SYSLOG1%\\y.log");
    EXPECT_EQ(std::string(127, 'L'), log.FileName()) << "expansion bounded to the field";
    EXPECT_EQ(std::string(127, 'L'), log.FallbackName());

    log.SetFile("", nullptr);
    log.SetEcho(0, -1);
    EXPECT_EQ(0, log.Print('i', "into the null device"));
}

TEST_F(LogTest, SetFileWithSysLogUnsetPointsAtTheRoot) {
    env.unset("SYSLOG1");
    kxLog log("", "T", 'p');
    log.SetFile("%SYSLOG1%\\netjob.log", nullptr);
    EXPECT_STREQ("\\netjob.log", log.FileName());
}

TEST_F(LogTest, SizeLimits) {
    kxLog log(path("x.log").c_str(), "T", 'p');
    log.SetSizeLimits(100000, 0);
    EXPECT_EQ(100000u, log.KeepSize());
    EXPECT_EQ(125000u, log.TriggerSize());
    log.SetSizeLimits(100000, 130000);
    EXPECT_EQ(130000u, log.TriggerSize());
}

TEST_F(LogTest, DefaultEchoWidthIsConsoleColumnsMinusOne) {
    uint32_t columns = 0, rows = 0;
    int32_t expected = kxGetConsoleSize(&columns, &rows) == 0 && columns > 0 ? int32_t(columns) - 1 : 79;
    kxLog log(path("x.log").c_str(), "T", 'p');
    EXPECT_EQ(expected, log.EchoWidth());
    EXPECT_EQ(0, log.EchoStart());
}

// Standard output on a pseudo-terminal while the object lives, in raw mode
// so that what arrives is what was written.
class StdoutTerminal {
public:
    StdoutTerminal() {
        std::fflush(stdout);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
        if (slave < 0) return;
        struct termios raw;
        if (tcgetattr(slave, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
        }
        saved_ = dup(STDOUT_FILENO);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        ok_ = isatty(STDOUT_FILENO) == 1;
    }
    ~StdoutTerminal() {
        finish();
        if (master_ >= 0) close(master_);
    }
    // Puts standard output back and returns all that arrived.
    std::string finish() {
        if (saved_ < 0) return out_;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        char buf[4096];
        struct pollfd p = {master_, POLLIN, 0};
        while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<size_t>(n));
        }
        return out_;
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    int master_ = -1;
    int saved_ = -1;
    std::string out_;
};

// On a terminal the echo is the window of the line, cut at its width.
TEST_F(LogTest, EchoWindow) {
    struct Case {
        int32_t start, width;
        char level;
        const char* line;
        const char* expectedEcho;
        const char* fault;
    } cases[] = {
        {0, 10, 'E', "0123456789ABCDEF", "0123456789\n", "longer than the window: cut and a line feed"},
        {5, 5, 'E', "0123456789ABCDEF", "56789\n", "window from the start position"},
        {0, 10, 'E', "0123456789", "0123456789\n", "exactly the window"},
        {5, 100, 'E', "0123456789", "56789\n", "the line's own line feed ends a short line"},
        {0, 10, 'E', "short \t \r\n\n", "short\n", "trailing white space becomes one line feed"},
        {20, 10, 'E', "0123456789", "", "start beyond the line shows nothing"},
        {0, 10, 'e', "lower case", "", "lower-case level is not echoed"},
        {0, 10, '3', "digit", "", "a digit level is not echoed"},
        {0, 0x7FFFFFFF, 'E', "huge window", "huge window\n", "no overflow of start + width"},
    };
    env.unset("JOURNAL_STREAM");
    for (const Case& c : cases) {
        std::string file = path("echo.log");
        std::remove(file.c_str());
        kxLog log(file.c_str(), "T", 'p');
        log.SetEcho(c.start, c.width);
        std::vector<char> line(KXLOG_LINE_MAX, '\0');
        std::snprintf(line.data(), line.size(), "%s", c.line);
        StdoutTerminal terminal;
        ASSERT_TRUE(terminal.ok());
        int rc = log.WriteLine(c.level, line.data(), nullptr, 0, 0);
        std::string echo = terminal.finish();
        EXPECT_EQ(0, rc);
        EXPECT_EQ(c.expectedEcho, echo) << c.fault;
        std::string trimmed = c.line;
        while (!trimmed.empty() && std::strchr(" \t\r\n", trimmed.back())) trimmed.pop_back();
        EXPECT_EQ(trimmed + "\r\n", testenv::readFile(file)) << "the file gets the whole line: " << c.fault;
    }
}

// Standard output on a pipe while the object lives. JOURNAL_STREAM is set to
// journalStream, or, when that is empty, to the pipe's own device and inode
// as systemd sets it for the stream it connects.
class StdoutPipe {
public:
    StdoutPipe(testenv::ScopedEnv& env, const std::string& journalStream) {
        std::fflush(stdout);
        int fds[2];
        ok_ = pipe(fds) == 0;
        if (!ok_) return;
        readEnd_ = fds[0];
        saved_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        struct stat st;
        fstat(STDOUT_FILENO, &st);
        env.set("JOURNAL_STREAM", journalStream.empty() ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                                        : journalStream);
    }
    ~StdoutPipe() { finish(); }
    // Puts standard output back and returns all that arrived.
    std::string finish() {
        if (saved_ < 0) return out_;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        char buf[4096];
        ssize_t n;
        while ((n = read(readEnd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
        close(readEnd_);
        return out_;
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    int readEnd_ = -1;
    int saved_ = -1;
    std::string out_;
};

// Standard output is the journal: whole lines, each with the priority of
// its level; the file gets the line as always.
TEST_F(LogTest, JournalEchoHasPrioritiesAndWholeLines) {
    const std::string longLine = std::string(150, 'L') + " rc=166 Connection refused";
    struct Case {
        char level;
        int32_t start;
        std::string line;
        std::string expectedEcho;
        const char* fault;
    } cases[] = {
        {'E', 0, "error", "<3>error\n", "E is err (3), what journalctl -p err shows"},
        {'W', 0, "warning", "<4>warning\n", "W is warning (4)"},
        {'N', 0, "notice", "<5>notice\n", "N is notice (5)"},
        {'I', 0, "info", "<6>info\n", "I is info (6)"},
        {'S', 0, "stats", "<6>stats\n", "S is info (6)"},
        {'D', 0, "trace", "<7>trace\n", "D is debug (7)"},
        {'X', 0, "other", "<6>other\n", "another letter is info"},
        {'E', 0, longLine, "<3>" + longLine + "\n", "not cut at the echo width"},
        {'E', 5, "0123456789", "<3>56789\n", "the echo start still counts"},
        {'I', 0, "first\nsecond \r\n", "<6>first\n<6>second\n", "every line of a text gets its priority"},
        {'I', 0, "\nentry", "<6>entry\n", "an empty line is left out"},
        {'e', 0, "lower case", "", "a lower-case level is still not echoed"},
    };
    for (const Case& c : cases) {
        std::string file = path("journal.log");
        std::remove(file.c_str());
        kxLog log(file.c_str(), "T", 'p');
        log.SetEcho(c.start, 0);
        std::vector<char> line(KXLOG_LINE_MAX, '\0');
        std::snprintf(line.data(), line.size(), "%s", c.line.c_str());
        StdoutPipe out(env, "");
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(0, log.WriteLine(c.level, line.data(), nullptr, 0, 0));
        EXPECT_EQ(c.expectedEcho, out.finish()) << c.fault;
        std::string trimmed = c.line;
        while (!trimmed.empty() && std::strchr(" \t\r\n", trimmed.back())) trimmed.pop_back();
        std::string expectedFile;
        for (char ch : trimmed) expectedFile += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(expectedFile + "\r\n", testenv::readFile(file)) << "the file never sees a priority: " << c.fault;
    }
}

// Only the stream systemd connected counts: an inherited JOURNAL_STREAM of
// another stream, or one that does not parse, gives the echo of any pipe:
// the line whole, without a priority (and, off a terminal, no status text).
TEST_F(LogTest, OtherStreamsKeepTheConsoleEcho) {
    const std::string line = std::string(100, 'x');
    for (const std::string& stream : {std::string("1:2"), std::string("garbage"), std::string("12:"),
                                      std::string(":34"), std::string("99999999999999999999999:1")}) {
        kxLog log(path("console.log").c_str(), "T", 'p');
        log.SetEcho(0, 79);
        std::vector<char> buffer(KXLOG_LINE_MAX, '\0');
        std::snprintf(buffer.data(), buffer.size(), "%s", line.c_str());
        StdoutPipe out(env, stream);
        ASSERT_TRUE(out.ok());
        log.WriteLine('E', buffer.data(), nullptr, 0, 0);
        kxConsoleStatus("Waiting... \r");
        EXPECT_EQ(line + "\n", out.finish()) << "JOURNAL_STREAM=" << stream;
    }
}

// Off a terminal (a pipe, a file: docker, nohup, other supervisors) nothing
// is cut at the echo width: the part of a line that says what to fix came
// last and was lost. From the echo start, the line goes whole.
TEST_F(LogTest, OffATerminalLinesGoWhole) {
    env.unset("JOURNAL_STREAM");
    const std::string longLine =
        "Invalid Printer URL tcp://127.0.0.1:70000 (expected scheme://host:port, port 1 to 65535)";
    struct Case {
        int32_t start;
        std::string line;
        std::string expectedEcho;
        const char* fault;
    } cases[] = {
        {0, longLine, longLine + "\n", "cut at 79 columns"},
        {4, longLine, longLine.substr(4) + "\n", "the echo start still counts"},
        {0, std::string(70000, 'w'), std::string(61436, 'w') + "\n", "the echo's own limit still holds"},
        {0, "short", "short\n", "a short line as ever"},
    };
    for (bool toFile : {false, true}) {
        for (const Case& c : cases) {
            kxLog log(path("whole.log").c_str(), "T", 'p');
            log.SetEcho(c.start, 79);
            std::vector<char> buffer(KXLOG_LINE_MAX, '\0');
            std::snprintf(buffer.data(), buffer.size(), "%s", c.line.c_str());
            std::string echo;
            if (toFile) {
                testing::internal::CaptureStdout();
                log.WriteLine('E', buffer.data(), nullptr, 0, 0);
                echo = testing::internal::GetCapturedStdout();
            } else {
                StdoutPipe out(env, "1:2");  // another stream than the pipe
                ASSERT_TRUE(out.ok());
                log.WriteLine('E', buffer.data(), nullptr, 0, 0);
                echo = out.finish();
            }
            EXPECT_EQ(c.expectedEcho.size(), echo.size()) << (toFile ? "file: " : "pipe: ") << c.fault;
            EXPECT_TRUE(c.expectedEcho == echo) << (toFile ? "file: " : "pipe: ") << c.fault;
        }
    }
}

// The status text is for a terminal only, where the next output overwrites
// it: in the journal, a pipe or a file it would begin the next line, and a
// search for lines that begin with the date would miss that line.
TEST_F(LogTest, StatusTextOnlyOnATerminal) {
    {
        StdoutPipe out(env, "");
        kxConsoleStatus("Waiting... \r");
        EXPECT_EQ("", out.finish()) << "the journal";
    }
    env.unset("JOURNAL_STREAM");
    {
        StdoutPipe out(env, "1:2");
        kxConsoleStatus("Waiting... \r");
        EXPECT_EQ("", out.finish()) << "a pipe";
    }
    testing::internal::CaptureStdout();
    kxConsoleStatus("Waiting... \r");
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "a file";
    StdoutTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    kxConsoleStatus("Waiting... \r");
    EXPECT_EQ("Waiting... \r", terminal.finish()) << "a terminal";
}

TEST_F(LogTest, MissingDirectoriesAreCreated) {
    std::string file = path("a/b/c/x.log");
    kxLog log(file.c_str(), "T", 'p');
    log.SetEcho(0, -1);
    EXPECT_EQ(0, log.Print('i', "made it"));
    std::vector<std::string> lines = crlfLines(testenv::readFile(file));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" made it"));
}

// A file that cannot be opened (a plain file stands where its directory
// should be): the fallback takes the line; without one the line is lost and
// the open's error number comes back.
TEST_F(LogTest, FileThatCannotBeOpened) {
    testenv::writeFile(path("blocker"), "");
    std::string file = path("blocker/x.log");
    kxLog log(file.c_str(), "T", 'p');
    log.SetEcho(0, -1);
    log.SetTimeouts(0, 0);
    log.SetFile(file.c_str(), path("fallback.log").c_str());
    EXPECT_EQ(0, log.Print('i', "to the fallback"));
    EXPECT_NE(std::string::npos, testenv::readFile(path("fallback.log")).find(" to the fallback\r\n"));

    log.SetFile(file.c_str(), nullptr);
    EXPECT_EQ(ENOTDIR, log.Print('i', "lost"));
    EXPECT_EQ(std::string::npos, testenv::readFile(path("fallback.log")).find("lost"));
}

// A kept-open destination whose reader went away: the write fails, the
// stream is closed, and the second pass opens the pipe anew and writes the
// line once more.
TEST_F(LogTest, SecondPassAfterWriteErrorOnKeptStream) {
    HPIPE pipe = 0;
    ASSERT_EQ(0u, DosCreateNPipe("\\PIPE\\LOGTEST", &pipe, NP_ACCESS_DUPLEX,
                                 NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | 1, 4096, 4096, 0));
    std::string received[2];
    std::atomic<int> stage{0};
    std::thread server([&] {
        for (int i = 0; i < 2; ++i) {
            if (DosConnectNPipe(pipe) != 0) break;
            char buf[512];
            ULONG got = 0;
            while (received[i].find('\n') == std::string::npos &&
                   DosRead(pipe, buf, sizeof buf, &got) == 0 && got > 0) {
                received[i].append(buf, got);
            }
            DosDisConnectNPipe(pipe);
            stage = i + 1;
        }
    });
    kxLog log("\\PIPE\\LOGTEST", "T", 'p');
    log.SetEcho(0, -1);
    log.SetTimeouts(2, 60);
    EXPECT_EQ(0, log.Print('i', "first line"));
    ASSERT_TRUE(testenv::waitFor([&] { return stage >= 1; }, 10000));
    EXPECT_EQ(0, log.Print('i', "second line")) << "the second pass must reopen and write";
    bool done = testenv::waitFor([&] { return stage >= 2; }, 10000);
    if (!done) {  // free the server thread whatever happened
        FILE* f = nullptr;
        if (kxOpen(&f, "\\PIPE\\LOGTEST", "w", "w", 2) == 0) std::fclose(f);
    }
    server.join();
    log.Close();
    DosClose(pipe);
    EXPECT_NE(std::string::npos, received[0].find(" first line\r\n"));
    EXPECT_NE(std::string::npos, received[1].find(" second line\r\n")) << received[1];
    EXPECT_EQ(std::string::npos, received[1].find("first line"));
}

TEST_F(LogTest, WriteErrorIsReturned) {
    kxLog log("/dev/full", "T", 'p');
    log.SetEcho(0, -1);
    EXPECT_NE(0, log.Print('i', "nowhere"));
}

// Runs body in a forked child whose standard error goes to errFile; the
// child's exit code (body's result), or -1 when it could not be set up.
int runWithStderr(const std::string& errFile, const std::function<int()>& body) {
    return testenv::runForked([&] {
        FILE* err = std::freopen(errFile.c_str(), "w", stderr);
        if (err == nullptr) return 100;
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        return body();
    });
}

// A lost line is reported on standard error the first time, naming the file
// and the reason; the next losses are silent until a line is written again,
// then the next loss is reported once more.
TEST_F(LogTest, LostLinesAreReportedOnceUntilOneIsWritten) {
    testenv::writeFile(path("blocker"), "");
    const std::string file = path("blocker/x.log");
    int rc = runWithStderr(path("stderr"), [&] {
        kxLog log(file.c_str(), "T", 'p');
        log.SetEcho(0, -1);
        log.SetTimeouts(0, 0);
        for (int i = 0; i < 3; ++i)
            if (log.Print('i', "lost %d", i) != ENOTDIR) return 1;
        if (std::remove(path("blocker").c_str()) != 0) return 2;
        if (log.Print('i', "written") != 0) return 3;
        log.SetFile("/dev/full", nullptr);
        for (int i = 0; i < 2; ++i)
            if (log.Print('i', "lost again %d", i) == 0) return 4;
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("Log file " + file + " cannot be written: Not a directory (log directory " + path("blocker") +
                  "); lines are lost until it can\n"
                  "Log file /dev/full cannot be written: No space left on device; lines are lost until it can\n",
              testenv::readFile(path("stderr")));
    EXPECT_EQ(1u, crlfLines(testenv::readFile(file)).size());
}

// A log directory that the user may not write into: the open is refused at
// once, not retried for the open time-out (15 s, twice per line, with the
// directory creation between), so the fallback gets each line at once; with
// no fallback the lines are lost at once, with one warning. Root passes
// every permission check, so the log runs as the user nobody.
TEST_F(LogTest, UnwritableDirectoryIsRefusedAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    testenv::makeDirs(path("closed"));  // root's, 0755
    testenv::makeDirs(path("open"));
    ASSERT_EQ(0, chown(path("open").c_str(), 65534, 65534));
    const std::string file = path("closed/PRT2.log");
    const std::string fallback = path("open/fallback.log");
    int rc = runWithStderr(path("stderr"), [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        kxLog log(file.c_str(), "T", 'p');  // the open time-out stays 15 s
        log.SetEcho(0, -1);
        log.SetFile(file.c_str(), fallback.c_str());
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i)
            if (log.Print('i', "to the fallback %d", i) != 0) return 1;
        log.SetFile(file.c_str(), nullptr);
        for (int i = 0; i < 3; ++i)
            if (log.Print('i', "lost %d", i) != EACCES) return 2;
        // Generous: the refused opens took 30 s per line.
        return testenv::msSince(start) < 10000 ? 0 : 3;
    });
    EXPECT_EQ(0, rc) << "1: fallback not written, 2: not refused, 3: waited";
    std::vector<std::string> lines = crlfLines(testenv::readFile(fallback));
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[2].find(" to the fallback 2"));
    EXPECT_EQ("Log file " + file + " cannot be written: Permission denied (log directory " + path("closed") +
                  "); lines are lost until it can\n",
              testenv::readFile(path("stderr")));
    EXPECT_FALSE(testenv::fileExists(file));
}

// A log directory that cannot be made: the report names it and says why,
// once (the result of making it used to be ignored). Root passes every
// permission check, so the log runs as the user nobody.
TEST_F(LogTest, DirectoryThatCannotBeMadeIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(0, chmod(path().c_str(), 0755));
    testenv::makeDirs(path("closed"));  // root's, 0755
    const std::string file = path("closed/sub/x.log");
    int rc = runWithStderr(path("stderr"), [&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        kxLog log(file.c_str(), "T", 'p');
        log.SetEcho(0, -1);
        log.SetTimeouts(0, 0);
        for (int i = 0; i < 2; ++i)
            if (log.Print('i', "lost %d", i) == 0) return 1;
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("Log directory " + path("closed/sub") + " cannot be made: Permission denied; lines of " + file +
                  " are lost until it can\n",
              testenv::readFile(path("stderr")));
    EXPECT_FALSE(testenv::fileExists(path("closed/sub")));
}

// A trim that fails (a read error while the newest bytes move to the front)
// is reported once, in the log file itself and on standard error; the file
// is never cut, and every line is still written.
TEST_F(LogTest, FailedTrimIsReportedOnce) {
    const std::string file = path("big.log");
    testenv::writeFile(file, std::string(1500, 'o'));
    int rc = runWithStderr(path("stderr"), [&] {
        if (!testenv::failReadsOf(65536, EIO)) return 200;
        kxLog log(file.c_str(), "T", 'p');
        log.SetEcho(0, -1);
        log.SetSizeLimits(1000, 1200);
        for (int i = 0; i < 3; ++i)
            if (log.Print('i', "line %d", i) != 0) return 1;
        return 0;
    });
    if (rc == 200) GTEST_SKIP() << "no seccomp filter for a failing read on this machine";
    EXPECT_EQ(0, rc);
    const std::string report = "Log file " + file + " not trimmed: rc=299 Input/output error; it grows until it can be";
    EXPECT_EQ(report + "\n", testenv::readFile(path("stderr")));
    const std::string content = testenv::readFile(file);
    ASSERT_GE(content.size(), 1500u);
    EXPECT_EQ(std::string(1500, 'o'), content.substr(0, 1500)) << "the file was cut";
    std::vector<std::string> lines = crlfLines(content.substr(1500));
    ASSERT_EQ(4u, lines.size());
    // Written by the child: its own process id in the prefix.
    EXPECT_NE(std::string::npos, lines[0].find(" E T:")) << lines[0];
    EXPECT_EQ(" " + report, lines[0].substr(lines[0].size() - report.size() - 1)) << lines[0];
    for (int i = 0; i < 3; ++i) EXPECT_NE(std::string::npos, lines[1 + i].find(" line " + std::to_string(i)));
}

TEST_F(LogTest, PrefixLayouts) {
    std::string p = hex("%04X", pid), pp = hex("%04X", ppid), t = hex("%02X", tid);
    struct Case {
        int mode;
        std::string expected;  // behind the time stamp
    } cases[] = {
        {'P', " N NETJOB:" + pp + " msg"},
        {'p', " N NETJOB:" + p + " msg"},
        {'t', " N NETJOB:" + p + t + " msg"},
        {0, " N NETJOB: msg"},
        {'x', " N NETJOB: msg"},
    };
    for (const Case& c : cases) {
        std::string file = path("prefix.log");
        std::remove(file.c_str());
        kxLog log(file.c_str(), "NETJOB", c.mode);
        log.SetEcho(0, -1);
        EXPECT_EQ(0, log.Print('N', "msg"));
        std::vector<std::string> lines = crlfLines(testenv::readFile(file));
        ASSERT_EQ(1u, lines.size());
        EXPECT_TRUE(matches(lines[0], kStamp + c.expected)) << lines[0];
    }
}

TEST_F(LogTest, LevelNameAndTag) {
    env.set("KXLOGID", "LONGIDENTIFIER");
    std::string file = path("names.log");
    kxLog log(file.c_str(), "ABCDEFGHIJKL", 0);
    log.SetEcho(0, -1);
    EXPECT_STREQ("ABCDEFGHI", log.LogName()) << "the field holds 9";
    log.Print('d', "cut to eight");  // lower case: D
    log.Print('3', "digit");          // not a letter: ?
    log.SetName("%KXLOGID%");
    log.Print('E', "from the environment");
    env.unset("KXLOGID");
    log.Print('E', "module name");
    log.SetName("N");
    log.SetTag("JOB1");
    log.Print('E', "x");
    std::vector<std::string> lines = crlfLines(testenv::readFile(file));
    ASSERT_EQ(5u, lines.size());
    const char* expected[] = {
        " D ABCDEFGH: cut to eight",
        " ? ABCDEFGH: digit",
        " E LONGIDEN: from the environment",
        " E kxlog_te: module name",
        " E N: JOB1x",
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(matches(lines[i], kStamp + expected[i])) << lines[i];
    }
}

TEST_F(LogTest, LineBreaks) {
    std::string file = path("breaks.log");
    kxLog log(file.c_str(), "B", 0);
    log.SetEcho(0, -1);
    log.Print('N', "one\r\ntwo");
    log.Print('N', "a\nb\nc");
    log.Print('N', "x\ry");
    log.Print('N', "x\r\n\ny");
    log.Print('N', "Error: QueryProfileData\n");
    log.Print('N', "trailing   \n\n \t");
    log.Print('N', "\nafter an empty line");
    log.PrintText('N', "first\r\nsecond\nthird");
    log.PrintRaw('n', "raw\r\nlines");
    std::string content = testenv::readFile(file);
    std::string prefix = kStamp + " N B: ";
    std::string expected = prefix + "one two\r\n" + prefix + "a b c\r\n" + prefix + "xy\r\n" + prefix + "x  y\r\n" +
                           prefix + "Error: QueryProfileData\r\n" + prefix + "trailing\r\n" + "\r\n" + prefix +
                           "after an empty line\r\n" + prefix + "first\r\nsecond\r\nthird\r\n" + "raw\r\nlines\r\n";
    EXPECT_TRUE(matches(content, expected)) << content;
}

TEST_F(LogTest, PrintDumpAppendsTheDump) {
    std::string file = path("dump.log");
    kxLog log(file.c_str(), "D", 0);
    log.SetEcho(0, -1);
    EXPECT_EQ(0, log.PrintDump('i', "Hello", 0x40, 5, "data %d", 5));
    std::vector<std::string> lines = crlfLines(testenv::readFile(file));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(" data 5"));
    EXPECT_EQ(77u, lines[1].size());
    EXPECT_EQ("00000040: 48 65 6c 6c 6f", lines[1].substr(0, 24));
}

// Messages longer than the work buffer are cut, never written beyond it.
TEST_F(LogTest, OverlongMessagesAreCut) {
    std::string file = path("long.log");
    kxLog log(file.c_str(), "L", 0);
    log.SetEcho(0, -1);
    std::string big(100000, 'm');
    EXPECT_EQ(0, log.Print('i', "%s", big.c_str()));
    EXPECT_EQ(0, log.PrintText('i', big.c_str()));
    EXPECT_EQ(0, log.PrintRaw('i', big.c_str()));
    std::vector<char> buffer(KXLOG_LINE_MAX);
    EXPECT_EQ(buffer.data(), log.PrintTo(buffer.data(), 'i', "%s", big.c_str()));
    std::vector<std::string> lines = crlfLines(testenv::readFile(file));
    ASSERT_EQ(4u, lines.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(size_t(KXLOG_LINE_MAX - 2), line.size());
        EXPECT_EQ('m', line.back());
    }
}

TEST_F(LogTest, RotateArchivesADueFile) {
    std::string file = path("rot.log");
    kxLog log(file.c_str(), "R", 0);
    log.SetEcho(0, -1);
    log.SetSizeLimits(10, 0);
    std::string command = "cp $(NAME) " + path("archived.log");
    log.SetArchive(3600, command.c_str());
    log.Print('i', "to be archived");
    EXPECT_EQ(0, log.Rotate(nullptr));
    EXPECT_NE(std::string::npos, testenv::readFile(path("archived.log")).find("to be archived"));
    EXPECT_FALSE(testenv::fileExists(file));
    EXPECT_EQ(1, log.Rotate(nullptr)) << "no file: status cannot be read";
}

// ---- several processes writing one file ----

const int kChildren = 4;
const int kLinesPerChild = 500;

size_t payloadLength(int line) { return 20 + (line * 7) % 60; }

// The body of each child process; runs only when started by the test below.
TEST(LogChild, WriteLines) {
    const char* file = std::getenv("KXLOG_CHILD_FILE");
    if (file == nullptr) GTEST_SKIP() << "only run as a child of MultiProcess";
    int id = std::atoi(std::getenv("KXLOG_CHILD_ID"));
    kxLog log(file, "CHILD", 'p');
    log.SetEcho(0, -1);
    log.SetSizeLimits(uint32_t(std::atol(std::getenv("KXLOG_CHILD_KEEP"))), 0);
    for (int i = 0; i < kLinesPerChild; ++i) {
        std::string payload(payloadLength(i), 'x');
        ASSERT_EQ(0, log.Print('i', "C%d L%03d %s END", id, i, payload.c_str()));
    }
}

class MultiProcessLog : public LogTest {
protected:
    std::string runChildren(uint32_t keep) {
        char self[PATH_MAX] = {0};
        EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        std::string file = path("shared.log");
        std::vector<std::unique_ptr<testenv::Child>> children;
        for (int k = 0; k < kChildren; ++k) {
            children.emplace_back(new testenv::Child);
            EXPECT_TRUE(children.back()->start(
                {self, "--gtest_filter=LogChild.WriteLines"},
                {testenv::setVar("KXLOG_CHILD_FILE", file), testenv::setVar("KXLOG_CHILD_ID", std::to_string(k)),
                 testenv::setVar("KXLOG_CHILD_KEEP", std::to_string(keep))},
                path(), path("out" + std::to_string(k)), path("err" + std::to_string(k))));
        }
        for (auto& child : children) {
            EXPECT_TRUE(child->wait(300000));
            EXPECT_EQ(0, child->exitCode());
        }
        return testenv::readFile(file);
    }

    // Checks one whole line; returns false for a torn or foreign one.
    static bool parse(const std::string& line, int* child, int* index) {
        // STAMP I CHILD:PID Ck Lnnn xxx...x END
        const std::string head = kStamp + " I CHILD:";
        if (!kxlogmatch::matchAt(line, 0, head)) return false;
        size_t at = head.size(), digits = 0;
        while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]))) ++at, ++digits;
        if (digits < 4 || !kxlogmatch::matchAt(line, at, " C# L### ")) return false;
        *child = line[at + 2] - '0';
        *index = std::stoi(line.substr(at + 5, 3));
        std::string rest = line.substr(at + 9);
        return *child < kChildren && rest == std::string(payloadLength(*index), 'x') + " END";
    }
};

TEST_F(MultiProcessLog, EveryLineWholeNoneLost) {
    std::vector<std::string> lines = crlfLines(runChildren(0));
    ASSERT_EQ(size_t(kChildren * kLinesPerChild), lines.size());
    std::map<int, int> next;  // per child: the next index expected
    for (const std::string& line : lines) {
        int child = -1, index = -1;
        ASSERT_TRUE(parse(line, &child, &index)) << "torn line: " << line;
        EXPECT_EQ(next[child], index) << "lines of one process out of order or lost";
        next[child] = index + 1;
    }
    for (int k = 0; k < kChildren; ++k) EXPECT_EQ(kLinesPerChild, next[k]);
}

TEST_F(MultiProcessLog, TrimmingTearsOnlyTheFirstLine) {
    const uint32_t keep = 8000;
    std::string content = runChildren(keep);
    EXPECT_LT(content.size(), size_t(keep + keep / 4 + 200));
    std::vector<std::string> lines = crlfLines(content);
    ASSERT_GT(lines.size(), 10u);
    // The first line may be the tail of a line; it must not hold the start
    // of another one.
    EXPECT_FALSE(kxlogmatch::contains(lines[0].substr(1), kStamp)) << lines[0];
    std::map<int, int> next;
    for (size_t i = 1; i < lines.size(); ++i) {
        int child = -1, index = -1;
        ASSERT_TRUE(parse(lines[i], &child, &index)) << "torn line " << i << ": " << lines[i];
        if (next.count(child)) {
            EXPECT_EQ(next[child], index) << "a kept line went missing";
        }
        next[child] = index + 1;
    }
    // The newest lines are kept: the window ends with each writer's last line
    // for every writer that still has lines in it.
    for (auto& kv : next) EXPECT_EQ(kLinesPerChild, kv.second) << "child " << kv.first;
}

}  // namespace
