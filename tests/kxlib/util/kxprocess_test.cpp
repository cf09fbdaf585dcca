// SPDX-License-Identifier: Apache-2.0
// Process and module services: identities, argument text, module names (also
// longer than their 256-byte buffers), the priority and signal argument
// tables, and a detached program start.
#include "kxlib/util/kxprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testenv.h"

namespace {

// Reads the /proc/self/exe link into a buffer one byte short of PATH_MAX and builds the string
// from the returned length, because readlink writes no terminator; a failed read gives an empty
// string.
std::string ownExecutable() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Drops everything up to the last slash, then everything from the first dot, so
// "/t/aaa/kxprocess-copy.bin" gives "kxprocess-copy" and "a.b.c" gives "a".
std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.substr(0, name.find('.'));
}

// Each out-parameter is compared with what Linux reports for the calling process and thread.
TEST(KxProcess, InfoDescribesThisProcessAndThread) {
    uint32_t ppid = 0, pid = 0, tid = 0;
    char* cmd = nullptr;
    char* env = nullptr;
    char exe[256];
    int32_t cls = 0, level = -1;
    kxProcessInfo(&ppid, &pid, &tid, &cmd, &env, exe, &cls, &level);
    EXPECT_EQ(uint32_t(getpid()), pid);
    EXPECT_EQ(uint32_t(getppid()), ppid);
    EXPECT_EQ(uint32_t(syscall(SYS_gettid)), tid);
    ASSERT_NE(nullptr, cmd);
    EXPECT_NE(nullptr, env);
    // The executable name is cut to 255 characters so that it and its terminator fit the 256-byte
    // exe buffer.
    EXPECT_EQ(ownExecutable().substr(0, 255), std::string(exe));
    EXPECT_EQ('N', cls);  // the regular class by default
    EXPECT_EQ(0, level);
    // Every output is optional: a call with all pointers null must simply return.
    kxProcessInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Its address lies in the program's own code, so it serves as an address whose module is the test
// executable.
void moduleMarker() {}

TEST(KxProcess, ModuleNameOfTheProgramAndOfAnAddress) {
    std::string exe = ownExecutable();
    char name[256];
    // Null and empty flags both give the full path, and "n" gives the name without directory or
    // extension.
    EXPECT_EQ(exe, std::string(kxModuleName(name, nullptr, nullptr)));
    EXPECT_EQ(exe, std::string(kxModuleName(name, "", nullptr)));
    EXPECT_EQ(baseName(exe), std::string(kxModuleName(name, "n", nullptr)));
    EXPECT_EQ(exe, std::string(kxModuleName(name, "dpne", reinterpret_cast<const void*>(&moduleMarker))));
    int onTheHeap = 0;
    int* heap = new int(1);
    // A heap block belongs to no module, so the answer written into name is an empty text.
    kxModuleName(name, "dpne", heap);  // in no module: an empty text
    EXPECT_STREQ("", name);
    delete heap;
    (void)onTheHeap;
}

// Return code 115 marks a refused argument; a class is taken as a letter (either case), a number 1
// to 4 or the matching digit, and deltas beyond 31 in either direction are clamped.
TEST(KxProcess, SetPriorityClassTable) {
    struct Case {
        int32_t arg;
        int32_t delta;
        int32_t rc;
        char letter;  // class letter afterwards; 'N' when nothing changed
        const char* fault;
    } cases[] = {
        {'b', 40, 0, 'B', "delta 40 clamped to 31"},
        {'B', 0, 0, 'B', "letter"},
        {1, 0, 0, 'B', "number 1"},
        {'1', 0, 0, 'B', "digit 1"},
        {'n', 0, 0, 'N', "regular"},
        {3, 0, 0, 'H', "number 3 is the foreground server class"},
        {'3', 0, 0, 'H', "digit 3 is the foreground server class"},
        {'h', 0, 0, 'H', "letter h"},
        {4, 0, 0, 'T', "number 4 is the time-critical class"},
        {'T', -50, 0, 'T', "delta clamped to -31"},
        {'X', 0, 115, 'N', "unknown letter"},
        {0, 0, 115, 'N', "number 0"},
        {5, 0, 115, 'N', "number 5"},
        {'5', 0, 115, 'N', "digit 5"},
        {-1, 0, 115, 'N', "negative"},
    };
    for (const auto& c : cases) {
        // A fresh thread for each case: the priority is the calling thread's.
        int32_t rc = -1, cls = 0;
        // The class is read back inside the same thread that set it, since the priority belongs to
        // the calling thread and a new thread starts in the regular class 'N'.
        std::thread t([&] {
            rc = kxSetPriority(c.arg, c.delta);
            kxProcessInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cls, nullptr);
        });
        t.join();
        EXPECT_EQ(c.rc, rc) << c.fault;
        EXPECT_EQ(c.letter, cls) << c.fault;
    }
}

