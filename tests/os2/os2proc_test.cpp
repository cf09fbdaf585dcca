// SPDX-License-Identifier: Apache-2.0
// Information blocks, module names, thread priority, signals to processes
// and program start.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os2/os2proc.h"
#include "support/forkcheck.h"
#include "testenv.h"

namespace {

// readlink does not add a NUL, so the string is built from the returned length; sizeof buf - 1
// keeps the result below the buffer size, and a failed read gives an empty string, which makes the
// later comparisons fail instead of crashing.
std::string selfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// The command-line block up to and including its final double NUL.
std::string commandBlock() {
    // The block is the program name, its NUL, the argument text, its NUL and one more NUL, so the
    // length is name + 1 + args + 2; for "cp\0a b\0\0" that is 2 + 1 + 3 + 2 = 8 bytes.
    PPIB pib = nullptr;
    DosGetInfoBlocks(nullptr, &pib);
    const char* p = pib->pib_pchcmd;
    size_t name = strlen(p);
    size_t args = strlen(p + name + 1);
    return std::string(p, name + 1 + args + 2);
}

// Run as a child with NETJOB_PRINT_BLOCK set: prints its own block.
TEST(Os2Proc, ChildPrintsBlock) {
    // Skipped in an ordinary run; CommandLineBlockJoinsArgumentsWithSingleBlanks starts this
    // binary again with the variable set and a filter that selects only this test.
    if (getenv("NETJOB_PRINT_BLOCK") == nullptr) GTEST_SKIP() << "helper for CommandLineBlock";
    std::string b = commandBlock();
    // The raw bytes, NULs included, go to stderr, where the parent compares them whole against the
    // block it expects.
    fwrite(b.data(), 1, b.size(), stderr);
}

TEST(Os2Proc, CommandLineBlockJoinsArgumentsWithSingleBlanks) {
    std::string exe = selfExe();
    // The arguments "a b", "" and "c" show that an inner blank is kept as it is and that an empty
    // argument still gets a separating blank.
    auto r = testenv::runProcess({exe, "--gtest_filter=Os2Proc.ChildPrintsBlock", "a b", "", "c"},
                                 {testenv::setVar("NETJOB_PRINT_BLOCK", "1")});
    ASSERT_EQ(0, r.exitCode) << r.out;
    // The filter argument and the three test arguments are joined with one blank each: "a b" + " "
    // + "" + " " + "c" gives "a b  c", with two blanks where the empty argument stood.
    std::string expected = exe + std::string(1, '\0') + "--gtest_filter=Os2Proc.ChildPrintsBlock a b  c" +
                           std::string(2, '\0');
    EXPECT_EQ(expected, r.err);
}

TEST(Os2Proc, ProcessBlock) {
    PPIB pib = nullptr;
    PTIB tib = nullptr;
    ASSERT_EQ(NO_ERROR, DosGetInfoBlocks(&tib, &pib));
    EXPECT_EQ((ULONG)getpid(), pib->pib_ulpid);
    EXPECT_EQ((ULONG)getppid(), pib->pib_ulppid);
    // The environment block holds what the process started with.
    std::string env = testenv::readFile("/proc/self/environ");
    // Only the length of /proc/self/environ is compared, so the block has to begin with exactly
    // the environment the process started with.
    EXPECT_EQ(0, memcmp(env.data(), pib->pib_pchenv, env.size()));
    char name[256];
    ASSERT_EQ(NO_ERROR, DosQueryModuleName(pib->pib_hmte, sizeof name, name));
    EXPECT_EQ(selfExe(), name);
    // A forked child's blocks name the child.
    int r = testenv::runForked([&] {
        PPIB p = nullptr;
        PTIB t = nullptr;
        DosGetInfoBlocks(&t, &p);
        if (p->pib_ulpid != (ULONG)getpid()) return 1;
        if (t->tib_ptib2->tib2_ultid != (ULONG)gettid()) return 2;
        return 0;
    });
    EXPECT_EQ(0, r);
}

TEST(Os2Proc, ThreadBlockIsPerThread) {
    PTIB tib = nullptr;
    ASSERT_EQ(NO_ERROR, DosGetInfoBlocks(&tib, nullptr));
    EXPECT_EQ((ULONG)gettid(), tib->tib_ptib2->tib2_ultid);
    ULONG otherTid = 0, otherReported = 0;
    PTIB otherTib = nullptr;
    // The lambda captures by reference, and join comes before any of the captured values are read.
    std::thread t([&] {
        DosGetInfoBlocks(&otherTib, nullptr);
        otherTid = (ULONG)gettid();
        otherReported = otherTib->tib_ptib2->tib2_ultid;
    });
    t.join();
    EXPECT_EQ(otherTid, otherReported);
    EXPECT_NE(tib, otherTib);
    EXPECT_NE(otherTid, tib->tib_ptib2->tib2_ultid);
}

TEST(Os2Proc, PriorityWordDefaultsToRegularAndFollowsTheSetting) {
    // In threads of their own, so the test program keeps its scheduling.
    std::thread t([] {
        PTIB tib = nullptr;
        DosGetInfoBlocks(&tib, nullptr);
        EXPECT_EQ(0x0200u, tib->tib_ptib2->tib2_ulpri);
        EXPECT_EQ(NO_ERROR, DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 5, 0));
        EXPECT_EQ(0x0205u, tib->tib_ptib2->tib2_ulpri);
        // Starting from level 5, a delta of -20 would give -15; the level is clamped at 0.
        EXPECT_EQ(NO_ERROR, DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, -20, 0));
        EXPECT_EQ(0x0200u, tib->tib_ptib2->tib2_ulpri) << "level stays at 0";
        // Passing the thread's own id acts like passing 0. A delta of 31 from level 0 reaches
        // level 31, and the next +31 is clamped at 31.
        EXPECT_EQ(NO_ERROR, DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 31, tib->tib_ptib2->tib2_ultid));
        EXPECT_EQ(NO_ERROR, DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 31, 0));
        EXPECT_EQ(0x031Fu, tib->tib_ptib2->tib2_ulpri) << "level stays at 31";
        // Changing the class keeps level 31, which gives 0x011F, and the idle-time class maps to
        // SCHED_IDLE.
        EXPECT_EQ(NO_ERROR, DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, 0));
        EXPECT_EQ(0x011Fu, tib->tib_ptib2->tib2_ulpri);
        EXPECT_EQ(SCHED_IDLE, sched_getscheduler(0));
        // Going back to the regular class with -31 clamps the level to 0 and restores SCHED_OTHER.
        EXPECT_EQ(NO_ERROR, DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, -31, 0));
        EXPECT_EQ(0x0200u, tib->tib_ptib2->tib2_ulpri);
        EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
    });
    t.join();
    // A fresh thread starts at 0x0200, so the final check shows that none of the refused calls
    // changed anything; the accepted deltas lie in -31..31.
    std::thread t2([] {
        PTIB tib = nullptr;
        DosGetInfoBlocks(&tib, nullptr);
        const struct {
            ULONG scope, cls;
            LONG delta;
            ULONG tid;
            APIRET rc;
        } bad[] = {
            {PRTYS_PROCESS, PRTYC_REGULAR, 0, 0, ERROR_INVALID_SCOPE},
            {PRTYS_THREAD, 5, 0, 0, ERROR_INVALID_PCLASS},
            {PRTYS_THREAD, PRTYC_REGULAR, 32, 0, ERROR_INVALID_PDELTA},
            {PRTYS_THREAD, PRTYC_REGULAR, -32, 0, ERROR_INVALID_PDELTA},
            {PRTYS_THREAD, PRTYC_REGULAR, 0, (ULONG)getpid() + 1000000u, ERROR_INVALID_THREADID},
        };
        for (const auto& b : bad) EXPECT_EQ(b.rc, DosSetPriority(b.scope, b.cls, b.delta, b.tid));
        EXPECT_EQ(0x0200u, tib->tib_ptib2->tib2_ulpri) << "refused settings change nothing";
    });
    t2.join();
}

