// SPDX-License-Identifier: Apache-2.0
// Named and unnamed pipes against real client processes: exact bytes, end of
// data, name rules, the live/stale rule, and stop signals during the waits.
#include "os2/os2readwrite.h"
#include "os2/os2pipe.h"
#include "os2/os2signal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/forkcheck.h"
#include "support/hermetic.h"
#include "support/testenv.h"

namespace {

const ULONG kOpenMode = NP_ACCESS_DUPLEX | NP_NOINHERIT;                       // as the job pump
const ULONG kPipeMode = NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_BYTE | 1;        // one instance

// Connects a Unix-domain client to path; -1 when nobody listens.
int connectClient(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A client process that writes data in odd-sized pieces and closes.
pid_t spawnWriter(const std::string& path, const std::string& data) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int s = connectClient(path);
    if (s < 0) _exit(2);
    size_t pos = 0;
    while (pos < data.size()) {
        size_t n = std::min<size_t>(7001, data.size() - pos);
        ssize_t w = send(s, data.data() + pos, n, MSG_NOSIGNAL);
        if (w <= 0) _exit(3);
        pos += (size_t)w;
    }
    close(s);
    _exit(0);
}

using testenv::reap;

// Reads the connected client until it closes.
APIRET readAll(HPIPE h, std::string* out, int* blocks) {
    std::vector<char> buf(32768);
    *blocks = 0;
    for (;;) {
        ULONG got = 0;
        APIRET rc = DosRead(h, buf.data(), (ULONG)buf.size(), &got);
        if (rc != NO_ERROR) return rc;
        if (got == 0) return NO_ERROR;
        out->append(buf.data(), got);
        ++*blocks;
    }
}

std::set<std::string> listTree(const std::string& dir) {
    std::set<std::string> names;
    std::vector<std::string> todo{dir};
    while (!todo.empty()) {
        std::string d = todo.back();
        todo.pop_back();
        DIR* dp = opendir(d.c_str());
        if (!dp) continue;
        while (struct dirent* e = readdir(dp)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            names.insert(d + "/" + n);
            if (e->d_type == DT_DIR) todo.push_back(d + "/" + n);
        }
        closedir(dp);
    }
    return names;
}

std::set<int> openFds() {
    std::set<int> fds;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
    return fds;
}

class PipeTest : public testenv::HermeticTest {};

TEST_F(PipeTest, ClientJobsArriveByteExactAndCloseEndsTheData) {
    HPIPE h = 0;
    ASSERT_EQ(NO_ERROR, DosCreateNPipe("\\pipe\\spool\\prt2", &h, kOpenMode, kPipeMode, 1024, 32768, 5000));
    const std::string sock = run() + "/PIPE/SPOOL/PRT2";
    struct stat st;
    ASSERT_EQ(0, lstat(sock.c_str(), &st)) << "name is upper-cased, parents made";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0660u, st.st_mode & 07777);

    std::mt19937 rng(7);
    std::string job(100000, '\0');
    for (char& c : job) c = (char)(rng() & 0xFF);
    // Three jobs in a row on one pipe: an empty one, a large binary one and a
    // small one, each a separate client; nothing leaks from one to the next.
    for (const std::string& data : {std::string(), job, std::string("\r\n\x1a tail")}) {
        pid_t c = spawnWriter(sock, data);
        ASSERT_EQ(NO_ERROR, DosConnectNPipe(h));
        std::string got;
        int blocks = 0;
        EXPECT_EQ(NO_ERROR, readAll(h, &got, &blocks));
        EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
        if (data.size() == 100000) {
            EXPECT_GE(blocks, 4) << "a read takes at most the buffer";
        }
        EXPECT_EQ(0, reap(c, 10000));
        EXPECT_EQ(NO_ERROR, DosDisConnectNPipe(h));
        EXPECT_EQ(ERROR_PIPE_NOT_CONNECTED, DosDisConnectNPipe(h));
        ULONG got0 = 0;
        char b;
        EXPECT_EQ(ERROR_PIPE_NOT_CONNECTED, DosRead(h, &b, 1, &got0));
    }

    EXPECT_EQ(NO_ERROR, DosClose(h));
    EXPECT_FALSE(testenv::fileExists(sock)) << "the socket file goes with the pipe";
    EXPECT_TRUE(listTree(run() + "/PIPE/SPOOL").empty()) << "nothing else is left behind";
    EXPECT_EQ(-1, connectClient(sock));
    ULONG n = 0;
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosRead(h, &n, 1, &n));
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosClose(h));
}

