// SPDX-License-Identifier: Apache-2.0
// Console mode: the controlling terminal's window size read and set through
// the platform's video mode record; standard output recognised as the
// journal.
#include "os2/os2vio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "os2/os2internal.h"

namespace {

// The terminal: standard output when it is one, else the controlling
// terminal. *opened is set when the caller must close the descriptor.
int terminalFd(bool* opened) {
    *opened = false;
    if (isatty(STDOUT_FILENO)) return STDOUT_FILENO;
    int fd = os2RetryEintr([] { return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); });
    if (fd >= 0) *opened = true;
    return fd;
}

// A terminal that reports no size (0 columns or rows) has none to offer.
bool readSize(int fd, struct winsize* ws) {
    memset(ws, 0, sizeof *ws);
    return ioctl(fd, TIOCGWINSZ, ws) == 0 && ws->ws_col > 0 && ws->ws_row > 0;
}

// The record's length field says how much of it the caller has.
const USHORT kLengthThroughRows = (USHORT)(offsetof(VIOMODEINFO, row) + sizeof(USHORT));

}  // namespace

APIRET VioGetMode(PVIOMODEINFO mode, HVIO hvio) {
    if (hvio != 0) return ERROR_INVALID_HANDLE;
    if (mode == nullptr || mode->cb < kLengthThroughRows) return ERROR_INVALID_PARAMETER;
    bool opened;
    int fd = terminalFd(&opened);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    struct winsize ws;
    bool ok = readSize(fd, &ws);
    if (opened) close(fd);
    if (!ok) return ERROR_INVALID_HANDLE;

    // A colour text mode with the terminal's columns and rows; the pixel
    // sizes are the terminal's when it reports them, else a character cell
    // of 9 x 16 (the usual 720 x 400 for 80 x 25).
    VIOMODEINFO full;
    memset(&full, 0, sizeof full);
    full.cb = mode->cb;
    full.fbType = 1;
    full.color = 4;  // 16 colours
    full.col = ws.ws_col;
    full.row = ws.ws_row;
    full.hres = ws.ws_xpixel != 0 ? ws.ws_xpixel : (USHORT)(ws.ws_col * 9);
    full.vres = ws.ws_ypixel != 0 ? ws.ws_ypixel : (USHORT)(ws.ws_row * 16);
    full.attrib = 1;
    full.buf_length = (ULONG)ws.ws_col * ws.ws_row * 2;
    full.full_length = full.buf_length;
    full.partial_length = full.buf_length;
    size_t n = mode->cb < sizeof full ? mode->cb : sizeof full;
    memcpy(mode, &full, n);
    return NO_ERROR;
}

APIRET VioSetMode(PVIOMODEINFO mode, HVIO hvio) {
    if (hvio != 0) return ERROR_INVALID_HANDLE;
    if (mode == nullptr || mode->cb < kLengthThroughRows || mode->col == 0 || mode->row == 0)
        return ERROR_INVALID_PARAMETER;
    bool opened;
    int fd = terminalFd(&opened);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    struct winsize ws;
    if (!readSize(fd, &ws)) {
        if (opened) close(fd);
        return ERROR_INVALID_HANDLE;
    }
    ws.ws_col = mode->col;
    ws.ws_row = mode->row;
    ws.ws_xpixel = 0;
    ws.ws_ypixel = 0;
    APIRET rc = NO_ERROR;
    if (ioctl(fd, TIOCSWINSZ, &ws) != 0) rc = ERROR_INVALID_HANDLE;
    // The kernel's size is only what programs read; the terminal window
    // itself follows the xterm resize request.
    char seq[32];
    int len = snprintf(seq, sizeof seq, "\033[8;%u;%ut", (unsigned)mode->row, (unsigned)mode->col);
    if (rc == NO_ERROR && len > 0 && (size_t)len < sizeof seq) {
        ssize_t w = os2RetryEintr([&] { return write(fd, seq, (size_t)len); });
        (void)w;
    }
    if (opened) close(fd);
    return rc;
}

namespace {

// A decimal number of up to 20 digits that ends at stop; false for anything
// else (no sign, no blanks, no overflow).
bool parseDecimal(const char** p, char stop, unsigned long long* value) {
    const char* s = *p;
    unsigned long long v = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; s++, digits++) {
        unsigned d = (unsigned)(*s - '0');
        if (v > (~0ULL - d) / 10) return false;
        v = v * 10 + d;
    }
    if (digits == 0 || *s != stop) return false;
    *value = v;
    *p = s + 1;
    return true;
}

}  // namespace

int os2StdoutIsJournal(void) {
    const char* stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr) return 0;
    unsigned long long dev = 0, ino = 0;
    if (!parseDecimal(&stream, ':', &dev) || !parseDecimal(&stream, '\0', &ino)) return 0;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) return 0;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino ? 1 : 0;
}

int os2StdoutIsTerminal(void) { return isatty(STDOUT_FILENO) ? 1 : 0; }
