// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The library's one way to open a file: mode and share letters become the
// platform runtime's open and share flags, and an open that another process
// blocks is retried until the caller's time-out.
#include "kxlib/util/kxfile.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kxlib/util/kxsystem.h"
#include "os2/os2file.h"

namespace {

// The runtime's error number for a mode or share text it does not know.
const int kBadLetters = 36;
const uint32_t kRetryWaitMs = 500;

bool accessFlags(const char* mode, int* oflag) {
    if (!mode) return false;
    int flags;
    switch (mode[0]) {
        case 'r': flags = OS2_O_RDONLY; break;
        case 'w': flags = OS2_O_WRONLY | OS2_O_CREAT | OS2_O_TRUNC; break;
        case 'a': flags = OS2_O_WRONLY | OS2_O_CREAT | OS2_O_APPEND; break;
        case 'c': flags = OS2_O_WRONLY | OS2_O_CREAT | OS2_O_EXCL; break;
        default: return false;
    }
    if (strchr(mode, '+')) flags = (flags & ~(OS2_O_RDONLY | OS2_O_WRONLY)) | OS2_O_RDWR;
    flags |= strchr(mode, 'b') ? OS2_O_BINARY : OS2_O_TEXT;
    if (strchr(mode, 'k')) flags |= OS2_O_KEEPDIR;
    *oflag = flags;
    return true;
}

bool shareFlags(const char* share, int* shflag) {
    if (!share || share[0] == '\0' || share[0] == 'n') {
        *shflag = OS2_SH_DENYNO;
    } else if (share[0] == 'r') {
        *shflag = (share[1] == 'w') ? OS2_SH_DENYRW : OS2_SH_DENYRD;
    } else if (share[0] == 'w') {
        *shflag = (share[1] == 'r') ? OS2_SH_DENYRW : OS2_SH_DENYWR;
    } else {
        return false;
    }
    return true;
}

// Only a file in use is worth waiting for: the platform layer reports a
// share conflict, which ends when the other open closes, as EBUSY (the host
// gives EBUSY or ETXTBSY for a device or program in use). Anything else will
// not change by waiting: a permission refusal (EACCES: a log directory that
// cannot be written would cost the whole time-out per line), a missing file
// or directory, a bad name.
bool worthRetry(int err) { return err == EBUSY || err == ETXTBSY; }

}  // namespace

int kxOpenFd(int* fd, const char* path, const char* mode, const char* share, uint32_t timeout) {
    if (fd) *fd = -1;
    int oflag = 0;
    int shflag = 0;
    if (!fd || !path || !accessFlags(mode, &oflag) || !shareFlags(share, &shflag)) return kBadLetters;
    // The files written through here are logs and traces, often in a
    // directory others can write to: a link planted there must not send
    // the data over another file (or create one where the link points),
    // and every file written must pass the platform's trust rule.
    if (oflag & (OS2_O_WRONLY | OS2_O_RDWR)) oflag |= OS2_O_NOFOLLOW | OS2_O_TRUSTED;

    // A steady clock: setting the wall clock back must not stretch the wait.
    auto start = std::chrono::steady_clock::now();
    auto limit = std::chrono::seconds(timeout);
    int err;
    for (;;) {
        errno = 0;
        int d = os2SOpen(path, oflag, shflag, 0666);
        if (d >= 0) {
            *fd = d;
            return 0;
        }
        err = errno ? errno : EIO;
        if (!worthRetry(err)) break;
        kxSleep(kRetryWaitMs);
        if (std::chrono::steady_clock::now() - start >= limit) break;
    }
    return err;
}

int kxOpen(FILE** stream, const char* path, const char* mode, const char* share, uint32_t timeout) {
    if (!stream) return kBadLetters;
    *stream = nullptr;
    int fd = -1;
    int rc = kxOpenFd(&fd, path, mode, share, timeout);
    if (rc != 0) return rc;

    char smode[20];
    size_t n = 0;
    for (const char* m = mode; *m && n + 1 < sizeof smode; ++m) {
        switch (*m) {
            case 'r': case 'w': case 'a': case 'b': case '+': smode[n++] = *m; break;
            case 'c': smode[n++] = 'w'; break;
            default: break;
        }
    }
    smode[n] = '\0';

    FILE* f = os2FdOpen(fd, smode);
    if (!f) {
        int err = errno;
        fprintf(stderr, "kxOpen(FILE**,const char*,const char*,const char*,ULONG) fdopen '%s' errno=%d %s: %s\n\a",
                smode, err, path, strerror(err));
        os2Close(fd);
        return kBadLetters;
    }
    *stream = f;
    return 0;
}
