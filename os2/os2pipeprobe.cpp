// Whether a named pipe is being served: the kernel's table of file locks
// (/proc/locks) is searched for a flock on the pipe's liveness lock file.
// Reading the table takes no lock, so a server that starts meanwhile never
// finds its name busy because of us.
#include "os2/os2pipeprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os2/os2internal.h"
#include "os2/os2path.h"

namespace {

// 1 when /proc/locks lists a flock held (not waited for) on the file with
// device dev and inode ino, 0 when not, -1 when the table cannot be read.
int flockHeldOn(dev_t dev, ino_t ino) {
    FILE* f = fopen("/proc/locks", "re");
    if (f == nullptr) return -1;
    char line[512];
    int found = 0;
    while (found == 0 && fgets(line, sizeof line, f) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953538 0 EOF"; a waiter's
        // line has "->" after the number.
        char kind[16], mode[16], access[16];
        unsigned maj, min;
        unsigned long long inode;
        long pid;
        if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &inode) != 7)
            continue;
        if (strcmp(kind, "FLOCK") != 0) continue;
        if (maj == major(dev) && min == minor(dev) && (ino_t)inode == ino) found = 1;
    }
    fclose(f);
    return found;
}

}  // namespace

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
    return flockHeldOn(st.st_dev, st.st_ino);
}
