// SPDX-License-Identifier: Apache-2.0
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
// A job that netjob reports delivered is done for CUPS. A port without a
// server, a job netjob could not deliver and a job without a report (netjob
// stopped or killed) do not lose the job: CUPS is asked to retry it whole.
// A job that went to the printer whole but that the printer did not confirm
// follows the device URI's option unconfirmed= (auto, retry, ok): a lost
// job is worse than a visible duplicate, so by default a printer's error
// signal (a reset, an early close) makes CUPS retry, and mere silence
// completes the job with a warning that stays on the queue.
// While netjob waits for the printer it says why, and the backend shows that
// as the queue's state and message: connecting-to-device while the printer
// cannot be reached, netjob-printer-not-taking-data-warning while it is
// connected but takes no data (out of paper, say), with the bytes the
// printer has acknowledged: those handed to netjob may still wait in its
// buffers. A queue that is a member of a class (CUPS sets CLASS) gives the
// job up at netjob's first word that the printer cannot be reached, as
// CUPS's own network backends do: it hangs up, so that netjob sends nothing
// of it, waits a moment and tells CUPS that this printer failed, and CUPS
// moves the job to the next printer of the class.
// A job whose pages are known (PJL, or the printer's counter) gives CUPS its
// page count (PAGE:).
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
#include "os2/os2refusal.h"
#include "os2/os2env.h"
#include "os2/os2file.h"
#include "os2/os2readwrite.h"
#include "os2/os2pipeclient.h"
#include "os2/os2places.h"
#include "os2/os2prf.h"
#include "os2/os2signal.h"
#include "os2/os2system.h"
#include "protocol/clocksetting.h"
#include "protocol/pipename.h"
#include "protocol/statusline.h"
#include "tools/pipejob.h"
#include "tools/printerstate.h"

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

// A field for a pipe name: a longer name can never be a port the server
// serves.
const size_t kNameSize = kPipeNameMax + 1;
// The size of each read from the job's input and each write into the pipe.
const unsigned long kBlockSize = 32768;
// Upper bound for the copies argument, so a damaged value cannot make the
// backend repeat a file without end.
const unsigned long kMaxCopies = 9999;
// The backend's clocks. The wait notice: how long the server may take
// nothing, or keep its report back, before the queue shows that it waits
// for the printer; tests set it small. The class wait: how long a class
// member waits after giving a job up before it reports the failure, so that
// CUPS does not hand the job straight back to a printer that is still down
// (CUPS's network backends wait 5 s too).
const ClockSetting kWaitNotice = {"NETJOB_WAIT_NOTICE_MS", "wait notice's delay", 5000, 0, 3600000, "ms"};
const ClockSetting kClassWait = {"NETJOB_CLASS_WAIT_MS", "class member's wait before it gives a job up", 5000, 0,
                                 3600000, "ms"};
// The printer-state reason that an unconfirmed job completed leaves on the
// queue until a job is confirmed again; "-warning" makes CUPS show it as a
// warning.
const char kUnconfirmedReason[] = "netjob-unconfirmed-warning";

// What CUPS is told for a job that went to the printer whole but that the
// printer did not confirm (the device URI's unconfirmed=).
enum UnconfirmedPolicy {
    UNCONFIRMED_AUTO,   // by the printer's signal: retry after a reset or an early close
    UNCONFIRMED_RETRY,  // always retry
    UNCONFIRMED_OK,     // always completed, with a warning
};
const struct {
    const char* name;
    UnconfirmedPolicy policy;
} kUnconfirmedPolicies[] = {
    {"auto", UNCONFIRMED_AUTO},
    {"retry", UNCONFIRMED_RETRY},
    {"ok", UNCONFIRMED_OK},
};

// Bytes handed to the pipe so far, for the cancel message. Lock-free, so the
// signal handler may read it.
std::atomic<unsigned long long> bytesSent{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free, "read in a signal handler");
// Where the job is, for the cancel message: the whole job written and the
// backend waiting for the report; the waiting state shown to CUPS.
std::atomic<bool> allSent{false};
std::atomic<bool> waitShown{false};
std::atomic<bool> stallShown{false};

