// SPDX-License-Identifier: Apache-2.0
// Platform paths on the host file system, and the named-object directory.
#include "os2/os2path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2places.h"
#include "os2/os2trust.h"
#include "os2/os2walk.h"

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

// The run directory, made on the owner side and walked by the rule; held
// (may be null) keeps the walk's descriptor of it.
APIRET runDirFor(int use, char* out, size_t outSize, os2Held* held) {
    if (out == nullptr || outSize == 0) return ERROR_INVALID_PARAMETER;
    out[0] = '\0';
    char path[kPathMax];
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
    // A default location must be root's or the caller's own whoever asks:
    // another user may have made it first at its predictable path.
    os2Held h;
    os2HeldInit(&h, fromEnv ? use : OS2_USE_OWNER);
    if (use == OS2_USE_OWNER && strcmp(path, "/") != 0) {
        // Made in its parent as the walk holds it: the missing parents of
        // KXRUNDIR 0755, the directory itself with its mode whatever the
        // umask (/run/netjob must stay open to the users who talk to our
        // pipes).
        char parent[kPathMax];
        os2CopyText(parent, sizeof parent, path);
        os2DropLast(parent);
        const char* leaf = strrchr(path, '/') + 1;
        rc = os2WalkDir(parent, OS2_WALK_WRITE, fromEnv ? 0755 : 0, &h, why, sizeof why);
        if (rc == NO_ERROR) {
            if (mkdirat(h.fd, leaf, mode) == 0) {
                int fd = openat(h.fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    fchmod(fd, mode);
                    close(fd);
                }
            } else if (errno != EEXIST) {
                rc = os2ApiretFromErrno(errno);
                why[0] = '\0';
            }
            os2HeldClose(&h);
        }
        if (rc == ERROR_ACCESS_DENIED && why[0] != '\0') recordRefusal("run directory", path, why);
        if (rc != NO_ERROR) return rc;
    }
    rc = os2WalkDir(path, OS2_WALK_PRIVATE, 0, &h, why, sizeof why);
    if (rc == ERROR_ACCESS_DENIED) recordRefusal("run directory", path, why);
    if (rc != NO_ERROR) return rc;
    if (os2CopyText(out, outSize, path) != 0) {
        os2HeldClose(&h);
        out[0] = '\0';
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (held != nullptr) *held = h;
    else os2HeldClose(&h);
    return NO_ERROR;
}

// Walks (and on the owner side makes) the directories of hostPath below the
// run directory held in *dir, down to its last component when includeLast,
// else to its parent: each one made in the one before as the walk holds
// it, and judged before anything is made in it. *dir ends holding the
// last of them; on failure it holds nothing.
APIRET objectDirs(int use, const char* run, const char* hostPath, bool includeLast, os2Held* dir) {
    char work[kPathMax];
    if (os2CopyText(work, sizeof work, hostPath) != 0) {
        os2HeldClose(dir);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (!includeLast) os2DropLast(work);
    size_t start = strlen(run) + 1;
    if (start > strlen(work) || strncmp(work, run, start - 1) != 0 || work[start - 1] != '/') {
        os2HeldClose(dir);
        return ERROR_PATH_NOT_FOUND;
    }
    char why[512] = "";
    size_t from = start;
    for (size_t i = start;; i++) {
        if (work[i] != '/' && work[i] != '\0') continue;
        char c = work[i];
        work[i] = '\0';
        APIRET rc = os2WalkBelow(dir, work + from, use == OS2_USE_OWNER ? 0755 : 0, why, sizeof why);
        if (rc != NO_ERROR && why[0] != '\0') recordRefusal("object directory", work, why);
        if (rc != NO_ERROR) return rc;
        work[i] = c;
        if (c == '\0') return NO_ERROR;
        from = i + 1;
    }
}

}  // namespace

int os2IsPipeName(const char* path) {
    if (path == nullptr) return 0;
    return os2IsSep(path[0]) && sameWord(path + 1, "PIPE", 4) && os2IsSep(path[5]);
}

int os2PipeComponentsValid(const char* rest) {
    for (const char* p = rest;;) {
        size_t n = 0;
        while (p[n] != '\0' && !os2IsSep(p[n])) n++;
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return 0;
        if (p[n] == '\0') return 1;
        p += n + 1;
    }
}

APIRET os2RunDir(char* out, size_t outSize) { return runDirFor(OS2_USE_OWNER, out, outSize, nullptr); }

APIRET os2ClientRunDir(char* out, size_t outSize) { return runDirFor(OS2_USE_CLIENT, out, outSize, nullptr); }

char* os2RunDirRefusal(char* out, size_t outSize) {
    if (out != nullptr && outSize > 0) os2CopyText(out, outSize, tRefusal);
    return out;
}

namespace {

// For messages only: the path as named, nothing checked or made.
const int kUseText = -1;

APIRET objectPathFor(int use, const char* name, const char* prefix, char* out, size_t outSize, os2Held* held = nullptr) {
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

    char dir[kPathMax];
    APIRET rc;
    os2Held h;
    os2HeldInit(&h, use);
    if (use == kUseText) {
        bool fromEnv;
        unsigned mode;
        rc = runDirPath(dir, sizeof dir, &fromEnv, &mode);
    } else {
        rc = runDirFor(use, dir, sizeof dir, &h);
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
        os2HeldClose(&h);
        out[0] = '\0';
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (use == kUseText) return NO_ERROR;
    rc = objectDirs(use, dir, out, false, &h);
    if (rc != NO_ERROR) out[0] = '\0';
    if (rc == NO_ERROR && held != nullptr) *held = h;
    else os2HeldClose(&h);
    return rc;
}

}  // namespace

APIRET os2ObjectPath(const char* name, const char* prefix, char* out, size_t outSize) {
    return objectPathFor(OS2_USE_OWNER, name, prefix, out, outSize);
}

APIRET os2ClientObjectPath(const char* name, const char* prefix, char* out, size_t outSize) {
    return objectPathFor(OS2_USE_CLIENT, name, prefix, out, outSize);
}

APIRET os2ClientObjectHeld(const char* name, const char* prefix, char* out, size_t outSize, os2Held* held) {
    return objectPathFor(OS2_USE_CLIENT, name, prefix, out, outSize, held);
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
    char run[kPathMax];
    os2Held h;
    os2HeldInit(&h, OS2_USE_OWNER);
    APIRET rc = runDirFor(OS2_USE_OWNER, run, sizeof run, &h);
    if (rc != NO_ERROR) return rc;
    size_t len = 0;
    bool ok = append(out, outSize, &len, run, strlen(run)) && append(out, outSize, &len, "/", 1);
    for (const char* p = prefix; ok && *p != '\0'; p++) {
        char c = os2Upper(*p);
        ok = append(out, outSize, &len, &c, 1);
    }
    if (!ok) {
        os2HeldClose(&h);
        out[0] = '\0';
        return ERROR_FILENAME_EXCED_RANGE;
    }
    rc = objectDirs(OS2_USE_OWNER, run, out, true, &h);
    if (rc != NO_ERROR) out[0] = '\0';
    os2HeldClose(&h);
    return rc;
}

APIRET os2HoldRunDir(os2Held* held, char* path, size_t pathSize) {
    return runDirFor(OS2_USE_OWNER, path, pathSize, held);
}

APIRET os2HoldObjectParent(const char* hostPath, os2Held* held, const char** leaf) {
    char run[kPathMax];
    os2HeldInit(held, OS2_USE_OWNER);
    APIRET rc = runDirFor(OS2_USE_OWNER, run, sizeof run, held);
    if (rc != NO_ERROR) return rc;
    rc = objectDirs(OS2_USE_OWNER, run, hostPath, false, held);
    if (rc != NO_ERROR) return rc;
    *leaf = strrchr(hostPath, '/') + 1;
    return NO_ERROR;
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
