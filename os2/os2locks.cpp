// SPDX-License-Identifier: Apache-2.0
// The kernel's table of file locks: one reader and one matching rule.
#include "os2/os2locks.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int os2FlockHolderIn(const char* table, dev_t dev, ino_t ino, long* pid) {
    *pid = 0;
    if (table == nullptr) return -1;
    long exact = 0, other = 0;
    bool haveExact = false;
    int others = 0;
    for (const char* line = table; *line != '\0';) {
        const char* end = strchr(line, '\n');
        const size_t n = end != nullptr ? size_t(end - line) : strlen(line);
        char text[512];
        snprintf(text, sizeof text, "%.*s", int(n < sizeof text ? n : sizeof text - 1), line);
        line += n + (end != nullptr ? 1 : 0);
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953538 0 EOF"; a waiter's
        // line has "->" after the number and holds nothing.
        char kind[16];
        if (sscanf(text, "%*d: %15s", kind) != 1 || strcmp(kind, "FLOCK") != 0) continue;
        long holder = 0;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        if (sscanf(text, "%*d: %*s %*s %*s %ld %x:%x:%llu", &holder, &maj, &min, &inode) != 4) continue;
        if (inode != (unsigned long long)ino) continue;
        if (maj == major(dev) && min == minor(dev)) {
            haveExact = true;
            exact = holder;
        } else {
            other = holder;
            others++;
        }
    }
    if (haveExact) {
        *pid = exact > 0 ? exact : 0;
        return 1;
    }
    if (others == 0) return 0;
    if (others > 1) return -1;
    *pid = other > 0 ? other : 0;
    return 1;
}

// Reads the whole table; *pieces receives the number of reads that gave
// text. The kernel hands it out a page at a time and lets the locks change
// between the pages, so only a table read in one piece is one moment's.
static bool ReadLockTable(std::string* table, int* pieces) {
    table->clear();
    *pieces = 0;
    const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        table->append(buf, static_cast<size_t>(n));
        ++*pieces;
    }
}

int os2FlockHolder(dev_t dev, ino_t ino, long* pid) {
    *pid = 0;
    // A lock released in front of a held one between two pieces moves the
    // held one's line into the piece already read: it goes unseen. A held
    // lock stays held, so a table in pieces that misses it is read again;
    // each reading that finds it saw it held.
    const int kReadings = 8;
    std::string table;
    int found = -1;
    for (int reading = 0; reading < kReadings; ++reading) {
        int pieces = 0;
        if (!ReadLockTable(&table, &pieces)) return -1;
        found = os2FlockHolderIn(table.c_str(), dev, ino, pid);
        if (found == 1 || pieces <= 1) return found;
    }
    return found;
}
