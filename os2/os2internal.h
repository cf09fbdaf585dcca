// SPDX-License-Identifier: Apache-2.0
// Private helpers of the platform layer core (paths, files, processes,
// system services): small host idioms written once. Not a contract for code
// above the platform layer.
#ifndef OS2_OS2INTERNAL_H
#define OS2_OS2INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

// The size of a host path buffer: Linux's PATH_MAX, the longest path its
// calls take.
const size_t kPathMax = 4096;

// Bounded copy into a fixed-size text: at most outSize-1 bytes, always
// terminated (when outSize > 0). Returns 0 when src fitted, -1 when cut.
inline int os2CopyText(char* out, size_t outSize, const char* src) {
    if (outSize == 0) return -1;
    size_t n = strlen(src);
    int cut = 0;
    if (n >= outSize) {
        n = outSize - 1;
        cut = -1;
    }
    memcpy(out, src, n);
    out[n] = '\0';
    return cut;
}

// Repeats a host call while a signal interrupts it before it did anything
// (the calls it wraps have no partial effect when they fail with EINTR).
template <class Call>
inline auto os2RetryEintr(Call call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

// flock() that a signal handler does not end early.
inline int os2Flock(int fd, int op) {
    return os2RetryEintr([&] { return flock(fd, op); });
}

// close() that keeps errno, for clean-up paths that report an earlier error.
inline void os2CloseSaveErrno(int fd) {
    if (fd < 0) return;
    int saved = errno;
    close(fd);
    errno = saved;
}

// ASCII-only case folding: platform names are case-blind, but the host
// locale must not change what a name means.
inline char os2Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
inline bool os2IsSep(char c) { return c == '\\' || c == '/'; }

// Drops the last component of a host path that has at least one ("/a/b" ->
// "/a", "/a" -> "/"); a path without a slash is left as it is.
inline void os2DropLast(char* path) {
    char* slash = strrchr(path, '/');
    if (slash == nullptr) return;
    if (slash == path) path[1] = '\0';
    else *slash = '\0';
}

// "user netjob (uid 999)" and "group lp (gid 7)" for refusals that name
// who owns what; the number alone when the account is unknown.
inline void os2UserText(uid_t uid, char* out, size_t size) {
    struct passwd* pw = getpwuid(uid);
    if (pw != nullptr) snprintf(out, size, "user %s (uid %u)", pw->pw_name, (unsigned)uid);
    else snprintf(out, size, "uid %u", (unsigned)uid);
}
inline void os2GroupText(gid_t gid, char* out, size_t size) {
    struct group* gr = getgrgid(gid);
    if (gr != nullptr) snprintf(out, size, "group %s (gid %u)", gr->gr_name, (unsigned)gid);
    else snprintf(out, size, "gid %u", (unsigned)gid);
}

// Whether this process belongs to group gid, as its effective or one of its
// supplementary groups (however many it has). Defined in os2trust.cpp.
bool os2InGroup(gid_t gid);

// Starts path with posix_spawn as a fresh program: no signal blocked, every
// signal at its default (extraFlags adds spawn flags, e.g. a session of its
// own). 0 with *pid; -1 when the attributes cannot be had; else the spawn's
// errno.
int os2SpawnFresh(pid_t* pid, const char* path, char* const* argv, char* const* envp, short extraFlags);

// Whether fd is a descriptor this layer opened and has not seen closed (the
// registry of os2file.cpp): such a one needs no look of the host's.
bool os2FdRegistered(int fd);

#endif
