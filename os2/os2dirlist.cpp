// SPDX-License-Identifier: Apache-2.0
#include "os2/os2dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os2/os2errno.h"
#include "os2/os2trust.h"
#include "os2/os2walk.h"

APIRET os2ListWrittenDir(const char* hostDir, os2DirVisit visit, void* context) {
    if (hostDir == nullptr || visit == nullptr) return ERROR_INVALID_PARAMETER;
    os2Held held;
    os2HeldInit(&held, OS2_USE_OWNER);
    char why[512];
    APIRET rc = os2WalkDir(hostDir, OS2_WALK_WRITE, 0, &held, why, sizeof why);
    // A refusal's reason is recorded before returning, so os2TrustRefusal can explain the
    // ERROR_ACCESS_DENIED.
    if (rc == ERROR_ACCESS_DENIED) os2TrustRecord(why);
    if (rc != NO_ERROR) return rc;
    // The held descriptor only names the directory; its entries are read
    // through one opened from it.
    const int fd = openat(held.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The held descriptor is released once the listing descriptor exists; fdopendir then owns fd,
    // and closedir closes it.
    os2HeldClose(&held);
    if (fd < 0) return os2ApiretFromErrno(errno);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        close(fd);
        return os2ApiretFromErrno(err);
    }
    for (;;) {
        // errno is cleared before each readdir so that a null return with errno still 0 means the
        // end, while a nonzero errno, read after the loop, means a failure.
        errno = 0;
        const struct dirent* e = readdir(dir);
        if (e == nullptr) break;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // A modification time of 2 s and 5 ns gives 2000000005.
        const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (!visit(context, e->d_name, ns)) break;
    }
    const int err = errno;
    closedir(dir);
    return err != 0 ? os2ApiretFromErrno(err) : NO_ERROR;
}
