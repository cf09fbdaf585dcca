// Platform paths on the host file system, and the named-object directory.
#include "os2/os2path.h"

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

APIRET runDirFor(int use, char* out, size_t outSize) {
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
    char work[kPathMax];
    if (os2CopyText(work, sizeof work, hostPath) != 0) return ERROR_FILENAME_EXCED_RANGE;
    if (!includeLast) os2DropLast(work);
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

    char dir[kPathMax];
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
    char run[kPathMax];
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
    char work[kPathMax];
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
