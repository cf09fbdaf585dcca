// Platform paths on the host file system, and the named-object directory.
#include "os2/os2path.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2places.h"

namespace {

// Appends src to out (used length *len), failing when it does not fit.
bool append(char* out, size_t outSize, size_t* len, const char* src, size_t n) {
    if (*len + n >= outSize) return false;
    memcpy(out + *len, src, n);
    *len += n;
    out[*len] = '\0';
    return true;
}

// Case-blind comparison of the first n characters (ASCII only).
bool sameWord(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (a[i] == '\0' || os2Upper(a[i]) != os2Upper(b[i])) return false;
    }
    return true;
}

// "NUL" or "\DEV\NUL" (any case, either separator): the platform's null
// device, reached the same way in every directory.
bool isNullDevice(const char* p) {
    if (sameWord(p, "NUL", 3) && p[3] == '\0') return true;
    return os2IsSep(p[0]) && sameWord(p + 1, "DEV", 3) && os2IsSep(p[4]) &&
           sameWord(p + 5, "NUL", 3) && p[8] == '\0';
}

bool hasDrive(const char* p) {
    return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

// 1 when the caller's effective or a supplementary group is gid.
bool inGroup(gid_t gid) {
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

// Appends the formatted reason to why, when the caller wants one.
void note(char* why, size_t whySize, const char* fmt, const char* path, const char* detail)
    __attribute__((format(printf, 3, 0)));
void note(char* why, size_t whySize, const char* fmt, const char* path, const char* detail) {
    if (why == nullptr || whySize == 0) return;
    // A reason longer than the caller's field is cut there, on purpose.
    if (snprintf(why, whySize, fmt, path, detail) < 0) why[0] = '\0';
}

// What a walk has accepted so far: a client trusts one user besides root
// and itself, the server's; two different ones would be two parties to trust.
struct Walk {
    int use;
    bool haveForeign;
    uid_t foreign;
};

// Judges one existing component. last: the directory itself, which may
// never be writable by anybody but its owner (entries in it are what the
// caller will use).
APIRET judge(const char* path, const struct stat& st, bool last, Walk* w, char* why, size_t whySize) {
    if (!S_ISDIR(st.st_mode)) {
        note(why, whySize, "%s is not a directory%s", path, "");
        return ERROR_PATH_NOT_FOUND;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        bool accepted = w->use == OS2_USE_CLIENT && inGroup(st.st_gid) &&
                        (!w->haveForeign || w->foreign == st.st_uid);
        if (!accepted) {
            char detail[96];
            snprintf(detail, sizeof detail, "%u, neither root nor the caller%s", (unsigned)st.st_uid,
                     w->use == OS2_USE_CLIENT ? " nor a server user whose group the caller is in" : "");
            note(why, whySize, "%s belongs to uid %s", path, detail);
            return ERROR_ACCESS_DENIED;
        }
        w->haveForeign = true;
        w->foreign = st.st_uid;
    }
    mode_t writers = st.st_mode & (S_IWGRP | S_IWOTH);
    bool stickyOfRoot = !last && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (writers != 0 && !stickyOfRoot) {
        note(why, whySize, "%s is writable by %s", path, (writers & S_IWOTH) ? "others" : "its group");
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

// Drops the last component of a path that has at least one ("/a/b" -> "/a",
// "/a" -> "/").
void dropLast(char* path) {
    char* slash = strrchr(path, '/');
    if (slash == nullptr) return;
    if (slash == path) path[1] = '\0';
    else *slash = '\0';
}

thread_local char tRefusal[600];

void recordRefusal(const char* what, const char* path, const char* why) {
    snprintf(tRefusal, sizeof tRefusal, "%s %s refused: %s", what, path, why);
}

// The run directory's path from the settings; fromEnv tells whether the
// operator named it. mode: for a directory we create.
APIRET runDirPath(char* path, size_t size, bool* fromEnv, unsigned* mode) {
    *mode = 0700;
    *fromEnv = false;
    const char* env = getenv("KXRUNDIR");
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    if (env != nullptr && env[0] != '\0') {
        n = snprintf(path, size, "%s", env);
        *fromEnv = true;
    } else if (geteuid() == 0) {
        n = snprintf(path, size, "%s", OS2_SYSTEM_RUN_DIR);
        *mode = 0755;
    } else if (xdg != nullptr && xdg[0] == '/') {
        n = snprintf(path, size, "%s/netjob", xdg);
    } else {
        n = snprintf(path, size, "/tmp/netjob-%u", (unsigned)geteuid());
    }
    if (n < 0 || (size_t)n >= size) return ERROR_FILENAME_EXCED_RANGE;
    // "/x/y/" and "/x/y" are the same directory; keep a lone "/".
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    return NO_ERROR;
}

APIRET runDirFor(int use, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return ERROR_INVALID_PARAMETER;
    out[0] = '\0';
    char path[4096];
    bool fromEnv;
    unsigned mode;
    APIRET rc = runDirPath(path, sizeof path, &fromEnv, &mode);
    if (rc != NO_ERROR) return rc;
    char why[512] = "";
    if (path[0] != '/') {
        // Relative to whatever directory the process happens to be in.
        recordRefusal("run directory", path, "not an absolute path");
        return ERROR_ACCESS_DENIED;
    }
    struct stat st;
    if (use == OS2_USE_OWNER && lstat(path, &st) != 0) {
        if (errno != ENOENT) return os2ApiretFromErrno(errno);
        if (fromEnv) {
            rc = os2MakeParentDirs(path, 0755);
            if (rc != NO_ERROR) return rc;
        }
        if (mkdir(path, mode) == 0) {
            // The umask must not leave the directory unusable or, for
            // /run/netjob, closed to the users who talk to our pipes.
            chmod(path, mode);
        } else if (errno != EEXIST) {
            return os2ApiretFromErrno(errno);
        }
    }
    // A default location must be root's or the caller's own whoever asks:
    // another user may have made it first at its predictable path.
    rc = os2CheckDirTrust(path, fromEnv ? use : OS2_USE_OWNER, why, sizeof why);
    if (rc == ERROR_ACCESS_DENIED) recordRefusal("run directory", path, why);
    if (rc != NO_ERROR) return rc;
    if (os2CopyText(out, outSize, path) != 0) {
        out[0] = '\0';
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return NO_ERROR;
}

// Makes (owner side) and checks the directories of hostPath below the run
// directory run, down to its last component when includeLast, else to its
// parent. Each is checked before anything is made in it.
APIRET objectDirs(int use, const char* run, const char* hostPath, bool includeLast) {
    char work[4096];
    if (os2CopyText(work, sizeof work, hostPath) != 0) return ERROR_FILENAME_EXCED_RANGE;
    if (!includeLast) dropLast(work);
    size_t start = strlen(run) + 1;
    if (start > strlen(work)) return ERROR_PATH_NOT_FOUND;
    char why[512] = "";
    for (size_t i = start;; i++) {
        if (work[i] != '/' && work[i] != '\0') continue;
        char c = work[i];
        work[i] = '\0';
        if (use == OS2_USE_OWNER && mkdir(work, 0755) != 0 && errno != EEXIST) {
            int err = errno;
            snprintf(why, sizeof why, "cannot be created: %s", strerror(err));
            recordRefusal("object directory", work, why);
            return os2ApiretFromErrno(err);
        }
        APIRET rc = os2CheckDirTrust(work, use, why, sizeof why);
        if (rc == ERROR_ACCESS_DENIED) recordRefusal("object directory", work, why);
        if (rc != NO_ERROR) return rc;
        work[i] = c;
        if (c == '\0') return NO_ERROR;
    }
}

}  // namespace

int os2IsPipeName(const char* path) {
    if (path == nullptr) return 0;
    return os2IsSep(path[0]) && sameWord(path + 1, "PIPE", 4) && os2IsSep(path[5]);
}

APIRET os2CheckDirTrust(const char* hostDir, int use, char* why, size_t whySize) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    if (hostDir == nullptr || hostDir[0] != '/') {
        note(why, whySize, "%s is not an absolute path%s", hostDir != nullptr ? hostDir : "(none)", "");
        return ERROR_ACCESS_DENIED;
    }
    Walk walk = {use, false, 0};
    // done: the part checked so far, free of symbolic links; todo: what is
    // left to walk (a root-owned link's target is put in front of it).
    char done[4096] = "/";
    char todo[4096];
    char next[4096];
    if (os2CopyText(todo, sizeof todo, hostDir) != 0) return ERROR_FILENAME_EXCED_RANGE;
    struct stat st;
    if (lstat("/", &st) != 0) return os2ApiretFromErrno(errno);
    APIRET rc = judge("/", st, false, &walk, why, whySize);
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
            dropLast(done);
            p = e;
            continue;
        }
        char candidate[4096];
        int len = snprintf(candidate, sizeof candidate, "%s%s%.*s", done, strcmp(done, "/") == 0 ? "" : "/",
                           (int)n, p);
        if (len < 0 || (size_t)len >= sizeof candidate) return ERROR_FILENAME_EXCED_RANGE;
        if (lstat(candidate, &st) != 0) {
            int err = errno;
            note(why, whySize, "%s: %s", candidate, strerror(err));
            return (err == ENOENT || err == ENOTDIR) ? ERROR_PATH_NOT_FOUND : os2ApiretFromErrno(err);
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0) {
                note(why, whySize, "%s is a symbolic link%s", candidate, "");
                return ERROR_ACCESS_DENIED;
            }
            if (++links > 40) {
                note(why, whySize, "%s: %s", candidate, "too many symbolic links");
                return ERROR_PATH_NOT_FOUND;
            }
            char target[4096];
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
        rc = judge(candidate, st, false, &walk, why, whySize);
        if (rc != NO_ERROR) return rc;
        memcpy(done, candidate, (size_t)len + 1);
        p = e;
    }
    // The directory itself, by the stricter rule for the last component.
    if (lstat(done, &st) != 0) return os2ApiretFromErrno(errno);
    return judge(done, st, true, &walk, why, whySize);
}

APIRET os2CheckPrivateDir(const char* path, char* why, size_t whySize) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    char host[4096];
    APIRET rc = os2HostPath(path, host, sizeof host);
    if (rc != NO_ERROR) return rc;
    // No directory is no directory, whatever leads to where it would be.
    struct stat st;
    if (stat(host, &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    if (host[0] == '/') return os2CheckDirTrust(host, OS2_USE_OWNER, why, whySize);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return os2ApiretFromErrno(errno);
    char full[8200];
    int n = snprintf(full, sizeof full, "%s/%s", cwd, host);
    if (n < 0 || (size_t)n >= sizeof full) return ERROR_FILENAME_EXCED_RANGE;
    return os2CheckDirTrust(full, OS2_USE_OWNER, why, whySize);
}

APIRET os2RunDir(char* out, size_t outSize) { return runDirFor(OS2_USE_OWNER, out, outSize); }

APIRET os2ClientRunDir(char* out, size_t outSize) { return runDirFor(OS2_USE_CLIENT, out, outSize); }

char* os2RunDirRefusal(char* out, size_t outSize) {
    if (out != nullptr && outSize > 0) os2CopyText(out, outSize, tRefusal);
    return out;
}

namespace {

// For messages only: the path as named, nothing checked or made.
const int kUseText = -1;

APIRET objectPathFor(int use, const char* name, const char* prefix, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return ERROR_INVALID_PARAMETER;
    out[0] = '\0';
    if (name == nullptr || prefix == nullptr || prefix[0] == '\0') return ERROR_PATH_NOT_FOUND;
    size_t plen = strlen(prefix);
    if (!os2IsSep(name[0]) || !sameWord(name + 1, prefix, plen) || !os2IsSep(name[1 + plen]))
        return ERROR_PATH_NOT_FOUND;
    const char* rest = name + 2 + plen;

    // Check every component before anything is created: an object name comes
    // from outside (the command line) and must stay below the directory.
    for (const char* p = rest;;) {
        const char* e = p;
        while (*e != '\0' && !os2IsSep(*e)) e++;
        size_t n = (size_t)(e - p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return ERROR_PATH_NOT_FOUND;
        if (*e == '\0') break;
        p = e + 1;
    }

    char dir[4096];
    APIRET rc;
    if (use == kUseText) {
        bool fromEnv;
        unsigned mode;
        rc = runDirPath(dir, sizeof dir, &fromEnv, &mode);
    } else {
        rc = runDirFor(use, dir, sizeof dir);
    }
    if (rc != NO_ERROR) return rc;
    size_t len = 0;
    bool ok = append(out, outSize, &len, dir, strlen(dir)) && append(out, outSize, &len, "/", 1);
    for (size_t i = 0; ok && i < plen; i++) {
        char c = os2Upper(prefix[i]);
        ok = append(out, outSize, &len, &c, 1);
    }
    ok = ok && append(out, outSize, &len, "/", 1);
    for (const char* p = rest; ok && *p != '\0'; p++) {
        char c = os2IsSep(*p) ? '/' : os2Upper(*p);
        ok = append(out, outSize, &len, &c, 1);
    }
    if (!ok) {
        out[0] = '\0';
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (use == kUseText) return NO_ERROR;
    rc = objectDirs(use, dir, out, false);
    if (rc != NO_ERROR) out[0] = '\0';
    return rc;
}

}  // namespace

APIRET os2ObjectPath(const char* name, const char* prefix, char* out, size_t outSize) {
    return objectPathFor(OS2_USE_OWNER, name, prefix, out, outSize);
}

APIRET os2ClientObjectPath(const char* name, const char* prefix, char* out, size_t outSize) {
    return objectPathFor(OS2_USE_CLIENT, name, prefix, out, outSize);
}

APIRET os2RunDirName(char* out, size_t outSize, int* fromEnv) {
    if (out == nullptr || outSize == 0 || fromEnv == nullptr) return ERROR_INVALID_PARAMETER;
    bool named = false;
    unsigned mode;
    const APIRET rc = runDirPath(out, outSize, &named, &mode);
    *fromEnv = named ? 1 : 0;
    return rc;
}

APIRET os2ObjectPathText(const char* name, const char* prefix, char* out, size_t outSize) {
    return objectPathFor(kUseText, name, prefix, out, outSize);
}

APIRET os2ObjectDir(const char* prefix, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return ERROR_INVALID_PARAMETER;
    out[0] = '\0';
    if (prefix == nullptr || prefix[0] == '\0' || strchr(prefix, '/') != nullptr) return ERROR_PATH_NOT_FOUND;
    char run[4096];
    APIRET rc = os2RunDir(run, sizeof run);
    if (rc != NO_ERROR) return rc;
    size_t len = 0;
    bool ok = append(out, outSize, &len, run, strlen(run)) && append(out, outSize, &len, "/", 1);
    for (const char* p = prefix; ok && *p != '\0'; p++) {
        char c = os2Upper(*p);
        ok = append(out, outSize, &len, &c, 1);
    }
    if (!ok) {
        out[0] = '\0';
        return ERROR_FILENAME_EXCED_RANGE;
    }
    rc = objectDirs(OS2_USE_OWNER, run, out, true);
    if (rc != NO_ERROR) out[0] = '\0';
    return rc;
}

APIRET os2HostPath(const char* path, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return ERROR_INVALID_PARAMETER;
    out[0] = '\0';
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    if (os2IsPipeName(path)) return os2ClientObjectPath(path, "PIPE", out, outSize);

    const char* p = path;
    bool drive = hasDrive(p);
    if (drive) p += 2;
    if (isNullDevice(p)) {
        if (os2CopyText(out, outSize, "/dev/null") != 0) {
            out[0] = '\0';
            return ERROR_FILENAME_EXCED_RANGE;
        }
        return NO_ERROR;
    }
    // "D:" alone is the current directory of the one drive.
    if (drive && *p == '\0') p = ".";
    size_t n = strlen(p);
    if (n >= outSize) return ERROR_FILENAME_EXCED_RANGE;
    for (size_t i = 0; i < n; i++) out[i] = os2IsSep(p[i]) ? '/' : p[i];
    out[n] = '\0';
    return NO_ERROR;
}

APIRET os2MakeParentDirs(const char* hostPath, unsigned mode) {
    if (hostPath == nullptr) return ERROR_INVALID_PARAMETER;
    char work[4096];
    if (os2CopyText(work, sizeof work, hostPath) != 0) return ERROR_FILENAME_EXCED_RANGE;
    for (size_t i = 1; work[i] != '\0'; i++) {
        if (work[i] != '/' || work[i - 1] == '/') continue;
        work[i] = '\0';
        struct stat st;
        if (stat(work, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        } else if (mkdir(work, mode) != 0 && errno != EEXIST) {
            return os2ApiretFromErrno(errno);
        }
        work[i] = '/';
    }
    return NO_ERROR;
}
