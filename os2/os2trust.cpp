// SPDX-License-Identifier: Apache-2.0
// The trust rule for every path the server writes or creates (os2trust.h).
// The rule's judgement and the walk that applies it live in os2walk.cpp.
#include "os2/os2trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2path.h"
#include "os2/os2walk.h"

bool os2InGroup(gid_t gid) {
    if (getegid() == gid) return true;
    gid_t groups[256];
    int n = getgroups(256, groups);
    if (n < 0) {
        // More groups than the buffer holds: ask for the whole list.
        n = getgroups(0, nullptr);
        if (n <= 0) return false;
        gid_t* all = new (std::nothrow) gid_t[n];
        if (all == nullptr) return false;
        n = getgroups(n, all);
        bool found = false;
        for (int i = 0; i < n && !found; i++) found = all[i] == gid;
        delete[] all;
        return found;
    }
    for (int i = 0; i < n; i++) {
        if (groups[i] == gid) return true;
    }
    return false;
}

APIRET os2CheckDirTrust(const char* hostDir, int use, char* why, size_t whySize) {
    // A refusal recorded by an earlier call must not read as this one's.
    os2TrustClear();
    if (why != nullptr && whySize > 0) why[0] = '\0';
    if (hostDir == nullptr || hostDir[0] != '/') {
        if (why != nullptr && whySize > 0)
            snprintf(why, whySize, "%s is not an absolute path", hostDir != nullptr ? hostDir : "(none)");
        return ERROR_ACCESS_DENIED;
    }
    os2Held held;
    os2HeldInit(&held, use);
    const APIRET rc = os2WalkDir(hostDir, OS2_WALK_PRIVATE, 0, &held, why, whySize);
    os2HeldClose(&held);
    return rc;
}

APIRET os2CheckWriteDir(const char* hostDir, int* shared, char* why, size_t whySize) {
    os2TrustClear();
    if (shared != nullptr) *shared = 0;
    if (why != nullptr && whySize > 0) why[0] = '\0';
    if (hostDir == nullptr) return ERROR_INVALID_PARAMETER;
    os2Held held;
    os2HeldInit(&held, OS2_USE_OWNER);
    char reason[kPathMax + 200] = "";
    const APIRET rc = os2WalkDir(hostDir, OS2_WALK_WRITE, 0, &held, reason, sizeof reason);
    if (rc == ERROR_ACCESS_DENIED) os2TrustRecord(reason);
    // Every failure says why, not only a refusal by the rule.
    if (rc != NO_ERROR && why != nullptr) os2CopyText(why, whySize, reason);
    if (rc == NO_ERROR && shared != nullptr) *shared = held.shared;
    os2HeldClose(&held);
    return rc;
}

APIRET os2CheckPrivateDir(const char* path, char* why, size_t whySize) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    char host[kPathMax];
    APIRET rc = os2HostPath(path, host, sizeof host);
    if (rc != NO_ERROR) return rc;
    // No directory is no directory, whatever leads to where it would be.
    struct stat st;
    if (stat(host, &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return os2CheckWriteDir(host, nullptr, why, whySize);
}

APIRET os2TrustMakeDirs(const char* path) {
    os2TrustClear();
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    char host[kPathMax];
    APIRET rc = os2HostPath(path, host, sizeof host);
    if (rc != NO_ERROR) return rc;
    // Each missing directory is made in one the walk holds and has passed,
    // 0755 whatever the umask, and is judged itself before the next.
    os2Held held;
    os2HeldInit(&held, OS2_USE_OWNER);
    char why[kPathMax + 200] = "";
    rc = os2WalkDir(host, OS2_WALK_WRITE, 0755, &held, why, sizeof why);
    if (rc == ERROR_ACCESS_DENIED && why[0] != '\0') os2TrustRecord(why);
    os2HeldClose(&held);
    return rc;
}
