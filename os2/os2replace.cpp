// Replacing a small file whole: temporary file, write, rename.
#include "os2/os2replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2path.h"
#include "os2/os2trust.h"

APIRET os2ReplaceFile(const char* path, const void* data, ULONG length, unsigned mode) {
    if (path == nullptr || (data == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
    char host[kPathMax];
    APIRET rc = os2HostPath(path, host, sizeof host);
    if (rc != NO_ERROR) return rc;
    // The file's directory and, where others may write it, the file the
    // rename would replace must pass the trust rule.
    int probeFlags = O_WRONLY | O_CREAT;
    os2TrustOpen trust = {0, 0, 0};
    rc = os2TrustBeforeOpen(host, &probeFlags, &trust);
    if (rc != NO_ERROR) return rc;
    char temp[kPathMax + 8];
    int n = snprintf(temp, sizeof temp, "%s.XXXXXX", host);
    if (n < 0 || (size_t)n >= sizeof temp) return ERROR_FILENAME_EXCED_RANGE;

    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return os2ApiretFromErrno(errno);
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
    if (err == 0 && rename(temp, host) != 0) err = errno;
    if (err != 0) {
        unlink(temp);
        return os2ApiretFromErrno(err);
    }
    return NO_ERROR;
}
