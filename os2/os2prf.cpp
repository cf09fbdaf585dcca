// SPDX-License-Identifier: Apache-2.0
// The system profile service: where the file lives, queries, and atomic
// writes that many processes may make at once.
//
// Writers serialise on an exclusive flock of "<profile>.lock" (the profile
// itself is replaced by rename, so its own inode cannot carry the lock),
// read and parse the current file, and replace it with a complete new one:
// temporary file, fsync, rename, fsync of the directory. Readers need no
// lock: a rename is atomic, so they see the old file or the new one. A file
// that does not parse is left exactly as it is, and every call fails until
// a person has mended it.
//
// Queries keep the last profile they parsed, with an index of its
// applications and keys, for as long as the file is the same one (device,
// inode, size, times): a listing asks for every key's value in turn, and
// parsing the whole file for each would make it quadratic.
#include "os2/os2prf.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2ipc.h"
#include "os2/os2path.h"
#include "os2/os2places.h"
#include "os2/os2prftext.h"
#include "os2/os2trust.h"
#include "os2/os2walk.h"

namespace {

// Bounds that keep one damaged or hostile file from taking the process's
// memory: the platform's own limit for a value, and a generous file size.
const size_t kMaxName = 1024;
const ULONG kMaxValue = 65535;
const off_t kMaxFile = 16 * 1024 * 1024;

bool knownHandle(HINI h) {
    return h == HINI_SYSTEMPROFILE || h == HINI_USERPROFILE || h == HINI_PROFILE;
}

// A writer holds the lock for one read, format and write of the file.
const int kLockWaitMs = 30000;

// Reads the file open at fd (status st) and parses it into prof; false when
// it grows past kMaxFile while read, cannot be read or does not parse.
bool readProfileText(int fd, const struct stat& st, os2Profile* prof) {
    std::string text;
    text.reserve((size_t)st.st_size);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, (size_t)n);
        if (text.size() > (size_t)kMaxFile) return false;
    }
    unsigned badLine = 0;
    return os2PrfParse(text.data(), text.size(), prof, &badLine);
}

thread_local char tReadError[kPathMax + 128];

// Reads and parses the regular file at path, open at fd (status st), as
// openProfile left it. False, with the reason recorded, when it is too
// large, unreadable, or does not parse.
bool parseOpenProfile(const char* path, int fd, const struct stat& st, os2Profile* prof) {
    prof->apps.clear();
    if (st.st_size > kMaxFile || !readProfileText(fd, st, prof)) {
        snprintf(tReadError, sizeof tReadError, "%s cannot be read or does not parse", path);
        return false;
    }
    return true;
}

