// This file holds only operating-system-independent code.
//
// Log file trimming (the newest bytes stay, moved to the front inside the
// same file) and archiving through a command.
#include "kxlib/log/kxtrim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxsubst.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2file.h"
#include "os2/os2path.h"

namespace {

const unsigned long kStep = 65536;
const size_t kCommandMax = 4096;

uint64_t effectiveTrigger(uint32_t keep, uint32_t trigger) {
    // Worked out in 64 bits so that a huge keep cannot wrap the trigger
    // below the size it stands for.
    return trigger != 0 ? trigger : uint64_t(keep) + keep / 4;
}

// The text quoted for /bin/sh: inside single quotes nothing is special, and
// a single quote itself is closed, escaped and reopened ('\'').
void shellQuote(const char* text, char* out, size_t outSize) {
    kxCopyText(out, outSize, "'");
    char piece[2] = {0, 0};
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\'') {
            kxAppendText(out, outSize, "'\\''");
        } else {
            piece[0] = *p;
            kxAppendText(out, outSize, piece);
        }
    }
    kxAppendText(out, outSize, "'");
}

}  // namespace

int kxTrimFile(const char* path, uint32_t keep, uint32_t trigger) {
    if (keep == 0) return 0;
    os2FileStatus st;
    if (path == nullptr || os2Stat(path, &st) != 0) return 1;
    uint64_t limit = effectiveTrigger(keep, trigger);
    if (st.size < limit || st.size <= keep) return 0;

    // Untranslated whatever the mode letters of the design say: the bytes
    // behind the cut must move unchanged, also a CR LF pair that a cut or a
    // 64 KB step splits.
    int fd = -1;
    if (kxOpenFd(&fd, path, "r+b", "rw", 0) != 0 || fd < 0) return 1;

    // The size seen before the open may be stale: another process may have
    // trimmed or appended meanwhile. Decide on the size of the file we hold.
    os2FileStatus held;
    if (os2FStat(fd, &held) != 0) {
        os2Close(fd);
        return 1;
    }
    // A trigger below keep with a size between the two: less than keep to
    // keep, so the file stays intact.
    if (held.size < limit || held.size <= keep) {
        os2Close(fd);
        return 0;
    }

    char* buffer = static_cast<char*>(std::malloc(kStep));
    if (buffer == nullptr) {
        os2Close(fd);
        return 1;
    }
    long long readPos = static_cast<long long>(held.size - keep);
    long long writePos = 0;
    int result = 0;
    for (;;) {
        if (os2Seek(fd, readPos, SEEK_SET) != readPos) break;
        long n = os2Read(fd, buffer, kStep);
        if (n <= 0) break;
        readPos += n;
        if (os2Seek(fd, writePos, SEEK_SET) != writePos ||
            os2Write(fd, buffer, static_cast<unsigned long>(n)) != n) {
            // Cutting now would throw away bytes not yet moved.
            result = 1;
            break;
        }
        writePos += n;
    }
    if (result == 0) os2ChSize(fd, writePos);
    os2Close(fd);
    std::free(buffer);
    return result;
}

int kxArchiveFile(const char* path, uint32_t keep, uint32_t trigger, uint32_t age, const char* command) {
    if (age == 0 || command == nullptr || command[0] == '\0') return kxTrimFile(path, keep, trigger);
    os2FileStatus st;
    if (path == nullptr || os2Stat(path, &st) != 0) return 1;
    if (keep == 0) return 0;
    uint32_t sinceCreation = static_cast<uint32_t>(std::time(nullptr)) - static_cast<uint32_t>(st.ctime);
    if (sinceCreation < age && st.size < keep) return 0;

    // The command is a host command line, so it gets the file's host name,
    // quoted so that no character of the name can add to the command.
    char host[1024];
    if (os2HostPath(path, host, sizeof host) != 0) kxCopyText(host, sizeof host, path);
    char quoted[4 * sizeof host + 3];
    shellQuote(host, quoted, sizeof quoted);

    if (std::strlen(command) >= kCommandMax) return 1;
    // Substituted with room to spare: a command cut to fit would be another
    // command, so one that does not fit the work text is refused.
    const size_t room = 4 * kCommandMax;
    char* work = static_cast<char*>(std::malloc(room));
    if (work == nullptr) return 1;
    kxCopyText(work, room, command);
    kxSubstPairsN('X', "$(", ")", work, room, "NAME", quoted, static_cast<const char*>(nullptr));
    int result = 1;
    if (std::strlen(work) < kCommandMax) {
        result = os2System(work);
        if (result == 0) os2Remove(path);
    }
    std::free(work);
    return result;
}
