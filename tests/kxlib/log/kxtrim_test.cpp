// SPDX-License-Identifier: Apache-2.0
// Log file trimming and archiving: the size table, bytes behind the cut moved
// unchanged (CR/LF at the cut and at the 64 KB steps included), a file held
// by another process, a read that fails, the archive command with $(NAME),
// and file names that try to add shell commands.
#include "kxlib/log/kxtrim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxfile.h"
#include "os2/os2file.h"
#include "failreads.h"
#include "forkcheck.h"
#include "hermetic.h"
#include "testenv.h"

namespace {

class TrimTest : public testenv::HermeticTest {
protected:
    // Bytes that make every position recognisable, with CR, LF and CR LF
    // pairs sprinkled in, so text translation anywhere would show.
    static std::string pattern(size_t size) {
        std::string s(size, '\0');
        uint32_t x = 12345;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            s[i] = static_cast<char>(x >> 16);
        }
        return s;
    }
    // CR LF straddling position p (CR at p-1, LF at p).
    static void crlfAt(std::string& s, size_t p) {
        if (p >= 1 && p < s.size()) {
            s[p - 1] = '\r';
            s[p] = '\n';
        }
    }
};

TEST_F(TrimTest, SizeTable) {
    struct Case {
        uint32_t keep, trigger;
        size_t size;
        size_t expectedSize;
        const char* fault;
    } cases[] = {
        {100000, 130000, 129999, 129999, "trimmed below the trigger"},
        {100000, 130000, 130000, 100000, "not trimmed at the trigger"},
        {100000, 0, 124999, 124999, "trigger 0 must stand for keep + keep/4"},
        {100000, 0, 125000, 100000, "trigger 0 must stand for keep + keep/4"},
        {0, 0, 500000, 500000, "keep 0 must switch trimming off"},
        {100000, 130000, 300000, 100000, "a large file moved in several steps"},
        {100000, 50000, 80000, 80000, "trigger below keep, size between: must stay intact"},
        {100000, 50000, 100000, 100000, "trigger below keep, size equal to keep: intact"},
        {10, 0, 12, 10, "tiny limits"},
    };
    for (const Case& c : cases) {
        std::string path = file("t.log");
        std::string data = pattern(c.size);
        if (c.size > c.keep) {
            size_t cut = c.size - c.keep;
            crlfAt(data, cut);          // the cut splits a CR LF: LF is the first kept byte
            crlfAt(data, cut + 100);    // a whole pair inside the first step
            crlfAt(data, cut + 65536);  // a pair split by the first 64 KB step
        }
        testenv::writeFile(path, data);
        EXPECT_EQ(0, kxTrimFile(path.c_str(), c.keep, c.trigger)) << c.fault;
        std::string after = testenv::readFile(path);
        ASSERT_EQ(c.expectedSize, after.size()) << c.fault;
        EXPECT_TRUE(after == data.substr(data.size() - c.expectedSize))
            << c.fault << ": the kept bytes differ from the file's tail";
    }
}

TEST_F(TrimTest, MissingFileIsOneAndNotCreated) {
    EXPECT_EQ(1, kxTrimFile(file("none.log").c_str(), 100, 0));
    EXPECT_FALSE(testenv::fileExists(file("none.log")));
    EXPECT_EQ(0, kxTrimFile(file("none.log").c_str(), 0, 0)) << "keep 0 is checked first";
}