// Takes the result of opening the profile for reading (fd, or -1 with
// err), opened with O_NONBLOCK, so that a FIFO (or a device) in its place
// cannot hang start-up or a listing, then fstat: anything but a regular
// file is refused at once. The descriptor, or -1 with errno (a refused
// kind: EINVAL) and the reason recorded; *st the file's status.
int openedProfile(int fd, int err, const char* path, struct stat* st) {
    tReadError[0] = '\0';
    if (fd < 0) {
        if (err != ENOENT) snprintf(tReadError, sizeof tReadError, "%s: %s", path, strerror(err));
        errno = err;
        return -1;
    }
    if (fstat(fd, st) != 0) {
        err = errno;
        snprintf(tReadError, sizeof tReadError, "%s: %s", path, strerror(err));
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        const char* kind = S_ISDIR(st->st_mode)    ? "a directory"
                           : S_ISFIFO(st->st_mode) ? "a FIFO"
                           : S_ISSOCK(st->st_mode) ? "a socket"
                           : S_ISCHR(st->st_mode)  ? "a character device"
                           : S_ISBLK(st->st_mode)  ? "a block device"
                                                   : "not a file";
        snprintf(tReadError, sizeof tReadError, "%s is no regular file (%s)", path, kind);
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

const int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens the profile at path for reading, as openedProfile says.
int openProfile(const char* path, struct stat* st) {
    int fd = open(path, kReadFlags);
    return openedProfile(fd, errno, path, st);
}

// The parsed profile that queries share, and what tells that the file is
// still the one it was read from. File times come from a coarse clock: a
// change made within the same tick as the one before (a rewrite of the
// same size, or a replacement that got the old inode number back) leaves
// them as they were. So the copy only counts once it was read from a file
// whose last change was already kFreshMs old: any later change then bears
// a later time.
const long kFreshMs = 200;

struct QueryCache {
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
    os2Profile prof;
    // Views of the names in prof, which stays put until the next parse: a
    // look-up needs no copy of the name asked for.
    std::unordered_map<std::string_view, size_t> apps;
    std::vector<std::unordered_map<std::string_view, size_t>> keys;  // per application
};
std::mutex gCacheMutex;
QueryCache gCache;

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Makes gCache the profile at path (a missing file: an empty profile).
// False when it cannot be read or does not parse. Runs under gCacheMutex.
bool refreshCache(const char* path) {
    // The common case, a listing's next query, costs one status query.
    struct stat now0;
    if (gCache.valid && gCache.path == path && stat(path, &now0) == 0 && gCache.dev == now0.st_dev &&
        gCache.ino == now0.st_ino && gCache.size == now0.st_size && sameTime(gCache.mtime, now0.st_mtim) &&
        sameTime(gCache.ctime, now0.st_ctim))
        return true;
    struct stat st;
    int fd = openProfile(path, &st);
    if (fd < 0) {
        gCache.valid = false;
        if (errno != ENOENT) return false;
        gCache.prof.apps.clear();
        gCache.apps.clear();
        gCache.keys.clear();
        return true;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    gCache.valid = false;
    bool ok = parseOpenProfile(path, fd, st, &gCache.prof);
    close(fd);
    if (!ok) return false;
    gCache.apps.clear();
    gCache.keys.assign(gCache.prof.apps.size(), {});
    for (size_t a = 0; a < gCache.prof.apps.size(); a++) {
        gCache.apps.emplace(gCache.prof.apps[a].name, a);
        const std::vector<os2PrfEntry>& entries = gCache.prof.apps[a].entries;
        gCache.keys[a].reserve(entries.size());
        for (size_t k = 0; k < entries.size(); k++) gCache.keys[a].emplace(entries[k].key, k);
    }
    gCache.path = path;
    gCache.dev = st.st_dev;
    gCache.ino = st.st_ino;
    gCache.size = st.st_size;
    gCache.mtime = st.st_mtim;
    gCache.ctime = st.st_ctim;
    long long ageMs = (long long)(now.tv_sec - st.st_ctim.tv_sec) * 1000 + (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
    gCache.valid = ageMs > kFreshMs;  // else parsed again next time
    return true;
}

bool writeAll(int fd, const std::string& data) {
    size_t pos = 0;
    while (pos < data.size()) {
        ssize_t n = write(fd, data.data() + pos, data.size() - pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pos += (size_t)n;
    }
    return true;
}

// Copies the bytes of data into buf, cut at *bufLen; *bufLen gets the count.
void deliver(const std::string& data, PVOID buf, PULONG bufLen) {
    ULONG n = data.size() < *bufLen ? (ULONG)data.size() : *bufLen;
    if (n) memcpy(buf, data.data(), n);
    *bufLen = n;
}

}  // namespace

APIRET os2ProfilePath(char* out, size_t outSize) {
    if (!out || outSize == 0) return ERROR_INVALID_PARAMETER;
    const char* env = getenv("KXPROFILE");
    int n;
    if (env && *env) {
        n = snprintf(out, outSize, "%s", env);
    } else if (geteuid() == 0) {
        n = snprintf(out, outSize, "%s", OS2_SYSTEM_PROFILE);
    } else {
        const char* state = getenv("XDG_STATE_HOME");
        // XDG_STATE_HOME counts only when it is an absolute path (a relative
        // one is ignored, as the XDG base directory rules say).
        if (state && state[0] == '/') {
            n = snprintf(out, outSize, "%s/netjob/OS2SYS.INI", state);
        } else {
            const char* home = getenv("HOME");
            if (!home || home[0] != '/') {
                struct passwd* pw = getpwuid(geteuid());
                home = pw ? pw->pw_dir : nullptr;
            }
            if (!home || home[0] != '/') return ERROR_PATH_NOT_FOUND;
            n = snprintf(out, outSize, "%s/.local/state/netjob/OS2SYS.INI", home);
        }
    }
    if (n < 0 || (size_t)n >= outSize) return ERROR_FILENAME_EXCED_RANGE;
    return NO_ERROR;
}

namespace {

// The names of the applications (app null) or of app's keys, each followed
// by NUL, the list ended by an empty name. False when app is not there. Runs
// under gCacheMutex on a fresh gCache.
bool nameList(PCSZ app, std::string* data) {
    const os2Profile& prof = gCache.prof;
    if (!app) {
        for (const os2PrfApp& a : prof.apps) data->append(a.name).push_back('\0');
    } else {
        auto a = gCache.apps.find(app);
        if (a == gCache.apps.end()) return false;
        for (const os2PrfEntry& k : prof.apps[a->second].entries) data->append(k.key).push_back('\0');
    }
    data->push_back('\0');
    return true;
}

}  // namespace

BOOL PrfQueryProfileData(HINI hini, PCSZ app, PCSZ key, PVOID buf, PULONG bufLen) {
    if (!knownHandle(hini) || !bufLen) return FALSE;
    char path[kPathMax];
    if (os2ProfilePath(path, sizeof path) != NO_ERROR) return FALSE;
    std::lock_guard<std::mutex> lock(gCacheMutex);
    if (!refreshCache(path)) return FALSE;
    std::string data;
    const std::string* single = nullptr;  // a value, delivered without a copy
    if (!app || !key) {
        if (!nameList(app, &data)) return FALSE;
    } else {
        auto a = gCache.apps.find(app);
        if (a == gCache.apps.end()) return FALSE;
        auto k = gCache.keys[a->second].find(key);
        if (k == gCache.keys[a->second].end()) return FALSE;
        single = &gCache.prof.apps[a->second].entries[k->second].value;
    }
    const std::string& result = single ? *single : data;
    if (!buf) {
        *bufLen = (ULONG)result.size();  // the size a caller would need
        return TRUE;
    }
    deliver(result, buf, bufLen);
    return TRUE;
}

APIRET os2PrfQueryKeys(HINI hini, PCSZ app, std::string* list) {
    if (!list) return ERROR_INVALID_PARAMETER;
    list->clear();
    if (!knownHandle(hini)) return ERROR_INVALID_PARAMETER;
    char path[kPathMax];
    if (os2ProfilePath(path, sizeof path) != NO_ERROR) return ERROR_READ_FAULT;
    std::lock_guard<std::mutex> lock(gCacheMutex);
    if (!refreshCache(path)) return ERROR_READ_FAULT;
    if (!nameList(app, list)) {
        list->clear();
        return ERROR_FILE_NOT_FOUND;
    }
    return NO_ERROR;
}

namespace {

thread_local char tWriteRefusal[kPathMax + 256];

// The profile's directory as the walk holds it, and the profile's name in
// it: every step of a write (lock, read, new file, rename) happens there.
struct ProfilePlace {
    os2Held dir;
    char name[256];
    const char* path;
};

// Walks to the profile's directory by the trust rule, making the missing
// ones (0755) each in one already held and passed. NO_ERROR;
// ERROR_ACCESS_DENIED when refused (the reason recorded), or the walk's
// failure.
APIRET holdProfileDir(const char* path, ProfilePlace* place) {
    os2HeldInit(&place->dir, OS2_USE_EDITOR);
    place->path = path;
    const char* slash = strrchr(path, '/');
    const char* leaf = slash != nullptr ? slash + 1 : path;
    if (leaf[0] == '\0' || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) {
        snprintf(tWriteRefusal, sizeof tWriteRefusal, "%s names a directory, not a file", path);
        return ERROR_ACCESS_DENIED;
    }
    if (os2CopyText(place->name, sizeof place->name, leaf) != 0) return ERROR_FILENAME_EXCED_RANGE;
    char dir[kPathMax];
    if (slash == nullptr) {
        os2CopyText(dir, sizeof dir, ".");
    } else if (slash == path) {
        os2CopyText(dir, sizeof dir, "/");
    } else {
        if ((size_t)(slash - path) >= sizeof dir) return ERROR_FILENAME_EXCED_RANGE;
        memcpy(dir, path, (size_t)(slash - path));
        dir[slash - path] = '\0';
    }
    char why[kPathMax + 200] = "";
    APIRET rc = os2WalkDir(dir, OS2_WALK_WRITE, 0755, &place->dir, why, sizeof why);
    if (rc == ERROR_ACCESS_DENIED) os2CopyText(tWriteRefusal, sizeof tWriteRefusal, why);
    return rc;
}

// Root making a file beside the profile in another user's directory (the
// server's, for netjob -d) gives it to that user, who could not replace or
// lock the profile otherwise.
void giveToDirOwner(const ProfilePlace& place, int fd) {
    struct stat fs, ds;
    if (geteuid() == 0 && fstat(fd, &fs) == 0 && fstat(place.dir.fd, &ds) == 0 && fs.st_uid != ds.st_uid)
        (void)fchown(fd, ds.st_uid, ds.st_gid);
}

// Reads the profile in its held directory (a missing file is an empty
// profile; *st then has st_nlink 0). NO_ERROR; ERROR_ACCESS_DENIED when
// the rule refuses the file (the reason recorded); ERROR_READ_FAULT when it
// cannot be read or does not parse.
APIRET loadHeldProfile(const ProfilePlace& place, os2Profile* prof, struct stat* st) {
    prof->apps.clear();
    st->st_nlink = 0;
    int fd = os2HeldOpen(&place.dir, place.path, place.name, kReadFlags, 0);
    const int err = errno;
    if (fd < 0 && os2TrustRefused()) {
        os2TrustRefusal(tWriteRefusal, sizeof tWriteRefusal);
        return ERROR_ACCESS_DENIED;
    }
    fd = openedProfile(fd, err, place.path, st);
    if (fd < 0) return errno == ENOENT ? NO_ERROR : ERROR_READ_FAULT;
    bool ok = parseOpenProfile(place.path, fd, *st, prof);
    close(fd);
    return ok ? NO_ERROR : ERROR_READ_FAULT;
}

// Replaces the profile with text: written beside it in its held directory,
// complete on disk before it takes the profile's name, and the new name
// durable before we report success. old: the replaced file's status
// (st_nlink 0 when there was none), whose mode and owner the new one keeps.
bool replaceFile(const ProfilePlace& place, const std::string& text, const struct stat& old) {
    char temp[sizeof place.name + 8];
    int fd = os2HeldTemp(&place.dir, place.name, temp, sizeof temp);
    if (fd < 0) return false;
    const bool existed = old.st_nlink != 0;
    mode_t mode = existed ? (old.st_mode & 0777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    // Root editing the profile of the server's user (netjob -d) leaves it
    // that user's: otherwise the server could no longer replace it.
    if (ok && existed && geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0))
        ok = fchown(fd, old.st_uid, old.st_gid) == 0;
    if (ok && !existed) giveToDirOwner(place, fd);
    if (close(fd) != 0) ok = false;
    if (ok) ok = renameat(place.dir.fd, temp, place.dir.fd, place.name) == 0;
    if (!ok) {
        unlinkat(place.dir.fd, temp, 0);
        return false;
    }
    int dfd = openat(place.dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// Runs change on the current profile under the writers' lock and replaces
// the file when change says it changed something; the lock, the read, the
// new file and the rename all happen in the directory the walk holds.
// NO_ERROR, or ERROR_ACCESS_DENIED (the trust rule refused the way or a
// file, os2ProfileWriteRefusal says why; or the lock cannot be had),
// ERROR_READ_FAULT (unreadable or does not parse), ERROR_WRITE_FAULT (the
// new file could not be written), or the code change returns.
template <class Change>
APIRET updateProfile(const char* path, Change change) {
    tWriteRefusal[0] = '\0';
    ProfilePlace place;
    if (holdProfileDir(path, &place) != NO_ERROR) {
        os2HeldClose(&place.dir);
        return ERROR_ACCESS_DENIED;
    }
    char lockName[sizeof place.name + 8];
    char lockPath[kPathMax + 8];
    int lockFd = -1;
    if (snprintf(lockName, sizeof lockName, "%s.lock", place.name) < (int)sizeof lockName &&
        snprintf(lockPath, sizeof lockPath, "%s.lock", path) < (int)sizeof lockPath)
        lockFd = os2HeldOpen(&place.dir, lockPath, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (lockFd < 0) {
        if (os2TrustRefused()) os2TrustRefusal(tWriteRefusal, sizeof tWriteRefusal);
        os2HeldClose(&place.dir);
        return ERROR_ACCESS_DENIED;
    }
    giveToDirOwner(place, lockFd);
    // Bounded: whoever holds the lock for long is no writer at work.
    if (os2FlockWait(lockFd, LOCK_EX, kLockWaitMs) != 0) {
        close(lockFd);
        os2HeldClose(&place.dir);
        return ERROR_ACCESS_DENIED;
    }
    os2Profile prof;
    struct stat old;
    APIRET rc = loadHeldProfile(place, &prof, &old);
    if (rc == NO_ERROR) {
        bool changed = false;
        rc = change(&prof, &changed);
        if (rc == NO_ERROR && changed && !replaceFile(place, os2PrfFormat(prof), old)) rc = ERROR_WRITE_FAULT;
    }
    close(lockFd);  // drops the lock
    os2HeldClose(&place.dir);
    return rc;
}

// Removes key from app (the application goes with its last key); changed
// tells whether it was there.
void eraseKey(os2Profile* prof, os2PrfApp* a, const char* key, bool* changed) {
    os2PrfEntry* k = a ? os2PrfFindKey(a, key) : nullptr;
    if (!k) return;
    a->entries.erase(a->entries.begin() + (k - a->entries.data()));
    if (a->entries.empty()) prof->apps.erase(prof->apps.begin() + (a - prof->apps.data()));
    *changed = true;
}

}  // namespace

BOOL PrfWriteProfileData(HINI hini, PCSZ app, PCSZ key, const void* data, ULONG len) {
    if (!knownHandle(hini) || !app || !*app || strlen(app) > kMaxName) return FALSE;
    if (key && (!*key || strlen(key) > kMaxName)) return FALSE;
    if (data && len > kMaxValue) return FALSE;
    char path[kPathMax];
    if (os2ProfilePath(path, sizeof path) != NO_ERROR) return FALSE;
    APIRET rc = updateProfile(path, [&](os2Profile* prof, bool* changed) {
        os2PrfApp* a = os2PrfFindApp(prof, app);
        if (!key) {
            // No key: the whole application goes, as on the platform.
            if (a) {
                prof->apps.erase(prof->apps.begin() + (a - prof->apps.data()));
                *changed = true;
            }
        } else if (!data) {
            eraseKey(prof, a, key, changed);
        } else {
            std::string value(static_cast<const char*>(data), len);
            if (!a) {
                prof->apps.push_back(os2PrfApp{app, {}});
                a = &prof->apps.back();
            }
            os2PrfEntry* k = os2PrfFindKey(a, key);
            if (!k) {
                a->entries.push_back(os2PrfEntry{key, value});
                *changed = true;
            } else if (k->value != value) {
                k->value = value;
                *changed = true;
            }
        }
        return NO_ERROR;
    });
    return rc == NO_ERROR ? TRUE : FALSE;
}

APIRET os2PrfDeleteKey(HINI hini, PCSZ app, PCSZ key) {
    if (!knownHandle(hini) || !app || !*app || !key || !*key) return ERROR_INVALID_PARAMETER;
    char path[kPathMax];
    if (os2ProfilePath(path, sizeof path) != NO_ERROR) return ERROR_PATH_NOT_FOUND;
    // No profile holds no key: nothing to lock, nothing to create.
    struct stat st;
    if (stat(path, &st) != 0 && errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    return updateProfile(path, [&](os2Profile* prof, bool* changed) {
        eraseKey(prof, os2PrfFindApp(prof, app), key, changed);
        return *changed ? NO_ERROR : ERROR_FILE_NOT_FOUND;
    });
}

char* os2ProfileReadError(char* out, size_t outSize) {
    if (out != nullptr && outSize > 0) snprintf(out, outSize, "%s", tReadError);
    return out;
}

char* os2ProfileWriteRefusal(char* out, size_t outSize) {
    if (out != nullptr && outSize > 0) os2CopyText(out, outSize, tWriteRefusal);
    return out;
}
