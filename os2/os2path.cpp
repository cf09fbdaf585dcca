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

// Checks the run directory. Whoever can create entries in it can place or
// intercept the sockets of our pipes, so it must be a real directory (never a
// symbolic link) that nobody untrusted can write into.
//   - A default location (/run/netjob, $XDG_RUNTIME_DIR/netjob,
//     /tmp/netjob-UID) lies at a predictable path that another user may have
//     created first: it must be the caller's own.
//   - A directory named by KXRUNDIR is the operator's own choice, and a
//     server's clients may run as other users (the CUPS backend runs as lp,
//     the server as a user of its own in group lp). It must not be writable
//     by others, and must either be the caller's own, or belong to a group
//     the caller is in while not being writable by that group: then only its
//     owner (and root) can create entries in it, and the caller only enters
//     a directory its group was given.
APIRET checkRunDir(const char* path, bool explicitSetting) {
    struct stat st;
    if (lstat(path, &st) != 0) return os2ApiretFromErrno(errno);
    if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    if (!explicitSetting) return st.st_uid == geteuid() ? NO_ERROR : ERROR_ACCESS_DENIED;
    if ((st.st_mode & S_IWOTH) != 0) return ERROR_ACCESS_DENIED;
    if (st.st_uid == geteuid()) return NO_ERROR;
    if ((st.st_mode & S_IWGRP) == 0 && inGroup(st.st_gid)) return NO_ERROR;
    return ERROR_ACCESS_DENIED;
}

}  // namespace

int os2IsPipeName(const char* path) {
    if (path == nullptr) return 0;
    return os2IsSep(path[0]) && sameWord(path + 1, "PIPE", 4) && os2IsSep(path[5]);
}

APIRET os2RunDir(char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return ERROR_INVALID_PARAMETER;
    out[0] = '\0';
    char path[4096];
    unsigned mode = 0700;
    bool fromEnv = false;
    const char* env = getenv("KXRUNDIR");
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    if (env != nullptr && env[0] != '\0') {
        n = snprintf(path, sizeof path, "%s", env);
        fromEnv = true;
    } else if (geteuid() == 0) {
        n = snprintf(path, sizeof path, "/run/netjob");
        mode = 0755;
    } else if (xdg != nullptr && xdg[0] == '/') {
        n = snprintf(path, sizeof path, "%s/netjob", xdg);
    } else {
        n = snprintf(path, sizeof path, "/tmp/netjob-%u", (unsigned)geteuid());
    }
    if (n < 0 || (size_t)n >= sizeof path) return ERROR_FILENAME_EXCED_RANGE;
    // "/x/y/" and "/x/y" are the same directory; keep a lone "/".
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';

    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) return os2ApiretFromErrno(errno);
        if (fromEnv) {
            APIRET rc = os2MakeParentDirs(path, 0755);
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
    APIRET rc = checkRunDir(path, fromEnv);
    if (rc != NO_ERROR) return rc;
    if (os2CopyText(out, outSize, path) != 0) {
        out[0] = '\0';
        return ERROR_FILENAME_EXCED_RANGE;
    }
    return NO_ERROR;
}

APIRET os2ObjectPath(const char* name, const char* prefix, char* out, size_t outSize) {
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
    APIRET rc = os2RunDir(dir, sizeof dir);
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
    return NO_ERROR;
}

APIRET os2HostPath(const char* path, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return ERROR_INVALID_PARAMETER;
    out[0] = '\0';
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    if (os2IsPipeName(path)) return os2ObjectPath(path, "PIPE", out, outSize);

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