TEST(Os2Proc, ModulesFoundByAddress) {
    HMODULE h = 0;
    ULONG obj = 99, off = 0;
    char name[256];
    // selfExe is code in the test program itself, so its module must be the executable's module.
    ASSERT_EQ(NO_ERROR, DosQueryModFromEIP(&h, &obj, sizeof name, name, &off,
                                           reinterpret_cast<uintptr_t>(&selfExe)));
    PPIB pib = nullptr;
    DosGetInfoBlocks(nullptr, &pib);
    EXPECT_EQ(pib->pib_hmte, h) << "code of the program is the executable's module";
    EXPECT_EQ(selfExe(), name);

    HMODULE lib = 0;
    // getpid comes from a shared library, so the lookup must find a module other than the
    // executable's, named after a file that exists on disk.
    ASSERT_EQ(NO_ERROR, DosQueryModFromEIP(&lib, &obj, sizeof name, name, &off,
                                           reinterpret_cast<uintptr_t>(&getpid)));
    EXPECT_NE(h, lib);
    EXPECT_NE(nullptr, strstr(name, ".so")) << name;
    EXPECT_TRUE(testenv::fileExists(name)) << name;
    char again[256];
    // Querying the name of the handle just found gives the same path back.
    ASSERT_EQ(NO_ERROR, DosQueryModuleName(lib, sizeof again, again));
    EXPECT_STREQ(name, again);

    char small[8];
    // With 8 bytes the name is cut to 7 characters plus a NUL, and the call reports the overflow.
    EXPECT_EQ(ERROR_BUFFER_OVERFLOW, DosQueryModuleName(h, sizeof small, small));
    EXPECT_EQ(selfExe().substr(0, 7), small);
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosQueryModuleName(12345, sizeof name, name));
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosQueryModuleName(0, sizeof name, name));
    // Addresses 0 and 16 lie in no module.
    EXPECT_EQ(ERROR_INVALID_ADDRESS, DosQueryModFromEIP(&h, &obj, sizeof name, name, &off, 0));
    EXPECT_EQ(ERROR_INVALID_ADDRESS, DosQueryModFromEIP(&h, &obj, sizeof name, name, &off, 16));
}

