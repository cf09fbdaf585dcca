// SPDX-License-Identifier: Apache-2.0
// The walk through held directory descriptors (os2walk.h) and the trust
// rule's judgement of each directory and file it reaches (os2trust.h).
#include "os2/os2walk.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os2/os2errno.h"
#include "os2/os2trust.h"

namespace {

// Groups and users below this number are the system's own (Debian policy:
// 100-999 are system groups and users, 0-99 the base system's), never an
// ordinary user's.
const gid_t kFirstUserGid = 1000;
const uid_t kFirstUserUid = 1000;

// Directories held at once on the way down: deeper than any real path.
const int kMaxDepth = 256;
// The kernel's own limit of links followed in one walk.
const int kMaxLinks = 40;

thread_local char tRefusal[kPathMax + 256];

// Whom the rule trusts: "root" or "root or user netjob (uid 999)".
void allowedText(char* out, size_t size) {
    if (geteuid() == 0) {
        snprintf(out, size, "root");
        return;
    }
    char self[128];
    os2UserText(geteuid(), self, sizeof self);
    snprintf(out, size, "root or %s", self);
}

void note(char* why, size_t whySize, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void note(char* why, size_t whySize, const char* fmt, ...) {
    if (why == nullptr || whySize == 0) return;
    va_list args;
    va_start(args, fmt);
    // A reason longer than the caller's field is cut there, on purpose.
    if (vsnprintf(why, whySize, fmt, args) < 0) why[0] = '\0';
    va_end(args);
}

// Where a component stands: on the way, or the directory itself, which is
// either kept to the caller or one it only writes files into.
enum Place { kOnTheWay, kLastPrivate, kLastWritable };

APIRET judge(const char* path, const struct stat& st, Place place, os2Held* w, char* why, size_t whySize) {
    if (!S_ISDIR(st.st_mode)) {
        note(why, whySize, "%s is not a directory", path);
        w->err = ENOTDIR;
        return ERROR_PATH_NOT_FOUND;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        const bool other = !w->haveForeign || w->foreign == st.st_uid;
        const bool accepted = (w->use == OS2_USE_CLIENT && os2InGroup(st.st_gid) && other) ||
                              (w->use == OS2_USE_EDITOR && st.st_uid < kFirstUserUid && other);
        if (!accepted) {
            char owner[128], allowed[200];
            os2UserText(st.st_uid, owner, sizeof owner);
            allowedText(allowed, sizeof allowed);
            note(why, whySize, "%s belongs to %s, not to %s%s", path, owner, allowed,
                 w->use == OS2_USE_CLIENT   ? " nor to a server user whose group the caller is in"
                 : w->use == OS2_USE_EDITOR ? " nor to one system user" : "");
            return ERROR_ACCESS_DENIED;
        }
        w->haveForeign = 1;
        w->foreign = st.st_uid;
        // The other user may rename and replace what is in his directory:
        // its files are judged one by one.
        if (w->use == OS2_USE_EDITOR && place == kLastWritable) w->shared = 1;
    }
    const mode_t writers = st.st_mode & (S_IWGRP | S_IWOTH);
    if (writers == 0) return NO_ERROR;
    const unsigned mode = (unsigned)(st.st_mode & 07777);
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    const bool systemGroup = st.st_uid == 0 && (writers & S_IWOTH) == 0 && st.st_gid < kFirstUserGid;
    if (place != kLastPrivate && (sticky || systemGroup)) {
        if (place == kLastWritable) w->shared = 1;
        return NO_ERROR;
    }
    if (writers & S_IWOTH) {
        note(why, whySize, "%s is writable by others (mode %04o)", path, mode);
    } else {
        char group[128];
        os2GroupText(st.st_gid, group, sizeof group);
        note(why, whySize, "%s is writable by its %s (mode %04o)", path, group, mode);
    }
    return ERROR_ACCESS_DENIED;
}

// The directories held from / down to where the walk stands, and that
// place's path free of links.
struct Way {
    int fds[kMaxDepth];
    int depth;
    char done[kPathMax];

    int top() const { return fds[depth - 1]; }
    void closeAbove(int keep) {
        while (depth > keep) close(fds[--depth]);
    }
};

// Lays the held directory down as the start of a way (it keeps its own
// descriptor; the way gets a duplicate).
APIRET startAt(const os2Held* held, Way* way) {
    way->depth = 0;
    int fd = fcntl(held->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os2ApiretFromErrno(errno);
    way->fds[0] = fd;
    way->depth = 1;
    if (os2CopyText(way->done, sizeof way->done, held->path) != 0) {
        way->closeAbove(0);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return NO_ERROR;
}

APIRET startAtRoot(Way* way) {
    way->depth = 0;
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os2ApiretFromErrno(errno);
    way->fds[0] = fd;
    way->depth = 1;
    os2CopyText(way->done, sizeof way->done, "/");
    return NO_ERROR;
}

// Opens the missing directory name in parent with mode (whatever the
// umask: the descriptor is the directory we made, whatever happens to the
// name meanwhile). Another's making it first is no failure: the walk
// judges what it then finds. The descriptor, or -1 with errno.
int makeDir(int parent, const char* name, unsigned mode) {
    if (mkdirat(parent, name, (mode_t)mode) != 0) {
        if (errno != EEXIST) return -1;
        return openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) fchmod(fd, (mode_t)mode);
    return fd;
}

// The next component's name (n bytes at p) and the path it stands for:
// where the way stands plus the name, *len bytes long.
APIRET nameComponent(const Way& way, const char* p, size_t n, char* name, size_t nameSize, char* candidate,
                     size_t candidateSize, int* len, char* why, size_t whySize) {
    if (n >= nameSize) {
        note(why, whySize, "%s: a name in the path is longer than %zu bytes", way.done, nameSize - 1);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    memcpy(name, p, n);
    name[n] = '\0';
    *len = snprintf(candidate, candidateSize, "%s%s%s", way.done, strcmp(way.done, "/") == 0 ? "" : "/", name);
    if (*len < 0 || (size_t)*len >= candidateSize) {
        note(why, whySize, "%s: the path is longer than %zu bytes", way.done, candidateSize - 1);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return NO_ERROR;
}

// Opens the component from where the way stands without following a link
// (makes it first when it is missing and makeMode asks) and looks at it:
// *fd and *st, or the failure with nothing held.
APIRET openComponent(const Way& way, const char* name, const char* candidate, unsigned makeMode, int* fdOut,
                     struct stat* st, os2Held* w, char* why, size_t whySize) {
    int fd = openat(way.top(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && makeMode != 0) {
        fd = makeDir(way.top(), name, makeMode);
        if (fd < 0) {
            // The host's refusal to make it, no judgement of the rule.
            w->err = errno;
            return os2ApiretFromErrno(errno);
        }
    }
    if (fd < 0 || fstat(fd, st) != 0) {
        int err = errno;
        os2CloseSaveErrno(fd);
        note(why, whySize, "%s: %s", candidate, strerror(err));
        w->err = err;
        return (err == ENOENT || err == ENOTDIR) ? ERROR_PATH_NOT_FOUND : os2ApiretFromErrno(err);
    }
    *fdOut = fd;
    return NO_ERROR;
}

// Follows the link that fd holds (and closes): the link's target takes
// the place of the link in todo (kPathMax bytes), in front of the rest of
// the walk, and a target from the root starts the way again there.
APIRET followLink(Way* way, int fd, const struct stat& st, const char* candidate, const char* rest, char* todo,
                  int* links, char* why, size_t whySize) {
    // Whoever owns a link can remove it and put another in its place
    // wherever the directory lets them: only root's and our own links are
    // followed.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        close(fd);
        char owner[128], allowed[200];
        os2UserText(st.st_uid, owner, sizeof owner);
        allowedText(allowed, sizeof allowed);
        note(why, whySize, "%s is a symbolic link of %s, not of %s", candidate, owner, allowed);
        return ERROR_ACCESS_DENIED;
    }
    if (++*links > kMaxLinks) {
        close(fd);
        note(why, whySize, "%s: too many symbolic links", candidate);
        return ERROR_PATH_NOT_FOUND;
    }
    // The target of the very link judged: read from its descriptor.
    char target[kPathMax];
    ssize_t t = readlinkat(fd, "", target, sizeof target - 1);
    const int err = errno;
    close(fd);
    if (t < 0) {
        note(why, whySize, "%s: the symbolic link cannot be read: %s", candidate, strerror(err));
        return os2ApiretFromErrno(err);
    }
    target[t] = '\0';
    char next[kPathMax];  // rest lies in todo: the new text is built aside
    int len = snprintf(next, sizeof next, "%s/%s", target, rest);
    if (len < 0 || (size_t)len >= sizeof next) {
        note(why, whySize, "%s: the path through the symbolic link is longer than %zu bytes", candidate,
             sizeof next - 1);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    memcpy(todo, next, (size_t)len + 1);
    if (target[0] == '/') {
        way->closeAbove(1);
        os2CopyText(way->done, sizeof way->done, "/");
    }
    return NO_ERROR;
}

// Judges a directory on the way by the rule for onTheWay and holds it as
// the way's next step (candidate, len bytes); fd is closed on a refusal.
APIRET holdStep(Way* way, int fd, const struct stat& st, const char* candidate, int len, Place onTheWay, os2Held* w,
                char* why, size_t whySize) {
    APIRET rc = judge(candidate, st, onTheWay, w, why, whySize);
    if (rc == NO_ERROR && way->depth >= kMaxDepth) {
        note(why, whySize, "%s: deeper than %d directories", candidate, kMaxDepth);
        rc = ERROR_FILENAME_EXCED_RANGE;
    }
    if (rc != NO_ERROR) {
        close(fd);
        return rc;
    }
    way->fds[way->depth++] = fd;
    memcpy(way->done, candidate, (size_t)len + 1);
    return NO_ERROR;
}

// Walks todo (relative to where the way stands) component by component:
// each opened from the one before without following a link, judged on its
// descriptor and held. A link is followed only when it is root's or ours;
// its target is then walked the same way. Every directory reached is
// judged for onTheWay, the last once more for last.
APIRET walk(Way* way, const char* path, Place onTheWay, Place last, unsigned makeMode, os2Held* w, char* why,
            size_t whySize) {
    char todo[kPathMax];
    if (os2CopyText(todo, sizeof todo, path) != 0) {
        note(why, whySize, "the path is longer than %zu bytes", sizeof todo - 1);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    struct stat st;
    int links = 0;
    const char* p = todo;
    for (;;) {
        while (*p == '/') p++;
        if (*p == '\0') break;
        const char* e = p;
        while (*e != '\0' && *e != '/') e++;
        size_t n = (size_t)(e - p);
        if (n == 1 && p[0] == '.') {
            p = e;
            continue;
        }
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            // The way holds no link, so its parent is the real parent:
            // the one held before, never the directory's ".." now.
            if (way->depth > 1) {
                way->closeAbove(way->depth - 1);
                os2DropLast(way->done);
            }
            p = e;
            continue;
        }
        char name[256];
        char candidate[kPathMax];
        int len = 0;
        int fd = -1;
        APIRET rc = nameComponent(*way, p, n, name, sizeof name, candidate, sizeof candidate, &len, why, whySize);
        if (rc == NO_ERROR) rc = openComponent(*way, name, candidate, makeMode, &fd, &st, w, why, whySize);
        if (rc != NO_ERROR) return rc;
        if (S_ISLNK(st.st_mode)) {
            rc = followLink(way, fd, st, candidate, e, todo, &links, why, whySize);
            if (rc != NO_ERROR) return rc;
            p = todo;
            continue;
        }
        rc = holdStep(way, fd, st, candidate, len, onTheWay, w, why, whySize);
        if (rc != NO_ERROR) return rc;
        p = e;
    }
    // The directory itself, by the rule for its place.
    if (fstat(way->top(), &st) != 0) return os2ApiretFromErrno(errno);
    return judge(way->done, st, last, w, why, whySize);
}

// Hands the end of the way to the holder and lets go of the rest.
void keepEnd(Way* way, os2Held* held) {
    held->fd = way->fds[--way->depth];
    os2CopyText(held->path, sizeof held->path, way->done);
    way->closeAbove(0);
}

// An absolute form of a host path: a relative one is taken from the
// current directory.
APIRET absolute(const char* host, char* out, size_t outSize) {
    if (host[0] == '/') return os2CopyText(out, outSize, host) == 0 ? NO_ERROR : ERROR_FILENAME_EXCED_RANGE;
    char cwd[kPathMax];
    if (getcwd(cwd, sizeof cwd) == nullptr) return os2ApiretFromErrno(errno);
    int n = snprintf(out, outSize, "%s/%s", cwd, host[0] != '\0' ? host : ".");
    return (n < 0 || (size_t)n >= outSize) ? ERROR_FILENAME_EXCED_RANGE : NO_ERROR;
}

// The judgement of a file in a shared directory dir, from its status; an
// editor's walk (OS2_USE_EDITOR) that ends in another user's directory also
// takes that user's files.
APIRET judgeSharedFile(const char* path, const char* dir, const struct stat& st, const os2Held* held) {
    char why[kPathMax + 200];
    const bool othersFile = held != nullptr && held->use == OS2_USE_EDITOR && held->haveForeign &&
                            st.st_uid == held->foreign;
    if (S_ISLNK(st.st_mode)) {
        snprintf(why, sizeof why, "%s is a symbolic link in %s, which others may write", path, dir);
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(why, sizeof why, "%s is no regular file, in %s, which others may write", path, dir);
    } else if (st.st_uid != geteuid() && !othersFile) {
        char owner[128];
        os2UserText(st.st_uid, owner, sizeof owner);
        snprintf(why, sizeof why, "%s belongs to %s, not to the server's user, in %s, which others may write", path,
                 owner, dir);
    } else if (st.st_nlink != 1) {
        snprintf(why, sizeof why, "%s has %lu links (one may have been planted) in %s, which others may write", path,
                 (unsigned long)st.st_nlink, dir);
    } else {
        return NO_ERROR;
    }
    os2TrustRecord(why);
    return ERROR_ACCESS_DENIED;
}

// The directory part of a path as given, for messages ("/a/b" -> "/a").
void dirText(const char* path, char* out, size_t outSize) {
    os2CopyText(out, outSize, path);
    os2DropLast(out);
}

}  // namespace

void os2TrustRecord(const char* why) { os2CopyText(tRefusal, sizeof tRefusal, why); }

void os2TrustClear(void) { tRefusal[0] = '\0'; }

char* os2TrustRefusal(char* out, size_t outSize) {
    if (out != nullptr && outSize > 0) os2CopyText(out, outSize, tRefusal);
    return out;
}

int os2TrustRefused(void) { return tRefusal[0] != '\0'; }

void os2HeldInit(os2Held* held, int use) {
    held->fd = -1;
    held->use = use;
    held->shared = 0;
    held->err = 0;
    held->haveForeign = 0;
    held->foreign = 0;
    held->path[0] = '\0';
}

void os2HeldClose(os2Held* held) {
    os2CloseSaveErrno(held->fd);
    held->fd = -1;
}

APIRET os2WalkDir(const char* hostDir, int last, unsigned makeMode, os2Held* held, char* why, size_t whySize) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    os2HeldClose(held);
    held->shared = 0;
    held->err = 0;
    held->haveForeign = 0;
    if (hostDir == nullptr) return ERROR_INVALID_PARAMETER;
    char full[kPathMax];
    APIRET rc = absolute(hostDir, full, sizeof full);
    if (rc != NO_ERROR) return rc;
    Way way;
    rc = startAtRoot(&way);
    if (rc != NO_ERROR) return rc;
    struct stat st;
    if (fstat(way.top(), &st) != 0) rc = os2ApiretFromErrno(errno);
    if (rc == NO_ERROR) rc = judge("/", st, kOnTheWay, held, why, whySize);
    if (rc == NO_ERROR)
        rc = walk(&way, full, kOnTheWay, last == OS2_WALK_PRIVATE ? kLastPrivate : kLastWritable, makeMode, held, why,
                  whySize);
    if (rc != NO_ERROR) {
        way.closeAbove(0);
        held->shared = 0;
        return rc;
    }
    keepEnd(&way, held);
    return NO_ERROR;
}

APIRET os2WalkBelow(os2Held* held, const char* rel, unsigned makeMode, char* why, size_t whySize) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    if (held->fd < 0 || rel == nullptr) return ERROR_INVALID_PARAMETER;
    Way way;
    APIRET rc = startAt(held, &way);
    os2HeldClose(held);
    if (rc != NO_ERROR) return rc;
    held->shared = 0;
    rc = walk(&way, rel, kLastPrivate, kLastPrivate, makeMode, held, why, whySize);
    if (rc != NO_ERROR) {
        way.closeAbove(0);
        return rc;
    }
    keepEnd(&way, held);
    return NO_ERROR;
}

namespace {

// The one kept walk (os2WalkToFileKept): the directory's text as walked,
// and its held descriptor. A process writes one log at a time; the walks
// of its other files are never kept.
struct KeptWalk {
    std::mutex lock;
    bool valid = false;
    char dir[kPathMax] = "";
    os2Held held;
    struct stat st;  // the directory as it was judged
};
KeptWalk& keptWalk() {
    static KeptWalk* kept = new KeptWalk;  // never destroyed: lines may be written while the process ends
    return *kept;
}

// The directory dir held in f->dir: the kept walk's descriptor (a copy of
// it) when keep and dir is the kept one, else a new walk, kept when keep.
APIRET walkFileDir(const char* dir, bool keep, os2WalkFile* f, char* why, size_t whySize) {
    if (!keep) return os2WalkDir(dir, OS2_WALK_WRITE, 0, &f->dir, why, whySize);
    KeptWalk& k = keptWalk();
    std::lock_guard<std::mutex> guard(k.lock);
    // A kept directory that was removed, or whose owner or mode changed
    // since it was judged, is walked and judged again.
    struct stat now;
    if (k.valid && strcmp(k.dir, dir) == 0 && fstat(k.held.fd, &now) == 0 && now.st_nlink > 0 &&
        now.st_uid == k.st.st_uid && now.st_gid == k.st.st_gid && now.st_mode == k.st.st_mode) {
        f->dir = k.held;
        f->dir.fd = fcntl(k.held.fd, F_DUPFD_CLOEXEC, 0);
        if (f->dir.fd >= 0) return NO_ERROR;
        os2HeldInit(&f->dir, OS2_USE_OWNER);
        return os2ApiretFromErrno(errno);
    }
    const APIRET rc = os2WalkDir(dir, OS2_WALK_WRITE, 0, &f->dir, why, whySize);
    if (rc != NO_ERROR) return rc;
    if (k.valid) os2HeldClose(&k.held);
    k.valid = false;
    const int copy = fcntl(f->dir.fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return NO_ERROR;  // this open goes on; the next one walks again
    if (fstat(copy, &k.st) != 0) {
        close(copy);
        return NO_ERROR;
    }
    k.held = f->dir;
    k.held.fd = copy;
    os2CopyText(k.dir, sizeof k.dir, dir);
    k.valid = true;
    return NO_ERROR;
}

APIRET walkToFile(const char* hostPath, int* hostFlags, os2WalkFile* f, bool keep) {
    os2TrustClear();
    if (f == nullptr) return ERROR_INVALID_PARAMETER;
    os2HeldInit(&f->dir, OS2_USE_OWNER);
    f->created = 0;
    f->name[0] = '\0';
    if (hostPath == nullptr || hostFlags == nullptr) return ERROR_INVALID_PARAMETER;
    APIRET rc = absolute(hostPath, f->path, sizeof f->path);
    if (rc != NO_ERROR) return rc;
    const char* slash = strrchr(f->path, '/');
    const char* leaf = slash + 1;
    // A name that is no file's ("/x/", "/x/.", "/x/..") is the directory
    // itself: opened for writing it is one.
    if (leaf[0] == '\0' || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) {
        f->dir.err = EISDIR;
        return ERROR_ACCESS_DENIED;
    }
    if (os2CopyText(f->name, sizeof f->name, leaf) != 0) return ERROR_FILENAME_EXCED_RANGE;
    char dir[kPathMax];
    dirText(f->path, dir, sizeof dir);
    char why[kPathMax + 200] = "";
    rc = walkFileDir(dir, keep, f, why, sizeof why);
    if (rc == ERROR_ACCESS_DENIED) os2TrustRecord(why);
    if (rc != NO_ERROR) return rc;
    if (!f->dir.shared) return NO_ERROR;
    *hostFlags |= O_NOFOLLOW;
    struct stat st;
    if (fstatat(f->dir.fd, f->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        rc = judgeSharedFile(f->path, dir, st, &f->dir);
        if (rc != NO_ERROR) os2HeldClose(&f->dir);
        return rc;
    }
    if (errno != ENOENT) {
        rc = os2ApiretFromErrno(errno);
        os2HeldClose(&f->dir);
        return rc;
    }
    if (*hostFlags & O_CREAT) {
        *hostFlags |= O_EXCL;
        f->created = 1;
    }
    return NO_ERROR;
}

}  // namespace

APIRET os2WalkToFile(const char* hostPath, int* hostFlags, os2WalkFile* f) {
    return walkToFile(hostPath, hostFlags, f, false);
}

APIRET os2WalkToFileKept(const char* hostPath, int* hostFlags, os2WalkFile* f) {
    return walkToFile(hostPath, hostFlags, f, true);
}

APIRET os2WalkCheckOpened(int fd, const os2WalkFile* f) {
    if (f == nullptr || !f->dir.shared) return NO_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0) return os2ApiretFromErrno(errno);
    char dir[kPathMax];
    dirText(f->path, dir, sizeof dir);
    return judgeSharedFile(f->path, dir, st, &f->dir);
}

void os2WalkFileClose(os2WalkFile* f) {
    if (f != nullptr) os2HeldClose(&f->dir);
}

int os2HeldSocketPath(const os2Held* held, const char* name, char* out, size_t outSize) {
    int n = snprintf(out, outSize, "/proc/self/fd/%d/%s", held->fd, name);
    if (n < 0 || (size_t)n >= outSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int os2HeldOpen(const os2Held* dir, const char* path, const char* name, int hostFlags, unsigned mode) {
    os2TrustClear();
    int flags = hostFlags | O_CLOEXEC;
    char dirPath[kPathMax];
    dirText(path, dirPath, sizeof dirPath);
    if (dir->shared) {
        flags |= O_NOFOLLOW;
        struct stat st;
        if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (judgeSharedFile(path, dirPath, st, dir) != NO_ERROR) {
                errno = EACCES;
                return -1;
            }
        } else if (errno != ENOENT) {
            return -1;
        } else if (flags & O_CREAT) {
            flags |= O_EXCL;
        }
    }
    int fd = openat(dir->fd, name, flags, (mode_t)mode);
    if (fd < 0 || !dir->shared) return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || judgeSharedFile(path, dirPath, st, dir) != NO_ERROR) {
        const int err = os2TrustRefused() ? EACCES : errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int os2HeldTemp(const os2Held* dir, const char* name, char* temp, size_t tempSize) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) return -1;
        char suffix[7];
        for (size_t i = 0; i < sizeof random; i++) suffix[i] = kLetters[random[i] % (sizeof kLetters - 1)];
        suffix[6] = '\0';
        int n = snprintf(temp, tempSize, "%s.%s", name, suffix);
        if (n < 0 || (size_t)n >= tempSize) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = openat(dir->fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}
