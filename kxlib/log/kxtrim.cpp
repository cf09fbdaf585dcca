// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// Log file trimming (the newest bytes stay, moved to the front inside the
// same file) and archiving through a command.
#include "kxlib/log/kxtrim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2errno.h"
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

// Where a shell is in a command line: outside quotes, inside '...', or
// inside "...", and whether the next character is escaped by a backslash.
struct ShellQuotes {
    enum { kPlain, kSingle, kDouble } state = kPlain;
    bool escaped = false;

    void pass(char c) {
        if (escaped) {
            escaped = false;
            return;
        }
        switch (state) {
            case kPlain:
                if (c == '\\') escaped = true;
                else if (c == '\'') state = kSingle;
                else if (c == '"') state = kDouble;
                break;
            case kSingle:
                if (c == '\'') state = kPlain;
                break;
            case kDouble:
                if (c == '\\') escaped = true;
                else if (c == '"') state = kPlain;
                break;
        }
    }

    // The reference to the file's name ($1) that reads as one word here and
    // leaves the quoting as it was: "$1" outside quotes, $1 inside double
    // quotes, and inside single quotes the stretch closed, "$1", reopened.
    const char* nameReference() const {
        if (state == kSingle) return "'\"$1\"'";
        if (state == kDouble) return "$1";
        return "\"$1\"";
    }
};

// The result code of a failed read, write, seek or size change, from the
// errno it left (a short write leaves none: then "No space left on device",
// what a short write of a regular file means). Never 0 or 1, which mean
// done and not had.
int stepFailure() {
    const int err = errno != 0 ? errno : ENOSPC;
    const int32_t code = kxMapSysRc(static_cast<int32_t>(os2ApiretFromErrno(err)));
    return code > 1 ? code : kRcError;
}

bool upperEquals(const char* p, size_t n, const char* word) {
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (word[i] == '\0' || c != word[i]) return false;
    }
    return word[n] == '\0';
}

// The command with each $(NAME) (any case, as the pair substitution finds
// it: "$($(" is "$(", other names stay) replaced by the reference to $1
// that the quoting in force there needs. The name itself never enters the
// command text, so nothing in it can be read as shell text, and no quoting
// written around $(NAME) in the command can cancel it. False when the
// result does not fit (it never grows: every reference is shorter).
bool placeNameReferences(const char* command, char* out, size_t outSize) {
    ShellQuotes quotes;
    size_t o = 0;
    auto emit = [&](const char* text, size_t n, bool track) {
        if (o + n >= outSize) return false;
        for (size_t i = 0; i < n; ++i) {
            out[o++] = text[i];
            if (track) quotes.pass(text[i]);
        }
        return true;
    };
    for (const char* p = command; *p != '\0';) {
        if (p[0] != '$' || p[1] != '(') {
            if (!emit(p, 1, true)) return false;
            ++p;
            continue;
        }
        if (p[2] == '$' && p[3] == '(') {
            if (!emit("$(", 2, true)) return false;
            p += 4;
            continue;
        }
        const char* close = std::strchr(p + 2, ')');
        if (close == nullptr) {
            if (!emit(p, std::strlen(p), true)) return false;
            break;
        }
        const size_t nameLength = static_cast<size_t>(close - (p + 2));
        if (nameLength > 0 && upperEquals(p + 2, nameLength, "NAME")) {
            const char* ref = quotes.nameReference();
            if (!emit(ref, std::strlen(ref), false)) return false;
            quotes.escaped = false;  // the reference took the escaped place
        } else if (!emit(p, nameLength + 3, true)) {
            return false;
        }
        p = close + 1;
    }
    out[o] = '\0';
    return true;
}

// Moves the bytes from readPos to the end of the open file to its start
// and cuts the file behind them: 0, or stepFailure's code. Any failed step
// ends the move before the cut: cutting then would throw away bytes not
// yet moved.
int moveTail(int fd, long long readPos) {
    char* buffer = static_cast<char*>(std::malloc(kStep));
    if (buffer == nullptr) return 1;
    long long writePos = 0;
    int result = 0;
    for (;;) {
        if (os2Seek(fd, readPos, SEEK_SET) != readPos) {
            result = stepFailure();
            break;
        }
        long n = os2Read(fd, buffer, kStep);
        if (n < 0) {
            result = stepFailure();
            break;
        }
        if (n == 0) break;
        readPos += n;
        if (os2Seek(fd, writePos, SEEK_SET) != writePos ||
            os2Write(fd, buffer, static_cast<unsigned long>(n)) != n) {
            result = stepFailure();
            break;
        }
        writePos += n;
    }
    if (result == 0 && os2ChSize(fd, writePos) != 0) result = stepFailure();
    std::free(buffer);
    return result;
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

    int result = moveTail(fd, static_cast<long long>(held.size - keep));
    os2Close(fd);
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
    // as the shell's $1: never as text of the command. A relative name is
    // given as ./name, so that one beginning with "-" cannot read as an
    // option of the command.
    char host[1024];
    if (os2HostPath(path, host, sizeof host) != 0) kxCopyText(host, sizeof host, path);
    char name[sizeof host + 2] = "";
    if (host[0] != '/') kxCopyText(name, sizeof name, "./");
    kxAppendText(name, sizeof name, host);

    if (std::strlen(command) >= kCommandMax) return 1;
    char* work = static_cast<char*>(std::malloc(kCommandMax));
    if (work == nullptr) return 1;
    int result = 1;
    if (placeNameReferences(command, work, kCommandMax)) {
        result = os2SystemArg(work, name);
        if (result == 0) os2RemoveWritten(path);
    }
    std::free(work);
    return result;
}