TEST_F(PipeTest, ServerWritesBackToItsClient) {
    HPIPE h = 0;
    ASSERT_EQ(NO_ERROR, DosCreateNPipe("\\PIPE\\ECHO", &h, kOpenMode, kPipeMode, 1024, 32768, 5000));
    int c = connectClient(run() + "/PIPE/ECHO");
    ASSERT_GE(c, 0);
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(h));
    ULONG n = 0;
    EXPECT_EQ(NO_ERROR, DosWrite(h, "ok\0x", 4, &n));
    EXPECT_EQ(4u, n);
    char buf[8] = {};
    EXPECT_EQ(4, recv(c, buf, sizeof buf, 0));
    EXPECT_EQ(0, memcmp(buf, "ok\0x", 4));
    close(c);
    // The client is gone: the write fails instead of raising SIGPIPE.
    APIRET rc = NO_ERROR;
    for (int i = 0; i < 3 && rc == NO_ERROR; i++) rc = DosWrite(h, "more", 4, &n);
    EXPECT_NE(NO_ERROR, rc);
    EXPECT_EQ(NO_ERROR, DosClose(h));
}

// The timed wait for a client: ERROR_TIMEOUT when none comes in time (a
// server then checks its printer and waits again), the client when one is
// there.
TEST_F(PipeTest, TimedConnectWaitsForAClientOnlySoLong) {
    HPIPE h = 0;
    ASSERT_EQ(NO_ERROR, DosCreateNPipe("\\PIPE\\IDLE", &h, kOpenMode, kPipeMode, 1024, 32768, 5000));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ERROR_TIMEOUT, os2ConnectNPipeTimeout(h, 200));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 190);
    int c = connectClient(run() + "/PIPE/IDLE");
    ASSERT_GE(c, 0);
    EXPECT_EQ(NO_ERROR, os2ConnectNPipeTimeout(h, 5000));
    ULONG n = 0;
    EXPECT_EQ(NO_ERROR, DosWrite(h, "ok", 2, &n));
    char buf[4] = {};
    EXPECT_EQ(2, recv(c, buf, sizeof buf, 0));
    close(c);
    EXPECT_EQ(NO_ERROR, DosClose(h));
}

TEST_F(PipeTest, LiveNameIsBusyStaleOneIsReplaced) {
    HPIPE h = 0;
    // NP_NOWAIT lets us see that the refused second create did not reach the
    // live server as a phantom client.
    ASSERT_EQ(NO_ERROR, DosCreateNPipe("\\PIPE\\PRT2", &h, kOpenMode, NP_NOWAIT | 1, 1024, 32768, 5000));
    HPIPE h2 = 0;
    EXPECT_EQ(ERROR_PIPE_BUSY, DosCreateNPipe("\\PIPE\\prt2", &h2, kOpenMode, kPipeMode, 1024, 32768, 5000));
    EXPECT_EQ(ERROR_PIPE_NOT_CONNECTED, DosConnectNPipe(h)) << "no client came from the refused create";
    int c = connectClient(run() + "/PIPE/PRT2");
    EXPECT_GE(c, 0) << "the first server still answers";
    if (c >= 0) close(c);
    EXPECT_EQ(NO_ERROR, DosClose(h));

    // A server of another kind listening on a name: left alone.
    testenv::makeDirs(run() + "/PIPE");
    const std::string foreign = run() + "/PIPE/FOREIGN";
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", foreign.c_str());
    ASSERT_EQ(0, bind(ls, (struct sockaddr*)&a, sizeof a));
    ASSERT_EQ(0, listen(ls, 4));
    EXPECT_EQ(ERROR_PIPE_BUSY, DosCreateNPipe("\\PIPE\\FOREIGN", &h2, kOpenMode, kPipeMode, 1024, 32768, 5000));
    int c2 = connectClient(foreign);
    EXPECT_GE(c2, 0) << "the other server's socket is still there";
    if (c2 >= 0) close(c2);

    // The same socket once its server has died: replaced by the new pipe.
    close(ls);
    ASSERT_TRUE(testenv::fileExists(foreign));
    ASSERT_EQ(NO_ERROR, DosCreateNPipe("\\PIPE\\FOREIGN", &h2, kOpenMode, kPipeMode, 1024, 32768, 5000));
    pid_t w = spawnWriter(foreign, "after restart");
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(h2));
    std::string got;
    int blocks = 0;
    EXPECT_EQ(NO_ERROR, readAll(h2, &got, &blocks));
    EXPECT_EQ("after restart", got);
    EXPECT_EQ(0, reap(w, 10000));
    EXPECT_EQ(NO_ERROR, DosClose(h2));

    // A plain file is no pipe of anybody's: refused, and kept.
    testenv::writeFile(run() + "/PIPE/FILE", "data");
    EXPECT_NE(NO_ERROR, DosCreateNPipe("\\PIPE\\FILE", &h2, kOpenMode, kPipeMode, 1024, 32768, 5000));
    EXPECT_EQ("data", testenv::readFile(run() + "/PIPE/FILE"));
}

