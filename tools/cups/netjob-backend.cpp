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
//   - the device URI comes from DEVICE_URI, else from argv[0];
//   - messages on standard error start with "INFO:", "ERROR:", "STATE:" or
//     "DEBUG:"; the exit code is one of CUPS's backend codes.
// A port without a server does not lose the job: CUPS is asked to retry it.
// A cancel (SIGTERM) ends the backend and so closes the connection: the
// server ends the job and logs the bytes it received.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxlib/util/kxfile.h"
#include "kxlib/util/kxtext.h"
#include "os2/os2env.h"
#include "os2/os2file.h"
#include "os2/os2handle.h"
#include "os2/os2prf.h"
#include "os2/os2signal.h"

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
const char kSpoolerApp[] = "PM_SPOOLER_PORT";
const char kPipePrefix[] = "\\PIPE\\";

// The server keeps pipe names in fields of 79 characters; a longer name can
// never be a port it serves.
const size_t kNameSize = 80;
// The size of one write: the server reads its pipe in blocks of this size.
const unsigned long kBlockSize = 32768;
// The key list read for discovery: far more ports than a host will serve.
const unsigned long kKeyListSize = 65536;
// Upper bound for the copies argument, so a damaged value cannot make the
// backend repeat a file without end.
const unsigned long kMaxCopies = 9999;

// Bytes handed to the pipe so far, for the cancel message. Lock-free, so the
// signal handler may read it.
std::atomic<unsigned long long> bytesSent{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free, "read in a signal handler");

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
    char msg[160];
    size_t n = AppendText(msg, 0, sizeof(msg), "ERROR: Job cancelled after ");
    n = AppendNumber(msg, n, sizeof(msg), bytesSent.load());
    n = AppendText(msg, n, sizeof(msg), " bytes; the NETJOB port received a partial job\n");
    ULONG written = 0;
    DosWrite(2, msg, ULONG(n), &written);
    std::_Exit(CUPS_BACKEND_FAILED);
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

// Checks the components of a pipe path that uses sep as its separator and
// starts right after the "PIPE" component's separator: at least one
// component, none empty, "." or "..", every character from IsNameChar.
bool ValidComponents(const char* p, char sep) {
    if (*p == '\0') return false;
    while (*p) {
        const char* start = p;
        while (*p && *p != sep) {
            if (!IsNameChar(*p)) return false;
            p++;
        }
        size_t len = size_t(p - start);
        if (len == 0) return false;
        if (len == 1 && start[0] == '.') return false;
        if (len == 2 && start[0] == '.' && start[1] == '.') return false;
        if (*p == sep) {
            p++;
            if (*p == '\0') return false;  // a trailing separator: empty port name
        }
    }
    return true;
}

// Turns a device URI netjob:/PIPE/NAME[/NAME...] into the pipe name
// \PIPE\NAME[\NAME...] in upper case. Returns false, with pipeName empty, for
// any other scheme or form (an authority "//", a relative path, a query,
// percent escapes, empty or dot components, a name over 79 characters).
bool PipeNameFromUri(const char* uri, char (&pipeName)[kNameSize]) {
    pipeName[0] = '\0';
    if (!uri) return false;
    size_t schemeLen = sizeof(kScheme) - 1;
    if (!SameTextNoCase(uri, kScheme, schemeLen) || uri[schemeLen] != ':') return false;
    const char* path = uri + schemeLen + 1;
    if (!SameTextNoCase(path, "/PIPE/", 6)) return false;
    if (!ValidComponents(path + 6, '/')) return false;
    if (std::strlen(path) >= kNameSize) return false;
    kxCopyField(pipeName, path);
    for (char* p = pipeName; *p; p++) {
        if (*p == '/') *p = '\\';
    }
    kxUpperText(pipeName);
    return true;
}

// The URI of a registered key such as \PIPE\PRT2, or false for a key that is
// not a pipe port this backend can name safely.
bool UriFromPipeName(const char* key, char (&uri)[kNameSize + sizeof(kScheme)]) {
    uri[0] = '\0';
    size_t prefixLen = sizeof(kPipePrefix) - 1;
    if (!SameTextNoCase(key, kPipePrefix, prefixLen)) return false;
    if (!ValidComponents(key + prefixLen, '\\')) return false;
    if (std::strlen(key) >= kNameSize) return false;
    char path[kNameSize];
    kxCopyField(path, key);
    for (char* p = path; *p; p++) {
        if (*p == '\\') *p = '/';
    }
    kxUpperText(path);
    std::snprintf(uri, sizeof(uri), "%s:%s", kScheme, path);
    return true;
}

