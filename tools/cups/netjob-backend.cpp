// This file holds only operating-system-independent code.
//
// The CUPS backend "netjob": lets a CUPS queue print into a NETJOB port.
//
// Device URIs name the port's pipe with "/" for "\": netjob:/PIPE/PRT2 is the
// pipe \PIPE\PRT2 that "netjob PRT2" serves. The backend follows the CUPS
// backend conventions (backend(7), filter(7)):
//   - no arguments: device discovery, one line per port registered in the
//     system profile (application PM_SPOOLER_PORT), on standard output;
//   - job-id user title copies options [file]: the job (the file, or standard
//     input) is written into the pipe byte for byte, one connection per job;
//     the job ends with the sending direction shut down, and the backend
//     waits for netjob's status line (the port's client protocol, netjob(8));
//   - the device URI comes from DEVICE_URI, else from argv[0];
//   - messages on standard error start with "INFO:", "ERROR:", "STATE:" or
//     "DEBUG:"; the exit code is one of CUPS's backend codes.
// Only a job that netjob reports delivered is done for CUPS. A port without a
// server, a job netjob could not deliver and a job without a report (netjob
// stopped or killed) do not lose the job: CUPS is asked to retry it whole.
// A cancel (SIGTERM) ends the backend and so closes the connection: the
// server ends the job and logs the bytes it received.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2env.h"
#include "os2/os2file.h"
#include "os2/os2handle.h"
#include "os2/os2path.h"
#include "os2/os2pipeclient.h"
#include "os2/os2places.h"
#include "os2/os2prf.h"
#include "os2/os2signal.h"
#include "protocol/pipename.h"
#include "protocol/statusline.h"