TEST_F(PipeTest, BadNamesAreRefusedAndCreateNothingOutside) {
    testenv::makeDirs(run());
    const std::set<std::string> before = listTree(path());
    struct Case {
        const char* name;
        const char* fault;
    } cases[] = {
        {"\\PIPE\\..\\ESCAPE", "parent component leaves the pipe directory"},
        {"\\PIPE\\A\\..\\..\\ESCAPE", "nested parent components"},
        {"\\PIPE\\.\\X", "a dot component"},
        {"\\PIPE\\A\\\\B", "an empty component"},
        {"\\PIPE\\", "no name after the prefix"},
        {"\\PIPE\\X\\", "a trailing separator"},
        {"C:\\X", "not a pipe name at all"},
        {"\\PIPEX\\Y", "a prefix that only starts like PIPE"},
        {"/pipe/../../ESCAPE", "forward slashes are separators too"},
    };
    for (const Case& c : cases) {
        HPIPE h = 0;
        EXPECT_EQ(ERROR_PATH_NOT_FOUND, DosCreateNPipe(c.name, &h, kOpenMode, kPipeMode, 1024, 32768, 5000))
            << c.name << ": " << c.fault;
    }
    std::set<std::string> after = listTree(path());
    for (const std::string& p : after) {
        if (before.count(p)) continue;
        EXPECT_EQ(0u, p.rfind(run() + "/", 0)) << "created outside the run directory: " << p;
    }
    EXPECT_FALSE(testenv::fileExists(path() + "/ESCAPE"));
    EXPECT_FALSE(testenv::fileExists(run() + "/ESCAPE"));
}

TEST_F(PipeTest, PipeDescriptorsAreCloseOnExec) {
    std::set<int> before = openFds();
    HPIPE h = 0;
    ASSERT_EQ(NO_ERROR, DosCreateNPipe("\\PIPE\\CLOEXEC", &h, NP_ACCESS_DUPLEX | NP_INHERIT, kPipeMode, 1024, 32768, 0));
    int c = connectClient(run() + "/PIPE/CLOEXEC");
    ASSERT_GE(c, 0);
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(h));
    HFILE r = 0, w = 0;
    ASSERT_EQ(NO_ERROR, DosCreatePipe(&r, &w, 4096));
    int newFds = 0;
    for (int fd : openFds()) {
        if (before.count(fd) || fd == c) continue;
        newFds++;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " would leak into a started program";
    }
    EXPECT_GE(newFds, 5) << "listener, lock, client, both pipe ends";
    close(c);
    EXPECT_EQ(NO_ERROR, DosClose(h));
    EXPECT_EQ(NO_ERROR, DosClose(r));
    EXPECT_EQ(NO_ERROR, DosClose(w));
    EXPECT_EQ(before, openFds()) << "DosClose releases every descriptor";
}

TEST_F(PipeTest, UnnamedPipeCarriesBytes) {
    HFILE r = 0, w = 0;
    ASSERT_EQ(NO_ERROR, DosCreatePipe(&r, &w, 4096));
    ULONG n = 0;
    const char msg[] = "a\0b\xff";
    EXPECT_EQ(NO_ERROR, DosWrite(w, msg, 4, &n));
    EXPECT_EQ(4u, n);
    EXPECT_EQ(NO_ERROR, DosClose(w));
    char buf[16];
    EXPECT_EQ(NO_ERROR, DosRead(r, buf, sizeof buf, &n));
    ASSERT_EQ(4u, n);
    EXPECT_EQ(0, memcmp(buf, msg, 4));
    EXPECT_EQ(NO_ERROR, DosRead(r, buf, sizeof buf, &n));
    EXPECT_EQ(0u, n) << "end of data once the writer closed";
    EXPECT_EQ(NO_ERROR, DosClose(r));
    EXPECT_EQ(ERROR_INVALID_HANDLE, DosClose(r));
}