// The printer-state reason of a printer that is connected but takes no data.
const char kStallReason[] = "netjob-printer-not-taking-data-warning";
// The printer's own reasons (SNMP, through netjob) that CUPS was told of.
PrinterStateShown printerShown;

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
    if (stallShown.load()) {
        n = AppendText(msg, n, sizeof(msg), "STATE: -");
        n = AppendText(msg, n, sizeof(msg), kStallReason);
        n = AppendText(msg, n, sizeof(msg), "\n");
    }
    n = AppendText(msg, n, sizeof(msg), "ERROR: Job cancelled after ");
    n = AppendNumber(msg, n, sizeof(msg), bytesSent.load());
    n = AppendText(msg, n, sizeof(msg),
                   allSent.load() ? " bytes, all of the job; NETJOB may still deliver it to the printer\n"
                                  : " bytes; the NETJOB port received a partial job\n");
    ULONG written = 0;
    DosWrite(2, msg, ULONG(n), &written);
    std::_Exit(CUPS_BACKEND_FAILED);
}

// Shows CUPS (lpstat -p) that the queue waits for the printer while netjob
// takes nothing for a while or keeps its report back: it retries a printer
// that does not connect, or the printer reads slowly.
void ShowWaiting(const char* pipeName) {
    if (waitShown.load()) return;
    std::fprintf(stderr, "STATE: +connecting-to-device\n");
    std::fprintf(stderr, "INFO: Waiting for the printer of NETJOB port %s (%llu bytes handed to netjob)\n",
                 pipeName, bytesSent.load());
    waitShown = true;
}

// netjob's interim line of a stall: the printer is connected and alive but
// takes no data. The count is what the printer acknowledged.
void ShowStall(const JobStatus& w, const char* pipeName) {
    if (!stallShown.load()) std::fprintf(stderr, "STATE: +%s\n", kStallReason);
    stallShown = true;
    const bool reported = w.hasPrinter && std::strcmp(w.printer, "none") != 0;
    std::fprintf(stderr,
                 "INFO: NETJOB port %s: %s for %llu s; it has acknowledged %llu bytes of the job%s%s; netjob "
                 "waits for it\n",
                 pipeName, w.text, w.since, w.acked, reported ? "; the printer reports: " : "", reported ? w.printer : "");
}

// netjob's interim line: it cannot reach the printer yet. The reason goes
// into the queue's message, so that lpstat and the web page show why.
void ShowServerWaiting(const JobStatus& w, const char* pipeName) {
    if (w.end == JOBEND_SEND) {
        ShowStall(w, pipeName);
        return;
    }
    std::fprintf(stderr, "STATE: +connecting-to-device\n");
    std::fprintf(stderr, "INFO: Waiting for the printer of NETJOB port %s: %s: %s (rc=%ld) for %llu s, netjob keeps trying\n",
                 pipeName, JobEndOf(w.end).meaning, w.text, w.rc, w.since);
    waitShown = true;
}

