// SPDX-License-Identifier: Apache-2.0
// This file holds only operating-system-independent code.
//
// The log object: its settings, and WriteLine, which echoes a line to the
// console and writes it to the destination under the log's semaphore.
#include "kxlib/log/kxlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "kxlib/log/kxfatal.h"
#include "kxlib/log/kxhexdump.h"
#include "kxlib/log/kxtrim.h"
#include "kxlib/util/kxerror.h"
#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxpath.h"
#include "kxlib/util/kxsem.h"
#include "kxlib/util/kxsubst.h"
#include "kxlib/util/kxsystem.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2errno.h"
#include "os2/os2file.h"
#include "os2/os2path.h"
#include "os2/os2trust.h"
#include "os2/os2vio.h"

kxLog* theLog = nullptr;

namespace {

const char kCollectorPipe[] = "\\PIPE\\KXLOG";
const char kCollectorFallback[] = "%SYSLOG1%\\$KXLOG.$$$";
const int32_t kEchoLimit = 61436;

bool isTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// %NAME% references from the environment, a missing name giving nothing,
// bounded to the field.
void expandField(char* field, size_t size) { kxSubstEnvN('X', "%", "%", field, size, ""); }

// sd-daemon(3): the journal takes "<n>" at a line's start as the line's
// syslog priority.
const char* journalPriority(char level) {
    switch (level) {
    case 'E': return "<3>";
    case 'W': return "<4>";
    case 'N': return "<5>";
    case 'D': return "<7>";
    default: return "<6>";
    }
}

// The echo for the journal: every non-empty line of text (length n, its
// last line ended by a line feed or not) with the level's priority before
// it, so the journal files each under that priority.
void echoToJournal(char level, const char* text, size_t n) {
    const char* priority = journalPriority(level);
    size_t pos = 0;
    while (pos < n) {
        const void* lf = std::memchr(text + pos, '\n', n - pos);
        size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - text) : n;
        if (end > pos) {
            std::fputs(priority, stdout);
            std::fwrite(text + pos, 1, end - pos, stdout);
            std::fputc('\n', stdout);
        }
        pos = end + 1;
    }
}

// Room for the host form of a log path (at most 127 characters, or a
// device's host name).
const size_t kShownPathSize = 512;

// A path of the log as the host names it ("/" between its parts), for the
// messages about the log file: an operator on Linux reads and pastes it. A
// path the platform cannot map is shown as it is.
const char* shownPath(const char* path, char* out, size_t size) {
    return os2HostPath(path, out, size) == NO_ERROR ? out : path;
}

}  // namespace

void kxConsoleStatus(const char* text) {
    // Only a terminal overwrites the text with the next output; a file, a
    // pipe or the journal would keep it glued to the next line.
    if (text == nullptr || os2StdoutIsJournal() || os2StdoutIsTerminal() != 1) return;
    std::fputs(text, stdout);
    std::fflush(stdout);
}

kxLog::kxLog(const char* destination, const char* name, int mode)
    : stream(nullptr),
      mutex(nullptr),
      fileName{},
      fallbackName{},
      archiveCommand{},
      logName{},
      tag{},
      prefixMode(0),
      keepSize(0),
      triggerSize(0),
      archiveAge(0),
      openTimeout(0),
      keepOpen(0),
      echoStart(0),
      echoWidth(0),
      lossReported(false),
      trimReported(false),
      trimFailure(0),
      trimFailureText{} {
    kxSetFatalHandler(kxFatalThroughLog);
    mutex = new (std::nothrow) kxMutexSem;
    int32_t rc = mutex != nullptr ? mutex->Create(nullptr, 0) : kRcNoMemory;
    if (rc != 0) {
        std::fprintf(stderr, "CreateMutexSem rc=%d\r\n", rc);
        kxBeep(1000, 500);
    }
    prefixMode = mode;
    SetTimeouts(15, 0);
    SetFile(destination, nullptr);
    SetName(name);
    SetEcho(0, 0);
}

