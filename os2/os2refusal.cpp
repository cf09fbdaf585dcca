// SPDX-License-Identifier: Apache-2.0
// Diagnostics for the operator: refused pipe directories, the profile's
// write path and the holder of a pipe's lock.
#include "os2/os2refusal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "os2/os2internal.h"
#include "os2/os2locks.h"
#include "os2/os2path.h"
#include "os2/os2prf.h"

namespace {

// The answer: where and why, both bounded.
struct Refusal {
    char* where;
    size_t whereSize;
    char* why;
    size_t whySize;
};

// Both texts empty before a diagnosis fills them; false when the caller gave
// no room for them.
bool emptyRefusal(Refusal* r) {
    if (r->where == nullptr || r->why == nullptr || r->whereSize == 0 || r->whySize == 0) return false;
    r->where[0] = '\0';
    r->why[0] = '\0';
    return true;
}

APIRET refuse(Refusal* r, const char* where, const char* format, ...) __attribute__((format(printf, 3, 4)));
APIRET refuse(Refusal* r, const char* where, const char* format, ...) {
    os2CopyText(r->where, r->whereSize, where);
    va_list args;
    va_start(args, format);
    vsnprintf(r->why, r->whySize, format, args);
    va_end(args);
    return NO_ERROR;
}


// This process may create entries in the directory (permissions, a
// read-only file system), judged with its effective ids as the real calls
// are. 0, or the errno that says why not.
int creatableIn(const char* dir) {
    return faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// A path that does not exist yet: the nearest ancestor that does must be a
// directory this process may create entries in. NO_ERROR with a reason, or
// ERROR_FILE_NOT_FOUND when the path could be made.
APIRET missingPath(Refusal* r, const char* path, const char* what) {
    char ancestor[kPathMax];
    if (os2CopyText(ancestor, sizeof ancestor, path) != 0) return ERROR_FILE_NOT_FOUND;
    for (;;) {
        if (strchr(ancestor, '/') == nullptr) os2CopyText(ancestor, sizeof ancestor, ".");
        else os2DropLast(ancestor);
        struct stat st;
        if (stat(ancestor, &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return refuse(r, ancestor, "not a directory, so %s %s cannot be created", what, path);
            int err = creatableIn(ancestor);
            if (err != 0)
                return refuse(r, ancestor, "cannot create %s %s here: %s", what, path, strerror(err));
            return ERROR_FILE_NOT_FOUND;
        }
        if (errno != ENOENT && errno != ENOTDIR) return refuse(r, ancestor, "%s", strerror(errno));
        if (strcmp(ancestor, "/") == 0 || strcmp(ancestor, ".") == 0) return ERROR_FILE_NOT_FOUND;
    }
}

// The run directory's rules (os2path.h), each refusal with its remedy.
APIRET runDirRefusal(Refusal* r, const char* dir, int fromEnv) {
    // Relative to whatever directory the process was started in: a lasting
    // cause, whatever exists there now.
    if (dir[0] != '/')
        return refuse(r, dir, "a relative path; KXRUNDIR must name a directory from / on, such as /run/netjob-%u",
                      (unsigned)geteuid());
    struct stat st;
    if (lstat(dir, &st) != 0) {
        if (errno == ENOENT) return missingPath(r, dir, "the named-object directory");
        return refuse(r, dir, "%s", strerror(errno));
    }
    // The layer's own rule decides; the lines below only put its refusal
    // in words an operator can act on.
    char why[512];
    const bool trusted = os2CheckDirTrust(dir, OS2_USE_OWNER, why, sizeof why) == NO_ERROR;
    if (S_ISLNK(st.st_mode) && !trusted) {
        char owner[128];
        os2UserText(st.st_uid, owner, sizeof owner);
        return refuse(r, dir,
                      "a symbolic link of %s; the named-object directory must be a real directory or a link of "
                      "root's or of the user who serves the pipes",
                      owner);
    }
    if (S_ISLNK(st.st_mode) && stat(dir, &st) != 0) return refuse(r, dir, "%s", strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse(r, dir, "not a directory");
    if (trusted) return ERROR_FILE_NOT_FOUND;
    const unsigned mode = (unsigned)(st.st_mode & 07777);
    char owner[128], self[128], group[128];
    os2UserText(st.st_uid, owner, sizeof owner);
    os2UserText(geteuid(), self, sizeof self);
    os2GroupText(st.st_gid, group, sizeof group);
    // Another user's directory may be in use by that user's server: the
    // remedy never touches it.
    if (!fromEnv && st.st_uid != geteuid() && st.st_uid != 0)
        return refuse(r, dir,
                      "belongs to %s, not to %s; a default location must be the user's own: "
                      "run netjob as that user, or set KXRUNDIR to a directory of %s",
                      owner, self, geteuid() == 0 ? "root's own" : "your own");
    if (mode & S_IWOTH)
        return refuse(r, dir, "writable by others (mode %04o); only its owner may write into it: chmod o-w %s", mode, dir);
    if (mode & S_IWGRP)
        return refuse(r, dir,
                      "%s may write into it (mode %04o); only its owner may: chmod g-w %s",
                      group, mode, dir);
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return refuse(r, dir,
                      "belongs to %s, neither root nor %s, who serves the pipes: run netjob as that user, "
                      "or set KXRUNDIR to a directory of your own",
                      owner, self);
    return refuse(r, dir, "%s", why);
}

// "user netjob (uid 999) and members of group lp (gid 7)": who may use a
// file with this mode, owner and group (their texts), for the permission
// bit (2 write, 1 enter) that use needs.
void whoMayText(mode_t mode, const char* owner, const char* group, unsigned bit, char* out, size_t size) {
    const bool u = (mode & (bit << 6)) != 0, g = (mode & (bit << 3)) != 0, o = (mode & bit) != 0;
    if (o) snprintf(out, size, "everybody");
    else if (u && g) snprintf(out, size, "only %s and members of %s", owner, group);
    else if (u) snprintf(out, size, "only %s", owner);
    else if (g) snprintf(out, size, "only members of %s", group);
    else snprintf(out, size, "nobody but root");
}

// The refusal of one path that this process may not use as it needs (bit:
// 2 write, 1 enter); what names the use.
APIRET accessRefusal(Refusal* r, const char* path, const struct stat& st, unsigned bit, const char* what) {
    char owner[128], group[128], self[128], who[300];
    os2UserText(st.st_uid, owner, sizeof owner);
    os2GroupText(st.st_gid, group, sizeof group);
    os2UserText(geteuid(), self, sizeof self);
    whoMayText(st.st_mode, owner, group, bit, who, sizeof who);
    return refuse(r, path, "permission denied: it belongs to %s, %s, mode %04o: %s may %s it; this runs as %s%s%s",
                  owner, group, (unsigned)(st.st_mode & 07777), who, what, self,
                  os2InGroup(st.st_gid) ? ", a member of " : ", not a member of ", group);
}

}  // namespace

APIRET os2PipeSocketGroup(PCSZ pipeName, char* group, size_t groupSize, BOOL* member) {
    if (pipeName == nullptr || group == nullptr || groupSize == 0 || member == nullptr) return ERROR_INVALID_PARAMETER;
    group[0] = '\0';
    *member = FALSE;
    if (!os2IsPipeName(pipeName)) return ERROR_INVALID_PARAMETER;
    char socketPath[kPathMax];
    if (os2ObjectPathText(pipeName, "PIPE", socketPath, sizeof socketPath) != NO_ERROR) return ERROR_INVALID_PARAMETER;
    struct stat st;
    if (stat(socketPath, &st) != 0) return ERROR_FILE_NOT_FOUND;
    struct group* gr = getgrgid(st.st_gid);
    if (gr != nullptr) os2CopyText(group, groupSize, gr->gr_name);
    else snprintf(group, groupSize, "%u", (unsigned)st.st_gid);
    *member = os2InGroup(st.st_gid) ? TRUE : FALSE;
    return NO_ERROR;
}

APIRET os2PipeClientRefusal(PCSZ pipeName, char* where, size_t whereSize, char* why, size_t whySize) {
    Refusal r = {where, whereSize, why, whySize};
    if (pipeName == nullptr || !emptyRefusal(&r)) return ERROR_INVALID_PARAMETER;
    if (!os2IsPipeName(pipeName)) return ERROR_INVALID_PARAMETER;
    char socketPath[kPathMax];
    if (os2ObjectPathText(pipeName, "PIPE", socketPath, sizeof socketPath) != NO_ERROR) return ERROR_INVALID_PARAMETER;
    char dir[kPathMax];
    int fromEnv = 0;
    if (os2RunDirName(dir, sizeof dir, &fromEnv) != NO_ERROR) return ERROR_INVALID_PARAMETER;
    const size_t dirLength = strlen(dir);
    const bool below = strncmp(socketPath, dir, dirLength) == 0 && socketPath[dirLength] == '/';

    // A port nobody serves is that first, whatever else would refuse this
    // process: as far as it can look, the socket must exist.
    struct stat st;
    if (stat(socketPath, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        char part[kPathMax];
        os2CopyText(part, sizeof part, socketPath);
        // The nearest missing step, for the message.
        for (;;) {
            char* slash = strrchr(part, '/');
            if (slash == nullptr || slash == part) break;
            *slash = '\0';
            if (stat(part, &st) == 0) {
                *slash = '/';
                break;
            }
        }
        refuse(&r, part, strcmp(part, socketPath) == 0 ? "no such socket: no netjob serves this pipe"
                                                       : "does not exist: no netjob serves this pipe");
        return ERROR_FILE_NOT_FOUND;
    }

    char runDir[kPathMax];
    if (os2ClientRunDir(runDir, sizeof runDir) == ERROR_ACCESS_DENIED) {
        char reason[512];
        os2RunDirRefusal(reason, sizeof reason);
        return refuse(&r, dir, "%s", reason[0] ? reason : "refused by the run directory's rule");
    }
    // Each directory from the run directory down, then the socket: the
    // first that refuses this process is the answer.
    char part[kPathMax];
    for (size_t i = below ? dirLength : 1;; i++) {
        const bool last = socketPath[i] == '\0';
        if (!last && socketPath[i] != '/') continue;
        memcpy(part, socketPath, i);
        part[i] = '\0';
        if (stat(part, &st) != 0) return refuse(&r, part, "%s", strerror(errno));
        if (!last) {
            if (!S_ISDIR(st.st_mode)) return refuse(&r, part, "not a directory: no netjob serves this pipe");
            if (faccessat(AT_FDCWD, part, X_OK, AT_EACCESS) != 0 && errno == EACCES)
                return accessRefusal(&r, part, st, 1, "enter");
            continue;
        }
        if (!S_ISSOCK(st.st_mode)) return refuse(&r, part, "not a socket: no netjob serves this pipe");
        if (faccessat(AT_FDCWD, part, W_OK, AT_EACCESS) != 0 && errno == EACCES)
            return accessRefusal(&r, part, st, 2, "use");
        return ERROR_NO_DATA;
    }
}

APIRET os2PipeRefusal(PCSZ pipeName, char* where, size_t whereSize, char* why, size_t whySize) {
    Refusal r = {where, whereSize, why, whySize};
    if (pipeName == nullptr || !emptyRefusal(&r)) return ERROR_INVALID_PARAMETER;
    if (!os2IsPipeName(pipeName)) return refuse(&r, pipeName, "not a pipe name: it must begin with \\PIPE\\");
    if (!os2PipeComponentsValid(pipeName + 6))
        return refuse(&r, pipeName, "not a pipe name that can be served: no part of it may be empty, \".\" or \"..\"");

    char dir[kPathMax];
    int fromEnv = 0;
    if (os2RunDirName(dir, sizeof dir, &fromEnv) != NO_ERROR) return ERROR_FILE_NOT_FOUND;
    APIRET rc = runDirRefusal(&r, dir, fromEnv);
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    struct stat st;
    if (lstat(dir, &st) != 0) return ERROR_FILE_NOT_FOUND;  // would be made

    // The directory passed: the way below it to the socket. Mapping the name
    // now creates nothing, as the directory exists.
    char socketPath[kPathMax];
    if (os2ObjectPath(pipeName, "PIPE", socketPath, sizeof socketPath) != NO_ERROR) return ERROR_FILE_NOT_FOUND;
    char part[kPathMax];
    for (size_t i = strlen(dir) + 1; socketPath[i] != '\0'; i++) {
        if (socketPath[i] != '/') continue;
        memcpy(part, socketPath, i);
        part[i] = '\0';
        if (lstat(part, &st) != 0) {
            if (errno == ENOENT) return missingPath(&r, part, "the directory");
            return refuse(&r, part, "%s", strerror(errno));
        }
        if (!S_ISDIR(st.st_mode)) return refuse(&r, part, "not a directory, so the pipe's socket cannot be made below it");
    }
    if (lstat(socketPath, &st) == 0 && !S_ISSOCK(st.st_mode))
        return refuse(&r, socketPath,
                      "in the pipe's place but not a socket, so it is left alone: remove it if nothing needs it");
    char* slash = strrchr(socketPath, '/');
    *slash = '\0';
    int err = creatableIn(socketPath);
    if (err != 0) return refuse(&r, socketPath, "cannot create the pipe's socket here: %s", strerror(err));
    return ERROR_FILE_NOT_FOUND;
}

ULONG os2PipeHolder(PCSZ pipeName) {
    if (pipeName == nullptr) return 0;
    char socketPath[kPathMax];
    if (os2ObjectPath(pipeName, "PIPE", socketPath, sizeof socketPath) != NO_ERROR) return 0;
    // The file whose lock DosCreateNPipe holds while the pipe exists.
    char lockPath[kPathMax + 8];
    snprintf(lockPath, sizeof lockPath, "%s.lock", socketPath);
    struct stat st;
    if (stat(lockPath, &st) != 0) return 0;

    long pid = 0;
    return os2FlockHolder(st.st_dev, st.st_ino, &pid) == 1 ? (ULONG)pid : 0;
}

APIRET os2ProfileRefusal(char* where, size_t whereSize, char* why, size_t whySize) {
    Refusal r = {where, whereSize, why, whySize};
    if (!emptyRefusal(&r)) return ERROR_INVALID_PARAMETER;
    char path[kPathMax];
    APIRET rc = os2ProfilePath(path, sizeof path);
    if (rc != NO_ERROR) {
        os2CopyText(where, whereSize, "KXPROFILE");
        return rc;
    }
    char dir[kPathMax];
    os2CopyText(dir, sizeof dir, path);
    if (strchr(dir, '/') == nullptr) os2CopyText(dir, sizeof dir, ".");
    else os2DropLast(dir);

    struct stat st;
    if (stat(dir, &st) != 0) {
        if (errno == ENOENT) return missingPath(&r, dir, "the profile's directory");
        return refuse(&r, dir, "%s", strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return refuse(&r, dir, "not a directory");

    // The writer locks "<profile>.lock", then writes a temporary file beside
    // the profile and renames it over the profile.
    char lockPath[kPathMax + 8];
    snprintf(lockPath, sizeof lockPath, "%s.lock", path);
    int fd = open(lockPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) close(fd);
    else if (errno != ENOENT) return refuse(&r, lockPath, "%s", strerror(errno));
    int err = creatableIn(dir);
    if (err != 0) return refuse(&r, dir, "cannot create a file here: %s", strerror(err));

    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return refuse(&r, path, "a directory, not a profile file: move it away, or set KXPROFILE to a file");
        // A FIFO or device in the profile's place is never opened: the open
        // alone could wait forever.
        if (!S_ISREG(st.st_mode))
            return refuse(&r, path, "no regular file, so it is not read as the profile: move it away, or set "
                                    "KXPROFILE to a file");
    }
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
        return refuse(&r, path, "%s", strerror(errno));
    }
    close(fd);
    ULONG size = 0;
    if (!PrfQueryProfileData(HINI_SYSTEMPROFILE, nullptr, nullptr, nullptr, &size))
        return refuse(&r, path, "does not read as a profile (damaged?): mend it, or move it away to start afresh");
    return ERROR_FILE_NOT_FOUND;
}
