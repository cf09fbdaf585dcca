// SPDX-License-Identifier: Apache-2.0
// Host errno values translated into the platform's return codes: the one
// table of the layer.
//
// Where the platform has two codes for one host failure, the row takes the
// one the platform itself returns for that case and, between equals, the one
// the support library's code table knows, so that the failure reads with a
// meaningful text instead of being recorded as unknown.
#include "os2/os2errno.h"

#include <cerrno>
#include <cstring>

#include "os2/os2internal.h"
#include "os2/os2sock.h"

namespace {

struct ErrnoRow {
    int hostErrno;
    APIRET rc;
};

const ErrnoRow kErrnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    // POSIX says ENOTDIR when a directory of the path is a file; the
    // platform calls every broken directory part "path not found".
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    // Too many symbolic links: the path cannot be followed to its end.
    {ELOOP, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    // Writing to a read-only file system: the platform answers a write open
    // there with "access denied" (its write-protect code is for media).
    {EROFS, ERROR_ACCESS_DENIED},
    // Opening a directory as a file, and removing a directory that still
    // holds files, are both "access denied" on the platform.
    {EISDIR, ERROR_ACCESS_DENIED},
    {ENOTEMPTY, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    // A file or device that another user holds (a running program's file,
    // a busy device): the platform's "in use by another process".
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EINTR, ERROR_INTERRUPT},
    {EPIPE, ERROR_BROKEN_PIPE},
    // The pipe's other end went away mid-conversation: a broken pipe too.
    {ECONNRESET, ERROR_BROKEN_PIPE},
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED},
    // Only the local pipe connect produces this here (sockets report through
    // sock_errno): a socket file that nobody listens on is a pipe that does
    // not exist.
    {ECONNREFUSED, ERROR_FILE_NOT_FOUND},
    // A non-blocking handle with nothing to give: the platform's "no data".
    {EAGAIN, ERROR_NO_DATA},
    // Too long a name is an invalid name; the platform's own "file name
    // exceeds range" code has no text in the library's table.
    {ENAMETOOLONG, ERROR_INVALID_NAME},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOSPC, ERROR_DISK_FULL},
    {EFAULT, ERROR_INVALID_ADDRESS},
    {ESRCH, ERROR_INVALID_PROCID},
    {EOWNERDEAD, ERROR_SEM_OWNER_DIED},
    {EDEADLK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
};

// The calling thread's last translation: several errno values share one
// platform code (ERROR_INVALID_FUNCTION above all), so the errno is kept to
// name the real cause when that code reaches the library without a text.
thread_local int lastErrno = 0;
thread_local APIRET lastRc = NO_ERROR;

APIRET translate(int hostErrno) {
    if (hostErrno == 0) return NO_ERROR;
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.hostErrno == hostErrno) return row.rc;
    }
    return ERROR_INVALID_FUNCTION;
}

}  // namespace

APIRET os2ApiretFromErrno(int hostErrno) {
    const APIRET rc = translate(hostErrno);
    lastErrno = hostErrno;
    lastRc = rc;
    return rc;
}

int os2SysRcText(long sysrc, char* text, size_t size) {
    if (text == nullptr || size == 0) return 1;
    text[0] = '\0';
    int hostErrno = 0;
    if (sysrc >= SOCEUNKNOWNBASE) hostErrno = (int)(sysrc - SOCEUNKNOWNBASE);
    else if (sysrc > SOCEBASEERR) hostErrno = os2HostErrnoFromBsd((int)(sysrc - SOCEBASEERR));
    else if (sysrc > 0 && lastErrno != 0 && (long)lastRc == sysrc) hostErrno = lastErrno;
    if (hostErrno <= 0) return 1;
    // The GNU strerror_r: its text may be a static one instead of buf.
    char buf[128];
    const char* words = strerror_r(hostErrno, buf, sizeof buf);
    if (words == nullptr || words[0] == '\0') return 1;
    os2CopyText(text, size, words);
    return 0;
}

int os2ErrnoTableSize(void) { return (int)(sizeof kErrnoTable / sizeof kErrnoTable[0]); }

int os2ErrnoTableRow(int index, int* hostErrno, APIRET* rc) {
    if (index < 0 || index >= os2ErrnoTableSize()) return -1;
    if (hostErrno != nullptr) *hostErrno = kErrnoTable[index].hostErrno;
    if (rc != nullptr) *rc = kErrnoTable[index].rc;
    return 0;
}