kxLog::kxLog(const char* name, int mode) : kxLog(kCollectorPipe, name, mode) {
    const char* destination = std::getenv("KXSYSLOG");
    if (destination == nullptr) destination = kCollectorPipe;
    if (name == nullptr) name = "%KXLOGID%";
    if (mode == 0) mode = 'p';
    SetFile(destination, kCollectorFallback);
    SetName(name);
    prefixMode = mode;
}

kxLog::~kxLog() {
    Close();
    if (mutex != nullptr) {
        mutex->Close();
        delete mutex;
        mutex = nullptr;
    }
}

int kxLog::SetFile(const char* file, const char* fallback) {
    kxCopyField(fileName, file);
    expandField(fileName, sizeof fileName);
    kxCopyField(fallbackName, fallback);
    expandField(fallbackName, sizeof fallbackName);
    if (fileName[0] == '\0') kxCopyField(fileName, "NUL");
    return 0;
}

int kxLog::SetSizeLimits(uint32_t keep, uint32_t trigger) {
    keepSize = keep;
    triggerSize = trigger != 0 ? trigger : keep + keep / 4;
    return 0;
}

int kxLog::SetTimeouts(int32_t open, int32_t keep) {
    openTimeout = open;
    keepOpen = keep;
    return 0;
}

int kxLog::SetName(const char* name) {
    kxCopyField(logName, name);
    return 0;
}

int kxLog::SetTag(const char* text) {
    kxCopyField(tag, text);
    return 0;
}

int kxLog::SetArchive(uint32_t age, const char* command) {
    archiveAge = age;
    if (command != nullptr) kxCopyField(archiveCommand, command);
    return 0;
}

int kxLog::SetEcho(int32_t start, int32_t width) {
    if (width == 0) {
        uint32_t columns = 0, rows = 0;
        if (kxGetConsoleSize(&columns, &rows) == 0 && columns > 0 && columns <= 0x7FFFFFFF) {
            width = static_cast<int32_t>(columns) - 1;
        } else {
            width = 79;
        }
    }
    echoStart = start;
    echoWidth = width;
    return 0;
}

uint32_t kxLog::LockWait() const {
    uint32_t seconds = openTimeout > 0 ? static_cast<uint32_t>(openTimeout) : 0;
    return 1000u * seconds + 5000u;
}

int32_t kxLog::Lock() {
    int32_t rc = mutex != nullptr ? mutex->Request(LockWait()) : kRcNoMemory;
    if (rc != 0) {
        std::fprintf(stderr, "RequestMutexSem rc=%d\r\n", rc);
        kxBeep(800, 200);
    }
    return rc;
}

void kxLog::Unlock() {
    int32_t rc = mutex != nullptr ? mutex->Release() : kRcNoMemory;
    if (rc != 0) {
        std::fprintf(stderr, "ReleaseMutexSem rc=%d\r\n", rc);
        kxBeep(700, 200);
    }
}