// Device discovery: one "direct" line per pipe port of PM_SPOOLER_PORT. A
// profile that does not exist yet or cannot be read lists nothing: no port is
// registered that a queue could use. Always CUPS_BACKEND_OK.
int ListDevices() {
    static char keys[kKeyListSize];
    ULONG len = sizeof(keys) - 1;
    if (!PrfQueryProfileData(HINI_SYSTEMPROFILE, kSpoolerApp, nullptr, keys, &len)) {
        std::fprintf(stderr, "DEBUG: no %s entries in the system profile\n", kSpoolerApp);
        return CUPS_BACKEND_OK;
    }
    if (len >= sizeof(keys)) len = sizeof(keys) - 1;
    keys[len] = '\0';  // the list never runs past the bytes returned
    const char* p = keys;
    const char* end = keys + len;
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

// Writes all n bytes. Returns 0, or the errno of the failed write.
int WriteAll(int fd, const char* buf, unsigned long n) {
    while (n > 0) {
        long w = os2Write(fd, buf, n);
        if (w < 0) return errno;
        buf += w;
        n -= (unsigned long)w;
        bytesSent += (unsigned long)w;
    }
    return 0;
}

enum CopyResult { COPY_DONE, COPY_READ_FAILED, COPY_WRITE_FAILED };

// Copies the whole input into the pipe. err receives the errno of a failure.
CopyResult CopyJob(int in, int out, int* err) {
    static char block[kBlockSize];
    for (;;) {
        long r = os2Read(in, block, sizeof(block));
        if (r < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return COPY_READ_FAILED;
        }
        if (r == 0) return COPY_DONE;
        int rc = WriteAll(out, block, (unsigned long)r);
        if (rc != 0) {
            *err = rc;
            return COPY_WRITE_FAILED;
        }
    }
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
            std::fprintf(stderr,
                         "ERROR: NETJOB is not serving port %s; the job will be retried\n",
                         pipeName);
            return CUPS_BACKEND_RETRY;
        }
        std::fprintf(stderr, "ERROR: Unable to open NETJOB port %s: %s\n", pipeName,
                     std::strerror(rc));
        if (rc == EACCES || rc == EPERM) {
            // A set-up error: the backend must be in the server's group and
            // see its KXRUNDIR. Stop the queue (the job stays) until mended.
            std::fprintf(stderr,
                         "ERROR: The backend must run in the netjob server's group (lp), with "
                         "its KXRUNDIR (SetEnv in cups-files.conf)\n");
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
        result = CopyJob(in, out, &err);
    }
    // Closing the connection ends the job at the server, which logs what it
    // received, also after a failure.
    os2Close(out);
    if (in != 0) os2Close(in);
    unsigned long long sent = bytesSent.load();

    switch (result) {
    case COPY_DONE:
        std::fprintf(stderr, "INFO: Job sent to %s: %llu bytes\n", pipeName, sent);
        return CUPS_BACKEND_OK;
    case COPY_READ_FAILED:
        std::fprintf(stderr, "ERROR: Unable to read print data after %llu bytes: %s\n", sent,
                     std::strerror(err));
        return CUPS_BACKEND_FAILED;
    case COPY_WRITE_FAILED:
        break;
    }
    // The server went away in the middle of the job (stopped or restarted):
    // the job is tried again as a whole rather than lost.
    std::fprintf(stderr, "ERROR: Connection to %s lost after %llu bytes (%s); the job will be retried\n",
                 pipeName, sent, std::strerror(err));
    return CUPS_BACKEND_RETRY;
}

}  // namespace

int main(int argc, char** argv) {
    // The backend feeds the system's servers. CUPS passes neither KXRUNDIR
    // nor KXPROFILE unless cups-files.conf sets them, and without them the
    // platform layer would take the per-user places of the user lp, where
    // no server listens. Unset or empty, they are the locations that the
    // systemd unit gives every server, so a standard install needs no
    // SetEnv. Should the environment refuse them, the per-user places stay.
    static const char kSystemRunDir[] = "/run/netjob";
    static const char kSystemProfile[] = "/var/lib/netjob/OS2SYS.INI";
    (void)os2SetEnvDefault("KXRUNDIR", kSystemRunDir);
    (void)os2SetEnvDefault("KXPROFILE", kSystemProfile);

    if (argc == 1) return ListDevices();
    if (argc != 6 && argc != 7) {
        PrintUsage(argc > 0 && argv[0] ? argv[0] : "netjob");
        return CUPS_BACKEND_FAILED;
    }
    return PrintJob(argc, argv);
}
