// SPDX-License-Identifier: Apache-2.0
// The runtime's descriptor services: opens with share modes, pipe clients,
// text translation per descriptor, reads, writes, seeks, size and close.
//
// Share modes. Each open of a regular file announces itself with shared
// open-file-description locks on single bytes far beyond any real file size:
// one byte for each access it uses ("uses read", "uses write") and one for
// each access it denies ("denies read", "denies write"). After taking its
// own locks it asks the kernel (F_OFD_GETLK) whether any other open holds
// the opposite byte: an access it uses that someone denies, or an access it
// denies that someone uses. If so it closes again and fails with EBUSY.
// The refusal is this layer's own making, so it gets a number of its own:
// EACCES stays the host's permission refusal, which no wait will change,
// while a share conflict ends when the other open closes (callers retry
// EBUSY, and refuse EACCES at once). The error table maps EBUSY to the
// platform's sharing violation.
// Because every open takes its locks before it looks, two opens that race
// can both refuse but never both succeed; the caller's retry settles it.
// Only shared locks are taken, so opens that merely agree (two readers
// that both deny writing) never conflict.
//
// A shared lock needs a descriptor open for reading. A write-only open of a
// regular file is therefore made read-write on the host when the file
// permits it, and the layer refuses reads on it (EBADF), so the caller sees
// the access it asked for. When the file is not readable to us, the open
// still honours other opens' denials but cannot announce its own use.
#include "os2/os2file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "os2/os2path.h"
#include "os2/os2internal.h"
#include "os2/os2ipc.h"
#include "os2/os2walk.h"

namespace {

// ---- The descriptor registry --------------------------------------------
// One 32-bit word per descriptor, read without a lock (a write to a socket
// from a signal handler must not wait for one). Chunks are allocated on
// first use and never freed.
enum : uint32_t {
    kRegistered = 1u << 0,
    kText = 1u << 1,
    kSocket = 1u << 2,
    kNoRead = 1u << 3,    // write-only open made read-write for its locks
    kPushback = 1u << 4,  // a byte read ahead waits in bits 8-15
};
constexpr int kChunkSize = 1024;
constexpr int kChunkCount = 4096;  // descriptors below 4M are tracked
std::atomic<std::atomic<uint32_t>*> gChunks[kChunkCount];
std::mutex gChunkMutex;

std::atomic<uint32_t>* slot(int fd, bool create) {
    if (fd < 0 || fd >= kChunkSize * kChunkCount) return nullptr;
    std::atomic<std::atomic<uint32_t>*>& chunkRef = gChunks[fd / kChunkSize];
    std::atomic<uint32_t>* chunk = chunkRef.load(std::memory_order_acquire);
    if (chunk == nullptr && create) {
        std::lock_guard<std::mutex> lock(gChunkMutex);
        chunk = chunkRef.load(std::memory_order_acquire);
        if (chunk == nullptr) {
            chunk = new (std::nothrow) std::atomic<uint32_t>[kChunkSize]();
            if (chunk == nullptr) return nullptr;
            chunkRef.store(chunk, std::memory_order_release);
        }
    }
    return chunk == nullptr ? nullptr : &chunk[fd % kChunkSize];
}

uint32_t fdWord(int fd) {
    std::atomic<uint32_t>* s = slot(fd, false);
    return s == nullptr ? 0 : s->load(std::memory_order_relaxed);
}

bool setFdWord(int fd, uint32_t word) {
    std::atomic<uint32_t>* s = slot(fd, true);
    if (s == nullptr) return false;
    s->store(word, std::memory_order_relaxed);
    return true;
}

void setPushback(int fd, unsigned char byte) {
    std::atomic<uint32_t>* s = slot(fd, false);
    if (s == nullptr) return;
    uint32_t w = s->load(std::memory_order_relaxed);
    s->store((w & ~0xFF00u) | kPushback | ((uint32_t)byte << 8), std::memory_order_relaxed);
}

void clearPushback(int fd) {
    std::atomic<uint32_t>* s = slot(fd, false);
    if (s == nullptr) return;
    s->fetch_and(~(kPushback | 0xFF00u), std::memory_order_relaxed);
}

bool isSocket(int fd, uint32_t word) {
    if (word & kRegistered) return (word & kSocket) != 0;
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---- Share locks ---------------------------------------------------------
// The lanes are laid out so that the common opens touch neighbouring bytes:
// a writer that denies writing holds and looks at lanes 1 and 2 only, each
// in one call.
constexpr off_t kLaneBase = (off_t)0x7FFFFFFF00000000LL;
enum Lane { kUsesRead = 0, kUsesWrite = 1, kDeniesWrite = 2, kDeniesRead = 3, kLaneCount = 4 };

// The lock record of the lanes first..last.
struct flock laneLock(short type, int first, int last) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLaneBase + first;
    fl.l_len = last - first + 1;
    return fl;
}

// Holds each run of neighbouring lanes in one call.
int holdLanes(int fd, const bool (&hold)[kLaneCount]) {
    for (int first = 0; first < kLaneCount; ++first) {
        if (!hold[first]) continue;
        int last = first;
        while (last + 1 < kLaneCount && hold[last + 1]) ++last;
        struct flock fl = laneLock(F_RDLCK, first, last);
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) return -1;
        first = last;
    }
    return 0;
}

