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
#include "os2/os2prf.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2/os2errno.h"
#include "os2/os2internal.h"
#include "os2/os2path.h"
#include "os2/os2prftext.h"

namespace {

// Bounds that keep one damaged or hostile file from taking the process's
// memory: the platform's own limit for a value, and a generous file size.
const size_t kMaxName = 1024;
const ULONG kMaxValue = 65535;
const off_t kMaxFile = 16 * 1024 * 1024;

bool knownHandle(HINI h) {
    return h == HINI_SYSTEMPROFILE || h == HINI_USERPROFILE || h == HINI_PROFILE;
}

// Reads the whole profile. A missing file is an empty profile. False when
// it cannot be read or does not parse.
bool loadProfile(const char* path, os2Profile* prof) {
    prof->apps.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
        close(fd);
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, (size_t)n);
        if (text.size() > (size_t)kMaxFile) {
            close(fd);
            return false;
        }
    }
    close(fd);
    unsigned badLine = 0;
    return os2PrfParse(text.data(), text.size(), prof, &badLine);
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

// Directory part of path ("." for a bare file name).
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Replaces the profile with text: complete on disk before it takes the
// profile's name, and the new name durable before we report success.
bool replaceFile(const std::string& path, const std::string& text) {
    std::string tmpl = path + ".XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    mode_t mode = (stat(path.c_str(), &st) == 0) ? (st.st_mode & 0777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmpl.c_str());
        return false;
    }
    int dfd = open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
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
        n = snprintf(out, outSize, "%s", "/var/lib/netjob/OS2SYS.INI");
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

BOOL PrfQueryProfileData(HINI hini, PCSZ app, PCSZ key, PVOID buf, PULONG bufLen) {
    if (!knownHandle(hini) || !bufLen) return FALSE;
    char path[4096];
    if (os2ProfilePath(path, sizeof path) != NO_ERROR) return FALSE;
    os2Profile prof;
    if (!loadProfile(path, &prof)) return FALSE;
    std::string data;
    if (!app) {
        // The names of all applications, in the same list form as keys.
        for (const os2PrfApp& a : prof.apps) data.append(a.name).push_back('\0');
        data.push_back('\0');
    } else {
        os2PrfApp* a = os2PrfFindApp(&prof, app);
        if (!a) return FALSE;
        if (!key) {
            for (const os2PrfEntry& k : a->entries) data.append(k.key).push_back('\0');
            data.push_back('\0');
        } else {
            os2PrfEntry* k = os2PrfFindKey(a, key);
            if (!k) return FALSE;
            data = k->value;
        }
    }
    if (!buf) {
        *bufLen = (ULONG)data.size();  // the size a caller would need
        return TRUE;
    }
    deliver(data, buf, bufLen);
    return TRUE;
}

BOOL PrfWriteProfileData(HINI hini, PCSZ app, PCSZ key, const void* data, ULONG len) {
    if (!knownHandle(hini) || !app || !*app || strlen(app) > kMaxName) return FALSE;
    if (key && (!*key || strlen(key) > kMaxName)) return FALSE;
    if (data && len > kMaxValue) return FALSE;
    char path[4096];
    if (os2ProfilePath(path, sizeof path) != NO_ERROR) return FALSE;
    if (os2MakeParentDirs(path, 0755) != NO_ERROR) return FALSE;

    std::string lockPath = std::string(path) + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return FALSE;
    if (os2Flock(lockFd, LOCK_EX) != 0) {
        close(lockFd);
        return FALSE;
    }

    BOOL result = FALSE;
    os2Profile prof;
    if (loadProfile(path, &prof)) {
        bool changed = false;
        os2PrfApp* a = os2PrfFindApp(&prof, app);
        if (!key) {
            // No key: the whole application goes, as on the platform.
            if (a) {
                prof.apps.erase(prof.apps.begin() + (a - prof.apps.data()));
                changed = true;
            }
        } else if (!data) {
            os2PrfEntry* k = a ? os2PrfFindKey(a, key) : nullptr;
            if (k) {
                a->entries.erase(a->entries.begin() + (k - a->entries.data()));
                if (a->entries.empty()) prof.apps.erase(prof.apps.begin() + (a - prof.apps.data()));
                changed = true;
            }
        } else {
            std::string value(static_cast<const char*>(data), len);
            if (!a) {
                prof.apps.push_back(os2PrfApp{app, {}});
                a = &prof.apps.back();
            }
            os2PrfEntry* k = os2PrfFindKey(a, key);
            if (!k) {
                a->entries.push_back(os2PrfEntry{key, value});
                changed = true;
            } else if (k->value != value) {
                k->value = value;
                changed = true;
            }
        }
        result = (!changed || replaceFile(path, os2PrfFormat(prof))) ? TRUE : FALSE;
    }
    close(lockFd);  // drops the lock
    return result;
}