// A read that fails while the newest bytes are moved to the front: the file
// is never cut (the cut once took the newest lines with it, as a failed
// read looked like the end of the file), and the result names the error.
TEST_F(TrimTest, FailedReadNeverCutsAndNamesTheError) {
    const std::string path = file("failing.log");
    const std::string data = pattern(300000);
    testenv::writeFile(path, data);
    const int rc = testenv::runForked([&] {
        if (!testenv::failReadsOf(65536, EIO)) return 200;
        const int result = kxTrimFile(path.c_str(), 100000, 130000);
        // The text is the child's own: it says what the code alone cannot.
        return result == 299 && std::string(kxErrorText(299)) == "Input/output error" ? 0 : 1;
    });
    if (rc == 200) GTEST_SKIP() << "no seccomp filter for a failing read on this machine";
    EXPECT_EQ(0, rc) << "not rc=299 Input/output error";
    EXPECT_EQ(data.size(), testenv::readFile(path).size()) << "the file was cut";
    EXPECT_TRUE(testenv::readFile(path) == data) << "bytes were changed";
}

// Another process holds the file: the trim gives up at once and the file
// stays as it is; released, the next trim does the work.
TEST_F(TrimTest, HeldFileIsLeftUnchanged) {
    std::string path = file("held.log");
    std::string data = pattern(2000);
    testenv::writeFile(path, data);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        int fd = -1;
        char ok = kxOpenFd(&fd, path.c_str(), "r", "n", 0) == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    EXPECT_EQ('1', ok);
    EXPECT_EQ(1, kxTrimFile(path.c_str(), 1000, 0));
    EXPECT_TRUE(testenv::readFile(path) == data);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(0, kxTrimFile(path.c_str(), 1000, 0));
    EXPECT_EQ(1000u, testenv::readFile(path).size());
}

TEST_F(TrimTest, ArchiveRunsTheCommandWithTheNameInEachPlace) {
    std::string path = file("arch.log");
    testenv::writeFile(path, "line one\r\nline two\r\n");
    std::string command = "cp $(NAME) " + file("c1") + " && cp $(NAME) " + file("c2");
    EXPECT_EQ(0, kxArchiveFile(path.c_str(), 10, 0, 86400, command.c_str()));
    EXPECT_EQ("line one\r\nline two\r\n", testenv::readFile(file("c1")));
    EXPECT_EQ("line one\r\nline two\r\n", testenv::readFile(file("c2")));
    EXPECT_FALSE(testenv::fileExists(path)) << "archived file must be deleted";
}

TEST_F(TrimTest, ArchiveConditions) {
    std::string path = file("a.log");
    std::string marker = file("ran");
    std::string touch = "touch " + marker;
    struct Case {
        uint32_t keep, age;
        std::string command;
        int expected;
        bool ran, kept;
        const char* fault;
    } cases[] = {
        {100000, 86400, touch, 0, false, true, "a small new file is neither old nor large"},
        {10, 86400, touch, 0, true, false, "a file of keep bytes or more is archived"},
        {10, 86400, touch + "; exit 3", 3, true, true, "a failed command keeps the file"},
        {0, 86400, touch, 0, false, true, "keep 0: nothing to do"},
        {10, 0, touch, 0, false, true, "age 0: trimming only"},
        {10, 86400, "", 0, false, true, "no command: trimming only"},
    };
    for (const Case& c : cases) {
        testenv::writeFile(path, "0123456789");
        std::remove(marker.c_str());
        EXPECT_EQ(c.expected, kxArchiveFile(path.c_str(), c.keep, 0, c.age, c.command.c_str())) << c.fault;
        EXPECT_EQ(c.ran, testenv::fileExists(marker)) << c.fault;
        EXPECT_EQ(c.kept, testenv::fileExists(path)) << c.fault;
    }
    std::remove(path.c_str());
    EXPECT_EQ(1, kxArchiveFile(path.c_str(), 10, 0, 86400, touch.c_str())) << "missing file";
    EXPECT_FALSE(testenv::fileExists(marker));
}