// 1 when another open holds a lock on lanes first..last, 0 when none does,
// -1 on failure.
int lanesHeldByOther(int fd, int first, int last) {
    struct flock fl = laneLock(F_WRLCK, first, last);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type != F_UNLCK ? 1 : 0;
}

// File systems without lock support leave share modes unenforced rather than
// making every file unusable.
bool locksUnsupported(int err) { return err == ENOLCK || err == ENOSYS || err == EOPNOTSUPP; }

// Returns 0, or an errno: EBUSY when another open's share mode refuses us.
int applyShare(int fd, bool canHold, bool usesRead, bool usesWrite, bool deniesRead,
               bool deniesWrite) {
    const struct {
        bool want;
        Lane hold;
        Lane conflict;
    } steps[] = {
        {usesRead, kUsesRead, kDeniesRead},
        {usesWrite, kUsesWrite, kDeniesWrite},
        {deniesRead, kDeniesRead, kUsesRead},
        {deniesWrite, kDeniesWrite, kUsesWrite},
    };
    bool hold[kLaneCount] = {false, false, false, false};
    bool look[kLaneCount] = {false, false, false, false};
    int lowest = kLaneCount, highest = -1;
    for (const auto& s : steps) {
        if (!s.want) continue;
        hold[s.hold] = true;
        look[s.conflict] = true;
        if (s.conflict < lowest) lowest = s.conflict;
        if (s.conflict > highest) highest = s.conflict;
    }
    if (canHold && holdLanes(fd, hold) != 0) return locksUnsupported(errno) ? 0 : errno;
    if (highest < 0) return 0;
    // One look over the span of the lanes that matter: mostly no other open
    // holds anything there. Only a lock found in the span is looked at lane
    // by lane, since it may sit on a lane between them that does not matter.
    int held = lanesHeldByOther(fd, lowest, highest);
    if (held < 0) return locksUnsupported(errno) ? 0 : errno;
    if (held == 0) return 0;
    for (int lane = lowest; lane <= highest; ++lane) {
        if (!look[lane]) continue;
        held = lanesHeldByOther(fd, lane, lane);
        if (held < 0) return locksUnsupported(errno) ? 0 : errno;
        if (held) return EBUSY;
    }
    return 0;
}

// ---- Opening -------------------------------------------------------------
int errnoFromPathRc(APIRET rc) {
    switch (rc) {
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    default: return ENOENT;
    }
}

