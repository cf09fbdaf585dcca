// SPDX-License-Identifier: Apache-2.0
// Console size on a real pseudo-terminal, and the answer without one. Each
// case runs in a child of its own that sets up its terminal (or none).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os2/os2vio.h"
#include "support/forkcheck.h"
#include "testenv.h"

namespace {

// A pseudo-terminal of 100 x 40; the slave becomes the caller's controlling
// terminal when asked, and standard output when asked.
struct Pty {
    int master = -1;
    std::string slaveName;
    bool open() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        slaveName = ptsname(master);
        struct winsize ws = {40, 100, 0, 0};
        return ioctl(master, TIOCSWINSZ, &ws) == 0;
    }
};

std::string readAvailable(int fd) {
    std::string out;
    char buf[256];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

TEST(Os2Vio, SizeOfTheTerminalOnStandardOutput) {
    int r = testenv::runForked([] {
        Pty pty;
        if (!pty.open()) return 1;
        setsid();
        int slave = open(pty.slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
        if (slave < 0 || dup2(slave, 1) < 0) return 2;
        VIOMODEINFO m;
        memset(&m, 0, sizeof m);
        m.cb = sizeof m;
        if (VioGetMode(&m, 0) != NO_ERROR) return 3;
        if (m.col != 100 || m.row != 40) return 4;
        // A short record is filled only as far as its length says.
        VIOMODEINFO shortRec;
        memset(&shortRec, 0xAB, sizeof shortRec);
        shortRec.cb = 14;
        if (VioGetMode(&shortRec, 0) != NO_ERROR || shortRec.col != 100 || shortRec.row != 40) return 5;
        if (shortRec.buf_addr != 0xABABABABu) return 6;

        m.cb = 14;
        m.col = 132;
        m.row = 50;
        if (VioSetMode(&m, 0) != NO_ERROR) return 7;
        struct winsize ws;
        if (ioctl(pty.master, TIOCGWINSZ, &ws) != 0 || ws.ws_col != 132 || ws.ws_row != 50) return 8;
        if (readAvailable(pty.master) != "\033[8;50;132t") return 9;
        return 0;
    });
    EXPECT_EQ(0, r);
}

TEST(Os2Vio, ControllingTerminalWhenOutputIsRedirected) {
    testenv::TempDir tmp;
    std::string outFile = tmp.file("out");
    int r = testenv::runForked([&] {
        Pty pty;
        if (!pty.open()) return 1;
        setsid();
        int slave = open(pty.slaveName.c_str(), O_RDWR);
        int file = open(outFile.c_str(), O_WRONLY | O_CREAT, 0600);
        if (slave < 0 || file < 0 || dup2(file, 1) < 0) return 2;
        VIOMODEINFO m;
        memset(&m, 0, sizeof m);
        m.cb = sizeof m;
        if (VioGetMode(&m, 0) != NO_ERROR) return 3;
        return m.col == 100 && m.row == 40 ? 0 : 4;
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ("", testenv::readFile(outFile));
}

TEST(Os2Vio, NoTerminalIsAnInvalidHandle) {
    testenv::TempDir tmp;
    std::string outFile = tmp.file("out");
    int r = testenv::runForked([&] {
        setsid();  // no controlling terminal any more
        int file = open(outFile.c_str(), O_WRONLY | O_CREAT, 0600);
        if (file < 0 || dup2(file, 1) < 0) return 1;
        VIOMODEINFO m;
        memset(&m, 0, sizeof m);
        m.cb = sizeof m;
        if (VioGetMode(&m, 0) != ERROR_INVALID_HANDLE) return 2;
        if (m.col != 0 || m.row != 0) return 3;
        m.col = 80;
        m.row = 25;
        if (VioSetMode(&m, 0) != ERROR_INVALID_HANDLE) return 4;
        return 0;
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ("", testenv::readFile(outFile));
}

TEST(Os2Vio, BadRecordsAndHandles) {
    VIOMODEINFO m;
    memset(&m, 0, sizeof m);
    m.cb = 4;  // too short to hold columns and rows
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VioGetMode(&m, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VioGetMode(nullptr, 0));
    m.cb = sizeof m;
    EXPECT_EQ(ERROR_INVALID_HANDLE, VioGetMode(&m, 1));
    m.col = 0;
    m.row = 25;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VioSetMode(&m, 0));
}

}  // namespace
