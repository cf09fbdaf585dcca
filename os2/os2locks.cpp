// SPDX-License-Identifier: Apache-2.0
// The kernel's table of file locks: one reader and one matching rule.
#include "os2/os2locks.h"

#include <sys/sysmacros.h>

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

int os2FlockHolder(dev_t dev, ino_t ino, long* pid) {
    *pid = 0;
    FILE* f = fopen("/proc/locks", "re");
    if (f == nullptr) return -1;
    std::string table;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) table.append(buf, n);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) return -1;
    return os2FlockHolderIn(table.c_str(), dev, ino, pid);
}