// A handler that writes its message with DosWrite, as the stop handlers do.
HFILE handlerOut = 0;
void writeFromHandler(int) {
    ULONG n = 0;
    DosWrite(handlerOut, "stop\r\n", 6, &n);
}

TEST_F(PipeTest, PlainDescriptorWritesAreSafeInHandlersAndOnDeadSockets) {
    HFILE r = 0, w = 0;
    ASSERT_EQ(NO_ERROR, DosCreatePipe(&r, &w, 4096));
    handlerOut = w;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = writeFromHandler;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    errno = ENOSPC;
    raise(SIGUSR1);
    EXPECT_EQ(ENOSPC, errno) << "the handler's write clobbered the interrupted code's errno";
    sigaction(SIGUSR1, &old, nullptr);
    char buf[16];
    ULONG n = 0;
    EXPECT_EQ(NO_ERROR, DosRead(r, buf, sizeof buf, &n));
    EXPECT_EQ("stop\r\n", std::string(buf, n));
    DosClose(r);
    DosClose(w);

    // A socket descriptor whose reader went away: an error, never SIGPIPE
    // (which would end this test program).
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    close(sv[1]);
    EXPECT_EQ(ERROR_BROKEN_PIPE, DosWrite((HFILE)sv[0], "x", 1, &n));
    EXPECT_EQ(0u, n);
    DosClose((HFILE)sv[0]);
}

// ---- stop signals ----------------------------------------------------------
//
// The stop flag is per process and stays set, so each case runs in a child
// of its own. The child reports the call's result as its exit code.

volatile sig_atomic_t handled = 0;
void onStop(int) { handled = 1; }

enum class Call { Connect, Read };
enum class When { DuringWait, BeforeCall };

// In the child: pipe ready, handler installed; reports readiness on ready.
int stopChild(Call call, When when, int sig, const std::string& sock, int ready) {
    os2Signal(SIGINT, onStop);
    os2Signal(SIGTERM, onStop);
    os2Signal(SIGBREAK, onStop);
    os2Signal(SIGHUP, onStop);
    HPIPE h = 0;
    if (DosCreateNPipe("\\PIPE\\STOP", &h, kOpenMode, kPipeMode, 1024, 32768, 5000) != NO_ERROR) return 201;
    if (call == Call::Read) {
        if (connectClient(sock) < 0) return 202;  // a client that never writes
        if (DosConnectNPipe(h) != NO_ERROR) return 203;
    }
    if (when == When::BeforeCall) {
        raise(sig);
        if (!handled) return 204;
    }
    if (write(ready, "r", 1) != 1) return 205;
    APIRET rc;
    if (call == Call::Connect) {
        rc = DosConnectNPipe(h);
    } else {
        char buf[64];
        ULONG n = 0;
        rc = DosRead(h, buf, sizeof buf, &n);
    }
    DosClose(h);
    return (int)rc;
}

// Runs one case; the parent sends sig delayUs after the child is ready.
int runStopCase(Call call, When when, int sig, const std::string& sock, int delayUs) {
    int p[2];
    if (pipe(p) != 0) return -2;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        _exit(stopChild(call, when, sig, sock, p[1]));
    }
    close(p[1]);
    char b;
    ssize_t r = read(p[0], &b, 1);
    close(p[0]);
    if (r == 1 && when == When::DuringWait) {
        if (delayUs) usleep((useconds_t)delayUs);
        kill(pid, sig);
    }
    return reap(pid, 5000);
}

TEST_F(PipeTest, StopSignalEndsBothWaitsAlsoWhenItCameFirst) {
    const std::string sock = run() + "/PIPE/STOP";
    for (int sig : {SIGINT, SIGTERM, SIGBREAK, SIGHUP}) {
        for (Call call : {Call::Connect, Call::Read}) {
            for (When when : {When::DuringWait, When::BeforeCall}) {
                EXPECT_EQ((int)ERROR_INTERRUPT, runStopCase(call, when, sig, sock, 100000))
                    << "signal " << sig << (call == Call::Connect ? " connect" : " read")
                    << (when == When::DuringWait ? " during the wait" : " before the call")
                    << " (-1: the call never returned)";
            }
        }
    }
}