namespace {

// CUPS's backend exit codes (backend(7)).
enum BackendStatus {
    CUPS_BACKEND_OK = 0,
    CUPS_BACKEND_FAILED = 1,
    CUPS_BACKEND_AUTH_REQUIRED = 2,
    CUPS_BACKEND_HOLD = 3,
    CUPS_BACKEND_STOP = 4,
    CUPS_BACKEND_CANCEL = 5,
    CUPS_BACKEND_RETRY = 6,
    CUPS_BACKEND_RETRY_CURRENT = 7,
};

const char kScheme[] = "netjob";

// The server keeps pipe names in fields of 79 characters; a longer name can
// never be a port it serves.
const size_t kNameSize = 80;
// The size of one write: the server reads its pipe in blocks of this size.
const unsigned long kBlockSize = 32768;
// Upper bound for the copies argument, so a damaged value cannot make the
// backend repeat a file without end.
const unsigned long kMaxCopies = 9999;
// How long the server may take nothing, or keep its report back, before the
// queue shows that it waits for the printer.
const int kWaitNoticeMs = 5000;

// Bytes handed to the pipe so far, for the cancel message. Lock-free, so the
// signal handler may read it.
std::atomic<unsigned long long> bytesSent{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free, "read in a signal handler");
// Where the job is, for the cancel message: the whole job written and the
// backend waiting for the report; the waiting state shown to CUPS.
std::atomic<bool> allSent{false};
std::atomic<bool> waitShown{false};

// Appends the decimal digits of n; async-signal-safe.
size_t AppendNumber(char* buf, size_t pos, size_t size, unsigned long long n) {
    char digits[24];
    size_t k = 0;
    do {
        digits[k++] = char('0' + n % 10);
        n /= 10;
    } while (n > 0 && k < sizeof(digits));
    while (k > 0 && pos + 1 < size) buf[pos++] = digits[--k];
    return pos;
}

size_t AppendText(char* buf, size_t pos, size_t size, const char* text) {
    while (*text && pos + 1 < size) buf[pos++] = *text++;
    return pos;
}

// A cancel (cupsd sends SIGTERM) ends the backend at once, wherever it is:
// the platform's writes carry on after an interruption, so a write that the
// server does not take would otherwise hold the job until cupsd's kill.
// Ending the process closes the connection in order; the server reads what
// arrived, ends the job and logs its bytes. Only async-signal-safe calls.
void CancelJob(int) {
    char msg[200];
    size_t n = 0;
    if (waitShown.load()) n = AppendText(msg, n, sizeof(msg), "STATE: -connecting-to-device\n");
    n = AppendText(msg, n, sizeof(msg), "ERROR: Job cancelled after ");
    n = AppendNumber(msg, n, sizeof(msg), bytesSent.load());
    n = AppendText(msg, n, sizeof(msg),
                   allSent.load() ? " bytes, all of the job; NETJOB may still deliver it to the printer\n"
                                  : " bytes; the NETJOB port received a partial job\n");
    ULONG written = 0;
    DosWrite(2, msg, ULONG(n), &written);
    std::_Exit(CUPS_BACKEND_FAILED);
}

// "\PIPE\PRT2 (socket /run/netjob/PIPE/PRT2)": every message about a pipe
// names the socket the backend tried, so that a wrong KXRUNDIR shows.
struct PipeWhere {
    char text[kNameSize + 4200];
    explicit PipeWhere(const char* pipeName) {
        char host[4096];
        if (os2ObjectPathText(pipeName, "PIPE", host, sizeof host) == NO_ERROR) {
            std::snprintf(text, sizeof text, "%s (socket %s)", pipeName, host);
        } else {
            std::snprintf(text, sizeof text, "%s (no socket path for it)", pipeName);
        }
    }
};

// Shows CUPS (lpstat -p) that the queue waits for the printer while netjob
// takes nothing for a while or keeps its report back: it retries a printer
// that does not connect, or the printer reads slowly.
void ShowWaiting(const char* pipeName) {
    if (waitShown.load()) return;
    std::fprintf(stderr, "STATE: +connecting-to-device\n");
    std::fprintf(stderr, "INFO: Waiting for the printer of NETJOB port %s (%llu bytes sent)\n", pipeName,
                 bytesSent.load());
    waitShown = true;
}

// Ends the waiting state; true when it was shown.
bool EndWaiting() {
    if (!waitShown.load()) return false;
    waitShown = false;
    std::fprintf(stderr, "STATE: -connecting-to-device\n");
    return true;
}

// Characters allowed in one component of a pipe name taken from a URI. They
// need no escaping in a URI nor in CUPS's quoted discovery fields, and keep a
// URI from smuggling in a query, a fragment, user information or a path step.
bool IsNameChar(char c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    return c == '-' || c == '_' || c == '.' || c == '$' || c == '!' || c == '+' || c == '~';
}

bool SameTextNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char ca = a[i], cb = b[i];
        if (ca >= 'a' && ca <= 'z') ca = char(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z') cb = char(cb - 'a' + 'A');
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
    return true;
}

// A name that a URI can carry as it is: every character but the separator
// sep from IsNameChar.
bool UriSafe(const char* name, char sep) {
    for (const char* p = name; *p; p++) {
        if (*p != sep && !IsNameChar(*p)) return false;
    }
    return true;
}

// Turns a device URI netjob:/PIPE/NAME[/NAME...] into the pipe name
// \PIPE\NAME[\NAME...] in upper case. Returns false, with pipeName empty, for
// any other scheme or form (an authority "//", a relative path, a query,
// percent escapes), and for a name the ports' naming rule refuses.
bool PipeNameFromUri(const char* uri, char (&pipeName)[kNameSize]) {
    pipeName[0] = '\0';
    if (!uri) return false;
    size_t schemeLen = sizeof(kScheme) - 1;
    if (!SameTextNoCase(uri, kScheme, schemeLen) || uri[schemeLen] != ':') return false;
    const char* path = uri + schemeLen + 1;
    if (std::strlen(path) >= kNameSize || !UriSafe(path, '/')) return false;
    char name[kNameSize];
    kxCopyField(name, path);
    for (char* p = name; *p; p++) {
        if (*p == '/') *p = '\\';
    }
    PipeName pipe;
    if (name[0] != '\\' || MakePipeName(name, &pipe) != PIPENAME_OK) return false;
    kxCopyField(pipeName, pipe.full);
    return true;
}

// The URI of a registered key such as \PIPE\PRT2, or false for a key that is
// not a pipe port this backend can name safely.
bool UriFromPipeName(const char* key, char (&uri)[kNameSize + sizeof(kScheme)]) {
    uri[0] = '\0';
    PipeName pipe;
    if (!SameTextNoCase(key, kPipePrefix, kPipePrefixLength) || MakePipeName(key, &pipe) != PIPENAME_OK ||
        !UriSafe(pipe.full, '\\'))
        return false;
    char path[kNameSize];
    kxCopyField(path, pipe.full);
    for (char* p = path; *p; p++) {
        if (*p == '\\') *p = '/';
    }
    std::snprintf(uri, sizeof(uri), "%s:%s", kScheme, path);
    return true;
}

// Device discovery: one "direct" line per pipe port of PM_SPOOLER_PORT. A
// profile that does not exist yet or cannot be read lists nothing: no port is
// registered that a queue could use. Always CUPS_BACKEND_OK.
int ListDevices() {
    std::string keys;
    if (os2PrfQueryKeys(HINI_SYSTEMPROFILE, kSpoolerPortApp, &keys) != NO_ERROR) {
        std::fprintf(stderr, "DEBUG: no %s entries in the system profile\n", kSpoolerPortApp);
        return CUPS_BACKEND_OK;
    }
    // The list is whole and ends with an empty name.
    const char* p = keys.data();
    const char* end = keys.data() + keys.size();
    while (p < end && *p) {
        char uri[kNameSize + sizeof(kScheme)];
        if (UriFromPipeName(p, uri)) {
            char upper[kNameSize];
            kxCopyField(upper, p);
            kxUpperText(upper);
            // Backslashes are escapes inside CUPS's quoted fields; doubled,
            // the port shows under its own name \PIPE\PRT2.
            char shown[2 * kNameSize];
            size_t n = 0;
            for (const char* q = upper; *q && n + 2 < sizeof(shown); q++) {
                if (*q == '\\') shown[n++] = '\\';
                shown[n++] = *q;
            }
            shown[n] = '\0';
            std::printf("direct %s \"Unknown\" \"NETJOB port %s\"\n", uri, shown);
        } else {
            std::fprintf(stderr, "DEBUG: skipping port entry that is no NETJOB pipe\n");
        }
        p += std::strlen(p) + 1;
    }
    std::fflush(stdout);
    return CUPS_BACKEND_OK;
}

// Parses the copies argument; anything that is not a count from 1 to
// kMaxCopies counts as one copy: also a number above it, and one too large
// for any integer (strtoul then gives its largest value).
unsigned long ParseCopies(const char* text) {
    if (!text || *text < '0' || *text > '9') return 1;
    char* end = nullptr;
    unsigned long n = std::strtoul(text, &end, 10);
    if (!end || *end != '\0' || n < 1 || n > kMaxCopies) return 1;
    return n;
}

// Writes all n bytes; shows the wait when the server takes nothing for a
// while. Returns 0, or the errno of the failed write.
int WriteAll(int fd, const char* buf, unsigned long n, const char* pipeName) {
    while (n > 0) {
        long w = os2PipeWrite(fd, buf, n, kWaitNoticeMs);
        if (w < 0) return errno;
        if (w > 0) {
            buf += w;
            n -= (unsigned long)w;
            bytesSent += (unsigned long)w;
            if (EndWaiting()) std::fprintf(stderr, "INFO: Sending job to NETJOB port %s\n", pipeName);
        } else {
            ShowWaiting(pipeName);
        }
    }
    return 0;
}

enum CopyResult { COPY_DONE, COPY_READ_FAILED, COPY_WRITE_FAILED };

// Copies the whole input into the pipe. err receives the errno of a failure.
CopyResult CopyJob(int in, int out, const char* pipeName, int* err) {
    static char block[kBlockSize];
    for (;;) {
        long r = os2Read(in, block, sizeof(block));
        if (r < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return COPY_READ_FAILED;
        }
        if (r == 0) return COPY_DONE;
        int rc = WriteAll(out, block, (unsigned long)r, pipeName);
        if (rc != 0) {
            *err = rc;
            return COPY_WRITE_FAILED;
        }
    }
}

enum StatusResult { STATUS_LINE, STATUS_NONE, STATUS_UNREADABLE };

// Waits for the server's status line, showing the wait when it is slow.
// line receives what came; *err the reason when no line came.
StatusResult AwaitStatus(int fd, const char* pipeName, char (&line)[kStatusLineMax + 1], JobStatus* status,
                         int* err) {
    size_t len = 0;
    int got = os2PipeReadLine(fd, line, sizeof line, &len, kWaitNoticeMs);
    if (got < 0 && errno == ETIMEDOUT) {
        ShowWaiting(pipeName);
        got = os2PipeReadLine(fd, line, sizeof line, &len, -1);
    }
    *err = got < 0 ? errno : 0;
    if (got == 1) return ParseStatusLine(line, status) ? STATUS_LINE : STATUS_UNREADABLE;
    return got < 0 && *err == EMSGSIZE ? STATUS_UNREADABLE : STATUS_NONE;
}


// Tells CUPS how the job ended; the backend's exit code. Only a job that
// netjob reports delivered is done; everything else is tried again whole.
int Report(StatusResult result, const JobStatus& s, char (&line)[kStatusLineMax + 1], int writeErr, int readErr,
           const char* where, unsigned long long sent) {
    if (result == STATUS_LINE && s.answerLength > 0) {
        std::fprintf(stderr, "INFO: Printer answered (%llu bytes): %s%s\n", s.answerLength, s.answer,
                     s.answerShown < s.answerLength ? "..." : "");
    }
    if (result == STATUS_LINE && s.verdict == VERDICT_DELIVERED) {
        std::fprintf(stderr, "INFO: Job delivered to the printer by NETJOB port %s: %llu bytes (netjob job %llu)\n",
                     where, s.read, s.job);
        return CUPS_BACKEND_OK;
    }
    if (result == STATUS_LINE) {
        std::fprintf(stderr,
                     "ERROR: NETJOB port %s did not deliver the job (netjob job %llu): %s (%s): rc=%ld %s; the "
                     "printer acknowledged %llu of %llu bytes; the job will be retried\n",
                     where, s.job, JobEndOf(s.end).meaning, s.name, s.rc, s.text, s.acked, s.read);
    } else if (result == STATUS_UNREADABLE) {
        line[std::strcspn(line, "\n")] = '\0';
        std::fprintf(stderr, "ERROR: Unreadable status from NETJOB port %s: %.200s; the job will be retried\n",
                     where, line);
    } else if (writeErr != 0) {
        // The server went away in the middle of the job (stopped or
        // restarted) without a report.
        std::fprintf(stderr,
                     "ERROR: Connection to %s lost after %llu bytes (%s), no delivery status; the job will be "
                     "retried\n",
                     where, sent, std::strerror(writeErr));
    } else {
        std::fprintf(stderr,
                     "ERROR: No delivery status from NETJOB port %s after %llu bytes (%s): netjob stopped or "
                     "ended before it reported; the job will be retried\n",
                     where, sent, readErr != 0 ? std::strerror(readErr) : "closed");
    }
    return CUPS_BACKEND_RETRY;
}

void PrintUsage(const char* name) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", name);
    std::fprintf(stderr, "       %s              (device discovery)\n", name);
}

