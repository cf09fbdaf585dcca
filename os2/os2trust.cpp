// The trust rule for every path the server writes or creates (os2trust.h).
#include "os2/os2trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2path.h"

namespace {

// Groups below this number are the system's own (Debian policy: 100-999
// are system groups, 0-99 the base system's), never an ordinary user's.
const gid_t kFirstUserGid = 1000;

thread_local char tRefusal[kPathMax + 256];

void record(const char* why) { os2CopyText(tRefusal, sizeof tRefusal, why); }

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

// What a walk has accepted so far: a client trusts one user besides root
// and itself, the server's; two different ones would be two parties to trust.
struct Walk {
    int use;
    bool haveForeign;
    uid_t foreign;
    int shared;  // the last directory lets others create entries
    int err;     // the host's errno behind a missing or unreadable component
};

APIRET judge(const char* path, const struct stat& st, Place place, Walk* w, char* why, size_t whySize) {
    if (!S_ISDIR(st.st_mode)) {
        note(why, whySize, "%s is not a directory", path);
        w->err = ENOTDIR;
        return ERROR_PATH_NOT_FOUND;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        bool accepted = w->use == OS2_USE_CLIENT && os2InGroup(st.st_gid) &&
                        (!w->haveForeign || w->foreign == st.st_uid);
        if (!accepted) {
            char owner[128], allowed[200];
            os2UserText(st.st_uid, owner, sizeof owner);
            allowedText(allowed, sizeof allowed);
            note(why, whySize, "%s belongs to %s, not to %s%s", path, owner, allowed,
                 w->use == OS2_USE_CLIENT ? " nor to a server user whose group the caller is in" : "");
            return ERROR_ACCESS_DENIED;
        }
        w->haveForeign = true;
        w->foreign = st.st_uid;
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

// Walks an absolute directory path component by component, following only
// links of root or the caller, and judges every directory it reaches.
APIRET walkDir(const char* hostDir, Place last, Walk* walk, char* why, size_t whySize) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    if (hostDir == nullptr || hostDir[0] != '/') {
        note(why, whySize, "%s is not an absolute path", hostDir != nullptr ? hostDir : "(none)");
        return ERROR_ACCESS_DENIED;
    }
    // done: the part checked so far, free of symbolic links; todo: what is
    // left to walk (a trusted link's target is put in front of it).
    char done[kPathMax] = "/";
    char todo[kPathMax];
    char next[kPathMax];
    if (os2CopyText(todo, sizeof todo, hostDir) != 0) return ERROR_FILENAME_EXCED_RANGE;
    struct stat st;
    if (lstat("/", &st) != 0) return os2ApiretFromErrno(errno);
    APIRET rc = judge("/", st, kOnTheWay, walk, why, whySize);
    if (rc != NO_ERROR) return rc;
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
            // done holds no link, so its parent is the real parent.
            os2DropLast(done);
            p = e;
            continue;
        }
        char candidate[kPathMax];
        int len = snprintf(candidate, sizeof candidate, "%s%s%.*s", done, strcmp(done, "/") == 0 ? "" : "/",
                           (int)n, p);
        if (len < 0 || (size_t)len >= sizeof candidate) return ERROR_FILENAME_EXCED_RANGE;
        if (lstat(candidate, &st) != 0) {
            int err = errno;
            note(why, whySize, "%s: %s", candidate, strerror(err));
            walk->err = err;
            return (err == ENOENT || err == ENOTDIR) ? ERROR_PATH_NOT_FOUND : os2ApiretFromErrno(err);
        }
        if (S_ISLNK(st.st_mode)) {
            // Whoever owns a link can remove it and put another in its
            // place wherever the directory lets them: only root's and our
            // own links are followed.
            if (st.st_uid != 0 && st.st_uid != geteuid()) {
                char owner[128], allowed[200];
                os2UserText(st.st_uid, owner, sizeof owner);
                allowedText(allowed, sizeof allowed);
                note(why, whySize, "%s is a symbolic link of %s, not of %s", candidate, owner, allowed);
                return ERROR_ACCESS_DENIED;
            }
            if (++links > 40) {
                note(why, whySize, "%s: too many symbolic links", candidate);
                return ERROR_PATH_NOT_FOUND;
            }
            char target[kPathMax];
            ssize_t t = readlink(candidate, target, sizeof target - 1);
            if (t < 0) return os2ApiretFromErrno(errno);
            target[t] = '\0';
            len = snprintf(next, sizeof next, "%s/%s", target, e);
            if (len < 0 || (size_t)len >= sizeof next) return ERROR_FILENAME_EXCED_RANGE;
            memcpy(todo, next, (size_t)len + 1);
            if (target[0] == '/') os2CopyText(done, sizeof done, "/");
            p = todo;
            continue;
        }
        rc = judge(candidate, st, kOnTheWay, walk, why, whySize);
        if (rc != NO_ERROR) return rc;
        memcpy(done, candidate, (size_t)len + 1);
        p = e;
    }
    // The directory itself, by the rule for its place.
    if (lstat(done, &st) != 0) return os2ApiretFromErrno(errno);
    return judge(done, st, last, walk, why, whySize);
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

// The judgement of a file in a shared directory dir, from its status.
APIRET judgeSharedFile(const char* path, const char* dir, const struct stat& st) {
    char why[kPathMax + 200];
    if (S_ISLNK(st.st_mode)) {
        snprintf(why, sizeof why, "%s is a symbolic link in %s, which others may write", path, dir);
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(why, sizeof why, "%s is no regular file, in %s, which others may write", path, dir);
    } else if (st.st_uid != geteuid()) {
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
    record(why);
    return ERROR_ACCESS_DENIED;
}

APIRET checkWrite(const char* hostDir, int* shared, int* err = nullptr) {
    if (shared != nullptr) *shared = 0;
    char full[kPathMax];
    APIRET rc = absolute(hostDir, full, sizeof full);
    if (rc != NO_ERROR) return rc;
    Walk walk = {OS2_USE_OWNER, false, 0, 0, 0};
    char why[kPathMax + 200] = "";
    rc = walkDir(full, kLastWritable, &walk, why, sizeof why);
    if (rc == ERROR_ACCESS_DENIED) record(why);
    if (err != nullptr) *err = walk.err;
    if (rc == NO_ERROR && shared != nullptr) *shared = walk.shared;
    return rc;
}

}  // namespace

bool os2InGroup(gid_t gid) {
    if (getegid() == gid) return true;
    gid_t groups[256];
    int n = getgroups(256, groups);
    if (n < 0) {
        // More groups than the buffer holds: ask for the whole list.
        n = getgroups(0, nullptr);
        if (n <= 0) return false;
        gid_t* all = new (std::nothrow) gid_t[n];
        if (all == nullptr) return false;
        n = getgroups(n, all);
        bool found = false;
        for (int i = 0; i < n && !found; i++) found = all[i] == gid;
        delete[] all;
        return found;
    }
    for (int i = 0; i < n; i++) {
        if (groups[i] == gid) return true;
    }
    return false;
}

APIRET os2CheckDirTrust(const char* hostDir, int use, char* why, size_t whySize) {
    Walk walk = {use, false, 0, 0, 0};
    return walkDir(hostDir, kLastPrivate, &walk, why, whySize);
}

APIRET os2CheckWriteDir(const char* hostDir, int* shared, char* why, size_t whySize) {
    tRefusal[0] = '\0';
    if (why != nullptr && whySize > 0) why[0] = '\0';
    if (hostDir == nullptr) return ERROR_INVALID_PARAMETER;
    APIRET rc = checkWrite(hostDir, shared);
    if (rc == ERROR_ACCESS_DENIED && why != nullptr) os2CopyText(why, whySize, tRefusal);
    return rc;
}

APIRET os2CheckPrivateDir(const char* path, char* why, size_t whySize) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    char host[kPathMax];
    APIRET rc = os2HostPath(path, host, sizeof host);
    if (rc != NO_ERROR) return rc;
    // No directory is no directory, whatever leads to where it would be.
    struct stat st;
    if (stat(host, &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return os2CheckWriteDir(host, nullptr, why, whySize);
}

APIRET os2TrustBeforeOpen(const char* hostPath, int* hostFlags, os2TrustOpen* t) {
    tRefusal[0] = '\0';
    if (hostPath == nullptr || hostFlags == nullptr || t == nullptr) return ERROR_INVALID_PARAMETER;
    t->shared = 0;
    t->created = 0;
    t->err = 0;
    char full[kPathMax];
    APIRET rc = absolute(hostPath, full, sizeof full);
    if (rc != NO_ERROR) return rc;
    char dir[kPathMax];
    os2CopyText(dir, sizeof dir, full);
    os2DropLast(dir);
    int shared = 0;
    rc = checkWrite(dir, &shared, &t->err);
    if (rc != NO_ERROR) return rc;
    if (!shared) return NO_ERROR;
    t->shared = 1;
    *hostFlags |= O_NOFOLLOW;
    struct stat st;
    if (lstat(full, &st) == 0) return judgeSharedFile(full, dir, st);
    if (errno != ENOENT) return os2ApiretFromErrno(errno);
    if (*hostFlags & O_CREAT) {
        *hostFlags |= O_EXCL;
        t->created = 1;
    }
    return NO_ERROR;
}

APIRET os2TrustAfterOpen(int fd, const char* hostPath, const os2TrustOpen* t) {
    if (t == nullptr || !t->shared) return NO_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0) return os2ApiretFromErrno(errno);
    char full[kPathMax];
    if (absolute(hostPath, full, sizeof full) != NO_ERROR) os2CopyText(full, sizeof full, hostPath);
    char dir[kPathMax];
    os2CopyText(dir, sizeof dir, full);
    os2DropLast(dir);
    return judgeSharedFile(full, dir, st);
}

APIRET os2TrustMakeDirs(const char* path) {
    tRefusal[0] = '\0';
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    char host[kPathMax];
    APIRET rc = os2HostPath(path, host, sizeof host);
    if (rc != NO_ERROR) return rc;
    char full[kPathMax];
    rc = absolute(host, full, sizeof full);
    if (rc != NO_ERROR) return rc;
    size_t len = strlen(full);
    while (len > 1 && full[len - 1] == '/') full[--len] = '\0';
    // The nearest directory that exists must pass before anything is made
    // in it; what is made then belongs to us with mode 0755.
    char existing[kPathMax];
    os2CopyText(existing, sizeof existing, full);
    struct stat st;
    while (lstat(existing, &st) != 0) {
        if (errno != ENOENT) return os2ApiretFromErrno(errno);
        os2DropLast(existing);
    }
    rc = checkWrite(existing, nullptr);
    if (rc != NO_ERROR) return rc;
    if (strcmp(existing, full) == 0) return NO_ERROR;
    for (size_t i = strlen(existing) + 1; i <= len; i++) {
        if (full[i] != '/' && full[i] != '\0') continue;
        const char c = full[i];
        full[i] = '\0';
        if (mkdir(full, 0755) == 0) {
            // The umask may have left it open to others; the descriptor is
            // the directory we made, whatever happens to the name meanwhile.
            int fd = open(full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                fchmod(fd, 0755);
                close(fd);
            }
        } else if (errno != EEXIST) {
            return os2ApiretFromErrno(errno);
        }
        full[i] = c;
    }
    // Someone may have made one of them first: the whole way once more.
    return checkWrite(full, nullptr);
}

char* os2TrustRefusal(char* out, size_t outSize) {
    if (out != nullptr && outSize > 0) os2CopyText(out, outSize, tRefusal);
    return out;
}

int os2TrustRefused(void) { return tRefusal[0] != '\0'; }