// A pipe path is a client connection to the pipe's socket.
// The socket is reached through its directory as the client's walk held
// it, so the connect never walks the path again.
int openPipe(const char* path, bool text) {
    char host[4096];
    os2Held dir;
    os2HeldInit(&dir, OS2_USE_CLIENT);
    APIRET rc = os2ClientObjectHeld(path, "PIPE", host, sizeof host, &dir);
    if (rc != NO_ERROR) {
        errno = errnoFromPathRc(rc);
        return -1;
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // The name the server binds must fit an address, whichever way we reach it.
    if (strlen(host) >= sizeof sa.sun_path ||
        os2HeldSocketPath(&dir, strrchr(host, '/') + 1, sa.sun_path, sizeof sa.sun_path) != 0) {
        os2HeldClose(&dir);
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        os2HeldClose(&dir);
        return -1;
    }
    const int connected = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    os2HeldClose(&dir);
    if (connected != 0) {
        int err = errno;
        if (err == EINTR) {
            // The connection goes on in the background; wait for its end.
            struct pollfd pfd = {fd, POLLOUT, 0};
            if (os2RetryEintr([&] { return poll(&pfd, 1, -1); }) < 0) {
                err = errno;
            } else {
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err != 0) {
            close(fd);
            errno = err;
            return -1;
        }
    }
    if (!setFdWord(fd, kRegistered | kSocket | (text ? (uint32_t)kText : 0u))) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

// Opens name in dirFd (AT_FDCWD for a path) with the host flags: a
// write-only open of a regular file is made read-write where the file
// permits it, for its share locks (*word gets kNoRead then). The
// descriptor, or -1 with errno.
int openIn(int dirFd, const char* name, int flags, mode_t perm, int access, bool noFollow, uint32_t* word) {
    int fd = -1;
    if (access == OS2_O_WRONLY) {
        struct stat st;
        int statRc = fstatat(dirFd, name, &st, noFollow ? AT_SYMLINK_NOFOLLOW : 0);
        bool regular = statRc == 0 ? S_ISREG(st.st_mode) : (errno == ENOENT);
        if (regular) {
            fd = os2RetryEintr([&] { return openat(dirFd, name, flags | O_RDWR, perm); });
            if (fd >= 0) *word |= kNoRead;
            else if (errno != EACCES && errno != EROFS) return -1;
        }
        if (fd < 0) fd = os2RetryEintr([&] { return openat(dirFd, name, flags | O_WRONLY, perm); });
    } else {
        int hostAccess = access == OS2_O_RDWR ? O_RDWR : O_RDONLY;
        fd = os2RetryEintr([&] { return openat(dirFd, name, flags | hostAccess, perm); });
    }
    if (fd < 0) {
        // Linux refuses O_CREAT on another user's link in a sticky directory
        // with EACCES (protected_symlinks), which the runtime's callers take
        // for a sharing conflict and wait out. It is the link we refused.
        // The probe must not replace the open's errno when it fails itself.
        const int err = errno;
        struct stat ls;
        const bool link = noFollow && err == EACCES && fstatat(dirFd, name, &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(ls.st_mode);
        errno = link ? ELOOP : err;
        return -1;
    }
    return fd;
}

// The denials of a share mode; false for a mode that is none of the four.
bool shareDenials(int shflag, bool* deniesRead, bool* deniesWrite) {
    switch (shflag) {
    case OS2_SH_DENYNO: *deniesRead = false; *deniesWrite = false; return true;
    case OS2_SH_DENYWR: *deniesRead = false; *deniesWrite = true; return true;
    case OS2_SH_DENYRD: *deniesRead = true; *deniesWrite = false; return true;
    case OS2_SH_DENYRW: *deniesRead = true; *deniesWrite = true; return true;
    default: return false;
    }
}

// The host's open flags for the runtime's. O_TRUNC is left to after the
// share check: emptying a file that another open protects, only to refuse
// ourselves, would lose its data.
int hostOpenFlags(int oflag) {
    int flags = O_CLOEXEC | O_NOCTTY;
    if (oflag & OS2_O_CREAT) flags |= O_CREAT;
    if (oflag & OS2_O_EXCL) flags |= O_EXCL;
    if (oflag & OS2_O_APPEND) flags |= O_APPEND;
    if (oflag & OS2_O_NOFOLLOW) flags |= O_NOFOLLOW;
    return flags;
}

// The checks after the open of a path: a directory is refused, a regular
// file passes the share check and is emptied when asked, and the handle
// gets its word. fd, or -1 with errno and fd closed.
int settleOpened(int fd, int oflag, int access, bool deniesRead, bool deniesWrite, uint32_t word) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        os2CloseSaveErrno(fd);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        const bool usesRead = access != OS2_O_WRONLY;
        const bool usesWrite = access != OS2_O_RDONLY;
        bool canHold = access != OS2_O_WRONLY || (word & kNoRead) != 0;
        int err = applyShare(fd, canHold, usesRead, usesWrite, deniesRead, deniesWrite);
        if (err == 0 && (oflag & OS2_O_TRUNC) && usesWrite &&
            os2RetryEintr([&] { return ftruncate(fd, 0); }) != 0)
            err = errno;
        if (err != 0) {
            close(fd);
            errno = err;
            return -1;
        }
    }
    if (!setFdWord(fd, word)) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

}  // namespace

int os2SOpen(const char* path, int oflag, int shflag, int pmode) {
    const int known = OS2_O_WRONLY | OS2_O_RDWR | OS2_O_APPEND | OS2_O_CREAT | OS2_O_TRUNC |
                      OS2_O_EXCL | OS2_O_NOFOLLOW | OS2_O_TRUSTED | OS2_O_KEEPDIR | OS2_O_TEXT | OS2_O_BINARY;
    int access = oflag & 3;
    if (path == nullptr || (oflag & ~known) != 0 || access == 3 ||
        ((oflag & OS2_O_TEXT) && (oflag & OS2_O_BINARY))) {
        errno = EINVAL;
        return -1;
    }
    bool text = (oflag & OS2_O_BINARY) == 0;
    if (os2IsPipeName(path)) return openPipe(path, text);

    bool deniesRead, deniesWrite;
    if (!shareDenials(shflag, &deniesRead, &deniesWrite)) {
        errno = EINVAL;
        return -1;
    }
    char host[4096];
    APIRET rc = os2HostPath(path, host, sizeof host);
    if (rc != NO_ERROR) {
        errno = errnoFromPathRc(rc);
        return -1;
    }

    int flags = hostOpenFlags(oflag);
    const bool noFollow = (oflag & OS2_O_NOFOLLOW) != 0;
    mode_t perm = (mode_t)(pmode & 07777);
    // The trust rule before anything is created or written: the directory,
    // reached through held descriptors, and in a directory others may
    // write, the file and the open's flags. The file is then opened in the
    // directory the walk holds, never by its path again.
    const bool trusted = (oflag & OS2_O_TRUSTED) != 0 && access != OS2_O_RDONLY;
    os2WalkFile target;
    int dirFd = AT_FDCWD;
    const char* name = host;
    if (trusted) {
        rc = (oflag & OS2_O_KEEPDIR) != 0 ? os2WalkToFileKept(host, &flags, &target)
                                           : os2WalkToFile(host, &flags, &target);
        if (rc != NO_ERROR) {
            const int err = target.dir.err;
            errno = err == EISDIR ? EISDIR : rc == ERROR_ACCESS_DENIED ? EACCES : err != 0 ? err : errnoFromPathRc(rc);
            return -1;
        }
        dirFd = target.dir.fd;
        name = target.name;
    }
    uint32_t word = kRegistered | (text ? (uint32_t)kText : 0u);
    const int fd = openIn(dirFd, name, flags, perm, access, noFollow, &word);
    const APIRET checked = fd >= 0 && trusted ? os2WalkCheckOpened(fd, &target) : NO_ERROR;
    if (trusted) os2WalkFileClose(&target);
    if (fd < 0) return -1;
    if (checked != NO_ERROR) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return settleOpened(fd, oflag, access, deniesRead, deniesWrite, word);
}

int os2SetMode(int fd, int mode) {
    if (mode != OS2_O_TEXT && mode != OS2_O_BINARY) {
        errno = EINVAL;
        return -1;
    }
    if (fcntl(fd, F_GETFD) < 0) return -1;
    uint32_t w = fdWord(fd);
    int previous = (w & kRegistered) && (w & kText) ? OS2_O_TEXT : OS2_O_BINARY;
    if (!(w & kRegistered)) w = kRegistered | (isSocket(fd, 0) ? (uint32_t)kSocket : 0u);
    w = (mode == OS2_O_TEXT) ? (w | kText) : (w & ~kText);
    if (!setFdWord(fd, w)) {
        errno = EMFILE;
        return -1;
    }
    return previous;
}

bool os2FdRegistered(int fd) { return (fdWord(fd) & kRegistered) != 0; }

void os2FdForget(int fd) {
    std::atomic<uint32_t>* s = slot(fd, false);
    if (s != nullptr) s->store(0, std::memory_order_relaxed);
}

namespace {

// Writes all of buf, continuing after partial writes and interruptions.
// Returns the bytes written; fewer than len means a failure (errno set).
size_t writeAll(int fd, const char* buf, size_t len, bool sock) {
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL: a reader that went away is an error to report, not
        // a SIGPIPE that ends the process.
        ssize_t r = sock ? send(fd, buf + done, len - done, MSG_NOSIGNAL)
                         : write(fd, buf + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) {
            errno = EIO;
            break;
        }
        done += (size_t)r;
    }
    return done;
}

}  // namespace

long os2Write(int fd, const void* buf, unsigned long n) {
    if (n == 0) return 0;
    if (buf == nullptr || n > (unsigned long)LONG_MAX) {
        errno = EINVAL;
        return -1;
    }
    uint32_t w = fdWord(fd);
    bool sock = isSocket(fd, w);
    const char* in = static_cast<const char*>(buf);
    if (!(w & kText)) {
        size_t done = writeAll(fd, in, n, sock);
        return done == 0 ? -1 : (long)done;
    }
    char out[8192];
    unsigned long consumed = 0;
    while (consumed < n) {
        unsigned long chunkStart = consumed;
        size_t len = 0;
        while (consumed < n && len + 2 <= sizeof out) {
            char c = in[consumed++];
            if (c == '\n') out[len++] = '\r';
            out[len++] = c;
        }
        size_t done = writeAll(fd, out, len, sock);
        if (done < len) {
            // Count the caller's bytes that reached the file whole.
            unsigned long whole = chunkStart;
            size_t k = 0;
            while (whole < consumed) {
                size_t need = in[whole] == '\n' ? 2 : 1;
                if (k + need > done) break;
                k += need;
                whole++;
            }
            return whole == 0 ? -1 : (long)whole;
        }
    }
    return (long)n;
}

long os2Read(int fd, void* buf, unsigned long n) {
    if (n == 0) return 0;
    if (buf == nullptr || n > (unsigned long)LONG_MAX) {
        errno = EINVAL;
        return -1;
    }
    uint32_t w = fdWord(fd);
    if (w & kNoRead) {
        errno = EBADF;
        return -1;
    }
    char* b = static_cast<char*>(buf);
    if (!(w & (kText | kPushback))) return (long)read(fd, b, n);

    size_t filled = 0;
    if (w & kPushback) {
        b[0] = (char)((w >> 8) & 0xFF);
        filled = 1;
        clearPushback(fd);
    }
    if (filled < n) {
        ssize_t r = read(fd, b + filled, n - filled);
        if (r < 0 && filled == 0) return -1;
        if (r > 0) filled += (size_t)r;
    }
    if (!(w & kText)) return (long)filled;  // switched to binary after a read-ahead
    size_t o = 0;
    for (size_t i = 0; i < filled; i++) {
        char c = b[i];
        if (c == '\r' && i + 1 < filled && b[i + 1] == '\n') continue;
        if (c == '\r' && i + 1 == filled) {
            // A final CR may pair with an LF that the next read brings. Hold
            // it back when there is other data to return; when it is the only
            // byte, the next byte must be known now.
            if (o > 0) {
                setPushback(fd, '\r');
                break;
            }
            char next;
            ssize_t r = read(fd, &next, 1);
            if (r == 1 && next == '\n') {
                b[o++] = '\n';
                break;
            }
            if (r == 1) setPushback(fd, (unsigned char)next);
        }
        b[o++] = c;
    }
    return (long)o;
}

long long os2Seek(int fd, long long offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    uint32_t w = fdWord(fd);
    // A byte read ahead is still the caller's: the position is one before
    // the host's.
    bool ahead = (w & kPushback) != 0;
    if (ahead && whence == SEEK_CUR) offset -= 1;
    off_t r = lseek(fd, (off_t)offset, whence);
    if (r < 0) return -1;
    if (ahead) clearPushback(fd);
    return (long long)r;
}

int os2ChSize(int fd, long long size) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return os2RetryEintr([&] { return ftruncate(fd, (off_t)size); });
}

int os2Close(int fd) {
    os2FdForget(fd);
    // Never repeated on EINTR: on this host the descriptor is gone anyway,
    // and a repeat could close a descriptor another thread just opened.
    return close(fd);
}