// One job: argv as CUPS gives it (argc 6 or 7).
int PrintJob(int argc, char** argv) {
    const char* uri = std::getenv("DEVICE_URI");
    if (!uri || !*uri) uri = argv[0];
    char pipeName[kNameSize];
    if (!PipeNameFromUri(uri, pipeName)) {
        // A URI this backend does not serve is a set-up error of the queue:
        // stop the queue (the job stays) until the administrator mends it.
        std::fprintf(stderr,
                     "ERROR: Invalid device URI; expected netjob:/PIPE/<port>, for example "
                     "netjob:/PIPE/PRT2\n");
        return CUPS_BACKEND_STOP;
    }

    os2Signal(SIGTERM, CancelJob);

    int in = 0;  // standard input unless a file is named
    unsigned long copies = 1;
    if (argc == 7) {
        copies = ParseCopies(argv[4]);
        int rc = kxOpenFd(&in, argv[6], "rb", "", 0);
        if (rc != 0) {
            std::fprintf(stderr, "ERROR: Unable to open print file: %s\n", std::strerror(rc));
            return CUPS_BACKEND_FAILED;
        }
    }

    const PipeWhere where(pipeName);
    std::fprintf(stderr, "STATE: +connecting-to-device\n");
    std::fprintf(stderr, "INFO: Connecting to NETJOB port %s\n", pipeName);
    int out = -1;
    int rc = kxOpenFd(&out, pipeName, "wb", "", 0);
    std::fprintf(stderr, "STATE: -connecting-to-device\n");
    if (rc != 0) {
        if (in != 0) os2Close(in);
        if (rc == ENOENT || rc == ECONNREFUSED) {
            // No server: the job waits in CUPS and is tried again later.
            std::fprintf(stderr, "STATE: +offline-report\n");
            std::fprintf(stderr, "ERROR: NETJOB is not serving port %s: %s; the job will be retried\n",
                         where.text, std::strerror(rc));
            return CUPS_BACKEND_RETRY;
        }
        std::fprintf(stderr, "ERROR: Unable to open NETJOB port %s: %s\n", where.text, std::strerror(rc));
        if (rc == EACCES || rc == EPERM) {
            // A set-up error: the backend must be in the server's group and
            // see its KXRUNDIR. Stop the queue (the job stays) until mended.
            std::fprintf(stderr,
                         "ERROR: The backend must run in the netjob server's group (lp), with "
                         "a KXRUNDIR it may use (/run/netjob by default; else SetEnv in cups-files.conf)\n");
            return CUPS_BACKEND_STOP;
        }
        return CUPS_BACKEND_RETRY;
    }
    std::fprintf(stderr, "STATE: -offline-report\n");
    std::fprintf(stderr, "INFO: Sending job to NETJOB port %s\n", pipeName);

    int err = 0;
    CopyResult result = COPY_DONE;
    for (unsigned long copy = 0; copy < copies && result == COPY_DONE; copy++) {
        if (copy > 0 && os2Seek(in, 0, SEEK_SET) < 0) {
            err = errno;
            result = COPY_READ_FAILED;
            break;
        }
        result = CopyJob(in, out, pipeName, &err);
    }
    if (in != 0) os2Close(in);
    const unsigned long long sent = bytesSent.load();

    if (result == COPY_READ_FAILED) {
        // Closing the connection ends the job at the server with the part
        // that arrived: the protocol has no way to call a job off.
        os2Close(out);
        EndWaiting();
        std::fprintf(stderr, "ERROR: Unable to read print data after %llu bytes: %s\n", sent,
                     std::strerror(err));
        return CUPS_BACKEND_FAILED;
    }
    if (result == COPY_DONE) {
        // The end of the job; a failure means the server has gone, and its
        // report may still wait in the connection.
        allSent = true;
        os2PipeEndJob(out);
    }
    char line[kStatusLineMax + 1];
    JobStatus status;
    int readErr = 0;
    const StatusResult got = AwaitStatus(out, pipeName, line, &status, &readErr);
    os2Close(out);
    EndWaiting();
    return Report(got, status, line, result == COPY_WRITE_FAILED ? err : 0, readErr, where.text, sent);
}

}  // namespace

int main(int argc, char** argv) {
    // The backend feeds the system's servers. CUPS passes neither KXRUNDIR
    // nor KXPROFILE unless cups-files.conf sets them, and without them the
    // platform layer would take the per-user places of the user lp, where
    // no server listens. Unset or empty, they are the locations that the
    // systemd unit gives every server, so a standard install needs no
    // SetEnv. Should the environment refuse them, the per-user places stay.
    (void)os2SetEnvDefault("KXRUNDIR", OS2_SYSTEM_RUN_DIR);
    (void)os2SetEnvDefault("KXPROFILE", OS2_SYSTEM_PROFILE);

    if (argc == 1) return ListDevices();
    if (argc != 6 && argc != 7) {
        PrintUsage(argc > 0 && argv[0] ? argv[0] : "netjob");
        return CUPS_BACKEND_FAILED;
    }
    return PrintJob(argc, argv);
}
