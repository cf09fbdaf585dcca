// SPDX-License-Identifier: Apache-2.0
// Replacing a small file whole: temporary file, write, rename, all in the
// file's directory as the walk holds it (os2walk.h).
#include "os2/os2replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2path.h"
#include "os2/os2walk.h"

APIRET os2ReplaceFile(const char* path, const void* data, ULONG length, unsigned mode) {
    if (path == nullptr || (data == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
    char host[kPathMax];
    APIRET rc = os2HostPath(path, host, sizeof host);
    if (rc != NO_ERROR) return rc;
    // The file's directory and, where others may write it, the file the
    // rename would replace must pass the trust rule; everything after
    // happens in the directory the walk holds.
    int probeFlags = O_WRONLY | O_CREAT;
    os2WalkFile target;
    rc = os2WalkToFile(host, &probeFlags, &target);
    if (rc != NO_ERROR) return rc;
    char temp[sizeof target.name + 8];
    int fd = os2HeldTemp(&target.dir, target.name, temp, sizeof temp);
    if (fd < 0) {
        rc = os2ApiretFromErrno(errno);
        os2WalkFileClose(&target);
        return rc;
    }
    int err = 0;
    // The mode is set on the descriptor, so the umask does not narrow it.
    if (fchmod(fd, (mode_t)(mode & 07777)) != 0) err = errno;
    const char* p = static_cast<const char*>(data);
    ULONG left = length;
    while (err == 0 && left > 0) {
        ssize_t w = os2RetryEintr([&] { return write(fd, p, left); });
        if (w < 0) {
            err = errno;
        } else {
            p += w;
            left -= (ULONG)w;
        }
    }
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && renameat(target.dir.fd, temp, target.dir.fd, target.name) != 0) err = errno;
    if (err != 0) unlinkat(target.dir.fd, temp, 0);
    os2WalkFileClose(&target);
    return err != 0 ? os2ApiretFromErrno(err) : NO_ERROR;
}
