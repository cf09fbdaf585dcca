// SPDX-License-Identifier: Apache-2.0
// The pipe client's calls: a whole job and its status over a real named
// pipe, the line reader's results (split lines, time-outs that lose
// nothing, a server that goes away, an over-long line), writes that wait
// with a limit, and a server that is gone.
#include "os2/os2pipeclient.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "os2/os2file.h"
#include "os2/os2readwrite.h"
#include "os2/os2pipe.h"
#include "support/hermetic.h"
#include "support/testenv.h"

namespace {

class PipeClient : public testenv::HermeticTest {};

// A connected pair: [0] the client's end, [1] the server's.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void CloseServer() {
        close(fd[1]);
        fd[1] = -1;
    }
    void Say(const std::string& text) { ASSERT_EQ(send(fd[1], text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }
};

}  // namespace

// The exchange as a client and the job pump make it: the client ends its
// job with the connection still open, the server reads the end of the data
// and answers one line that the client reads.
TEST_F(PipeClient, WholeJobThenStatusOverANamedPipe) {
    HPIPE pipe = 0;
    ASSERT_EQ(DosCreateNPipe("\\PIPE\\PC1", &pipe, NP_ACCESS_DUPLEX | NP_NOINHERIT,
                             NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_BYTE | 1, 1024, 32768, 5000),
              NO_ERROR);
    const std::string job(300000, 'j');
    const std::string status = "DELIVERED job=1 read=300000 acked=300000 answer=0''\n";
    std::string received;
    bool sawEnd = false;
    std::thread server([&] {
        if (DosConnectNPipe(pipe) != NO_ERROR) return;
        char buf[32768];
        for (;;) {
            ULONG got = 0;
            if (DosRead(pipe, buf, sizeof buf, &got) != NO_ERROR) return;
            if (got == 0) break;
            received.append(buf, got);
        }
        sawEnd = true;
        ULONG written = 0;
        DosWrite(pipe, status.data(), static_cast<ULONG>(status.size()), &written);
        testenv::sleepMs(300);  // the pause before the next job: the connection stays
        DosDisConnectNPipe(pipe);
    });
    const int fd = os2SOpen("\\PIPE\\PC1", OS2_O_WRONLY | OS2_O_BINARY, OS2_SH_DENYNO, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(os2PipeWrite(fd, job.data(), job.size(), -1), (long)job.size());
    EXPECT_EQ(os2PipeEndJob(fd), 0);
    char line[1025];
    size_t len = 0;
    EXPECT_EQ(os2PipeReadLine(fd, line, sizeof line, &len, 10000), 1);
    EXPECT_EQ(std::string(line), status);
    EXPECT_EQ(len, status.size());
    os2Close(fd);
    server.join();
    EXPECT_TRUE(sawEnd) << "the end of the job must reach the server while the connection is open";
    EXPECT_TRUE(received == job);
    DosClose(pipe);
}

// Each way a status read can end, and the fault it would show.
TEST_F(PipeClient, ReadLineResults) {
    struct Case {
        const char* name;
        const char* sent;       // what the server writes
        bool closeAfter;        // the server closes after writing
        bool leaveClientData;   // the client's bytes lie unread at the close
        size_t size;            // the client's buffer
        int expect;
        int expectErrno;
        const char* expectLine;
    };
    const Case cases[] = {
        {"a whole line", "DELIVERED x\n", false, false, 1025, 1, 0, "DELIVERED x\n"},
        {"bytes after the line are not taken for it", "A\nB", true, false, 1025, 1, 0, "A\n"},
        {"the end before a whole line is no status", "DELIVER", true, false, 1025, 0, 0, "DELIVER"},
        {"nothing, then the end", "", true, false, 1025, 0, 0, ""},
        {"a close with our bytes unread is an end, not an error", "", true, true, 1025, 0, 0, ""},
        {"a line longer than the buffer", "0123456789012345678901234", false, false, 16, -1, EMSGSIZE, nullptr},
        {"nothing in time", "", false, false, 1025, -1, ETIMEDOUT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        if (c.leaveClientData) {
            ASSERT_EQ(send(p.fd[0], "job", 3, MSG_NOSIGNAL), 3);
        }
        if (*c.sent) p.Say(c.sent);
        if (c.closeAfter) p.CloseServer();
        char line[1025];
        size_t len = 0;
        errno = 0;
        const int r = os2PipeReadLine(p.fd[0], line, c.size, &len, 200);
        EXPECT_EQ(r, c.expect);
        if (c.expectErrno != 0) {
            EXPECT_EQ(errno, c.expectErrno);
        }
        if (c.expectLine) {
            EXPECT_EQ(std::string(line), c.expectLine);
        }
        EXPECT_EQ(len, strlen(line));
    }
}

// Interim lines before the last: each call takes one line and leaves the
// next in the connection, also when both came in one piece.
TEST_F(PipeClient, ReadLineLeavesTheNextLineForTheNextCall) {
    Pair p;
    p.Say("WAITING job=1\nWAITING job=1 again\nDELIVERED");
    char line[1025];
    size_t len = 0;
    ASSERT_EQ(os2PipeReadLine(p.fd[0], line, sizeof line, &len, 1000), 1);
    EXPECT_EQ(std::string(line), "WAITING job=1\n");
    len = 0;
    ASSERT_EQ(os2PipeReadLine(p.fd[0], line, sizeof line, &len, 1000), 1);
    EXPECT_EQ(std::string(line), "WAITING job=1 again\n");
    len = 0;
    p.Say(" job=1\n");
    p.CloseServer();
    ASSERT_EQ(os2PipeReadLine(p.fd[0], line, sizeof line, &len, 1000), 1);
    EXPECT_EQ(std::string(line), "DELIVERED job=1\n");
    len = 0;
    EXPECT_EQ(os2PipeReadLine(p.fd[0], line, sizeof line, &len, 1000), 0) << "the end after the last line";
}

// A time-out loses nothing: the part of a line that came is kept, and a
// second call finishes the line.
TEST_F(PipeClient, ReadLineGoesOnAfterATimeOut) {
    Pair p;
    p.Say("UNDELIVERED job=1 ");
    char line[1025];
    size_t len = 0;
    ASSERT_EQ(os2PipeReadLine(p.fd[0], line, sizeof line, &len, 100), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(len, 18u);
    std::thread late([&] {
        testenv::sleepMs(200);
        p.Say("read=0\n");
    });
    EXPECT_EQ(os2PipeReadLine(p.fd[0], line, sizeof line, &len, -1), 1);
    late.join();
    EXPECT_EQ(std::string(line), "UNDELIVERED job=1 read=0\n");
    // Bad calls are refused, not run past the buffer.
    len = 5;
    EXPECT_EQ(os2PipeReadLine(p.fd[0], line, 5, &len, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    len = 0;
    EXPECT_EQ(os2PipeReadLine(p.fd[0], line, 0, &len, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A server that takes nothing: the write returns within its limit with what
// fitted; a server that is gone is an error, never a SIGPIPE.
TEST_F(PipeClient, WriteWaitsWithALimitAndReportsAServerThatIsGone) {
    Pair p;
    const std::string big(16u << 20, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    const long n = os2PipeWrite(p.fd[0], big.data(), big.size(), 300);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, (long)big.size());
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(testenv::msSince(t0), 10000) << "the limit must bound the whole write";

    p.CloseServer();
    struct sigaction old, dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end this test program
    errno = 0;
    EXPECT_EQ(os2PipeWrite(p.fd[0], "x", 1, 1000), -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(os2PipeWrite(p.fd[0], "x", 0, 0), 0);
}

TEST_F(PipeClient, EndJobOnADescriptorThatIsNoConnection) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(os2PipeEndJob(fds[1]), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(fds[0]);
    close(fds[1]);
}

// A client that widens its send buffer leaves a server that reads later a
// whole large block for one read; with the default buffer the same read
// takes only what the default holds. (The bulk relay's reads are 1 MiB.)
TEST_F(PipeClient, WiderSendBufferLeavesAWholeBlockForOneRead) {
    const size_t block = 1u << 20;
    const std::string job(2 * block, 'b');
    struct Case {
        int asked;  // 0: the default buffer
        bool whole;
    } cases[] = {{0, false}, {4 << 20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        Pair p;
        if (c.asked != 0) {
            const int granted = os2PipeSendBuffer(p.fd[0], c.asked);
            ASSERT_GT(granted, 0) << strerror(errno);
            if (granted < static_cast<int>(2 * block))
                GTEST_SKIP() << "the system allows a send buffer of " << granted << " bytes (net.core.wmem_max)";
        }
        // The server is busy: the client writes what the buffer takes.
        const long written = os2PipeWrite(p.fd[0], job.data(), job.size(), 200);
        ASSERT_GT(written, 0);
        std::string got(block, '\0');
        const ssize_t n = recv(p.fd[1], &got[0], block, 0);
        EXPECT_EQ(n == static_cast<ssize_t>(block), c.whole) << n << " bytes in one read, " << written << " written";
    }
    EXPECT_EQ(os2PipeSendBuffer(-1, 4 << 20), -1);
    EXPECT_EQ(errno, EBADF);
}