// Ends the waiting state and a stall's; true when either was shown.
bool EndWaiting() {
    const bool stalled = stallShown.load();
    if (stalled) {
        stallShown = false;
        std::fprintf(stderr, "STATE: -%s\n", kStallReason);
    }
    if (!waitShown.load()) return stalled;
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

// The options after "?" in a device URI: name=value pairs joined by "&".
// The only one is unconfirmed=auto|retry|ok. False, with why filled, for
// anything else: an option the backend does not know might be a typo of one
// that decides whether a job is printed twice or lost, so it is never
// ignored.
bool ParseUriOptions(const char* query, UnconfirmedPolicy* policy, char* why, size_t whySize) {
    const char* hint = "the one option is unconfirmed=auto|retry|ok";
    bool seen = false;
    for (;;) {
        const size_t len = std::strcspn(query, "&");
        const int shownLen = len > 60 ? 60 : int(len);
        if (len == 0) {
            std::snprintf(why, whySize, "an empty option; %s", hint);
            return false;
        }
        const char* eq = static_cast<const char*>(std::memchr(query, '=', len));
        const size_t nameLen = eq ? size_t(eq - query) : len;
        if (nameLen != 11 || std::strncmp(query, "unconfirmed", 11) != 0) {
            std::snprintf(why, whySize, "unknown option '%.*s'; %s", shownLen, query, hint);
            return false;
        }
        if (seen) {
            std::snprintf(why, whySize, "unconfirmed= given twice; %s", hint);
            return false;
        }
        seen = true;
        const char* value = eq ? eq + 1 : query + len;
        const size_t valueLen = size_t(query + len - value);
        bool known = false;
        for (const auto& p : kUnconfirmedPolicies) {
            if (eq && valueLen == std::strlen(p.name) && SameTextNoCase(value, p.name, valueLen)) {
                *policy = p.policy;
                known = true;
            }
        }
        if (!known) {
            std::snprintf(why, whySize, "bad value in '%.*s'; %s", shownLen, query, hint);
            return false;
        }
        if (query[len] == '\0') return true;
        query += len + 1;
    }
}

// Turns a device URI netjob:/PIPE/NAME[/NAME...][?options] into the pipe
// name \PIPE\NAME[\NAME...] in upper case and the options. Returns false,
// with pipeName empty and why filled, for any other scheme or form (an
// authority "//", a relative path, percent escapes, empty or dot
// components, a name longer than kPipeNameMax, a fragment, an unknown option).
bool PipeNameFromUri(const char* uri, char (&pipeName)[kNameSize], UnconfirmedPolicy* policy, char* why,
                     size_t whySize) {
    pipeName[0] = '\0';
    *policy = UNCONFIRMED_AUTO;
    std::snprintf(why, whySize, "expected netjob:/PIPE/<port>, for example netjob:/PIPE/PRT2 or "
                                "netjob:/PIPE/PRT2?unconfirmed=ok");
    if (!uri) return false;
    size_t schemeLen = sizeof(kScheme) - 1;
    if (!SameTextNoCase(uri, kScheme, schemeLen) || uri[schemeLen] != ':') return false;
    const char* whole = uri + schemeLen + 1;
    const char* query = std::strchr(whole, '?');
    const size_t pathLen = query ? size_t(query - whole) : std::strlen(whole);
    if (pathLen >= kNameSize) return false;
    char name[kNameSize];
    std::memcpy(name, whole, pathLen);
    name[pathLen] = '\0';
    if (!UriSafe(name, '/')) return false;
    for (char* p = name; *p; p++) {
        if (*p == '/') *p = '\\';
    }
    PipeName pipe;
    if (name[0] != '\\' || MakePipeName(name, &pipe) != PIPENAME_OK) return false;
    if (query && !ParseUriOptions(query + 1, policy, why, whySize)) return false;
    kxCopyField(pipeName, pipe.full);
    return true;
}

// The URI of a registered key such as \PIPE\PRT2, and in pipe the name the
// key stands for; or false for a key that is not a pipe port this backend
// can name safely.
bool UriFromPipeName(const char* key, char (&uri)[kNameSize + sizeof(kScheme)], PipeName* pipe) {
    uri[0] = '\0';
    if (!SameTextNoCase(key, kPipePrefix, kPipePrefixLength) || MakePipeName(key, pipe) != PIPENAME_OK ||
        !UriSafe(pipe->full, '\\'))
        return false;
    char path[kNameSize];
    kxCopyField(path, pipe->full);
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
        PipeName pipe;
        if (UriFromPipeName(p, uri, &pipe)) {
            // Backslashes are escapes inside CUPS's quoted fields; doubled,
            // the port shows under its own name \PIPE\PRT2.
            char shown[2 * kNameSize];
            size_t n = 0;
            for (const char* q = pipe.full; *q && n + 2 < sizeof(shown); q++) {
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

// One of the backend's clocks; a refused setting is said and keeps the
// default.
int DelayMs(const ClockSetting& clock) {
    char refusal[256];
    const uint32_t ms = ReadClockSetting(clock, refusal, sizeof refusal);
    if (refusal[0] != '\0') std::fprintf(stderr, "ERROR: %s\n", refusal);
    return static_cast<int>(ms);
}

// The pipe job's signals, turned into CUPS's messages.
struct Feedback {
    const char* pipeName;
    PipeJob* job = nullptr;
    bool inClass = false;  // the queue is a member of a class: no waiting for a printer
    bool hasReason = false;  // reason holds netjob's last interim line
    JobStatus reason;
    unsigned long long sentAtReason = 0;
};
// More than the pipe's buffers between the backend and netjob can hold
// (the host's largest socket buffers, both ends): bytes beyond it were read.
const unsigned long long kPipeBuffersMax = 16ull << 20;

// netjob's reason stays the queue's message until the wait is over. The
// pipe's buffers go on taking bytes for a while after netjob stopped
// reading, in spurts, so bytes taken are no sign that it reached the
// printer; only more than the buffers can hold are.
void OnStall(void* context) {
    Feedback* f = static_cast<Feedback*>(context);
    if (f->hasReason) ShowServerWaiting(f->reason, f->pipeName);
    else ShowWaiting(f->pipeName);
}

void OnWaiting(const JobStatus& w, void* context) {
    Feedback* f = static_cast<Feedback*>(context);
    f->reason = w;
    f->hasReason = true;
    f->sentAtReason = bytesSent.load();
    if (f->inClass && w.end == JOBEND_OPEN) {
        // Another printer of the class may be up: the job goes there.
        f->job->calledOff = true;
        return;
    }
    ShowServerWaiting(w, f->pipeName);
    ShowPrinterReasons(stderr, &printerShown, w);
}

// A class member whose printer cannot be reached: the connection is closed
// at once (netjob read the WAITING line, so the hang-up calls the job off
// and nothing of it reaches this printer), then CUPS hears that this
// printer failed and requeues the job for the next printer of the class.
int QueueOnNextPrinter(const Feedback& f, int out) {
    os2Close(out);
    EndWaiting();
    std::fprintf(stderr,
                 "INFO: The printer of NETJOB port %s cannot be reached: %s: %s (rc=%ld); queuing on the next "
                 "printer of the class\n",
                 f.pipeName, JobEndOf(f.reason.end).meaning, f.reason.text, f.reason.rc);
    std::fflush(stderr);
    DosSleep(static_cast<ULONG>(DelayMs(kClassWait)));
    return CUPS_BACKEND_FAILED;
}

void OnProgress(unsigned long long sent, void* context) {
    Feedback* f = static_cast<Feedback*>(context);
    bytesSent = sent;
    if (f->hasReason && sent - f->sentAtReason <= kPipeBuffersMax) return;
    f->hasReason = false;
    if (EndWaiting()) std::fprintf(stderr, "INFO: Sending job to NETJOB port %s\n", f->pipeName);
}

enum CopyResult { COPY_DONE, COPY_READ_FAILED, COPY_WRITE_FAILED };

// Copies the whole input into the pipe. err receives the errno of a failure.
CopyResult CopyJob(int in, PipeJob* job, int* err) {
    static char block[kBlockSize];
    for (;;) {
        long r = os2Read(in, block, sizeof(block));
        if (r < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return COPY_READ_FAILED;
        }
        if (r == 0) return COPY_DONE;
        int rc = PipeJobWrite(job, block, (unsigned long)r);
        if (rc != 0) {
            *err = rc;
            return COPY_WRITE_FAILED;
        }
    }
}

// Whether CUPS is to retry an unconfirmed job; *rule says by which rule,
// to follow "retried" or "completed".
bool RetryUnconfirmed(UnconfirmedPolicy policy, const JobStatus& s, const char** rule) {
    if (policy == UNCONFIRMED_RETRY) {
        *rule = "by unconfirmed=retry";
        return true;
    }
    if (policy == UNCONFIRMED_OK) {
        *rule = "by unconfirmed=ok";
        return false;
    }
    // auto: the printer's error signal means it may have dropped the job;
    // silence and a cancel at the printer do not.
    switch (s.end) {
    case JOBEND_RESET:
    case JOBEND_EARLY_CLOSE:
        *rule = "by unconfirmed=auto: the printer gave an error signal";
        return true;
    case JOBEND_PJL_TIMEOUT:
    case JOBEND_NO_PJL:
    case JOBEND_STOPPED:
        if (JobRcIsReset(s.rc)) {
            *rule = "by unconfirmed=auto: the printer reset the connection";
            return true;
        }
        *rule = "by unconfirmed=auto: the connection ended without a reset";
        return false;
    case JOBEND_CANCELED:
        *rule = "by unconfirmed=auto: the job was cancelled at the printer";
        return false;
    default:
        *rule = "by unconfirmed=auto: the printer gave no error signal";
        return false;
    }
}

// What the printer reports at the job's end stays CUPS's reason (a jam, no
// paper) until a later job says it cleared; without word from the printer,
// nothing shown is known to hold any more. Its answer is shown as well.
void ShowPrinterAtEnd(const PipeJob* job) {
    const JobStatus& s = job->verdict;
    if (job->got == PipeJob::GOT_VERDICT && s.hasPrinter) {
        ShowPrinterReasons(stderr, &printerShown, s);
        ShowSupplies(stderr, s);
    } else {
        ClearPrinterReasons(stderr, &printerShown);
    }
    if (job->got == PipeJob::GOT_VERDICT && s.answerLength > 0) {
        std::fprintf(stderr, "INFO: Printer answered (%llu bytes): %s%s\n", s.answerLength, s.answer,
                     s.answerShown < s.answerLength ? "..." : "");
    }
}

int ReportDelivered(const JobStatus& s, const char* where) {
    std::fprintf(stderr, "STATE: -%s\n", kUnconfirmedReason);
    // The printer's own count, for CUPS's page log and the job's
    // attributes; without PJL there is no count to give.
    if (s.hasPages) std::fprintf(stderr, "PAGE: total %llu\n", s.pages);
    if (s.hasPages) {
        std::fprintf(stderr, "INFO: Job delivered to the printer by NETJOB port %s: %llu bytes, %llu pages (netjob job %llu)\n",
                     where, s.read, s.pages, s.job);
    } else {
        std::fprintf(stderr, "INFO: Job delivered to the printer by NETJOB port %s: %llu bytes (netjob job %llu)\n",
                     where, s.read, s.job);
    }
    return CUPS_BACKEND_OK;
}

// Retried or completed with a warning, by the queue's policy.
int ReportUnconfirmed(const JobStatus& s, UnconfirmedPolicy policy, const char* where) {
    const char* rule = "";
    const bool retry = RetryUnconfirmed(policy, s, &rule);
    char cause[kStatusLineMax + 40] = "";
    if (s.rc != 0) std::snprintf(cause, sizeof cause, ": rc=%ld %s", s.rc, s.text);
    if (retry) {
        std::fprintf(stderr,
                     "ERROR: NETJOB port %s sent the whole job but the printer did not confirm it (netjob job "
                     "%llu): %s (%s)%s; the job will be retried %s\n",
                     where, s.job, JobEndOf(s.end).meaning, s.name, cause, rule);
        return CUPS_BACKEND_RETRY;
    }
    std::fprintf(stderr, "STATE: +%s\n", kUnconfirmedReason);
    std::fprintf(stderr,
                 "WARNING: Printer did not confirm the job (%s): %s%s; NETJOB port %s sent all %llu bytes "
                 "(netjob job %llu); completed %s\n",
                 s.name, JobEndOf(s.end).meaning, cause, where, s.read, s.job, rule);
    return CUPS_BACKEND_OK;
}

// Not delivered, an unreadable report, or none at all: always retried.
int ReportFailed(PipeJob* job, int writeErr, const char* where) {
    const JobStatus& s = job->verdict;
    const unsigned long long sent = job->sent;
    char cause[kPipeJobCauseSize];
    if (job->got == PipeJob::GOT_VERDICT) {
        PipeJobCause(s, cause, sizeof cause);
        std::fprintf(stderr,
                     "ERROR: NETJOB port %s did not deliver the job (netjob job %llu): %s; the printer acknowledged "
                     "%llu of %llu bytes; the job will be retried\n",
                     where, s.job, cause, s.acked, s.read);
    } else if (job->got == PipeJob::GOT_UNREADABLE) {
        PipeJobUnreadable(job, cause, sizeof cause);
        std::fprintf(stderr, "ERROR: Unreadable status from NETJOB port %s: %s; the job will be retried\n", where,
                     cause);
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
                     where, sent, job->readErr != 0 ? std::strerror(job->readErr) : "closed");
    }
    return CUPS_BACKEND_RETRY;
}

// Tells CUPS how the job ended; the backend's exit code.
int Report(PipeJob* job, UnconfirmedPolicy policy, int writeErr, const char* where) {
    ShowPrinterAtEnd(job);
    if (job->got == PipeJob::GOT_VERDICT && job->verdict.verdict == VERDICT_DELIVERED)
        return ReportDelivered(job->verdict, where);
    if (job->got == PipeJob::GOT_VERDICT && job->verdict.verdict == VERDICT_UNCONFIRMED)
        return ReportUnconfirmed(job->verdict, policy, where);
    return ReportFailed(job, writeErr, where);
}

void PrintUsage(const char* name) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", name);
    std::fprintf(stderr, "       %s              (device discovery)\n", name);
}

// The print file and the number of copies, when CUPS names a file (argc
// 7); else standard input, once. False (with the message) when the file
// cannot be opened.
bool OpenPrintFile(int argc, char** argv, int* in, unsigned long* copies) {
    *in = 0;
    *copies = 1;
    if (argc != 7) return true;
    *copies = ParseCopies(argv[4]);
    int rc = kxOpenFd(in, argv[6], "rb", "", 0);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: Unable to open print file: %s\n", std::strerror(rc));
        return false;
    }
    return true;
}

// Tells CUPS why the port could not be opened (rc an errno); the
// backend's exit code.
int ReportOpenFailure(int rc, const char* pipeName, const char* where) {
    if (rc == ENOENT || rc == ECONNREFUSED) {
        // No server: the job waits in CUPS and is tried again later.
        std::fprintf(stderr, "STATE: +offline-report\n");
        std::fprintf(stderr, "ERROR: NETJOB is not serving port %s: %s; the job will be retried\n",
                     where, std::strerror(rc));
        return CUPS_BACKEND_RETRY;
    }
    char at[4200] = "", refusal[1024] = "";
    const APIRET found = rc == EACCES || rc == EPERM
                             ? os2PipeClientRefusal(pipeName, at, sizeof at, refusal, sizeof refusal)
                             : ERROR_NO_DATA;
    if (found == ERROR_FILE_NOT_FOUND) {
        // Nothing there to be refused by: no server, as above.
        std::fprintf(stderr, "STATE: +offline-report\n");
        std::fprintf(stderr, "ERROR: NETJOB is not serving port %s: %s: %s; the job will be retried\n",
                     where, at, refusal);
        return CUPS_BACKEND_RETRY;
    }
    if (found == NO_ERROR) {
        std::fprintf(stderr, "ERROR: Unable to open NETJOB port %s: %s: %s\n", where, at, refusal);
    } else {
        std::fprintf(stderr, "ERROR: Unable to open NETJOB port %s: %s\n", where, std::strerror(rc));
    }
    if (rc == EACCES || rc == EPERM) {
        // A set-up error: the backend must be in the server's group and
        // see its KXRUNDIR. Stop the queue (the job stays) until mended.
        std::fprintf(stderr,
                     "ERROR: The backend must run in the netjob server's group (lp), with "
                     "a KXRUNDIR it may use (" OS2_SYSTEM_RUN_DIR " by default; else SetEnv in "
                     "cups-files.conf)\n");
        return CUPS_BACKEND_STOP;
    }
    return CUPS_BACKEND_RETRY;
}

// Opens the port's pipe into *out; -1 when it is open, else the exit code
// (the print file closed).
int ConnectPort(const char* pipeName, const char* where, int in, int* out) {
    std::fprintf(stderr, "STATE: +connecting-to-device\n");
    std::fprintf(stderr, "INFO: Connecting to NETJOB port %s\n", pipeName);
    int rc = kxOpenFd(out, pipeName, "wb", "", 0);
    std::fprintf(stderr, "STATE: -connecting-to-device\n");
    if (rc != 0) {
        if (in != 0) os2Close(in);
        return ReportOpenFailure(rc, pipeName, where);
    }
    std::fprintf(stderr, "STATE: -offline-report\n");
    std::fprintf(stderr, "INFO: Sending job to NETJOB port %s\n", pipeName);
    return -1;
}

// Sends the copies one after the other (a file is read again from its
// start); err receives the errno of a failure. Closes the print file.
CopyResult SendCopies(int in, unsigned long copies, PipeJob* job, int* err) {
    CopyResult result = COPY_DONE;
    for (unsigned long copy = 0; copy < copies && result == COPY_DONE; copy++) {
        if (copy > 0 && os2Seek(in, 0, SEEK_SET) < 0) {
            *err = errno;
            result = COPY_READ_FAILED;
            break;
        }
        result = CopyJob(in, job, err);
    }
    if (in != 0) os2Close(in);
    return result;
}

// Ends the job that was sent, waits for netjob's report and tells CUPS;
// the exit code.
int FinishJob(CopyResult result, int err, PipeJob* job, const Feedback& feedback, int out,
              UnconfirmedPolicy policy, const char* where) {
    if (job->calledOff) return QueueOnNextPrinter(feedback, out);
    if (result == COPY_READ_FAILED) {
        // Closing the connection ends the job at the server with the part
        // that arrived: the protocol has no way to call a job off.
        os2Close(out);
        EndWaiting();
        std::fprintf(stderr, "ERROR: Unable to read print data after %llu bytes: %s\n", job->sent,
                     std::strerror(err));
        return CUPS_BACKEND_FAILED;
    }
    if (result == COPY_DONE) {
        // The end of the job; a failure means the server has gone, and its
        // report may still wait in the connection.
        allSent = true;
        PipeJobEnd(job);
    }
    PipeJobAwait(job, -1);
    if (job->calledOff) return QueueOnNextPrinter(feedback, out);
    os2Close(out);
    EndWaiting();
    return Report(job, policy, result == COPY_WRITE_FAILED ? err : 0, where);
}

// One job: argv as CUPS gives it (argc 6 or 7).
int PrintJob(int argc, char** argv) {
    const char* uri = std::getenv("DEVICE_URI");
    if (!uri || !*uri) uri = argv[0];
    char pipeName[kNameSize];
    UnconfirmedPolicy policy = UNCONFIRMED_AUTO;
    char why[200];
    if (!PipeNameFromUri(uri, pipeName, &policy, why, sizeof why)) {
        // A URI this backend does not serve is a set-up error of the queue:
        // stop the queue (the job stays) until the administrator mends it.
        // Guessing instead (a default policy for a mistyped option) could
        // print jobs twice or lose them against the administrator's intent.
        std::fprintf(stderr, "ERROR: Invalid device URI: %s\n", why);
        return CUPS_BACKEND_STOP;
    }

    os2Signal(SIGTERM, CancelJob);

    int in = 0;  // standard input unless a file is named
    unsigned long copies = 1;
    if (!OpenPrintFile(argc, argv, &in, &copies)) return CUPS_BACKEND_FAILED;
    char where[kPipeJobWhereSize];
    PipeJobWhere(pipeName, where, sizeof where);
    int out = -1;
    const int refused = ConnectPort(pipeName, where, in, &out);
    if (refused >= 0) return refused;

    Feedback feedback;
    feedback.pipeName = pipeName;
    const char* cls = std::getenv("CLASS");
    feedback.inClass = cls != nullptr && cls[0] != '\0';
    PipeJob job;
    feedback.job = &job;
    job.fd = out;
    os2PipeSendBuffer(out, kPipeJobSendBuffer);
    job.onStall = OnStall;
    job.onWaiting = OnWaiting;
    job.onProgress = OnProgress;
    job.context = &feedback;
    job.noticeMs = DelayMs(kWaitNotice);
    int err = 0;
    const CopyResult result = SendCopies(in, copies, &job, &err);
    return FinishJob(result, err, &job, feedback, out, policy, where);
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