// With the threshold at 2 (a server finishing its job after a first stop)
// the first stop lets a read go on and get the client's data; the second
// one ends the read that follows, also when it came just before the call.
TEST_F(PipeTest, StopThresholdLetsTheFirstStopPass) {
    const std::string sock = run() + "/PIPE/GRACE";
    int r = testenv::runForked([&] {
        os2Signal(SIGTERM, onStop);
        HPIPE h = 0;
        if (DosCreateNPipe("\\PIPE\\GRACE", &h, kOpenMode, kPipeMode, 1024, 32768, 5000) != NO_ERROR) return 1;
        int c = connectClient(sock);
        if (c < 0 || DosConnectNPipe(h) != NO_ERROR) return 2;
        os2SetStopThreshold(2);
        pthread_t self = pthread_self();
        std::thread later([self, c] {
            usleep(200000);
            pthread_kill(self, SIGTERM);  // during the read's wait
            usleep(300000);
            send(c, "rest", 4, MSG_NOSIGNAL);
        });
        char buf[16];
        ULONG n = 0;
        APIRET rc = DosRead(h, buf, sizeof buf, &n);
        later.join();
        if (rc != NO_ERROR || n != 4) return 10;
        if (os2StopCount() != 1 || os2StopSignalled()) return 11;
        raise(SIGTERM);  // the second stop, before the call
        if (DosRead(h, buf, sizeof buf, &n) != ERROR_INTERRUPT) return 12;
        os2SetStopThreshold(1);
        if (DosConnectNPipe(h) != NO_ERROR) return 13;  // still connected: no wait
        DosDisConnectNPipe(h);
        if (DosConnectNPipe(h) != ERROR_INTERRUPT) return 14;
        close(c);
        DosClose(h);
        return 0;
    });
    EXPECT_EQ(0, r);
}

// The status line of a job: written without ever waiting and without
// SIGPIPE, whatever the client does.
TEST_F(PipeTest, NoWaitWriteNeverBlocksNorSignals) {
    HPIPE h = 0;
    ASSERT_EQ(NO_ERROR, DosCreateNPipe("\\PIPE\\REPLY", &h, kOpenMode, kPipeMode, 1024, 32768, 5000));
    ULONG n = 0;
    EXPECT_EQ(ERROR_PIPE_NOT_CONNECTED, os2WriteNPipeNoWait(h, "x", 1, &n)) << "no client yet";
    const std::string sock = run() + "/PIPE/REPLY";

    // A client that reads: the whole line arrives.
    int c = connectClient(sock);
    ASSERT_GE(c, 0);
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(h));
    EXPECT_EQ(NO_ERROR, os2WriteNPipeNoWait(h, "DELIVERED\n", 10, &n));
    EXPECT_EQ(10u, n);
    char buf[16] = {};
    EXPECT_EQ(10, recv(c, buf, sizeof buf, 0));
    EXPECT_EQ(0, memcmp(buf, "DELIVERED\n", 10));

    // A client that never reads: the buffers fill, the write takes what
    // fits and returns at once.
    const std::string block(65536, 'b');
    auto t0 = std::chrono::steady_clock::now();
    APIRET rc = NO_ERROR;
    for (int i = 0; i < 1000; ++i) {
        rc = os2WriteNPipeNoWait(h, block.data(), (ULONG)block.size(), &n);
        if (rc != NO_ERROR || n < block.size()) break;
    }
    EXPECT_EQ(NO_ERROR, rc);
    EXPECT_LT(n, block.size()) << "the client's buffers never filled";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(NO_ERROR, DosDisConnectNPipe(h));
    close(c);

    // A client that has gone: an error, no SIGPIPE (which would end this
    // test program), and the pipe serves the next client.
    c = connectClient(sock);
    ASSERT_GE(c, 0);
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(h));
    close(c);
    EXPECT_EQ(ERROR_BROKEN_PIPE, os2WriteNPipeNoWait(h, "gone\n", 5, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(NO_ERROR, DosDisConnectNPipe(h));
    pid_t w = spawnWriter(sock, "next");
    ASSERT_EQ(NO_ERROR, DosConnectNPipe(h));
    std::string got;
    int blocks = 0;
    EXPECT_EQ(NO_ERROR, readAll(h, &got, &blocks));
    EXPECT_EQ("next", got);
    EXPECT_EQ(0, reap(w, 10000));
    EXPECT_EQ(NO_ERROR, DosClose(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, os2WriteNPipeNoWait(h, "x", 1, &n));
}

}  // namespace
