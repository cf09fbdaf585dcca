// SPDX-License-Identifier: Apache-2.0
// Whether a named pipe is being served: the kernel's table of file locks
// (/proc/locks) is searched for a flock on the pipe's liveness lock file.
// Reading the table takes no lock, so a server that starts meanwhile never
// finds its name busy because of us.
#include "os2/os2pipeprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os2/os2internal.h"
#include "os2/os2locks.h"
#include "os2/os2path.h"

int os2NPipeServed(PCSZ name) {
    char path[512];
    APIRET rc = os2ClientObjectPath(name, "PIPE", path, sizeof path);
    if (rc == ERROR_PATH_NOT_FOUND) return 0;
    if (rc != NO_ERROR) return -1;
    char lockPath[600];
    int n = snprintf(lockPath, sizeof lockPath, "%s.lock", path);
    if (n < 0 || (size_t)n >= sizeof lockPath) return -1;
    struct stat st;
    if (lstat(lockPath, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode)) return 0;
    long pid = 0;
    return os2FlockHolder(st.st_dev, st.st_ino, &pid);
}
