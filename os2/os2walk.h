// SPDX-License-Identifier: Apache-2.0
// The way to every path the server writes or creates, reached through held
// directory descriptors, so that what the trust rule (os2trust.h) decided
// is what gets written.
//
// A rule decided on a path and an open that walks the same string again
// are two walks: between them, whoever may rename entries in a directory
// on the way can swap a directory or put a link in its place, and the open
// then lands in the attacker's directory or wherever his link points. Here
// there is one walk. Each component is opened from the descriptor of the
// one before (openat with O_PATH | O_NOFOLLOW), judged on the descriptor
// (fstat) by the rule, and held; a link is followed only where the rule
// allows it (root's or the server user's), and then the walk goes on from
// its target, component by component, with the same checks. The file is
// then created or opened, renamed or removed relative to the last held
// descriptor (openat, renameat, unlinkat), and a missing directory is made
// there (mkdirat) and held before anything goes into it.
//
// Every writer above the platform layer reaches its files through the
// platform's calls that rest on this walk: os2SOpen with OS2_O_TRUSTED (and
// so kxOpen/kxOpenFd for writing), os2ReplaceFile, os2TrustMakeDirs,
// os2RemoveWritten; the system profile (os2prf.h), its lock and its
// replacement, and the run directory and its objects (pipes' sockets and
// lock files, semaphore and shared-memory files) hold their directory the
// same way (os2path.h).
#ifndef OS2_OS2WALK_H
#define OS2_OS2WALK_H

#include <sys/types.h>

#include <cstddef>

#include "os2def.h"
#include "os2internal.h"

// How the walk judges the directory it ends at (the ones on the way may be
// shared: sticky, or root's and writable by a system group).
#define OS2_WALK_PRIVATE 0  // kept to the caller: the run directory, its object directories
#define OS2_WALK_WRITE 1    // files are written into it; it may be shared

// A directory reached by the walk and passed by the rule, held open.
struct os2Held {
    int fd;      // O_PATH descriptor of the directory; -1 when none is held
    int use;     // OS2_USE_OWNER or OS2_USE_CLIENT (os2trust.h)
    int shared;  // others may create entries in it: files there are judged one by one
    int err;     // after a failure: the host's errno behind it (ENOENT, ENOTDIR...), else 0
    int haveForeign;  // a client's walk has accepted one user besides root and itself
    uid_t foreign;
    char path[kPathMax];  // the directory's path with links resolved, for messages
};

// An empty holder (fd -1) for the given use.
void os2HeldInit(os2Held* held, int use);
// Closes what it holds; safe on an empty one.
void os2HeldClose(os2Held* held);

// Walks hostDir (absolute; a relative path is taken from the current
// directory) and holds it when every directory on the way and the
// directory itself pass the rule for last (OS2_WALK_*). makeMode: 0 to make
// nothing; else the mode each missing directory is made with (whatever the
// umask), each made in a directory already held and passed. NO_ERROR;
// ERROR_ACCESS_DENIED when the rule refuses, why (may be null) naming the
// component ("/srv/x is writable by its group lp (gid 7) (mode 0775)");
// ERROR_PATH_NOT_FOUND when a component is missing or no directory;
// ERROR_FILENAME_EXCED_RANGE; or a mapped errno. On failure nothing is held.
APIRET os2WalkDir(const char* hostDir, int last, unsigned makeMode, os2Held* held, char* why, size_t whySize);

// Goes on from a held directory down the relative path rel, each
// directory judged as one kept to the caller (OS2_WALK_PRIVATE), making
// missing ones with makeMode (0: none). On success held holds the end; on
// failure it holds nothing. Results as os2WalkDir.
APIRET os2WalkBelow(os2Held* held, const char* rel, unsigned makeMode, char* why, size_t whySize);

// A file the server writes, reached through its held directory.
struct os2WalkFile {
    os2Held dir;          // its directory, held (OS2_WALK_WRITE)
    int created;          // O_EXCL was added: the file must be new
    char name[256];       // its name in dir
    char path[kPathMax];  // its absolute path as given, for messages
};

// Before creating or opening a file for writing: walks its directory by
// the rule and, when the directory is shared, judges the file there
// (without following a link) and adds O_NOFOLLOW, and O_EXCL when the file
// is missing and O_CREAT is asked for. The caller then opens
// openat(f->dir.fd, f->name, ...) and closes f with os2WalkFileClose.
// NO_ERROR; ERROR_ACCESS_DENIED when refused (os2TrustRefusal says why);
// another code when the directory is missing or unreadable (f->dir.err has
// the errno). Clears the thread's refusal first.
APIRET os2WalkToFile(const char* hostPath, int* hostFlags, os2WalkFile* f);
// As os2WalkToFile, for a file opened again and again (a log, opened for
// each line): the directory's walk is kept, held open, and the next call
// for a file in the same directory (the same text) takes it up instead of
// walking again; a call for another directory walks and keeps that one.
// The held descriptor stays with the directory that was judged, wherever
// it is renamed: a directory swapped in under its name is never used. A
// file in a shared directory is still judged at every open. One walk is
// kept per process.
APIRET os2WalkToFileKept(const char* hostPath, int* hostFlags, os2WalkFile* f);
// After the open: in a shared directory the descriptor must be a regular
// file of the server's user with one link. NO_ERROR, or ERROR_ACCESS_DENIED
// with the refusal recorded (the caller closes fd and writes nothing).
APIRET os2WalkCheckOpened(int fd, const os2WalkFile* f);
void os2WalkFileClose(os2WalkFile* f);

// Opens the file name in a directory the walk holds (OS2_WALK_WRITE) with
// hostFlags (O_CLOEXEC is added) and mode, as os2WalkToFile and
// os2WalkCheckOpened judge a file: in a shared directory without following
// a link, made only new (O_EXCL), and used only when it is a regular file
// of the server's user (an editor's: or of the directory's owner) with one
// link. path is the file's path, for the refusal. The descriptor, or -1
// with errno: EACCES when refused (os2TrustRefusal says why).
int os2HeldOpen(const os2Held* dir, const char* path, const char* name, int hostFlags, unsigned mode);

// Creates "<name>.XXXXXX" new (mode 0600) in a held directory, the letters
// random as mkstemp's, so that a reader's "*.ext" pattern never matches it:
// the file to write before it is renamed over name. The descriptor, or -1
// with errno; temp receives the name.
int os2HeldTemp(const os2Held* dir, const char* name, char* temp, size_t tempSize);

// An AF_UNIX address for the entry name in a held directory, reached
// through the directory's descriptor ("/proc/self/fd/N/name"), so that a
// bind or connect never walks the path again. 0, or -1 (ENAMETOOLONG).
int os2HeldSocketPath(const os2Held* held, const char* name, char* out, size_t outSize);

// The thread's last refusal by the rule (os2TrustRefusal reads it): set,
// and cleared before a check.
void os2TrustRecord(const char* why);
void os2TrustClear(void);

#endif
