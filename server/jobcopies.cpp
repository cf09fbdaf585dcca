// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The port's job copies (see jobcopies.h).
#include "server/jobcopies.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "kxlib/log/kxlog.h"
#include "kxlib/util/kxfile.h"
#include "os2/os2dirlist.h"
#include "os2/os2file.h"
#include "os2/os2path.h"
#include "os2/os2trust.h"
#include "protocol/numbersetting.h"
#include "server/pipefile.h"

namespace {

// A count, not a clock, but read by the same rule: digits alone, a refused
// value said in an "E" line and the default kept.
const NumberSetting kCopyKeep = {"NETJOB_COPY_KEEP", "number of job copies kept (0: all)", 0, 0, kCopyNumberMax,
                                "copies"};

uint32_t Successor(uint32_t n) { return n >= kCopyNumberMax ? 1 : n + 1; }

// How far behind the newest copy n lies in the numbering's circle: 0 for
// the newest itself, kCopyNumberMax - 1 for the one the numbering reaches
// next (the oldest).
uint32_t Behind(uint32_t newest, uint32_t n) {
    return newest >= n ? newest - n : newest + kCopyNumberMax - n;
}

// The port's copy directory as the host names it; false when its path
// would not fit (a cut path would name another file).
bool CopyDir(const JobCopies& c, char* dir, size_t size) {
    if (c.traceDir == nullptr || c.traceDir[0] == '\0' || c.pipeName == nullptr) return false;
    char dirName[NETJOB_PATH_SIZE];
    char hostDir[NETJOB_PATH_SIZE];
    if (!PipeFileName(c.pipeName, dirName, sizeof dirName)) return false;
    if (os2HostPath(c.traceDir, hostDir, sizeof hostDir) != NO_ERROR) return false;
    const size_t hostLength = strlen(hostDir);
    const bool ends = hostLength > 0 && hostDir[hostLength - 1] == '/';
    const int n = snprintf(dir, size, "%s%s%s", hostDir, ends ? "" : "/", dirName);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool CopyPath(const JobCopies& c, uint64_t number, char* path, size_t size) {
    char dir[NETJOB_PATH_SIZE];
    if (!CopyDir(c, dir, sizeof dir)) return false;
    const int n = snprintf(path, size, "%s/JOB%05" PRIu64 ".TRC", dir, number);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool Collect(void* context, const char* name, int64_t mtimeNs) {
    const uint32_t number = CopyNumberOf(name);
    if (number != 0) static_cast<std::vector<FoundCopy>*>(context)->push_back({number, mtimeNs});
    return true;
}

// Removes the oldest copies beyond the number kept.
void Prune(JobCopies* c) {
    while (c->keep != 0 && c->oldestFirst.size() > c->keep) {
        const uint32_t oldest = c->oldestFirst.front();
        c->oldestFirst.pop_front();
        char path[NETJOB_PATH_SIZE];
        if (!CopyPath(*c, oldest, path, sizeof path)) continue;
        if (os2RemoveWritten(path) != 0 && errno != ENOENT) {
            char why[512];
            theLog->Print('W', "Job copy %s not removed (NETJOB_COPY_KEEP=%lu): %s", path,
                          static_cast<unsigned long>(c->keep),
                          errno == EACCES ? os2TrustRefusal(why, sizeof why) : strerror(errno));
        }
    }
}

}  // namespace

uint32_t CopyNumberOf(const char* name) {
    if (strlen(name) != 12 || strncmp(name, "JOB", 3) != 0 || strcmp(name + 8, ".TRC") != 0) return 0;
    uint32_t n = 0;
    for (int i = 3; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return n;
}

uint32_t NewestCopy(const FoundCopy* copies, size_t n) {
    if (n == 0) return 0;
    int64_t latest = copies[0].mtimeNs;
    for (size_t i = 1; i < n; ++i) latest = std::max(latest, copies[i].mtimeNs);
    std::vector<uint32_t> tied;
    for (size_t i = 0; i < n; ++i)
        if (copies[i].mtimeNs == latest) tied.push_back(copies[i].number);
    std::sort(tied.begin(), tied.end());
    uint32_t newest = tied.back();
    for (uint32_t t : tied)
        if (!std::binary_search(tied.begin(), tied.end(), Successor(t))) newest = t;
    return newest;
}

uint64_t NextJobNumber(bool copiesKept, uint64_t last) {
    return copiesKept && last >= kCopyNumberMax ? 1 : last + 1;
}

uint64_t JobCopiesStart(JobCopies* c, const char* traceDir, const char* pipeName) {
    c->traceDir = traceDir;
    c->pipeName = pipeName;
    char refusal[256];
    c->keep = ReadNumberSetting(kCopyKeep, refusal, sizeof refusal);
    if (refusal[0] != '\0') theLog->Print('E', "%s", refusal);
    char dir[NETJOB_PATH_SIZE];
    if (!CopyDir(*c, dir, sizeof dir)) return 0;
    std::vector<FoundCopy> found;
    if (os2ListWrittenDir(dir, Collect, &found) != NO_ERROR) return 0;
    c->kept = true;
    const uint32_t newest = NewestCopy(found.data(), found.size());
    if (newest == 0) return 0;
    // Oldest first: by time, and among copies of one time by the numbering.
    std::sort(found.begin(), found.end(), [newest](const FoundCopy& a, const FoundCopy& b) {
        if (a.mtimeNs != b.mtimeNs) return a.mtimeNs < b.mtimeNs;
        return Behind(newest, a.number) > Behind(newest, b.number);
    });
    if (c->keep != 0)
        for (const FoundCopy& f : found) c->oldestFirst.push_back(f.number);
    theLog->Print('N', "Job copies: %zu in %s; job numbers continue after #%lu", found.size(), dir,
                  static_cast<unsigned long>(newest));
    return newest;
}

bool JobCopyOpen(JobCopies* c, uint64_t job) {
    c->file = nullptr;
    c->wanted = false;
    c->job = job;
    c->written = 0;
    c->failed = false;
    char dir[NETJOB_PATH_SIZE];
    if (!CopyDir(*c, dir, sizeof dir) || !CopyPath(*c, job, c->path, sizeof c->path)) return false;
    char why[512];
    const APIRET trusted = os2CheckPrivateDir(dir, why, sizeof why);
    if (trusted == ERROR_ACCESS_DENIED) theLog->Print('W', "No job copy in %s: %s", dir, why);
    if (trusted != NO_ERROR) return false;
    c->wanted = true;
    return true;
}

namespace {

// Creates the wanted copy; false (and no more tries for this job) when it
// cannot be had.
bool CreateCopy(JobCopies* c) {
    c->wanted = false;
    if (kxOpen(&c->file, c->path, "wb", "w", 0) != 0) {
        c->file = nullptr;
        char why[512];
        if (os2TrustRefused()) theLog->Print('W', "No job copy %s: %s", c->path, os2TrustRefusal(why, sizeof why));
        return false;
    }
    theLog->Print('D', "Trace %s", c->path);
    return true;
}

}  // namespace

void JobCopyWrite(JobCopies* c, const void* data, size_t length) {
    if (length == 0 || c->failed) return;
    if (c->file == nullptr && (!c->wanted || !CreateCopy(c))) return;
    errno = 0;
    if (fwrite(data, 1, length, c->file) != length) {
        c->failed = true;
        const int err = errno != 0 ? errno : EIO;
        theLog->Print('W', "Job copy %s not written whole: %s after %" PRIu64 " bytes; it is removed", c->path,
                      strerror(err), c->written);
        return;
    }
    c->written += length;
}

void JobCopyClose(JobCopies* c) {
    // A job without a byte had no copy made, and counts for nothing.
    c->wanted = false;
    if (c->file == nullptr) return;
    errno = 0;
    // The stream's buffer goes out here: a full disk may show only now.
    const bool closed = fclose(c->file) == 0;
    c->file = nullptr;
    if (!closed && !c->failed) {
        c->failed = true;
        theLog->Print('W', "Job copy %s not written whole: %s at its close after %" PRIu64 " bytes; it is removed",
                      c->path, strerror(errno != 0 ? errno : EIO), c->written);
    }
    if (c->failed) {
        if (os2RemoveWritten(c->path) != 0 && errno != ENOENT)
            theLog->Print('W', "Job copy %s is short and could not be removed: %s", c->path, strerror(errno));
        return;
    }
    if (c->keep == 0) return;
    const uint32_t number = static_cast<uint32_t>(c->job);
    c->oldestFirst.erase(std::remove(c->oldestFirst.begin(), c->oldestFirst.end(), number), c->oldestFirst.end());
    c->oldestFirst.push_back(number);
    Prune(c);
}