// A child that waits to be signalled; returns the signal that ended it.
int endSignalOf(const std::function<APIRET(PID)>& send) {
    // The child only pauses, so it ends solely through a signal. When sending fails, the child is
    // killed and reaped, and the error comes back negated so the caller can tell it apart from a
    // signal number.
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    APIRET rc = send((PID)pid);
    if (rc != NO_ERROR) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -(int)rc;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(Os2Proc, SignalsToProcesses) {
    // Each call maps to one POSIX signal: killing a process to SIGTERM, an interrupt to SIGINT and
    // a break to SIGQUIT.
    EXPECT_EQ(SIGTERM, endSignalOf([](PID p) { return DosKillProcess(DKP_PROCESS, p); }));
    EXPECT_EQ(SIGINT, endSignalOf([](PID p) { return DosSendSignalException(p, XCPT_SIGNAL_INTR); }));
    EXPECT_EQ(SIGQUIT, endSignalOf([](PID p) { return DosSendSignalException(p, XCPT_SIGNAL_BREAK); }));
    EXPECT_EQ(-(int)ERROR_INVALID_PARAMETER,
              endSignalOf([](PID p) { return DosSendSignalException(p, XCPT_SIGNAL_KILLPROC); }));
    EXPECT_EQ(-(int)ERROR_NOT_SUPPORTED,
              endSignalOf([](PID p) { return DosKillProcess(DKP_PROCESSTREE, p); }));
    // 0 and numbers that kill() would read as process groups reach nobody:
    // this test program's own group would otherwise be ended.
    EXPECT_EQ(ERROR_INVALID_PROCID, DosKillProcess(DKP_PROCESS, 0));
    // 0xFFFFFFFF becomes -1 as a pid_t, which kill() reads as every process the caller may signal.
    EXPECT_EQ(ERROR_INVALID_PROCID, DosKillProcess(DKP_PROCESS, 0xFFFFFFFFu));
    EXPECT_EQ(ERROR_INVALID_PROCID, DosSendSignalException(0, XCPT_SIGNAL_INTR));
    // Once reaped, this child's id names no live process.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(ERROR_INVALID_PROCID, DosKillProcess(DKP_PROCESS, (PID)gone));
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> statFields(const std::string& text) {
    std::vector<std::string> f;
    // The command name may itself contain blanks or ')', so splitting starts after the last ')';
    // the +2 skips ") ". f[0] is the state, f[1] the parent id, f[2] the group and f[3] the
    // session.
    size_t close = text.rfind(')');
    std::istringstream in(close == std::string::npos ? "" : text.substr(close + 2));
    std::string w;
    while (in >> w) f.push_back(w);
    return f;
}

// A zombie still answers kill(pid, 0), so this becomes true only after the process has been
// reaped.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Os2Proc, BackgroundProgramRunsDetachedAndIsReaped) {
    testenv::TempDir tmp;
    std::string out = tmp.file("stat");
    std::string status = tmp.file("status");
    // cp copies its own /proc/self/stat: its process id, group and session.
    std::string args = "/proc/self/stat  " + out;
    std::string block = std::string("cp") + '\0' + args + '\0' + '\0';
    // Signals blocked here must not stay blocked in the new program.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // SIGTERM stays blocked only while the two programs are started; the second one copies its own
    // status, whose SigBlk line must be all zeros.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    // The preset 77s show whether the call writes the results; in background mode codeTerminate
    // carries the child's process id.
    RESULTCODES res = {77, 77};
    char failed[256];
    APIRET rc = DosExecPgm(failed, sizeof failed, EXEC_BACKGROUND, block.c_str(), nullptr, &res, "/bin/cp");
    std::string statusBlock = std::string("cp") + '\0' + "/proc/self/status " + status + '\0' + '\0';
    RESULTCODES res2;
    APIRET rc2 = DosExecPgm(failed, sizeof failed, EXEC_BACKGROUND, statusBlock.c_str(), nullptr, &res2, "/bin/cp");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(NO_ERROR, rc);
    ASSERT_EQ(NO_ERROR, rc2);
    ASSERT_GT(res.codeTerminate, 0u);
    ASSERT_TRUE(testenv::waitFor([&] { return processGone((pid_t)res.codeTerminate); }, 10000))
        << "the ended program stays a zombie";
    ASSERT_TRUE(testenv::waitFor([&] { return processGone((pid_t)res2.codeTerminate); }, 10000));
    auto f = statFields(testenv::readFile(out));
    ASSERT_GE(f.size(), 4u);
    // Fields: state, ppid, pgrp, session.
    EXPECT_EQ(std::to_string(res.codeTerminate), f[3]) << "leads its own session";
    EXPECT_EQ(std::to_string(res.codeTerminate), f[2]);
    std::string st = testenv::readFile(status);
    EXPECT_NE(std::string::npos, st.find("SigBlk:\t0000000000000000")) << st;
}

TEST(Os2Proc, ArgumentTextIsSplitAtBlanksAndNoShellSeesIt) {
    testenv::TempDir tmp;
    std::string src = tmp.file("src");
    // If a shell saw this text, the ";" would split it into two commands; cp must get the name
    // literally and create a file with exactly that name.
    std::string dst = tmp.file("dst;touch");
    testenv::writeFile(src, "content");
    // Two blanks, a tab and a shell's separator: still two arguments.
    std::string block = std::string("cp") + '\0' + "  " + src + " \t" + dst + " " + '\0' + '\0';
    RESULTCODES res = {77, 77};
    // In synchronous mode codeTerminate 0 means a normal end, and codeResult is the exit code.
    ASSERT_EQ(NO_ERROR, DosExecPgm(nullptr, 0, EXEC_SYNC, block.c_str(), nullptr, &res, "/bin/cp"));
    EXPECT_EQ(0u, res.codeTerminate);
    EXPECT_EQ(0u, res.codeResult);
    EXPECT_EQ("content", testenv::readFile(dst));

    // A program that fails reports its exit code.
    block = std::string("cp") + '\0' + tmp.file("missing") + " " + dst + '\0' + '\0';
    ASSERT_EQ(NO_ERROR, DosExecPgm(nullptr, 0, EXEC_SYNC, block.c_str(), nullptr, &res, "/bin/cp"));
    EXPECT_EQ(0u, res.codeTerminate);
    EXPECT_NE(0u, res.codeResult);
}

TEST(Os2Proc, FailedStartNamesTheProgram) {
    char failed[256];
    RESULTCODES res = {77, 77};
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              DosExecPgm(failed, sizeof failed, EXEC_BACKGROUND, "x\0\0", nullptr, &res, "/nonexistent/prog"));
    // The failure buffer is filled with the program that could not be started.
    EXPECT_STREQ("/nonexistent/prog", failed);
    EXPECT_EQ(0u, res.codeTerminate);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              DosExecPgm(failed, sizeof failed, EXEC_TRACE, "x\0\0", nullptr, &res, "/bin/true"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosExecPgm(failed, sizeof failed, EXEC_SYNC, "", nullptr, &res, nullptr));
    // An empty argument text: the program name alone.
    EXPECT_EQ(NO_ERROR, DosExecPgm(failed, sizeof failed, EXEC_SYNC, "", nullptr, &res, "/bin/true"));
    EXPECT_EQ(0u, res.codeResult);
    EXPECT_EQ(NO_ERROR, DosReplaceModule("x", nullptr, nullptr));
}

}  // namespace