// The child loops on pause forever, so only a signal can end it; the parent gets the child's pid,
// or -1 if fork fails, which callers assert against.
pid_t pausingChild() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// Reaps the child and returns the signal that ended it, 0 for a normal exit, or -1 if waitpid does
// not report this pid.
int endingSignal(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(KxProcess, SignalTable) {
    struct Case {
        int32_t signal;
        int hostSignal;
    } cases[] = {{KX_SIGTERM, SIGTERM}, {KX_SIGINT, SIGINT}, {KX_SIGBREAK, SIGQUIT}};
    for (const auto& c : cases) {
        pid_t child = pausingChild();
        ASSERT_GT(child, 0);
        EXPECT_EQ(0, kxSignalProcess(uint32_t(child), c.signal));
        EXPECT_EQ(c.hostSignal, endingSignal(child)) << c.signal;
    }
}

TEST(KxProcess, SignalsOutsideTheTableAreRefusedAndSendNothing) {
    pid_t child = pausingChild();
    ASSERT_GT(child, 0);
    // Both raw host signal numbers and negative values are refused with 115.
    for (int32_t s : {0, 1, 2, 3, 5, 9, 11, 15, -4})
        EXPECT_EQ(115, kxSignalProcess(uint32_t(child), s)) << s;
    // Process id 0 and all-ones would reach the process group or everyone.
    EXPECT_EQ(115, kxSignalProcess(0, KX_SIGTERM));
    // As a pid_t, all-ones is -1 and 0x80000000 is negative, which kill would treat as every
    // process or a process group.
    EXPECT_EQ(115, kxSignalProcess(0xFFFFFFFFu, KX_SIGTERM));
    EXPECT_EQ(115, kxSignalProcess(0x80000000u, KX_SIGINT));
    // The pause gives any signal that was wrongly sent time to arrive before the child is checked,
    // and WNOHANG returns 0 only while it still runs.
    testenv::sleepMs(50);
    int status = 0;
    EXPECT_EQ(0, waitpid(child, &status, WNOHANG)) << "the child was signalled";
    // The pausing child never exits on its own, so it is killed and reaped here.
    kill(child, SIGKILL);
    EXPECT_EQ(SIGKILL, endingSignal(child));
}

TEST(KxProcess, ArgumentBlockLayout) {
    uint32_t size = 0;
    char* block = kxMakeArgBlock("prog1", "a b c", &size);
    ASSERT_NE(nullptr, block);
    // The block is the program name, a terminator, the argument text, then three terminators: 5 +
    // 1 + 5 + 3 = 14 bytes; with null arguments "p" gives 1 + 1 + 3 = 5.
    EXPECT_EQ(14u, size);
    EXPECT_EQ(0, memcmp(block, "prog1\0a b c\0\0\0", 14));
    // The block comes from malloc-family allocation and is released with free.
    free(block);
    block = kxMakeArgBlock("p", nullptr, &size);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(5u, size);
    EXPECT_EQ(0, memcmp(block, "p\0\0\0\0", 5));
    free(block);
    // A null program name gives a null block and sets size to 0.
    EXPECT_EQ(nullptr, kxMakeArgBlock(nullptr, "x", &size));
    EXPECT_EQ(0u, size);
}

TEST(KxProcess, ExecPgmStartsADetachedProgram) {
    testenv::TempDir dir;
    std::string target = dir.file("made-by-child");
    uint32_t pid = 0;
    // touch creating the file proves the program ran with the argument text; the started child is
    // then reaped so it leaves no zombie.
    EXPECT_EQ(0, kxExecPgm(&pid, "/usr/bin/touch", target.c_str()));
    EXPECT_GT(pid, 0u);
    EXPECT_TRUE(testenv::waitFor([&] { return testenv::fileExists(target); }, 10000));
    if (pid > 0) waitpid(pid_t(pid), nullptr, 0);

    pid = 77;
    // A failed start must overwrite the previous pid (77 here) with 0, and a null program is
    // refused with 115.
    EXPECT_NE(0, kxExecPgm(&pid, (dir.path() + "/no-such-program").c_str(), ""));
    EXPECT_EQ(0u, pid);
    EXPECT_EQ(115, kxExecPgm(&pid, nullptr, "x"));
}

// Every argument, including null and a 1000-character name, returns 0.
TEST(KxProcess, ReplaceModuleIsHarmless) {
    EXPECT_EQ(0, kxReplaceModule(nullptr));
    EXPECT_EQ(0, kxReplaceModule(""));
    EXPECT_EQ(0, kxReplaceModule(std::string(1000, 'x').c_str()));
    EXPECT_EQ(0, kxReplaceModuleAt(nullptr));
    EXPECT_EQ(0, kxReplaceModuleAt(reinterpret_cast<const void*>(&moduleMarker)));
}

// Helpers run in a child copy of this program (disabled in normal runs).
TEST(KxProcessHelper, DISABLED_PrintArgumentsAndModuleNames) {
    char buf[256];
    // With a 4-byte buffer the text is cut to 3 characters plus terminator, and a null buffer
    // still returns the whole argument text.
    printf("ARGS[%s]\n", kxArguments(buf, sizeof buf));
    printf("SHORT[%s]\n", kxArguments(buf, 4));
    printf("PTR[%s]\n", kxArguments(nullptr, 0));
    char name[256];
    printf("FULL[%s]\n", kxModuleName(name, nullptr, nullptr));
    printf("NAME[%s]\n", kxModuleName(name, "n", nullptr));
    printf("EXT[%s]\n", kxModuleName(name, "e", reinterpret_cast<const void*>(&moduleMarker)));
    printf("AT[%s]\n", kxModuleName(name, "dpne", reinterpret_cast<const void*>(&moduleMarker)));
    char exe[256];
    kxProcessInfo(nullptr, nullptr, nullptr, nullptr, nullptr, exe, nullptr, nullptr);
    printf("EXE[%s]\n", exe);
    fflush(stdout);
}

// Returns the text between "TAG[" and the next "]\n", or a marker string when the tag or its end
// is absent.
std::string between(const std::string& out, const std::string& tag) {
    size_t start = out.find(tag + "[");
    if (start == std::string::npos) return "<missing>";
    start += tag.size() + 1;
    size_t end = out.find("]\n", start);
    return end == std::string::npos ? "<unterminated>" : out.substr(start, end - start);
}

testenv::ProcResult runHelper(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // The two variables make the child run only the disabled KxProcessHelper tests, which print
    // the tagged lines read back by between.
    return testenv::runProcess(argv, {testenv::setVar("GTEST_ALSO_RUN_DISABLED_TESTS", "1"),
                                      testenv::setVar("GTEST_FILTER", "KxProcessHelper.*")});
}

TEST(KxProcess, ArgumentsSkipLeadingBlanksAndAreBounded) {
    auto r = runHelper(ownExecutable(), {"   lead", "b"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    // The leading blanks of "   lead" are dropped, so the argument text is "lead b"; with no
    // arguments it is empty.
    EXPECT_EQ("lead b", between(r.out, "ARGS"));
    EXPECT_EQ("lea", between(r.out, "SHORT"));
    EXPECT_EQ("lead b", between(r.out, "PTR"));
    r = runHelper(ownExecutable(), {});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ("", between(r.out, "ARGS"));
}

TEST(KxProcess, ModuleNamesLongerThanTheirBuffersAreCut) {
    // A copy of this program below a directory chain of more than 255
    // characters: every answer must stay in its 256-byte buffer (the
    // sanitizer build of the child reports any overrun as a failure).
    testenv::TempDir dir;
    std::string deep = dir.path();
    // Six 50-character directories plus their slashes add 306 characters on top of the temporary
    // directory, so the copy's path certainly exceeds 255.
    for (int i = 0; i < 6; ++i) deep += "/" + std::string(50, char('a' + i));
    testenv::makeDirs(deep);
    std::string copy = deep + "/kxprocess-copy.bin";
    std::string data = testenv::readFile(ownExecutable());
    testenv::writeFile(copy, data);
    ASSERT_EQ(0, chmod(copy.c_str(), 0755));
    ASSERT_GT(copy.size(), 300u);

    auto r = runHelper(copy, {});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    // Each full name is cut to 255 characters to fit its 256-byte buffer with a terminator.
    EXPECT_EQ(copy.substr(0, 255), between(r.out, "FULL"));
    EXPECT_EQ(copy.substr(0, 255), between(r.out, "AT"));
    EXPECT_EQ(copy.substr(0, 255), between(r.out, "EXE"));
    // The parts come from the whole path, not from the cut one.
    EXPECT_EQ("kxprocess-copy", between(r.out, "NAME"));
    EXPECT_EQ(".bin", between(r.out, "EXT"));
}

}  // namespace