// The file name comes from the environment and the command line: whatever
// it holds, it must reach the command as one word and add nothing to it,
// also when the command quotes $(NAME) itself, in either kind of quotes
// (the old form put the name into the command, where a name's own quote
// cancelled the command's, and "..." no longer found the file).
TEST_F(TrimTest, FileNameCannotAddCommandsWhateverTheQuoting) {
    const char* names[] = {
        "y;touch pwned;.log",
        "a'; touch pwned; '.log",
        "b$(touch pwned).log",
        "c`touch pwned`.log",
        "d\"; touch pwned; \".log",
        "e' && touch pwned && echo '.log",
        "f\n touch pwned\n.log",
        "g$(NAME)'$(NAME).log",  // a placeholder in the name is not expanded again
        "h \" $1 ' $@.log",
        "i *.log",
    };
    const struct {
        const char* before;  // the command around $(NAME), then the copy's path
        const char* after;
        const char* name;
    } commands[] = {
        {"cp ", " ", "bare"},
        {"cp '", "' ", "single-quoted"},
        {"cp \"", "\" ", "double-quoted"},
        {"cp ''\"", "\"'' ", "double-quoted behind and before empty single quotes"},
        {"cp \"\"'", "'\"\" ", "single-quoted behind and before empty double quotes"},
    };
    int n = 0;
    for (const auto& c : commands) {
        for (const char* name : names) {
            std::string path = file(name);
            std::string copy = file("copy" + std::to_string(n++));
            testenv::writeFile(path, "payload");
            std::string command = std::string(c.before) + "$(NAME)" + c.after + copy;
            EXPECT_EQ(0, kxArchiveFile(path.c_str(), 1, 0, 86400, command.c_str())) << c.name << ": " << name;
            EXPECT_FALSE(testenv::fileExists(file("pwned"))) << "injected command ran: " << c.name << ": " << name;
            EXPECT_EQ("payload", testenv::readFile(copy)) << c.name << ": " << name;
            EXPECT_FALSE(testenv::fileExists(path)) << c.name << ": " << name;
        }
    }
}

// A relative name reaches the command as ./name: one that begins with "-"
// is no option of the command.
TEST_F(TrimTest, RelativeNameIsNoOption) {
    testenv::writeFile(file("-rf.log"), "payload");
    std::string command = "cat $(NAME) > " + file("copy");
    EXPECT_EQ(0, kxArchiveFile("-rf.log", 1, 0, 86400, command.c_str()));
    EXPECT_EQ("payload", testenv::readFile(file("copy")));
    EXPECT_FALSE(testenv::fileExists(file("-rf.log")));
}

// The placeholder's own rules stay: any case of NAME, "$($(" for "$(", other
// and unclosed references unchanged.
TEST_F(TrimTest, PlaceholderRules) {
    std::string path = file("p.log");
    testenv::writeFile(path, "payload");
    std::string out = file("out");
    std::string command = "printf '%s|' $(name) '$(NAME)' \"$(NaMe)\" '$($(' '$(OTHER)' > " + out + "; echo '$(X' >>" + out;
    EXPECT_EQ(0, kxArchiveFile(path.c_str(), 1, 0, 86400, command.c_str()));
    EXPECT_EQ(path + "|" + path + "|" + path + "|$(|$(OTHER)|$(X\n", testenv::readFile(out));
}

// Nothing grows a command any more, so only a command that is itself longer
// than the work text is refused, never cut.
TEST_F(TrimTest, OverlongCommandIsRefusedNotCut) {
    std::string path = file("long.log");
    testenv::writeFile(path, "0123456789");
    std::string head = "touch " + file("ran") + " #";
    std::string command = head + std::string(4096 - head.size(), 'x');
    EXPECT_EQ(1, kxArchiveFile(path.c_str(), 1, 0, 86400, command.c_str()));
    EXPECT_FALSE(testenv::fileExists(file("ran")));
    EXPECT_TRUE(testenv::fileExists(path));
    command = head + std::string(4095 - head.size() - 16, 'x') + " $(NAME) $(NAME)";
    ASSERT_EQ(4095u, command.size());
    EXPECT_EQ(0, kxArchiveFile(path.c_str(), 1, 0, 86400, command.c_str()));
    EXPECT_TRUE(testenv::fileExists(file("ran")));
}

}  // namespace