namespace {

// The resident KiB of the mapping that holds address a, from the process's
// own map; -1 when it is not found.
long residentKiBAt(const void* a) {
    // Only the header lines of /proc/self/smaps yield two hex numbers before the dash. Each header
    // decides whether the field lines that follow belong to the mapping that holds the address,
    // and the first Rss line inside that mapping is returned.
    const unsigned long at = reinterpret_cast<unsigned long>(a);
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr) return -1;
    char line[512];
    bool inside = false;
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2) {
            inside = from <= at && at < to;
        } else if (inside && std::sscanf(line, "Rss: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kib;
}

// Touches bytes of stack in a frame that returns, as a deep call does.
__attribute__((noinline)) int dirtyStack(size_t bytes) {
    // alloca in a frame that is never inlined dirties stack below the caller. A write every 512
    // bytes touches every page of the usual 4 KiB size, and volatile keeps the writes from being
    // dropped.
    volatile char* block = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (size_t i = 0; i < bytes; i += 512) block[i] = static_cast<char>(i);
    // For 64 KiB, block[32768] was written with (char)32768, which is 0, so the later call must
    // return 0.
    return block[bytes / 2];
}

}  // namespace

// A deep call's pages are given back, and the frames above stay whole.
TEST(Os2Proc, StackTrimGivesBackWhatDeepCallsLeft) {
    // The 'k' bytes in this frame must survive the trim, which shows that frames above the trimmed
    // region stay whole.
    char mine[64];
    std::memset(mine, 'k', sizeof mine);
    const void* stack = __builtin_frame_address(0);  // the thread's real stack
    const long before = residentKiBAt(stack);
    ASSERT_GT(before, 0) << "no stack mapping found in /proc/self/smaps";
    // Dirtying 1 MiB must raise the resident size by at least 900 KiB, and the trim must give back
    // at least as much.
    dirtyStack(1024 * 1024);
    const long dirtied = residentKiBAt(stack);
    EXPECT_GE(dirtied, before + 900);
    os2StackTrim();
    const long after = residentKiBAt(stack);
    EXPECT_LE(after, dirtied - 900);
    for (char c : mine) ASSERT_EQ('k', c);
    EXPECT_EQ(0, dirtyStack(64 * 1024));  // the given-back pages serve again
}
