// SPDX-License-Identifier: Apache-2.0
// File opens with share modes between real processes, text translation on
// disk, streams on the layer's descriptors, pipe clients, and the
// file-system calls on platform paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "os2/os2file.h"
#include "os2/os2path.h"
#include "support/forkcheck.h"
#include "hermetic.h"
#include "testenv.h"

namespace {

// A second process that opens a file through the layer and holds it open
// until released.
class Holder {
public:
    // Releasing in the destructor means an assertion that leaves a test early still ends the child
    // and reaps it.
    ~Holder() { release(); }
    // True when the child's open succeeded.
    bool open(const std::string& path, int oflag, int shflag) {
        // The child opens the file, reports 'y' or 'n' through ready, then blocks on release_
        // until the parent closes its write end. The parent returns only after that report
        // arrives, so the child's share is in place before the test's own open runs.
        int ready[2];
        // If either pipe fails, the call returns false before forking; pid_ stays -1 and release
        // does nothing.
        if (pipe(ready) != 0 || pipe(release_) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            // The child must close its copy of release_[1]. Otherwise its own write end would keep
            // its read from ever seeing end-of-file.
            close(ready[0]);
            close(release_[1]);
            int fd = os2SOpen(path.c_str(), oflag, shflag, 0666);
            char c = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            // A read interrupted by a signal is retried. End-of-file, which comes when the parent
            // closes its end, lets the child exit, and the exit drops its descriptor and with it
            // the share.
            while (read(release_[0], &c, 1) < 0 && errno == EINTR) {
            }
            // _exit skips the atexit handlers and stdio flushing of this forked copy of the test
            // process.
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char c = 'n';
        // A failed or short read, such as from a child that died before reporting, counts as a
        // refused open.
        if (read(ready[0], &c, 1) != 1) c = 'n';
        close(ready[0]);
        return c == 'y';
    }
    void release() {
        if (pid_ <= 0) return;
        // Closing the parent's write end gives the child's blocking read end-of-file. waitpid then
        // waits until the child has exited, so its open is gone when release returns.
        close(release_[1]);
        int status;
        waitpid(pid_, &status, 0);
        // Resetting pid_ makes a second release, for example from the destructor after an explicit
        // release, do nothing.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    // The pipe whose write end the parent keeps open for as long as the child must hold the file.
    int release_[2] = {-1, -1};
};

class Os2FileTest : public testenv::HermeticTest {};

// Short names for the access and share flags, so each table row below fits on one line.
const int RD = OS2_O_RDONLY, WR = OS2_O_WRONLY, RW = OS2_O_RDWR;
const int DENYNO = OS2_SH_DENYNO, DENYWR = OS2_SH_DENYWR, DENYRD = OS2_SH_DENYRD,
          DENYRW = OS2_SH_DENYRW;

// In each row a holder process opens with one access and share pair, then this process tries
// another. A refusal must set EBUSY. After release the same open must succeed, which shows the
// refusal came only from the holder.
TEST_F(Os2FileTest, ShareModesBetweenProcesses) {
    const struct {
        int holdAccess, holdShare, access, share;
        bool allowed;
        const char* why;
    } cases[] = {
        {WR, DENYWR, WR | OS2_O_APPEND, DENYWR, false, "two log writers: the second waits"},
        {WR, DENYWR, WR, DENYNO, false, "deny write refuses any writer"},
        {WR, DENYWR, RD, DENYNO, true, "deny write lets readers in"},
        {RW, DENYRW, RD, DENYNO, false, "deny read/write refuses readers"},
        {RW, DENYRW, WR, DENYNO, false, "deny read/write refuses writers"},
        {RD, DENYWR, RD, DENYWR, true, "two readers that both deny writing agree"},
        {WR, DENYNO, RD, DENYWR, false, "cannot deny writing to a present writer"},
        {RD, DENYNO, RW, DENYRW, false, "cannot deny reading to a present reader"},
        {RD, DENYRD, WR, DENYNO, true, "deny read lets writers in"},
        {RD, DENYRD, RD, DENYNO, false, "deny read refuses readers"},
        {WR, DENYNO, WR, DENYNO, true, "no share restriction"},
        {RD, DENYNO, RD, DENYRD, false, "a reader is present"},
    };
    std::string path = file("shared.txt");
    testenv::writeFile(path, "data");
    for (const auto& c : cases) {
        Holder holder;
        ASSERT_TRUE(holder.open(path, c.holdAccess, c.holdShare)) << c.why;
        errno = 0;
        // errno was cleared just before this call, so the message in the allowed branch shows only
        // this open's errno.
        int fd = os2SOpen(path.c_str(), c.access, c.share, 0666);
        if (c.allowed) {
            EXPECT_GE(fd, 0) << c.why << " errno " << errno;
        } else {
            EXPECT_EQ(-1, fd) << c.why;
            EXPECT_EQ(EBUSY, errno) << c.why;  // a share conflict, not a permission refusal
        }
        if (fd >= 0) os2Close(fd);
        holder.release();
        // Once the holder is gone, the open succeeds.
        fd = os2SOpen(path.c_str(), c.access, c.share, 0666);
        EXPECT_GE(fd, 0) << c.why << " after release";
        if (fd >= 0) os2Close(fd);
    }
    // No row carried a create or truncate flag, so the content written before the loop survives
    // all opens.
    EXPECT_EQ("data", testenv::readFile(path));
}

TEST_F(Os2FileTest, RefusedOpenDoesNotEmptyTheFile) {
    std::string path = file("keep.log");
    testenv::writeFile(path, "precious");
    Holder holder;
    ASSERT_TRUE(holder.open(path, WR | OS2_O_APPEND, DENYWR));
    // The holder denies writing, so this create-and-truncate open must be refused. The file must
    // keep "precious", which means any truncation happens only after the share check passes.
    int fd = os2SOpen(path.c_str(), WR | OS2_O_CREAT | OS2_O_TRUNC, DENYNO, 0666);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ("precious", testenv::readFile(path));
    holder.release();
    fd = os2SOpen(path.c_str(), WR | OS2_O_CREAT | OS2_O_TRUNC, DENYNO, 0666);
    ASSERT_GE(fd, 0);
    os2Close(fd);
    // Once the holder is gone, the same open truncates the file to empty.
    EXPECT_EQ("", testenv::readFile(path));
}

TEST_F(Os2FileTest, SharesAlsoHoldBetweenOpensOfOneProcessAndEndWithClose) {
    std::string path = file("one.txt");
    int a = os2SOpen(path.c_str(), RW | OS2_O_CREAT, DENYRW, 0666);
    ASSERT_GE(a, 0);
    // Shares also apply between two descriptors of one process. The first open denies reading and
    // writing, so even a plain reader is refused until os2Close drops that share.
    EXPECT_EQ(-1, os2SOpen(path.c_str(), RD, DENYNO, 0666));
    ASSERT_EQ(0, os2Close(a));
    int b = os2SOpen(path.c_str(), RD, DENYNO, 0666);
    EXPECT_GE(b, 0);
    os2Close(b);
}

TEST_F(Os2FileTest, WriteOnlyKeepsItsAccess) {
    std::string path = file("wo.txt");
    int fd = os2SOpen(path.c_str(), WR | OS2_O_CREAT | OS2_O_BINARY, DENYWR, 0666);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(3, os2Write(fd, "abc", 3));
    ASSERT_EQ(0, os2Seek(fd, 0, SEEK_SET));
    char buf[4];
    // A descriptor opened write-only refuses a read with EBADF.
    EXPECT_EQ(-1, os2Read(fd, buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);
    os2Close(fd);
}

TEST_F(Os2FileTest, WriterWithoutReadPermissionStillHonoursDenials) {
    // Root is needed to switch to uid and gid 65534. The file is given to that user with mode
    // 0200, so that user may write it but not read it. The directory is made 0755 so the file can
    // be reached.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    std::string path = file("wonly.log");
    testenv::writeFile(path, "x");
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(path.c_str(), 0200));
    ASSERT_EQ(0, chmod(this->path().c_str(), 0755));
    Holder holder;
    ASSERT_TRUE(holder.open(path, RD, DENYWR));
    auto openAsNobody = [&] {
        // The child's result codes are 10 when switching the user fails, 0 when the open succeeds,
        // 1 for EBUSY and 2 for any other error.
        return testenv::runForked([&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
            int fd = os2SOpen(path.c_str(), WR | OS2_O_APPEND, DENYNO, 0);
            if (fd >= 0) return 0;
            return errno == EBUSY ? 1 : 2;
        });
    };
    // The reader holds DENYWR, so a writer without read permission must still be refused with
    // EBUSY.
    EXPECT_EQ(1, openAsNobody()) << "a reader denies writing";
    holder.release();
    EXPECT_EQ(0, openAsNobody());
}

TEST_F(Os2FileTest, BadArgumentsTouchNoFile) {
    std::string path = file("never");
    const struct {
        int oflag, share;
    } cases[] = {
        {WR | OS2_O_CREAT, 0},       {WR | OS2_O_CREAT, 0x99},
        {3 | OS2_O_CREAT, DENYNO},   {WR | OS2_O_CREAT | OS2_O_TEXT | OS2_O_BINARY, DENYNO},
        {WR | OS2_O_CREAT | 0x2000, DENYNO},
    };
    // The rows are a share of 0, an unknown share 0x99, access value 3, text and binary together,
    // and an unknown flag bit 0x2000. Each must fail with EINVAL before anything is created, so
    // "never" must not exist afterwards.
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(-1, os2SOpen(path.c_str(), c.oflag, c.share, 0666));
        EXPECT_EQ(EINVAL, errno);
    }
    EXPECT_FALSE(testenv::fileExists(path));
    // Opening the fixture's directory fails with EISDIR, and creating a file under a missing
    // directory fails with ENOENT.
    EXPECT_EQ(-1, os2SOpen(this->path().c_str(), RD, DENYNO, 0));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ(-1, os2SOpen(file("missing/x").c_str(), WR | OS2_O_CREAT, DENYNO, 0666));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(Os2FileTest, TextModeWritesCrLfAndReadsItBack) {
    std::string path = file("text.txt");
    int fd = os2SOpen(path.c_str(), RW | OS2_O_CREAT | OS2_O_TEXT, DENYWR, 0666);
    ASSERT_GE(fd, 0);
    // Every LF becomes CR LF, also one that already follows a CR; the count
    // is of the caller's bytes.
    EXPECT_EQ(8, os2Write(fd, "a\nb\r\n\n\nc", 8));
    std::string big(20000, 'x');
    // Puts an LF at every seventh of 20000 bytes, 2858 in all. The return is again the caller's
    // 20000, not the larger count of bytes written to disk.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = '\n';
    EXPECT_EQ((long)big.size(), os2Write(fd, big.data(), big.size()));
    os2Close(fd);
    std::string disk = testenv::readFile(path);
    std::string expected = "a\r\nb\r\r\n\r\n\r\nc";
    for (char ch : big) expected += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(expected, disk);

    // Read back in chunks of every size: a CR LF split between two reads
    // must still come back as one LF, a lone CR as itself.
    testenv::writeFile(path, "ab\r\ncd\r\r\nx\ry\r");
    // Chunk sizes 1 to 14 cover every split point of the 13-byte file and one read larger than it.
    for (unsigned long chunk = 1; chunk <= 14; chunk++) {
        fd = os2SOpen(path.c_str(), RD | OS2_O_TEXT, DENYNO, 0);
        ASSERT_GE(fd, 0);
        std::string got;
        char buf[16];
        long n;
        while ((n = os2Read(fd, buf, chunk)) > 0) got.append(buf, (size_t)n);
        // The loop must end on 0 for end of file, not on -1.
        EXPECT_EQ(0, n) << "chunk " << chunk;
        EXPECT_EQ("ab\ncd\r\nx\ry\r", got) << "chunk " << chunk;
        os2Close(fd);
    }
}

TEST_F(Os2FileTest, PositionCountsAByteReadAhead) {
    std::string path = file("pos.txt");
    testenv::writeFile(path, "abc\r\ndef");
    int fd = os2SOpen(path.c_str(), RD | OS2_O_TEXT, DENYNO, 0);
    ASSERT_GE(fd, 0);
    char buf[8];
    // The fourth byte is the CR. It is held back because the LF after it is not yet known, so 3
    // bytes return and the reported position is 3, not 4.
    ASSERT_EQ(3, os2Read(fd, buf, 4));  // "abc" returned, the CR held back
    EXPECT_EQ(3, os2Seek(fd, 0, SEEK_CUR));
    // The held CR and the LF behind it are one byte for the caller.
    ASSERT_EQ(1, os2Read(fd, buf, 2));
    EXPECT_EQ('\n', buf[0]);
    // After the held CR and its LF come back as one '\n', the position is 5, the file offset just
    // past the pair.
    EXPECT_EQ(5, os2Seek(fd, 0, SEEK_CUR));
    ASSERT_EQ(3, os2Read(fd, buf, 8));
    EXPECT_EQ("def", std::string(buf, 3));
    os2Close(fd);
}

TEST_F(Os2FileTest, BinaryModeAndModeSwitch) {
    std::string path = file("bin.dat");
    int fd = os2SOpen(path.c_str(), RW | OS2_O_CREAT | OS2_O_BINARY, DENYNO, 0666);
    ASSERT_GE(fd, 0);
    // os2SetMode returns the previous mode. The file's content shows that only the write made in
    // text mode got a CR.
    EXPECT_EQ(OS2_O_BINARY, os2SetMode(fd, OS2_O_TEXT));
    EXPECT_EQ(2, os2Write(fd, "x\n", 2));
    EXPECT_EQ(OS2_O_TEXT, os2SetMode(fd, OS2_O_BINARY));
    EXPECT_EQ(2, os2Write(fd, "y\n", 2));
    os2Close(fd);
    EXPECT_EQ("x\r\ny\n", testenv::readFile(path));
    // A closed descriptor and the unknown mode 0x1234 both give -1.
    EXPECT_EQ(-1, os2SetMode(fd, OS2_O_TEXT));  // closed
    EXPECT_EQ(-1, os2SetMode(0, 0x1234));
}

TEST_F(Os2FileTest, StreamWritesThroughTheTranslationAndKnowsItsDescriptor) {
    std::string path = file("stream.log");
    int fd = os2SOpen(path.c_str(), WR | OS2_O_CREAT | OS2_O_APPEND, DENYWR, 0666);
    ASSERT_GE(fd, 0);
    // os2FdOpen wraps the layer's descriptor in a stdio stream, and os2StreamFd returns that
    // descriptor from the stream.
    FILE* s = os2FdOpen(fd, "a");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(fd, os2StreamFd(s));
    fprintf(s, "line %d\n", 1);
    fflush(s);
    // A dump written to the stream's descriptor is translated the same way.
    EXPECT_EQ(5, os2Write(os2StreamFd(s), "dump\n", 5));
    fputs("line 2\n", s);
    EXPECT_EQ(0, fclose(s));
    EXPECT_EQ("line 1\r\ndump\r\nline 2\r\n", testenv::readFile(path));
    // Closing the stream closed the descriptor and dropped the share.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    int again = os2SOpen(path.c_str(), WR, DENYWR, 0);
    EXPECT_GE(again, 0);
    os2Close(again);

    fd = os2SOpen(path.c_str(), RD, DENYNO, 0);
    ASSERT_GE(fd, 0);
    s = os2FdOpen(fd, "r");
    ASSERT_NE(nullptr, s);
    char line[32];
    ASSERT_NE(nullptr, fgets(line, sizeof line, s));
    EXPECT_STREQ("line 1\n", line);
    fclose(s);

    FILE* plain = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, plain);
    // A stream made by fopen rather than by the layer still reports its fileno.
    EXPECT_EQ(fileno(plain), os2StreamFd(plain));
    fclose(plain);
    // A negative descriptor and an unknown mode string both give a null stream.
    EXPECT_EQ(nullptr, os2FdOpen(-1, "r"));
    EXPECT_EQ(nullptr, os2FdOpen(0, "x"));
}

// A listening socket where the pipe \PIPE\<name> lives.
int listenOnPipe(const char* name) {
    char host[512];
    // The server's side of the name: it makes the pipe's directories.
    if (os2ObjectPath(name, "PIPE", host, sizeof host) != NO_ERROR) return -1;
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (strlen(host) >= sizeof sa.sun_path) return -1;
    memcpy(sa.sun_path, host, strlen(host) + 1);
    // On a failed bind or listen the socket is closed before returning -1. A backlog of 1 serves
    // the single client of each test.
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST_F(Os2FileTest, PipePathWithoutServerFails) {
    errno = 0;
    // With no socket at the pipe's path, the open fails with ENOENT.
    EXPECT_EQ(-1, os2SOpen("\\PIPE\\NOBODY", WR, DENYWR, 0));
    EXPECT_EQ(ENOENT, errno);
    // A socket file left behind by a server that is gone.
    int s = listenOnPipe("\\PIPE\\GONE");
    ASSERT_GE(s, 0);
    close(s);
    // The lowercase name reaches the socket made for the uppercase one. Because its listener is
    // closed, the open fails with ECONNREFUSED rather than ENOENT.
    EXPECT_EQ(-1, os2SOpen("\\pipe\\gone", WR, DENYWR, 0));
    EXPECT_EQ(ECONNREFUSED, errno);
    // A pipe name with a ".." component is refused.
    EXPECT_EQ(-1, os2SOpen("\\PIPE\\..\\x", WR, DENYWR, 0));
}

TEST_F(Os2FileTest, PipeClientWritesTextAndSurvivesAReaderThatLeft) {
    // With the default action restored, a SIGPIPE from writing to the closed reader would end the
    // program. The -1 result expected below therefore also shows that the layer's writes raise no
    // such signal.
    signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test program
    int s = listenOnPipe("\\PIPE\\KXLOG");
    ASSERT_GE(s, 0);
    int fd = os2SOpen("\\PIPE\\kxlog", WR, DENYWR, 0);  // share letters are ignored
    ASSERT_GE(fd, 0);
    int c = accept(s, nullptr, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_EQ(6, os2Write(fd, "hello\n", 6));
    char buf[16];
    // "hello\n" arrives as the 7 bytes "hello\r\n", while os2Write reported the caller's 6.
    // MSG_WAITALL waits for all 7.
    ASSERT_EQ(7, recv(c, buf, 7, MSG_WAITALL));
    EXPECT_EQ(std::string("hello\r\n"), std::string(buf, 7));
    close(c);
    long r = 0;
    // The first writes after the reader closes may still succeed. Up to ten attempts give the
    // peer's close time to show up as -1.
    for (int i = 0; i < 10 && r >= 0; i++) r = os2Write(fd, "more\n", 5);
    EXPECT_EQ(-1, r);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    os2Close(fd);
    close(s);
}

TEST_F(Os2FileTest, PlatformPathsReachTheRightFiles) {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Works inside the fixture's directory, so relative platform paths land there. The old
    // directory saved above is restored at the end.
    ASSERT_EQ(0, chdir(path().c_str()));
    EXPECT_EQ(0, os2MkDir("D1"));
    // The path is relative, with a drive prefix and a backslash. The file lands at D1/netjob.log,
    // and no file with a backslash in its name appears.
    int fd = os2SOpen("D:D1\\netjob.log", WR | OS2_O_CREAT, DENYWR, 0666);
    EXPECT_GE(fd, 0);
    if (fd >= 0) os2Close(fd);
    EXPECT_TRUE(testenv::fileExists(file("D1/netjob.log")));
    EXPECT_FALSE(testenv::fileExists(file("D1\\netjob.log")));
    // "NUL" and "\dev\nul" both open the null device. DENYRW is not enforced on it, so the second
    // open succeeds while the first is still open.
    fd = os2SOpen("NUL", WR, DENYRW, 0);  // no share on a device
    EXPECT_GE(fd, 0);
    EXPECT_EQ(3, os2Write(fd, "x\ny", 3));
    int fd2 = os2SOpen("\\dev\\nul", WR, DENYRW, 0);
    EXPECT_GE(fd2, 0);
    os2Close(fd2);
    os2Close(fd);
    // os2ChDir accepts a trailing backslash. Afterwards netjob.log is found by a relative name, so
    // the working directory really changed.
    EXPECT_EQ(0, os2ChDir("D1\\"));
    EXPECT_TRUE(testenv::fileExists("netjob.log"));
    EXPECT_EQ(0, os2ChDrive(4));
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(Os2FileTest, StatusSizeAndRemoval) {
    std::string path = file("st.dat");
    int fd = os2SOpen(path.c_str(), RW | OS2_O_CREAT | OS2_O_BINARY, DENYNO, 0666);
    ASSERT_GE(fd, 0);
    // The size grows to 1000 and later shrinks to 10, which the later seek to the end and os2Stat
    // confirm. A negative size fails.
    EXPECT_EQ(0, os2ChSize(fd, 1000));
    os2FileStatus st;
    ASSERT_EQ(0, os2FStat(fd, &st));
    EXPECT_EQ(1000u, st.size);
    EXPECT_EQ(0, st.isDirectory);
    EXPECT_GT(st.mtime, 0);
    EXPECT_GT(st.ctime, 0);
    EXPECT_EQ(0, os2ChSize(fd, 10));
    EXPECT_EQ(-1, os2ChSize(fd, -1));
    EXPECT_EQ(10, os2Seek(fd, 0, SEEK_END));
    // 7 is no valid origin, so the seek fails.
    EXPECT_EQ(-1, os2Seek(fd, 0, 7));
    os2Close(fd);
    ASSERT_EQ(0, os2Stat(path.c_str(), &st));
    EXPECT_EQ(10u, st.size);
    ASSERT_EQ(0, os2Stat(this->path().c_str(), &st));
    EXPECT_EQ(1, st.isDirectory);
    // os2Remove refuses a directory. After the file is removed, os2Stat fails with ENOENT. A pipe
    // name can be neither removed, which sets EACCES, nor made a directory.
    EXPECT_EQ(-1, os2Remove(this->path().c_str()));  // never a directory
    EXPECT_EQ(0, os2Remove(path.c_str()));
    EXPECT_EQ(-1, os2Stat(path.c_str(), &st));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, os2Remove("\\PIPE\\X"));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(-1, os2MkDir("\\PIPE\\X"));
}

TEST_F(Os2FileTest, SystemReportsTheExitStatus) {
    // A null command returns 1. Otherwise the shell's exit status comes back directly, and a shell
    // ended by SIGTERM gives 128 + 15.
    EXPECT_EQ(1, os2System(nullptr));
    EXPECT_EQ(0, os2System("true"));
    EXPECT_EQ(3, os2System("exit 3"));
    EXPECT_EQ(128 + SIGTERM, os2System("kill -TERM $$"));
    std::string marker = file("ran");
    // The marker file shows the command actually ran, beyond giving status 0.
    EXPECT_EQ(0, os2System(("echo x > '" + marker + "'").c_str()));
    EXPECT_TRUE(testenv::fileExists(marker));
}

// The argument is $1 byte for byte and never shell text; $0 is "sh".
TEST_F(Os2FileTest, SystemArgPassesTheArgumentUnparsed) {
    // The argument holds quotes, a semicolon, command substitutions, a glob and a newline. If any
    // of them were parsed as shell text, "pwned" would be created or the output would change.
    const std::string arg = "a'b\"c; touch pwned $(touch pwned) `touch pwned` *\n";
    const std::string out = file("out");
    // printf writes $0 and $1 separated by '|', and the output file is compared byte for byte.
    EXPECT_EQ(0, os2SystemArg(("printf '%s|%s' \"$0\" \"$1\" > '" + out + "'").c_str(), arg.c_str()));
    EXPECT_EQ("sh|" + arg, testenv::readFile(out));
    EXPECT_FALSE(testenv::fileExists(file("pwned")));
    EXPECT_EQ(4, os2SystemArg("exit 4", "x"));
    // A null argument is refused with -1.
    EXPECT_EQ(-1, os2SystemArg("true", nullptr));
}

// OS2_O_NOFOLLOW: a link as the last component is refused for every way a
// writer opens, to an existing file (left unchanged) and to a missing one
// (not created); without the flag the link is followed as before.
TEST_F(Os2FileTest, NoFollowRefusesALinkForEveryWriteOpen) {
    const struct {
        int oflag;
        int err;
        const char* name;
    } cases[] = {
        {OS2_O_WRONLY | OS2_O_CREAT | OS2_O_TRUNC, ELOOP, "create and empty (w)"},
        {OS2_O_WRONLY | OS2_O_CREAT | OS2_O_APPEND, ELOOP, "append (a)"},
        {OS2_O_RDWR, ELOOP, "read and write (r+)"},
        // Any name that exists, a link too, fails an exclusive create.
        {OS2_O_RDWR | OS2_O_CREAT | OS2_O_EXCL, EEXIST, "create exclusively (c+)"},
    };
    std::string victim = file("victim");
    for (const auto& c : cases) {
        testenv::writeFile(victim, "keep");
        std::string link = file("link");
        std::string dangling = file("dangling");
        std::string missing = file("missing");
        unlink(link.c_str());
        unlink(dangling.c_str());
        // "link" points at the existing victim and "dangling" at a name that does not exist. Both
        // are unlinked and made again for each row.
        ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
        ASSERT_EQ(0, symlink(missing.c_str(), dangling.c_str()));
        errno = 0;
        // With OS2_O_NOFOLLOW a link as the last component gives ELOOP. Only the exclusive create
        // reports EEXIST, because the name exists.
        EXPECT_EQ(-1, os2SOpen(link.c_str(), c.oflag | OS2_O_NOFOLLOW | OS2_O_BINARY, OS2_SH_DENYWR, 0600))
            << c.name;
        EXPECT_EQ(c.err, errno) << c.name;
        // The dangling link is refused as well, so "missing" must not be created through it.
        EXPECT_EQ(-1, os2SOpen(dangling.c_str(), c.oflag | OS2_O_NOFOLLOW | OS2_O_BINARY, OS2_SH_DENYWR, 0600))
            << c.name;
        EXPECT_EQ("keep", testenv::readFile(victim)) << c.name;
        EXPECT_FALSE(testenv::fileExists(missing)) << c.name;
        // A real file is opened as ever.
        int fd = os2SOpen(victim.c_str(), c.oflag & ~OS2_O_EXCL, OS2_SH_DENYWR, 0600);
        EXPECT_GE(fd, 0) << c.name;
        os2Close(fd);
    }
    // Without the flag a link is followed (readers of job files rely on it).
    testenv::writeFile(victim, "keep");
    // "link" still points at victim from the last row. Without the flag it is followed, and the 4
    // bytes of "keep" are read.
    int fd = os2SOpen(file("link").c_str(), OS2_O_RDONLY | OS2_O_BINARY, OS2_SH_DENYNO, 0);
    ASSERT_GE(fd, 0);
    char buf[8];
    EXPECT_EQ(4, os2Read(fd, buf, sizeof buf));
    os2Close(fd);
}

}  // namespace