void kxLog::Echo(char level, const char* line, size_t len) {
    // The echo shows a window of the line and never reads beyond it. Only a
    // terminal has columns to cut at: a pipe, a file or the journal gets
    // the line whole from the window's start, as the reader there has no
    // other way to see the rest.
    if (level < 'A' || level > 'Z' || echoWidth <= 0 || echoStart >= kEchoLimit) return;
    const bool journal = os2StdoutIsJournal() != 0;
    int64_t start = echoStart > 0 ? echoStart : 0;
    int64_t end = start + echoWidth;
    if (end > kEchoLimit) end = kEchoLimit;
    int64_t lineLength = static_cast<int64_t>(len);
    // Where the line goes matters only when it is longer than the window,
    // so only such a line asks (a system call per line otherwise); the
    // answer is not kept, standard output may change.
    if (end < lineLength && (journal || os2StdoutIsTerminal() == 0)) end = kEchoLimit;
    if (start >= lineLength || end <= start) return;
    int64_t stop = end < lineLength ? end : lineLength;
    if (journal) {
        echoToJournal(level, line + start, static_cast<size_t>(stop - start));
    } else {
        std::fwrite(line + start, 1, static_cast<size_t>(stop - start), stdout);
        if (lineLength > stop) std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

void kxLog::OpenStream(uint32_t timeout, LineWrite* w) {
    int rc;
    if (kxIsPipePath(fileName)) {
        rc = kxOpen(&stream, fileName, "w", "w", timeout);
    } else {
        Trim();
        // Opened for every line: the directory's walk by the trust rule is
        // kept and walked again only when the path changes.
        rc = kxOpen(&stream, fileName, "ak", "w", timeout);
        if (rc != 0) rc = MakeDirectoryAndOpen(rc, timeout, &w->failure);
        if (rc != 0 && os2TrustRefused()) os2TrustRefusal(w->refusal, sizeof w->refusal);
    }
    if (rc != 0 && fallbackName[0] != '\0') {
        w->fallbackUsed = true;
        rc = kxOpen(&stream, fallbackName, "a", "w", timeout);
    }
    if (rc != 0) {
        stream = nullptr;
        w->result = rc;
        w->reason = rc;
    }
    if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    if (stream != nullptr && !w->fallbackUsed) WriteTrimReport();
}

void kxLog::WriteToFile(const char* line, const void* data, uint32_t offset, uint32_t length, LineWrite* w) {
    bool triedOpen = false;
    uint32_t timeout = openTimeout > 0 ? static_cast<uint32_t>(openTimeout) : 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (stream == nullptr && !triedOpen) {
            triedOpen = true;
            OpenStream(timeout, w);
        }
        if (stream == nullptr) continue;
        errno = 0;
        std::fputs(line, stream);
        w->result = std::ferror(stream);
        if (w->result != 0) w->reason = errno;
        if (w->result == 0 && data != nullptr && length > 0) kxDumpStream(stream, data, offset, length);
        if (w->result != 0 || keepOpen == 0 || w->fallbackUsed) {
            std::fclose(stream);
            stream = nullptr;
        }
        if (w->result == 0) break;
    }
}

void kxLog::ReportLoss(const LineWrite& w) const {
    const char* why = w.reason > 0 ? std::strerror(w.reason) : "write error";
    char file[kShownPathSize], fallback[kShownPathSize], directory[kShownPathSize];
    const char* shownFile = shownPath(fileName, file, sizeof file);
    const char* shownFallback = shownPath(fallbackName, fallback, sizeof fallback);
    const char* shownDirectory = shownPath(w.failure.directory, directory, sizeof directory);
    if (w.refusal[0] != '\0' && !w.fallbackUsed)
        std::fprintf(stderr, "Log file %s refused: %s; the log goes to the console only\n", shownFile, w.refusal);
    else if (w.failure.makeWhy[0] != '\0')
        std::fprintf(stderr, "Log directory %s cannot be made: %s; lines of %s are lost until it can\n",
                     shownDirectory, w.failure.makeWhy, shownFile);
    else if (w.fallbackUsed)
        std::fprintf(stderr, "Log file %s and its fallback %s cannot be written: %s; lines are lost until one can\n",
                     shownFile, shownFallback, why);
    else if (w.failure.directory[0] != '\0')
        std::fprintf(stderr, "Log file %s cannot be written: %s (log directory %s); lines are lost until it can\n",
                     shownFile, why, shownDirectory);
    else
        std::fprintf(stderr, "Log file %s cannot be written: %s; lines are lost until it can\n", shownFile, why);
}

int kxLog::WriteLine(char level, char* line, const void* data, uint32_t offset, uint32_t length) {
    if (line == nullptr) return 1;
    size_t len = std::strlen(line);
    while (len > 0 && isTrailingSpace(line[len - 1])) --len;
    // Room for the line feed and the terminator inside KXLOG_LINE_MAX bytes.
    if (len > KXLOG_LINE_MAX - 2) len = KXLOG_LINE_MAX - 2;
    line[len++] = '\n';
    line[len] = '\0';
    Echo(level, line, len);

    if (Lock() != 0) return 1;
    LineWrite w;
    WriteToFile(line, data, offset, length, &w);
    // A lost line is silent in the log itself, so the first loss is told
    // where an operator looks (the console, the service's journal), once,
    // and again only after the file could be written in between.
    if (w.result == 0) {
        lossReported = false;
    } else if (!lossReported) {
        lossReported = true;
        ReportLoss(w);
    }
    Unlock();
    return w.result;
}

void kxLog::Trim() {
    const int rc = kxTrimFile(fileName, keepSize, triggerSize);
    // 1 is no failure of the trim: a file not there yet, or one another
    // process holds (the next line tries again). A failed step is kept for
    // one report in the file itself, as the file then grows past its limit.
    if (rc == 0) {
        trimReported = false;
        trimFailure = 0;
    } else if (rc > 1 && !trimReported) {
        trimFailure = rc;
        kxCopyField(trimFailureText, kxErrorText(rc));
    }
}

void kxLog::WriteTrimReport() {
    if (trimFailure == 0 || trimReported) return;
    trimReported = true;
    char report[512] = "";
    char file[kShownPathSize];
    const int n = FormatPrefix('E', report);
    snprintf(report + n, sizeof report - static_cast<size_t>(n),
             "Log file %s not trimmed: rc=%d %s; it grows until it can be\n", shownPath(fileName, file, sizeof file),
             static_cast<int>(trimFailure), trimFailureText);
    std::fputs(report, stream);
    std::fprintf(stderr, "%s", report + n);
    trimFailure = 0;
}

// The open failed (openRc): a missing log directory is made, only where
// the trust rule lets us (a refused file or directory gets nothing written
// into it), and the file opened once more. What stands in the way is kept
// in *failure for the report of a lost line: the directory, and why it
// cannot be made.
int kxLog::MakeDirectoryAndOpen(int openRc, uint32_t timeout, OpenFailure* failure) {
    kxSplitPathN(failure->directory, sizeof failure->directory, fileName, "dp");
    // Made with its final separator, which keeps a directory named like a
    // device ("nul/") a directory; reported without it.
    APIRET made = NO_ERROR;
    if (openRc == ENOENT && failure->directory[0] != '\0') made = os2TrustMakeDirs(failure->directory);
    kxStripSeparator(failure->directory);
    if (openRc != ENOENT) return openRc;
    if (made != NO_ERROR) {
        // A refusal by the rule is told by the rule's own line.
        if (!os2TrustRefused() && os2SysRcText(static_cast<long>(made), failure->makeWhy, sizeof failure->makeWhy) != 0)
            kxCopyField(failure->makeWhy, kxErrorText(kxMapSysRc(static_cast<int32_t>(made))));
        return openRc;
    }
    return kxOpen(&stream, fileName, "ak", "w", timeout);
}

int kxLog::Close() {
    if (stream == nullptr) return 0;
    int32_t locked = Lock();
    if (stream != nullptr) {
        std::fclose(stream);
        stream = nullptr;
    }
    if (locked == 0) Unlock();
    return 0;
}

int kxLog::Rotate(const char* command) {
    int32_t locked = Lock();
    int result = 0;
    os2FileStatus st;
    int statRc = stream != nullptr ? os2FStat(os2StreamFd(stream), &st) : os2Stat(fileName, &st);
    if (statRc != 0) {
        result = 1;
    } else {
        uint32_t now = static_cast<uint32_t>(std::time(nullptr));
        bool due = static_cast<uint32_t>(keepOpen) < now - static_cast<uint32_t>(st.mtime) ||
                   archiveAge < now - static_cast<uint32_t>(st.ctime) ||
                   static_cast<uint64_t>(keepSize) < st.size;
        if (due) {
            if (stream != nullptr) {
                std::fclose(stream);
                stream = nullptr;
            }
            const char* use = (command != nullptr && command[0] != '\0') ? command : archiveCommand;
            result = kxArchiveFile(fileName, keepSize, triggerSize, archiveAge, use);
        }
    }
    if (locked == 0) Unlock();
    return result;
}
